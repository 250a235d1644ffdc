// File indexes of the file streamer over Matroska files written here (one H.264 track: a key
// frame, then many frames in laced blocks): the memory bound refuses a file with one frame
// too many and the reader stops there without allocating past the bound; the cache shares
// an unchanged file's index, indexes a changed one again and keeps an unused index only for a
// while. An H.265 file of ffmpeg's (B-frames, open groups) played forward, backward and by its
// key frames gives H.265 objects whose pictures are the file's. Behind an RTSP server on
// 127.0.0.1: two clients of one file cost one index, a file over the bound and a file without
// frames are answered 415 at once, and clients that do not read hold a bounded record.
// KX_THREADED
#include "serve/file_index.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kx/filestream.h"
#include "kx/h264.h"
#include "kx/h265.h"
#include "kx/rtspserver.h"
#include "tests/support/heap_usage.hpp"
#include "tests/support/media_tools.hpp"
#include "tests/support/rtsp_loopback_client.hpp"
#include "tests/support/wait.hpp"

namespace {

namespace fs = kx::filestream;
using kxtest::LoopbackClient;

const std::string kRoot = KX_TEST_BINARY_DIR "/peers/fileindex";
constexpr size_t kMiB = 1u << 20;

// ---- a Matroska file of one H.264 track ----

void putId(std::string &o, uint32_t id) {
    for (int shift = 24; shift >= 0; shift -= 8)
        if ((id >> shift) != 0) o += static_cast<char>(id >> shift);
}
void putBig(std::string &o, uint64_t v, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) o += static_cast<char>(v >> (8 * i));
}
std::string element(uint32_t id, const std::string &body) {
    std::string o;
    putId(o, id);
    o += '\x01';  // 8-byte size
    putBig(o, body.size(), 7);
    return o + body;
}
std::string uintElement(uint32_t id, uint64_t v) {
    std::string body;
    putBig(body, v, 8);
    return element(id, body);
}

// A made-up SPS and PPS: the reader and the description need no more than their form.
const std::string kAvcC = std::string("\x01\x42\xC0\x1E\xFF\xE1\x00\x0A", 8) +
                          std::string("\x67\x42\xC0\x1E\xD9\x00\xA0\x47\xFE\xC8", 10) +
                          std::string("\x01\x00\x04\x68\xCE\x3C\x80", 7);

// A sample of size bytes (0, or at least 5): one NAL unit behind its 4-byte length.
std::string sample(uint32_t size, bool key) {
    if (size == 0) return {};
    std::string s;
    putBig(s, size - 4, 4);
    s += key ? '\x65' : '\x01';
    s.resize(size, '\0');
    return s;
}

// path: a key frame of frameSize bytes (at least 5), then `frames` frames of frameSize bytes in
// blocks of up to `lace` frames (Xiph lacing), 25 frames a second; without key no frame at
// all. Written under another name and renamed, so that tests running at once each find a
// whole file.
bool writeClip(const std::string &path, uint64_t frames, uint32_t frameSize, unsigned lace = 256, bool key = true) {
    mkdir((std::string(KX_TEST_BINARY_DIR) + "/peers").c_str(), 0755);
    mkdir(kRoot.c_str(), 0755);
    const std::string tmp = path + ".tmp." + std::to_string(getpid());
    FILE *f = fopen(tmp.c_str(), "wb");
    if (f == nullptr) return false;
    std::string head = element(0x1A45DFA3, element(0x4282, "matroska"));
    head += "\x18\x53\x80\x67\x01\xFF\xFF\xFF\xFF\xFF\xFF\xFF";  // Segment of unknown size
    const std::string info = element(0x1549A966, uintElement(0x2AD7B1, 1000000));
    const std::string video = element(0xE0, uintElement(0xB0, 320) + uintElement(0xBA, 240));
    const std::string tracks = element(
        0x1654AE6B, element(0xAE, uintElement(0xD7, 1) + uintElement(0x83, 1) + element(0x86, "V_MPEG4/ISO/AVC") +
                                       uintElement(0x23E383, 40000000) + video + element(0x63A2, kAvcC)));
    auto seekHead = [&](uint64_t tracksAt) {
        return element(0x114D9B74,
                       element(0x4DBB, element(0x53AB, "\x16\x54\xAE\x6B") + uintElement(0x53AC, tracksAt)));
    };
    head += seekHead(seekHead(0).size() + info.size()) + info + tracks;
    bool ok = fwrite(head.data(), 1, head.size(), f) == head.size();
    const std::string delta = sample(frameSize, false);
    std::string blocks =
        key ? element(0xA3, std::string("\x81\x00\x00\x80", 4) + sample(frameSize < 5 ? 5 : frameSize, true)) : "";
    uint64_t left = frames, cluster = 0;
    while (ok && (left > 0 || !blocks.empty())) {
        for (int b = 0; b < 256 && left > 0; ++b) {
            const unsigned n = static_cast<unsigned>(left < lace ? left : lace);
            std::string body("\x81\x00\x00", 3);
            body += n > 1 ? '\x02' : '\x00';
            if (n > 1) {
                body += static_cast<char>(n - 1);
                for (unsigned i = 0; i + 1 < n; ++i) body += std::string(frameSize / 255, '\xFF') + char(frameSize % 255);
            }
            for (unsigned i = 0; i < n; ++i) body += delta;
            blocks += element(0xA3, body);
            left -= n;
        }
        const std::string c = element(0x1F43B675, uintElement(0xE7, cluster++ * 10000) + blocks);
        ok = fwrite(c.data(), 1, c.size(), f) == c.size();
        blocks.clear();
    }
    ok = fclose(f) == 0 && ok;
    return ok && rename(tmp.c_str(), path.c_str()) == 0;
}

