// kxserve's HLS listener on 127.0.0.1: the playlists of a live path (Low-Latency HLS tags, a
// blocking reload that waits for its part and a far-future one refused at once, the cache and
// CORS headers), ffmpeg decoding the live path and a recorded file bit-exact through HTTP,
// ffprobe, GStreamer's qtdemux and mkvmerge reading its fragmented MP4, the path's access
// rules and the per-address bound at the door.
#include <arpa/inet.h>
#include <signal.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/kxserve_process.hpp"
#include "tests/support/media_tools.hpp"
#include "tests/support/rtsp_peer.hpp"
#include "tests/support/wait.hpp"

namespace {

using kxtest::KxServe;

const std::string kServe = std::string(KX_TEST_BINARY_DIR) + "/bin/kxserve";
const std::string kDir = std::string(KX_TEST_BINARY_DIR) + "/peers/kxserve_hls";
const std::string kMkvClip = std::string(KX_TEST_SOURCE_DIR) + "/tests/peers/make_mkv_clip.sh";

struct Clips {
    std::string video, audio, recorded;
    bool ok = false;
};

// A live clip (H.264 without B-frames, a key frame every 25 pictures, AAC) and a recorded
// Matroska file with B-frames and AAC under its own root.
const Clips &clips() {
    // Built once per process by the lambda on its first call; every later test reuses these paths
    // and the ok flag rather than making the clips again.
    static Clips c = [] {
        Clips out;
        // The return value is not checked, so a directory left by an earlier run does not stop the
        // build.
        mkdir(kDir.c_str(), 0755);
        out.video = kxtest::testsrc_h264(kDir + "/live.h264");
        out.audio = kDir + "/live.aac";
        const bool audio = kxtest::ffmpeg_once(out.audio, {"-f", "lavfi", "-i", "sine=frequency=500:sample_rate=48000",
                                                           "-t", "4", "-c:a", "aac", "-f", "adts"});
        out.recorded = kDir + "/root/day/rec.mkv";
        // mkdir makes one level at a time, so root must exist before root/day.
        mkdir((kDir + "/root").c_str(), 0755);
        mkdir((kDir + "/root/day").c_str(), 0755);
        // The recorded clip is 6 s at 25 frames/s, 150 pictures, which
        // FfmpegDecodesTheLivePathAndARecordedFileBitExact asserts.
        const bool recorded = kxtest::run_process({"/bin/bash", kMkvClip, out.recorded, "320x240", "25", "6", "25",
                                                   "-bf 2"},
                                                  120000) == 0;
        // ok is true only when all three media are there; each test checks it before using any
        // path.
        out.ok = !out.video.empty() && audio && recorded;
        return out;
    }();
    return c;
}

struct Fetched {
    int status = 0;
    std::string headers, body;
    double seconds = 0.0;
};

// One GET with curl: status, header lines and body (binary safe), and the time it took.
Fetched fetch(const std::string &url, const std::vector<std::string> &extra = {}) {
    // Body and header files are named by process id and removed before returning, so fetches
    // within one test process must run one after another, never side by side.
    const std::string base = "/tmp/kxserve_hls_test." + std::to_string(getpid());
    // Body and headers go to files rather than stdout so binary segments keep every byte; stdout
    // carries only the -w line of status and total time.
    std::vector<std::string> argv{"/usr/bin/curl", "-s",         "-m",   "20",     "-o", base + ".body",
                                  "-D",            base + ".hd", "-w",   "%{http_code} %{time_total}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(url);
    Fetched f;
    // When curl cannot connect it writes 000 as the code, so status reads 0;
    // ListenerComesAndGoesWithTheConfiguration waits for exactly that.
    std::istringstream(kxtest::tool_output(argv, 30000)) >> f.status >> f.seconds;
    std::vector<unsigned char> b = kxtest::read_file_bytes(base + ".body");
    f.body.assign(b.begin(), b.end());
    b = kxtest::read_file_bytes(base + ".hd");
    f.headers.assign(b.begin(), b.end());
    unlink((base + ".body").c_str());
    unlink((base + ".hd").c_str());
    return f;
}

// curl's -D file keeps the CRLF ending of each header, so the match is the whole line exactly,
// with no extra parameters after the value.
bool hasHeader(const Fetched &f, const std::string &line) { return f.headers.find(line + "\r\n") != std::string::npos; }

// The last media sequence number a media playlist lists whole, and the parts of the one after.
struct Position {
    long lastSegment = -1;
    long partsAfter = 0;
    std::string hint;
};
// Counts URI lines after the media sequence number, and each URI resets the part count. Example:
// sequence 3, three segment URIs, then two EXT-X-PART lines gives lastSegment 5 and partsAfter 2.
Position positionOf(const std::string &playlist) {
    Position p;
    long sequence = -1, segments = 0, parts = 0;
    for (const std::string &l : kxtest::lines_of(playlist)) {
        // 22 is the length of the #EXT-X-MEDIA-SEQUENCE: prefix.
        if (l.rfind("#EXT-X-MEDIA-SEQUENCE:", 0) == 0) sequence = atol(l.c_str() + 22);
        else if (l.rfind("#EXT-X-PART:", 0) == 0) ++parts;
        else if (l.rfind("#EXT-X-PRELOAD-HINT:", 0) == 0) p.hint = l.substr(l.find("URI=\"") + 5, l.rfind('"') - l.find("URI=\"") - 5);
        else if (l[0] != '#') {
            // A line that is no tag is a whole segment's URI, so the parts counted so far belonged
            // to it and start again from zero.
            ++segments;
            parts = 0;
        }
    }
    p.lastSegment = sequence + segments - 1;
    p.partsAfter = parts;
    return p;
}

class KxServeHls : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(clips().ok) << "could not make the clips with ffmpeg";
        // clients-per-address 8 is the bound PerAddressBoundAtTheDoor fills with eight held
        // connections.
        ASSERT_TRUE(server.start(kServe, {"--listen", "127.0.0.1:0", "--hls", "127.0.0.1:0", "--live",
                                          "/cam=" + clips().video + "," + clips().audio, "--root", kDir + "/root",
                                          "--clients-per-address", "8", "--quiet"}))
            << server.output();
        ASSERT_TRUE(kxtest::eventually([&] { return server.announced("kxserve: hls http://") != 0; }));
        // The listener was asked for port 0, so its real port is read from kxserve's announcement.
        base = "http://127.0.0.1:" + std::to_string(server.announced("kxserve: hls http://"));
        // Two whole segments listed (a blocking reload waits for the second).
        ASSERT_TRUE(kxtest::eventually([&] { return fetch(base + "/cam/stream.m3u8?_HLS_msn=1").status == 200; },
                                       std::chrono::seconds(30)));
    }
    void TearDown() override { EXPECT_EQ(server.stop(), 0); }
    KxServe server;
    std::string base;
};

