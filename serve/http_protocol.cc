// HTTP/1.1 requests read and responses written (see http_protocol.hpp).
#include "serve/http_protocol.hpp"

#include <string.h>
#include <strings.h>

namespace kx::http {

namespace {

constexpr std::string_view kCrlf = "\r\n";

// Letters, digits and the listed punctuation are token characters. The `c != 0` test is needed
// because strchr also matches the string's terminating NUL, which would otherwise let a NUL byte
// pass as a token character.
bool tokenChar(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// An empty string is no token, so an empty method or header name is refused.
bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!tokenChar(static_cast<unsigned char>(c))) return false;
    return true;
}

// A field value's bytes: visible ASCII, space, tab and bytes above 0x7F.
bool valueChar(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7F); }

// An empty value passes; only the bytes valueChar refuses make a value invalid.
bool isValue(std::string_view s) {
    for (char c : s)
        if (!valueChar(static_cast<unsigned char>(c))) return false;
    return true;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// Only spaces and tabs are stripped. CR and LF stay, so isValue still catches them afterwards.
std::string_view trim(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// The sizes are compared first, so strncasecmp never reads past either view; the views need not be
// NUL-terminated.
bool sameName(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The path part of an origin-form target, decoded; false when it must be refused.
bool decodePath(std::string_view raw, std::string *out) {
    out->clear();
    out->reserve(raw.size());
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            out->push_back(raw[i]);
            continue;
        }
        // An escape needs two more bytes. For "/a%4" (size 4, i=2), i+2=4 reaches the size and is
        // refused; "/a%41" (size 5) goes on.
        if (i + 2 >= raw.size()) return false;
        const int hi = hexValue(raw[i + 1]), lo = hexValue(raw[i + 2]);
        if (hi < 0 || lo < 0) return false;
        // The two hex digits make one byte: "%41" gives 4*16+1 = 65, 'A'.
        const unsigned char c = static_cast<unsigned char>(hi * 16 + lo);
        // Decoded bytes above 0x7F are kept, although the raw target itself may hold only ASCII.
        if (c < 0x20 || c == 0x7F || c == '/') return false;
        out->push_back(static_cast<char>(c));
        // This skips the two hex digits; the loop's ++i then moves past the second.
        i += 2;
    }
    return true;
}

// "HTTP/" DIGIT "." DIGIT: the minor version, or -1 for another form, -2 for another major.
int versionOf(std::string_view v) {
    // The version must be exactly eight bytes. "HTTP/1.1" gives 1, "HTTP/2.0" gives -2, and
    // "HTTP/1.10" gives -1.
    if (v.size() != 8 || v.compare(0, 5, "HTTP/") != 0 || v[6] != '.') return -1;
    if (v[5] < '0' || v[5] > '9' || v[7] < '0' || v[7] > '9') return -1;
    if (v[5] != '1') return -2;
    return v[7] - '0';
}

// A Content-Length value: digits only, no larger than limit; false otherwise.
bool lengthOf(std::string_view v, uint64_t limit, uint64_t *out) {
    // No digits is no length.
    if (v.empty()) return false;
    uint64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<unsigned>(c - '0');
        // The limit is checked after every digit, so n never grows beyond ten times the limit plus
        // nine. Leading zeros are accepted: "007" reads as 7.
        if (n > limit) return false;
    }
    *out = n;
    return true;
}

// Reads the Connection header's options into *close and *keepAlive.
void connectionOptions(std::string_view v, bool *close, bool *keepAlive) {
    // Empty options between commas are skipped. "keep-alive, Close" sets both flags; the caller
    // decides which wins.
    while (!v.empty()) {
        size_t comma = v.find(',');
        std::string_view option = trim(v.substr(0, comma));
        if (sameName(option, "close")) *close = true;
        else if (sameName(option, "keep-alive")) *keepAlive = true;
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
    }
}

int parseTarget(std::string_view target, const std::string &method, Request *out) {
    // Length is checked first, so an overlong target gets 414 even if it also holds bad bytes.
    if (target.size() > kMaxTarget) return 414;
    for (char c : target) {
        const unsigned char u = static_cast<unsigned char>(c);
        // Bytes at or below 0x20 cover space and the controls; bytes at or above 0x7F cover DEL
        // and non-ASCII.
        if (u <= 0x20 || u >= 0x7F || c == '#') return 400;
    }
    if (target == "*") {
        if (method != "OPTIONS") return 400;
        out->path = "*";
        return 0;
    }
    if (target.empty() || target.front() != '/') return 400;
    // Without '?', q is npos, substr takes the whole target and query stays empty. "/a?" also
    // leaves query empty.
    const size_t q = target.find('?');
    if (!decodePath(target.substr(0, q), &out->path)) return 400;
    if (q != std::string_view::npos) out->query.assign(target.substr(q + 1));
    return 0;
}

}  // namespace

// This is a linear scan, so a repeated header name yields its first value.
const std::string *Request::header(std::string_view name) const {
    for (const auto &h : headers)
        if (sameName(h.first, name)) return &h.second;
    return nullptr;
}

