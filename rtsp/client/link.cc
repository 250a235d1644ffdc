#include "rtsp/client/link.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <sys/socket.h>

#include <algorithm>
#include <vector>

#include "core/log.hpp"
#include "rtsp/client/item.hpp"
#include "rtsp/client/url.hpp"
#include "sys/socket.hpp"
#include "sys/tls.hpp"

namespace kx::rtsp {

namespace {

constexpr const char *kLabel = "rtspClient_private_client_tls";
// Socket bytes one read takes for the session.
constexpr size_t kChunk = 32 * 1024;
// Encrypted bytes one readSome takes without any plaintext coming of them (handshake and
// session records) before it lets other items have their turn.
constexpr size_t kRecordsPerPass = 256 * 1024;
// Plaintext one writeSome hands the session at a time.
constexpr size_t kWriteChunk = 16 * 1024;

// The socket bytes of the TLS reads of this thread.
std::vector<char> &scratch() {
    thread_local std::vector<char> buffer;
    if (buffer.size() != kChunk) buffer.resize(kChunk);
    return buffer;
}

// Moves the session's records, and what waited before them, to the socket. *wouldBlock when
// the socket did not take everything. False on a send error (errno set).
bool pushOut(rtspClient_item *it, bool *wouldBlock) {
    Link &l = impl(it).link;
    if (l.session && l.session->pendingOutput() > 0) {
        if (l.outAt == l.out.size()) {
            l.out = l.session->takeOutput();
            l.outAt = 0;
        } else {
            l.out += l.session->takeOutput();
        }
    }
    while (l.outAt < l.out.size()) {
        iovec v = {l.out.data() + l.outAt, l.out.size() - l.outAt};
        bool block = false;
        ssize_t n = kx::net::sendSome(it->sock, &v, 1, &block);
        if (n < 0) return false;
        l.outAt += static_cast<size_t>(n);
        if (block || n == 0) {
            *wouldBlock = true;
            break;
        }
    }
    if (l.outAt == l.out.size()) {
        l.out.clear();
        l.outAt = 0;
    } else if (l.outAt > l.out.size() / 2) {
        l.out.erase(0, l.outAt);
        l.outAt = 0;
    }
    return true;
}

// The session failed (or the link would hold more than its bound): the alert the session may
// have made goes out if the socket takes it, and the record names the reason.
ssize_t failed(rtspClient_item *it, const std::string &why) {
    ItemImpl &m = impl(it);
    int saved = errno;
    bool block = false;
    pushOut(it, &block);
    KX_LOG_ERROR_AT(5, __LINE__, kLabel, "TLS error:\"%s\",sock=%d,server:\"%s\".", why.c_str(), it->sock,
                    m.server.c_str());
    errno = saved;
    return kLinkFailed;
}

size_t waiting(const Link &l) {
    return l.out.size() - l.outAt;
}

ssize_t readTls(rtspClient_item *it, const iovec *iov, int count, bool *drained) {
    ItemImpl &m = impl(it);
    Link &l = m.link;
    tls::Session &s = *l.session;
    bool ended = false;
    size_t pulled = 0;
    std::vector<char> &buf = scratch();
    while (s.pendingPlain() == 0 && (s.state() == tls::State::handshaking || s.state() == tls::State::open)) {
        if (pulled >= kRecordsPerPass) {
            m.moreInput = true;  // the socket may hold more: read on in the next pass
            break;
        }
        size_t room = std::min(s.inputRoom(), buf.size());
        if (room == 0) break;  // not while no plaintext waits: the session decrypted every whole record
        ssize_t n = recv(it->sock, buf.data(), room, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                l.socketEmpty = true;
                break;
            }
            return -1;
        }
        if (n == 0) {
            ended = true;
            break;
        }
        // A short read: the socket holds nothing more now.
        l.socketEmpty = static_cast<size_t>(n) < room;
        pulled += static_cast<size_t>(n);
        bool fed = s.feed(buf.data(), static_cast<size_t>(n));
        if (!fed) return failed(it, s.error());
        bool block = false;
        if (!pushOut(it, &block)) return -1;
        if (waiting(l) > tls::kMaxBuffered) return failed(it, "the server does not take its records");
        if (l.socketEmpty) break;
    }
    size_t got = 0;
    for (int i = 0; i < count; ++i) {
        size_t k = s.read(iov[i].iov_base, iov[i].iov_len);
        got += k;
        if (k < iov[i].iov_len) break;
    }
    // Taking plaintext lets the session decrypt what it held back, which may make records of
    // its own (the answer to a key update).
    bool block = false;
    if (!pushOut(it, &block)) return -1;
    if (got > 0) {
        if (drained) *drained = l.socketEmpty && s.pendingPlain() == 0;
        return static_cast<ssize_t>(got);
    }
    if (s.state() == tls::State::failed) return failed(it, s.error());
    if (ended || s.state() == tls::State::closed) return 0;
    if (drained) *drained = true;
    errno = EAGAIN;
    return -1;
}

}  // namespace