TEST_F(KxServeHls, LowLatencyPlaylistsBlockingReloadAndHeaders) {
    const Fetched multivariant = fetch(base + "/cam/index.m3u8");
    ASSERT_EQ(multivariant.status, 200);
    EXPECT_TRUE(hasHeader(multivariant, "Content-Type: application/vnd.apple.mpegurl")) << multivariant.headers;
    EXPECT_TRUE(hasHeader(multivariant, "Access-Control-Allow-Origin: *"));
    EXPECT_NE(multivariant.body.find("stream.m3u8"), std::string::npos) << multivariant.body;
    // The codec string must carry avc1 with six hex digits of profile and level, and mp4a.40.2,
    // which is AAC-LC.
    EXPECT_TRUE(std::regex_search(multivariant.body, std::regex("CODECS=\"avc1\\.[0-9a-fA-F]{6},mp4a\\.40\\.2\"")))
        << multivariant.body;
    EXPECT_NE(multivariant.body.find("RESOLUTION=320x240"), std::string::npos);

    const Fetched media = fetch(base + "/cam/stream.m3u8");
    ASSERT_EQ(media.status, 200);
    EXPECT_TRUE(hasHeader(media, "Cache-Control: public, max-age=1")) << media.headers;
    for (const char *tag : {"#EXT-X-PART-INF:PART-TARGET=", "CAN-BLOCK-RELOAD=YES", "PART-HOLD-BACK=",
                            "#EXT-X-MAP:URI=\"init.mp4\"", "#EXT-X-PROGRAM-DATE-TIME:", "#EXT-X-PRELOAD-HINT:TYPE=PART"})
        EXPECT_NE(media.body.find(tag), std::string::npos) << tag << "\n" << media.body;
    const Position now = positionOf(media.body);
    ASSERT_GE(now.lastSegment, 0) << media.body;
    ASSERT_FALSE(now.hint.empty());

    // The hinted part does not exist yet: its request waits for it and gets it whole.
    const Fetched part = fetch(base + "/cam/" + now.hint);
    EXPECT_EQ(part.status, 200);
    EXPECT_TRUE(hasHeader(part, "Cache-Control: public, max-age=31536000, immutable")) << part.headers;
    // An MP4 box starts with a 4-byte size and then its 4-byte type, so bytes 4 to 7 name the
    // first box: a part must open with moof.
    EXPECT_EQ(part.body.substr(4, 4), "moof");
    // A reload blocked on the segment after the last one answers once it is complete.
    const Fetched blocked =
        fetch(base + "/cam/stream.m3u8?_HLS_msn=" + std::to_string(now.lastSegment + 1) + "&_HLS_part=0");
    ASSERT_EQ(blocked.status, 200);
    EXPECT_GE(positionOf(blocked.body).lastSegment, now.lastSegment);
    EXPECT_NE(blocked.body.find("part" + std::to_string(now.lastSegment + 1) + ".0.m4s"), std::string::npos)
        << blocked.body;
    // Far ahead: 400 at once. Malformed and unknown: refused.
    const Fetched far = fetch(base + "/cam/stream.m3u8?_HLS_msn=" + std::to_string(now.lastSegment + 50));
    EXPECT_EQ(far.status, 400);
    // The under-a-second bound shows the far-ahead request was refused at once, not held and then
    // refused.
    EXPECT_LT(far.seconds, 1.0);
    // A part number without a sequence number is malformed.
    EXPECT_EQ(fetch(base + "/cam/stream.m3u8?_HLS_part=1").status, 400);
    EXPECT_EQ(fetch(base + "/cam/seg99999.m4s").status, 404);
    EXPECT_EQ(fetch(base + "/nope/stream.m3u8").status, 404);
    EXPECT_EQ(fetch(base + "/cam/../etc/passwd").status, 404);
    EXPECT_EQ(fetch(base + "/cam/stream.m3u8", {"-X", "POST"}).status, 405);
    const Fetched preflight = fetch(base + "/cam/stream.m3u8", {"-X", "OPTIONS"});
    EXPECT_EQ(preflight.status, 204);
    EXPECT_TRUE(hasHeader(preflight, "Access-Control-Allow-Origin: *"));
}

