// The HTTP service on 127.0.0.1 with real sockets: requests answered (HEAD without its
// body, a throwing handler as 500), pipelined requests in order on one connection, a close
// only after the whole answer went out, refused messages answered and closed, the
// per-address limit at the door, idle connections closed, answers put off until retry() or
// their time is up, and a client that never reads its
// answers closed while the others are served. KX_THREADED
#include "serve/http_service.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/wait.hpp"

namespace {

using kx::http::Limits;
using kx::http::Request;
using kx::http::Response;
using Clock = std::chrono::steady_clock;

// The test's handler: /wait puts off its answer (see ready), /echo answers the request's method, path and query, /big?<n> n bytes,
// /throw throws, /close asks for the connection to end. Counts the requests it saw.
struct Handler {
    std::atomic<int> calls{0};
    std::atomic<int> echoes{0};  // of them /echo
    std::atomic<int> ready{0};  // /wait?N&S is answered once ready reaches N, else put off for S seconds
    Response operator()(const Request &r) {
        calls.fetch_add(1);
        Response out;
        out.contentType = "text/plain";
        if (r.path == "/wait") {
            const size_t amp = r.query.find('&');
            if (ready.load() >= std::stoi(r.query.substr(0, amp))) {
                out.body = "ready " + r.query;
            } else {
                out.status = 0;
                out.waitSeconds = std::stod(r.query.substr(amp + 1));
            }
        } else if (r.path == "/echo") {
            echoes.fetch_add(1);
            out.body = r.method + " " + r.path + " " + r.query + " " + r.body;
        } else if (r.path == "/big") {
            out.body.assign(std::stoul(r.query), 'b');
        } else if (r.path == "/throw") {
            throw std::runtime_error("handler failure");
        } else if (r.path == "/close") {
            out.body = "bye";
            out.headers.emplace_back("Connection", "close");
        } else {
            out.status = 404;
        }
        return out;
    }
};

struct Server {
    Handler handler;
    kx::http::Service service;
    uint16_t port = 0;
    explicit Server(const Limits &limits = {})
        : service("httpServiceTest", nullptr, 0, nullptr, htonl(INADDR_LOOPBACK), 0,
                  [this](const Request &r, const kx::http::Peer &) { return handler(r); }, limits) {
        EXPECT_EQ(service.start(-1), 1);
        EXPECT_TRUE(kxtest::eventually([&] { return (port = service.port()) != 0; }));
    }
    ~Server() { service.stop(); }
};

std::string get(const std::string &target, const std::string &extra = "", const char *method = "GET") {
    return std::string(method) + " " + target + " HTTP/1.1\r\nHost: test\r\n" + extra + "\r\n";
}

// One client connection, every wait bounded (20 s for an answer, 5 s for the end).
class Client {
public:
    // from: a loopback address in host order to connect from (0: any); rcvbuf > 0: a small
    // receive buffer.
    explicit Client(uint16_t port, uint32_t from = 0, int rcvbuf = 0) {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        if (from != 0) {
            a.sin_addr.s_addr = htonl(from);
            bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        }
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    }
    ~Client() { close(fd_); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool connected() const { return connected_; }
    bool send(const std::string &s) {
        for (size_t at = 0; at < s.size();) {
            ssize_t n = ::send(fd_, s.data() + at, s.size() - at, MSG_NOSIGNAL);
            if (n <= 0) return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }
    // The next response: its header and then the Content-Length body (none for the answer
    // to a HEAD); "" when the connection ended first or nothing came in time.
    std::string response(bool head = false) {
        const auto end = Clock::now() + std::chrono::seconds(20);
        for (;;) {
            const size_t h = pending_.find("\r\n\r\n");
            if (h != std::string::npos) {
                size_t body = 0;
                const size_t at = pending_.find("\r\nContent-Length: ");
                if (!head && at != std::string::npos && at < h) body = std::stoul(pending_.substr(at + 18));
                if (pending_.size() >= h + 4 + body) {
                    std::string r = pending_.substr(0, h + 4 + body);
                    pending_.erase(0, r.size());
                    return r;
                }
            }
            if (Clock::now() > end || !fill()) return {};
        }
    }
    // True when the server ended the connection (orderly or by reset) within 5 s; what came
    // before the end is kept (rest()).
    bool closedByServer() {
        const auto end = Clock::now() + std::chrono::seconds(5);
        while (Clock::now() < end)
            if (!fill()) return true;
        return false;
    }
    // Whether the end was orderly (a FIN, not a reset).
    bool endedOrderly() const { return orderly_; }
    const std::string &rest() const { return pending_; }

private:
    // Reads what arrives within a short slice; false once the connection ended.
    bool fill() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 20) <= 0) return true;
        char buf[65536];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n > 0) {
            pending_.append(buf, static_cast<size_t>(n));
            return true;
        }
        orderly_ = n == 0;
        return false;
    }
    int fd_ = -1;
    bool connected_ = false;
    bool orderly_ = false;
    std::string pending_;
};

