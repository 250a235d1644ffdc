// kxserve --root over Matroska files that other recorders write: GStreamer's matroskamux in
// streaming mode (unknown sizes, no SeekHead, no Cues) and ffmpeg's live mode play bit-exact
// through ffmpeg; a recording still being written plays up to its current end and goes on
// with what is appended while the client plays.
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/kxserve_process.hpp"
#include "tests/support/media_tools.hpp"
#include "tests/support/reassemble.hpp"
#include "tests/support/rtsp_loopback_client.hpp"
#include "tests/support/rtsp_peer.hpp"
#include "tests/support/wait.hpp"

namespace {

using kxtest::KxServe;
using std::chrono::milliseconds;

const std::string kServe = std::string(KX_TEST_BINARY_DIR) + "/bin/kxserve";
const std::string kDir = std::string(KX_TEST_BINARY_DIR) + "/peers/kxserve_recordings";
constexpr int kFrames = 60;  // 2.4 s at 25 frames/s, a key frame every 25

struct Producer {
    const char *name;
    std::vector<std::string> argv;  // the file's path is appended
};

// x264 at 320x240, 25 frames/s; GStreamer streaming mode without B-frames, ffmpeg live mode
// with them.
const std::vector<Producer> &producers() {
    static const std::vector<Producer> p = {
        {"gstreamer_streamable.mkv",
         {"/usr/bin/gst-launch-1.0", "-q", "videotestsrc", "num-buffers=" + std::to_string(kFrames), "!",
          "video/x-raw,width=320,height=240,framerate=25/1", "!", "x264enc", "key-int-max=25", "bframes=0", "!",
          "h264parse", "!", "matroskamux", "streamable=true", "!", "filesink"}},
        {"ffmpeg_live.mkv",
         {"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
          "testsrc=size=320x240:rate=25", "-frames:v", std::to_string(kFrames), "-c:v", "libx264", "-g", "25", "-bf",
          "2", "-pix_fmt", "yuv420p", "-f", "matroska", "-live", "1"}},
    };
    return p;
}

// Makes dir/name with the producer (kept across runs); the path, or "" when it failed.
std::string made(const Producer &p) {
    mkdir((std::string(KX_TEST_BINARY_DIR) + "/peers").c_str(), 0755);
    mkdir(kDir.c_str(), 0755);
    const std::string path = kDir + "/" + p.name;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && st.st_size > 0) return path;
    const std::string tmp = kDir + "/tmp." + std::to_string(getpid()) + "." + p.name;
    std::vector<std::string> argv = p.argv;
    argv.push_back(argv[0].find("gst-launch") != std::string::npos ? "location=" + tmp : tmp);
    if (kxtest::run_process(argv, 120000) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return std::string();
    }
    return path;
}

// ffmpeg's picture hashes of the first frames of input (every picture, none dropped or
// repeated to a rate).
std::vector<std::string> hashes(const std::vector<std::string> &input, int frames = kFrames) {
    std::vector<std::string> argv{"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error"};
    argv.insert(argv.end(), input.begin(), input.end());
    argv.insert(argv.end(), {"-map", "0:v", "-fps_mode", "passthrough", "-frames:v", std::to_string(frames),
                             "-pix_fmt", "yuv420p", "-f", "framemd5", "-"});
    std::vector<std::string> out;
    std::istringstream s(kxtest::tool_output(argv, 60000));
    for (std::string l; std::getline(s, l);)
        if (!l.empty() && l[0] != '#') out.push_back(l.substr(l.rfind(',') + 1));
    return out;
}

class KxServeRecordings : public ::testing::TestWithParam<size_t> {};