struct Opened {
    FILE *file = nullptr;
    explicit Opened(const std::string &path) : file(fopen(path.c_str(), "rb")) {}
    ~Opened() {
        if (file != nullptr) fclose(file);
    }
};

TEST(FileIndex, TheBoundRefusesAFileWithOneFrameTooMany) {
    const std::string path = kRoot + "/bound.mkv";
    ASSERT_TRUE(writeClip(path, 999, 5));  // 1000 frames with the key frame
    struct Case {
        uint64_t maxBytes;
        bool indexed;
    } cases[] = {{1000 * fs::kIndexBytesPerFrame, true},
                 {1000 * fs::kIndexBytesPerFrame - 1, false},
                 {fs::kIndexLimit, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.maxBytes);
        Opened f(path);
        ASSERT_NE(f.file, nullptr);
        auto ix = fs::indexFile(f.file, path, c.maxBytes);
        ASSERT_EQ(ix != nullptr, c.indexed);
        if (ix == nullptr) continue;
        EXPECT_EQ(ix->frames(ix->mainTrack), 1000u);
        EXPECT_TRUE(ix->video);
        ASSERT_EQ(ix->keys->size(), 1u);
        EXPECT_EQ(ix->bytes, 1000 * fs::kIndexBytesPerFrame);
        EXPECT_EQ(ix->frame(1, 999).size, 5u);
    }
}

// The reader's frame lists grow within the bound: a file of 16 million empty laced frames
// (the reader's own limit is higher) is refused after 1 Mi of them, and the heap never holds
// the bound's worth more meanwhile.
TEST(FileIndex, TheReaderStopsAtTheBoundBeforeItAllocatesPastIt) {
    const std::string path = kRoot + "/many.mkv";
    ASSERT_TRUE(writeClip(path, 16000000, 0));
    Opened f(path);
    ASSERT_NE(f.file, nullptr);
    std::atomic<bool> done{false};
    const size_t before = kxtest::heapInUse();
    size_t peak = before;
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak, kxtest::heapInUse());
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    const auto start = std::chrono::steady_clock::now();
    auto ix = fs::indexFile(f.file, path);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    done = true;
    sampler.join();
    EXPECT_EQ(ix.get(), nullptr);
    EXPECT_LT(peak - before, fs::kIndexLimit) << "the reader allocated past the bound";
    EXPECT_GT(peak - before, fs::kIndexLimit / 8) << "the sampler saw nothing";
    EXPECT_LT(took, 2.0) << "the reader went on past the bound";
}