std::string statusLine(const std::string &response) { return response.substr(0, response.find("\r\n")); }
std::string bodyOf(const std::string &response) { return response.substr(response.find("\r\n\r\n") + 4); }

TEST(HttpService, AnswersRequestsHeadWithoutBodyAndAThrowingHandler) {
    Server s;
    Client c(s.port);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(get("/echo?x=1")));
    std::string r = c.response();
    EXPECT_EQ(r, "HTTP/1.1 200 OK\r\nContent-Length: 14\r\nContent-Type: text/plain\r\n\r\nGET /echo x=1 ");
    // HEAD reaches the handler as GET and comes back without the body.
    ASSERT_TRUE(c.send(get("/echo?x=1", "", "HEAD")));
    EXPECT_EQ(c.response(true), "HTTP/1.1 200 OK\r\nContent-Length: 14\r\nContent-Type: text/plain\r\n\r\n");
    ASSERT_TRUE(c.send(get("/throw")));
    EXPECT_EQ(statusLine(c.response()), "HTTP/1.1 500 Internal Server Error");
    // The connection lives on after all three.
    ASSERT_TRUE(c.send(get("/echo", "Content-Length: 4\r\n", "POST") + "data"));
    EXPECT_EQ(bodyOf(c.response()), "POST /echo  data");
    EXPECT_EQ(s.handler.calls.load(), 4);
    const kx::http::Counters n = s.service.counters();
    EXPECT_EQ(n.accepted, 1u);
    EXPECT_EQ(n.requests, 4u);
    EXPECT_EQ(n.badRequests, 0u);
}

TEST(HttpService, PipelinedRequestsAnsweredInOrder) {
    Server s;
    Client c(s.port);
    ASSERT_TRUE(c.connected());
    std::string batch;
    for (int i = 0; i < 40; ++i) batch += get("/echo?" + std::to_string(i), "", i % 3 == 1 ? "HEAD" : "GET");
    ASSERT_TRUE(c.send(batch));
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        const std::string r = c.response(i % 3 == 1);
        ASSERT_EQ(statusLine(r), "HTTP/1.1 200 OK");
        EXPECT_EQ(bodyOf(r), i % 3 == 1 ? "" : "GET /echo " + std::to_string(i) + " ");
    }
    EXPECT_EQ(s.service.counters().accepted, 1u);
}

