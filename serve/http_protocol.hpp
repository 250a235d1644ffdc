// HTTP/1.1 as bytes, apart from sockets: one whole request message in, its fields out; a
// response in, its bytes out. The service (http_service.hpp) moves them between the socket
// pool and the owner's handler.
//
// A request is read strictly, so that no two readers of one byte stream can disagree about
// where a message ends or what it asks for:
//   - request line "METHOD SP target SP HTTP/1.x", single spaces, the method a token;
//   - header lines "name: value", the name a token right before its colon, no line folding,
//     no bare CR or LF, no control character but HT in a value;
//   - no Transfer-Encoding (chunked bodies are not read: 501), every Content-Length the same
//     decimal number and equal to the body the framing cut;
//   - HTTP/1.1 carries exactly one Host header, HTTP/1.0 at most one;
//   - the target is "*" (OPTIONS only) or starts with '/', is visible ASCII only (no space,
//     control or non-ASCII byte, no '#'), and its path decodes safely: every '%' begins two
//     hex digits, and an escape that decodes to a control character (NUL among them) or to
//     '/' ("%2F", which would make one path segment of two, or two of one) is refused with 400.
//     The path is decoded once; ".." and the like are the handler's business.
// Empty lines ahead of the request line are ignored.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kx::http {

// Refused with 414 beyond this target length, with 431 beyond this many header lines.
inline constexpr size_t kMaxTarget = 8192;
inline constexpr size_t kMaxFields = 100;

struct Request {
    std::string method;      // as sent, e.g. "GET"
    std::string target;      // request-target as sent
    std::string path;        // target up to '?', percent-decoded ("%2F" refused, see above); "*" for "*"
    std::string query;       // after '?', as sent
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent, values trimmed
    std::string body;
    int minor = 1;           // HTTP/1.x
    bool keepAlive = true;   // 1.1 unless "Connection: close"; 1.0 only with "Connection: keep-alive"
    // The first header of that name, compared without regard to case; null when absent.
    const std::string *header(std::string_view name) const;
};

struct Response {
    // 0: not yet (the HTTP service asks the handler again, see http_service.hpp).
    int status = 200;
    std::string contentType;  // "" sends none
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // extra headers (e.g. Allow for 405)
    // A body kept by its owner (a media segment many clients fetch), sent when body is empty:
    // it is not copied into the response.
    std::shared_ptr<const std::string> shared = nullptr;
    double waitSeconds = 0.0;  // with status 0: how long the request may wait for its answer
};

// One whole message as the pool's HTTP framing delivers it (header through its empty line,
// then the Content-Length body). 0 when it is a request, filled into *out; otherwise the
// status to answer before closing: 400 malformed, 414 target too long, 431 too many header
// lines, 501 a transfer coding or a method that is no token, 505 not HTTP/1.x.
int parseRequest(const char *data, size_t size, Request *out);

// The response's bytes: status line ("HTTP/1.1", a status outside 200..599 sent as 500),
// Content-Length always (the body's, also for HEAD; none for 204 and 304, which have no
// body), Content-Type when set, "Connection: close" when !keepAlive, the extra headers, the
// empty line, and the body unless headOnly. No Date. Extra headers that could break the
// framing are left out: a name that is no token, a value with a control character other
// than HT, and Content-Length, Transfer-Encoding and Connection (the engine's own); so is a
// Content-Type that is no valid value.
std::string formatResponse(const Response &r, bool keepAlive, bool headOnly);

// Whether the response's extra headers ask to end the connection ("Connection: close").
bool closes(const Response &r);

// The reason phrase of a status, "" for one without.
const char *reasonPhrase(int status);

}  // namespace kx::http
