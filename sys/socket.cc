// Socket building blocks (socket.hpp) and the blocking-with-deadline kx_Socket_* calls.
#include "sys/socket.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <math.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "core/log.hpp"
#include "kx/address.h"
#include "kx/socket.h"
#include "kx/string.h"
#include "kx/time.h"
#include "serve/framer.hpp"
#include "sys/resolve.hpp"

namespace kx::net {

// Sets SO_REUSEADDR, then a linger of zero seconds, and returns 0 or the code of the first option
// that failed, with errno left from that setsockopt. Reuse lets a listener bind a port whose
// earlier connections still sit in TIME_WAIT. The zero linger makes close() drop unsent data and
// reset the connection rather than shut it down in order.
int setOptions(int fd) {
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return kOpenReuse;
    struct linger lg = {1, 0};
    if (setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0) return kOpenLinger;
    return 0;
}

// Turns off Nagle's algorithm so small writes go out at once; 0, or -1 with errno set.
int setNoDelay(int fd) {
    int one = 1;
    return setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0 ? 0 : -1;
}

// Writes the flags only when they change, so a socket already in the asked mode costs one fcntl.
// Either fcntl failing gives -1 with errno set.
int setNonBlocking(int fd, bool on) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0) return -1;
    int want = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (want != flags && fcntl(fd, F_SETFL, want) != 0) return -1;
    return 0;
}

// Returns the descriptor, or one of kOpenSocket, kOpenReuse, kOpenLinger (both from setOptions) or
// kOpenMode. The socket is close-on-exec, so programs started through exec do not inherit it. A
// socket made here gets the zero-time linger of setOptions.
int openSocket(bool nonBlocking, bool udp, int family) {
    int fd = socket(family, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    if (fd < 0) return kOpenSocket;
    int rv = setOptions(fd);
    if (rv == 0 && nonBlocking && setNonBlocking(fd, true) != 0) rv = kOpenMode;
    if (rv != 0) {
        // close() may overwrite errno, and callers log and report the errno of the step that
        // failed.
        int err = errno;
        close(fd);
        errno = err;
        return rv;
    }
    return fd;
}

namespace {
// The address goes in unchanged (already network order); only the port is converted.
sockaddr_in make_address(uint32_t ipv4, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ipv4;
    a.sin_port = htons(port);
    return a;
}
}  // namespace

// kConnected when connect finishes at once, kConnectPending when it goes on in the background
// (EINTR included: an interrupted connect keeps going), kConnectFailed with errno set otherwise.
// After pending, the caller waits for writability and reads SO_ERROR for the outcome.
int connectStart(int fd, uint32_t ipv4, uint16_t port) {
    sockaddr_in a = make_address(ipv4, port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return kConnected;
    if (errno == EINPROGRESS || errno == EINTR) return kConnectPending;
    return kConnectFailed;
}

int connectStart(int fd, const Endpoint &to) {
    // An empty endpoint fails without a system call, with an errno that callers can report just
    // like a refusal from the kernel.
    if (to.empty()) {
        errno = EAFNOSUPPORT;
        return kConnectFailed;
    }
    if (connect(fd, to.address(), to.length()) == 0) return kConnected;
    if (errno == EINPROGRESS || errno == EINTR) return kConnectPending;
    return kConnectFailed;
}

// Returns a listening descriptor, or -1 with errno kept and *failedStep naming the step that
// failed: "socket", "setsockopt", "bind" or "listen". On success *failedStep is set to null.
// Unlike openSocket, this sets no linger.
int listenTcp(const Endpoint &where, int backlog, bool nonBlocking, const char **failedStep) {
    const char *step = "socket";
    // For an empty endpoint the comma expression sets errno and yields -1, so the shared failure
    // path below reports the step "socket".
    int fd = where.empty() ? (errno = EAFNOSUPPORT, -1)
                           : socket(where.family(), SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd >= 0) {
        int one = 1, zero = 0;
        step = "setsockopt";
        // IPV6_V6ONLY is cleared only on IPv6 sockets, so a listener on :: also takes IPv4 peers,
        // which show up as ::ffff:a.b.c.d addresses and are unmapped by acceptPeer.
        bool ok = setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0 &&
                  (!where.isIpv6() || setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) == 0);
        if (ok) {
            step = "bind";
            ok = bind(fd, where.address(), where.length()) == 0;
        }
        if (ok) {
            step = "listen";
            // The backlog is clamped to SOMAXCONN; a larger backlog has no effect.
            ok = listen(fd, backlog > SOMAXCONN ? SOMAXCONN : backlog) == 0;
        }
        if (ok) {
            if (failedStep) *failedStep = nullptr;
            return fd;
        }
        // Saved before close(), so the caller sees why bind or listen failed.
        int err = errno;
        close(fd);
        errno = err;
    }
    if (failedStep) *failedStep = step;
    return -1;
}

int acceptPeer(int listenFd, Endpoint *peer, int flags) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    int fd = accept4(listenFd, reinterpret_cast<sockaddr *>(&a), &len, flags);
    if (fd >= 0 && peer) *peer = Endpoint::of(reinterpret_cast<sockaddr *>(&a), len).unmapped();
    return fd;
}