TEST(FileIndex, CacheSharesAnUnchangedFileAndIndexesAChangedOneAgain) {
    const std::string path = kRoot + "/cache." + std::to_string(getpid()) + ".mkv";
    ASSERT_TRUE(writeClip(path, 99, 5));
    fs::IndexCache cache;
    Opened a(path), b(path);
    auto first = cache.get(a.file, path, 100.0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(cache.get(b.file, path, 101.0).get(), first.get()) << "an unchanged file indexed twice";
    // Another modification time: a new index for new clients; the old one stays theirs.
    struct timespec times[2] = {{0, UTIME_OMIT}, {1000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    Opened c(path);
    auto second = cache.get(c.file, path, 102.0);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second.get(), first.get());
    EXPECT_EQ(first->frames(1), 100u);
    // An index no client holds is kept for kIndexKeep after its last use, then let go.
    std::weak_ptr<const fs::FileIndex> gone = first, kept = second;
    first.reset();
    second.reset();
    EXPECT_TRUE(gone.expired()) << "the index of the file as it was is kept";
    EXPECT_FALSE(kept.expired());
    cache.expire(102.0 + fs::kIndexKeep - 1);
    Opened d(path);
    EXPECT_EQ(cache.get(d.file, path, 102.0 + fs::kIndexKeep - 1).get(), kept.lock().get()) << "a kept index not reused";
    cache.expire(102.0 + 2 * fs::kIndexKeep);
    EXPECT_TRUE(kept.expired());
    EXPECT_EQ(cache.kept(), 0u);
    unlink(path.c_str());
}

// ---- an H.265 file as the streamer plays it ----

// ffmpeg's pictures of input, one MD5 each in the order they come.
std::vector<std::string> pictureHashes(const std::string &input, const std::vector<std::string> &inputOptions = {}) {
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error"};
    argv.insert(argv.end(), inputOptions.begin(), inputOptions.end());
    argv.insert(argv.end(), {"-i", input, "-fps_mode", "passthrough", "-pix_fmt", "yuv420p", "-f", "framemd5", "-"});
    std::istringstream in(kxtest::tool_output(argv, 60000));
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#') out.push_back(line.substr(line.rfind(',') + 1));
    return out;
}

std::string writeBytes(const std::string &path, const std::string &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) return {};
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return fclose(f) == 0 && ok ? path : std::string();
}

// 4 s of 160x120 at 25/s, a key frame a second (an IDR picture, then CRA pictures whose groups
// are open), three B-frames between references. Every mode's frames are the objects the
// streamer hands out: H.265 of the track's size and rate, the parameter sets and key-frame code
// 3 on key frames only, the stream times of the index; played forward they decode to the
// file's pictures, each key frame alone to its own picture, and every frame is the same object
// in each mode.
TEST(FileIndex, H265FilePlaysForwardBackwardAndByKeyFrames) {
    const std::string path = kRoot + "/x265.mkv";
    ASSERT_TRUE(kxtest::ffmpeg_once(path, {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-frames:v", "100",
                                           "-c:v", "libx265", "-x265-params", "keyint=25:bframes=3:log-level=error",
                                           "-f", "matroska"}))
        << "could not make the clip with ffmpeg";
    const std::vector<std::string> pictures = pictureHashes(path);
    ASSERT_EQ(pictures.size(), 100u);
    Opened f(path);
    ASSERT_NE(f.file, nullptr);
    auto ix = fs::indexFile(f.file, path);
    ASSERT_NE(ix, nullptr);
    EXPECT_TRUE(ix->video);
    EXPECT_EQ(ix->videoCodec, VIDEO_CODEC_H265);
    EXPECT_EQ(ix->lengthSize, 4);
    const uint16_t main = ix->mainTrack;
    ASSERT_EQ(ix->frames(main), 100u);
    const std::vector<double> &times = *ix->times[main];
    // ffprobe's packets in file order: the key frames (in file order the B-frames move them)
    // and the presentation times, which start at 0 in this file.
    std::istringstream probed(kxtest::tool_output({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v",
                                                   "-show_entries", "packet=pts_time,flags", "-of", "csv=p=0", path}));
    std::vector<uint32_t> keys;
    uint32_t packets = 0;
    for (std::string line; std::getline(probed, line); ++packets) {
        ASSERT_LT(packets, 100u);
        EXPECT_NEAR(times[packets], strtod(line.c_str(), nullptr), 1e-6) << packets;
        if (line.find(",K") != std::string::npos) keys.push_back(packets);
    }
    ASSERT_EQ(packets, 100u);
    ASSERT_EQ(keys.size(), 4u);
    EXPECT_EQ(*ix->keys, keys);

    std::map<uint32_t, std::string> forward;  // frame index: the object's bytes played forward
    struct Case {
        const char *what;
        uint8_t type;
        std::vector<uint32_t> order;
    } cases[] = {
        {"forward", 0, {}},
        {"backward, from the last group's key frame", 1, {}},
        {"key frames", 2, keys},
        {"key frames backward", 3, std::vector<uint32_t>(keys.rbegin(), keys.rend())},
    };
    for (uint32_t i = 0; i < 100; ++i) cases[0].order.push_back(i);
    for (uint32_t i = keys.back() + 1; i-- > 0;) cases[1].order.push_back(i);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        fs::Cursor cur(100, 25.0, 1000.0, ix->keys, true, {}, ix->times[main]);
        cur.start(c.type, -1.0, 0.0);
        std::vector<uint32_t> order;
        std::string stream;
        uint32_t counter = 0;
        for (double now = 0.0; !cur.finished() && now < 100.0; now += 0.05) {
            for (const fs::Feed &feed : cur.batch(now, 0)) {
                const bool key = (ix->frame(main, feed.index).flags & VIDEO_MKV_FRAME_KEY) != 0;
                kx_Object *o = fs::readFrame(*ix, f.file, main, feed.index, key, counter, now);
                ASSERT_NE(o, nullptr) << feed.index;
                ASSERT_EQ(o->type, KX_OBJECT_TYPE_H264);
                const auto *v = reinterpret_cast<const video_h264_object *>(o);
                EXPECT_EQ(v->videoCodec, VIDEO_CODEC_H265);
                EXPECT_EQ(v->frameIndex, counter++);
                EXPECT_EQ(v->width, 160u);
                EXPECT_EQ(v->height, 120u);
                EXPECT_FLOAT_EQ(v->frameRate, 25.0f);
                EXPECT_EQ(v->streamTime, times[feed.index]);
                EXPECT_EQ(v->dataLenth, fs::frameBytes(*ix, main, feed.index, key));
                const signed char code = key ? VIDEO_H264_KEYFRAME_PARAMETERS_IDR : VIDEO_H264_KEYFRAME_NONE;
                EXPECT_EQ(v->keyFrame, code) << feed.index;
                EXPECT_EQ(video_h265_check_keyFrame(v->dataLenth, v->data), code) << feed.index;
                const std::string bytes(reinterpret_cast<const char *>(v->data), v->dataLenth);
                if (c.type == 0) {
                    forward[feed.index] = bytes;
                } else {
                    EXPECT_EQ(bytes, forward[feed.index]) << feed.index;
                }
                stream += bytes;
                order.push_back(feed.index);
                kx_Object_delete__OI(o);
            }
        }
        EXPECT_EQ(order, c.order);
        const std::string annexB = writeBytes(kRoot + "/x265.fed.h265", stream);
        ASSERT_FALSE(annexB.empty());
        if (c.type == 0) {
            EXPECT_EQ(pictureHashes(annexB, {"-f", "hevc"}), pictures);
        } else if (c.type == 2) {
            for (uint32_t k : c.order) {
                ASSERT_FALSE(writeBytes(annexB, forward[k]).empty());
                EXPECT_EQ(pictureHashes(annexB, {"-f", "hevc"}),
                          std::vector<std::string>{pictures[size_t(std::lround(times[k] * 25))]})
                    << "key frame " << k;
            }
        }
        unlink(annexB.c_str());
    }
}

