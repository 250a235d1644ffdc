// Log records read back from captured standard output, and a matcher of a record's text
// against the printf format it was written with: the table tests of the system's own log
// texts compare what was written with the format an operator greps for.
#pragma once

#include <regex>
#include <string>
#include <vector>

#include "tests/support/stdout_capture.hpp"

namespace kxtest {

struct LogRecord {
    int level = -1;
    int line = 0;
    char kind = 0;      // 'E' error form "(label)", 'I' info form "[label]", 'S' short form
    std::string label;  // the emitting function (or the short form's label)
    std::string text;   // after "--", without the newline
};

// The records in captured output (colours removed). A record's text runs to the start of the
// next record, so a text with its own newlines stays whole; the closing newline is dropped.
inline std::vector<LogRecord> parseRecords(const std::string &captured) {
    static const std::regex head(R"((?:^|\n)(\d)(\d{5})/\d{10}(?:\|-?\d+/-?\d+([\(\[])([^\)\]\n]*)[\)\]]|\(([^\)\n]*)\))--)");
    const std::string s = strip_colours(captured);
    std::vector<LogRecord> out;
    std::vector<std::pair<size_t, size_t>> spans;  // text start, match start
    for (auto it = std::sregex_iterator(s.begin(), s.end(), head); it != std::sregex_iterator(); ++it) {
        const std::smatch &m = *it;
        LogRecord r;
        r.level = std::stoi(m[1]);
        r.line = std::stoi(m[2]);
        if (m[3].matched) {
            r.kind = m[3].str() == "(" ? 'E' : 'I';
            r.label = m[4];
        } else {
            r.kind = 'S';
            r.label = m[5];
        }
        const size_t start = static_cast<size_t>(m.position(0)) + (s[static_cast<size_t>(m.position(0))] == '\n' ? 1 : 0);
        if (!out.empty()) out.back().text = s.substr(spans.back().first, start - spans.back().first);
        spans.emplace_back(static_cast<size_t>(m.position(0) + m.length(0)), start);
        out.push_back(std::move(r));
    }
    if (!out.empty()) out.back().text = s.substr(spans.back().first);
    for (LogRecord &r : out)
        if (!r.text.empty() && r.text.back() == '\n') r.text.pop_back();
    return out;
}

// A regular expression that matches exactly what printf writes for fmt: literal text as it
// stands, each conversion as what it can print (%d a signed number, %u/%lu/%llu an unsigned
// one, %x/%#x hexadecimal, %f/%lf a decimal, %s/%c/%p any text, %% a percent).
inline std::string formatPattern(const std::string &fmt) {
    std::string re = "^";
    for (size_t i = 0; i < fmt.size(); ++i) {
        const char c = fmt[i];
        if (c != '%') {
            if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) re += '\\';
            re += c;
            continue;
        }
        size_t j = i + 1;
        bool alternate = false;
        while (j < fmt.size() && std::string("#-+ 0123456789.").find(fmt[j]) != std::string::npos) {
            alternate = alternate || fmt[j] == '#';
            ++j;
        }
        while (j < fmt.size() && std::string("hlLqjzt").find(fmt[j]) != std::string::npos) ++j;
        if (j >= fmt.size()) break;
        switch (fmt[j]) {
            case '%': re += "%"; break;
            case 'd': case 'i': re += " *-?[0-9]+"; break;
            case 'u': re += " *[0-9]+"; break;
            case 'x': re += alternate ? "(0x[0-9a-f]+|0)" : " *[0-9a-f]+"; break;
            case 'X': re += alternate ? "(0X[0-9A-F]+|0)" : " *[0-9A-F]+"; break;
            case 'f': case 'e': case 'g': re += "( *-?[0-9.e+-]+|-?nan|-?inf)"; break;
            default: re += "[\\s\\S]*"; break;  // s, c, p
        }
        i = j;
    }
    return re + "$";
}

inline bool matchesFormat(const std::string &text, const std::string &fmt) {
    return std::regex_match(text, std::regex(formatPattern(fmt)));
}

// The first record whose text matches fmt (and whose label is label, when one is given), or null.
inline const LogRecord *findRecord(const std::vector<LogRecord> &records, const std::string &fmt,
                                   const std::string &label = "") {
    const std::regex re(formatPattern(fmt));
    for (const LogRecord &r : records)
        if ((label.empty() || r.label == label) && std::regex_match(r.text, re)) return &r;
    return nullptr;
}

}  // namespace kxtest
