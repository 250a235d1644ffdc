// H.265 end to end: x265 clips without B-frames (served as an Annex B file) and with three
// B-frames in closed groups (served from Matroska), played from GStreamer's RTSP server by
// kxplay --y4m with one and two decoder threads, interleaved on the connection and over UDP: every picture written is ffmpeg's decode of
// the same source picture, in display order, without gap, repeat or swap.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/media/codec_clips.hpp"
#include "tests/support/rtsp_peer.hpp"

namespace {

const std::string kScript = KX_TEST_SOURCE_DIR "/tests/peers/rtsp_gst_server.py";
const std::string kKxplay = KX_TEST_BINARY_DIR "/bin/kxplay";
const std::string kWork = KX_TEST_BINARY_DIR "/player-h265-test";

// 3 s of 320x240 at 25 frames/s, one group of pictures per second; made once.
kxclip::Clip clip(const char *name, const char *x265) {
    return kxclip::make(kWork, name, "-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 75",
                        std::string("-c:v libx265 -pix_fmt yuv420p -x265-params keyint=25:min-keyint=25:") + x265 +
                            ":log-level=error",
                        true);
}

class KxplayH265 : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why = kxtest::gst_peer_unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
    }
};

TEST_F(KxplayH265, PicturesAreFfmpegsInDisplayOrder) {
    struct Case {
        const char *name;
        const char *x265;
        bool annexB;  // the Annex B stream is served, else the Matroska file
        int threads;
        const char *transport;
    } cases[] = {
        {"bf0", "bframes=0", true, 1, "tcp"},
        {"bf3", "bframes=3:open-gop=0", false, 1, "tcp"},
        {"bf3", "bframes=3:open-gop=0", false, 2, "tcp"},
        {"bf3", "bframes=3:open-gop=0", false, 1, "udp"},
    };
    for (const Case &k : cases) {
        const std::string name = std::string(k.name) + "_threads" + std::to_string(k.threads) + "_" + k.transport;
        SCOPED_TRACE(name);
        const kxclip::Clip c = clip(k.name, k.x265);
        ASSERT_FALSE(c.container.empty()) << "cannot make the clip with ffmpeg";
        const std::vector<std::string> reference = kxclip::frame_md5s(c.container);
        ASSERT_EQ(reference.size(), 75u);

        kxtest::RtspPeer peer;
        std::string error;
        std::vector<std::string> args = {"--source", "file", "--clip", k.annexB ? c.stream : c.container,
                                         "--lifetime", "60", "--lower", k.transport};
        if (!k.annexB) args.insert(args.end(), {"--codec", "h265"});
        ASSERT_TRUE(peer.start(kScript, args, &error)) << error;
        const std::string y4m = kWork + "/" + name + "." + std::to_string(getpid()) + ".y4m";
        const std::string out = kWork + "/" + name + "." + std::to_string(getpid()) + ".txt";
        // A file stream plays once from its start: 50 pictures come well before it ends.
        int rc = kxtest::run_process({kKxplay, "--frames", "50", "--timeout", "15", "--decode-threads",
                                      std::to_string(k.threads), "--transport", k.transport, "--y4m", y4m, peer.url()},
                                     30000, out.c_str());
        peer.stop();
        const std::vector<unsigned char> report = kxtest::read_file_bytes(out);
        const std::string text(report.begin(), report.end());
        ASSERT_EQ(rc, 0) << "kxplay failed:\n" << text;
        EXPECT_NE(text.find("size 320x240 H.265"), std::string::npos) << text;
        const std::vector<std::string> got = kxclip::frame_md5s(y4m);
        unlink(y4m.c_str());
        unlink(out.c_str());
        ASSERT_EQ(got.size(), 50u);
        for (size_t i = 0; i < got.size(); ++i) {
            auto at = std::find(reference.begin(), reference.end(), got[i]);
            ASSERT_NE(at, reference.end()) << "picture " << i << " is none of ffmpeg's";
            ASSERT_EQ(static_cast<size_t>(at - reference.begin()), i) << "picture " << i << " out of order";
        }
    }
}

}  // namespace
