/*
 * Reads an SDP description line by line into media sections, and pulls codec parameter sets out of
 * a section's text. parseSdp starts a section at each "m=" line and fills it from the a=rtpmap and
 * a=control lines that follow; lines before the first m= are ignored. Each section's text is a
 * view into the caller's description, so that buffer must outlive the result. The sprop functions
 * search that text and return Annex B byte strings.
 */
#include "rtsp/client/sdp.hpp"

#include "core/log.hpp"
#include "kx/string.h"
#include "rtsp/client/text.hpp"

namespace kx::rtsp {

namespace {
// Skips leading blanks, returns the next blank-delimited word and leaves i on the blank after it,
// or at the end, so successive calls walk the m= line's fields.
std::string_view nextWord(std::string_view line, size_t &i) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    return line.substr(start, i - start);
}
// The value of the format parameter name ("name=value", the name in any case, at the start of
// the text or after a blank, ':' or ';'), ending at ';', blank, CR, LF or the end of the text.
bool parameterValue(std::string_view text, std::string_view name, std::string_view *value) {
    // Each hit of the name is tested in turn. "xsprop-sps=1" is passed over because its match
    // follows 'x', and the search resumes one character past a rejected hit.
    for (size_t at = ifind(text, name); at != std::string_view::npos; at = ifind(text, name, at + 1)) {
        size_t after = at + name.size();
        if (after >= text.size() || text[after] != '=') continue;
        if (at > 0 && text[at - 1] != ' ' && text[at - 1] != '\t' && text[at - 1] != ':' && text[at - 1] != ';')
            continue;
        std::string_view v = text.substr(after + 1);
        size_t n = 0;
        while (n < v.size() && v[n] != ';' && v[n] != ' ' && v[n] != '\t' && v[n] != '\r' && v[n] != '\n') ++n;
        *value = v.substr(0, n);
        return true;
    }
    return false;
}

// Appends the sets of a ','-separated base64 list to code, each behind 00 00 00 01. The number
// of sets, -1 when one does not decode.
int appendSets(std::string_view list, std::string &code) {
    int sets = 0;
    while (!list.empty()) {
        size_t comma = list.find(',');
        std::string_view one = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        if (one.empty()) continue;
        // Base64 gives 3 bytes per 4 characters, and the extra 3 cover an unpadded last group: 10
        // characters get 3*2+3 = 9 bytes for at most 7 decoded.
        std::string out(3 * (one.size() / 4) + 3, '\0');
        long len = kx_String_buffer_decode_from_base64(out.data(), static_cast<uint32_t>(one.size()), one.data());
        // Returns at once, leaving any sets already appended in code; the caller clears it.
        if (len <= 0) return -1;
        code.append("\0\0\0\1", 4);
        code.append(out.data(), static_cast<size_t>(len));
        ++sets;
    }
    return sets;
}

}  // namespace

std::vector<MediaSection> parseSdp(std::string_view sdp) {
    std::vector<MediaSection> sections;
    size_t pos = 0;
    while (pos < sdp.size()) {
        size_t end = sdp.find('\n', pos);
        size_t next = end == std::string_view::npos ? sdp.size() : end + 1;
        std::string_view line = sdp.substr(pos, (end == std::string_view::npos ? sdp.size() : end) - pos);
        // Stripping CR makes lines ending in CRLF or in LF alone read alike.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.substr(0, 2) == "m=") {
            if (!sections.empty()) {
                MediaSection &prev = sections.back();
                // The previous section's text, taken so far to the end of the description, is cut
                // to end where this m= line starts.
                prev.text = prev.text.substr(0, static_cast<size_t>(sdp.data() + pos - prev.text.data()));
            }
            MediaSection s;
            s.text = sdp.substr(pos);
            size_t i = 2;
            s.media = std::string(nextWord(line, i));
            nextWord(line, i);  // port (any value: many servers do not write 0)
            std::string_view proto = nextWord(line, i);
            s.rtp = istartsWith(proto, "RTP/AVP");
            long pt = parseSmallNumber(nextWord(line, i));
            // Any result outside 0..127 leaves -1, and a=rtpmap lines are then never matched for
            // this section.
            s.payloadType = (pt >= 0 && pt <= 127) ? static_cast<int>(pt) : -1;
            sections.push_back(std::move(s));
        } else if (!sections.empty() && line.substr(0, 9) == "a=rtpmap:") {
            // a=rtpmap:<format> <encoding>/<clock rate>[/<parameters>]
            std::string_view v = line.substr(9);
            size_t blank = v.find(' ');
            // Only the rtpmap of the section's own payload type counts. "a=rtpmap:96 H264/90000"
            // sets encoding "H264" and rate 90000; "97 MPEG4-GENERIC/48000/2" takes 48000, the
            // part between the first and second slash.
            if (blank != std::string_view::npos && sections.back().payloadType >= 0 &&
                parseSmallNumber(v.substr(0, blank)) == sections.back().payloadType) {
                std::string_view rest = v.substr(blank + 1);
                size_t slash = rest.find('/');
                sections.back().encoding = std::string(rest.substr(0, std::min(slash, rest.size())));
                if (slash != std::string_view::npos) {
                    rest = rest.substr(slash + 1);
                    rest = rest.substr(0, rest.find('/'));
                    long rate = parseSmallNumber(rest);
                    if (rate > 0) sections.back().clockRate = static_cast<uint32_t>(rate);
                }
            }
        } else if (!sections.empty() && !sections.back().hasControl && line.substr(0, 10) == "a=control:") {
            std::string_view v = line.substr(10);
            size_t n = 0;
            while (n < v.size() && v[n] != '\r' && v[n] != '\n' && v[n] != ' ' && v[n] != '\0') ++n;
            // Only the first a=control of a section is kept, and hasControl marks even an empty
            // value as present.
            sections.back().hasControl = true;
            sections.back().control = std::string(v.substr(0, n));
        }
        pos = next;
    }
    return sections;
}

