// A small HTTP/1.1 server: one worker thread listens on an address, accepts clients, hands
// their sockets to a socket pool with HTTP framing and answers every request through the
// owner's handler, on the worker's own thread, in the order the requests came (pipelined
// ones too).
//
// What a client gets:
//   - keep-alive as its request asks (Request::keepAlive); after an answer with
//     "Connection: close" (the request's, the handler's, or a refusal's) the connection is
//     closed once that answer is written: the write side is shut, what the client still
//     sends is read away until it closes (or a short while passes), so that the answer is not
//     lost to a reset;
//   - a request the engine refuses (parseRequest's statuses), a header longer than
//     maxHeader (431) or a body longer than maxBody (413) is answered and closed. The pool
//     reads a header up to twice maxHeader and a body up to twice maxBody (at least 16 KiB
//     and 64 KiB more) to answer it; beyond that it closes the connection unanswered;
//   - a handler that throws is answered 500;
//   - HEAD reaches the handler as GET and is answered without the body;
//   - beyond maxClients connections, or maxPerAddress of one address, a new connection is
//     answered 503 at the door and closed;
//   - a request the handler cannot answer yet (a response of status 0, "wait") is put aside
//     and asked again, in the order the requests came, each time any thread calls retry(),
//     until the handler answers or the response's waitSeconds (at most kMaxWait) pass: then it
//     is answered 503. The connection's later requests wait behind it; beyond
//     kRequestsBehind of them the connection is closed.
// Every connection is bounded: idle for idleSeconds (0: no limit) it is closed, one request
// may take messageSeconds from its first byte to its last (0: no limit), the pool stops
// reading it while its requests wait for the thread, and a client that leaves more than
// maxUnreadAnswers bytes of answers unread when its next request comes is closed.
#pragma once

#include <pthread.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>

#include "kx/monitor.h"
#include "serve/http_protocol.hpp"
#include "sys/resolve.hpp"

namespace kx::http {

struct Peer {
    uint32_t ipv4 = 0;    // network order; 0 for an IPv6 client
    uint16_t port = 0;    // host order
    std::string address;  // "a.b.c.d", or the IPv6 address (an IPv4 client on "::" as a.b.c.d)
};

struct Limits {
    uint32_t maxClients = 64;       // beyond: HTTP 503 at the door, closed
    uint32_t maxPerAddress = 16;    // beyond: the same
    uint32_t maxHeader = 16 * 1024;
    uint32_t maxBody = 64 * 1024;
    double idleSeconds = 30.0;      // an idle keep-alive connection is closed
    double messageSeconds = 10.0;   // one request from first byte to last
    uint64_t maxUnreadAnswers = 1 << 20;  // a client leaving this much unread is closed
};

inline constexpr double kMaxWait = 60.0;
inline constexpr size_t kRequestsBehind = 16;

struct Counters {
    uint64_t accepted = 0;     // connections taken in
    uint64_t refused = 0;      // connections answered 503 at the door
    uint64_t requests = 0;     // requests handed to the handler
    uint64_t badRequests = 0;  // messages refused without the handler (4xx/5xx of the engine)
    uint64_t closedSlow = 0;   // connections closed for unread answers or a request past its time
    uint64_t waited = 0;       // requests the handler put off at first
    uint64_t waitsExpired = 0; // of those, answered 503 when their time was up
};

class Service {
public:
    using Handler = std::function<Response(const Request &, const Peer &)>;

    // ipv4 in network order, port 0 for an ephemeral one; the rest as for every service of
    // the library (kx::ServiceThread).
    Service(const char *name, monitor *m, pthread_t parent, unsigned char *run, uint32_t ipv4, uint16_t port,
            Handler handler, Limits limits = {});
    // On an IPv4 or IPv6 address ("::" takes IPv4 clients too).
    Service(const char *name, monitor *m, pthread_t parent, unsigned char *run, const net::Endpoint &where,
            Handler handler, Limits limits = {});
    ~Service();
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    // As ServiceThread::start: 1 started, 0 already running, negative on failure.
    int start(signed char nice);
    // Closes the listener and every connection and joins the thread.
    void stop();
    // The bound port, 0 while not bound (binding is retried every second).
    uint16_t port() const;
    // Asks the handler again about the requests it put off (from any thread; posts coalesce).
    void retry();
    Counters counters() const;

private:
    class Thread;
    std::unique_ptr<Thread> thread_;
};

}  // namespace kx::http
