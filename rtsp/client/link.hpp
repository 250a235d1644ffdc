// The connection of an RTSP client item as a byte stream: the socket itself, or for an
// rtsps:// item a TLS session over it (sys/tls.hpp) that speaks from the connection's first
// byte. Answer reading, stream reception and request sending go through readSome and
// writeSome; nothing else knows whether the bytes are encrypted.
//
// Non-blocking throughout. Records the session makes (handshake, alerts, encrypted requests)
// go to the socket as soon as they exist; what the socket does not take waits in the link
// and goes out with the next write or read, the owner watching for writability meanwhile
// (linkOutput). A read hands out what the session already decrypted before it touches the
// socket, and tells when it left the socket empty (drained): plaintext a pass left behind (a
// held frame, a spent budget) is read on without a new socket edge.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kx/rtspclient.h"
#include "sys/resolve.hpp"

namespace kx::tls {
class Context;
class Session;
}  // namespace kx::tls

namespace kx::rtsp {

struct RtspUrl;

// Where the item's connections go. An item made from an IPv4 address (or a URL naming a
// dotted quad) has no host: its ipv4 and port say it all. One whose URL names a host name or
// an IPv6 address keeps the host as written: a name is resolved before each connection
// (net::resolveAsync, the answer coming to the service's mailbox), an IPv6 address answers at
// once. The addresses are tried in order until one connects.
struct Destination {
    std::string host;                      // "" : the item's ipv4
    net::Lookup lookup;                    // the resolution the item waits for
    std::vector<net::Endpoint> endpoints;  // addresses of this attempt, with the item's port
    size_t next = 0;                       // the one to try next
};

struct Link {
    Link();
    ~Link();
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    std::unique_ptr<tls::Session> session;  // null: plain TCP
    std::string out;                        // records the socket did not take yet, from outAt on
    size_t outAt = 0;
    // The last read of the socket found it empty: bytes that came since raised a new edge.
    bool socketEmpty = false;
    Destination to;
};

// Besides byte counts: the TLS session failed; the record saying why is written.
inline constexpr ssize_t kLinkFailed = -2;

// The item's server as URLs and records name it: "name:port", "[v6]:port" or "a.b.c.d:port".
std::string hostText(const rtspClient_item *it);
// "rtsp[s]://" host text and path: the URL of the item's requests.
std::string itemUrl(const rtspClient_item *it, const std::string &path);
// Points the item at url's host (its ipv4 and host text; the port is the caller's to set) and
// forgets the addresses and the resolution of the old one.
void aimAt(rtspClient_item *it, const RtspUrl &url);

// TLS on the item's freshly connected socket: the session's client hello waits for the first
// write. The certificate is checked against the URL's host name or IPv6 address, or against
// the item's IPv4 address (unless context verifies nothing).
void startTls(rtspClient_item *it, tls::Context &context);
// Forgets the session and the records not sent (the socket is closed by its owner).
void endLink(rtspClient_item *it);

// Reads what the connection holds now into iov[0..count), in order. The byte count (> 0); 0
// at the end of the stream (the peer closed, or its close_notify came); -1 with errno set
// (EAGAIN: nothing now); kLinkFailed. *drained tells that a read now would find nothing.
ssize_t readSome(rtspClient_item *it, const iovec *iov, int count, bool *drained);
// Sends n bytes (n may be 0: only what waits goes out). The count taken, -1 with errno set, or
// kLinkFailed. *wouldBlock: the socket took less than it was given (of data or of records
// waiting in the link); wait for writability and write again.
ssize_t writeSome(rtspClient_item *it, const void *data, size_t n, bool *wouldBlock);
// Records wait for the socket.
bool linkOutput(const rtspClient_item *it);

// The client contexts of one service thread, one per set of options, made when the first
// connection asks for them and kept while the service lives.
class TlsContexts {
  public:
    TlsContexts();
    ~TlsContexts();
    // Null with *error set when the context cannot be made (the CA file cannot be read).
    tls::Context *get(const std::string &caFile, bool insecure, std::string *error);

  private:
    std::map<std::pair<std::string, bool>, std::unique_ptr<tls::Context>> contexts_;
};

}  // namespace kx::rtsp