// A large answer with a close: it arrives whole, then the connection ends in order, also
// when the client sent more behind the closing request (none of it answered). The last case
// leaves requests and bytes unread on the server's side while most of the answer still waits
// in its socket (the client's receive buffer is small): a close at that moment would reset
// the connection and lose the rest of the answer.
TEST(HttpService, CloseComesAfterTheWholeAnswer) {
    Server s;
    std::string behind;
    for (int i = 0; i < 64; ++i) behind += get("/echo");
    behind += get("/echo", "Content-Length: 65536\r\n", "POST") + std::string(65536, 'x');
    struct Case {
        std::string request;
        size_t body;
        int rcvbuf;
    } cases[] = {
        {get("/big?3000000", "Connection: close\r\n") + get("/echo"), 3000000, 0},
        {"GET /big?2000000 HTTP/1.0\r\n\r\n" + get("/echo"), 2000000, 0},
        {get("/close") + get("/echo"), 3, 0},
        {get("/big?4000000", "Connection: close\r\n") + behind, 4000000, 65536},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.request.substr(0, 20));
        const int before = s.handler.calls.load();
        Client c(s.port, 0, k.rcvbuf);
        ASSERT_TRUE(c.connected());
        ASSERT_TRUE(c.send(k.request));
        const std::string r = c.response();
        ASSERT_EQ(statusLine(r), "HTTP/1.1 200 OK");
        EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string::npos);
        EXPECT_EQ(bodyOf(r).size(), k.body);
        EXPECT_TRUE(c.closedByServer());
        EXPECT_TRUE(c.endedOrderly());
        EXPECT_EQ(c.rest(), "");
        EXPECT_EQ(s.handler.calls.load(), before + 1);
    }
}