Link::Link() = default;
Link::~Link() = default;

std::string hostText(const rtspClient_item *it) {
    const Destination &d = impl(const_cast<rtspClient_item *>(it)).link.to;
    if (!d.host.empty()) return net::hostPortText(d.host, it->port);
    return net::Endpoint::ipv4(it->ipv4, it->port).text();
}

std::string itemUrl(const rtspClient_item *it, const std::string &path) {
    return (impl(const_cast<rtspClient_item *>(it)).tls ? "rtsps://" : "rtsp://") + hostText(it) + path;
}

void aimAt(rtspClient_item *it, const RtspUrl &url) {
    Destination &d = impl(it).link.to;
    d.lookup.cancel();
    d.endpoints.clear();
    d.next = 0;
    // A dotted quad is the item's ipv4, as for an item made from an address.
    d.host = url.ipv4 != 0 || url.host.empty() ? std::string() : url.host;
    it->ipv4 = url.ipv4;
}

void startTls(rtspClient_item *it, tls::Context &context) {
    Link &l = impl(it).link;
    char address[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &it->ipv4, address, sizeof address);
    // An IPv6 address is checked as one, with its zone left out.
    const std::string &named = l.to.host;
    std::string host = named.empty() ? std::string(address) : named.substr(0, named.find('%'));
    l.session = std::make_unique<tls::Session>(context, host);
    l.out.clear();
    l.outAt = 0;
    l.socketEmpty = false;
}

void endLink(rtspClient_item *it) {
    Link &l = impl(it).link;
    l.session.reset();
    l.out.clear();
    l.outAt = 0;
    l.socketEmpty = false;
}

bool linkOutput(const rtspClient_item *it) {
    const Link &l = impl(const_cast<rtspClient_item *>(it)).link;
    return waiting(l) > 0 || (l.session && l.session->pendingOutput() > 0);
}

ssize_t readSome(rtspClient_item *it, const iovec *iov, int count, bool *drained) {
    if (drained) *drained = false;
    if (impl(it).link.session) return readTls(it, iov, count, drained);
    size_t want = 0;
    for (int i = 0; i < count; ++i) want += iov[i].iov_len;
    ssize_t n = readv(it->sock, iov, count);
    if (drained) *drained = n >= 0 && static_cast<size_t>(n) < want;
    return n;
}

ssize_t writeSome(rtspClient_item *it, const void *data, size_t n, bool *wouldBlock) {
    *wouldBlock = false;
    Link &l = impl(it).link;
    if (!l.session) {
        if (n == 0) return 0;
        iovec v = {const_cast<void *>(data), n};
        ssize_t w = kx::net::sendSome(it->sock, &v, 1, wouldBlock);
        if (w == 0) *wouldBlock = true;
        return w;
    }
    tls::Session &s = *l.session;
    if (!pushOut(it, wouldBlock)) return -1;
    if (s.state() == tls::State::failed) return failed(it, s.error());
    if (*wouldBlock || n == 0) return 0;
    size_t take = std::min(n, kWriteChunk);
    if (!s.write(data, take)) {
        if (s.state() == tls::State::failed) return failed(it, s.error());
        errno = EPIPE;  // the server closed its side of the session
        return -1;
    }
    if (!pushOut(it, wouldBlock)) return -1;
    return static_cast<ssize_t>(take);
}

TlsContexts::TlsContexts() = default;
TlsContexts::~TlsContexts() = default;

tls::Context *TlsContexts::get(const std::string &caFile, bool insecure, std::string *error) {
    auto key = std::make_pair(insecure ? std::string() : caFile, insecure);
    auto found = contexts_.find(key);
    if (found != contexts_.end()) return found->second.get();
    std::unique_ptr<tls::Context> made = tls::Context::client(key.first, insecure, error);
    if (!made) return nullptr;
    return contexts_.emplace(key, std::move(made)).first->second.get();
}

}  // namespace kx::rtsp
