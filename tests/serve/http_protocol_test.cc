// The HTTP engine as bytes: requests of every form and every refusal, header lookup,
// keep-alive by version and Connection, and responses as written (HEAD, bodiless statuses,
// close, extra headers that would break the framing).
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "serve/http_protocol.hpp"

namespace {

using kx::http::Request;
using kx::http::Response;

// Returns 0 when the bytes hold one acceptable request; otherwise it returns the HTTP status to
// refuse it with.
int parse(const std::string &bytes, Request *r) { return kx::http::parseRequest(bytes.data(), bytes.size(), r); }

// The path is percent-decoded while the query stays raw, and a bare ? gives an empty query.
// Repeated Content-Length headers with the same value are accepted. Other behaviour shown: any
// token method is allowed, segments such as .. are kept unnormalized, empty lines before the
// request line are skipped, and a minor version of 9 is accepted.
TEST(HttpRequest, GoodRequestsOfEveryForm) {
    struct Case {
        std::string bytes;
        std::string method, path, query, body;
        int minor;
        bool keepAlive;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/", "", "", 1, true},
        {"GET /metrics?name=x&v=%20 HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/metrics", "name=x&v=%20", "", 1, true},
        {"GET /a%20b/%7euser%C3%A9? HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/a b/~user\xC3\xA9", "", "", 1, true},
        {"POST /api/items HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello", "POST", "/api/items", "", "hello",
         1, true},
        {"PUT /x HTTP/1.1\r\nHost: a\r\ncontent-length: 3\r\nContent-Length: 3\r\n\r\nabc", "PUT", "/x", "", "abc", 1,
         true},
        {"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", "OPTIONS", "*", "", "", 1, true},
        {"M-SEARCH //double/../x HTTP/1.1\r\nHost: a\r\n\r\n", "M-SEARCH", "//double/../x", "", "", 1, true},
        {"\r\n\r\nGET /after-empty-lines HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/after-empty-lines", "", "", 1, true},
        // keep-alive: 1.1 unless close (any case, among other options), 1.0 only when asked
        {"GET / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive, CLOSE\r\n\r\n", "GET", "/", "", "", 1, false},
        {"GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\n\r\n", "GET", "/", "", "", 1, true},
        {"GET / HTTP/1.0\r\n\r\n", "GET", "/", "", "", 0, false},
        {"GET / HTTP/1.0\r\nConnection:Keep-Alive\r\n\r\n", "GET", "/", "", "", 0, true},
        {"GET / HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", "GET", "/", "", "", 0, false},
        {"HEAD /h HTTP/1.9\r\nHost: a\r\n\r\n", "HEAD", "/h", "", "", 9, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        Request r;
        ASSERT_EQ(parse(c.bytes, &r), 0);
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.query, c.query);
        EXPECT_EQ(r.body, c.body);
        EXPECT_EQ(r.minor, c.minor);
        EXPECT_EQ(r.keepAlive, c.keepAlive);
    }
}

// The target is kept as sent and only the path is decoded (%41 becomes A). Every field is kept, in
// order and with its original case.
TEST(HttpRequest, FieldsAsSentAndLookedUpWithoutCase) {
    Request r;
    ASSERT_EQ(parse("GET /p%41th?q=%41 HTTP/1.1\r\nHost:  example  \r\nX-Trace: \tone two\t\r\nx-trace: second\r\n"
                    "Empty:\r\n\r\n",
                    &r),
              0);
    EXPECT_EQ(r.target, "/p%41th?q=%41");
    EXPECT_EQ(r.path, "/pAth");
    EXPECT_EQ(r.query, "q=%41");
    // The four fields are Host, X-Trace, x-trace and Empty; the two trace fields are not merged.
    ASSERT_EQ(r.headers.size(), 4u);
    EXPECT_EQ(r.headers[1].first, "X-Trace");
    ASSERT_NE(r.header("x-TRACE"), nullptr);
    EXPECT_EQ(*r.header("x-TRACE"), "one two");  // the first, trimmed
    ASSERT_NE(r.header("host"), nullptr);
    EXPECT_EQ(*r.header("host"), "example");
    ASSERT_NE(r.header("Empty"), nullptr);
    EXPECT_EQ(*r.header("Empty"), "");
    // A lookup matches whole names only, ignoring case; a prefix finds nothing, and an absent name
    // gives nullptr.
    EXPECT_EQ(r.header("X-Trac"), nullptr);
    EXPECT_EQ(r.header("Content-Length"), nullptr);
}

// Malformed syntax gets 400, and an HTTP major version other than 1 gets 505. A method with
// non-token characters, or any Transfer-Encoding, gets 501. A target longer than kMaxTarget gets
// 414, and more than kMaxFields fields get 431.
TEST(HttpRequest, RefusalsWithTheirStatus) {
    const std::string host = "\r\nHost: a\r\n\r\n";
    std::string manyFields = "GET / HTTP/1.1\r\nHost: a\r\n";
    // Host plus 100 more fields is enough to exceed kMaxFields.
    for (int i = 0; i < 100; ++i) manyFields += "X-" + std::to_string(i) + ": v\r\n";
    manyFields += "\r\n";
    struct Case {
        std::string bytes;
        int status;
    } cases[] = {
        {"", 400},
        {"GET / HTTP/1.1\r\nHost: a\r\n", 400},  // no empty line
        {"\r\n\r\n", 400},
        {"GET  / HTTP/1.1" + host, 400},
        {" GET / HTTP/1.1" + host, 400},
        {"GET / HTTP/1.1 " + host, 400},
        {"GET /" + host, 400},
        {"GET / http/1.1" + host, 400},
        {"GET / HTTP/1.10" + host, 400},
        {"GET / HTTP/1.x" + host, 400},
        {"GET / HTTP/2.0" + host, 505},
        {"GET / HTTP/0.9" + host, 505},
        {"GE(T / HTTP/1.1" + host, 501},
        {"GET\x01 / HTTP/1.1" + host, 501},
        // targets
        {"GET index.html HTTP/1.1" + host, 400},
        {"GET http://a/b HTTP/1.1" + host, 400},
        {"GET * HTTP/1.1" + host, 400},
        {"GET /a\x01z HTTP/1.1" + host, 400},
        {"GET /a\x7Fz HTTP/1.1" + host, 400},
        {"GET /caf\xC3\xA9 HTTP/1.1" + host, 400},
        {"GET /a#frag HTTP/1.1" + host, 400},
        {"GET /a%00b HTTP/1.1" + host, 400},
        {"GET /a%0Ab HTTP/1.1" + host, 400},
        {"GET /a%7fb HTTP/1.1" + host, 400},
        {"GET /a%2Fb HTTP/1.1" + host, 400},
        {"GET /a%2fb HTTP/1.1" + host, 400},
        {"GET /a%4 HTTP/1.1" + host, 400},
        {"GET /a% HTTP/1.1" + host, 400},
        {"GET /a%zz HTTP/1.1" + host, 400},
        {"GET /" + std::string(kx::http::kMaxTarget, 'a') + " HTTP/1.1" + host, 414},
        // header lines
        {"GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a\r\n folded: x\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a\r\nX: a\r\n\tcontinued\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\n: a\r\nHost: a\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a\r\nX: a\x01z\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a\r\nX: a\x7Fz\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a\nX: b\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a\rX: b\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\n\r\n", 400},  // 1.1 without Host
        {"GET / HTTP/1.1\r\nHost: a\r\nhost: b\r\n\r\n", 400},
        {"GET / HTTP/1.0\r\nHost: a\r\nHost: a\r\n\r\n", 400},
        {manyFields, 431},
        // bodies
        {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nTransfer-Encoding: gzip\r\n\r\nabc", 501},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 4\r\n\r\nabc", 400},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nabc", 400},
        {"POST / HTTP/1.1\r\nHost: a\r\n\r\nabc", 400},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: +3\r\n\r\nabc", 400},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3, 3\r\n\r\nabc", 400},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\nContent-Length: 03\r\nContent-Length: 4\r\n\r\nabc", 400},
        {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999999\r\n\r\nabc", 400},
    };
    // Targets must be origin-form, with no raw control, DEL, non-ASCII byte or fragment. Escapes
    // must be complete hex and must not decode to NUL, LF, DEL or a slash. The buffer must also
    // hold exactly the declared body, so extra bytes after it are refused.
    for (const Case &c : cases) {
        // The trace is cut to 80 characters because some cases run to thousands of bytes.
        SCOPED_TRACE(c.bytes.substr(0, 80));
        Request r;
        EXPECT_EQ(parse(c.bytes, &r), c.status);
    }
    // Just inside the bounds.
    Request r;
    // Here the target is exactly kMaxTarget long, counting the slash, one byte shorter than the
    // 414 case.
    EXPECT_EQ(parse("GET /" + std::string(kx::http::kMaxTarget - 1, 'a') + " HTTP/1.1" + host, &r), 0);
    std::string fields = "GET / HTTP/1.1\r\nHost: a\r\n";
    // Host plus kMaxFields - 1 copies of X gives exactly kMaxFields fields.
    for (size_t i = 1; i < kx::http::kMaxFields; ++i) fields += "X: v\r\n";
    EXPECT_EQ(parse(fields + "\r\n", &r), 0);
    EXPECT_EQ(r.headers.size(), kx::http::kMaxFields);
}

// Headers are written in a fixed order: Content-Length, Content-Type, Connection: close when the
// connection is not kept, then the extra headers.
TEST(HttpResponse, BytesAsWritten) {
    const auto shared = std::make_shared<const std::string>("shared");
    Response text{200, "text/plain", "hi", {}};
    Response allow{405, "", "", {{"Allow", "GET, HEAD"}}};
    // Each unsafe part is dropped whole: the content type with CRLF, a value with CRLF, a name
    // with a space, an empty name, and the framing headers Content-Length, Connection and
    // Transfer-Encoding. Only X-Ok survives, with its value trimmed.
    Response bad{200, "text/html\r\nX-Injected: 1", "x",
                 {{"X-Split", "a\r\nInjected: 1"}, {"Bad Name", "v"}, {"", "v"}, {"content-length", "99"},
                  {"Connection", "keep-alive"}, {"Transfer-Encoding", "chunked"}, {"X-Ok", " kept "}}};
    struct Case {
        Response r;
        bool keepAlive, head;
        std::string bytes;
    } cases[] = {
        {text, true, false, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\nhi"},
        {text, true, true, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\n\r\n"},
        {text, false, false,
         "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\nhi"},
        {allow, true, false, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nAllow: GET, HEAD\r\n\r\n"},
        {Response{204, "", "dropped", {}}, true, false, "HTTP/1.1 204 No Content\r\n\r\n"},
        {Response{304, "", "dropped", {{"ETag", "\"x\""}}}, false, false,
         "HTTP/1.1 304 Not Modified\r\nConnection: close\r\nETag: \"x\"\r\n\r\n"},
        {Response{42, "", "", {}}, true, false, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"},
        {Response{101, "", "", {}}, true, false, "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n"},
        {Response{299, "", "", {}}, true, false, "HTTP/1.1 299 \r\nContent-Length: 0\r\n\r\n"},
        {bad, true, false, "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nX-Ok: kept\r\n\r\nx"},
        // A shared body goes out when the response has none of its own.
        {Response{200, "", "", {}, shared}, true, false, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nshared"},
        {Response{200, "", "", {}, shared}, true, true, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n"},
        {Response{200, "", "own", {}, shared}, true, false, "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nown"},
    };
    // The fields of each Response are, in order: status, content type, body, extra headers, and an
    // optional shared body.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(kx::http::formatResponse(c.r, c.keepAlive, c.head), c.bytes);
    }
}

TEST(HttpResponse, ReasonsAndCloseRequests) {
    struct Case {
        int status;
        const char *reason;
    } cases[] = {{200, "OK"}, {400, "Bad Request"}, {404, "Not Found"}, {413, "Content Too Large"},
                 {414, "URI Too Long"}, {431, "Request Header Fields Too Large"}, {500, "Internal Server Error"},
                 {501, "Not Implemented"}, {503, "Service Unavailable"}, {505, "HTTP Version Not Supported"},
                 {299, ""}, {0, ""}};
    // Statuses with no known reason, such as 299 and 0, give an empty string rather than null.
    for (const Case &c : cases) EXPECT_STREQ(kx::http::reasonPhrase(c.status), c.reason) << c.status;

    // closes looks only at Connection, with the name in any case, and finds close among a
    // comma-separated list in any case; other headers are ignored, and an empty response keeps the
    // connection.
    EXPECT_TRUE(kx::http::closes(Response{200, "", "", {{"connection", "Keep-Alive, Close"}}}));
    EXPECT_FALSE(kx::http::closes(Response{200, "", "", {{"Connection", "keep-alive"}, {"X-Close", "close"}}}));
    EXPECT_FALSE(kx::http::closes(Response{}));
}

}  // namespace