// ---- behind an RTSP server ----

struct Served {
    rtspServer *server = nullptr;
    rtspFileStream *files = nullptr;
    uint16_t port = 0;
    Served() {
        server = rtspServer_new__IO("fileIndexTestServer", nullptr, 0, nullptr, htonl(INADDR_LOOPBACK), 0);
        rtspServer_startThread(server, -1);
        files = rtspFileStream_new__IO("fileIndexTest", nullptr, 0, nullptr, kRoot.c_str(), server);
        rtspFileStream_startThread(files, -1);
        kxtest::eventually([&] { return (port = rtspServer_port_get(server)) != 0; });
    }
    ~Served() {
        rtspFileStream_delete__OI(files);
        rtspServer_delete__OI(server);
    }
    // The answer to a DESCRIBE on c (connected first when it is not), "" when none came.
    std::string describe(LoopbackClient &c, const std::string &path, int cseq = 1, int timeout_ms = 5000) const {
        if (c.fd() < 0 && !c.connect(port)) return {};
        c.send("DESCRIBE rtsp://127.0.0.1:" + std::to_string(port) + path + " RTSP/1.0\r\nCSeq: " +
               std::to_string(cseq) + "\r\nAccept: application/sdp\r\n\r\n");
        return c.answer(timeout_ms);
    }
};

