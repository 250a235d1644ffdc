// kxserve --root replayed the way a video management system replays a recording: GStreamer's
// rtspsrc in onvif mode (tests/peers/onvif_replay.py) seeks a Matroska clip made here (x264
// with two B-frames between references, key frames 7 to 13 pictures apart, dated by
// mkvpropedit) backward, by key frames only and from a clock time. The pictures it decodes are
// ffmpeg's pictures of the file, bit for bit, in the order asked, and the access units come in
// the order asked with every packet's replay extension carrying its frame's time in the file
// (the date plus the block time), a clean point on key frames and the marks of each section.
// ffmpeg reads the library's own key-frames-only play (?streamtype=2) into a y4m file, its
// frames spaced by the key frames' real distances.
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/kxserve_process.hpp"
#include "tests/support/media_tools.hpp"
#include "tests/support/rtsp_peer.hpp"

namespace {

const std::string kServe = KX_TEST_BINARY_DIR "/bin/kxserve";
const std::string kPeer = KX_TEST_SOURCE_DIR "/tests/peers/onvif_replay.py";
const std::string kDir = KX_TEST_BINARY_DIR "/peers/replay";
const std::string kRoot = kDir + "/root";
const std::string kClip = kRoot + "/clip.mkv";

// The clip's date (2025-03-01T12:00:00Z) in seconds since 1970 and since 1900 (NTP).
constexpr double kDate = 1740830400.0;
constexpr double kNtpDate = kDate + 2208988800.0;
constexpr double kPeriod = 0.04;  // 25 pictures a second
// Key frames at these pictures (x264 makes no others: -g 14 is longer than every gap).
const std::vector<int> kKeys = {0, 10, 18, 30, 40, 47, 60, 70};

// The clip, made once: its pictures as ffmpeg decodes them (in display order: picture k is
// shown at k x kPeriod) and its frames in file order, by picture.
struct Clip {
    bool ok = false;
    std::vector<std::string> pictures;
    std::vector<int> order;
    Clip() {
        const std::string raw = kDir + "/raw.mkv";
        std::string forced;
        for (int k : kKeys) forced += (forced.empty() ? "" : ",") + std::to_string(k * kPeriod);
        if (!kxtest::ffmpeg_once(raw, {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "3", "-c:v",
                                       "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p", "-bf", "2", "-g", "14",
                                       "-keyint_min", "1", "-sc_threshold", "0", "-force_key_frames", forced}))
            return;
        mkdir(kRoot.c_str(), 0755);
        struct stat st;
        if (stat(kClip.c_str(), &st) != 0 || st.st_size == 0) {
            const std::string tmp = kClip + ".tmp." + std::to_string(getpid()) + ".mkv";
            if (kxtest::run_process({"/usr/bin/mkvmerge", "-q", "-o", tmp, raw}, 60000) != 0 ||
                kxtest::run_process({"/usr/bin/mkvpropedit", "-q", tmp, "--edit", "info", "--set",
                                     "date=2025-03-01T12:00:00Z"},
                                    60000) != 0 ||
                rename(tmp.c_str(), kClip.c_str()) != 0) {
                unlink(tmp.c_str());
                return;
            }
        }
        pictures = kxtest::decoded_hashes(kClip);
        std::vector<int> keys;
        for (const std::string &l :
             kxtest::lines_of(kxtest::tool_output({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                        "packet=pts_time,flags", "-of", "csv=p=0", kClip},
                                       60000))) {
            const int picture = static_cast<int>(std::lround(strtod(l.c_str(), nullptr) / kPeriod));
            order.push_back(picture);
            if (l.find(",K") != std::string::npos) keys.push_back(picture);
        }
        ok = pictures.size() == 75u && order.size() == 75u && keys == kKeys;
    }
};

const Clip &clip() {
    static Clip c;
    return c;
}

bool isKey(int picture) { return std::find(kKeys.begin(), kKeys.end(), picture) != kKeys.end(); }

// The pictures of the group that begins at key frame k, in file order.
std::vector<int> group(int k) {
    const std::vector<int> &o = clip().order;
    std::vector<int> out;
    size_t at = std::find(o.begin(), o.end(), k) - o.begin();
    for (size_t i = at; i < o.size() && (i == at || !isKey(o[i])); ++i) out.push_back(o[i]);
    return out;
}

// One access unit as the peer received it: its packets' replay extension.
struct Unit {
    double ntp;
    int firstFlags, lastFlags, packets;
};

struct Replayed {
    int status = -1;
    std::string output;
    std::vector<Unit> units;           // consecutive packets with one time make one unit
    std::vector<std::string> hashes;   // decoded pictures
    std::vector<double> shown;         // their times, NTP seconds
    bool bare = false;                 // a packet without the replay extension came
};

// The peer's replay of the clip: seek at rate from start to stop (seconds after the date;
// stop NaN: to the end), until the access units expected came.
Replayed replay(uint16_t port, double rate, bool keyUnits, double start, double stop, size_t units) {
    char text[64];
    std::vector<std::string> argv = {kxtest::peer_python(), kPeer,
                                     "rtsp://127.0.0.1:" + std::to_string(port) + "/clip.mkv"};
    snprintf(text, sizeof text, "%.3f", rate);
    argv.insert(argv.end(), {"--rate", text});
    snprintf(text, sizeof text, "%.3f", kNtpDate + start);
    argv.insert(argv.end(), {"--start", text});
    if (!std::isnan(stop)) {
        snprintf(text, sizeof text, "%.3f", kNtpDate + stop);
        argv.insert(argv.end(), {"--stop", text});
    }
    if (keyUnits) argv.push_back("--key-units");
    argv.insert(argv.end(), {"--units", std::to_string(units), "--timeout", "40"});
    Replayed r;
    r.output = kxtest::tool_output(argv, 60000, &r.status);
    for (const std::string &l : kxtest::lines_of(r.output)) {
        std::istringstream s(l);
        std::string kind, a, b, c;
        s >> kind >> a >> b >> c;
        if (kind == "rtp") {
            if (b == "-") {
                r.bare = true;
                continue;
            }
            const double ntp = strtod(b.c_str(), nullptr);
            const int flags = static_cast<int>(strtol(c.c_str(), nullptr, 16));
            if (!r.units.empty() && std::fabs(r.units.back().ntp - ntp) < 1e-9) {
                r.units.back().lastFlags = flags;
                ++r.units.back().packets;
            } else {
                r.units.push_back({ntp, flags, flags, 1});
            }
        } else if (kind == "picture") {
            r.shown.push_back(strtod(a.c_str(), nullptr) / 1e9);
            r.hashes.push_back(b);
        }
    }
    return r;
}

// The picture an NTP time names, -1 when it is not a picture's time in the file.
int pictureAt(double ntp) {
    const double k = (ntp - kNtpDate) / kPeriod;
    const bool onOne = std::fabs(k - std::round(k)) * kPeriod < 1e-4 && k > -0.5 && k < 74.5;
    return onOne ? static_cast<int>(std::lround(k)) : -1;
}

constexpr int kClean = 0x80, kEnd = 0x40, kGap = 0x20;

class KxServeReplay : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *tool : {"/usr/bin/ffmpeg", "/usr/bin/mkvmerge", "/usr/bin/mkvpropedit"})
            if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
        if (kxtest::run_process({kxtest::peer_python(), "-c",
                                 "import gi; gi.require_version('Gst', '1.0'); gi.require_version('GstRtsp', '1.0'); "
                                 "from gi.repository import Gst; Gst.init(None); "
                                 "assert Gst.ElementFactory.find('rtponvifparse'); "
                                 "assert Gst.ElementFactory.find('avdec_h264')"},
                                30000) != 0)
            GTEST_SKIP() << "GStreamer with rtponvifparse and avdec_h264 is not available to " << kxtest::peer_python();
        ASSERT_TRUE(clip().ok) << "could not make the clip";
        ASSERT_TRUE(server.start(kServe, {"--listen", "127.0.0.1:0", "--root", kRoot, "--quiet"})) << server.output();
    }
    void TearDown() override {
        if (server.running()) {
            EXPECT_EQ(server.stop(), 0);
        }
    }
    kxtest::KxServe server;
};

