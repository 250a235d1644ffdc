// kxserve serving H.265 from x265 clips on 127.0.0.1: the description names the clip's own
// parameter sets, ffprobe sees HEVC of the clip's size and rate, ffmpeg and GStreamer decode
// the source's pictures (four slices a picture; B-frames in closed groups, stamped in
// presentation order), and a relaying kxserve passes them on unchanged.
#include <ctype.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "tests/support/kxserve_process.hpp"
#include "tests/support/media_tools.hpp"
#include "tests/support/rtsp_loopback_client.hpp"
#include "tests/support/rtsp_peer.hpp"

namespace {

using kxtest::KxServe;

const std::string kServe = std::string(KX_TEST_BINARY_DIR) + "/bin/kxserve";
const std::string kDir = std::string(KX_TEST_BINARY_DIR) + "/peers/kxserve_h265";

// Two 50-picture clips (a loop period each): 320x240 at 25 frames/s without B-frames, four
// slices a picture; 320x180 (a conformance window below the coded 184 lines) at 30 frames/s
// with three B-frames in closed groups, named .hevc.
struct Clip {
    std::string path;
    const char *size;
    const char *rate;
};
const Clip kSlices{kDir + "/slices.h265", "320|240", "25/1"};
const Clip kBframes{kDir + "/bframes.hevc", "320|180", "30/1"};

bool makeClips() {
    return kxtest::ffmpeg_once(kSlices.path, {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-frames:v", "50",
                                              "-c:v", "libx265", "-x265-params",
                                              "keyint=25:bframes=0:slices=4:log-level=error", "-f", "hevc"}) &&
           kxtest::ffmpeg_once(kBframes.path, {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=30", "-frames:v",
                                               "50", "-c:v", "libx265", "-x265-params",
                                               "keyint=25:bframes=3:open-gop=0:log-level=error", "-f", "hevc"});
}

// GStreamer's picture hashes of an RTSP URL over TCP. The pictures that wait in the decoder's
// reordering when the pipeline is cut come out of order: the last few are left out.
std::vector<std::string> gstreamerHashes(const std::string &url, int frames) {
    const std::string out = kxtest::tool_output(
        {"/usr/bin/gst-launch-1.0", "-q", "rtspsrc", "location=" + url, "protocols=tcp", "!", "rtph265depay", "!",
         "h265parse", "!", "avdec_h265", "!", "videoconvert", "!", "video/x-raw,format=I420", "!", "identity",
         "eos-after=" + std::to_string(frames), "!", "checksumsink", "hash=0"},
        60000, nullptr);
    std::vector<std::string> hashes;
    for (const std::string &l : kxtest::lines_of(out)) {
        const std::string h = l.substr(l.rfind(' ') + 1);
        if (h.size() == 32 && l[0] != '(') hashes.push_back(h);
    }
    hashes.resize(hashes.size() > 4 ? hashes.size() - 4 : 0);
    return hashes;
}

// True when got, at least a whole loop period long, is the looped source from wherever its
// first picture is in the source.
::testing::AssertionResult loopOfSource(const std::vector<std::string> &source, const std::vector<std::string> &got) {
    if (source.empty() || got.size() < source.size())
        return ::testing::AssertionFailure() << got.size() << " pictures, " << source.size() << " in the source";
    const size_t start = std::find(source.begin(), source.end(), got[0]) - source.begin();
    if (start == source.size()) return ::testing::AssertionFailure() << "the first picture is not the source's";
    for (size_t k = 0; k < got.size(); ++k)
        if (got[k] != source[(start + k) % source.size()])
            return ::testing::AssertionFailure() << "picture " << k << " differs (from source picture " << start << ")";
    return ::testing::AssertionSuccess();
}

// The first VPS, SPS and PPS of an Annex B file, as the description should name them.
std::string spropsOf(const std::string &path) {
    const std::vector<unsigned char> bytes = kxtest::read_file_bytes(path);
    std::string found[3];
    for (const kxtest::Nal &n : kxtest::split_annexb(bytes.data(), bytes.size())) {
        const int type = n.size >= 2 ? (bytes[n.offset] >> 1) & 0x3f : -1;
        if (type >= 32 && type <= 34 && found[type - 32].empty())
            found[type - 32] = kx::base64Padded(bytes.data() + n.offset, n.size);
    }
    if (found[0].empty() || found[1].empty() || found[2].empty()) return std::string();
    return "sprop-vps=" + found[0] + ";sprop-sps=" + found[1] + ";sprop-pps=" + found[2];
}

class KxServeH265 : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(makeClips()) << "could not make the clips with ffmpeg (libx265)";
        ASSERT_TRUE(server.start(kServe, {"--listen", "127.0.0.1:0", "--live", "/slices=" + kSlices.path, "--live",
                                          "/bframes=" + kBframes.path, "--quiet"}))
            << server.output();
        base = "rtsp://127.0.0.1:" + std::to_string(server.port());
    }
    void TearDown() override { EXPECT_EQ(server.stop(), 0); }
    KxServe server;
    std::string base;
};

