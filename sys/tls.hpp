// TLS as bytes, apart from sockets: OpenSSL's libssl on memory buffers. The owner feeds a
// Session the bytes it read from its socket, writes out what takeOutput() hands back, puts
// application data in with write() and takes the decrypted data out with read(). Nothing here
// blocks, touches a descriptor or logs, so many sessions can share one thread.
//
// TLS 1.2 is the lowest version spoken, 1.3 the highest; ciphers are OpenSSL's defaults at
// security level 2. Renegotiation is refused. Every buffer a session holds is bounded by
// kMaxBuffered: a peer cannot make it keep more than that of undelivered plaintext, unread
// input or untaken output.
//
// One thread at a time per session; a context may serve many sessions of one thread.
// OpenSSL's per-thread error queue is always left empty.
#pragma once

#include <stddef.h>

#include <memory>
#include <string>

struct ssl_ctx_st;
struct ssl_st;
struct bio_st;

namespace kx::tls {

inline constexpr size_t kMaxBuffered = size_t(1) << 20;

enum class Version { tls12, tls13 };

// The settings sessions are made from: the server's certificate chain and key, or what a
// client trusts.
class Context {
public:
    // A server context from a PEM certificate chain file (the server's certificate first)
    // and its PEM private key file. Null with *error set when either cannot be read or the
    // key does not match the certificate.
    static std::unique_ptr<Context> server(const std::string &certFile, const std::string &keyFile,
                                           std::string *error);
    // The same from PEM texts in memory.
    static std::unique_ptr<Context> serverFromPem(const std::string &chainPem, const std::string &keyPem,
                                                  std::string *error);
    // A client context that verifies the server's chain against caFile (PEM), or with ""
    // against the system's store (OpenSSL's default paths). insecure verifies nothing: no
    // chain, no name. Null with *error set when the CA file cannot be read.
    static std::unique_ptr<Context> client(const std::string &caFile, bool insecure, std::string *error);

    ~Context();
    Context(const Context &) = delete;
    Context &operator=(const Context &) = delete;

    // The highest version the context's sessions speak (tls13 unless set).
    void setMaxVersion(Version v);

    bool isServer() const { return server_; }
    bool verifies() const { return verifies_; }
    ssl_ctx_st *handle() const { return ctx_; }

private:
    Context(ssl_ctx_st *ctx, bool server, bool verifies) : ctx_(ctx), server_(server), verifies_(verifies) {}
    ssl_ctx_st *ctx_;
    bool server_;
    bool verifies_;
};

enum class State {
    handshaking,  // until the handshake completes
    open,         // application data flows
    closed,       // the peer's close_notify came: nothing more will be read
    failed,       // see error(); output may still hold the alert to send
};

class Session {
public:
    // A connection of context's side. A client sends hostName as its server name indication
    // (not for an IP literal) and, when the context verifies, checks the certificate against
    // it (a DNS name, or an IPv4/IPv6 address); "" checks the chain alone. A server passes "".
    explicit Session(Context &context, const std::string &hostName);
    ~Session();
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Bytes read from the socket. False when the session is failed (before or because of
    // them), or when they would leave more than kMaxBuffered of input unprocessed (which
    // fails it: read at most inputRoom() from the socket to stay clear of that).
    bool feed(const void *bytes, size_t n);
    // How much feed() takes now without going over the bound.
    size_t inputRoom() const;

    // The bytes to write to the socket: handshake records, alerts, encrypted application
    // data, close_notify. Emptied by the call.
    std::string takeOutput();
    size_t pendingOutput() const;

    // Application data to send: encrypted at once when open, kept until the handshake
    // completes otherwise. False (nothing taken) when it would make the session hold more
    // than kMaxBuffered of queued plaintext and untaken output, or when the session is
    // failed, closed or being closed.
    bool write(const void *plain, size_t n);

    // Decrypted application data, up to cap bytes; 0 when there is none now.
    size_t read(void *plain, size_t cap);
    std::string readAll(size_t cap = kMaxBuffered);
    size_t pendingPlain() const { return plain_.size() - plainStart_; }

    State state() const { return state_; }
    // Why the session failed: OpenSSL's reasons, and for a refused certificate
    // "certificate verify failed: " and the verification's reason (e.g. "hostname mismatch").
    const std::string &error() const { return error_; }
    // The protocol version once the handshake completed ("TLSv1.2", "TLSv1.3").
    std::string version() const;

    // Queues close_notify (once); write() refuses from then on. Before the handshake
    // completed there is nothing to say: the session just becomes closed.
    void close();

private:
    void advance();
    void flushQueued();
    void fail(int sslError);
    void failWith(const std::string &why);

    ssl_st *ssl_ = nullptr;
    bio_st *in_ = nullptr;   // network bytes toward OpenSSL
    bio_st *out_ = nullptr;  // OpenSSL's records toward the network
    bool server_;
    State state_ = State::handshaking;
    bool closing_ = false;
    std::string queued_;     // plaintext written before the handshake completed
    std::string plain_;      // decrypted, from plainStart_ on
    size_t plainStart_ = 0;
    std::string error_;
};

}  // namespace kx::tls
