// The RTSP client over TLS (rtsps://). The link under the client on a socket pair against an
// in-process TLS server: plaintext left in the session is read on without new socket input,
// records the socket does not take go out later and nothing is lost, a refused certificate
// fails the read with one record, answers (redirects among them) are read through the
// session. Against GStreamer's RTSPS server (tests/peers/rtsp_gst_server.py --tls-cert): the
// known clip arrives as it does over plain RTSP, refused certificates never deliver and say
// why, insecure items play from any server, Basic and Digest log in, a held frame resumes, a
// plain server's redirect to rtsps:// is followed with TLS, and kxplay's --ca and --insecure.
// KX_THREADED: also runs under ThreadSanitizer (the client thread against the test thread).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kx/rtspclient.h"
#include "rtsp/client/item.hpp"
#include "rtsp/client/link.hpp"
#include "sys/tls.hpp"
#include "tests/support/log_records.hpp"
#include "tests/support/client_sink.hpp"
#include "tests/support/rtsp_peer.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/support/stdout_capture.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/wait.hpp"

extern char **environ;

namespace {

using namespace std::chrono_literals;
using kx::tls::Context;
using kx::tls::Session;
using kx::tls::State;

const std::string kScript = KX_TEST_SOURCE_DIR "/tests/peers/rtsp_gst_server.py";
const std::string kKxplay = KX_TEST_BINARY_DIR "/bin/kxplay";
constexpr const char *kTlsLabel = "rtspClient_private_client_tls";
constexpr const char *kNoIssuer = "certificate verify failed: unable to get local issuer certificate";

// Frames of the known clip (kxtest::known_clip: 2 s at 25 frames/s).
constexpr size_t kClipFrames = 50;
struct Capture : kxtest::CaptureShownOnFailure {
    // The TLS records written so far whose reason is why (any reason when null).
    size_t tlsRecords(const char *why) {
        size_t n = 0;
        for (const kxtest::LogRecord &r : kxtest::parseRecords(text()))
            if (r.label == kTlsLabel &&
                (why == nullptr || r.text.rfind("TLS error:\"" + std::string(why) + "\",sock=", 0) == 0))
                ++n;
        return n;
    }
};

// The test CA's files, made once for the program.
const kxtest::TestCa &testCa() {
    static kxtest::TestCa ca;
    return ca;
}

// ---- the link on a socket pair ----------------------------------------------------------

// An rtsps:// item whose socket is one end of a socket pair; the test plays the server on the
// other end with a TLS session of its own.
class TlsLink : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!testCa().problem().empty()) GTEST_SKIP() << testCa().problem();
        std::string error;
        serverContext_ = Context::server(testCa().certFile(), testCa().keyFile(), &error);
        ASSERT_TRUE(serverContext_) << error;
        clientContext_ = Context::client(testCa().caFile(), false, &error);
        ASSERT_TRUE(clientContext_) << error;
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds_), 0);
        item_ = rtspClient_item_new__IO(htonl(0x7f000001), 322, nullptr, nullptr, "/cam", nullptr, nullptr);
        ASSERT_NE(item_, nullptr);
        item_->sock = fds_[0];
        kx::rtsp::impl(item_).tls = true;
        server_ = std::make_unique<Session>(*serverContext_, "");
    }
    void TearDown() override {
        if (item_ != nullptr) rtspClient_item_delete__OI(item_);  // closes fds_[0]
        if (fds_[1] >= 0) close(fds_[1]);
        EXPECT_EQ(ERR_peek_error(), 0u) << "errors left on the thread's queue";
    }

    // The server side: takes what reached its socket into its session and writes the session's
    // records back. What it decrypted is added to received.
    void serve() {
        char buf[16384];
        ssize_t n;
        while (server_->inputRoom() > 0 && (n = recv(fds_[1], buf, std::min(sizeof buf, server_->inputRoom()), 0)) > 0)
            server_->feed(buf, static_cast<size_t>(n));
        received += server_->readAll();
        std::string out = server_->takeOutput();
        for (size_t at = 0; at < out.size();) {
            ssize_t w = send(fds_[1], out.data() + at, out.size() - at, MSG_NOSIGNAL);
            if (w > 0) {
                at += static_cast<size_t>(w);
            } else {
                pollfd p{fds_[1], POLLOUT, 0};
                ASSERT_EQ(poll(&p, 1, 2000), 1) << "the item's end takes nothing";
            }
        }
    }
    // Runs the handshake: the item's records out, the server's in, until both are open.
    void handshake() {
        for (int round = 0; round < 20 && !(clientOpen() && server_->state() == State::open); ++round) {
            bool wouldBlock = false;
            ASSERT_EQ(kx::rtsp::writeSome(item_, nullptr, 0, &wouldBlock), 0);
            serve();
            char none[1];
            iovec v{none, sizeof none};
            ASSERT_EQ(kx::rtsp::readSome(item_, &v, 1, nullptr), -1) << "no plaintext during the handshake";
            ASSERT_EQ(errno, EAGAIN);
        }
        ASSERT_TRUE(clientOpen());
        ASSERT_EQ(server_->state(), State::open) << server_->error();
    }
    bool clientOpen() const { return session().state() == State::open; }
    Session &session() const { return *kx::rtsp::impl(item_).link.session; }
    // Bytes waiting in the item's end of the socket pair.
    bool socketHoldsInput() const {
        char c;
        return recv(fds_[0], &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
    }
    void startTls(Context &context) { kx::rtsp::startTls(item_, context); }

    std::unique_ptr<Context> serverContext_, clientContext_;
    std::unique_ptr<Session> server_;
    rtspClient_item *item_ = nullptr;
    int fds_[2] = {-1, -1};
    std::string received;
};