TEST_F(KxServeHls, FfmpegDecodesTheLivePathAndARecordedFileBitExact) {
    // The live clip loops: the pictures come as a run of it from a key frame.
    const std::vector<std::string> source = kxtest::picture_hashes({"-i", clips().video}, 100);
    // The live clip is 100 pictures long, and the key frames fall every 25 pictures.
    ASSERT_EQ(source.size(), 100u);
    const std::vector<std::string> live = kxtest::picture_hashes({"-i", base + "/cam/index.m3u8"}, 60);
    ASSERT_EQ(live.size(), 60u);
    bool run = false;
    // Playback begins at a key frame, so only starts 0, 25, 50 and 75 are tried. The modulo
    // follows the loop: from start 75, picture 30 of the run is source[5].
    for (size_t start = 0; start < source.size() && !run; start += 25) {
        size_t k = 0;
        while (k < live.size() && live[k] == source[(start + k) % source.size()]) ++k;
        run = k == live.size();
    }
    EXPECT_TRUE(run) << "the live pictures are no run of the source";

    const std::vector<std::string> file = kxtest::picture_hashes({"-i", clips().recorded}, 1000);
    // 150 pictures, 6 s at 25 frames/s.
    ASSERT_EQ(file.size(), 150u);
    const Fetched vod = fetch(base + "/day/rec.mkv/stream.m3u8");
    ASSERT_EQ(vod.status, 200);
    EXPECT_NE(vod.body.find("#EXT-X-PLAYLIST-TYPE:VOD"), std::string::npos) << vod.body;
    EXPECT_NE(vod.body.find("#EXT-X-ENDLIST"), std::string::npos);
    // Equal hash lists mean every picture of the file came through HTTP in order, bit-exact, with
    // none added or lost.
    EXPECT_EQ(kxtest::picture_hashes({"-i", base + "/day/rec.mkv/index.m3u8"}, 1000), file);
}

