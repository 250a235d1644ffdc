// The RTSP server's listening socket (also the HTTP service's): binds (again a second later
// while it fails), accepts a batch of connections per event, and decides at the door: a
// connection beyond the client limit or beyond its address's limit is answered "503 Service
// Unavailable" in its owner's protocol (the text it was made with) and closed gracefully, so
// that the answer arrives. Out of descriptors it keeps one spare to refuse the waiting client
// with, and rests a moment instead of spinning on a socket that stays readable.
//
// The address is IPv4 or IPv6; an IPv6 socket takes IPv4 clients too (on "::"), and those are
// handed on as the plain IPv4 addresses they are. Connections are counted per address: IPv6
// clients each under their own.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/service.hpp"
#include "sys/resolve.hpp"

namespace kx::rtspserve {

// What the RTSP server's refused connections get.
inline constexpr std::string_view kRtspBusy = "RTSP/1.0 503 Service Unavailable\r\n\r\n";

class Listener {
public:
    using Worker = kx::ServiceThread::Worker;
    // Takes an accepted connection (its descriptor is the callee's from then on) from peer
    // (IPv4-mapped addresses unmapped); true when it holds it, so that it counts against its
    // address until released().
    using Admit = std::function<bool(int fd, const net::Endpoint &peer)>;

    // busy: the whole answer a refused connection gets.
    Listener(uint32_t ipv4, uint16_t port, std::string_view busy = kRtspBusy)
        : where_(net::Endpoint::ipv4(ipv4, port)), busy_(busy) {}
    Listener(const net::Endpoint &where, std::string_view busy = kRtspBusy) : where_(where), busy_(busy) {}

    // Another address to listen on, before the first bind (false once bound).
    bool setAddress(const net::Endpoint &where);
    const net::Endpoint &address() const { return where_; }
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    // Per pass of the worker: binds when due, watches the socket again after a rest, closes
    // refused connections whose time is up. Returns the longest wait it allows.
    double onTick(Worker &w, double now, double idleWait);
    // Whether data is one of its registrations; if so it handles the event: accepts while
    // clients (held now) stays under clientLimit and each address under perAddress (0: no
    // limit), handing the others to admit.
    bool onEvent(Worker &w, void *data, size_t clients, uint32_t clientLimit, uint32_t perAddress,
                 const Admit &admit);
    // A connection admit took has closed (peer as admit was given it).
    void released(const net::Endpoint &peer);
    // Closes the socket and everything it holds (the worker leaves).
    void close(Worker &w);

    uint16_t boundPort() const { return bound_.load(); }
    int fd() const { return fd_; }
    uint64_t refused() const { return refused_.load(); }

private:
    struct Refused {
        int fd;
        double until;
    };
    void bind(Worker &w, double now);
    void accept(Worker &w, double now, size_t clients, uint32_t clientLimit, uint32_t perAddress, const Admit &admit);
    bool acceptFailed(Worker &w, int err, double now);
    void refuse(Worker &w, int fd, bool hold);
    void closeRefused(Worker &w, Refused *r);

    net::Endpoint where_;
    const std::string busy_;
    int fd_ = -1;
    int spare_ = -1;          // kept open so that a client can be refused when none is left
    bool watched_ = false;    // the socket is in the worker's readiness set
    double nextBind_ = 0.0;
    double resume_ = 0.0;     // uptime at which a resting socket is watched again
    double logged_ = -1.0;    // uptime of the last accept failure record
    uint64_t failures_ = 0;
    std::atomic<uint16_t> bound_{0};
    std::atomic<uint64_t> refused_{0};
    std::vector<std::unique_ptr<Refused>> held_;         // refused connections waiting for their peer
    std::unordered_map<std::string, uint32_t> perAddress_;  // connections admitted per address (its bytes)
};

}  // namespace kx::rtspserve