std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + i / 977);
    return s;
}

// The session decrypts more than one small read takes: the rest comes out of the session with
// the socket already empty (no edge would announce it), and only the read that takes the last
// of it calls the connection drained.
TEST_F(TlsLink, PlaintextLeftInTheSessionIsReadWithoutNewSocketInput) {
    startTls(*clientContext_);
    handshake();
    if (HasFatalFailure()) return;
    const std::string sent = pattern(20000);
    ASSERT_TRUE(server_->write(sent.data(), sent.size()));
    serve();

    std::string got;
    std::vector<bool> drained;
    for (int reads = 0; reads < 100; ++reads) {
        char buf[1000];
        iovec v[2] = {{buf, 300}, {buf + 300, 700}};
        bool d = false;
        ssize_t n = kx::rtsp::readSome(item_, v, 2, &d);
        if (n < 0) {
            EXPECT_EQ(errno, EAGAIN);
            break;
        }
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<size_t>(n));
        drained.push_back(d);
        if (got.size() == 1000) {
            EXPECT_FALSE(socketHoldsInput()) << "the first read took the records";
        }
    }
    EXPECT_EQ(got, sent);
    ASSERT_EQ(drained.size(), 20u);
    for (size_t i = 0; i + 1 < drained.size(); ++i) EXPECT_FALSE(drained[i]) << "read " << i;
    EXPECT_TRUE(drained.back());
}

