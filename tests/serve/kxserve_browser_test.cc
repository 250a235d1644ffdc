// kxserve's web listener played by a real browser: headless Chromium (tests/peers/browser.py)
// opens the player page of a live path and of a recorded Matroska file, hls.js plays them
// over MSE, and the page's own account (window.kxState) must show the stream time advancing
// with no error, and the live path within two seconds of the program date-time. Each page is
// played straight from kxserve and through nginx as a caching proxy (tests/support/
// nginx_proxy.hpp), where the live path's latency must hold as well. KX_SERIAL
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "tests/support/kxserve_process.hpp"
#include "tests/support/media_tools.hpp"
#include "tests/support/nginx_proxy.hpp"
#include "tests/support/wait.hpp"

namespace {

using kxtest::KxServe;
using kxtest::NginxProxy;

const std::string kBin = KX_TEST_BINARY_DIR;
const std::string kSource = KX_TEST_SOURCE_DIR;
const std::string kServe = kBin + "/bin/kxserve";
const std::string kDir = kBin + "/peers/kxserve_browser";
const std::string kChromium = "/usr/bin/chromium";
const std::string kHlsJs = kSource + "/web/node_modules/hls.js/dist/hls.min.js";
constexpr double kRecordedSeconds = 10.0;

// Live: 4 s of 320x240 x264 at 25 frames/s (an IDR frame every second) with AAC at 48 kHz,
// looped by the server. Recorded: day/cam.mkv under the root, 10 s of x264 + AAC.
struct Media {
    std::string video = kDir + "/clip.h264", audio = kDir + "/a48m.aac", root = kDir + "/root";
    std::string recorded = root + "/day/cam.mkv";
    bool ok = kxtest::ffmpeg_once(video, {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "4", "-c:v",
                                          "libx264", "-g", "25", "-bf", "0", "-pix_fmt", "yuv420p", "-f", "h264"}) &&
              kxtest::ffmpeg_once(audio, {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "4", "-ac",
                                          "1", "-c:a", "aac", "-f", "adts"}) &&
              kxtest::run_process({"/bin/bash", kSource + "/tests/peers/make_mkv_clip.sh", recorded, "320x240", "25",
                                   "10", "25"},
                                  300000) == 0;
};

const Media &media() {
    static Media m;
    return m;
}

struct Watched {
    int status = -1;
    std::string text;
    rapidjson::Document summary;
};

// browser.py watch on url; its summary parsed. coreutils' timeout stops it with SIGTERM (it
// then kills its Chromium) should it ever overrun its own bound.
Watched watch(const std::string &url, std::vector<std::string> options) {
    std::vector<std::string> argv{"/usr/bin/timeout", "-k", "5", "90", "/usr/bin/python3",
                                  kSource + "/tests/peers/browser.py", "watch", url, "--timeout", "60"};
    argv.insert(argv.end(), options.begin(), options.end());
    Watched w;
    w.text = kxtest::tool_output(argv, 100000, &w.status);
    w.summary.Parse(w.text.c_str());
    return w;
}

// How the browser reaches kxserve's web listener.
enum class Route { Direct, ThroughNginx };
void PrintTo(Route r, std::ostream *os) { *os << (r == Route::Direct ? "Direct" : "ThroughNginx"); }

class KxserveBrowser : public ::testing::TestWithParam<Route> {
protected:
    void SetUp() override {
        if (access(kChromium.c_str(), X_OK) != 0) GTEST_SKIP() << kChromium << " is not installed";
        if (GetParam() == Route::ThroughNginx && !NginxProxy::available())
            GTEST_SKIP() << NginxProxy::kProgram << " is missing (Debian package nginx)";
        ASSERT_EQ(access(kHlsJs.c_str(), R_OK), 0) << kHlsJs << " is missing: ./run deps installs it";
        ASSERT_TRUE(media().ok);
        ASSERT_TRUE(server_.start(kServe, {"--listen", "127.0.0.1:0", "--hls", "127.0.0.1:0", "--hls-js", kHlsJs,
                                           "--live", "/cam=" + media().video + "," + media().audio, "--root",
                                           media().root, "--quiet"}))
            << server_.output();
        ASSERT_TRUE(kxtest::eventually([&] { return server_.announced("kxserve: hls http://") != 0; },
                                       std::chrono::milliseconds(10000), std::chrono::milliseconds(20)))
            << server_.output();
        uint16_t port = server_.announced("kxserve: hls http://");
        if (GetParam() == Route::ThroughNginx) {
            ASSERT_TRUE(nginx_.start(port)) << nginx_.log();
            port = nginx_.port();
        }
        base_ = "http://127.0.0.1:" + std::to_string(port);
    }

