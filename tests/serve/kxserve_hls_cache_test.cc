// kxserve's HLS behind nginx as a caching reverse proxy, the way many viewers are served from
// one kxserve: a hundred plain players (tests/peers/hls_clients.py) follow the live playlist
// through nginx, every one gets every segment of its run, and kxserve itself answers each
// segment only a few times; its cache and CORS headers reach the players unchanged.
// nginx runs as tests/support/nginx_proxy.hpp sets it up. KX_SERIAL (a hundred players load
// the machine)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "tests/support/kxserve_process.hpp"
#include "tests/support/media_tools.hpp"
#include "tests/support/nginx_proxy.hpp"
#include "tests/support/rtsp_peer.hpp"
#include "tests/support/wait.hpp"

namespace {

using kxtest::KxServe;
using kxtest::NginxProxy;
using std::chrono::milliseconds;

const std::string kServe = std::string(KX_TEST_BINARY_DIR) + "/bin/kxserve";
const std::string kDir = std::string(KX_TEST_BINARY_DIR) + "/peers/kxserve_hls_cache";
const std::string kClients = std::string(KX_TEST_SOURCE_DIR) + "/tests/peers/hls_clients.py";
constexpr int kViewers = 100;

std::string readText(const std::string &path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

struct Fetched {
    int status = 0;
    std::string headers, body;
};

// One GET with curl: status, header lines (lower-cased names) and body.
Fetched fetch(const std::string &url) {
    const std::string out = kxtest::tool_output({"/usr/bin/curl", "-s", "-i", "-m", "20", url}, 30000);
    Fetched f;
    const size_t end = out.find("\r\n\r\n");
    if (end == std::string::npos || out.compare(0, 5, "HTTP/") != 0) return f;
    f.status = atoi(out.c_str() + out.find(' ') + 1);
    f.body = out.substr(end + 4);
    for (size_t at = out.find("\r\n"); at < end; at = out.find("\r\n", at + 2)) {
        const size_t next = out.find("\r\n", at + 2), colon = out.find(':', at + 2);
        if (colon >= next) continue;
        std::string name = out.substr(at + 2, colon - at - 2);
        std::transform(name.begin(), name.end(), name.begin(), ::tolower);
        f.headers += name + ":" + out.substr(colon + 1, next - colon - 1) + "\n";
    }
    return f;
}

bool hasHeader(const Fetched &f, const std::string &name, const std::string &value) {
    return f.headers.find(name + ": " + value + "\n") != std::string::npos;
}

// kxserve_hls_requests_total{kind="KIND"} from the API's /metrics, -1 when it is not there.
long hlsRequests(uint16_t api, const std::string &kind) {
    const std::string body = fetch("http://127.0.0.1:" + std::to_string(api) + "/metrics").body;
    const std::string key = "kxserve_hls_requests_total{kind=\"" + kind + "\"} ";
    const size_t at = body.find(key);
    return at == std::string::npos ? -1 : atol(body.c_str() + at + key.size());
}

// The newest whole segment a media playlist lists ("seg12.m4s"), "" when none.
std::string lastSegment(const std::string &playlist) {
    std::string last;
    const std::regex seg("^seg[0-9]+\\.m4s$");
    size_t from = 0;
    for (size_t nl; (nl = playlist.find('\n', from)) != std::string::npos; from = nl + 1) {
        const std::string line = playlist.substr(from, nl - from);
        if (std::regex_match(line, seg)) last = line;
    }
    return last;
}

class KxServeHlsCache : public ::testing::Test {
protected:
    void SetUp() override {
        if (!NginxProxy::available()) GTEST_SKIP() << NginxProxy::kProgram << " is missing (Debian package nginx)";
        clip_ = kxtest::testsrc_h264(kDir + "/clip.h264");
        ASSERT_FALSE(clip_.empty()) << "could not make the clip with ffmpeg";
        ASSERT_TRUE(server_.start(kServe, {"--listen", "127.0.0.1:0", "--hls", "127.0.0.1:0", "--api", "127.0.0.1:0",
                                           "--live", "/cam=" + clip_, "--quiet"}))
            << server_.output();
        ASSERT_TRUE(kxtest::eventually([&] { return server_.announced("kxserve: hls http://") != 0 &&
                                                     server_.announced("kxserve: api http://") != 0; }))
            << server_.output();
        api_ = server_.announced("kxserve: api http://");
        ASSERT_TRUE(nginx_.start(server_.announced("kxserve: hls http://"))) << nginx_.log();
        base_ = "http://127.0.0.1:" + std::to_string(nginx_.port()) + "/cam/";
        // Through nginx once the first segment is cut (at the second key frame).
        ASSERT_TRUE(kxtest::eventually([&] { return !lastSegment(fetch(base_ + "stream.m3u8").body).empty(); },
                                       milliseconds(20000)))
            << nginx_.log();
    }
    void TearDown() override {
        EXPECT_TRUE(nginx_.stop()) << nginx_.log();
        if (server_.pid() > 0) {
            EXPECT_EQ(server_.stop(), 0) << server_.output();
        }
    }

    std::string clip_, base_;
    KxServe server_;
    NginxProxy nginx_;
    uint16_t api_ = 0;
};

TEST_F(KxServeHlsCache, CacheAndCorsHeadersPassThrough) {
    const std::string segment = lastSegment(fetch(base_ + "stream.m3u8").body);
    ASSERT_FALSE(segment.empty());
    const std::string immutable = "public, max-age=31536000, immutable";
    const struct {
        std::string resource, cacheControl;
    } cases[] = {{"stream.m3u8", "public, max-age=1"}, {"init.mp4", immutable}, {segment, immutable}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.resource);
        const Fetched first = fetch(base_ + c.resource), again = fetch(base_ + c.resource);
        ASSERT_EQ(first.status, 200) << first.headers;
        ASSERT_EQ(again.status, 200) << again.headers;
        EXPECT_TRUE(hasHeader(first, "cache-control", c.cacheControl)) << first.headers;
        EXPECT_TRUE(hasHeader(first, "access-control-allow-origin", "*")) << first.headers;
        if (c.cacheControl == immutable) {
            // Media is kept: the second answer is nginx's own copy, the same bytes.
            EXPECT_TRUE(hasHeader(again, "x-cache-status", "HIT")) << again.headers;
            EXPECT_EQ(again.body, first.body);
            EXPECT_TRUE(hasHeader(again, "cache-control", c.cacheControl)) << again.headers;
        }
    }
}

TEST_F(KxServeHlsCache, HundredViewersGetEverySegmentWhileKxserveAnswersEachAFewTimes) {
    const long segmentsBefore = hlsRequests(api_, "segment");
    const long playlistsBefore = hlsRequests(api_, "playlist");  // blocking reloads included
    ASSERT_GE(segmentsBefore, 0) << "no kxserve_hls_requests_total{kind=\"segment\"} in /metrics";

    const std::string report = nginx_.dir() + "/clients.json";
    const int rc = kxtest::run_process({kxtest::peer_python(), kClients, base_ + "stream.m3u8", "--clients",
                                        std::to_string(kViewers), "--seconds", "12", "--json", report},
                                       90000);
    rapidjson::Document d;
    d.Parse(readText(report).c_str());
    ASSERT_TRUE(d.IsObject() && d.HasMember("totals") && d.HasMember("clients")) << "exit " << rc;
    const auto &totals = d["totals"];
    const auto &clients = d["clients"];
    ASSERT_EQ(clients.Size(), static_cast<unsigned>(kViewers));
    const long distinct = totals["distinct_segments"].GetInt64();
    // 12 s of 2 s segments.
    EXPECT_GE(distinct, 4);
    for (const auto &c : clients.GetArray()) {
        SCOPED_TRACE("client " + std::to_string(c["client"].GetInt()));
        ASSERT_EQ(c["errors"].Size(), 0u) << c["errors"][0].GetString();
        EXPECT_EQ(c["gaps"].Size(), 0u);
        ASSERT_TRUE(c["first_msn"].IsInt64() && c["last_msn"].IsInt64());
        const long got = c["segments"].GetInt64();
        EXPECT_EQ(got, c["last_msn"].GetInt64() - c["first_msn"].GetInt64() + 1);
        // Viewers started within a moment of each other and stopped together: each saw all but
        // the segments at the very ends.
        EXPECT_GE(got, distinct - 2);
        EXPECT_GE(c["inits"].GetInt(), 1);
        // Each blocking reload brought the segment it asked for: one playlist per segment, plus
        // the first one and the one in flight at the end.
        EXPECT_LE(c["playlists"].GetInt64(), got + 2);
    }
    EXPECT_EQ(rc, 0);

    // kxserve answered each segment at most a few times (nginx asked once, then served its copy)
    // and at least the ones the viewers saw that nginx did not hold yet.
    const long segmentsAtOrigin = hlsRequests(api_, "segment") - segmentsBefore;
    EXPECT_LE(segmentsAtOrigin, 3 * distinct);
    EXPECT_GE(segmentsAtOrigin, distinct - 1);
    EXPECT_GE(totals["segments"].GetInt64(), static_cast<int64_t>(kViewers) * (distinct - 2));
    // Playlists too: one blocking reload per segment and key reaches kxserve, not one per viewer.
    const long playlistsAtOrigin = hlsRequests(api_, "playlist") - playlistsBefore;
    EXPECT_LE(playlistsAtOrigin * 10, totals["playlists"].GetInt64());
    EXPECT_TRUE(nginx_.running()) << nginx_.log();
}

}  // namespace