// A socket that takes little: records wait in the link (and ask for writability) while the
// item takes no more plaintext, and go out once the server reads; nothing is lost.
TEST_F(TlsLink, RecordsTheSocketDoesNotTakeGoOutLater) {
    int small = 4096;
    setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(fds_[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    startTls(*clientContext_);
    handshake();
    if (HasFatalFailure()) return;
    const std::string data = pattern(300000);
    size_t taken = 0;
    int blocked = 0;
    for (int rounds = 0; rounds < 100000 && (taken < data.size() || kx::rtsp::linkOutput(item_)); ++rounds) {
        bool wouldBlock = false;
        ssize_t n = kx::rtsp::writeSome(item_, data.data() + taken, data.size() - taken, &wouldBlock);
        ASSERT_GE(n, 0);
        taken += static_cast<size_t>(n);
        if (wouldBlock) {
            ++blocked;
            ASSERT_TRUE(kx::rtsp::linkOutput(item_));
            // Blocked with records waiting: nothing more is taken until they are out.
            bool again = false;
            ASSERT_EQ(kx::rtsp::writeSome(item_, data.data() + taken, data.size() - taken, &again), 0);
            ASSERT_TRUE(again);
            serve();
        }
    }
    serve();
    EXPECT_GT(blocked, 0) << "the socket never refused";
    EXPECT_FALSE(kx::rtsp::linkOutput(item_));
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data);
}

// A certificate the item does not trust: the read fails with one record naming the server and
// the reason, and the server hears the alert.
TEST_F(TlsLink, RefusedCertificateFailsTheReadWithOneRecord) {
    std::string error;
    auto other = Context::client(testCa().otherCaFile(), false, &error);
    ASSERT_TRUE(other) << error;
    startTls(*other);
    Capture capture;
    bool wouldBlock = false;
    ASSERT_EQ(kx::rtsp::writeSome(item_, nullptr, 0, &wouldBlock), 0);  // the client hello
    serve();
    char buf[64];
    iovec v{buf, sizeof buf};
    EXPECT_EQ(kx::rtsp::readSome(item_, &v, 1, nullptr), kx::rtsp::kLinkFailed);
    serve();
    EXPECT_EQ(server_->state(), State::failed) << "no alert reached the server";
    std::vector<kxtest::LogRecord> records;
    for (const kxtest::LogRecord &r : kxtest::parseRecords(capture.text()))
        if (r.kind == 'E') records.push_back(r);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].label, kTlsLabel);
    EXPECT_EQ(records[0].text, "TLS error:\"" + std::string(kNoIssuer) + "\",sock=" + std::to_string(fds_[0]) +
                                   ",server:\"127.0.0.1:322/cam\".");
}

// Answers come through the session; a redirect is followed to rtsps:// (with its port, or
// 322) but never from TLS to plain rtsp://.
TEST_F(TlsLink, RedirectsReadThroughTheSession) {
    struct Case {
        const char *location;
        int result;
        const char *address;
        uint16_t port;
    } cases[] = {
        {"rtsps://127.0.0.2:8443/moved", -127, "127.0.0.2", 8443},
        {"rtsps://127.0.0.3/moved", -127, "127.0.0.3", 322},
        {"rtsp://127.0.0.4:8554/moved", -2, "127.0.0.1", 322},
    };
    startTls(*clientContext_);
    handshake();
    if (HasFatalFailure()) return;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.location);
        Capture capture;
        item_->ipv4 = htonl(0x7f000001);
        item_->port = 322;
        kx::rtsp::impl(item_).tls = true;
        kx::rtsp::impl(item_).recvLen = 0;
        item_->status = RTSPCLIENT_STATUS_DESCRIBE_WAIT;
        std::string answer =
            "RTSP/1.0 301 Moved Permanently\r\nCSeq: 2\r\nLocation: " + std::string(c.location) + "\r\n\r\n";
        ASSERT_TRUE(server_->write(answer.data(), answer.size()));
        serve();
        EXPECT_EQ(kx::rtsp::recvAnswer(item_, 0), c.result);
        in_addr a{item_->ipv4};
        EXPECT_STREQ(inet_ntoa(a), c.address);
        EXPECT_EQ(item_->port, c.port);
        EXPECT_TRUE(kx::rtsp::impl(item_).tls);
        if (c.result == -127) {
            EXPECT_STREQ(item_->path, "/moved");
        } else {
            EXPECT_NE(capture.text().find("Refuse the redirect"), std::string::npos);
        }
    }
}

// ---- the C API's options ----------------------------------------------------------------

