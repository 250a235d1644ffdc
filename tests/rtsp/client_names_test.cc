// Our RTSP client by host name and over IPv6: it plays our own server (kxserve listening on
// [::]) by rtsp://localhost:PORT/... and by rtsp://[::1]:PORT/..., and GStreamer's RTSP server
// over [::1]; over TLS by name the certificate is checked against the name; a URL whose name
// does not resolve is recorded with the host it names, tried again at the next tick as a
// refused connection is, and the service stops without waiting for anything.
// KX_THREADED: also runs under ThreadSanitizer (the resolver and client threads against the
// test thread).
#include <pthread.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kx/rtspclient.h"
#include "tests/support/client_sink.hpp"
#include "tests/support/kxserve_process.hpp"
#include "tests/support/log_records.hpp"
#include "tests/support/rtsp_peer.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/wait.hpp"

namespace {

const std::string kScript = KX_TEST_SOURCE_DIR "/tests/peers/rtsp_gst_server.py";
const std::string kServe = KX_TEST_BINARY_DIR "/bin/kxserve";

using Capture = kxtest::CaptureShownOnFailure;
using Sink = kxtest::ClientSink;
using std::chrono::milliseconds;

// kxserve on [::] with the known clip live at /cam; its port, 0 when it did not come up.
uint16_t serveOnIpv6(kxtest::KxServe &server) {
    const std::string clip = kxtest::known_clip();
    if (clip.empty()) return 0;
    if (!server.start(kServe, {"--listen", "[::]:0", "--live", "/cam=" + clip + ".h264", "--quiet"})) return 0;
    return server.output().find("listening rtsp://[::]:") != std::string::npos ? server.port() : 0;
}

TEST(ClientNames, PlaysOurServerByNameAndOverIpv6) {
    Capture capture;
    kxtest::KxServe server;
    const uint16_t port = serveOnIpv6(server);
    ASSERT_NE(port, 0) << server.output();
    for (const std::string host : {"localhost", "[::1]"}) {
        const std::string url = "rtsp://" + host + ":" + std::to_string(port) + "/cam";
        SCOPED_TRACE(url);
        Sink sink;
        kxtest::ClientService service("names");
        ASSERT_TRUE(service.add(url, &sink));
        EXPECT_TRUE(sink.wait_taken(10, 15.0)) << "only " << sink.taken_count() << " frames";
    }
    EXPECT_EQ(server.stop(), 0);
}

TEST(ClientNames, PlaysGStreamerOverIpv6) {
    const std::string why = kxtest::gst_peer_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    Capture capture;
    kxtest::RtspPeer peer;
    std::string error;
    ASSERT_TRUE(peer.start(kScript, {"--address", "::"}, &error)) << error;
    const std::string url = "rtsp://[::1]:" + std::to_string(peer.port()) + "/test";
    Sink sink;
    kxtest::ClientService service("names");
    ASSERT_TRUE(service.add(url, &sink));
    EXPECT_TRUE(sink.wait_taken(10, 15.0)) << "only " << sink.taken_count() << " frames";
}

// rtsps:// by name: the certificate is checked against the name. A certificate for another
// name fails as a hostname mismatch (an address would be an IP address mismatch); the one
// for localhost plays.
TEST(ClientNames, TlsChecksTheCertificateAgainstTheName) {
    const std::string why = kxtest::gst_peer_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    kxtest::TestCa ca;
    if (!ca.problem().empty()) GTEST_SKIP() << ca.problem();
    Capture capture;
    kxtest::RtspPeer right, wrong;
    std::string error;
    ASSERT_TRUE(right.start(kScript, {"--tls-cert", ca.certFile(), "--tls-key", ca.keyFile()}, &error)) << error;
    ASSERT_TRUE(wrong.start(kScript, {"--tls-cert", ca.wrongNameCertFile(), "--tls-key", ca.wrongNameKeyFile()},
                            &error))
        << error;
    auto byName = [](const kxtest::RtspPeer &peer) { return "rtsps://localhost:" + std::to_string(peer.port()) + "/test"; };
    Sink plays, refused;
    kxtest::ClientService service("names", 0.5);
    ASSERT_TRUE(service.add(byName(right), &plays, ca.caFile().c_str()));
    ASSERT_TRUE(service.add(byName(wrong), &refused, ca.caFile().c_str()));
    EXPECT_TRUE(plays.wait_taken(10, 15.0)) << "only " << plays.taken_count() << " frames";
    const std::string reason = "TLS error:\"certificate verify failed: hostname mismatch\"";
    EXPECT_TRUE(kxtest::eventually(
        [&] {
            for (const kxtest::LogRecord &r : kxtest::parseRecords(capture.text()))
                if (r.label == "rtspClient_private_client_tls" && r.text.rfind(reason, 0) == 0) return true;
            return false;
        },
        milliseconds(15000), milliseconds(20)));
    service.remove(&refused);
    EXPECT_EQ(refused.offer_count(), 0u);
}

// Records of the client's connect step that name the host it could not resolve.
size_t resolveFailures(kxtest::StdoutCapture &capture, const std::string &host) {
    size_t n = 0;
    for (const kxtest::LogRecord &r : kxtest::parseRecords(capture.text()))
        if (r.label == "rtspClient_private_client_connect" &&
            r.text.rfind("Resolve the host:\"" + host + "\" error:\"", 0) == 0)
            ++n;
    return n;
}

TEST(ClientNames, NameThatDoesNotResolveIsRecordedAndTriedAgainWithoutAHang) {
    Capture capture;
    Sink sink;
    {
        // A short tick: the next attempt comes soon (answered from the resolver's cache).
        kxtest::ClientService service("names", 0.2, 5.0);
        ASSERT_TRUE(service.add("rtsp://name.invalid:8554/cam", &sink));
        EXPECT_TRUE(kxtest::eventually([&] { return resolveFailures(capture, "name.invalid") >= 2; },
                                       milliseconds(20000), milliseconds(20)));
        service.remove(&sink);
        EXPECT_EQ(sink.item->status, RTSPCLIENT_STATUS_IDLE);
        EXPECT_EQ(sink.item->sock, -1);
        EXPECT_GE(sink.item->connectCount, 2u);
    }
    EXPECT_EQ(sink.offer_count(), 0u);
}

}  // namespace