// The storage fits any family, and the length the kernel returns goes to Endpoint::of. A family
// other than IPv4 or IPv6 therefore comes out as an empty endpoint while the call still returns 0.
static int endpoint_of(int fd, Endpoint *out, bool peer) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    int rv = peer ? getpeername(fd, reinterpret_cast<sockaddr *>(&a), &len)
                  : getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    if (rv != 0) return -1;
    *out = Endpoint::of(reinterpret_cast<sockaddr *>(&a), len).unmapped();
    return 0;
}

int localEndpoint(int fd, Endpoint *out) { return endpoint_of(fd, out, false); }
int remoteEndpoint(int fd, Endpoint *out) { return endpoint_of(fd, out, true); }

// After a non-blocking connect, SO_ERROR holds 0 on success or the connect's errno on failure.
// Reading it also clears it. -1 means that getsockopt itself failed.
int pendingError(int fd, int *error) {
    int e = 0;
    socklen_t len = sizeof e;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &len) != 0) return -1;
    *error = e;
    return 0;
}

// Returns the bytes sent: -1 only when nothing was sent and the error was not would-block. After a
// partial send, a later error still returns the partial total. *wouldBlock means the socket is
// full and the caller must resend from that offset. Example: three 100-byte buffers of which the
// socket takes 150 gives 150 with *wouldBlock true.
ssize_t sendSome(int fd, const struct iovec *iov, int count, bool *wouldBlock) {
    *wouldBlock = false;
    ssize_t total = 0;
    int i = 0;
    while (i < count) {
        // Sends in batches of at most IOV_MAX vectors, because sendmsg rejects longer vectors.
        int n = count - i < IOV_MAX ? count - i : IOV_MAX;
        msghdr m{};
        m.msg_iov = const_cast<struct iovec *>(iov + i);
        m.msg_iovlen = static_cast<size_t>(n);
        size_t want = 0;
        for (int k = 0; k < n; ++k) want += iov[i + k].iov_len;
        // MSG_DONTWAIT keeps the call from blocking whatever the socket's mode is. MSG_NOSIGNAL
        // turns a closed peer into an EPIPE error instead of a SIGPIPE.
        ssize_t w = sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w < 0) {
            // Nothing was sent, so the same batch is tried again.
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                *wouldBlock = true;
                return total;
            }
            return total > 0 ? total : -1;
        }
        total += w;
        // A short write must stop here: going on with the next batch would skip the unsent tail of
        // this one and mix up the byte order on the stream.
        if (static_cast<size_t>(w) < want) {
            *wouldBlock = true;  // the socket took what it could
            return total;
        }
        i += n;
    }
    return total;
}

// The deadline is in seconds on the kx_time_uptime_get clock. Returns 1 when ready (with *revents
// filled when asked), 0 once the deadline has passed (even before the first poll), or -1 with
// errno on a poll error. POLLERR and POLLHUP count as ready even when they were not asked for.
int waitUntil(int fd, short events, double deadline, short *revents) {
    for (;;) {
        // The time left is worked out again on each turn, so a poll cut short by EINTR does not
        // stretch the total wait.
        double left = deadline - kx_time_uptime_get();
        if (left <= 0) return 0;
        // Rounds up, so a small remainder still waits: 0.0004 s left becomes 0.4 ms and then 1 ms,
        // instead of a zero-timeout poll that would spin until the deadline.
        double ms = ceil(left * 1000.0);
        pollfd p{fd, events, 0};
        // Clamped because poll takes an int count of milliseconds.
        int rv = poll(&p, 1, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
        if (rv > 0) {
            if (revents) *revents = p.revents;
            return 1;
        }
        if (rv < 0 && errno != EINTR) return -1;
    }
}

// Reads the name into a sockaddr_in. The address stays in network order and the port is turned
// into host order. Either output pointer may be null.
static int address_of(int fd, uint32_t *ipv4, uint16_t *port, bool peer) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int rv = peer ? getpeername(fd, reinterpret_cast<sockaddr *>(&a), &len)
                  : getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    if (rv != 0) return -1;
    if (ipv4) *ipv4 = a.sin_addr.s_addr;
    if (port) *port = ntohs(a.sin_port);
    return 0;
}

int localAddress(int fd, uint32_t *ipv4, uint16_t *port) { return address_of(fd, ipv4, port, false); }
int remoteAddress(int fd, uint32_t *ipv4, uint16_t *port) { return address_of(fd, ipv4, port, true); }

}  // namespace kx::net

// ---- the C calls ----

using namespace kx::net;

// Expands to four byte arguments, low byte first, for the "%hhu.%hhu.%hhu.%hhu" formats below. For
// a network-order address held on a little-endian host, the low byte is the first octet.
#define IP4(a) (unsigned char)((a) & 0xFF), (unsigned char)(((a) >> 8) & 0xFF), \
               (unsigned char)(((a) >> 16) & 0xFF), (unsigned char)((a) >> 24)