TEST(RtspClientTlsOptions, SetBeforeTheItemIsAdded) {
    if (!testCa().problem().empty()) GTEST_SKIP() << testCa().problem();
    Capture capture;
    rtspClient_item *item = rtspClient_item_new_byURL__IO("rtsps://127.0.0.1/cam", nullptr, nullptr);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->port, 322);
    EXPECT_TRUE(kx::rtsp::impl(item).tls);
    struct Case {
        std::string caFile;
        unsigned char insecure;
        int result;
    } cases[] = {
        {testCa().caFile(), 0, 1},
        {"", 0, 1},  // the system's store
        {"", 1, 1},
        {testCa().dir() + "/missing.pem", 0, -1},
        {testCa().keyFile(), 0, -1},  // PEM, but no certificate in it
        {testCa().dir() + "/missing.pem", 1, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.caFile + (c.insecure ? " insecure" : ""));
        EXPECT_EQ(rtspClient_item_tls_set(item, c.caFile.c_str(), c.insecure), c.result);
        if (c.result == 1) {
            EXPECT_EQ(kx::rtsp::impl(item).caFile, c.caFile);
            EXPECT_EQ(kx::rtsp::impl(item).insecure, c.insecure != 0);
        }
    }
    EXPECT_EQ(rtspClient_item_tls_set(nullptr, nullptr, 0), -1);
    EXPECT_EQ(rtspClient_item_tls_set(item, nullptr, 0), 1);
    EXPECT_EQ(kx::rtsp::impl(item).caFile, "");
    // Added: the service's thread owns the item's options now.
    rtspClient *client = rtspClient_new__IO("tls-options", nullptr, pthread_self(), nullptr);
    ASSERT_NE(client, nullptr);
    ASSERT_EQ(rtspClient_add_item__OI_2(client, item), 1);
    EXPECT_EQ(rtspClient_item_tls_set(item, testCa().caFile().c_str(), 0), -1);
    EXPECT_EQ(rtspClient_remove_item__IO_2(client, item), 1);
    EXPECT_EQ(rtspClient_item_tls_set(item, testCa().caFile().c_str(), 0), 1);
    rtspClient_item_delete__OI(item);
    rtspClient_delete__OI(client);
}

// ---- against GStreamer's RTSPS server ---------------------------------------------------

using Frame = kxtest::ClientFrame;
using Sink = kxtest::ClientSink;

// One client service named "tls" with its items.
struct Service : kxtest::ClientService {
    explicit Service(double tick = 0) : ClientService("tls", tick) {}
};

class GstTls : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = kxtest::gst_peer_unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
        if (!testCa().problem().empty()) GTEST_SKIP() << testCa().problem();
    }
    // A live server with the test CA's certificate for 127.0.0.1 (or the given one).
    void start(kxtest::RtspPeer &server, std::vector<std::string> args, const std::string &cert = testCa().certFile(),
               const std::string &key = testCa().keyFile()) {
        args.insert(args.end(), {"--tls-cert", cert, "--tls-key", key});
        std::string error;
        ASSERT_TRUE(server.start(kScript, args, &error)) << error;
        ASSERT_EQ(server.url().rfind("rtsps://", 0), 0u) << server.url();
    }
};

// The clip played once per session, until no frame came for a second.
std::vector<Frame> wholeClip(Sink &sink) {
    EXPECT_TRUE(sink.wait_taken(1, 10.0)) << "no frame";
    for (size_t seen = 0; seen != sink.taken_count();) {
        seen = sink.taken_count();
        std::unique_lock<std::mutex> lock(sink.m);
        sink.cv.wait_for(lock, 1s, [&] { return sink.taken.size() > seen; });
    }
    std::lock_guard<std::mutex> lock(sink.m);
    return sink.taken;
}

TEST_F(GstTls, ClipArrivesAsOverPlainRtsp) {
    Capture capture;
    std::string clip = kxtest::known_clip();
    ASSERT_FALSE(clip.empty()) << "cannot make the clip";
    kxtest::RtspPeer plain, secure;
    std::string error;
    ASSERT_TRUE(plain.start(kScript, {"--source", "file", "--clip", clip}, &error)) << error;
    start(secure, {"--source", "file", "--clip", clip});
    if (HasFatalFailure()) return;
    Sink overTls, overTcp;
    Service service;
    ASSERT_TRUE(service.add(secure.url(), &overTls, testCa().caFile().c_str()));
    ASSERT_TRUE(service.add(plain.url(), &overTcp));
    std::vector<Frame> tls = wholeClip(overTls), tcp = wholeClip(overTcp);
    ASSERT_EQ(tcp.size(), kClipFrames);
    ASSERT_EQ(tls.size(), tcp.size());
    for (size_t i = 0; i < tls.size(); ++i) {
        EXPECT_EQ(tls[i].index, i);
        EXPECT_EQ(tls[i].connects, 1u) << "frame " << i << " after a reconnection";
        if (tls[i].data != tcp[i].data) {
            ADD_FAILURE() << "frame " << i << " differs (" << tls[i].data.size() << " bytes, plain "
                          << tcp[i].data.size() << ")";
            break;
        }
    }
}

