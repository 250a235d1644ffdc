// TLS over memory buffers (tls.hpp): contexts and sessions on OpenSSL's libssl.
#include "sys/tls.hpp"

#include <arpa/inet.h>
#include <string.h>

#include <algorithm>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace kx::tls {

namespace {

// OpenSSL's error queue as one text, emptied. fallback when the queue held nothing.
std::string drainErrors(const char *fallback) {
    // Pops every queued OpenSSL error and joins their texts with "; ", so two queued errors A and
    // B give "A; B". The queue is empty afterwards, which keeps the header's promise that the
    // per-thread queue is left empty.
    std::string text;
    unsigned long e;
    char line[256];
    while ((e = ERR_get_error()) != 0) {
        ERR_error_string_n(e, line, sizeof line);
        if (!text.empty()) text += "; ";
        text += line;
    }
    return text.empty() ? std::string(fallback) : text;
}

// error may be null; callers that pass null get no reason text, only the null result.
void setError(std::string *error, const std::string &what) {
    if (error) *error = what;
}

// The settings both sides share: versions, no renegotiation, buffers released when idle
// (many connections on one thread).
SSL_CTX *newContext(bool server) {
    SSL_CTX *ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
    if (!ctx) return nullptr;
    // These bounds apply to every context; setMaxVersion can later lower the upper one to TLS 1.2.
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_security_level(ctx, 2);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
    return ctx;
}

// Deleters for unique_ptr, so each early return in usePem frees the BIOs, the leaf certificate and
// the key it made.
struct BioFree {
    void operator()(BIO *b) const { BIO_free(b); }
};
struct X509Free {
    void operator()(X509 *x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};

// Chain (leaf first) and key from PEM texts into ctx; false when either is unusable.
bool usePem(SSL_CTX *ctx, const std::string &chainPem, const std::string &keyPem) {
    // A read-only memory BIO over the string's bytes; chainPem outlives it because both end with
    // this call.
    std::unique_ptr<BIO, BioFree> chain(BIO_new_mem_buf(chainPem.data(), static_cast<int>(chainPem.size())));
    if (!chain) return false;
    // The first PEM block is taken as the leaf. SSL_CTX_use_certificate takes its own reference,
    // so freeing leaf on return is correct.
    std::unique_ptr<X509, X509Free> leaf(PEM_read_bio_X509_AUX(chain.get(), nullptr, nullptr, nullptr));
    if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1) return false;
    // Each further certificate becomes part of the chain. add0 takes ownership only on success, so
    // the certificate is freed by hand only when adding it fails.
    while (X509 *extra = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr)) {
        if (SSL_CTX_add0_chain_cert(ctx, extra) != 1) {
            X509_free(extra);
            return false;
        }
    }
    ERR_clear_error();  // the end of the chain reads as "no start line"
    std::unique_ptr<BIO, BioFree> keyBio(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
    if (!keyBio) return false;
    std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
    return key && SSL_CTX_use_PrivateKey(ctx, key.get()) == 1;
}

// True for IPv4 or IPv6 address text. Such hosts get no SNI and are verified as addresses, not as
// DNS names. The 16-byte buffer fits either form.
bool isIpLiteral(const std::string &host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

}  // namespace

// ---- contexts ----

std::unique_ptr<Context> Context::server(const std::string &certFile, const std::string &keyFile,
                                         std::string *error) {
    // Starts with an empty queue so drainErrors reports only this call's failures.
    ERR_clear_error();
    SSL_CTX *ctx = newContext(true);
    if (!ctx) {
        setError(error, drainErrors("cannot make a TLS context"));
        return nullptr;
    }
    const char *step = nullptr;
    if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1)
        step = "certificate chain ";
    else if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        step = "private key ";
    else if (SSL_CTX_check_private_key(ctx) != 1)
        step = "key and certificate ";
    if (step) {
        // The step's first letter picks the file to name. "certificate chain " names certFile;
        // "private key " and "key and certificate " both name keyFile.
        std::string file = step[0] == 'c' ? certFile : keyFile;
        setError(error, std::string(step) + file + ": " + drainErrors("unusable"));
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // Server contexts never verify (verifies false): no client-certificate checking is set up.
    return std::unique_ptr<Context>(new Context(ctx, true, false));
}

std::unique_ptr<Context> Context::serverFromPem(const std::string &chainPem, const std::string &keyPem,
                                                std::string *error) {
    ERR_clear_error();
    SSL_CTX *ctx = newContext(true);
    // ctx may be null here; SSL_CTX_free accepts null. check_private_key confirms the key matches
    // the leaf certificate that usePem loaded.
    if (!ctx || !usePem(ctx, chainPem, keyPem) || SSL_CTX_check_private_key(ctx) != 1) {
        setError(error, drainErrors("unusable certificate or key"));
        SSL_CTX_free(ctx);
        return nullptr;
    }
    return std::unique_ptr<Context>(new Context(ctx, true, false));
}

std::unique_ptr<Context> Context::client(const std::string &caFile, bool insecure, std::string *error) {
    ERR_clear_error();
    SSL_CTX *ctx = newContext(false);
    if (!ctx) {
        setError(error, drainErrors("cannot make a TLS context"));
        return nullptr;
    }
    // An insecure context also reports verifies() false, so Session sets no host or IP check
    // either.
    if (insecure) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        // An empty caFile uses OpenSSL's default store; otherwise only that PEM file is trusted.
        bool loaded = caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx) == 1
                                     : SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) == 1;
        if (!loaded) {
            setError(error, "CA " + (caFile.empty() ? std::string("store") : caFile) + ": " +
                                drainErrors("unusable"));
            SSL_CTX_free(ctx);
            return nullptr;
        }
    }
    // Drops anything loading the trust store left queued on success, keeping the queue empty.
    ERR_clear_error();
    return std::unique_ptr<Context>(new Context(ctx, false, !insecure));
}