TEST_P(KxServeRecordings, OtherRecordersFilesPlayBitExact) {
    const Producer &p = producers()[GetParam()];
    const std::string path = made(p);
    ASSERT_FALSE(path.empty()) << p.name << " could not be made";
    const std::vector<std::string> source = hashes({"-i", path});
    ASSERT_EQ(source.size(), static_cast<size_t>(kFrames));

    KxServe server;
    ASSERT_TRUE(server.start(kServe, {"--listen", "127.0.0.1:0", "--root", kDir}));
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/" + p.name;
    // The stream does not say where it ends: the pictures that wait in the decoder (one thread,
    // so only its reordering) would come out only when ffmpeg gives up on it, so the last few
    // are left out.
    const int frames = kFrames - 4;
    EXPECT_EQ(hashes({"-threads", "1", "-rtsp_transport", "tcp", "-i", url}, frames),
              std::vector<std::string>(source.begin(), source.begin() + frames))
        << server.output();
    EXPECT_EQ(server.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Producers, KxServeRecordings, ::testing::Range<size_t>(0, 2),
                         [](const ::testing::TestParamInfo<size_t> &i) {
                             std::string n = producers()[i.param].name;
                             return n.substr(0, n.find('.'));
                         });

// The slices of an Annex B access unit (NAL types 1 and 5), back to back: what a recording
// holds of a picture whatever parameter sets a sender puts in front.
std::string slices(const std::string &au) {
    std::string out;
    size_t at = au.find(std::string("\0\0\1", 3));
    while (at != std::string::npos) {
        const size_t start = at + 3;
        size_t next = au.find(std::string("\0\0\1", 3), start);
        size_t end = next == std::string::npos ? au.size() : next;
        while (end > start && au[end - 1] == '\0' && next != std::string::npos) --end;
        const int type = start < au.size() ? au[start] & 0x1f : 0;
        if (type == 1 || type == 5) out += au.substr(start, end - start);
        at = next;
    }
    return out;
}

// The file's pictures as the slices of its packets, in file order, with where each ends.
struct Packet {
    uint64_t end;
    std::string slices;
};

TEST(KxServeRecordingsGrowing, PlaysPastTheEndItHadWhenTheClientStarted) {
    const std::string whole = made(producers()[0]);
    ASSERT_FALSE(whole.empty());
    const std::vector<unsigned char> bytes = kxtest::read_file_bytes(whole);
    const std::vector<std::vector<unsigned char>> annexB = kxtest::packets_of(whole, kDir + "/growing_packets");
    ASSERT_EQ(annexB.size(), static_cast<size_t>(kFrames));
    // Where each packet ends in the file (ffprobe's positions and sizes, in file order).
    std::istringstream probe(kxtest::tool_output({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0",
                                                  "-show_entries", "packet=pos,size", "-of", "csv=p=0", whole}));
    std::vector<Packet> packets;
    for (std::string l; std::getline(probe, l);) {
        const size_t comma = l.find(',');
        if (comma == std::string::npos) continue;
        const uint64_t size = std::stoull(l.substr(0, comma)), pos = std::stoull(l.substr(comma + 1));
        const std::vector<unsigned char> &au = annexB[packets.size()];
        packets.push_back({pos + size, slices(std::string(au.begin(), au.end()))});
    }
    ASSERT_EQ(packets.size(), static_cast<size_t>(kFrames));

    // The recording so far: a little more than the first 40 % of the file, cut inside a block.
    const std::string root = kDir + "/growing." + std::to_string(getpid());
    mkdir(root.c_str(), 0755);
    const std::string path = root + "/cam.mkv";
    const size_t cut = packets[kFrames * 2 / 5].end - 7;
    const size_t before = static_cast<size_t>(
        std::count_if(packets.begin(), packets.end(), [&](const Packet &p) { return p.end <= cut; }));
    {
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(bytes.data(), 1, cut, f), cut);
        fclose(f);
    }

    KxServe server;
    ASSERT_TRUE(server.start(kServe, {"--listen", "127.0.0.1:0", "--root", root}));
    kxtest::LoopbackClient client;
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/cam.mkv";
    ASSERT_TRUE(client.connect(server.port()));
    ASSERT_TRUE(client.send("DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
    ASSERT_NE(client.answer(10000).find(" 200 "), std::string::npos);
    ASSERT_TRUE(client.send("SETUP " + url + "/track0 RTSP/1.0\r\nCSeq: 2\r\n"
                            "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n"));
    ASSERT_NE(client.answer().find(" 200 "), std::string::npos);
    ASSERT_TRUE(client.send("PLAY " + url + " RTSP/1.0\r\nCSeq: 3\r\n\r\n"));
    ASSERT_NE(client.answer(10000).find(" 200 "), std::string::npos);

    // Everything the file held when the client started, then the rest once it is appended.
    std::string stream;
    auto received = [&](size_t frames) {
        return kxtest::eventually(
            [&] {
                stream += client.interleaved(1, 200);
                return kxtest::reassemble(stream).size() >= frames;
            },
            milliseconds(30000));
    };
    ASSERT_TRUE(received(before)) << server.output();
    {
        FILE *f = fopen(path.c_str(), "ab");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(bytes.data() + cut, 1, bytes.size() - cut, f), bytes.size() - cut);
        fclose(f);
    }
    ASSERT_TRUE(received(kFrames)) << server.output();
    const std::vector<kxtest::ReassembledFrame> frames = kxtest::reassemble(stream);
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(slices(frames[i].data), packets[i].slices) << "picture " << i;
        if (i > 0) {
            EXPECT_GT(frames[i].info.frameTime, frames[i - 1].info.frameTime) << "picture " << i;
        }
    }
    EXPECT_EQ(server.stop(), 0);
    unlink(path.c_str());
    rmdir(root.c_str());
}

}  // namespace
