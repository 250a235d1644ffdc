// The socket pool in tests over real loopback connections: a listener that makes connected
// pairs (the pool's end and the test's), a pool that goes with its scope, and the test end's
// reads and writes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "kx/socket.h"
#include "kx/socketpool.h"
#include "kx/string.h"
#include "serve/pool.hpp"
#include "tests/support/wait.hpp"

namespace kxtest {

// A loopback listener and connections through it.
struct PoolListener {
    uint16_t port = 0;  // network order
    int fd = -1;
    explicit PoolListener(uint32_t backlog = 64) { fd = kx_Socket_unix_bind__IO(&port, 0, backlog); }
    ~PoolListener() {
        if (fd >= 0) close(fd);
    }
    PoolListener(const PoolListener &) = delete;
    PoolListener &operator=(const PoolListener &) = delete;
    // A connected pair: *peer is the test's end, the result the end the pool gets.
    int connect_pair(int *peer) {
        *peer = kx_Socket_unix_connect__IO(port, 0, 5.0);
        return kx_Socket_unix_accept(nullptr, nullptr, fd, 0, 5.0);
    }
    // An item over a fresh connection (HTTP or standard framing, labelled 127.0.0.1:label);
    // *peer is the test's end.
    socketPool_item *item(int *peer, bool http, uint16_t label, unsigned char withSentList = 0) {
        int s = connect_pair(peer);
        return http ? socketPool_item_new_http_bySock__OI__OI(s, htonl(INADDR_LOOPBACK), label, withSentList)
                    : socketPool_item_new_standard_bySock__IO__OI(s, htonl(INADDR_LOOPBACK), label, withSentList);
    }
};

// A pool (thread not started) deleted with its scope, with a short tick.
struct TestPool {
    socketPool *p;
    TestPool(const char *name, double keepTime, uint32_t received, double tick) {
        p = socketPool_new__IO(name, nullptr, 0, nullptr, keepTime, received, 1.0);
        kx::pool::setTickPeriod(p, tick);
    }
    ~TestPool() { socketPool_delete__OI(p); }
    TestPool(const TestPool &) = delete;
    TestPool &operator=(const TestPool &) = delete;
    operator socketPool *() const { return p; }
};

// Messages taken from an item until n have arrived (or the wait gives up).
inline std::vector<std::string> take(socketPool_item *it, size_t n,
                                     std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    std::vector<std::string> got;
    eventually(
        [&] {
            while (kx_String *s = socketPool_item_recv_get__IO(it)) {
                got.emplace_back(s->buffer, s->lenth);
                kx_String_delete__OI(s);
            }
            return got.size() >= n;
        },
        limit);
    return got;
}

// Messages waiting on an item's receive list now.
inline uint32_t listed(socketPool_item *it) {
    pthread_mutex_lock(&it->recvList->mutex);
    const uint32_t n = it->recvList->count;
    pthread_mutex_unlock(&it->recvList->mutex);
    return n;
}

// Returns once the pool's thread has run n more ticks (each a pass over its events): what it
// would do meanwhile, it has done. False when the wait gave up.
inline bool ticks_pass(socketPool *pool, uint64_t n) {
    const uint64_t t0 = kx::pool::tickCount(pool);
    return eventually([&] { return kx::pool::tickCount(pool) >= t0 + n; });
}

// The peer reads until the pool closes its end: true when it saw the close.
inline bool peer_sees_close(int peer) {
    char buf[4096];
    for (;;) {
        int rv = kx_Socket_recv_by_sock(peer, buf, 1, 10.0);
        if (rv == -2) return true;  // closed or reset
        if (rv != 1) return false;  // time-out
    }
}

inline bool send_all(int fd, const std::string &s) {
    return kx_Socket_tcpIPv4_send_by_sock(fd, static_cast<uint32_t>(s.size()), s.data(), 5.0) == 1;
}

inline std::string recv_exact(int fd, size_t n) {
    std::string s(n, '\0');
    if (kx_Socket_tcpIPv4_recv_by_sock(fd, s.data(), static_cast<uint32_t>(n), 10.0) != 1) return "";
    return s;
}

}  // namespace kxtest