    void TearDown() override {
        EXPECT_TRUE(nginx_.stop()) << nginx_.log();
        if (server_.pid() > 0) {
            EXPECT_EQ(server_.stop(), 0) << server_.output();
        }
    }

    // What went wrong where: the page's summary, and nginx's log when it stood in between.
    std::string account(const Watched &w) const {
        return GetParam() == Route::ThroughNginx ? w.text + "\nnginx:\n" + nginx_.log() : w.text;
    }

    // The checks both pages share: played by hls.js, advanced by at least 5 s, no error.
    static void expectPlayed(const Watched &w, const std::string &detail) {
        ASSERT_TRUE(w.summary.IsObject()) << "status " << w.status << ": " << detail;
        const auto &s = w.summary;
        EXPECT_EQ(w.status, 0) << detail;
        EXPECT_TRUE(s["ok"].GetBool()) << detail;
        ASSERT_TRUE(s["engine"].IsString()) << detail;
        EXPECT_STREQ(s["engine"].GetString(), "hls.js");
        ASSERT_TRUE(s["errors"].IsArray());
        EXPECT_EQ(s["errors"].Size(), 0u) << detail;
        ASSERT_TRUE(s["firstTime"].IsNumber() && s["lastTime"].IsNumber()) << detail;
        EXPECT_GE(s["lastTime"].GetDouble() - s["firstTime"].GetDouble(), 5.0) << detail;
        EXPECT_GT(s["samples"].GetInt(), 0);
    }

    KxServe server_;
    NginxProxy nginx_;
    std::string base_;
};

TEST_P(KxserveBrowser, PlaysLivePathWithLowLatency) {
    // The viewer comes once the path has a whole segment: before, its playlist holds parts
    // only, which hls.js reports as an empty level.
    ASSERT_TRUE(kxtest::eventually(
        [&] {
            const std::string playlist = kxtest::tool_output(
                {"/usr/bin/curl", "-s", "-m", "5", base_ + "/cam/stream.m3u8"}, 10000);
            return playlist.find("#EXTINF:") != std::string::npos;
        },
        std::chrono::milliseconds(20000), std::chrono::milliseconds(200)));
    const Watched w = watch(base_ + "/cam/", {"--advance", "5", "--max-latency", "2000"});
    expectPlayed(w, account(w));
    ASSERT_TRUE(w.summary.IsObject() && w.summary["maxLatency"].IsNumber()) << "no program date-time: " << account(w);
    EXPECT_LT(w.summary["maxLatency"].GetDouble(), 2000.0) << account(w);
    EXPECT_TRUE(server_.running());
}

// The recorded file plays from its start and stays within its length.
TEST_P(KxserveBrowser, PlaysRecordedFile) {
    const Watched w = watch(base_ + "/day/cam.mkv/", {"--advance", "5"});
    expectPlayed(w, account(w));
    ASSERT_TRUE(w.summary.IsObject() && w.summary["firstTime"].IsNumber()) << account(w);
    EXPECT_LT(w.summary["firstTime"].GetDouble(), 1.0) << account(w);
    EXPECT_LE(w.summary["lastTime"].GetDouble(), kRecordedSeconds + 0.5) << account(w);
    EXPECT_TRUE(server_.running());
}

INSTANTIATE_TEST_SUITE_P(Routes, KxserveBrowser, ::testing::Values(Route::Direct, Route::ThroughNginx),
                         [](const ::testing::TestParamInfo<Route> &info) {
                             return info.param == Route::Direct ? "Direct" : "ThroughNginx";
                         });

}  // namespace
