// kxserve --live played over UDP by real clients on 127.0.0.1: ffmpeg with its default
// transport (which asks for UDP first) and with -rtsp_transport udp, GStreamer's rtspsrc with
// protocols=udp, each decoding the source's pictures bit for bit, and the same video as a
// file played on demand; over multicast in a network
// namespace of the test's own (loopback only, with a multicast route): ffmpeg's udp_multicast
// and rtspsrc's udp-mcast watching the same group at once, bit-exact as well. The flags'
// values are checked like the other settings'. KX_SERIAL
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/kxserve_process.hpp"
#include "tests/support/media_tools.hpp"
#include "tests/support/rtsp_peer.hpp"

namespace {

using kxtest::KxServe;
using kxtest::run_process;

const std::string kServe = KX_TEST_BINARY_DIR "/bin/kxserve";
const std::string kDir = KX_TEST_BINARY_DIR "/peers/kxserve";

// 4 s of 320x240 at 25 fps, an IDR frame every second, and a 48 kHz mono tone; the video
// also in a Matroska file of a folder of its own.
struct Clips {
    std::string video = kDir + "/clip.h264", audio = kDir + "/a48m.aac", root = kDir + "/udp_root";
    bool ok = kxtest::ffmpeg_once(video, {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "4", "-c:v",
                                          "libx264", "-g", "25", "-bf", "0", "-pix_fmt", "yuv420p", "-f", "h264"}) &&
              kxtest::ffmpeg_once(audio, {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000", "-t", "4", "-ac",
                                          "1", "-c:a", "aac", "-f", "adts"}) &&
              kxtest::ffmpeg_once(root + "/clip.mkv", {"-framerate", "25", "-i", video, "-c", "copy"});
};

const Clips &clips() {
    static Clips c;
    return c;
}

std::string slurp(const std::string &path) {
    std::ifstream f(path);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::string temp(const std::string &what) { return "/tmp/kxserve_udp." + std::to_string(getpid()) + "." + what; }

// The hashes of a framemd5 file (its last column), or of checksumsink's lines.
std::vector<std::string> hashes(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream s(text);
    std::string l;
    while (std::getline(s, l)) {
        if (l.empty() || l[0] == '#' || l[0] == '(') continue;
        const size_t at = l.find_last_of(", ");
        if (at != std::string::npos && l.size() - at == 33) out.push_back(l.substr(at + 1));
    }
    return out;
}

// ffmpeg's decode of the first frames pictures of input, every picture passed through.
std::vector<std::string> ffmpegPictures(const std::vector<std::string> &input, int frames, std::string *log = nullptr) {
    const std::string md5 = temp("md5"), err = temp("log");
    std::vector<std::string> argv{"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>" + err, "/usr/bin/ffmpeg", "-nostdin",
                                  "-loglevel", "warning"};
    argv.insert(argv.end(), input.begin(), input.end());
    argv.insert(argv.end(), {"-map", "0:v:0", "-frames:v", std::to_string(frames), "-fps_mode", "passthrough",
                             "-pix_fmt", "yuv420p", "-f", "framemd5", md5});
    run_process(argv, 60000);
    std::vector<std::string> out = hashes(slurp(md5));
    if (log != nullptr) *log = slurp(err);
    unlink(md5.c_str());
    unlink(err.c_str());
    return out;
}

std::vector<std::string> gstArgs(const std::string &url, const char *protocols) {
    return {"/usr/bin/gst-launch-1.0", "-q", "rtspsrc", "location=" + url, std::string("protocols=") + protocols,
            "!", "rtph264depay", "!", "avdec_h264", "!", "videoconvert", "!", "video/x-raw,format=I420", "!",
            "identity", "eos-after=40", "!", "checksumsink", "hash=0"};
}

// True when got is a run of the looped source starting at a key frame (every 25th). With
// lossy, a datagram lost on the way may spoil the pictures up to the next key frame: got
// need only hold least pictures in a row that are such a run.
::testing::AssertionResult runOfSource(const std::vector<std::string> &source, const std::vector<std::string> &got,
                                       size_t least, bool lossy = false) {
    if (got.size() < least || source.empty())
        return ::testing::AssertionFailure() << got.size() << " pictures, fewer than " << least;
    size_t longest = 0;
    for (size_t from = 0; from < (lossy ? got.size() : 1); ++from)
        for (size_t start = 0; start < source.size(); start += 25) {
            size_t k = 0;
            while (from + k < got.size() && got[from + k] == source[(start + k) % source.size()]) ++k;
            longest = std::max(longest, k);
        }
    if (longest == got.size() || (lossy && longest >= least)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "pictures differ from the source (first " << got[0]
                                         << "; longest run " << longest << " of " << got.size() << ")";
}

const std::vector<std::string> &source() {
    static const std::vector<std::string> s = ffmpegPictures({"-i", clips().video}, 100);
    return s;
}

TEST(KxServeUdp, FfmpegAndGstreamerGetTheSourcePicturesOverUdp) {
    ASSERT_TRUE(clips().ok) << "could not make the clips with ffmpeg";
    ASSERT_EQ(source().size(), 100u);
    KxServe server;
    ASSERT_TRUE(
        server.start(kServe, {"--listen", "127.0.0.1:0", "--live", "/cam=" + clips().video + "," + clips().audio,
                              "--root", clips().root, "--quiet"}))
        << server.output();
    const std::string base = "rtsp://127.0.0.1:" + std::to_string(server.port());
    const std::string url = base + "/cam";

    // ffmpeg's default asks for UDP first: taken, not refused.
    std::string log;
    EXPECT_TRUE(runOfSource(source(), ffmpegPictures({"-i", url}, 50, &log), 50));
    EXPECT_EQ(log.find("461"), std::string::npos) << log;
    EXPECT_TRUE(runOfSource(source(), ffmpegPictures({"-rtsp_transport", "udp", "-i", url}, 50), 50));

    const std::string out = temp("gst");
    run_process(gstArgs(url, "udp"), 60000, out.c_str());
    EXPECT_TRUE(runOfSource(source(), hashes(slurp(out)), 30));
    unlink(out.c_str());
    // On demand, from the file's first picture.
    const std::vector<std::string> file = ffmpegPictures({"-rtsp_transport", "udp", "-i", base + "/clip.mkv"}, 50);
    ASSERT_EQ(file.size(), 50u);
    EXPECT_TRUE(std::equal(file.begin(), file.end(), source().begin()));
    EXPECT_EQ(server.stop(), 0);
}

// Inside a network namespace of its own (loopback with a multicast route), kxserve sends the
// path to one group, which ffmpeg and GStreamer watch together. Multicast datagrams that
// overrun a starved reader are gone for good, so each reader takes enough pictures that one
// such loss still leaves a long bit-exact run (key frames come every 25).
TEST(KxServeUdp, MulticastToFfmpegAndGstreamerTogether) {
    ASSERT_TRUE(clips().ok) << "could not make the clips with ffmpeg";
    ASSERT_EQ(source().size(), 100u);
    if (run_process({"/usr/bin/unshare", "-rn", "--pid", "--fork", "--kill-child", "/bin/sh", "-c",
                     "ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo"},
                    10000) != 0)
        GTEST_SKIP() << "no network namespace with a multicast route can be made here (unshare -rn, ip)";
    const std::string serveLog = temp("serve"), md5 = temp("md5"), gst = temp("gst");
    // The port kxserve took is read from its line; every tool is bounded in time, and the whole
    // namespace goes when its first process does.
    const std::string script =
        "ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo || exit 3\n"
        "\"$0\" --listen 127.0.0.1:0 --live /cam=\"$1\",\"$2\" --multicast-range 239.255.7.0/24:5100 "
        "--multicast-if 127.0.0.1 --multicast-ttl 1 --quiet >\"$3\" 2>&1 &\n"
        "for i in $(seq 100); do grep -q 'listening rtsp://' \"$3\" && break; sleep 0.1; done\n"
        "url=rtsp://127.0.0.1:$(sed -n 's/.*listening rtsp:\\/\\/127.0.0.1:\\([0-9]*\\).*/\\1/p' \"$3\")/cam\n"
        "timeout 60 /usr/bin/ffmpeg -nostdin -loglevel error -rtsp_transport udp_multicast -i \"$url\" -map 0:v:0 "
        "-frames:v 100 -fps_mode passthrough -pix_fmt yuv420p -f framemd5 \"$4\" &\n"
        "ffmpeg=$!\n"
        "timeout 60 /usr/bin/gst-launch-1.0 -q rtspsrc location=\"$url\" protocols=udp-mcast ! rtph264depay ! "
        "avdec_h264 ! videoconvert ! video/x-raw,format=I420 ! identity eos-after=80 ! checksumsink hash=0 >\"$5\"\n"
        "wait $ffmpeg\n";
    EXPECT_EQ(run_process({"/usr/bin/unshare", "-rn", "--pid", "--fork", "--kill-child", "/bin/sh", "-c", script,
                           kServe, clips().video, clips().audio, serveLog, md5, gst},
                          120000),
              0)
        << slurp(serveLog);
    EXPECT_TRUE(runOfSource(source(), hashes(slurp(md5)), 50, true)) << slurp(serveLog);
    EXPECT_TRUE(runOfSource(source(), hashes(slurp(gst)), 30, true));
    for (const std::string &f : {serveLog, md5, gst}) unlink(f.c_str());
}

// The flags go through the settings' checks: a range outside 224.0.0.0/4, an odd or too high
// port, a TTL of 0, an interface that is no address and an odd UDP port are usage errors.
TEST(KxServeUdp, BadFlagValuesAreRefused) {
    ASSERT_TRUE(clips().ok) << "could not make the clips with ffmpeg";
    const std::pair<const char *, const char *> bad[] = {
        {"--multicast-range", "10.0.0.0/24:5000"},  {"--multicast-range", "239.1.1.0/24:5001"},
        {"--multicast-range", "239.1.1.0/24:65500"}, {"--multicast-range", "239.1.1.0:5000"},
        {"--multicast-range", "224.0.0.0/3:5000"},  {"--multicast-ttl", "0"},
        {"--multicast-ttl", "256"},                 {"--multicast-if", "239.1.1.0/24"},
        {"--multicast-if", "host"},                 {"--udp-port", "5001"},
        {"--udp-port", "65536"},
    };
    for (const auto &[option, value] : bad)
        EXPECT_EQ(run_process({kServe, "--listen", "127.0.0.1:0", "--live", "/cam=" + clips().video, option, value,
                               "--seconds", "5"},
                              10000),
                  2)
            << option << " " << value;
}

}  // namespace