TEST(HttpService, RefusedMessagesAnsweredAndClosed) {
    Limits limits;
    limits.maxBody = 1000;
    limits.maxHeader = 2048;
    Server s(limits);
    struct Case {
        std::string request;
        const char *status;
    } cases[] = {
        {get("/echo", "Content-Length: 1001\r\n", "POST") + std::string(1001, 'x'), "413 Content Too Large"},
        {get("/echo", "X-Pad: " + std::string(3000, 'p') + "\r\n"), "431 Request Header Fields Too Large"},
        {"NOT HTTP\r\n\r\n", "400 Bad Request"},
        {get("/a%2Fb"), "400 Bad Request"},
        {"GET / HTTP/2.0\r\n\r\n", "505 HTTP Version Not Supported"},
        {get("/echo", "Transfer-Encoding: chunked\r\n", "POST") + "3\r\nabc\r\n0\r\n\r\n", "501 Not Implemented"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.status);
        Client c(s.port);
        ASSERT_TRUE(c.connected());
        ASSERT_TRUE(c.send(k.request + get("/echo")));
        const std::string r = c.response();
        EXPECT_EQ(r, std::string("HTTP/1.1 ") + k.status + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(c.closedByServer());
        EXPECT_TRUE(c.endedOrderly());
    }
    EXPECT_EQ(s.handler.calls.load(), 0);
    EXPECT_EQ(s.service.counters().badRequests, std::size(cases));
    // The largest body allowed is served.
    Client c(s.port);
    ASSERT_TRUE(c.send(get("/echo", "Content-Length: 1000\r\n", "POST") + std::string(1000, 'x')));
    EXPECT_EQ(bodyOf(c.response()), "POST /echo  " + std::string(1000, 'x'));
}

TEST(HttpService, PerAddressLimitAnswered503AtTheDoor) {
    Limits limits;
    limits.maxPerAddress = 2;
    Server s(limits);
    auto a = std::make_unique<Client>(s.port);
    Client b(s.port);
    ASSERT_TRUE(a->send(get("/echo")));
    ASSERT_TRUE(b.send(get("/echo")));
    ASSERT_EQ(statusLine(a->response()), "HTTP/1.1 200 OK");
    ASSERT_EQ(statusLine(b.response()), "HTTP/1.1 200 OK");
    {
        Client third(s.port);
        ASSERT_TRUE(third.connected());
        EXPECT_EQ(third.response(),
                  "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        EXPECT_TRUE(third.closedByServer());
    }
    EXPECT_TRUE(kxtest::eventually([&] { return s.service.counters().refused == 1; }));  // counted after the answer
    EXPECT_EQ(s.handler.calls.load(), 2);
    // Another address is counted apart.
    Client other(s.port, 0x7F000002);
    ASSERT_TRUE(other.send(get("/echo")));
    EXPECT_EQ(statusLine(other.response()), "HTTP/1.1 200 OK");
    // Once one of the two has gone, its address may connect again.
    a.reset();
    EXPECT_TRUE(kxtest::eventually(
        [&] {
            Client again(s.port);
            return again.send(get("/echo")) && statusLine(again.response()) == "HTTP/1.1 200 OK";
        },
        std::chrono::milliseconds(5000), std::chrono::milliseconds(10)));
}

TEST(HttpService, IdleConnectionClosed) {
    Limits limits;
    limits.idleSeconds = 0.3;
    Server s(limits);
    Client c(s.port);
    ASSERT_TRUE(c.send(get("/echo")));
    ASSERT_EQ(statusLine(c.response()), "HTTP/1.1 200 OK");
    EXPECT_TRUE(c.closedByServer());
}

// A client that sends requests for large answers and never reads: once more than the limit
// waits unread it is closed, and it does not hold the server meanwhile.
TEST(HttpService, ClientThatNeverReadsIsClosed) {
    Limits limits;
    limits.maxUnreadAnswers = 256 * 1024;
    Server s(limits);
    Client slow(s.port, 0, 4096);
    ASSERT_TRUE(slow.connected());
    std::string batch;
    for (int i = 0; i < 200; ++i) batch += get("/big?65536");
    ASSERT_TRUE(slow.send(batch));
    ASSERT_TRUE(kxtest::eventually([&] { return s.service.counters().closedSlow == 1; }));
    EXPECT_LT(s.handler.calls.load(), 200);
    Client good(s.port);
    ASSERT_TRUE(good.send(get("/echo?ok")));
    EXPECT_EQ(bodyOf(good.response()), "GET /echo ok ");
    EXPECT_TRUE(slow.closedByServer());
}

}  // namespace

// A put-off request holds the connection's later ones behind it; retry() answers it once the
// handler can, and the ones behind follow in order. One whose time is up is answered 503.
TEST(HttpService, PutOffRequestsAnsweredOnRetryOrWhenTheirTimeIsUp) {
    Server s;
    Client c(s.port);
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(get("/wait?1&30") + get("/echo?behind")));
    ASSERT_TRUE(kxtest::eventually([&] { return s.service.counters().waited == 1; }));
    // Still not ready: the put-off request is asked again (here and at every pass of the
    // service's loop), and the one behind it is not handled.
    s.service.retry();
    ASSERT_TRUE(kxtest::eventually([&] { return s.handler.calls.load() >= 2; }));
    EXPECT_EQ(s.handler.echoes.load(), 0);
    s.handler.ready.store(1);
    s.service.retry();
    EXPECT_EQ(bodyOf(c.response()), "ready 1&30");
    EXPECT_EQ(bodyOf(c.response()), "GET /echo behind ");

    ASSERT_TRUE(c.send(get("/wait?2&0.2") + get("/echo?after")));
    EXPECT_EQ(statusLine(c.response()), "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(bodyOf(c.response()), "GET /echo after ");
    const kx::http::Counters n = s.service.counters();
    EXPECT_EQ(n.waited, 2u);
    EXPECT_EQ(n.waitsExpired, 1u);
    // A client that closes while its request waits leaves nothing behind.
    {
        Client gone(s.port);
        ASSERT_TRUE(gone.send(get("/wait?9&30")));
        ASSERT_TRUE(kxtest::eventually([&] { return s.service.counters().waited == 3; }));
    }
    s.service.retry();
    ASSERT_TRUE(c.send(get("/echo?still")));
    EXPECT_EQ(bodyOf(c.response()), "GET /echo still ");
}
