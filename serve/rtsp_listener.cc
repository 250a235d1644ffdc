#include "serve/rtsp_listener.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "core/log.hpp"
#include "core/poller.hpp"
#include "kx/socket.h"
#include "kx/time.h"
#include "sys/socket.hpp"

namespace kx::rtspserve {

namespace {
constexpr double kBindRetry = 1.0;
constexpr double kAcceptBackoff = 0.25;  // out of descriptors: the socket rests this long
constexpr double kRefusedLinger = 2.0;   // a refused connection is held this long for its peer's close
constexpr size_t kRefusedHeld = 64;
constexpr int kBacklog = 1024;
constexpr int kAcceptBatch = 32;

// The key a connection counts under: its address's bytes (the port left out).
std::string addressKey(const net::Endpoint &peer) {
    if (peer.isIpv4()) {
        const auto *a = reinterpret_cast<const sockaddr_in *>(&peer.storage);
        return std::string(reinterpret_cast<const char *>(&a->sin_addr), sizeof a->sin_addr);
    }
    const auto *a = reinterpret_cast<const sockaddr_in6 *>(&peer.storage);
    return std::string(reinterpret_cast<const char *>(&a->sin6_addr), sizeof a->sin6_addr);
}

// Reads and drops what the peer sent; false once the peer closed or the socket failed.
bool readAway(int fd) {
    char sink[512];
    ssize_t n;
    while ((n = recv(fd, sink, sizeof sink, MSG_DONTWAIT)) > 0) {
    }
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
}
}  // namespace

bool Listener::setAddress(const net::Endpoint &where) {
    if (fd_ >= 0) return false;
    where_ = where;
    return true;
}

void Listener::bind(Worker &w, double now) {
    uint32_t ipv4 = 0;
    int fd;
    if (where_.isIpv4() && where_.toIpv4(&ipv4)) {
        fd = kx_Socket_tcpIpv4_bind__IO(ipv4, where_.port(), 0, kBacklog);
    } else {
        const char *step = nullptr;
        fd = net::listenTcp(where_, kBacklog, false, &step);
        if (fd < 0)
            KX_LOG_ERROR_AT(5, __LINE__, "bindPort", "%s error:\"%s\",address:\"%s\".", step ? step : "socket",
                            strerror(errno), where_.text().c_str());
    }
    nextBind_ = now + kBindRetry;
    if (fd < 0) {
        KX_LOG_ERROR_AT(5, __LINE__, "bindPort", "Bind the port(=%hu) failed,rv=%d.", where_.port(), fd);
        return;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || w.poller()->add(fd, EPOLLIN, this) != 0) {
        ::close(fd);
        return;
    }
    // Accepted sockets would inherit an abortive close: a refusal must reach its client.
    struct linger off = {0, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &off, sizeof off);
    fd_ = fd;
    watched_ = true;
    if (spare_ < 0) spare_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    net::Endpoint local;
    if (net::localEndpoint(fd, &local) == 0) bound_.store(local.port());
    KX_LOG_INFO_AT(5, __LINE__, "bindPort", "sock=%d.", fd);
}

double Listener::onTick(Worker &w, double now, double idleWait) {
    if (fd_ < 0 && now >= nextBind_) bind(w, now);
    if (fd_ >= 0 && !watched_ && now >= resume_ && w.poller()->add(fd_, EPOLLIN, this) == 0) watched_ = true;
    double wait = idleWait;
    if (fd_ >= 0 && !watched_) wait = std::min(wait, std::max(0.0, resume_ - now));
    if (fd_ < 0) wait = std::min(wait, std::max(0.0, nextBind_ - now));
    for (size_t i = 0; i < held_.size();) {
        Refused *r = held_[i].get();
        if (now >= r->until) {
            closeRefused(w, r);
            continue;
        }
        wait = std::min(wait, r->until - now);
        ++i;
    }
    return wait;
}

bool Listener::onEvent(Worker &w, void *data, size_t clients, uint32_t clientLimit, uint32_t perAddress,
                       const Admit &admit) {
    if (data == this) {
        accept(w, kx_time_uptime_get(), clients, clientLimit, perAddress, admit);
        return true;
    }
    // A refused connection: its peer's bytes are read away until it closes.
    for (auto &r : held_) {
        if (r.get() != data) continue;
        if (!readAway(r->fd)) closeRefused(w, r.get());
        return true;
    }
    return false;
}

void Listener::accept(Worker &w, double now, size_t clients, uint32_t clientLimit, uint32_t perAddress,
                      const Admit &admit) {
    // A flood of connections is taken a batch per event (the socket stays readable), so that
    // the frames of playing clients go out between batches.
    for (int taken = 0; taken < kAcceptBatch; ++taken) {
        net::Endpoint peer;
        int fd = net::acceptPeer(fd_, &peer, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            if (err == EINTR || err == ECONNABORTED) continue;
            if (err == EAGAIN || err == EWOULDBLOCK || acceptFailed(w, err, now)) return;
            KX_LOG_ERROR_AT(5, __LINE__, "accept", "Accept error:\"%s\",sock=%d.", strerror(err), fd_);
            return;
        }
        if (clientLimit != 0 && clients >= clientLimit) {
            refuse(w, fd, true);
            continue;
        }
        std::string key;
        try {
            key = addressKey(peer);
        } catch (const std::bad_alloc &) {
            refuse(w, fd, false);
            continue;
        }
        auto held = perAddress_.find(key);
        if (perAddress != 0 && held != perAddress_.end() && held->second >= perAddress) {
            refuse(w, fd, true);
            continue;
        }
        if (!admit(fd, peer)) continue;
        ++clients;
        try {
            ++perAddress_[key];
        } catch (const std::bad_alloc &) {
            // not counted: released() finds nothing to take back
        }
    }
}

void Listener::released(const net::Endpoint &peer) {
    if (peer.empty()) return;
    auto held = perAddress_.end();
    try {
        held = perAddress_.find(addressKey(peer));
    } catch (const std::bad_alloc &) {
        return;
    }
    if (held != perAddress_.end() && --held->second == 0) perAddress_.erase(held);
}

// Out of descriptors (or memory): the spare descriptor lets the waiting client be refused
// with an answer, and the socket rests a moment instead of waking the thread at once again.
// One record a second at most.
bool Listener::acceptFailed(Worker &w, int err, double now) {
    if (err != EMFILE && err != ENFILE && err != ENOBUFS && err != ENOMEM) return false;
    ++failures_;
    if (logged_ < 0 || now - logged_ >= 1.0) {
        KX_LOG_ERROR_AT(5, __LINE__, "accept", "Accept error:\"%s\",sock=%d,failures=%llu.", strerror(err), fd_,
                        (unsigned long long)failures_);
        logged_ = now;
    }
    if (spare_ >= 0) {
        ::close(spare_);
        spare_ = -1;
        int fd = accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) refuse(w, fd, false);
        spare_ = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    if (watched_ && w.poller()->remove(fd_) == 0) watched_ = false;
    resume_ = now + kAcceptBackoff;
    return true;
}

// Answers 503 and closes gracefully: the answer goes out, the write side is shut, and the
// socket waits (a short while, a bounded number of them) for the peer's close, so that no
// request of the peer arriving meanwhile turns the close into a reset that loses the answer.
// Without hold (out of descriptors) the socket is closed at once, after what its peer sent
// so far was read away.
void Listener::refuse(Worker &w, int fd, bool hold) {
    ssize_t n = send(fd, busy_.data(), busy_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    (void)n;
    shutdown(fd, SHUT_WR);
    refused_.fetch_add(1);
    if (hold && held_.size() < kRefusedHeld) {
        try {
            auto r = std::make_unique<Refused>(Refused{fd, kx_time_uptime_get() + kRefusedLinger});
            if (w.poller()->add(fd, EPOLLIN | EPOLLRDHUP, r.get()) == 0) {
                held_.push_back(std::move(r));
                return;
            }
        } catch (const std::bad_alloc &) {
        }
    }
    readAway(fd);
    ::close(fd);
}

void Listener::closeRefused(Worker &w, Refused *r) {
    w.poller()->remove(r->fd);
    w.forget(r);
    ::close(r->fd);
    held_.erase(std::remove_if(held_.begin(), held_.end(), [r](const auto &p) { return p.get() == r; }), held_.end());
}

void Listener::close(Worker &w) {
    if (fd_ >= 0) {
        if (watched_) w.poller()->remove(fd_);
        ::close(fd_);
        fd_ = -1;
        watched_ = false;
        bound_.store(0);
    }
    if (spare_ >= 0) ::close(spare_);
    spare_ = -1;
    while (!held_.empty()) closeRefused(w, held_.back().get());
    perAddress_.clear();
    nextBind_ = 0.0;
}

}  // namespace kx::rtspserve