// Each replay: the access units in the order the server is to send them (pictures), the
// pictures GStreamer shows (its segment cuts those outside it, though it may show the pictures
// of the first group before the segment's start), and the units that follow a gap. Every
// packet's extension time is its frame's time in the file; a unit's packets are clean points
// exactly when it is a key frame; the first packet of a unit after a gap has the gap mark and
// the last packet before one (or before the end) the end mark.
TEST_F(KxServeReplay, GStreamerReplaysThePicturesOfTheFile) {
    struct Case {
        const char *what;
        double rate;
        bool keyUnits;
        double start, stop;
        std::vector<int> units, shown, gaps;
    } cases[] = {
        // From picture 62.5 down: its group up to the last frame at or before it (with the
        // reference picture 63 that picture 62 needs), then the groups before, each forward
        // from its key frame.
        {"backward", -1.0, false, 0.0, 2.5, {}, {}, {60, 47, 40, 30, 18, 10, 0}},
        {"key frames", 1.0, true, 0.0, NAN, kKeys, kKeys, kKeys},
        // From picture 33 (1.32 s): its group's key frame (picture 30) on; GStreamer shows the
        // pictures from the start.
        {"from a clock time", 1.0, false, 1.32, NAN, {}, {}, {30}},
    };
    std::vector<int> &backward = cases[0].units;
    for (int k : {60, 47, 40, 30, 18, 10, 0}) {
        std::vector<int> g = group(k);
        if (k == 60) {
            // Cut after the last frame of the group shown at or before picture 62.
            size_t last = 0;
            for (size_t i = 0; i < g.size(); ++i)
                if (g[i] <= 62) last = i;
            g.resize(last + 1);
        }
        backward.insert(backward.end(), g.begin(), g.end());
    }
    for (int p = 62; p >= 0; --p) cases[0].shown.push_back(p);
    for (int k : {30, 40, 47, 60, 70}) {
        const std::vector<int> g = group(k);
        cases[2].units.insert(cases[2].units.end(), g.begin(), g.end());
    }
    for (int p = 33; p < 75; ++p) cases[2].shown.push_back(p);

    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const Replayed r = replay(server.port(), c.rate, c.keyUnits, c.start, c.stop, c.units.size());
        ASSERT_EQ(r.status, 0) << r.output;
        EXPECT_FALSE(r.bare) << "a packet without the replay extension";
        std::vector<int> units;
        for (const Unit &u : r.units) units.push_back(pictureAt(u.ntp));
        EXPECT_EQ(units, c.units);
        for (size_t i = 0; i < r.units.size() && i < units.size(); ++i) {
            const Unit &u = r.units[i];
            SCOPED_TRACE("unit " + std::to_string(i) + ", picture " + std::to_string(units[i]));
            const bool gap = std::find(c.gaps.begin(), c.gaps.end(), units[i]) != c.gaps.end();
            const bool beforeGap = i + 1 == units.size() ||
                                   std::find(c.gaps.begin(), c.gaps.end(), units[i + 1]) != c.gaps.end();
            EXPECT_EQ((u.firstFlags & kClean) != 0, isKey(units[i]));
            EXPECT_EQ((u.firstFlags & kGap) != 0, gap);
            EXPECT_EQ((u.lastFlags & kEnd) != 0, beforeGap);
            EXPECT_EQ((u.firstFlags | u.lastFlags) & 0x0F, 0) << "bits that must be zero";
        }
        std::vector<int> want;
        if (c.rate > 0 && !r.shown.empty() && !c.units.empty())
            for (int p = std::max(pictureAt(r.shown[0]), c.units[0]); p < c.shown[0]; ++p) want.push_back(p);
        want.insert(want.end(), c.shown.begin(), c.shown.end());
        std::vector<std::string> hashes;
        for (int p : want) hashes.push_back(clip().pictures[p]);
        std::string shown;
        for (double t : r.shown) shown += std::to_string(pictureAt(t)) + " ";
        EXPECT_EQ(r.hashes, hashes) << "the pictures shown: " << shown;
        ASSERT_EQ(r.shown.size(), want.size()) << shown;
        for (size_t i = 0; i < r.shown.size(); ++i) EXPECT_EQ(pictureAt(r.shown[i]), want[i]) << "picture " << i;
    }
}

