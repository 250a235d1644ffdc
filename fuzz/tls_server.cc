// Fuzzes a server TLS session with arbitrary bytes from the network, fed in pieces of a size
// the first byte picks: it never crashes, ends failed with a reason or keeps waiting, holds no
// more than the bound, and leaves OpenSSL's error queue empty.
#include <stdint.h>
#include <stdlib.h>

#include <openssl/err.h>

#include <algorithm>
#include <memory>
#include <string>

#include "fuzz/check.hpp"
#include "sys/tls.hpp"

using namespace kx::tls;
using kxfuzz::check;

namespace {

// A self-signed P-256 certificate for localhost and its key, made once with openssl req.
const char kCertificate[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBlTCCATugAwIBAgIUM26pvu5jjQGSSM2Ikl5bBJXh4UswCgYIKoZIzj0EAwIw\n"
    "FDESMBAGA1UEAwwJbG9jYWxob3N0MCAXDTI2MTIxMzIzMzQwNVoYDzIxMjYxMTE5\n"
    "MjMzNDA1WjAUMRIwEAYDVQQDDAlsb2NhbGhvc3QwWTATBgcqhkjOPQIBBggqhkjO\n"
    "PQMBBwNCAAQ/NmuXyeexvTGdB/byN5vhT37oWow00EGFkmJC3thsW7l4bF8PLVaw\n"
    "gt+B3l3RvhDMRTiQlpmsVhMkVY4kxaB4o2kwZzAdBgNVHQ4EFgQUK6VbAHLli2dH\n"
    "58lxLixI0tjOKf8wHwYDVR0jBBgwFoAUK6VbAHLli2dH58lxLixI0tjOKf8wDwYD\n"
    "VR0TAQH/BAUwAwEB/zAUBgNVHREEDTALgglsb2NhbGhvc3QwCgYIKoZIzj0EAwID\n"
    "SAAwRQIhAImH/EAuphKuCzVvUxOysVoQPVi6PXkvAvj2SBczDCvZAiBI7Nzkreqe\n"
    "U+9FBxTwMaQcGVi8uRsZLuOdm6Si47onAQ==\n"
    "-----END CERTIFICATE-----\n";
const char kKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgnFkmeZ5LA5sYmFtt\n"
    "SYX9VjiVknTLm5KAxbnjXSPjZzyhRANCAAQ/NmuXyeexvTGdB/byN5vhT37oWow0\n"
    "0EGFkmJC3thsW7l4bF8PLVawgt+B3l3RvhDMRTiQlpmsVhMkVY4kxaB4\n"
    "-----END PRIVATE KEY-----\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static std::unique_ptr<Context> context = [] {
        std::string error;
        auto c = Context::serverFromPem(kCertificate, kKey, &error);
        check(c != nullptr, "the embedded certificate and key load");
        return c;
    }();
    if (size == 0) return 0;
    size_t piece = 1 + size_t(data[0]) * 64;
    Session session(*context, "");
    for (size_t at = 1; at < size;) {
        size_t n = std::min(piece, size - at);
        bool taken = session.feed(data + at, n);
        at += n;
        check(taken == (session.state() != State::failed), "feed reports failure exactly");
        check(ERR_peek_error() == 0, "the error queue is left empty");
        check(session.pendingOutput() <= kMaxBuffered, "output bounded");
        check(session.pendingPlain() <= kMaxBuffered, "plaintext bounded");
        check(session.inputRoom() <= kMaxBuffered, "input bounded");
        if (session.state() == State::failed) {
            check(!session.error().empty(), "a failure has a reason");
            check(!session.feed(data, 1), "a failed session takes nothing");
            break;
        }
        session.takeOutput();
        std::string plain = session.readAll();
        check(plain.empty() || session.state() != State::handshaking, "no plaintext before the handshake");
    }
    session.close();
    session.takeOutput();
    check(ERR_peek_error() == 0, "the error queue is left empty");
    return 0;
}