std::string setupUrl(std::string_view aggregate, std::string_view control) {
    if (istartsWith(control, "rtsp://")) return std::string(control);
    if (control.empty() || control == "*") return std::string(aggregate);
    std::string url(aggregate);
    url += '/';
    url += control;
    return url;
}

bool spropParameterSets(std::string_view text, std::string &code) {
    static const char *const label = "rtspClient_private_item_getVideoCode__IO";
    code.clear();
    // The first occurrence anywhere in the text is taken, with no check of the character before
    // it; 21 is the length of "sprop-parameter-sets=".
    size_t at = ifind(text, "sprop-parameter-sets=");
    if (at == std::string_view::npos) {
        KX_LOG_ERROR_AT(5, __LINE__, label, "Get video code failed.");
        return false;
    }
    std::string_view v = text.substr(at + 21);
    size_t n = 0;
    while (n < v.size() && v[n] != ';' && v[n] != ' ' && v[n] != '\t' && v[n] != '\r' && v[n] != '\n') ++n;
    v = v.substr(0, n);
    int sets = 0;
    // This splits and decodes like appendSets, but a failure is logged as the SPS for the first
    // set and as a PPS for later ones.
    while (!v.empty()) {
        size_t comma = v.find(',');
        std::string_view one = v.substr(0, comma);
        v = comma == std::string_view::npos ? std::string_view() : v.substr(comma + 1);
        if (one.empty()) continue;
        std::string out(3 * (one.size() / 4) + 3, '\0');
        long len = kx_String_buffer_decode_from_base64(out.data(), static_cast<uint32_t>(one.size()), one.data());
        if (len <= 0) {
            // The first set is the SPS, the ones after it PPSs.
            if (sets == 0) KX_LOG_ERROR_AT(5, __LINE__, label, "Decode sps failed.");
            else KX_LOG_ERROR_AT(5, __LINE__, label, "Decode pps failed.");
            code.clear();
            return false;
        }
        code.append("\0\0\0\1", 4);
        code.append(out.data(), static_cast<size_t>(len));
        ++sets;
    }
    // One SPS and at least one PPS are required, so a lone set, or a value of only commas, fails.
    if (sets < 2) {
        KX_LOG_ERROR_AT(5, __LINE__, label, "Get video code failed.");
        code.clear();
        return false;
    }
    return true;
}

bool spropH265ParameterSets(std::string_view text, std::string &code) {
    static const char *const label = "rtspClient_private_item_getVideoCode__IO";
    code.clear();
    // The lists are appended in VPS, SPS, PPS order. Each must be present and give at least one
    // set, and any failure leaves code empty.
    for (const char *name : {"sprop-vps", "sprop-sps", "sprop-pps"}) {
        std::string_view list;
        if (!parameterValue(text, name, &list)) {
            KX_LOG_ERROR_AT(5, __LINE__, label, "Get video code failed: no %s.", name);
            code.clear();
            return false;
        }
        int sets = appendSets(list, code);
        if (sets <= 0) {
            KX_LOG_ERROR_AT(5, __LINE__, label, "Decode %s failed.", name);
            code.clear();
            return false;
        }
    }
    return true;
}

long spropMaxDonDiff(std::string_view text) {
    std::string_view value;
    if (!parameterValue(text, "sprop-max-don-diff", &value)) return 0;
    // A present value returns parseSmallNumber's result unchanged, so "2" gives 2.
    return parseSmallNumber(value);
}

}  // namespace kx::rtsp
