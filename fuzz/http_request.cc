// Fuzzes the HTTP engine: the input is one message for parseRequest; a request it accepts
// must hold what the reading promises (a safe path, token names, trimmed values without
// control characters, the body behind the header), and a response built from its fields
// (headers, content type and body echoed, a status from its bytes) must come out as one
// well-framed response whatever those fields hold.
#include <stdint.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "serve/http_protocol.hpp"

using kxfuzz::check;

namespace {

// The c != 0 test is needed because strchr finds the terminating NUL when searching for 0, which
// would otherwise accept a NUL byte as a token character.
bool tokenChar(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           (c != 0 && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// Each check holds for a request parseRequest returned 0 for; input is the whole message, so the
// body and header-end checks below can compare against the raw bytes.
void checkRequest(const kx::http::Request &r, std::string_view input) {
    check(!r.method.empty(), "empty method");
    for (char c : r.method) check(tokenChar(static_cast<unsigned char>(c)), "method is no token");
    // Only a single-digit minor version is accepted, under major version 1.
    check(r.minor >= 0 && r.minor <= 9, "minor version");
    for (char c : r.target) {
        const unsigned char u = static_cast<unsigned char>(c);
        check(u > 0x20 && u < 0x7F && c != '#', "target byte");
    }
    // The asterisk form is allowed only as the whole target of OPTIONS; every other path must be
    // absolute.
    check(r.path == "*" ? r.target == "*" && r.method == "OPTIONS" : !r.path.empty() && r.path[0] == '/',
          "path form");
    // Percent-decoding can only shrink the target, so a decoded path longer than it means bytes
    // were invented.
    check(r.path.size() <= r.target.size(), "decoded path longer than the target");
    check(r.target.size() <= kx::http::kMaxTarget, "target too long");
    for (char c : r.path) {
        const unsigned char u = static_cast<unsigned char>(c);
        check(u >= 0x20 && u != 0x7F, "control character in the path");
    }
    // Every '/' of the path is one of the target's own.
    size_t slashes = 0, targetSlashes = 0;
    for (char c : r.path) slashes += c == '/';
    for (char c : r.target.substr(0, r.target.find('?'))) targetSlashes += c == '/';
    check(slashes == targetSlashes, "a slash decoded");
    const size_t q = r.target.find('?');
    // The query is everything after the first '?', and is empty when there is none.
    check(q == std::string::npos ? r.query.empty() : r.query == r.target.substr(q + 1), "query");
    check(r.headers.size() <= kx::http::kMaxFields, "too many headers");
    for (const auto &h : r.headers) {
        check(!h.first.empty(), "empty header name");
        for (char c : h.first) check(tokenChar(static_cast<unsigned char>(c)), "header name is no token");
        for (char c : h.second) {
            const unsigned char u = static_cast<unsigned char>(c);
            check(u == '\t' || (u >= 0x20 && u != 0x7F), "control character in a value");
        }
        check(h.second.empty() || (h.second.front() != ' ' && h.second.front() != '\t' && h.second.back() != ' ' &&
                                   h.second.back() != '\t'),
              "value not trimmed");
        // Comparing 18 bytes includes the NUL, so only a name equal to Transfer-Encoding in any
        // case fails; a longer name such as Transfer-Encodings passes.
        check(strncasecmp(h.first.c_str(), "Transfer-Encoding", 18) != 0, "a transfer coding accepted");
    }
    // HTTP/1.1 requires Host, so an accepted 1.1 request must carry one; lookup is by lowercase
    // name.
    check(r.minor == 0 || r.header("host") != nullptr, "HTTP/1.1 without Host");
    check(input.size() >= r.body.size() && input.substr(input.size() - r.body.size()) == r.body, "body");
    // Leading CRLF pairs are skipped before looking for the header end, so input "\r\n\r\nGET /
    // HTTP/1.0\r\n\r\n" is not taken as ending at offset 0.
    size_t start = 0;
    while (input.compare(start, 2, "\r\n") == 0) start += 2;
    check(input.find("\r\n\r\n", start) + 4 + r.body.size() == input.size(), "body is not what follows the header");
    // Without a Connection header, 1.0 defaults to closing.
    if (r.minor == 0 && r.header("connection") == nullptr) check(!r.keepAlive, "1.0 kept alive unasked");
}

// out is what formatResponse wrote for r; keepAlive and headOnly are what it was asked for, and
// they decide Connection and whether the body follows.
void checkResponse(const std::string &out, const kx::http::Response &r, bool keepAlive, bool headOnly) {
    check(out.compare(0, 9, "HTTP/1.1 ") == 0, "status line");
    // The first digit must be 2 to 5, so a formatter that passed through a 1xx or 6xx code fails
    // here.
    check(out.size() > 13 && out[9] >= '2' && out[9] <= '5' && out[12] == ' ', "status");
    const int status = (out[9] - '0') * 100 + (out[10] - '0') * 10 + (out[11] - '0');
    // Out-of-range codes become 500: status 650 must be written as "HTTP/1.1 500 ".
    check(status == r.status || (status == 500 && (r.status < 200 || r.status > 599)), "status changed");
    const size_t end = out.find("\r\n\r\n");
    check(end != std::string::npos, "no end of header");
    // The view keeps the last header line's CRLF and drops the blank line, so every line in it
    // ends with CRLF and the walk below ends exactly at its end.
    const std::string_view head(out.data(), end + 2);
    for (size_t i = 0; i < head.size(); ++i) {
        if (head[i] == '\r') check(i + 1 < head.size() && head[i + 1] == '\n', "bare CR");
        if (head[i] == '\n') check(i > 0 && head[i - 1] == '\r', "bare LF");
    }
    bool length = false, close = false;
    // Starts after the status line, walking one header line per pass.
    size_t at = head.find("\r\n") + 2;
    while (at < head.size()) {
        const size_t eol = head.find("\r\n", at);
        const std::string_view line = head.substr(at, eol - at);
        const size_t colon = line.find(": ");
        check(colon != std::string_view::npos && colon > 0, "header line without a name");
        for (char c : line.substr(0, colon)) check(tokenChar(static_cast<unsigned char>(c)), "name is no token");
        const std::string_view name = line.substr(0, colon), value = line.substr(colon + 2);
        if (name.size() == 14 && strncasecmp(name.data(), "Content-Length", 14) == 0) {
            check(!length, "two lengths");
            check(value == std::to_string(r.body.size()), "length is not the body's");
            length = true;
        }
        if (name.size() == 10 && strncasecmp(name.data(), "Connection", 10) == 0) {
            check(!close && value == "close", "connection header");
            close = true;
        }
        check(!(name.size() == 17 && strncasecmp(name.data(), "Transfer-Encoding", 17) == 0), "transfer coding");
        at = eol + 2;
    }
    // 204 and 304 carry no body, so they must have no Content-Length and nothing after the header.
    const bool bodiless = status == 204 || status == 304;
    check(length == !bodiless, "Content-Length presence");
    check(close == !keepAlive, "Connection: close presence");
    check(std::string_view(out).substr(end + 4) == (headOnly || bodiless ? std::string_view() : r.body), "body sent");
}

}  // namespace

// A refusal is answered and the run ends; an accepted request is checked, then echoed in a
// response whose fields come from it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    kx::http::Request r;
    const int status = kx::http::parseRequest(input.data(), input.size(), &r);
    check(status == 0 || status == 400 || status == 414 || status == 431 || status == 501 || status == 505,
          "status of a refusal");
    if (status != 0) {
        // The refusal itself is answered.
        const std::string out = kx::http::formatResponse(kx::http::Response{status, "", "", {}}, false, false);
        checkResponse(out, kx::http::Response{status, "", "", {}}, false, false);
        return 0;
    }
    checkRequest(r, input);
    kx::http::Response response;
    // The status lands in 0..699, so out-of-range codes are reached: data[0] 100 and size 30 give
    // 730 % 700 = 30, which must be written as 500.
    response.status = size > 0 ? (data[0] * 7 + static_cast<int>(size)) % 700 : 200;
    response.body = r.body;
    response.headers = r.headers;
    // The content type gets request bytes, including the query, so the formatter faces header
    // values it did not make.
    if (!r.headers.empty()) response.contentType = r.headers.front().second + r.query;
    // The response is kept alive only when the request allows it and closes() does not demand
    // closing.
    const bool keepAlive = r.keepAlive && !kx::http::closes(response);
    const std::string out = kx::http::formatResponse(response, keepAlive, r.method == "HEAD");
    checkResponse(out, response, keepAlive, r.method == "HEAD");
    return 0;
}
