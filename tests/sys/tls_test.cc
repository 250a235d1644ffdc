// The TLS engine (sys/tls.hpp): a client and a server session pumping bytes to each other in
// memory (both versions, data both ways, close_notify), certificate checks by name, address
// and CA, the insecure client, garbage and tampered records, the buffer bounds, and one
// session against openssl s_client over the loopback. Certificates are made with the openssl
// tool into a temporary folder.
#include "sys/tls.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kx/socket.h"
#include "tests/support/rtsp_peer.hpp"
#include "tests/support/test_ca.hpp"

// posix_spawn below passes this, so s_client inherits the test's environment.
extern char **environ;

namespace {

using kx::tls::Context;
using kx::tls::kMaxBuffered;
using kx::tls::Session;
using kx::tls::State;
using kx::tls::Version;

const char kOpenssl[] = "/usr/bin/openssl";

// A CA, a server certificate for localhost and 127.0.0.1 issued by it, and a second,
// unrelated CA.
class Tls : public ::testing::Test {
protected:
    // Shared by the whole suite: made once in SetUpTestSuite and removed, with its folder, in
    // TearDownTestSuite.
    static std::unique_ptr<kxtest::TestCa> ca;

    static std::string path(const char *name) { return ca->path(name); }

    static void SetUpTestSuite() { ca = std::make_unique<kxtest::TestCa>(); }
    static void TearDownTestSuite() { ca.reset(); }

    void SetUp() override {
        // Without the certificate files every test is skipped, with the reason TestCa gave.
        if (!ca->problem().empty()) GTEST_SKIP() << ca->problem();
        std::string error;
        server = Context::server(path("server.pem"), path("server.key"), &error);
        ASSERT_TRUE(server) << error;
    }
    // Each test must leave the thread's OpenSSL error queue empty, including after failed
    // handshakes.
    void TearDown() override { EXPECT_EQ(ERR_peek_error(), 0u) << "errors left on the thread's queue"; }

    std::unique_ptr<Context> client(const char *ca, bool insecure = false) {
        std::string error;
        // A null ca passes an empty path, which the cases below treat as the system store. With
        // insecure set, the handshake completes despite a wrong CA or name.
        auto c = Context::client(ca ? path(ca) : std::string(), insecure, &error);
        EXPECT_TRUE(c) << error;
        return c;
    }

