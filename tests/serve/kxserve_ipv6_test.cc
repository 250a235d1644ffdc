// kxserve listening on [::]: ffprobe plays it over IPv6 ([::1]) and over IPv4 (127.0.0.1) on
// the one port, and the API's session list shows an IPv4 client as the plain IPv4 address it
// connected from, not in its IPv4-mapped IPv6 form.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "tests/support/kxserve_process.hpp"
#include "tests/support/media_tools.hpp"
#include "tests/support/rtsp_loopback_client.hpp"
#include "tests/support/wait.hpp"

namespace {

using std::chrono::milliseconds;

const std::string kBin = KX_TEST_BINARY_DIR;
const std::string kServe = kBin + "/bin/kxserve";

// Runs ffprobe over RTSP with TCP transport and returns its CSV output, one "codec,width,height"
// line per stream, so the 320x240 H.264 clip gives "h264,320,240\n".
std::string probe(const std::string &url) {
    return kxtest::tool_output({"/usr/bin/ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-show_entries",
                                "stream=codec_name,width,height", "-of", "csv=p=0", url},
                               30000);
}

// DESCRIBE, SETUP of the video track and PLAY of path, and the first interleaved bytes.
bool play(kxtest::LoopbackClient &c, uint16_t port, const std::string &path) {
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + path;
    // Builds one request: the method line, CSeq, any extra header lines (each already ending in
    // CRLF), then the blank line that ends the headers.
    auto req = [&](const std::string &m, int cseq, const std::string &extra = "") {
        return m + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra + "\r\n";
    };
    // Each step short-circuits, so a failed send or a reply without " 200 " stops before the next
    // request; PLAY gets a 10 s wait for its answer.
    return c.connect(port) && c.send(req("DESCRIBE " + url, 1)) && c.answer().find(" 200 ") != std::string::npos &&
           c.send(req("SETUP " + url + "/track0", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")) &&
           c.answer().find(" 200 ") != std::string::npos && c.send(req("PLAY " + url, 3)) &&
           c.answer(10000).find(" 200 ") != std::string::npos && !c.interleaved(100, 10000).empty();
}

TEST(KxServeIpv6, ServesBothFamiliesOnOnePortAndListsIpv4ClientsAsIpv4) {
    const std::string clip = kxtest::testsrc_h264(kBin + "/peers/kxserve_ipv6/clip.h264");
    ASSERT_FALSE(clip.empty());
    kxtest::KxServe server;
    // Port 0 lets the server pick both the RTSP and the API port; "[::]" is the IPv6 wildcard,
    // which must also accept IPv4.
    ASSERT_TRUE(server.start(kServe, {"--listen", "[::]:0", "--live", "/cam=" + clip, "--api", "0", "--quiet"}));
    ASSERT_NE(server.output().find("kxserve: listening rtsp://[::]:"), std::string::npos) << server.output();
    // Polls every 10 ms for up to 20 s until the API line is announced.
    ASSERT_TRUE(kxtest::eventually([&] { return server.announced("kxserve: api http://") != 0; }, milliseconds(20000),
                                   milliseconds(10)))
        << server.output();
    const uint16_t port = server.port(), api = server.announced("kxserve: api http://");

    // Same port over both families, so one listening socket must serve both.
    EXPECT_EQ(probe("rtsp://[::1]:" + std::to_string(port) + "/cam"), "h264,320,240\n");
    EXPECT_EQ(probe("rtsp://127.0.0.1:" + std::to_string(port) + "/cam"), "h264,320,240\n");

    kxtest::LoopbackClient viewer;
    // The viewer keeps playing, so its session is still listed when the API is queried.
    ASSERT_TRUE(play(viewer, port, "/cam"));
    sockaddr_in self{};
    socklen_t len = sizeof self;
    ASSERT_EQ(getsockname(viewer.fd(), reinterpret_cast<sockaddr *>(&self), &len), 0);
    const std::string peer = "127.0.0.1:" + std::to_string(ntohs(self.sin_port));

    const std::string body = kxtest::tool_output(
        {"/usr/bin/curl", "-s", "-m", "10", "http://127.0.0.1:" + std::to_string(api) + "/v1/sessions"}, 15000);
    rapidjson::Document d;
    d.Parse(body.c_str());
    ASSERT_TRUE(d.IsObject() && d.HasMember("sessions") && d["sessions"].IsArray()) << body;
    int listed = 0;
    // Counts entries whose peer matches exactly; the test expects exactly one.
    for (const auto &e : d["sessions"].GetArray())
        if (e.HasMember("peer") && e["peer"].IsString() && e["peer"].GetString() == peer) ++listed;
    EXPECT_EQ(listed, 1) << "no session of " << peer << " in " << body;
    // Any "ffff" in the body would show an IPv4-mapped form such as ::ffff:127.0.0.1.
    EXPECT_EQ(body.find("ffff"), std::string::npos) << body;
    EXPECT_EQ(server.stop(), 0);
}

}  // namespace