struct Refusal {
    const char *name;
    bool wrongNameCert;  // the server shows the certificate issued for another name
    const char *trust;   // "ca", "other" or "system"
    const char *reason;
};

const Refusal kRefusals[] = {
    {"UnrelatedCa", false, "other", kNoIssuer},
    {"SystemStore", false, "system", kNoIssuer},
    {"WrongName", true, "ca", "certificate verify failed: IP address mismatch"},
};

void PrintTo(const Refusal &r, std::ostream *os) {
    *os << r.name;
}

class GstTlsRefusals : public GstTls, public ::testing::WithParamInterface<Refusal> {};

// Beside the refused item an insecure one plays from the same server. The refused one gets no
// frame, and each of its connections ends with one record saying why.
TEST_P(GstTlsRefusals, RefusedCertificateNeverDelivers) {
    const Refusal &r = GetParam();
    Capture capture;
    kxtest::RtspPeer server;
    if (r.wrongNameCert)
        start(server, {}, testCa().wrongNameCertFile(), testCa().wrongNameKeyFile());
    else
        start(server, {});
    if (HasFatalFailure()) return;
    const std::string trust = std::string(r.trust) == "ca"      ? testCa().caFile()
                              : std::string(r.trust) == "other" ? testCa().otherCaFile()
                                                                : std::string();
    Sink refused, insecure;
    Service service(0.5);
    ASSERT_TRUE(service.add(server.url(), &refused, trust.c_str()));
    ASSERT_TRUE(service.add(server.url(), &insecure, nullptr, 1));
    EXPECT_TRUE(insecure.wait_taken(25, 10.0)) << "only " << insecure.taken_count() << " frames without a check";
    ASSERT_TRUE(kxtest::eventually([&] { return capture.tlsRecords(r.reason) >= 2; }, 10s)) << "no record saying why";
    service.remove(&refused);
    EXPECT_EQ(refused.offer_count(), 0u);
    // A connection removed in its handshake has not failed yet.
    const size_t records = capture.tlsRecords(r.reason), connects = refused.item->connectCount;
    EXPECT_TRUE(records == connects || records + 1 == connects)
        << records << " records, " << connects << " connections";
    EXPECT_EQ(capture.tlsRecords(nullptr), records) << "a record with another reason";
}

INSTANTIATE_TEST_SUITE_P(Peer, GstTlsRefusals, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal> &info) { return std::string(info.param.name); });

class GstTlsLogins : public GstTls, public ::testing::WithParamInterface<const char *> {};