namespace {

bool parse_ipv4(const char *text, uint32_t *ipv4) {
    if (text == nullptr) return false;
    *ipv4 = kx_ipv4_network_get(strlen(text), text);
    return *ipv4 != KX_IPV4_INVALID || strcmp(text, "255.255.255.255") == 0;
}

// close() may change errno, and the C calls below return right after this with their callers
// reading errno of the original failure.
void close_keep_errno(int fd) {
    int err = errno;
    close(fd);
    errno = err;
}

// Socket, options and mode of a listening socket, then bind and listen. Labels follow the
// caller's form (tcp: ipv4 text; local: port only).
int bind_listen(uint32_t ipv4, uint16_t port, int block, uint32_t connectCount, bool local, const char *label) {
    int fd = openSocket(block == 1);
    if (fd < 0) {
        int err = errno;
        if (local) {
            if (fd == kOpenSocket)
                KX_LOG_ERROR_AT(5, __LINE__, label, "Socket error:\"%s\",port=%hu,block=%hhd,connectCount=%hu.",
                                kx::errtext(err), port, (signed char)block, (uint16_t)connectCount);
            else
                KX_LOG_ERROR_AT(5, __LINE__, label, "Setsockopt error:\"%s\",port=%hu,block=%hhd,connectCount=%hu.",
                                kx::errtext(err), port, (signed char)block, (uint16_t)connectCount);
        } else if (fd == kOpenSocket) {
            KX_LOG_ERROR_AT(5, __LINE__, label, "Socket error:\"%s\",ipv4:\"%hhu.%hhu.%hhu.%hhu:%hu\",block=%d,connectCount=%u",
                            kx::errtext(err), IP4(ipv4), port, block, connectCount);
        } else if (fd == kOpenReuse) {
            KX_LOG_ERROR_AT(5, __LINE__, label, "SO_REUSEADDR error:\"%s\",sock=%d,ipv4:\"%hhu.%hhu.%hhu.%hhu:%hu\",block=%d,connectCount=%u",
                            kx::errtext(err), -1, IP4(ipv4), port, block, connectCount);
        } else if (fd == kOpenLinger) {
            KX_LOG_ERROR_AT(5, __LINE__, label, "Setsockopt error:\"%s\",sock=%d,ipv4:\"%hhu.%hhu.%hhu.%hhu:%hu\",block=%d,connectCount=%u",
                            kx::errtext(err), -1, IP4(ipv4), port, block, connectCount);
        } else {
            // The only code left from openSocket is kOpenMode, set when the socket could not be
            // made non-blocking.
            KX_LOG_ERROR_AT(5, __LINE__, label, "ioctlsocket error:\"%s\",sock=%d,server:\"%hhu.%hhu.%hhu.%hhu:%hu\",rv=%d.",
                            kx::errtext(err), -1, IP4(ipv4), port, fd);
        }
        return fd;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ipv4;
    // Example: a local caller passing htons(554) has that value stored as is, while the tcp form
    // passes 554 and has it converted here.
    a.sin_port = local ? port : htons(port);  // local ports are in network order
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        if (local)
            KX_LOG_ERROR_AT(5, __LINE__, label, "Bind failed:\"%s\",sock=%d,port=%hu,block=%hhd,connectCount=%hu.",
                            kx::errtext(errno), fd, ntohs(port), (signed char)block, (uint16_t)connectCount);
        else
            KX_LOG_ERROR_AT(5, __LINE__, label, "Bind failed,sock=%d,ipv4:\"%hhu.%hhu.%hhu.%hhu:%hu\",block=%d,connectCount=%u",
                            fd, IP4(ipv4), port, block, connectCount);
        close_keep_errno(fd);
        return -5;
    }
    // The clamp also keeps a uint32 count above INT_MAX from turning negative when cast to int.
    int backlog = connectCount > SOMAXCONN ? SOMAXCONN : static_cast<int>(connectCount);
    if (listen(fd, backlog) != 0) {
        KX_LOG_ERROR_AT(5, __LINE__, label, "Listen failed, error:\"%s\",sock=%d,ipv4:\"%hhu.%hhu.%hhu.%hhu:%hu\",block=%d,connectCount=%u",
                        kx::errtext(errno), fd, IP4(ipv4), local ? ntohs(port) : port, block, connectCount);
        close_keep_errno(fd);
        return -6;
    }
    return fd;
}

// The connect procedure: options, non-blocking connect, wait for writability, pending
// error, then the mode the caller asked for.
int connect_ipv4(uint32_t ipv4, uint16_t port, int block, double timeout, const char *label) {
    const double deadline = kx_time_uptime_get() + timeout;
    int fd = openSocket(true);
    if (fd < 0) {
        int err = errno;
        if (fd == kOpenSocket)
            KX_LOG_ERROR_AT(5, __LINE__, label, "Socket error:\"%s\",server:\"%hhu.%hhu.%hhu.%hhu:%hu\",rv=%d.",
                            kx::errtext(err), IP4(ipv4), port, fd);
        else if (fd == kOpenMode)
            KX_LOG_ERROR_AT(5, __LINE__, label, "ioctlsocket error:\"%s\",sock=%d,server:\"%hhu.%hhu.%hhu.%hhu:%hu\",rv=%d.",
                            kx::errtext(err), -1, IP4(ipv4), port, fd);
        else
            KX_LOG_ERROR_AT(5, __LINE__, label, "Setsockopt error:\"%s\",sock=%d,server:\"%hhu.%hhu.%hhu.%hhu:%hu\".",
                            kx::errtext(err), -1, IP4(ipv4), port);
        return fd;
    }
    // An immediate kConnected skips the wait but still goes through the SO_ERROR check below.
    int state = connectStart(fd, ipv4, port);
    if (state == kConnectFailed) {
        KX_LOG_ERROR_AT(5, __LINE__, label, "Connect error:\"%s\",sock=%d,server:\"%hhu.%hhu.%hhu.%hhu:%hu\".",
                        kx::errtext(errno), fd, IP4(ipv4), port);
        close_keep_errno(fd);
        return -5;
    }
    if (state == kConnectPending) {
        int rv = waitUntil(fd, POLLOUT, deadline);
        if (rv <= 0) {
            if (rv < 0)
                KX_LOG_ERROR_AT(5, __LINE__, label, "Select error:\"%s\",sock=%d,server:\"%hhu.%hhu.%hhu.%hhu:%hu\".",
                                kx::errtext(errno), fd, IP4(ipv4), port);
            close_keep_errno(fd);
            return -6;
        }
    }
    // Writability also signals a failed connect, so SO_ERROR is what tells success from failure.
    int err = 0;
    if (pendingError(fd, &err) != 0) {
        KX_LOG_ERROR_AT(5, __LINE__, label, "Getsockopt error:\"%s\",sock=%d,server:\"%hhu.%hhu.%hhu.%hhu:%hu\".",
                        kx::errtext(errno), fd, IP4(ipv4), port);
        close_keep_errno(fd);
        return -7;
    }
    if (err != 0) {
        KX_LOG_ERROR_AT(5, __LINE__, label, "opt(=%d) error:\"%s\",sock=%d,server:\"%hhu.%hhu.%hhu.%hhu:%hu\".", err,
                        kx::errtext(err), fd, IP4(ipv4), port);
        // errno is set to the connect's own error (such as ECONNREFUSED) after close(), so the
        // caller sees why the connection failed.
        close(fd);
        errno = err;
        return -7;
    }
    // A block of 1 keeps the non-blocking mode used for the connect; any other value switches the
    // socket back to blocking.
    if (block != 1 && setNonBlocking(fd, false) != 0) {
        KX_LOG_ERROR_AT(5, __LINE__, label, "ioctlsocket error:\"%s\",sock=%d,server:\"%hhu.%hhu.%hhu.%hhu:%hu\",rv=%d.",
                        kx::errtext(errno), fd, IP4(ipv4), port, -1);
        close_keep_errno(fd);
        return -4;
    }
    return fd;
}

// Outcome of one receive step of a deadline loop.
enum Step { kStepData, kStepAgain, kStepClosed, kStepError };

// MSG_DONTWAIT keeps a blocking-mode socket from hanging when poll reported readiness but the data
// is gone. A result of 0 means the peer shut down in order. Callers always pass n above zero, so 0
// never means an empty read. flags may add MSG_PEEK.
Step recv_step(int fd, char *p, size_t n, size_t *got, int flags = 0) {
    ssize_t r = recv(fd, p, n, MSG_DONTWAIT | flags);
    if (r > 0) {
        *got = static_cast<size_t>(r);
        return kStepData;
    }
    if (r == 0) return kStepClosed;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return kStepAgain;
    return kStepError;
}

// A result of 0 bytes counts as data with *put at 0, and the caller just waits again. MSG_NOSIGNAL
// turns a closed peer into an error instead of a SIGPIPE.
Step send_step(int fd, const char *p, size_t n, size_t *put) {
    ssize_t r = send(fd, p, n, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (r >= 0) {
        *put = static_cast<size_t>(r);
        return kStepData;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return kStepAgain;
    return kStepError;
}

// One exact transfer to a deadline: how it ended and how many bytes moved.
enum End { kEndDone, kEndDeadline, kEndWaitFailed, kEndClosed, kEndError };
// moved is valid for every end. err holds errno as it was at the failure, because later logging
// may change errno.
struct Transfer {
    End end;
    size_t moved;
    int err;
};

// Moves exactly length bytes or stops at the first end. Every step waits first, and kStepAgain
// simply returns to the wait. A single deadline bounds the whole transfer. A length of 0 ends at
// once as done, without polling.
Transfer transfer(int fd, void *buffer, size_t length, double deadline, bool out) {
    auto *p = static_cast<char *>(buffer);
    size_t moved = 0;
    while (moved < length) {
        int w = waitUntil(fd, out ? POLLOUT : POLLIN, deadline);
        if (w == 0) return {kEndDeadline, moved, 0};
        if (w < 0) return {kEndWaitFailed, moved, errno};
        size_t n = 0;
        Step s = out ? send_step(fd, p + moved, length - moved, &n) : recv_step(fd, p + moved, length - moved, &n);
        if (s == kStepData) moved += n;
        else if (s == kStepClosed) return {kEndClosed, moved, 0};
        else if (s == kStepError) return {kEndError, moved, errno};
    }
    return {kEndDone, moved, 0};
}

// Receives until the data ends with the terminator, into a growing std::string (bounded by
// capacity). 1 found, -1 time-out or wait failure, -3 receive error or peer close, -4 full.
int recv_until(int fd, const char *terminator, size_t capacity, size_t chunk, double deadline, std::string *out,
               const char *label) {
    const size_t tlen = terminator ? strlen(terminator) : 0;
    if (chunk == 0) chunk = 512;
    out->clear();
    for (;;) {
        // Checked before every wait, so a terminator that arrived with the last consumed bytes
        // returns 1 without another poll.
        if (tlen > 0 && out->size() >= tlen && memcmp(out->data() + out->size() - tlen, terminator, tlen) == 0)
            return 1;
        if (out->size() >= capacity) {
            KX_LOG_ERROR_AT(5, __LINE__, label, "Buffer is full.len=%u", (unsigned)out->size());
            return -4;
        }
        int w = waitUntil(fd, POLLIN, deadline);
        if (w <= 0) {
            if (w < 0) KX_LOG_ERROR_AT(5, __LINE__, label, "Select error:\"%s\",sock=%d", kx::errtext(errno), fd);
            else KX_LOG_ERROR_AT(5, __LINE__, label, "Timeout");
            return -1;
        }
        // Peek, then take only up to the end of the terminator: what follows stays queued.
        size_t room = capacity - out->size();
        if (room > chunk) room = chunk;
        size_t old = out->size();
        out->resize(old + room);
        size_t got = 0;
        Step s = recv_step(fd, out->data() + old, room, &got, MSG_PEEK);
        if (s != kStepData) {
            // out is cut back to the consumed bytes. A spurious wake-up (kStepAgain) waits again.
            out->resize(old);
            if (s == kStepAgain) continue;
            KX_LOG_ERROR_AT(5, __LINE__, label, "Recv error:\"%s\",sock=%d", s == kStepClosed ? "closed" : kx::errtext(errno), fd);
            return -3;
        }
        size_t take = got;
        if (tlen > 0) {
            // The search starts tlen-1 bytes back, to catch a terminator split across reads.
            // Example: with "\r\n\r\n", old=10, out ending in "\r\n", and a peek of "\r\nBODY",
            // the match is at 8, so take = 8+4-10 = 2 and "BODY" stays queued.
            size_t from = old >= tlen - 1 ? old - (tlen - 1) : 0;
            for (size_t i = from; i + tlen <= old + got; ++i) {
                if (memcmp(out->data() + i, terminator, tlen) == 0) {
                    take = i + tlen - old;
                    break;
                }
            }
        }
        out->resize(old + take);
        size_t taken = 0;
        while (taken < take) {
            size_t n = 0;
            // The peeked bytes are already queued, so this loop only covers recv returning fewer
            // at a time. Anything other than data here ends with -3.
            if (recv_step(fd, out->data() + old + taken, take - taken, &n) != kStepData) {
                KX_LOG_ERROR_AT(5, __LINE__, label, "Recv error:\"%s\",sock=%d", kx::errtext(errno), fd);
                return -3;
            }
            taken += n;
        }
    }
}

}  // namespace

extern "C" {

// Returns as bind_listen does. A block of 1 means non-blocking.
int kx_Socket_tcpIpv4_bind__IO(uint32_t ipv4, uint16_t port, int block, uint32_t connectCount) {
    return bind_listen(ipv4, port, block, connectCount, false, __func__);
}

int kx_Socket_tcpIpv4_bind_byStringIP__IO(const char *text, uint16_t port, int block, uint32_t connectCount) {
    // A null text binds every local address; text that does not parse gives -7 without opening a
    // socket.
    uint32_t ipv4 = INADDR_ANY;
    if (text != nullptr && !parse_ipv4(text, &ipv4)) {
        KX_LOGE("Invalid ipv4:\"%s:%hu\",block=%d,connectCount=%u", text, port, block, connectCount);
        return -7;
    }
    return bind_listen(ipv4, port, block, connectCount, false, __func__);
}

// Listens over TCP on 127.0.0.1. *port is in network order on the way in and on the way out; 0
// lets the kernel choose a free port, and the chosen one is written back. Returns bind_listen's
// codes, or -7 for a null port or a failed getsockname.
int kx_Socket_unix_bind__IO(uint16_t *port, int block, uint32_t connectCount) {
    if (port == nullptr) {
        KX_LOGE("Invalid port=%d.", 0);
        return -7;
    }
    // Local sockets listen on the loopback address only.
    int fd = bind_listen(htonl(INADDR_LOOPBACK), *port, block, connectCount, true, __func__);
    if (fd < 0) return fd;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
        KX_LOGE("Getsockname error:\"%s\",sock=%d,port=%hu,block=%hhd,connectCount=%hu.", kx::errtext(errno), fd,
                ntohs(*port), (signed char)block, (uint16_t)connectCount);
        close_keep_errno(fd);
        return -7;
    }
    // A port still zero after bind is not used: the socket is closed and -7 returned.
    if (a.sin_port == 0) {
        KX_LOGE("Invalid port=%d.", 0);
        close(fd);
        return -7;
    }
    *port = a.sin_port;
    return fd;
}

// Takes the port in network order, as kx_Socket_unix_bind__IO writes it back, and converts it
// because connect_ipv4 wants host order.
int kx_Socket_unix_connect__IO(uint16_t port, int block, double timeout) {
    return connect_ipv4(htonl(INADDR_LOOPBACK), ntohs(port), block, timeout, __func__);
}

// Does not wait before accepting; a blocking listener with nothing pending blocks here. The
// accepted socket gets setOptions' reuse and zero linger. Returns the fd, -2 if accept fails, -3
// if reuse fails, -4 if linger fails or -5 if the mode cannot be set. *port comes back in host
// order and *ipv4 in network order.
int kx_Socket_unix_accept_noblock(uint32_t *ipv4, uint16_t *port, int listenSock, int block) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int fd = accept4(listenSock, reinterpret_cast<sockaddr *>(&a), &len, SOCK_CLOEXEC);
    if (fd < 0) {
        KX_LOGE("Accept error:\"%s\",listenSock=%d,rv=%d", kx::errtext(errno), listenSock, fd);
        return -2;
    }
    int rv = setOptions(fd);
    if (rv != 0) {
        KX_LOGE("Setsockopt error:\"%s\",sock=%d,listenSock=%d.", kx::errtext(errno), fd, listenSock);
        close_keep_errno(fd);
        return rv == kOpenReuse ? -3 : -4;
    }
    // A block of 1 makes the accepted socket non-blocking; any other value clears O_NONBLOCK.
    if (setNonBlocking(fd, block == 1) != 0) {
        KX_LOGE("ioctlsocket error:\"%s\",sock=%d", kx::errtext(errno), fd);
        close_keep_errno(fd);
        return -5;
    }
    if (ipv4) *ipv4 = a.sin_addr.s_addr;
    if (port) *port = ntohs(a.sin_port);
    return fd;
}

// Returns -1 on a poll error and -6 when the timeout passes with no connection. Otherwise it
// returns what the accept itself gives.
int kx_Socket_unix_accept(uint32_t *ipv4, uint16_t *port, int listenSock, int block, double timeout) {
    int w = waitUntil(listenSock, POLLIN, kx_time_uptime_get() + timeout);
    if (w < 0) {
        KX_LOGE("Select error:\"%s\",listenSock=%d,rv=%d.", kx::errtext(errno), listenSock, w);
        return -1;
    }
    if (w == 0) return -6;
    return kx_Socket_unix_accept_noblock(ipv4, port, listenSock, block);
}

int kx_Socket_set_block(int sock, int block) {
    if (setNonBlocking(sock, block == 1) != 0) {
        KX_LOGE("ioctlsocket error:\"%s\",sock=%d", kx::errtext(errno), sock);
        // The socket is closed on failure, so after -2 the caller must neither use it nor close it
        // again.
        close(sock);
        return -2;
    }
    return 1;
}

// 1 on success, -1 on failure; either output may be null. The port is in host order.
int kx_Socket_addr_get_local(uint32_t *ipv4, uint16_t *port, int sock) {
    if (localAddress(sock, ipv4, port) != 0) {
        KX_LOGE("Run getsockname error:\"%s\",sock=%d.", kx::errtext(errno), sock);
        return -1;
    }
    return 1;
}

int kx_Socket_addr_get_remote(uint32_t *ipv4, uint16_t *port, int sock) {
    if (remoteAddress(sock, ipv4, port) != 0) {
        KX_LOGE("Run getsockname error:\"%s\",sock=%d.", kx::errtext(errno), sock);
        return -1;
    }
    return 1;
}

// Returns connect_ipv4's codes; a block of 1 leaves the connected socket non-blocking.
int kx_Socket_tcpIPv4_connect__IO(uint32_t ipv4, uint16_t port, int block, double timeout) {
    return connect_ipv4(ipv4, port, block, timeout, __func__);
}

int kx_Socket_tcpIPv4_connect_byStringIP__IO(const char *text, uint16_t port, int block, double timeout) {
    uint32_t ipv4;
    // A null or unparsable text gives -7 and opens no socket.
    if (!parse_ipv4(text, &ipv4)) {
        KX_LOGE("Convert ipv4 failed,server:\"%s:%hu\".", text ? text : "", port);
        return -7;
    }
    return connect_ipv4(ipv4, port, block, timeout, __func__);
}

// 1 when length bytes arrived. At the deadline it gives -1 if some bytes came and -2 if none came;
// a poll failure also gives -2, and a close or receive error gives -3. Bytes received before a
// failure stay in the buffer, but their count is not returned.
int kx_Socket_tcpIPv4_recv_by_sock(int sock, void *buffer, uint32_t length, double timeout) {
    Transfer t = transfer(sock, buffer, length, kx_time_uptime_get() + timeout, false);
    switch (t.end) {
        case kEndDone: return 1;
        case kEndDeadline: return t.moved > 0 ? -1 : -2;
        case kEndWaitFailed:
            KX_LOGE("Select error:\"%s\",sock=%d", kx::errtext(t.err), sock);
            return -2;
        default:
            KX_LOGE("Recv error:\"%s\",sock=%d", t.end == kEndClosed ? "closed" : kx::errtext(t.err), sock);
            return -3;
    }
}

// The same transfer with different codes: -3 at the deadline, -1 on a poll failure, -2 on a close
// or receive error.
int kx_Socket_recv_by_sock(int sock, void *buffer, uint32_t length, double timeout) {
    Transfer t = transfer(sock, buffer, length, kx_time_uptime_get() + timeout, false);
    switch (t.end) {
        case kEndDone: return 1;
        case kEndDeadline: return -3;
        case kEndWaitFailed:
            KX_LOGE("Select error:\"%s\",sock=%d,rv=%d", kx::errtext(t.err), sock, -1);
            return -1;
        default:
            KX_LOGE("Recv error:\"%s\",sock=%d,rv=%d.", t.end == kEndClosed ? "closed" : kx::errtext(t.err), sock,
                    t.end == kEndClosed ? 0 : -1);
            return -2;
    }
}

// Codes as in kx_Socket_tcpIPv4_recv_by_sock. Sending never reports a close, so a peer that went
// away shows up as a send error, -3.
int kx_Socket_tcpIPv4_send_by_sock(int sock, uint32_t length, const void *data, double timeout) {
    Transfer t = transfer(sock, const_cast<void *>(data), length, kx_time_uptime_get() + timeout, true);
    switch (t.end) {
        case kEndDone: return 1;
        case kEndDeadline: return t.moved > 0 ? -1 : -2;
        case kEndWaitFailed:
            KX_LOGE("Select error:\"%s\",sock=%d,rv=%d", kx::errtext(t.err), sock, -1);
            return -2;
        default:
            KX_LOGE("Send error:\"%s\",sock=%d,rv=%d", kx::errtext(t.err), sock, -1);
            return -3;
    }
}

// Sends and receives in one poll loop, so a peer that answers before reading the whole request
// cannot leave both sides stuck with full buffers. Returns 1 when both directions are complete, -2
// if the deadline passed at the top of the loop, -1 if it passed during the wait or poll failed,
// -3 on a receive error or close, or -4 on a send error. With both lengths 0 it returns 1 without
// polling.
int kx_Socket_tcpIPv4_send_and_recv_by_sock(int sock, const void *sendData, uint32_t sendLength, void *recvBuffer,
                                            uint32_t recvLength, double timeout) {
    const double deadline = kx_time_uptime_get() + timeout;
    const auto *out = static_cast<const char *>(sendData);
    auto *in = static_cast<char *>(recvBuffer);
    size_t put = 0, got = 0;
    while (put < sendLength || got < recvLength) {
        if (kx_time_uptime_get() >= deadline) return -2;
        short want = static_cast<short>((put < sendLength ? POLLOUT : 0) | (got < recvLength ? POLLIN : 0));
        short ready = 0;
        int w = waitUntil(sock, want, deadline, &ready);
        if (w <= 0) {
            if (w < 0) KX_LOGE("Select error:\"%s\",sock=%d,rv=%d", kx::errtext(errno), sock, w);
            return -1;
        }
        // POLLHUP and POLLERR are reported even when not asked for. Handing them to recv turns
        // them into a close or error result instead of a loop that wakes up without making
        // progress.
        if (got < recvLength && (ready & (POLLIN | POLLHUP | POLLERR))) {
            size_t n = 0;
            Step s = recv_step(sock, in + got, recvLength - got, &n);
            if (s == kStepData) got += n;
            else if (s != kStepAgain) {
                KX_LOGE("Recv error:\"%s\",sock=%d,rv=%d.", s == kStepClosed ? "closed" : kx::errtext(errno), sock, -1);
                return -3;
            }
        }
        if (put < sendLength && (ready & (POLLOUT | POLLERR))) {
            size_t n = 0;
            Step s = send_step(sock, out + put, sendLength - put, &n);
            if (s == kStepData) put += n;
            else if (s == kStepError) {
                KX_LOGE("Send error:\"%s\",sock=%d,rv=%d", kx::errtext(errno), sock, -1);
                return -4;
            }
        }
    }
    return 1;
}

// Connects in blocking mode, and one deadline covers both the connect and the exchange. Returns -7
// for bad text, connect_ipv4's codes, or the exchange's codes shifted down by 4 (a receive error,
// -3, becomes -7). -6 means the connect used up the time. The socket is always closed.
int kx_Socket_tcpIPv4_send_and_recv_by_ipv4(const char *text, uint16_t port, const void *sendData,
                                            uint32_t sendLength, void *recvBuffer, uint32_t recvLength,
                                            double timeout) {
    const double deadline = kx_time_uptime_get() + timeout;
    uint32_t ipv4;
    if (!parse_ipv4(text, &ipv4)) {
        KX_LOGE("Convert ipv4 failed,server:\"%s:%hu\".", text ? text : "", port);
        return -7;
    }
    int fd = connect_ipv4(ipv4, port, 0, timeout, __func__);
    if (fd < 0) return fd;
    double left = deadline - kx_time_uptime_get();
    int rv = -6;
    if (left > 0) {
        rv = kx_Socket_tcpIPv4_send_and_recv_by_sock(fd, sendData, sendLength, recvBuffer, recvLength, left);
        if (rv != 1) rv -= 4;
    }
    close(fd);
    return rv;
}

// Returns a new kx_String holding everything through the terminator, or null on any failure. The
// capacity of UINT32_MAX-1 keeps the size within a uint32_t, and a chunk of 0 means 512.
kx_String *kx_Socket_tcpIPv4_recv_by_sock_until_string__IO(int sock, const char *terminator, uint32_t chunk,
                                                          double timeout) {
    std::string data;
    if (recv_until(sock, terminator, UINT32_MAX - 1, chunk, kx_time_uptime_get() + timeout, &data, __func__) != 1)
        return nullptr;
    return kx_String_new_form_stringBuffer__IO(data.data(), static_cast<uint32_t>(data.size()));
}

// Returns the length received (the terminator included) or recv_until's code. buffer must hold
// capacity bytes, and no NUL is added after the data.
long kx_Socket_tcpIPv4_recv_by_sock_until_string(int sock, const char *terminator, uint32_t capacity, char *buffer,
                                                 double timeout) {
    std::string data;
    int rv = recv_until(sock, terminator, capacity, 4096, kx_time_uptime_get() + timeout, &data, __func__);
    if (rv != 1) return rv;
    memcpy(buffer, data.data(), data.size());
    return static_cast<long>(data.size());
}

long kx_Socket_tcpIPv4_send_and_recv_by_sock_until_string(int sock, uint32_t sendLength, const void *sendData,
                                                          const char *terminator, uint32_t capacity, char *buffer,
                                                          double timeout) {
    // The deadline is fixed before sending. The send may use the whole timeout, and the receive
    // gets only what is left of it.
    const double deadline = kx_time_uptime_get() + timeout;
    int rv = kx_Socket_tcpIPv4_send_by_sock(sock, sendLength, sendData, timeout);
    if (rv != 1) return rv;
    std::string data;
    rv = recv_until(sock, terminator, capacity, 4096, deadline, &data, __func__);
    if (rv != 1) return rv;
    memcpy(buffer, data.data(), data.size());
    return static_cast<long>(data.size());
}

// Reads the header through the blank line, then the Content-Length body, into buffer, and returns
// the total length. Example: a 120-byte header announcing 300 bytes with a capacity of 400 needs
// 420, so it returns -4 before reading the body. Any result other than 1 from httpContentLength
// also gives -4.
long kx_Socket_tcpIPv4_recv_httpData_by_sock(int sock, uint32_t capacity, char *buffer, double timeout) {
    const double deadline = kx_time_uptime_get() + timeout;
    std::string data;
    int rv = recv_until(sock, "\r\n\r\n", capacity, 4096, deadline, &data, __func__);
    if (rv != 1) return rv;
    uint64_t body = 0;
    if (kx::pool::httpContentLength(data.data(), data.size(), capacity, &body) != 1) {
        KX_LOGE("Buffer is full.len=%u", (unsigned)data.size());
        return -4;
    }
    if (data.size() + body > capacity) {
        KX_LOGE("Buffer is full.len=%u", (unsigned)(data.size() + body));
        return -4;
    }
    memcpy(buffer, data.data(), data.size());
    if (body > 0) {
        // The body gets only what is left of the deadline. If that is already past, the wait
        // returns at once and the code is mapped to -1. A close or receive error stays -3.
        rv = kx_Socket_tcpIPv4_recv_by_sock(sock, buffer + data.size(), static_cast<uint32_t>(body),
                                            deadline - kx_time_uptime_get());
        if (rv != 1) {
            if (rv != -3) KX_LOGE("Timeout");
            return rv == -3 ? -3 : -1;
        }
    }
    return static_cast<long>(data.size() + body);
}

// connect() on a UDP socket only fixes the default destination and sends nothing, so a failure
// here (-5) is local, such as no route. A block of 1 means non-blocking; openSocket's codes pass
// through.
int kx_Socket_udpIPv4_connect__IO(uint32_t ipv4, uint16_t port, int block) {
    int fd = openSocket(block == 1, true);
    if (fd < 0) {
        KX_LOGE("Socket error:\"%s\",server:\"%hhu.%hhu.%hhu.%hhu:%hu\",rv=%d.", kx::errtext(errno), IP4(ipv4), port, fd);
        return fd;
    }
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ipv4;
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        KX_LOGE("Connect error:\"%s\",sock=%d,server:\"%hhu.%hhu.%hhu.%hhu:%hu\".", kx::errtext(errno), fd, IP4(ipv4),
                port);
        close_keep_errno(fd);
        return -5;
    }
    return fd;
}