int parseRequest(const char *data, size_t size, Request *out) {
    *out = Request{};
    // Null data is read as an empty message, which has no empty line and is refused with 400.
    const std::string_view message(data, data != nullptr ? size : 0);
    size_t at = 0;
    while (message.compare(at, 2, kCrlf) == 0) at += 2;
    // head ends with the CRLF of its last line. Every line, the request line included, thus ends
    // in CRLF, and the finds in the loops below never return npos.
    const size_t end = message.find("\r\n\r\n", at);
    if (end == std::string_view::npos) return 400;
    // Every line of the header with its CRLF; the body behind the empty line.
    std::string_view head = message.substr(at, end + 2 - at);
    const std::string_view body = message.substr(end + 4);

    size_t eol = head.find(kCrlf);
    const std::string_view line = head.substr(0, eol);
    head.remove_prefix(eol + 2);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
    // This refuses a missing second space, an empty method (sp1 == 0), an empty target (two spaces
    // in a row) and an empty version. A third space ends up inside the version, where versionOf
    // refuses it.
    if (sp2 == std::string_view::npos || sp1 == 0 || sp2 == sp1 + 1 || sp2 + 1 == line.size()) return 400;
    const std::string_view method = line.substr(0, sp1), target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    const int minor = versionOf(line.substr(sp2 + 1));
    if (minor == -1) return 400;
    if (minor == -2) return 505;
    // The version is judged before the method, so "G@T / HTTP/2.0" is answered 505, not 501.
    if (!isToken(method)) return 501;
    out->method.assign(method);
    out->target.assign(target);
    out->minor = minor;
    // parseTarget reads out->method, so the method must be assigned before this call.
    if (const int refused = parseTarget(target, out->method, out)) return refused;

    bool chunked = false, close = false, keepAlive = false, hasLength = false;
    uint64_t length = 0;
    size_t hosts = 0;
    while (!head.empty()) {
        eol = head.find(kCrlf);
        const std::string_view field = head.substr(0, eol);
        head.remove_prefix(eol + 2);
        // The count is checked before a line is added, so the 101st header line is refused with
        // 431.
        if (out->headers.size() == kMaxFields) return 431;
        const size_t colon = field.find(':');
        if (colon == std::string_view::npos) return 400;
        const std::string_view name = field.substr(0, colon), value = trim(field.substr(colon + 1));
        // A folded line begins with a blank, which is no token character either.
        if (!isToken(name) || !isValue(value)) return 400;
        // Any Transfer-Encoding header counts as chunked, whatever its value.
        if (sameName(name, "Transfer-Encoding")) {
            chunked = true;
        } else if (sameName(name, "Content-Length")) {
            uint64_t n = 0;
            // The body size is the limit, so a length larger than the body fails here. Repeated
            // lengths must be equal; for example, 5 and 5 pass, while 5 and 6 give 400.
            if (!lengthOf(value, body.size(), &n) || (hasLength && n != length)) return 400;
            hasLength = true;
            length = n;
        } else if (sameName(name, "Host")) {
            ++hosts;
        } else if (sameName(name, "Connection")) {
            connectionOptions(value, &close, &keepAlive);
        }
        out->headers.emplace_back(std::string(name), std::string(value));
    }
    if (chunked) return 501;
    // Without a Content-Length the length stays 0, so a message carrying body bytes is refused.
    if (length != body.size()) return 400;
    // Two Host headers are refused in any version; a missing one is refused only for HTTP/1.1.
    if (hosts > 1 || (minor >= 1 && hosts == 0)) return 400;
    // close wins over keep-alive. HTTP/1.0 stays open only when keep-alive is asked for and close
    // is not.
    out->keepAlive = !close && (minor >= 1 || keepAlive);
    out->body.assign(body);
    return 0;
}

// Only the close option matters; keep-alive in a response header changes nothing.
bool closes(const Response &r) {
    for (const auto &h : r.headers) {
        if (!sameName(h.first, "Connection")) continue;
        bool close = false, keepAlive = false;
        connectionOptions(h.second, &close, &keepAlive);
        if (close) return true;
    }
    return false;
}

std::string formatResponse(const Response &r, bool keepAlive, bool headOnly) {
    // Out-of-range statuses, such as 0, 1xx or 700, are sent as 500.
    const int status = r.status >= 200 && r.status <= 599 ? r.status : 500;
    const bool bodiless = status == 204 || status == 304;
    std::string out;
    // The shared body is used only while body is empty; with both set, body is sent.
    const std::string &body = r.shared != nullptr && r.body.empty() ? *r.shared : r.body;
    // This reserve is an estimate. The extra headers are not counted, so the string may still
    // grow.
    out.reserve(128 + r.contentType.size() + (headOnly || bodiless ? 0 : body.size()));
    out += "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    out += reasonPhrase(status);
    out += kCrlf;
    if (!bodiless) {
        out += "Content-Length: ";
        out += std::to_string(body.size());
        out += kCrlf;
    }
    // The content type is trimmed, and left out without notice when it holds a forbidden byte.
    if (const std::string_view type = trim(r.contentType); !type.empty() && isValue(type)) {
        out += "Content-Type: ";
        out += type;
        out += kCrlf;
    }
    // Only close is written, since HTTP/1.1 stays open by default.
    if (!keepAlive) out += "Connection: close\r\n";
    for (const auto &h : r.headers) {
        if (!isToken(h.first) || !isValue(h.second) || sameName(h.first, "Content-Length") ||
            sameName(h.first, "Transfer-Encoding") || sameName(h.first, "Connection"))
            continue;
        out += h.first;
        out += ": ";
        // Values are checked untrimmed and written trimmed; trimming removes only blanks, which
        // isValue allows.
        out += trim(h.second);
        out += kCrlf;
    }
    out += kCrlf;
    // For HEAD, Content-Length above still states the full body's size while no body follows.
    if (!headOnly && !bodiless) out += body;
    return out;
}

// An unlisted status, such as 299, gives "", and the status line then ends in "299 " with an empty
// phrase.
const char *reasonPhrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Content Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 422: return "Unprocessable Content";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        default: return "";
    }
}

}  // namespace kx::http