// The credentials of the URL answer the server's challenge inside the session, and a wrong
// password still never plays.
TEST_P(GstTlsLogins, CredentialsInTheUrlLogIn) {
    Capture capture;
    kxtest::RtspPeer server;
    start(server, {"--auth", GetParam(), "--user", "user", "--password", "secret"});
    if (HasFatalFailure()) return;
    Sink admitted, refused;
    Service service;
    ASSERT_TRUE(service.add(server.url_with("user", "wrong"), &refused, testCa().caFile().c_str()));
    ASSERT_TRUE(service.add(server.url_with("user", "secret"), &admitted, testCa().caFile().c_str()));
    EXPECT_TRUE(admitted.wait_taken(25, 10.0)) << "only " << admitted.taken_count() << " frames";
    EXPECT_EQ(refused.offer_count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Peer, GstTlsLogins, ::testing::Values("basic", "digest"),
                         [](const ::testing::TestParamInfo<const char *> &info) { return std::string(info.param); });

// The callback holds a frame back for a while: the same frame is offered again, and reception
// then goes on where it stopped (the records that came meanwhile wait in the socket and in
// the session) on the same connection.
TEST_F(GstTls, HeldFrameResumesOnTheSameConnection) {
    Capture capture;
    kxtest::RtspPeer server;
    start(server, {});
    if (HasFatalFailure()) return;
    Sink sink;
    double holdUntil = 0;  // guarded by sink.m
    sink.answer = [&](const Frame &) -> signed char {
        if (sink.taken.size() < 10) return 1;
        if (holdUntil == 0) holdUntil = kxtest::peer_now() + 0.8;
        return kxtest::peer_now() < holdUntil ? 2 : 1;
    };
    Service service;
    ASSERT_TRUE(service.add(server.url(), &sink, testCa().caFile().c_str()));
    ASSERT_TRUE(sink.wait_taken(40, 15.0)) << "only " << sink.taken_count() << " frames";
    std::lock_guard<std::mutex> lock(sink.m);
    size_t held = 0;
    while (held < sink.offers.size() && sink.offers[held].answer != 2) ++held;
    ASSERT_LT(held, sink.offers.size()) << "never held";
    EXPECT_EQ(sink.taken[10].index, sink.offers[held].index);
    EXPECT_TRUE(sink.taken[10].data == sink.offers[held].data);
    for (size_t i = 1; i < sink.taken.size(); ++i) {
        ASSERT_EQ(sink.taken[i].index, sink.taken[i - 1].index + 1) << "frame " << i;
        ASSERT_EQ(sink.taken[i].connects, 1u) << "frame " << i << " after a reconnection";
    }
}

// A plain server redirects the DESCRIBE to the RTSPS server: the item follows with TLS.
TEST_F(GstTls, RedirectToRtspsIsFollowedWithTls) {
    Capture capture;
    kxtest::RtspPeer server;
    start(server, {});
    if (HasFatalFailure()) return;
    kxtest::ScriptedServer first([&](kxtest::ScriptedPeer &c) {
        std::string req = c.message();
        c.send("RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: DESCRIBE, SETUP, PLAY\r\n\r\n");
        req = c.message();
        c.send("RTSP/1.0 302 Found\r\nCSeq: 2\r\nLocation: " + server.url() + "\r\n\r\n");
        c.closedByPeer(3.0);
    });
    Sink sink;
    Service service;
    ASSERT_TRUE(
        service.add("rtsp://127.0.0.1:" + std::to_string(first.port()) + "/cam", &sink, testCa().caFile().c_str()));
    EXPECT_TRUE(sink.wait_taken(10, 10.0)) << "only " << sink.taken_count() << " frames";
    service.remove(&sink);
    EXPECT_EQ(first.connections(), 1);
    EXPECT_EQ(sink.item->port, server.port());
    EXPECT_TRUE(kx::rtsp::impl(sink.item).tls);
}

// kxplay trusts the system's store, --ca's file, or with --insecure nothing; a CA file that
// cannot be read stops it before it plays.
TEST_F(GstTls, KxplayTrustOptions) {
    ASSERT_EQ(access(kKxplay.c_str(), X_OK), 0) << kKxplay << " is not built";
    kxtest::RtspPeer server;
    start(server, {});
    if (HasFatalFailure()) return;
    struct Case {
        const char *name;
        std::vector<std::string> options;
        int status;
        bool plays;
        const char *reason;  // in the log when refused
    } cases[] = {
        {"ca", {"--ca", testCa().caFile()}, 0, true, nullptr},
        {"insecure", {"--insecure"}, 0, true, nullptr},
        {"system store", {}, 1, false, kNoIssuer},
        {"unrelated ca", {"--ca", testCa().otherCaFile()}, 1, false, kNoIssuer},
        {"missing ca file", {"--ca", testCa().dir() + "/missing.pem"}, 2, false, nullptr},
    };
    const std::string out = testCa().path("kxplay.out"), log = testCa().path("kxplay.log");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(log.c_str());
        std::vector<std::string> argv = {kKxplay, "--frames", "10", "--timeout", "3", "--log", log};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.push_back(server.url());
        EXPECT_EQ(kxtest::run_process(argv, 30000, out.c_str()), c.status);
        std::ifstream in(out);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(text.str().find("kxplay: 10 frames in") != std::string::npos, c.plays) << text.str();
        if (c.reason != nullptr) {
            std::ifstream records(log);
            std::stringstream logText;
            logText << records.rdbuf();
            EXPECT_NE(logText.str().find(std::string("TLS error:\"") + c.reason), std::string::npos);
        }
    }
}

}  // namespace