Context::~Context() { SSL_CTX_free(ctx_); }

void Context::setMaxVersion(Version v) {
    SSL_CTX_set_max_proto_version(ctx_, v == Version::tls12 ? TLS1_2_VERSION : TLS1_3_VERSION);
}

// ---- sessions ----

Session::Session(Context &context, const std::string &hostName) : server_(context.isServer()) {
    // On allocation failure both BIOs are freed and nulled, so inputRoom, takeOutput and
    // pendingOutput treat the session as having no buffers. An ssl_ that was made is still freed
    // by the destructor.
    ERR_clear_error();
    ssl_ = SSL_new(context.handle());
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    if (!ssl_ || !in_ || !out_) {
        BIO_free(in_);
        BIO_free(out_);
        in_ = out_ = nullptr;
        failWith(drainErrors("cannot make a TLS session"));
        return;
    }
    // Empty buffers read as "try again", not as the end of the stream.
    BIO_set_mem_eof_return(in_, -1);
    BIO_set_mem_eof_return(out_, -1);
    SSL_set_bio(ssl_, in_, out_);  // the session owns both from here
    // A server produces nothing until the peer's ClientHello is fed in.
    if (server_) {
        SSL_set_accept_state(ssl_);
        return;
    }
    SSL_set_connect_state(ssl_);
    // named records whether SNI and the verification target were accepted. An IP literal skips SNI
    // and is checked as an address; an empty hostName sets neither, so only the chain is checked.
    bool ip = isIpLiteral(hostName);
    bool named = true;
    if (!hostName.empty() && !ip) named = SSL_set_tlsext_host_name(ssl_, hostName.c_str()) == 1;
    if (named && !hostName.empty() && context.verifies()) {
        X509_VERIFY_PARAM *param = SSL_get0_param(ssl_);
        // A wildcard must be the whole leftmost label to match. "*.example.com" can match, but a
        // partial label such as "w*.example.com" is refused.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        named = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, hostName.c_str()) == 1
                   : X509_VERIFY_PARAM_set1_host(param, hostName.c_str(), hostName.size()) == 1;
    }
    if (!named) {
        failWith("unusable host name \"" + hostName + "\": " + drainErrors("refused"));
        return;
    }
    advance();  // the ClientHello
}