TEST_F(KxServeH265, DescriptionAndProbeSayHevcOfTheClip) {
    const struct {
        const char *name;
        const Clip &clip;
    } cases[] = {{"/slices", kSlices}, {"/bframes", kBframes}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        kxtest::LoopbackClient client;
        ASSERT_TRUE(client.connect(server.port()));
        ASSERT_TRUE(client.send("DESCRIBE " + base + c.name + " RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
        const std::string sdp = client.answer(10000);
        const std::string sprops = spropsOf(c.clip.path);
        ASSERT_FALSE(sprops.empty());
        EXPECT_NE(sdp.find("m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\na=control:track0\r\n"
                           "a=fmtp:96 " + sprops + "\r\n"),
                  std::string::npos)
            << sdp;
        std::string probed = kxtest::tool_output({"/usr/bin/ffprobe", "-v", "error", "-rtsp_transport", "tcp",
                                                  "-show_entries", "stream=codec_name,width,height,r_frame_rate",
                                                  "-of", "csv=p=0:s=|", base + c.name},
                                                 30000);
        EXPECT_EQ(kxtest::lines_of(probed), std::vector<std::string>{std::string("hevc|") + c.clip.size + "|" + c.clip.rate});
    }
}

TEST_F(KxServeH265, FfmpegAndGstreamerDecodeTheSourcePictures) {
    for (const Clip *clip : {&kSlices, &kBframes}) {
        SCOPED_TRACE(clip->path);
        const std::string url = base + (clip == &kSlices ? "/slices" : "/bframes");
        const std::vector<std::string> source = kxtest::picture_hashes({"-i", clip->path}, 100);
        ASSERT_EQ(source.size(), 50u);
        EXPECT_TRUE(loopOfSource(source, kxtest::picture_hashes({"-rtsp_transport", "tcp", "-i", url}, 60)));
        EXPECT_TRUE(loopOfSource(source, gstreamerHashes(url, 64)));
    }
}

// Pictures sent in decoding order carry their presentation times: the B-frame clip's decoded
// pictures come one frame (3000 ticks at 30 frames/s) apart, but for the last few, read while
// ffprobe stops.
TEST_F(KxServeH265, BFramesStampedInPresentationOrder) {
    const std::string probed = kxtest::tool_output(
        {"/usr/bin/ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-select_streams", "v:0", "-read_intervals",
         "%+#60", "-show_entries", "frame=pts", "-of", "csv=p=0", base + "/bframes"},
        60000);
    std::vector<long long> times;
    for (const std::string &l : kxtest::lines_of(probed))
        if (isdigit(static_cast<unsigned char>(l[0]))) times.push_back(atoll(l.c_str()));
    ASSERT_GE(times.size(), 50u);
    for (size_t i = 1; i < 50; ++i) EXPECT_EQ(times[i] - times[i - 1], 3000) << "picture " << i;
}

// A second kxserve relays the first one's H.265 path: ffmpeg gets the source's pictures from it.
TEST_F(KxServeH265, RelayServesTheSourcePictures) {
    KxServe relay;
    ASSERT_TRUE(relay.start(kServe, {"--listen", "127.0.0.2:0", "--relay", "/cam=" + base + "/bframes", "--quiet"}))
        << relay.output();
    const std::string url = "rtsp://127.0.0.2:" + std::to_string(relay.port()) + "/cam";
    const std::vector<std::string> source = kxtest::picture_hashes({"-i", kBframes.path}, 100);
    ASSERT_EQ(source.size(), 50u);
    EXPECT_TRUE(loopOfSource(source, kxtest::picture_hashes({"-rtsp_transport", "tcp", "-i", url}, 60)));
    EXPECT_EQ(relay.stop(), 0);
}

}  // namespace
