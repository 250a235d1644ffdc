/*
 * Turns RTSP requests into answers for one client connection and builds the SDP and Range texts
 * those answers carry. Connection::handle parses a request with parseRequest, refuses unknown
 * Require options, then branches on the method. DESCRIBE attaches the connection to an item found
 * by the Resolver; describeAnswer or refuseAnswer later completes or undoes it. SETUP picks a
 * transport per described track, and PLAY only records the request. offer() then holds each frame
 * until every set-up track has begun (video on a key frame), and takeStart returns the deferred
 * PLAY answer with RTP-Info and the held packets. The steps share the status_ bits and the
 * per-track masks setupMask_, describedTracks_, startedMask_ and waitKeyMask_.
 */
#include "serve/rtsp_protocol.hpp"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "core/base64.hpp"
#include "core/log.hpp"
#include "core/printable.hpp"
#include "core/url.hpp"
#include "rtsp/client/text.hpp"
#include "rtsp/transport.hpp"
#include "sys/resolve.hpp"
#include "kx/string.h"

namespace kx::rtspserve {

namespace {

// A method name may be at most this many characters: parseRequest refuses a first space found
// later in the request line.
constexpr size_t kMaxMethod = 32;
constexpr double kMaxNpt = 1e12;  // seconds (some 31700 years): media positions beyond are none
// 2 MiB (2097152 bytes) of packets; when offer() would pass this while waiting for every track to
// start, it drops what it holds and starts the wait over.
constexpr size_t kMaxHeld = 2u << 20;  // packets held back while PLAY waits for a key frame

// Drops only trailing spaces and tabs, which a header value may carry after its text; leading
// blanks are left alone.
std::string_view trimEnd(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// At most 10 digits, so the 64-bit sum cannot overflow; the UINT32_MAX check then refuses
// 4294967296 up to 9999999999. Signs, blanks and an empty text are refused.
bool decimal32(std::string_view s, uint32_t *out) {
    if (s.empty() || s.size() > 10) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

bool hostName(std::string_view h) {
    if (h.empty() || h.size() > 253) return false;
    for (char c : h) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// host [":" port] with the host a name, a dotted quad (a name by its characters) or "[v6]".
bool authorityOk(std::string_view a) {
    // Any userinfo before the last '@' is dropped, so "user:pw@cam:554" is checked as "cam:554".
    size_t at = a.rfind('@');
    if (at != std::string_view::npos) a.remove_prefix(at + 1);
    std::string_view host, port;
    bool hasPort = false;
    if (!a.empty() && a.front() == '[') {
        size_t close = a.find(']');
        // close < 3 needs at least two characters inside the brackets: "[::]" has close 3 and
        // passes, "[:]" fails.
        if (close == std::string_view::npos || close < 3) return false;
        for (char c : a.substr(1, close - 1)) {
            bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
                      c == '.' || c == '%';
            if (!ok) return false;
        }
        std::string_view after = a.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            hasPort = true;
            port = after.substr(1);
        }
    } else {
        size_t colon = a.find(':');
        host = a.substr(0, colon);
        if (!hostName(host)) return false;
        if (colon != std::string_view::npos) {
            hasPort = true;
            port = a.substr(colon + 1);
        }
    }
    // An empty port ("host:") is accepted; any other port text must pass parsePort.
    return !hasPort || port.empty() || parsePort(port).has_value();
}

// fn(value) for every header line "name: value" of the header block (the request line
// skipped), the name compared without regard to case, the value from its first non-blank.
template <typename Fn>
void eachHeaderValue(std::string_view head, std::string_view name, Fn fn) {
    // Starting after the first newline skips the request line; the loop ends when no newline is
    // left or the last one closes the block.
    for (size_t pos = head.find('\n'); pos != std::string_view::npos && pos + 1 < head.size();) {
        const size_t start = pos + 1;
        pos = head.find('\n', start);
        std::string_view line = head.substr(start, pos == std::string_view::npos ? head.size() - start : pos - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Only blanks may follow the name before ':', so a line "Requires: x" does not count as a
        // Require line.
        if (!rtsp::istartsWith(line, name)) continue;
        size_t i = name.size();
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size() || line[i] != ':') continue;
        ++i;
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        fn(line.substr(i));
    }
}

}  // namespace

// Fills out from the head (its first headLength bytes) and the body after it. A bad request line
// is found before the headers are read; otherwise every header is read first, so a request without
// a valid CSeq still has its other fields, and only then come kNoCseq and the URI checks
// (kBadUri).
int parseRequest(std::string_view message, size_t headLength, Request *out) {
    *out = Request{};
    // headLength beyond the message is clamped to the message size.
    std::string_view head = message.substr(0, std::min(headLength, message.size()));
    size_t eol = head.find("\r\n");
    if (eol == std::string_view::npos) return kBadRequestLine;
    std::string_view line = head.substr(0, eol);
    size_t sp1 = line.find(' ');
    // A leading space (sp1 == 0) or a method longer than kMaxMethod makes the line bad.
    if (sp1 == std::string_view::npos || sp1 == 0 || sp1 > kMaxMethod) return kBadRequestLine;
    size_t sp2 = line.find(' ', sp1 + 1);
    // Two spaces in a row mean an empty URI, which is refused; from here on the URI has at least
    // one character.
    if (sp2 == std::string_view::npos || sp2 == sp1 + 1) return kBadRequestLine;
    // Only the "RTSP/" prefix of the version is checked, so any version number passes.
    if (line.substr(sp2 + 1).substr(0, 5) != "RTSP/") return kBadRequestLine;
    out->method = line.substr(0, sp1);
    // Method names are upper-case letters and '_' only; "play" is a bad request line.
    for (char c : out->method)
        if (!((c >= 'A' && c <= 'Z') || c == '_')) return kBadRequestLine;
    out->uri = line.substr(sp1 + 1, sp2 - sp1 - 1);
    out->body = headLength < message.size() ? message.substr(headLength) : std::string_view{};

    bool found = false;
    std::string_view cseq = rtsp::headerValue(head, "CSeq", &found);
    // hasCseq stays false when the header is absent or its value, trailing blanks removed, is not
    // 1 to 10 digits that fit 32 bits.
    out->hasCseq = found && decimal32(trimEnd(cseq), &out->cseq);
    out->transport = trimEnd(rtsp::headerValue(head, "Transport", &found));
    out->range = trimEnd(rtsp::headerValue(head, "Range", &found));
    out->authorization = trimEnd(rtsp::headerValue(head, "Authorization", &found));
    out->hasAuthorization = found;
    std::string_view session = rtsp::headerValue(head, "Session", &found);
    // Parameters after ';' are cut off: "1234;timeout=60" gives "1234".
    out->session = trimEnd(session.substr(0, session.find(';')));
    out->scale = trimEnd(rtsp::headerValue(head, "Scale", &out->hasScale));
    out->frames = trimEnd(rtsp::headerValue(head, "Frames", &out->hasFrames));
    out->rateControl = trimEnd(rtsp::headerValue(head, "Rate-Control", &out->hasRateControl));
    out->immediate = trimEnd(rtsp::headerValue(head, "Immediate", &out->hasImmediate));
    // Every Require line counts: a client may name its options on lines of their own.
    eachHeaderValue(head, "Require", [&](std::string_view value) {
        if (out->hasRequire) out->require.push_back(',');
        out->require.append(trimEnd(value));
        out->hasRequire = true;
    });
    if (!out->hasCseq) return kNoCseq;

    std::string_view rest;
    // "*" (as OPTIONS may send) has neither path nor query.
    if (out->uri == "*") return kParsed;
    if (out->uri.front() == '/') {
        rest = out->uri;
    } else {
        UrlParts parts = splitUrl(out->uri);
        if (!parts.hasScheme || parts.scheme.empty()) return kBadUri;
        size_t start = parts.scheme.size() + 3;
        std::string_view authority = out->uri.substr(start, out->uri.size() - start - parts.rest.size());
        if (!authorityOk(authority)) return kBadUri;
        rest = parts.rest;
    }
    // A fragment is dropped before the query is split off, so "/a?x#y" gives the query "x".
    size_t hash = rest.find('#');
    if (hash != std::string_view::npos) rest = rest.substr(0, hash);
    size_t q = rest.find('?');
    if (q != std::string_view::npos) {
        out->hasQuery = true;
        out->query = rest.substr(q + 1);
        rest = rest.substr(0, q);
    }
    if (!rest.empty() && rest.front() == '/') {
        out->hasPath = true;
        out->path = rest;
    }
    return kParsed;
}

// Maps the method onto a fixed name for logging; the comparison is case-sensitive, and every other
// method is "OTHER".
std::string_view methodName(std::string_view method) {
    static constexpr std::string_view kKnown[] = {"OPTIONS", "DESCRIBE", "SETUP",         "PLAY",
                                                  "PAUSE",   "TEARDOWN", "GET_PARAMETER", "SET_PARAMETER"};
    for (std::string_view known : kKnown)
        if (method == known) return known;
    return "OTHER";
}

// Only 401, 403 and 400 get their own reason phrase; any other status reads "Error". Each
// challenge becomes its own WWW-Authenticate line, and the empty line closes the answer.
std::string refusal(uint16_t status, uint32_t cseq, const std::vector<std::string> &challenges) {
    const char *reason = status == 401   ? "Unauthorized"
                         : status == 403 ? "Forbidden"
                         : status == 400 ? "Bad Request"
                                         : "Error";
    std::string s = "RTSP/1.0 " + std::to_string(status) + " " + reason + "\r\nCSeq: " + std::to_string(cseq) + "\r\n";
    for (const std::string &c : challenges) s += "WWW-Authenticate: " + c + "\r\n";
    return s + "\r\n";
}

uint16_t answerStatus(std::string_view answer) {
    static constexpr std::string_view kVersion = "RTSP/1.0 ";
    if (answer.size() < kVersion.size() + 3 || answer.substr(0, kVersion.size()) != kVersion) return 0;
    uint16_t status = 0;
    for (char c : answer.substr(kVersion.size(), 3)) {
        if (c < '0' || c > '9') return 0;
        status = static_cast<uint16_t>(status * 10 + (c - '0'));
    }
    if (answer.size() > kVersion.size() + 3 && answer[kVersion.size() + 3] != ' ') return 0;
    return status;
}

namespace {

// "track<N>" (or "trackID=<N>") at the end of text, trailing '/' ignored; -1 when absent.
int trackAtEnd(std::string_view uri) {
    while (!uri.empty() && uri.back() == '/') uri.remove_suffix(1);
    // rfind takes the last "track", so in "/track1/track2" track 2 counts.
    size_t at = uri.rfind("track");
    if (at == std::string_view::npos) return -1;
    std::string_view n = uri.substr(at + 5);
    if (n.substr(0, 3) == "ID=") n.remove_prefix(3);
    uint32_t v;
    // One or two digits up to 31, to fit the 32-bit track masks: "track32" and "track007" give -1.
    if (n.size() > 2 || !decimal32(n, &v) || v > 31) return -1;
    return static_cast<int>(v);
}

// Decimal number "digits[.digits]" at the start of s (at most 18 digits before the point);
// its length, 0 when there is none.
size_t decimalNumber(std::string_view s, double *out) {
    // Reads the digits and an optional fraction by hand, then converts that much text with strtod.
    // "12." is taken, point included, as 12.
    size_t i = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    // No digits, or more than 18 before the point, means no number (0).
    if (i == 0 || i > 18) return 0;
    size_t end = i;
    if (end < s.size() && s[end] == '.') {
        ++end;
        while (end < s.size() && s[end] >= '0' && s[end] <= '9' && end - i <= 18) ++end;
    }
    std::string text(s.substr(0, end));
    *out = strtod(text.c_str(), nullptr);
    return end;
}

// Exactly n digits at position at, all of them within s; a shorter text or any other character
// fails and leaves out alone.
bool digitsAt(std::string_view s, size_t at, size_t n, int *out) {
    if (at + n > s.size()) return false;
    int v = 0;
    for (size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
}

// Days from 1970-01-01 to the civil date y-m-d (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, int m, int d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

// m must be 1 to 12; clockTimeAt checks the month before it calls this.
int daysInMonth(int y, int m) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return m == 2 && leap ? 29 : kDays[m - 1];
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

int trackOf(std::string_view uri) {
    size_t hash = uri.find('#');
    if (hash != std::string_view::npos) uri = uri.substr(0, hash);
    size_t q = uri.find('?');
    int t = trackAtEnd(uri.substr(0, q));
    // "rtsp://host/file?x=1/track0": the control path appended behind a query.
    if (t < 0 && q != std::string_view::npos) {
        std::string_view after = uri.substr(q + 1);
        size_t slash = after.rfind('/');
        if (slash != std::string_view::npos) t = trackAtEnd(after.substr(slash + 1));
    }
    return t;
}

namespace {

// An npt time at the start of s: seconds ("12", "12.5") or hours:minutes:seconds[.fraction]
// ("1:02:03.5"), at most kMaxNpt; its length, 0 when there is none.
size_t nptTime(std::string_view s, double *out) {
    // Reads the first number as plain seconds, or as hours when a ':' follows it. For "1:02:03.5":
    // first 1, minutes 2, seconds 3, exact 3.5, so the value is 3600 + 120 + 3.5 = 3723.5 and the
    // length 8.
    double first = 0.0;
    size_t n = decimalNumber(s, &first);
    if (n == 0) return 0;
    double value = first;
    if (n < s.size() && s[n] == ':') {
        // hours:minutes:seconds[.fraction], the hours being the digits read first.
        int minutes = 0, seconds = 0;
        // Hours must be whole digits, and minutes and seconds exactly two digits each, up to 59:
        // "1:2:03" and "1.5:02:03" are refused.
        if (s.substr(0, n).find('.') != std::string_view::npos || !digitsAt(s, n + 1, 2, &minutes) || minutes > 59 ||
            n + 3 >= s.size() || s[n + 3] != ':' || !digitsAt(s, n + 4, 2, &seconds) || seconds > 59)
            return 0;
        double exact = 0.0;
        // The seconds are read again with their fraction, so "03.5" counts as 3.5 and not 3.
        size_t m = decimalNumber(s.substr(n + 4), &exact);
        if (m < 2) return 0;
        value = first * 3600.0 + minutes * 60.0 + exact;
        n += 4 + m;
    }
    // Values above kMaxNpt (1e12 seconds) are refused, so later uses stay in range.
    if (!isfinite(value) || value > kMaxNpt) return 0;
    *out = value;
    return n;
}

// A UTC time YYYYMMDD "T" hhmmss [".fraction"] "Z" (or YYYY-MM-DD "T" hh:mm:ss ...) at the start
// of s, as seconds since the Unix epoch; its length, 0 when there is none.
size_t clockTimeAt(std::string_view s, double *utc) {
    // A '-' after the year selects the extended form, and from then on every '-' and ':' separator
    // is required; the basic form has none.
    int y, mo, d, h, mi, sec;
    if (!digitsAt(s, 0, 4, &y)) return 0;
    const bool extended = s.size() > 4 && s[4] == '-';
    auto separator = [&](size_t *i, char c) {
        if (!extended) return true;
        if (*i >= s.size() || s[*i] != c) return false;
        ++*i;
        return true;
    };
    size_t i = 4;
    if (!separator(&i, '-') || !digitsAt(s, i, 2, &mo)) return 0;
    i += 2;
    if (!separator(&i, '-') || !digitsAt(s, i, 2, &d)) return 0;
    i += 2;
    // The check of 'T' comes before the ++i inside digitsAt, so the hour is read just after the
    // 'T'.
    if (i >= s.size() || s[i] != 'T' || !digitsAt(s, ++i, 2, &h)) return 0;
    i += 2;
    if (!separator(&i, ':') || !digitsAt(s, i, 2, &mi)) return 0;
    i += 2;
    if (!separator(&i, ':') || !digitsAt(s, i, 2, &sec)) return 0;
    i += 2;
    // Years before 1900 are refused; a second of 60 is allowed and counts as the first second of
    // the next minute.
    if (y < 1900 || mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, mo) || h > 23 || mi > 59 || sec > 60) return 0;
    double fraction = 0.0;
    if (i < s.size() && s[i] == '.') {
        size_t j = i + 1;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9' && j - i <= 9) ++j;
        if (j == i + 1) return 0;
        // A "0" is put in front so that ".5" converts as "0.5".
        std::string text("0");
        text.append(s.substr(i, j - i));
        fraction = strtod(text.c_str(), nullptr);
        i = j;
    }
    if (i >= s.size() || s[i] != 'Z') return 0;
    *utc = static_cast<double>(daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec) + fraction;
    return i + 1;
}

// start "-" [end] with times read by timeAt: either may be left out, not both. NaN for a
// time left out.
template <typename TimeAt>
bool timeRange(std::string_view s, TimeAt timeAt, double *start, double *end) {
    *start = *end = NAN;
    // Both ends are set to NaN first, because a time reader writes only on success. "10-" gives 10
    // to NaN, "-20" gives NaN to 20, and "-" alone fails, as no start was read. An end must use
    // the whole of the rest.
    const size_t n = timeAt(s, start);
    if (n >= s.size() || s[n] != '-') return false;
    const std::string_view rest = s.substr(n + 1);
    if (rest.empty()) return n != 0;
    return timeAt(rest, end) == rest.size();
}

// "[-]digits[.digits]", not 0, its magnitude held within kMinScale..kMaxScale.
bool scaleValue(std::string_view v, double *out) {
    // Takes up to 9 digits before the point and 9 after, with an optional sign: "+2" and "2."
    // pass, "-0" fails as it is not above zero. The magnitude is clamped into kMinScale..kMaxScale
    // and the sign put back.
    size_t i = 0;
    const bool negative = !v.empty() && v[0] == '-';
    if (!v.empty() && (v[0] == '-' || v[0] == '+')) ++i;
    const size_t digits = i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9' && i - digits < 9) ++i;
    if (i == digits) return false;
    if (i < v.size() && v[i] == '.') {
        const size_t point = ++i;
        while (i < v.size() && v[i] >= '0' && v[i] <= '9' && i - point < 9) ++i;
    }
    if (i != v.size()) return false;
    // The text is known not to be empty here, since a digit was found; the sign is left out of the
    // number read.
    const std::string text(v.substr(negative || v[0] == '+' ? 1 : 0));
    const double magnitude = strtod(text.c_str(), nullptr);
    if (!(magnitude > 0.0)) return false;
    *out = (negative ? -1.0 : 1.0) * std::clamp(magnitude, kMinScale, kMaxScale);
    return true;
}

// "all", "predicted", "intra" ["/" milliseconds].
bool framesValue(std::string_view v, Replay *out) {
    // The names are compared without regard to case. "intra/500" asks for one intra frame every
    // 0.5 s; a bare "intra" gives 0, and "intrax" is refused, as its rest does not begin with '/'.
    if (rtsp::iequals(v, "all")) {
        out->frames = Replay::Frames::all;
    } else if (rtsp::iequals(v, "predicted")) {
        out->frames = Replay::Frames::predicted;
    } else if (rtsp::istartsWith(v, "intra")) {
        std::string_view rest = v.substr(5);
        uint32_t ms = 0;
        // rest.size() <= 10 allows '/' and up to 9 digits.
        if (!rest.empty() && (rest[0] != '/' || rest.size() > 10 || !decimal32(rest.substr(1), &ms))) return false;
        out->frames = Replay::Frames::intra;
        out->intraInterval = ms / 1000.0;
    } else {
        return false;
    }
    return true;
}

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return trimEnd(s);
}

// Days since 1970-01-01 to the civil date (proleptic Gregorian).
void civilFromDays(int64_t z, int *y, int *m, int *d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    *y = static_cast<int>(yoe + era * 400 + (*m <= 2));
}

}  // namespace

// Only an npt range with a finite start counts: "npt=now-", "npt=-20" and clock ranges give false.
bool rangeStart(std::string_view range, double *start) {
    Replay r;
    if (!parseReplayRange(range, &r) || r.range != Replay::Range::npt || !isfinite(r.start)) return false;
    *start = r.start;
    return true;
}

// Parameters after ';' are dropped. "npt=now-" succeeds with the range left none, npt and clock
// ranges fill start and end, and any other unit with a well-formed name is accepted with no
// position.
bool parseReplayRange(std::string_view range, Replay *out) {
    out->range = Replay::Range::none;
    out->start = out->end = NAN;
    range = trimmed(range.substr(0, range.find(';')));
    if (range.substr(0, 4) == "npt=") {
        std::string_view s = range.substr(4);
        if (s == "now-") return true;
        if (!timeRange(s, nptTime, &out->start, &out->end)) return false;
        out->range = Replay::Range::npt;
        return true;
    }
    if (range.substr(0, 6) == "clock=") {
        if (!timeRange(range.substr(6), clockTimeAt, &out->start, &out->end)) return false;
        out->range = Replay::Range::clock;
        return true;
    }
    // Another unit (smpte=...) is no position this server can take: the play goes on.
    const size_t equals = range.find('=');
    // A text without '=' (or one beginning with it) is refused, as is a unit name with anything
    // but letters, digits and '-'.
    if (equals == std::string_view::npos || equals == 0) return false;
    for (char c : range.substr(0, equals))
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

// "onvif-replay" is the only option taken; empty tags are skipped. Every other tag makes the
// result false and is listed, printable characters only, stopping at about 256 characters:
// "onvif-replay, foo,bar" gives false and "foo, bar".
bool supportedOptions(std::string_view require, std::string *unsupported) {
    unsupported->clear();
    bool all = true;
    while (!require.empty()) {
        const size_t comma = require.find(',');
        const std::string_view tag = trimmed(require.substr(0, comma));
        require = comma == std::string_view::npos ? std::string_view{} : require.substr(comma + 1);
        if (tag.empty() || rtsp::iequals(tag, "onvif-replay")) continue;
        all = false;
        if (!unsupported->empty() && unsupported->size() < 256) unsupported->append(", ");
        for (char c : tag)
            if (c > ' ' && c < 0x7F && unsupported->size() < 256) unsupported->push_back(c);
    }
    return all;
}

// True when any comma-separated tag, blanks trimmed, is "onvif-replay" in any case.
bool requiresReplay(std::string_view require) {
    while (!require.empty()) {
        const size_t comma = require.find(',');
        if (rtsp::iequals(trimmed(require.substr(0, comma)), "onvif-replay")) return true;
        if (comma == std::string_view::npos) break;
        require.remove_prefix(comma + 1);
    }
    return false;
}

// Reads a PLAY's replay headers into out, which is reset first, and gives 0 or the 400 of the
// first malformed header. any tells whether the PLAY asks for more than a plain npt start: "Range:
// npt=10-" alone leaves it false, while "npt=10-20", a clock range, Scale, Frames, Rate-Control or
// a Require of onvif-replay sets it.
uint16_t replayAsk(const Request &r, ReplayAsk *out) {
    *out = ReplayAsk{};
    Replay &p = out->replay;
    if (r.hasScale && !scaleValue(r.scale, &p.scale)) return 400;
    if (r.hasFrames && !framesValue(r.frames, &p)) return 400;
    if (r.hasRateControl) {
        if (rtsp::iequals(r.rateControl, "no")) p.rateControl = false;
        else if (!rtsp::iequals(r.rateControl, "yes")) return 400;
    }
    // A blank Range leaves the replay's range at its default.
    if (!trimmed(r.range).empty() && !parseReplayRange(r.range, &p)) return 400;
    out->scale = r.hasScale;
    out->frames = r.hasFrames;
    out->rateControl = r.hasRateControl;
    out->onvif = r.hasRequire && requiresReplay(r.require);
    out->any = out->scale || out->frames || out->rateControl || out->onvif || p.range == Replay::Range::clock ||
               (p.range == Replay::Range::npt && isfinite(p.end));
    return 0;
}

// Clamps to the years 1900 to 9999 (NaN counts as the first) and rounds to milliseconds. Division
// truncates toward zero, so negative remainders are carried down: -0.25 gives ms -250, rest 750
// and seconds -1, then day -1 with second 86399, that is "19691231T235959.750Z". Milliseconds are
// written only when they are not zero.
std::string clockTime(double utc) {
    constexpr double kFirst = -2208988800.0;       // 1900-01-01T00:00:00Z
    constexpr double kLast = 253402300799.999;     // 9999-12-31T23:59:59.999Z
    if (!(utc >= kFirst)) utc = kFirst;
    if (utc > kLast) utc = kLast;
    const int64_t ms = llround(utc * 1000.0);
    int64_t seconds = ms / 1000, rest = ms % 1000;
    if (rest < 0) rest += 1000, --seconds;
    int64_t days = seconds / 86400, second = seconds % 86400;
    if (second < 0) second += 86400, --days;
    int y, m, d;
    civilFromDays(days, &y, &m, &d);
    char text[40];
    snprintf(text, sizeof text, "%04d%02d%02dT%02d%02d%02d", y, m, d, static_cast<int>(second / 3600),
             static_cast<int>(second / 60 % 60), static_cast<int>(second % 60));
    std::string s = text;
    if (rest != 0) {
        snprintf(text, sizeof text, ".%03d", static_cast<int>(rest));
        s += text;
    }
    return s + "Z";
}

// An end that is not finite gives an open range, "clock=<start>-".
std::string clockRange(double first, double last) {
    return "clock=" + clockTime(first) + "-" + (isfinite(last) ? clockTime(last) : std::string());
}

// Only '%' with two hex digits after it is decoded ("a%2Fb" gives "a/b"); a malformed escape such
// as "%4" or "%zz" stays as it is. Decoded bytes may be any value.
std::string percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        int hi, lo;
        if (text[i] == '%' && i + 2 < text.size() &&
            (hi = hexDigit(text[i + 1])) >= 0 && (lo = hexDigit(text[i + 2])) >= 0) {
            out.push_back(static_cast<char>(hi * 16 + lo));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The o= line is built from the address bytes in memory order and the session id from the time:
// now 12.5 gives 12 and 500000, written "12500000". The a=range is the given range text, else npt
// from 0 to a positive finite duration, else an open npt range.
std::string sdpSession(uint32_t serverIpv4, double now, double duration, std::string_view range) {
    const unsigned char *a = reinterpret_cast<const unsigned char *>(&serverIpv4);
    long sec = static_cast<long>(now);
    long usec = static_cast<long>((now - static_cast<double>(sec)) * 1e6);
    // A negative time or a rounding past a whole second gives microseconds 0.
    if (usec < 0 || usec > 999999) usec = 0;
    char text[320];
    snprintf(text, sizeof text,
             "v=0\r\no=- %ld%06ld 1 IN IP4 %hhu.%hhu.%hhu.%hhu\r\ns=Media Presentation\r\ne=NONE\r\n"
             "c=IN IP4 0.0.0.0\r\nt=0 0\r\na=range:",
             sec, usec, a[0], a[1], a[2], a[3]);
    std::string s = text;
    if (!range.empty()) {
        s.append(range);
    } else if (duration > 0.0 && isfinite(duration)) {
        snprintf(text, sizeof text, "npt=0-%f", duration);
        s += text;
    } else {
        s += "npt=0-";
    }
    return s + "\r\n";
}

// An empty text when the SPS is shorter than 4 bytes or the PPS is missing. profile-level-id comes
// from the SPS bytes after its NAL header (profile, constraint flags, level), and
// packetization-mode=1 allows the FU-A fragments the packetizer makes.
std::string sdpH264(uint8_t track, const uint8_t *sps, size_t spsLength, const uint8_t *pps, size_t ppsLength) {
    if (sps == nullptr || spsLength < 4 || pps == nullptr || ppsLength == 0) return {};
    char text[200];
    snprintf(text, sizeof text,
             "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:track%u\r\n"
             "a=fmtp:96 profile-level-id=%02X%02X%02X;packetization-mode=1;sprop-parameter-sets=",
             track, sps[1], sps[2], sps[3]);
    return text + kx::base64Padded(sps, spsLength) + "," + kx::base64Padded(pps, ppsLength) + "\r\n";
}

// An empty text unless every parameter set has at least 3 bytes; each goes base64-encoded into its
// own sprop attribute.
std::string sdpH265(uint8_t track, const uint8_t *vps, size_t vpsLength, const uint8_t *sps, size_t spsLength,
                    const uint8_t *pps, size_t ppsLength) {
    if (vps == nullptr || vpsLength < 3 || sps == nullptr || spsLength < 3 || pps == nullptr || ppsLength < 3)
        return {};
    char text[160];
    snprintf(text, sizeof text,
             "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\na=control:track%u\r\na=fmtp:96 sprop-vps=", track);
    return text + kx::base64Padded(vps, vpsLength) + ";sprop-sps=" + kx::base64Padded(sps, spsLength) +
           ";sprop-pps=" + kx::base64Padded(pps, ppsLength) + "\r\n";
}

// Builds the AudioSpecificConfig as hex. An object type of 0 or above 30 becomes 2 (AAC LC), and a
// rate outside the table gets index 15 with its 24 bits written out. For type 2, 48000 Hz (index
// 3) and 2 channels, the bits 00010 0011 0010 000 fill 16 bits exactly, giving "1190".
std::string audioSpecificConfig(uint8_t objectType, uint32_t sampleRate, uint8_t channels) {
    static const uint32_t kRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                        22050, 16000, 12000, 11025, 8000,  7350};
    if (objectType == 0 || objectType > 30) objectType = 2;
    int index = 15;
    for (int i = 0; i < 13; ++i)
        if (kRates[i] == sampleRate) index = i;
    // object type (5 bits), frequency index (4; 15: 24-bit rate follows), channels (4),
    // GASpecificConfig: frame length 1024, no core coder, no extension (3 zero bits).
    uint64_t bits = objectType;
    int n = 5;
    bits = (bits << 4) | static_cast<uint64_t>(index);
    n += 4;
    if (index == 15) {
        bits = (bits << 24) | (sampleRate & 0xFFFFFF);
        n += 24;
    }
    bits = (bits << 4) | (channels & 15);
    n += 4;
    bits <<= 3;
    n += 3;
    int bytes = (n + 7) / 8;
    // The bits are shifted left so the last byte is padded with zeros at its low end.
    bits <<= (bytes * 8 - n);
    std::string hex;
    char two[3];
    for (int i = bytes - 1; i >= 0; --i) {
        snprintf(two, sizeof two, "%02x", static_cast<unsigned>((bits >> (8 * i)) & 0xFF));
        hex += two;
    }
    return hex;
}

// The rtpmap clock is the sample rate, and sizelength=13 matches the 13-bit access unit size that
// limits AAC frames to kAacMax.
std::string sdpAac(uint8_t track, uint8_t objectType, uint32_t sampleRate, uint8_t channels) {
    char text[400];
    snprintf(text, sizeof text,
             "m=audio 0 RTP/AVP 96\r\na=rtpmap:96 MPEG4-GENERIC/%u/%u\r\na=control:track%u\r\n"
             "a=fmtp:96 streamtype=5;profile-level-id=1;mode=AAC-hbr;sizelength=13;indexlength=3;"
             "indexdeltalength=3;config=%s\r\n",
             sampleRate, channels, track, audioSpecificConfig(objectType, sampleRate, channels).c_str());
    return text;
}

// Gathers the media description of each track from its frames and reports complete once the first
// track seen comes round again and every track seen has a description. Tracks 0 (with text), 1
// (with text), 0 complete it; with an empty text for track 1 it waits for a later frame of track
// 1. Only the first description of a track is kept, and tracks above 31 leave the state unchanged.
bool FrameDescription::add(uint8_t track, std::string media) {
    if (complete_ || track > 31) return complete_;
    uint32_t bit = 1u << track;
    if (first_ < 0) first_ = track;
    else if (track == first_) repeated_ = true;
    seen_ |= bit;
    if (!(described_ & bit) && !media.empty()) {
        media_[track] = std::move(media);
        described_ |= bit;
    }
    complete_ = repeated_ && described_ == seen_;
    return complete_;
}

// The descriptions are joined in track order, whatever order they arrived in.
std::string FrameDescription::media() const {
    std::string s;
    for (int t = 0; t < 32; ++t)
        if (described_ & (1u << t)) s += media_[t];
    return s;
}

// ---- connection ----

Connection::Connection(uint32_t ipv4, uint16_t port, uint16_t serverPort)
    : ipv4_(ipv4), port_(port), serverPort_(serverPort) {}

// The id is the four address bytes as three digits each and the port as five: bytes 10, 0, 0, 5
// and port 554 give "01000000000500554", 17 characters.
std::string Connection::session() const {
    const unsigned char *a = reinterpret_cast<const unsigned char *>(&ipv4_);
    char s[24];
    snprintf(s, sizeof s, "%03hhu%03hhu%03hhu%03hhu%05hu", a[0], a[1], a[2], a[3], port_);
    return s;
}

std::string Connection::peer() const { return rtsp::serverText(ipv4_, port_); }

// Echoes the CSeq of the request being handled.
std::string Connection::ok(bool withSession) const {
    std::string s = "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq_) + "\r\n";
    if (withSession) s += "Session: " + session() + "\r\n";
    return s + "\r\n";
}

// Only UDP and multicast sessions state a timeout; interleaved ones live with the connection.
std::string Connection::sessionValue() const {
    if (delivery() == Delivery::interleaved) return session();
    return session() + ";timeout=" + std::to_string(timeout_);
}

// Forgets every track's start and key wait; shrink_to_fit frees the memory of the held packets.
void Connection::resetPlay() {
    startedMask_ = 0;
    waitKeyMask_ = 0;
    rtpInfo_.clear();
    held_.clear();
    held_.shrink_to_fit();
    heldFrames_ = 0;
}

Outcome Connection::handle(std::string_view message, size_t headLength, Resolver &resolver) {
    Outcome o;
    auto complain = [&](Complaint what) {
        o.complaint = what;
        // The log text follows the complaint kind: both CSeq kinds read "Invalid Cseq", the rest
        // "Invalid data".
        o.log = what == Complaint::cseqUrl || what == Complaint::cseq ? "Invalid Cseq" : "Invalid data";
    };
    auto fail = [&](Complaint what) {
        complain(what);
        o.close = true;
        return o;
    };
    // The record names the item of a client that described one.
    const bool described = (status_ & kAttached) != 0;
    const Complaint noCseq = described ? Complaint::cseqUrl : Complaint::cseq;
    const Complaint invalid = described ? Complaint::dataUrl : Complaint::data;
    Request r;
    int parsed = parseRequest(message, headLength, &r);
    o.method = methodName(r.method);
    // A missing CSeq closes the connection; a bad request line complains of data when a CSeq was
    // still read, else of the CSeq.
    if (parsed == kNoCseq) return fail(noCseq);
    if (parsed == kBadRequestLine) return r.hasCseq ? fail(invalid) : fail(noCseq);
    // Taken before any answer, so ok() and every other answer echo this request's CSeq.
    cseq_ = r.cseq;
    const std::string_view m = r.method;
    // An option the server lacks refuses the request, whatever it is, before it changes anything.
    std::string unsupported;
    if (r.hasRequire && !supportedOptions(r.require, &unsupported)) {
        o.reply = "RTSP/1.0 551 Option not supported\r\nCSeq: " + std::to_string(cseq_) +
                  "\r\nUnsupported: " + unsupported + "\r\n\r\n";
        return o;
    }
    const bool requiresOnvif = r.hasRequire && requiresReplay(r.require);
    // A DESCRIBE sets onvif_ from its own Require once it is attached.
    if (m != "DESCRIBE") onvif_ |= requiresOnvif;  // a DESCRIBE begins the session with its own
    if (m == "OPTIONS") {
        o.reply = "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq_) +
                  "\r\nPublic: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE, GET_PARAMETER, SET_PARAMETER\r\n\r\n";
        return o;
    }
    if (m == "GET_PARAMETER") {
        // Before a DESCRIBE has attached the connection, GET_PARAMETER closes it; afterwards it is
        // answered with the session and changes nothing.
        if (!described) return fail(Complaint::dataItem);
        o.reply = ok(true);
        return o;
    }
    // PAUSE is answered OK and stops nothing.
    if (m == "PAUSE") {
        o.reply = ok(true);
        return o;
    }
    if (m == "TEARDOWN") {
        // A session held apart from this connection (its own closed) ends when a client at
        // its address names it; any other id is taken as this connection's own.
        if (!r.session.empty() && r.session != session() && resolver.endSession(r.session, ipv4_)) {
            o.reply = "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq_) + "\r\nSession: " + std::string(r.session) +
                      "\r\n\r\n";
            return o;
        }
        o.reply = ok(true);
        // Only an attached connection detaches; teardown is reported only when some track was set
        // up.
        if (status_ & kAttached) {
            o.teardown = setupMask_ != 0;
            o.detached = true;
            o.detachedFrom = item_;
            detach();
            setupMask_ = 0;
        }
        return o;
    }
    if (m == "SET_PARAMETER") {
        std::string_view b = r.body;
        // The body must be "streamtype:" with at least one more character, then blanks and 1 to 3
        // digits up to 255: "streamtype: 7" sets 7, and anything after the digits is ignored.
        if (b.substr(0, 11) != "streamtype:" || b.size() < 12) return fail(invalid);
        unsigned v = 0;
        size_t i = 11;
        while (i < b.size() && b[i] == ' ') ++i;
        size_t digits = 0;
        while (i < b.size() && b[i] >= '0' && b[i] <= '9' && digits < 3) v = v * 10 + unsigned(b[i++] - '0'), ++digits;
        if (digits == 0 || v > 255) return fail(invalid);
        streamType_ = static_cast<uint8_t>(v);
        o.streamTypeSet = true;
        o.reply = ok(true);
        return o;
    }
    if (m == "DESCRIBE") {
        // A new DESCRIBE first detaches from the item before, which the outcome names.
        if (status_ & kAttached) {
            o.detached = true;
            o.detachedFrom = item_;
            detach();
            setupMask_ = 0;
        }
        // Detached by now: a DESCRIBE that fails names no item.
        if (parsed == kBadUri) return fail(Complaint::data);
        Target t = resolver.resolve(r);
        switch (t.kind) {
        case Target::none:
            return fail(Complaint::data);
        case Target::cluster: {
            // The other host on this server's port: its name or address ("[v6]" in brackets).
            std::string target = "rtsp://" + (t.clusterHost.empty()
                                                  ? net::Endpoint::ipv4(t.clusterIpv4, serverPort_).text()
                                                  : net::hostPortText(t.clusterHost, serverPort_));
            if (r.hasPath) target.append(r.path);
            if (r.hasQuery) target.append("?").append(r.query);
            o.reply = "RTSP/1.0 301 Moved\r\nCSeq: " + std::to_string(cseq_) + "\r\nLocation: " + target + "\r\n\r\n";
            status_ = 0;
            return o;
        }
        case Target::live:
        case Target::demand:
            // kDescribed is not set here: describeAnswer sets it once the SDP is ready, and until
            // then SETUP is refused.
            status_ = t.kind == Target::demand ? kAttached | kDemand : kAttached;
            item_ = t.item;
            path_.assign(r.path);
            hasPath_ = r.hasPath;
            query_.assign(r.query);
            base_.assign(r.uri.substr(0, std::min(r.uri.find_first_of("?#"), r.uri.size())));
            if (base_.empty() || base_.back() != '/') base_.push_back('/');
            // Kept because the SDP answer is sent later, by describeAnswer, with this CSeq.
            describeCseq_ = cseq_;
            setupMask_ = 0;
            onvif_ = requiresOnvif;
            replayed_ = false;
            clockFirst_ = clockLast_ = NAN;
            o.described = true;
            return o;
        }
        return o;
    }
    if (m == "SETUP") {
        if ((status_ & (kAttached | kDescribed)) != (kAttached | kDescribed))
            return fail(described ? Complaint::dataUrl : Complaint::dataItem);
        return setup(r, resolver, std::move(o));
    }
    if (m == "PLAY") {
        // PLAY needs the described state and at least one set-up track.
        if ((status_ & (kAttached | kDescribed)) != (kAttached | kDescribed) || setupMask_ == 0)
            return fail(described ? Complaint::dataUrl : Complaint::dataIndex);
        // A live item plays at its own pace, whatever the PLAY asks: its replay headers are
        // not looked at and its answer names no Scale. A demand session takes a replay from a
        // PLAY that asks for one, and from every PLAY after it.
        const bool demand = (status_ & kDemand) != 0;
        ReplayAsk ask;
        if (demand) {
            if (const uint16_t refused = replayAsk(r, &ask)) {
                o.reply = refusal(refused, cseq_);
                return o;
            }
        }
        clockAnswer_ = false;
        playStart_ = playEnd_ = NAN;
        playHeaders_.clear();
        // Once a demand session has played a replay, every later PLAY is handled as one.
        const bool replay = demand && (ask.any || onvif_ || replayed_);
        if (replay) {
            playReplay(ask, o);
        } else {
            double start = 0.0;
            // Outside a replay only a positive npt start is passed on, as o.startTime.
            if (rangeStart(r.range, &start) && start > 0.0) o.startTime = start;
        }
        if (status_ & kPlaying) {
            // A jump while playing: answered at once, the stream goes on from the new start.
            o.reply = "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq_) + "\r\nSession: " + sessionValue() +
                      "\r\n" + (replay ? playAnswer(playStart_, {}) : std::string()) + "\r\n";
            return o;
        }
        // The first PLAY is answered later: offer() holds frames until every set-up track has
        // started, then takeStart builds the answer with playCseq_.
        resetPlay();
        playCseq_ = cseq_;
        status_ |= kPlayRequested;
        o.play = true;
        return o;
    }
    // Any other method closes the connection.
    return fail(invalid);
}

namespace {

// A scale as the answer gives it: "2.0", "-1.0", "0.5".
std::string scaleText(double scale) {
    // "%.6g" drops a trailing ".0", which is put back: 2 gives "2.0" and -1 gives "-1.0", while
    // "0.5" and exponent forms stay as they are.
    char text[32];
    snprintf(text, sizeof text, "%.6g", scale);
    std::string s = text;
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

}  // namespace

// The answer's Range is in clock form for a clock range and in an onvif session (an npt start
// taken from the stream's first absolute time), starting at the stream's first time (its last
// for a backward play) when the PLAY named no start, and held within the stream's times; else
// in npt form as the PLAY asked.
void Connection::playReplay(const ReplayAsk &ask, Outcome &o) {
    Replay p = ask.replay;
    p.onvif = onvif_;
    // The low byte of this PLAY's CSeq goes into the replay header extension of its packets.
    p.cseq = static_cast<uint8_t>(cseq_ & 0xFF);
    replayed_ = true;
    o.replaySet = true;
    o.replay = p;
    // Scale is echoed when the PLAY named one, and always in an onvif session.
    if (ask.scale || onvif_) playHeaders_ += "Scale: " + scaleText(p.scale) + "\r\n";
    if (ask.rateControl) playHeaders_ += std::string("Rate-Control: ") + (p.rateControl ? "yes" : "no") + "\r\n";
    if (p.range == Replay::Range::clock || onvif_) {
        double start = p.start, end = p.end;
        if (p.range == Replay::Range::npt) {
            // npt offsets count from the stream's first absolute time: with clockFirst_ 1000,
            // "npt=5-10" becomes 1005 to 1010. A NaN clockFirst_ leaves both NaN.
            start = clockFirst_ + p.start;
            end = clockFirst_ + p.end;
        } else if (p.range == Replay::Range::none) {
            start = end = NAN;
        }
        // Without a start, a backward play (negative scale) begins at the stream's last time when
        // it is known, else at its first.
        if (!isfinite(start)) start = p.scale < 0.0 && isfinite(clockLast_) ? clockLast_ : clockFirst_;
        if (isfinite(clockFirst_) && start < clockFirst_) start = clockFirst_;
        if (isfinite(clockLast_) && start > clockLast_) start = clockLast_;
        // Both ends within the stream's times, also for a client that counts from another epoch.
        if (isfinite(end) && isfinite(clockFirst_) && end < clockFirst_) end = clockFirst_;
        if (isfinite(end) && isfinite(clockLast_) && end > clockLast_) end = clockLast_;
        // With no absolute times known the start stays NaN, and the answer falls back to the npt
        // form below.
        if (isfinite(start)) {
            clockAnswer_ = true;
            playStart_ = start;
            playEnd_ = end;
            return;
        }
    }
    // A none range leaves the npt start and end NaN.
    if (p.range == Replay::Range::npt) {
        playStart_ = p.start;
        playEnd_ = p.end;
    }
}

// A clock range when playReplay chose one, else an npt range from nptStart, with playEnd_ as its
// end when finite; no Range line when nptStart is NaN. RTP-Info, when given, follows, then the
// replay headers that playReplay collected.
std::string Connection::playAnswer(double nptStart, std::string_view rtpInfo) const {
    std::string s;
    if (clockAnswer_) {
        s = "Range: " + clockRange(playStart_, playEnd_) + "\r\n";
    } else if (isfinite(nptStart)) {
        char text[96];
        if (isfinite(playEnd_)) snprintf(text, sizeof text, "Range: npt=%f-%f\r\n", nptStart, playEnd_);
        else snprintf(text, sizeof text, "Range: npt=%f-\r\n", nptStart);
        s = text;
    }
    if (!rtpInfo.empty()) s.append("RTP-Info: ").append(rtpInfo).append("\r\n");
    return s + playHeaders_;
}

// The first transport of the client's list that the server can give this session: RTP in
// the connection (channels 2t and 2t + 1, whatever the client asked for), to the client's
// UDP ports from the server's pair, or to the item's multicast group. UDP is not given over
// TLS (the media would leave the encrypted channel), multicast not to demand items, and
// every track of a session travels the same way. An IPv6 client (ipv4 0) takes RTP in its
// connection only: the server's UDP pair and its groups are IPv4 ones.
Outcome Connection::setup(const Request &r, Resolver &resolver, Outcome o) {
    Delivery way = Delivery::interleaved;
    rtsp::Transport chosen;
    MulticastGroup group;
    bool found = false;
    for (const rtsp::Transport &t : rtsp::parseTransports(r.transport)) {
        way = t.lower == rtsp::Transport::tcp ? Delivery::interleaved
              : t.multicast                   ? Delivery::multicast
                                              : Delivery::udp;
        // Once a track is set up, later tracks must use the same delivery; an address of 0 takes
        // interleaved delivery only.
        if ((setupMask_ != 0 && way != delivery_) || (way != Delivery::interleaved && ipv4_ == 0)) continue;
        // UDP needs a plain connection, both client ports non-zero and a server UDP port.
        if (way == Delivery::udp &&
            (secure_ || !t.hasClientPort || t.clientPort[0] == 0 || t.clientPort[1] == 0 || resolver.udpPort() == 0))
            continue;
        // Multicast needs a plain connection, a live item and a group from the resolver for it.
        if (way == Delivery::multicast && (secure_ || (status_ & kDemand) || !resolver.multicastGroup(item_, &group)))
            continue;
        chosen = t;
        found = true;
        break;
    }
    if (!found) {
        // The 461 answer offers interleaved channels 0-1 as the transport the client could ask
        // for.
        o.reply = "RTSP/1.0 461 Unsupported transport\r\nCSeq: " + std::to_string(cseq_) +
                  "\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n";
        return o;
    }
    int track = trackOf(r.uri);
    // A URI without a track number is logged as bad data, but the SETUP goes on as track 0.
    if (track < 0) {
        o.complaint = Complaint::dataUrl;
        o.log = "Invalid data";
        track = 0;
    }
    // A track the SDP did not list is refused with 404, leaving setupMask_ and delivery_ as they
    // were.
    if (!(describedTracks_ & (1u << track))) {
        // Nothing of the description: no state is kept for it.
        o.reply = "RTSP/1.0 404 Not Found\r\nCSeq: " + std::to_string(cseq_) + "\r\n\r\n";
        return o;
    }
    setupMask_ |= 1u << track;
    delivery_ = way;
    o.setupTrack = track;
    // Each track of a connection gets its own ssrc, a fixed base plus the track number.
    const uint32_t ssrc = 0x6b787273u + static_cast<uint32_t>(track);
    // Interleaved tracks use channels 2t and 2t + 1 (track 1: 2-3), and the session value states
    // no timeout.
    if (way == Delivery::interleaved) {
        char text[200];
        snprintf(text, sizeof text,
                 "RTSP/1.0 200 OK\r\nCSeq: %u\r\nSession: %s\r\n"
                 "Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d;ssrc=%08x\r\n\r\n",
                 cseq_, session().c_str(), 2 * track, 2 * track + 1, ssrc);
        o.reply = text;
        return o;
    }
    // Taken before the answer, because sessionValue() states it for UDP and multicast.
    timeout_ = resolver.sessionTimeout();
    rtsp::Transport answer;
    answer.lower = rtsp::Transport::udp;
    if (way == Delivery::udp) {
        clientPorts_[track][0] = chosen.clientPort[0];
        clientPorts_[track][1] = chosen.clientPort[1];
        const uint16_t port = resolver.udpPort();
        answer.hasClientPort = true;
        answer.clientPort[0] = chosen.clientPort[0];
        answer.clientPort[1] = chosen.clientPort[1];
        answer.hasServerPort = true;
        answer.serverPort[0] = port;
        // The server's RTP port and the next one above it make the pair.
        answer.serverPort[1] = static_cast<uint16_t>(port + 1);
        answer.hasSsrc = true;
        answer.ssrc = ssrc;
    } else {
        // The group address is written from its bytes in memory order, as the session id is.
        const unsigned char *a = reinterpret_cast<const unsigned char *>(&group.ipv4);
        char address[16];
        snprintf(address, sizeof address, "%hhu.%hhu.%hhu.%hhu", a[0], a[1], a[2], a[3]);
        answer.multicast = true;
        answer.destination = address;
        answer.hasPort = true;
        // Each track gets its own port pair above the group's base: base 5000 gives track 1 the
        // ports 5002-5003.
        answer.port[0] = static_cast<uint16_t>(group.port + 2 * track);
        answer.port[1] = static_cast<uint16_t>(group.port + 2 * track + 1);
        answer.hasTtl = true;
        answer.ttl = group.ttl;
    }
    o.reply = "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq_) + "\r\nSession: " + sessionValue() +
              "\r\nTransport: " + rtsp::formatTransport(answer) + "\r\n\r\n";
    return o;
}

// Writes one error line for the outcome's complaint and nothing for none; the message and the path
// are made printable and cut at 256 characters.
void logComplaint(const Outcome &o, const Connection &c, std::string_view message, size_t headLength, uint16_t status,
                  int index) {
    static const char *const label = "rtspServer_private_thread";
    const uint32_t ipv4 = c.ipv4();
    const unsigned char *a = reinterpret_cast<const unsigned char *>(&ipv4);
    const std::string data = kx::printable(message, 256);
    const std::string url = kx::printable(c.path(), 256);
    const unsigned cseq = c.cseq();
    const unsigned long len = message.size();
    const unsigned head = static_cast<unsigned>(headLength);
    switch (o.complaint) {
    case Complaint::none:
        break;
    case Complaint::cseqUrl:
        KX_LOG_ERROR_AT(5, __LINE__, label,
                        "Invalid Cseq(=%u) recv from the client:\"%hhu.%hhu.%hhu.%hhu:%hu\",status=%#hx,url:\"%s\","
                        "len=%lu,headLenth=%u,data:\"%s\".",
                        cseq, a[0], a[1], a[2], a[3], c.port(), status, url.c_str(), len, head, data.c_str());
        break;
    case Complaint::cseq:
        KX_LOG_ERROR_AT(5, __LINE__, label,
                        "Invalid Cseq(=%u) recv from the client:\"%hhu.%hhu.%hhu.%hhu:%hu\",len=%lu,headLenth=%u,"
                        "data:\"%s\".",
                        cseq, a[0], a[1], a[2], a[3], c.port(), len, head, data.c_str());
        break;
    case Complaint::dataUrl:
        KX_LOG_ERROR_AT(5, __LINE__, label,
                        "Invalid data recv from the client:\"%hhu.%hhu.%hhu.%hhu:%hu\",status=%#hx,url:\"%s\","
                        "data:\"%s\".",
                        a[0], a[1], a[2], a[3], c.port(), status, url.c_str(), data.c_str());
        break;
    case Complaint::dataItem:
        KX_LOG_ERROR_AT(5, __LINE__, label,
                        "Invalid data recv from the client:\"%hhu.%hhu.%hhu.%hhu:%hu\",status=%#hx,item=%#lx,"
                        "data:\"%s\".",
                        a[0], a[1], a[2], a[3], c.port(), status, (unsigned long)(uintptr_t)c.item(), data.c_str());
        break;
    case Complaint::dataIndex:
        KX_LOG_ERROR_AT(5, __LINE__, label,
                        "Invalid data recv from the client:\"%hhu.%hhu.%hhu.%hhu:%hu\",status=%#hx,index=%hu,"
                        "data:\"%s\".",
                        a[0], a[1], a[2], a[3], c.port(), status, static_cast<unsigned short>(index), data.c_str());
        break;
    case Complaint::data:
        KX_LOG_ERROR_AT(5, __LINE__, label, "Invalid data recv from the client:\"%hhu.%hhu.%hhu.%hhu:%hu\",data:\"%s\".",
                        a[0], a[1], a[2], a[3], c.port(), data.c_str());
        break;
    }
}

std::string Connection::describeAnswer(const std::string &sdp) {
    static const char kTail[] =
        "a=Media_header:MEDIAINFO=494D4B48010100000400010010710110401F000000FA000000000000000000000000000000000000"
        "\r\na=appversion:1.0\r\n";
    // Content-Length counts the SDP and the fixed tail; sizeof kTail - 1 leaves out the tail's
    // terminating NUL.
    std::string s = "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(describeCseq_) + "\r\nContent-Base: " + base_ +
                    "\r\nContent-Type: application/sdp\r\nContent-Length: " +
                    std::to_string(sdp.size() + sizeof kTail - 1) + "\r\n\r\n" + sdp + kTail;
    // Setting kDescribed and the described tracks here is what lets SETUP go on, and SETUP is
    // checked against the tracks the SDP lists.
    status_ |= kDescribed;
    describedTracks_ = tracksOf(sdp);
    return s;
}

std::string Connection::refuseAnswer(uint16_t status) {
    // A status outside 400 to 599 becomes 404.
    if (status < 400 || status > 599) status = 404;
    const char *reason = status == 415 ? "Unsupported Media Type" : status == 404 ? "Not Found" : "Error";
    std::string s = "RTSP/1.0 " + std::to_string(status) + " " + reason + "\r\nCSeq: " + std::to_string(describeCseq_) +
                    "\r\n\r\n";
    // A refused DESCRIBE leaves nothing behind: no item, no set-up or described tracks.
    detach();
    setupMask_ = 0;
    describedTracks_ = 0;
    return s;
}

// Only "a=control:track" at the start of a line counts, followed by 1 to 3 digits below 32:
// "a=control:track12" sets bit 12, while "trackID=1" has no digit after "track" and is skipped.
uint32_t tracksOf(std::string_view sdp) {
    uint32_t mask = 0;
    static constexpr std::string_view kControl = "a=control:track";
    for (size_t at = sdp.find(kControl); at != std::string_view::npos; at = sdp.find(kControl, at + 1)) {
        if (at != 0 && sdp[at - 1] != '\n') continue;
        size_t i = at + kControl.size();
        unsigned n = 0;
        size_t digits = 0;
        while (i < sdp.size() && sdp[i] >= '0' && sdp[i] <= '9' && digits < 3) n = n * 10 + unsigned(sdp[i++] - '0'), ++digits;
        if (digits > 0 && n < 32) mask |= 1u << n;
    }
    return mask;
}

// Once a client falls behind (full), a frame is missed, and a video track then waits for its next
// key frame, so nothing reaches a decoder before a key frame. A track in that wait skips every
// video frame that is not a key frame, even with the queue drained; a key frame clears the wait
// and is sent, unless the queue is still full. Audio frames are only missed.
Offer playGate(const FrameView &f, bool full, uint32_t *waitKey) {
    const uint32_t bit = 1u << (f.track & 31);
    if (*waitKey & bit) {
        if (f.video && !f.key) return Offer::skip;
        *waitKey &= ~bit;
    }
    if (full) {
        if (f.video) *waitKey |= bit;
        return Offer::miss;
    }
    return Offer::send;
}

Offer Connection::offer(const FrameView &f, std::string_view packets, size_t queued, size_t limit) {
    // Frames reach only a described connection, and only on tracks it set up.
    if ((status_ & (kAttached | kDescribed)) != (kAttached | kDescribed) || f.track > 31) return Offer::skip;
    uint32_t bit = 1u << f.track;
    if (!(setupMask_ & bit)) return Offer::skip;
    if (status_ & kPlaying) {
        const Offer gate = playGate(f, queued > limit, &waitKeyMask_);
        // missed_ counts the frames lost to a full queue.
        if (gate == Offer::miss) ++missed_;
        return gate;
    }
    // Before a PLAY nothing is sent.
    if (!(status_ & kPlayRequested)) return Offer::skip;
    // Each set-up track starts at its first frame (a video track at a key frame); the RTP-Info
    // entry keeps that frame's sequence number and RTP time.
    if (!(startedMask_ & bit)) {
        if (f.video && !f.key) return Offer::skip;
        startedMask_ |= bit;
        // The npt start of the answer is the stream time of the first track to start, or 0 when
        // that time is not finite.
        if (rtpInfo_.empty()) firstTime_ = isfinite(f.streamTime) ? f.streamTime : 0.0;
        else rtpInfo_ += ",";
        char text[96];
        snprintf(text, sizeof text, "track%u;seq=%u;rtptime=%u", f.track, f.firstSeq, f.rtpTime);
        rtpInfo_ += "url=" + base_ + text;
    }
    // Held frames and the packets of this one together may not pass kMaxHeld.
    if (held_.size() + packets.size() > kMaxHeld) {
        // A track that never starts: begin the wait again rather than hold without bound.
        startedMask_ = 0;
        rtpInfo_.clear();
        held_.clear();
        heldFrames_ = 0;
        return Offer::skip;
    }
    held_.append(packets);
    ++heldFrames_;
    // Frames are held until every set-up track has started; then the connection plays, and the
    // caller takes the answer and the held packets with takeStart.
    if (startedMask_ != setupMask_) return Offer::hold;
    status_ |= kPlaying;
    return Offer::start;
}

// The PLAY answer followed at once by the held packets, as one text.
std::string Connection::takeStart() {
    std::string held;
    std::string s = takeStart(&held);
    return s + held;
}

std::string Connection::takeStart(std::string *held) {
    std::string s = "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(playCseq_) + "\r\nSession: " + sessionValue() +
                    "\r\n" + playAnswer(firstTime_, rtpInfo_) + "\r\n";
    // The swap hands the held packets to the caller, and the buffer is then freed; kPlaying stays
    // set, so later frames go through playGate.
    held->swap(held_);
    held_.clear();
    held_.shrink_to_fit();
    heldFrames_ = 0;
    rtpInfo_.clear();
    return s;
}

}  // namespace kx::rtspserve