// The library's key-frames-only play: ffmpeg writes it as y4m (every key frame of the file,
// bit for bit) and sees its frames spaced as the key frames are in the file (the first frame
// may come without a time: ffmpeg learns the stream's timing from the frames after it). The
// stream holds a few frames only: ffmpeg probes it no further than they go and gives out each
// picture at once (one thread, low delay: key frames alone are not reordered).
TEST_F(KxServeReplay, FfmpegWritesTheKeyFramesOnlyPlayAsY4m) {
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/clip.mkv?streamtype=2&fps=1000";
    const std::vector<std::string> input = {"-rtsp_transport", "tcp", "-timeout", "2000000", "-analyzeduration", "0",
                                            "-probesize", "32"};
    const std::string frames = std::to_string(kKeys.size());
    const std::string y4m = kDir + "/keys." + std::to_string(getpid()) + ".y4m";
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error"};
    argv.insert(argv.end(), input.begin(), input.end());
    argv.insert(argv.end(), {"-threads", "1", "-flags", "low_delay", "-i", url, "-map", "0:v", "-fps_mode",
                             "passthrough", "-pix_fmt", "yuv420p", "-frames:v", frames, "-f", "yuv4mpegpipe", "-y", y4m});
    int status = -1;
    const std::string log = kxtest::tool_output(argv, 60000, &status);
    EXPECT_EQ(status, 0) << log;
    const std::vector<std::string> written = kxtest::decoded_hashes(y4m);
    unlink(y4m.c_str());
    std::vector<std::string> keys;
    for (int k : kKeys) keys.push_back(clip().pictures[k]);
    EXPECT_EQ(written, keys);

    argv = {"/usr/bin/ffprobe", "-v", "error"};
    argv.insert(argv.end(), input.begin(), input.end());
    argv.insert(argv.end(), {"-select_streams", "v", "-read_intervals", "%+#" + frames, "-show_entries",
                             "frame=pts_time", "-of", "csv=p=0", url});
    std::vector<double> times;
    for (const std::string &l : kxtest::lines_of(kxtest::tool_output(argv, 60000, &status)))
        times.push_back(l.find("N/A") == std::string::npos ? strtod(l.c_str(), nullptr) : NAN);
    ASSERT_EQ(times.size(), kKeys.size());
    for (size_t i = 2; i < times.size(); ++i)
        EXPECT_NEAR(times[i] - times[i - 1], (kKeys[i] - kKeys[i - 1]) * kPeriod, 1e-3) << "frame " << i;
    EXPECT_TRUE(std::isnan(times[0]) || std::fabs(times[1] - times[0] - kKeys[1] * kPeriod) < 1e-3) << times[0];
}

}  // namespace