Session::~Session() { SSL_free(ssl_); }  // frees both buffers too

// Checks run in order: a failed session refuses, an empty feed is accepted, then the bound is
// checked. The bound check comes before the closed check, so overflowing a closed session still
// fails it. Within the bound, a closed session discards the bytes.
bool Session::feed(const void *bytes, size_t n) {
    if (state_ == State::failed) return false;
    if (n == 0) return true;
    // With kMaxBuffered - 100 bytes still unprocessed, feeding 200 bytes fails the session instead
    // of buffering them.
    if (n > inputRoom()) {
        failWith("input beyond the buffer bound");
        return false;
    }
    if (state_ == State::closed) return true;  // nothing more is read after close_notify
    BIO_write(in_, bytes, static_cast<int>(n));
    advance();
    return state_ != State::failed;
}

// Room is the bound minus bytes OpenSSL has not consumed yet. It is 0 at or above the bound, or
// without an input buffer.
size_t Session::inputRoom() const {
    if (!in_) return 0;
    size_t held = BIO_ctrl_pending(in_);
    return held >= kMaxBuffered ? 0 : kMaxBuffered - held;
}

// Reads all pending bytes in one go; the result is shrunk to what BIO_read actually returned, and
// becomes empty when it returned nothing.
std::string Session::takeOutput() {
    std::string out;
    if (!out_) return out;
    size_t n = BIO_ctrl_pending(out_);
    if (n == 0) return out;
    out.resize(n);
    int got = BIO_read(out_, out.data(), static_cast<int>(n));
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return out;
}

size_t Session::pendingOutput() const { return out_ ? BIO_ctrl_pending(out_) : 0; }

bool Session::write(const void *plain, size_t n) {
    if (state_ == State::failed || state_ == State::closed || closing_) return false;
    // Testing n alone first keeps the sum from overflowing. Example: with 600 KiB of output
    // untaken, a 500 KiB write is refused whole, because 1100 KiB exceeds 1 MiB.
    if (n > kMaxBuffered || queued_.size() + pendingOutput() + n > kMaxBuffered) return false;
    if (n == 0) return true;
    // Plaintext written during the handshake waits in queued_; flushQueued encrypts it once the
    // handshake completes.
    if (state_ == State::handshaking) {
        queued_.append(static_cast<const char *>(plain), n);
        return true;
    }
    ERR_clear_error();
    size_t written = 0;
    // The records are appended to out_, to be collected with takeOutput.
    int r = SSL_write_ex(ssl_, plain, n, &written);
    if (r != 1) {
        fail(SSL_get_error(ssl_, r));
        return false;
    }
    return true;
}

// Copies from the unread part of plain_; once it is fully drained, the buffer resets to empty
// instead of growing.
size_t Session::read(void *plain, size_t cap) {
    size_t n = std::min(cap, pendingPlain());
    if (n == 0) return 0;
    memcpy(plain, plain_.data() + plainStart_, n);
    plainStart_ += n;
    if (plainStart_ == plain_.size()) {
        plain_.clear();
        plainStart_ = 0;
    }
    // Room again: records held back for want of it (in the input, or decrypted in part
    // inside OpenSSL) can be delivered now.
    if (state_ == State::open) advance();
    return n;
}

std::string Session::readAll(size_t cap) {
    std::string out(std::min(cap, pendingPlain()), '\0');
    // The string is sized to what can be read, then trimmed to what read() actually delivered.
    out.resize(read(out.data(), out.size()));
    return out;
}

std::string Session::version() const {
    // Empty until the handshake completes; closed and failed sessions still report the version
    // while ssl_ exists.
    if (!ssl_ || state_ == State::handshaking) return std::string();
    return SSL_get_version(ssl_);
}