    std::unique_ptr<Context> server;
};
std::unique_ptr<kxtest::TestCa> Tls::ca;

// Moves output between the two until neither has any.
void pump(Session &a, Session &b) {
    // Takes both sides' output before feeding either, and stops after a round with nothing to
    // move. The 100 rounds bound a pair that never falls quiet.
    for (int round = 0; round < 100; ++round) {
        std::string ab = a.takeOutput(), ba = b.takeOutput();
        if (ab.empty() && ba.empty()) return;
        if (!ab.empty()) b.feed(ab.data(), ab.size());
        if (!ba.empty()) a.feed(ba.data(), ba.size());
    }
    ADD_FAILURE() << "the sessions kept talking";
}

class TlsVersions : public Tls, public ::testing::WithParamInterface<Version> {};

TEST_P(TlsVersions, HandshakeCarriesDataBothWaysAndCloses) {
    auto ctx = client("ca.pem");
    // Caps the client at the parameter's version; the server takes whatever the client offers, as
    // the version check shows.
    ctx->setMaxVersion(GetParam());
    Session c(*ctx, "localhost"), s(*server, "");
    EXPECT_EQ(c.state(), State::handshaking);
    // Written before the handshake, the data waits inside the session and reaches the server
    // during the same pump.
    ASSERT_TRUE(c.write("ping", 4));  // before the handshake: kept until it completes
    pump(c, s);
    ASSERT_EQ(c.state(), State::open) << c.error();
    ASSERT_EQ(s.state(), State::open) << s.error();
    EXPECT_EQ(c.version(), GetParam() == Version::tls12 ? "TLSv1.2" : "TLSv1.3");
    EXPECT_EQ(s.version(), c.version());
    EXPECT_EQ(s.readAll(), "ping");

    std::string big(100000, '\0');
    // 100000 bytes span several TLS records of at most 16 KiB of plaintext each. The varying
    // pattern makes lost or misordered pieces visible.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
    ASSERT_TRUE(s.write(big.data(), big.size()));
    ASSERT_TRUE(s.write("!", 1));
    pump(c, s);
    char first[10];
    // A read of exactly 10 bytes, then readAll for the rest, checks that partial reads lose
    // nothing.
    ASSERT_EQ(c.read(first, sizeof first), sizeof first);
    EXPECT_EQ(std::string(first, 10) + c.readAll(), big + "!");
    EXPECT_EQ(c.readAll(), "");

    // close queues close_notify and refuses later writes. After the pump the server has closed and
    // refuses writes too, and its own close closes the client.
    c.close();
    EXPECT_FALSE(c.write("late", 4));
    pump(c, s);
    EXPECT_EQ(s.state(), State::closed);
    EXPECT_FALSE(s.write("x", 1));
    s.close();
    pump(c, s);
    EXPECT_EQ(c.state(), State::closed);
}
INSTANTIATE_TEST_SUITE_P(, TlsVersions, ::testing::Values(Version::tls12, Version::tls13),
                         [](const auto &info) { return info.param == Version::tls12 ? "Tls12" : "Tls13"; });

TEST_F(Tls, ClientChecksTheCertificateAgainstCaAndName) {
    struct Case {
        const char *host, *ca;
        bool insecure;
        // An empty host asks for no name check, so that case completes. A null ca is expected to
        // fail with the missing-issuer error.
        const char *error;  // "" when the handshake completes
    } cases[] = {
        {"localhost", "ca.pem", false, ""},
        {"127.0.0.1", "ca.pem", false, ""},
        {"", "ca.pem", false, ""},
        {"example.com", "ca.pem", false, "certificate verify failed: hostname mismatch"},
        {"127.0.0.2", "ca.pem", false, "certificate verify failed: IP address mismatch"},
        {"localhost", "other.pem", false, "certificate verify failed: unable to get local issuer certificate"},
        {"localhost", nullptr, false, "certificate verify failed: unable to get local issuer certificate"},
        {"localhost", "other.pem", true, ""},
        {"example.com", nullptr, true, ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.host) + " " + (k.ca ? k.ca : "system store") + (k.insecure ? " insecure" : ""));
        auto ctx = client(k.ca, k.insecure);
        ASSERT_TRUE(ctx);
        Session c(*ctx, k.host), s(*server, "");
        pump(c, s);
        // An empty expected error means the handshake must complete on both sides.
        if (*k.error == '\0') {
            EXPECT_EQ(c.state(), State::open) << c.error();
            EXPECT_EQ(s.state(), State::open) << s.error();
        } else {
            EXPECT_EQ(c.state(), State::failed);
            EXPECT_EQ(c.error(), k.error);
            // The client's failure must send an alert that fails the server within the same pump.
            EXPECT_EQ(s.state(), State::failed) << "the alert did not reach the server";
            EXPECT_FALSE(c.write("x", 1));
        }
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

TEST_F(Tls, ContextsReportUnusableFiles) {
    std::string error;
    EXPECT_FALSE(Context::server(path("missing.pem"), path("server.key"), &error));
    EXPECT_NE(error.find("missing.pem"), std::string::npos) << error;
    // The CA's key does not match the server certificate, and the error must name the offending
    // file.
    EXPECT_FALSE(Context::server(path("server.pem"), path("ca.key"), &error));  // not its key
    EXPECT_NE(error.find("ca.key"), std::string::npos) << error;
    EXPECT_FALSE(Context::client(path("missing.pem"), false, &error));
    EXPECT_NE(error.find("missing.pem"), std::string::npos) << error;
    EXPECT_TRUE(Context::client(path("missing.pem"), true, &error));  // trusts nothing, reads nothing

    std::ifstream chain(path("server.pem")), key(path("server.key"));
    std::string chainPem((std::istreambuf_iterator<char>(chain)), {}), keyPem((std::istreambuf_iterator<char>(key)), {});
    // The same chain and key, given as text in memory, must serve exactly as the files do.
    auto fromPem = Context::serverFromPem(chainPem, keyPem, &error);
    ASSERT_TRUE(fromPem) << error;
    auto ctx = client("ca.pem");
    Session c(*ctx, "localhost"), s(*fromPem, "");
    pump(c, s);
    EXPECT_EQ(c.state(), State::open) << c.error();
    EXPECT_FALSE(Context::serverFromPem(chainPem, "not a key", &error));
    EXPECT_FALSE(error.empty());
}

TEST_F(Tls, GarbageFailsTheServer) {
    std::string record = std::string("\x16\x03\x01\x40\x00", 5) + std::string(0x4000, 'x');  // a huge fake ClientHello
    std::string inputs[] = {
        "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
        std::string("\x16\x03\x01\x00\x05\x01\x00\x00\x01\x00", 10),  // a ClientHello of one byte
        std::string("\x17\x03\x03\x00\x10", 5) + std::string(16, '\0'),  // data before any handshake
        record,
    };
    for (const std::string &in : inputs) {
        Session s(*server, "");
        // Each input fails the server at once, whether it is plain HTTP, a truncated hello, data
        // before the handshake or an oversized record.
        EXPECT_FALSE(s.feed(in.data(), in.size()));
        EXPECT_EQ(s.state(), State::failed);
        EXPECT_FALSE(s.error().empty());
        // At most 7 bytes may wait, room for a single alert record: 5 bytes of header and 2 of
        // alert.
        EXPECT_LE(s.pendingOutput(), 7u);  // an alert at most
        // Once failed, the session refuses every later feed.
        EXPECT_FALSE(s.feed("more", 4));
        EXPECT_EQ(ERR_peek_error(), 0u);
    }
}

TEST_F(Tls, TamperedRecordFailsTheReader) {
    auto ctx = client("ca.pem");
    Session c(*ctx, "localhost"), s(*server, "");
    pump(c, s);
    ASSERT_EQ(c.state(), State::open);
    ASSERT_TRUE(s.write("secret data", 11));
    std::string record = s.takeOutput();
    ASSERT_GT(record.size(), 11u);
    // Flipping one bit near the record's end breaks its authentication, so the client fails and
    // delivers no plaintext.
    record[record.size() - 3] ^= 1;
    EXPECT_FALSE(c.feed(record.data(), record.size()));
    EXPECT_EQ(c.state(), State::failed);
    EXPECT_NE(c.error().find("bad record mac"), std::string::npos) << c.error();
    EXPECT_EQ(c.readAll(), "");
}

TEST_F(Tls, WritesBeyondTheBoundAreRefused) {
    auto ctx = client("ca.pem");
    Session c(*ctx, "localhost"), s(*server, "");
    std::string chunk(64 * 1024, 'a');
    // A single write larger than the bound is refused outright, without queuing any part of it.
    EXPECT_FALSE(c.write(std::string(kMaxBuffered + 1, 'a').data(), kMaxBuffered + 1));
    size_t queued = 0;
    while (c.write(chunk.data(), chunk.size())) queued += chunk.size();
    EXPECT_GT(queued, kMaxBuffered - chunk.size() - 4096);  // the handshake's own bytes count too
    EXPECT_LE(queued, kMaxBuffered);
    pump(c, s);  // the handshake completes and the queue goes out
    ASSERT_EQ(c.state(), State::open) << c.error();
    queued = 0;
    while (c.write(chunk.data(), chunk.size())) queued += chunk.size();
    EXPECT_GT(queued, 0u);
    // After the handshake, the bound applies again to fresh writes.
    EXPECT_LE(queued, kMaxBuffered);
    EXPECT_LE(c.pendingOutput(), kMaxBuffered + 4096);  // record overhead
    c.takeOutput();
    // Taking the output frees room, so a further chunk is accepted.
    EXPECT_TRUE(c.write(chunk.data(), chunk.size())) << "taking the output makes room";
}

TEST_F(Tls, AnUnreadingReceiverHoldsNoMoreThanTheBound) {
    auto ctx = client("ca.pem");
    Session c(*ctx, "localhost"), s(*server, "");
    pump(c, s);
    ASSERT_EQ(c.state(), State::open);
    std::string sent, got, wire;
    std::string chunk(32 * 1024, '\0');
    // The server sends 4 MiB; the client takes only what inputRoom allows and reads nothing
    // until its input is full.
    for (int i = 0; sent.size() < 4 * kMaxBuffered; ++i) {
        // Every 997th byte changes with the round, so chunks differ and reordering would show.
        for (size_t j = 0; j < chunk.size(); j += 997) chunk[j] = static_cast<char>(i + j);
        if (s.write(chunk.data(), chunk.size())) sent += chunk;
        wire += s.takeOutput();
        // Feeds no more than inputRoom allows, so each feed must succeed.
        size_t n = std::min(wire.size(), c.inputRoom());
        ASSERT_TRUE(c.feed(wire.data(), n)) << c.error();
        wire.erase(0, n);
        EXPECT_LE(c.pendingPlain(), kMaxBuffered);
        // inputRoom reaches zero only once the plaintext holds exactly the bound; only then does
        // the client read.
        if (c.inputRoom() == 0) {
            EXPECT_EQ(c.pendingPlain(), kMaxBuffered);
            got += c.readAll();
        }
    }
    // Drains the leftover wire bytes and plaintext. readAll is capped at 100000 bytes per call.
    while (!wire.empty() || c.pendingPlain() > 0) {
        size_t n = std::min(wire.size(), c.inputRoom());
        ASSERT_TRUE(c.feed(wire.data(), n));
        wire.erase(0, n);
        got += c.readAll(100000);
    }
    EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " bytes, or different ones";
    // One feed beyond the bound fails the session instead of growing its buffer.
    EXPECT_FALSE(c.feed(std::string(kMaxBuffered + 1, '\x17').data(), kMaxBuffered + 1));
    EXPECT_EQ(c.state(), State::failed);
}

// openssl s_client, verifying against the test CA, sends "ping" to a server session over a
// loopback connection and prints what comes back.
TEST_F(Tls, OpensslClientOverLoopback) {
    uint16_t port = 0;
    // The port comes back through &port in network order, as the ntohs below shows.
    int listener = kx_Socket_unix_bind__IO(&port, 0, 4);
    ASSERT_GE(listener, 0);
    std::ofstream(path("stdin.txt")) << "ping\n";
    std::string portText = std::to_string(ntohs(port));
    // -verify_return_error makes s_client abort on a verification failure, so a wrong certificate
    // or name ends the test without "pong".
    std::vector<std::string> argv = {kOpenssl, "s_client", "-connect", "127.0.0.1:" + portText, "-CAfile",
                                     path("ca.pem"), "-verify_return_error", "-verify_hostname", "localhost",
                                     "-servername", "localhost", "-quiet"};
    std::vector<char *> args;
    // data() on a non-const string gives the char * that argv needs; argv must outlive the spawn.
    for (std::string &a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Redirects s_client's stdin, stdout and stderr to files in the CA folder.
    posix_spawn_file_actions_addopen(&fa, 0, path("stdin.txt").c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, path("stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, path("stderr.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    int spawned = posix_spawn(&pid, kOpenssl, &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_EQ(spawned, 0);
    // Kills and reaps s_client on every exit from the test, including failed ASSERTs.
    struct Reap {  // the client never outlives the test
        pid_t pid;
        int status = -1;
        bool done = false;
        bool wait(int ms) {
            // Polls every 10 ms for up to ms milliseconds without blocking.
            for (int waited = 0; !done && waited <= ms; waited += 10) {
                if (waitpid(pid, &status, WNOHANG) == pid) done = true;
                else usleep(10000);
            }
            return done;
        }
        ~Reap() {
            if (!done) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
            }
        }
    } reap{pid};

    // The accept waits at most 10 seconds for s_client to connect.
    int fd = kx_Socket_unix_accept(nullptr, nullptr, listener, 0, 10.0);
    close(listener);
    ASSERT_GE(fd, 0);
    Session s(*server, "");
    std::string received;
    bool answered = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline && s.state() != State::failed) {
        // Output is flushed at the top of each round, so handshake replies, then the pong and
        // close_notify, reach the socket before the loop reads or leaves.
        std::string out = s.takeOutput();
        for (size_t sent = 0; sent < out.size();) {
            ssize_t n = send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) break;
            sent += static_cast<size_t>(n);
        }
        if (answered) break;
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[16384];
        // recv takes at most inputRoom bytes, so feed never receives more than the session
        // accepts.
        ssize_t n = recv(fd, buf, std::min(sizeof buf, s.inputRoom()), 0);
        if (n <= 0) break;
        s.feed(buf, static_cast<size_t>(n));
        received += s.readAll();
        // Answers only after the whole line has arrived; close queues close_notify, which the next
        // round sends.
        if (received == "ping\n") {
            EXPECT_TRUE(s.write("pong\n", 5));
            s.close();
            answered = true;
        }
    }
    EXPECT_EQ(received, "ping\n") << s.error();
    // s_client with -quiet ends on close_notify; a time-out leaves Reap to kill it.
    EXPECT_TRUE(reap.wait(10000)) << "s_client did not end after close_notify";
    close(fd);
    std::ifstream out(path("stdout.txt")), err(path("stderr.txt"));
    std::string printed((std::istreambuf_iterator<char>(out)), {}), diag((std::istreambuf_iterator<char>(err)), {});
    // stdout must hold exactly the server's reply; stderr is shown on failure.
    EXPECT_EQ(printed, "pong\n") << diag;
}

}  // namespace