TEST_F(KxServeHls, OtherReadersTakeTheFragmentedMp4) {
    // The initialization segment and two whole segments, as one file.
    const Fetched media = fetch(base + "/cam/stream.m3u8");
    const long last = positionOf(media.body).lastSegment;
    // At least two whole segments must exist, since segments last - 1 and last are fetched.
    ASSERT_GE(last, 1) << media.body;
    // The init segment followed by media segments forms one fragmented MP4 file that standalone
    // readers can open.
    std::string bytes = fetch(base + "/cam/init.mp4").body;
    for (long m = last - 1; m <= last; ++m) {
        const Fetched seg = fetch(base + "/cam/seg" + std::to_string(m) + ".m4s");
        ASSERT_EQ(seg.status, 200) << m;
        bytes += seg.body;
    }
    const std::string path = kDir + "/fragments." + std::to_string(getpid()) + ".mp4";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before any tool reads it.
    std::ofstream(path, std::ios::binary) << bytes;
    int status = -1;
    const std::string probed = kxtest::tool_output({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                                    "stream=codec_name,nb_read_frames", "-of", "csv=p=0", path},
                                                   60000, &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(probed.find("h264"), std::string::npos) << probed;
    EXPECT_NE(probed.find("aac"), std::string::npos) << probed;
    // Each qtdemux output pad gets its own queue so that one branch waiting cannot stall the
    // other. Exit status 0 means the pipeline ran to its end without error.
    EXPECT_EQ(kxtest::run_process({"/usr/bin/gst-launch-1.0", "-q", "filesrc", "location=" + path, "!", "qtdemux",
                                   "name=d", "d.video_0", "!", "queue", "!", "h264parse", "!", "avdec_h264", "!",
                                   "fakesink", "d.audio_0", "!", "queue", "!", "fakesink"},
                                  60000),
              0);
    const std::string json = kxtest::tool_output({"/usr/bin/mkvmerge", "-J", path}, 60000, &status);
    EXPECT_NE(json.find("\"recognized\": true"), std::string::npos) << json;
    EXPECT_NE(json.find("AVC/H.264"), std::string::npos) << json;
    EXPECT_NE(json.find("AAC"), std::string::npos) << json;
    unlink(path.c_str());
}

// The per-address bound holds at the HLS listener's door as at the RTSP one's.
TEST_F(KxServeHls, PerAddressBoundAtTheDoor) {
    std::vector<int> held;
    for (int i = 0; i < 8; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(server.announced("kxserve: hls http://"));
        a.sin_addr.s_addr = htonl(0x7F000001);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        held.push_back(fd);
    }
    // Retried because the server may not have accepted all eight connections yet when the first
    // request arrives.
    EXPECT_TRUE(kxtest::eventually([&] { return fetch(base + "/cam/index.m3u8").status == 503; }));
    for (int fd : held) close(fd);
    // Slots free up only once the server sees the closes, so the 200 is awaited rather than
    // expected at once.
    EXPECT_TRUE(kxtest::eventually([&] { return fetch(base + "/cam/index.m3u8").status == 200; }));
}

// A path with readers asks for a login over HTTP as over RTSP.
TEST(KxServeHlsAccess, GuardedPathAsksForALogin) {
    ASSERT_TRUE(clips().ok);
    const std::string config = kDir + "/access." + std::to_string(getpid()) + ".json";
    // Only alice may read /cam, so any request without her credentials must be refused.
    std::ofstream(config) << "{ \"listen\": \"127.0.0.1:0\", \"hls\": \"127.0.0.1:0\", \"statsInterval\": 0,\n"
                             "  \"user\": [ { \"name\": \"alice\", \"password\": \"secret\" } ],\n"
                             "  \"path\": [ { \"name\": \"/cam\", \"source\": \"live\", \"target\": \""
                          << clips().video << "\", \"read\": [\"alice\"] } ] }\n";
    KxServe server;
    ASSERT_TRUE(server.start(kServe, {"--config", config})) << server.output();
    ASSERT_TRUE(kxtest::eventually([&] { return server.announced("kxserve: hls http://") != 0; }));
    const std::string url =
        "http://127.0.0.1:" + std::to_string(server.announced("kxserve: hls http://")) + "/cam/index.m3u8";
    const Fetched open = fetch(url);
    EXPECT_EQ(open.status, 401);
    EXPECT_NE(open.headers.find("WWW-Authenticate: Digest"), std::string::npos) << open.headers;
    // A wrong password also gets 401, so the 200 below depends on the password itself.
    EXPECT_EQ(fetch(url, {"--digest", "-u", "alice:wrong"}).status, 401);
    EXPECT_TRUE(kxtest::eventually([&] { return fetch(url, {"--digest", "-u", "alice:secret"}).status == 200; },
                                   std::chrono::seconds(20)));
    EXPECT_EQ(server.stop(), 0);
    unlink(config.c_str());
}

// A reload that names an HLS listener starts it, and the running live path's stream with it;
// one that takes it away stops it.
TEST(KxServeHlsReload, ListenerComesAndGoesWithTheConfiguration) {
    ASSERT_TRUE(clips().ok);
    const std::string config = kDir + "/reload." + std::to_string(getpid()) + ".json";
    // Rewrites the whole configuration each time. An empty hls value means there is no HLS
    // listener.
    auto write = [&](const char *hls) {
        std::ofstream(config) << "{ \"listen\": \"127.0.0.1:0\", \"hls\": \"" << hls << "\", \"statsInterval\": 0,\n"
                              << "  \"path\": [ { \"name\": \"/cam\", \"source\": \"live\", \"target\": \""
                              << clips().video << "\" } ] }\n";
    };
    write("");
    KxServe server;
    ASSERT_TRUE(server.start(kServe, {"--config", config})) << server.output();
    // With hls empty at start, no listener is announced.
    EXPECT_EQ(server.announced("kxserve: hls http://"), 0);
    write("127.0.0.1:0");
    // SIGHUP makes kxserve read the configuration file again.
    kill(server.pid(), SIGHUP);
    ASSERT_TRUE(kxtest::eventually([&] { return server.announced("kxserve: hls http://") != 0; })) << server.output();
    const std::string base = "http://127.0.0.1:" + std::to_string(server.announced("kxserve: hls http://"));
    // This waits for two whole segments, so a 200 shows the live path's stream started along with
    // the new listener.
    EXPECT_EQ(fetch(base + "/cam/stream.m3u8?_HLS_msn=1").status, 200);
    write("");
    kill(server.pid(), SIGHUP);
    // Status 0 means curl could not connect at all: the listener is gone, not merely refusing
    // requests.
    EXPECT_TRUE(kxtest::eventually([&] { return fetch(base + "/cam/index.m3u8").status == 0; })) << server.output();
    EXPECT_EQ(server.stop(), 0);
    unlink(config.c_str());
}

}  // namespace