void Session::close() {
    // closing_ makes repeat calls no-ops. Failed sessions and sessions without ssl_ are left as
    // they are.
    if (closing_ || state_ == State::failed || !ssl_) return;
    closing_ = true;
    // Queued plaintext is dropped, so nothing written before close goes out after it.
    queued_.clear();
    if (state_ == State::handshaking) {
        state_ = State::closed;
        return;
    }
    ERR_clear_error();
    SSL_shutdown(ssl_);  // queues close_notify; the peer's answer is read by advance()
    ERR_clear_error();
}

// Drives the handshake and decrypts what fits under the bound.
void Session::advance() {
    if (state_ == State::handshaking) {
        ERR_clear_error();
        // WANT_READ or WANT_WRITE means more peer input is needed; any records produced wait in
        // out_. On success the queued plaintext is flushed, and the loop below decrypts
        // application data already fed in.
        int r = SSL_do_handshake(ssl_);
        if (r != 1) {
            int e = SSL_get_error(ssl_, r);
            if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
                ERR_clear_error();
                return;
            }
            fail(e);
            return;
        }
        state_ = State::open;
        flushQueued();
    }
    while (state_ == State::open && pendingPlain() < kMaxBuffered) {
        // Compacts once the consumed prefix is at least half the buffer. Example: with 10000 bytes
        // held and plainStart_ at 6000, 6000 bytes are erased and 4000 kept.
        if (plainStart_ > 0 && plainStart_ >= plain_.size() / 2) {
            plain_.erase(0, plainStart_);
            plainStart_ = 0;
        }
        size_t used = plain_.size();
        // At most one record's worth (16384 bytes) and never past the bound. With 1000 bytes of
        // room left, only 1000 are asked for.
        size_t room = std::min<size_t>(kMaxBuffered - pendingPlain(), 16384);
        plain_.resize(used + room);
        size_t got = 0;
        ERR_clear_error();
        int r = SSL_read_ex(ssl_, plain_.data() + used, room, &got);
        // Drops the unfilled tail; a failed read adds nothing.
        plain_.resize(used + (r == 1 ? got : 0));
        if (r == 1) continue;
        int e = SSL_get_error(ssl_, r);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
            ERR_clear_error();
            break;
        }
        // The peer's close_notify makes the session closed. Since read() and this loop act only on
        // open sessions, decryption stops for good.
        if (e == SSL_ERROR_ZERO_RETURN) {
            ERR_clear_error();
            state_ = State::closed;
            break;
        }
        fail(e);
    }
    // Records the peer provokes (tickets, key updates, alerts) are bounded like the rest.
    if (state_ != State::failed && pendingOutput() > kMaxBuffered) failWith("output beyond the buffer bound");
}

void Session::flushQueued() {
    if (queued_.empty()) return;
    std::string data;
    // Swapping empties queued_ before the write, so all queued plaintext goes to OpenSSL in a
    // single call.
    data.swap(queued_);
    ERR_clear_error();
    size_t written = 0;
    int r = SSL_write_ex(ssl_, data.data(), data.size(), &written);
    if (r != 1) fail(SSL_get_error(ssl_, r));
}

void Session::fail(int sslError) {
    // A refused certificate ends the handshake; name its reason rather than the alert's.
    bool verifying = state_ == State::handshaking && !server_ && (SSL_get_verify_mode(ssl_) & SSL_VERIFY_PEER);
    long verify = verifying ? SSL_get_verify_result(ssl_) : X509_V_OK;
    if (verify != X509_V_OK) {
        ERR_clear_error();
        failWith(std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify));
        return;
    }
    switch (sslError) {
        case SSL_ERROR_SSL:
            failWith(drainErrors("TLS protocol error"));
            break;
        case SSL_ERROR_SYSCALL:
            failWith(drainErrors("TLS stream ended unexpectedly"));
            break;
        default:
            failWith(drainErrors("TLS error ") + std::to_string(sslError));
            break;
    }
}

// Each call overwrites error_ and clears the queued plaintext. out_ is not touched, so an alert
// OpenSSL already wrote can still be taken and sent.
void Session::failWith(const std::string &why) {
    ERR_clear_error();
    state_ = State::failed;
    error_ = why;
    queued_.clear();
}

}  // namespace kx::tls