bool described(const std::string &answer) {
    return answer.rfind("RTSP/1.0 200", 0) == 0 && answer.find("m=video") != std::string::npos;
}

// Heap growth from one DESCRIBE: 600 000 frames index into about 24 MB; a second client of
// the file adds its play state and its first frames, a second file the same as the first.
TEST(FileIndexServe, TwoClientsOfOneFileCostOneIndex) {
    const std::string path = kRoot + "/long.mkv";
    ASSERT_TRUE(writeClip(path, 600000, 5));
    const std::string other = kRoot + "/long-link.mkv";
    unlink(other.c_str());
    ASSERT_EQ(link(path.c_str(), other.c_str()), 0) << strerror(errno);
    Served s;
    ASSERT_NE(s.port, 0);
    LoopbackClient a, b, c;
    const size_t before = kxtest::heapInUse();
    ASSERT_TRUE(described(s.describe(a, "/long.mkv")));
    const size_t one = kxtest::heapInUse();
    ASSERT_TRUE(described(s.describe(b, "/long.mkv?fps=100")));
    const size_t two = kxtest::heapInUse();
    ASSERT_TRUE(described(s.describe(c, "/long-link.mkv")));  // the same file by another name
    const size_t three = kxtest::heapInUse();
    EXPECT_GT(one - before, 16 * kMiB) << "the first client indexed no file";
    EXPECT_LT(static_cast<long>(two - one), static_cast<long>(2 * kMiB)) << "the second client indexed the file again";
    EXPECT_LT(static_cast<long>(three - two), static_cast<long>(2 * kMiB)) << "a link to the file indexed it again";
}

// Refused once the file is seen to be unplayable (a file past the bound is read up to the
// bound, which takes about a second under ThreadSanitizer: the limit leaves room for a slow
// machine), and the connection stays for a DESCRIBE of a file that plays.
TEST(FileIndexServe, FilesThatCannotBePlayedAreAnswered415AtOnce) {
    ASSERT_TRUE(writeClip(kRoot + "/many.mkv", 16000000, 0));  // an index past the bound
    ASSERT_TRUE(writeClip(kRoot + "/short.mkv", 49, 5));
    ASSERT_TRUE(writeClip(kRoot + "/empty.mkv", 0, 5, 256, false));  // a track without frames
    Served s;
    ASSERT_NE(s.port, 0);
    for (const char *path : {"/many.mkv", "/empty.mkv"}) {
        SCOPED_TRACE(path);
        LoopbackClient c;
        const auto start = std::chrono::steady_clock::now();
        const std::string answer = s.describe(c, path, 1, 10000);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(answer.rfind("RTSP/1.0 415 ", 0), 0u) << answer;
        EXPECT_LT(took, 5.0);
        EXPECT_TRUE(described(s.describe(c, "/short.mkv", 2))) << "the connection went with the refusal";
    }
}

// Clients that describe a file of 1 MiB frames and never play it: the producer stops adding
// at 8 MiB a record (the frame-count pacing alone would let 16 frames wait).
TEST(FileIndexServe, ClientsThatDoNotReadHoldABoundedRecord) {
    const std::string path = kRoot + "/large.mkv";
    ASSERT_TRUE(writeClip(path, 24, 1 << 20, 1));
    Served s;
    ASSERT_NE(s.port, 0);
    constexpr int kClients = 3;
    LoopbackClient c[kClients];
    const size_t before = kxtest::heapInUse();
    for (LoopbackClient &one : c) ASSERT_TRUE(described(s.describe(one, "/large.mkv?fps=1000")));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the producer's passes fill the records
    const size_t held = kxtest::heapInUse() - before;
    EXPECT_LT(held, kClients * (fs::kRecordBytes + 2 * kMiB)) << "records past the byte bound";
    EXPECT_GT(held, kClients * 4 * kMiB) << "the records hold no frames";
}

}  // namespace