// The socket, with the destination every send uses.
struct zr7ee_udpSender {
    int sock;
    sockaddr_in address;
};

zr7ee_udpSender *zr7ee_Socket_udpIPv4_new__IO(uint32_t ipv4, uint8_t prefixLength, uint16_t port) {
    if (prefixLength > 32) {
        KX_LOGE("Invalid prefixLength=%hhu.", prefixLength);
        return nullptr;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        KX_LOGE("Socket error:\"%s\".", kx::errtext(errno));
        return nullptr;
    }
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) != 0) {
        KX_LOGE("Setsockopt error:\"%s\",sock=%d.", kx::errtext(errno), fd);
        close(fd);
        return nullptr;
    }
    auto *s = static_cast<zr7ee_udpSender *>(calloc(1, sizeof(zr7ee_udpSender)));
    if (s == nullptr) {
        close(fd);
        return nullptr;
    }
    // Prefix 0 is a special case because shifting a 32-bit value by 32 is undefined; it gives
    // 255.255.255.255. Prefix 32 leaves the address as it is.
    uint32_t hostMask = prefixLength == 0 ? 0xFFFFFFFFu : (prefixLength == 32 ? 0u : 0xFFFFFFFFu >> prefixLength);
    s->sock = fd;
    s->address.sin_family = AF_INET;
    s->address.sin_port = htons(port);
    s->address.sin_addr.s_addr = htonl(ntohl(ipv4) | hostMask);
    return s;
}

int zr7ee_Socket_udpIPv4_send(zr7ee_udpSender *sender, const void *data, uint32_t length) {
    if (sender == nullptr) return -1;
    ssize_t n = sendto(sender->sock, data, length, MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&sender->address),
                       sizeof sender->address);
    // Success only when the whole datagram was accepted; anything else gives -1.
    if (n != static_cast<ssize_t>(length)) {
        KX_LOGE("Sendto error:\"%s\",sock=%d,rv=%ld.", kx::errtext(errno), sender->sock, (long)n);
        return -1;
    }
    return 1;
}

void zr7ee_Socket_udpIPv4_delete__OI(zr7ee_udpSender **sender) {
    if (sender == nullptr || *sender == nullptr) return;
    zr7ee_udpSender *s = *sender;
    *sender = nullptr;
    close(s->sock);
    free(s);
}

}  // extern "C"
