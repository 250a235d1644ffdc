// HLS of a recorded Matroska file (ffmpeg's, H.264 with B-frames and AAC): the segments begin
// at key frames and hold every frame once, in file order, with decode times that run on
// across segments; ffmpeg reading the playlist decodes the same pictures as from the file;
// names that are malformed or name nothing are answered so.
#include "serve/hls_vod.hpp"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/media_tools.hpp"

namespace {

namespace fs = kx::filestream;
using kx::hls::Reply;
using kx::hls::vodGet;

// The clip and each folder of written resources live under the build tree; SetUpTestSuite creates
// both directories before anything is written there.
const std::string kRoot = KX_TEST_BINARY_DIR "/peers/hlsvod";

// Reads the four bytes at at as a big-endian unsigned value, the way ISO BMFF box fields are
// stored; for example, bytes 00 00 01 10 give 272. The caller must leave four bytes after at.
uint32_t be32(std::string_view b, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
    return v;
}

// The boxes directly inside data: type and body.
std::vector<std::pair<std::string, std::string_view>> boxesIn(std::string_view data) {
    // Each box is a 32-bit size that counts its own 8-byte header, then a four-character type,
    // then a body of size - 8 bytes.
    std::vector<std::pair<std::string, std::string_view>> out;
    // The walk stops once fewer than 8 bytes remain, so a tail too short for a header is ignored
    // without a failure.
    for (size_t at = 0; at + 8 <= data.size();) {
        const uint32_t size = be32(data, at);
        // A size under 8 cannot cover its own header and would never advance the walk. A size past
        // the end would read outside data. Either one records a test failure and ends the walk,
        // which also refuses the size 0 and size 1 special forms.
        if (size < 8 || size > data.size() - at) {
            ADD_FAILURE() << "box size " << size << " at " << at;
            break;
        }
        out.emplace_back(std::string(data.substr(at + 4, 4)), data.substr(at + 8, size - 8));
        at += size;
    }
    return out;
}

// The fields of one traf: the track ID from tfhd, the base decode time from tfdt, and one entry
// per sample from trun.
struct TrackRun {
    uint32_t track = 0;
    uint64_t base = 0;
    std::vector<uint32_t> durations, sizes, flags;
    std::vector<int32_t> offsets;  // composition
};

// The runs of a fragment's moof, one per traf.
std::vector<TrackRun> runsOf(std::string_view fragment) {
    // Only top-level moof boxes are read; everything else in the fragment, such as its media data,
    // is skipped.
    std::vector<TrackRun> out;
    for (const auto &[type, body] : boxesIn(fragment)) {
        if (type != "moof") continue;
        for (const auto &[t, traf] : boxesIn(body)) {
            if (t != "traf") continue;
            TrackRun r;
            for (const auto &[part, b] : boxesIn(traf)) {
                // The tfhd body opens with version and flags, so the track ID is the word at
                // offset 4.
                if (part == "tfhd") r.track = be32(b, 4);
                // The base decode time is taken as 64 bits, with the high word at offset 4 and the
                // low word at offset 8, after version and flags.
                if (part == "tfdt") r.base = (uint64_t(be32(b, 4)) << 32) | be32(b, 8);
                if (part == "trun") {
                    // Fixed layout: the sample count is at 4, the word at 8 is skipped, and then
                    // each sample has 16 bytes holding duration, size, flags and composition
                    // offset. This matches only a trun that carries all four per-sample fields.
                    for (uint32_t i = 0; i < be32(b, 4); ++i) {
                        r.durations.push_back(be32(b, 12 + 16 * i));
                        r.sizes.push_back(be32(b, 16 + 16 * i));
                        r.flags.push_back(be32(b, 20 + 16 * i));
                        r.offsets.push_back(static_cast<int32_t>(be32(b, 24 + 16 * i)));
                    }
                }
            }
            out.push_back(r);
        }
    }
    return out;
}

// One clip is built and indexed once for the whole suite; every test shares the open file and its
// index and only reads them.
class HlsVod : public testing::Test {
protected:
    static void SetUpTestSuite() {
        mkdir((std::string(KX_TEST_BINARY_DIR) + "/peers").c_str(), 0755);
        mkdir(kRoot.c_str(), 0755);
        // The script arguments after the output path are picture size, frame rate, seconds,
        // key-frame interval and extra encoder options; -bf 2 adds B-frames, so presentation order
        // differs from decode order.
        clip_ = kRoot + "/bframes.mkv";
        // 7 s, a key frame every 20 frames (0.8 s): segments of 2 s hold three groups.
        ASSERT_EQ(kxtest::run_process({"/bin/bash", KX_TEST_SOURCE_DIR "/tests/peers/make_mkv_clip.sh", clip_,
                                       "320x240", "25", "7", "20", "-bf 2"},
                                      300000),
                  0);
        // The file stays open for the whole suite because vodGet reads frame bytes from it through
        // the index.
        file_ = fopen(clip_.c_str(), "rb");
        ASSERT_NE(file_, nullptr);
        ix_ = fs::indexFile(file_, clip_);
        ASSERT_NE(ix_, nullptr);
        ASSERT_TRUE(ix_->video);
        // Exactly one side track is needed, and it is used as the audio track throughout.
        ASSERT_EQ(ix_->sideTracks.size(), 1u);
    }
    static void TearDownTestSuite() {
        // The index is released before the file it was built from is closed.
        ix_.reset();
        if (file_) fclose(file_);
        file_ = nullptr;
    }

    // This uses EXPECT rather than ASSERT, so a reply that is not ready records a failure and
    // yields an empty string; the body pointer may be null even when the reply is ready.
    static std::string get(const std::string &name) {
        const Reply r = vodGet(*ix_, file_, name);
        EXPECT_EQ(r.kind, Reply::ready) << name;
        return r.kind == Reply::ready && r.body ? *r.body : std::string();
    }

    static std::string clip_;
    static FILE *file_;
    static std::shared_ptr<const fs::FileIndex> ix_;
};

std::string HlsVod::clip_;
FILE *HlsVod::file_ = nullptr;
std::shared_ptr<const fs::FileIndex> HlsVod::ix_;

TEST_F(HlsVod, SegmentsBeginAtKeyFramesAndHoldEveryFrameOnce) {
    const std::string playlist = get("stream.m3u8");
    for (const char *line : {"#EXTM3U\n", "#EXT-X-PLAYLIST-TYPE:VOD\n", "#EXT-X-MEDIA-SEQUENCE:0\n",
                             "#EXT-X-MAP:URI=\"init.mp4\"\n", "#EXT-X-INDEPENDENT-SEGMENTS\n"})
        EXPECT_NE(playlist.find(line), std::string::npos) << line;
    // Exactly 15 characters, so the playlist must end with the end tag and its trailing newline.
    EXPECT_EQ(playlist.substr(playlist.size() - 15), "#EXT-X-ENDLIST\n");

    std::istringstream in(playlist);
    std::vector<double> extinf;
    std::vector<std::string> uris;
    int target = -1, dates = 0;
    for (std::string line; std::getline(in, line);) {
        // rfind at position 0 is a prefix test; atof reads the duration after the 8-character tag
        // and stops at the comma.
        if (line.rfind("#EXTINF:", 0) == 0) extinf.push_back(atof(line.c_str() + 8));
        if (line.rfind("#EXT-X-TARGETDURATION:", 0) == 0) target = atoi(line.c_str() + 22);
        if (line.rfind("#EXT-X-PROGRAM-DATE-TIME:", 0) == 0) ++dates;
        // Every non-empty line that is not a tag is taken as a segment URI.
        if (!line.empty() && line[0] != '#') uris.push_back(line);
    }
    ASSERT_EQ(extinf.size(), uris.size());
    ASSERT_GE(uris.size(), 3u);
    EXPECT_EQ(dates, static_cast<int>(uris.size()));
    // The target duration is the longest EXTINF rounded up. The 1e-9 keeps float error from
    // lifting an exact value: 2.0 gives 2, while 2.04 gives 3.
    EXPECT_EQ(target, static_cast<int>(ceil(*std::max_element(extinf.begin(), extinf.end()) - 1e-9)));

    const uint16_t main = ix_->mainTrack, side = ix_->sideTracks[0];
    std::vector<uint32_t> videoSizes, audioSizes;
    // These are the running decode times that the next segment's tfdt must carry in each track.
    uint64_t videoTime = 0, audioTime = 0;
    for (size_t m = 0; m < uris.size(); ++m) {
        SCOPED_TRACE(uris[m]);
        EXPECT_EQ(uris[m], "seg" + std::to_string(m) + ".m4s");
        const std::string seg = get(uris[m]);
        const std::vector<TrackRun> runs = runsOf(seg);
        // Every fragment holds two trafs, video as track 1 and then audio as track 2.
        ASSERT_EQ(runs.size(), 2u);
        ASSERT_EQ(runs[0].track, 1u);
        ASSERT_EQ(runs[1].track, 2u);
        // The first picture is a key frame; the sync samples are the file's key frames.
        const size_t first = videoSizes.size();
        // This keeps the frame() lookups below inside the video track.
        ASSERT_LE(first + runs[0].flags.size(), ix_->frames(main));
        // In ISO BMFF sample flags, 0x02000000 sets depends-on to 2 (needs no other sample), and
        // 0x01010000 sets depends-on to 1 together with the non-sync bit.
        EXPECT_EQ(runs[0].flags[0], 0x02000000u);
        for (size_t i = 0; i < runs[0].flags.size(); ++i) {
            const bool key = ix_->frame(main, static_cast<uint32_t>(first + i)).flags & VIDEO_MKV_FRAME_KEY;
            EXPECT_EQ(runs[0].flags[i], key ? 0x02000000u : 0x01010000u) << first + i;
        }
        // Decode time runs on from the segment before (video from 0, audio from where its
        // first frame is presented); EXTINF is the pictures' time.
        if (m == 0) {
            // Audio starts where the first picture is shown, less the time between them in the
            // file: the tracks stay in step.
            audioTime = runs[1].base;
            // Lead is how far the file's first audio time comes after its first video time.
            const double lead = (*ix_->times[side])[0] - (*ix_->times[main])[0];
            // Audio, in 48 kHz ticks, must start at the first picture's presentation, given by its
            // composition offset in 90 kHz ticks, plus that lead, within one audio tick. For
            // example, an offset of 7200 (0.08 s) with no lead gives an audio base of 3840.
            EXPECT_NEAR(audioTime / 48000.0, runs[0].offsets[0] / 90000.0 + lead, 1.0 / 48000);
            EXPECT_GT(runs[0].offsets[0], 0);  // B-frames: the first picture waits for them
        }
        // Each segment's tfdt must equal the summed durations of all earlier segments, so decode
        // times continue across segment boundaries.
        EXPECT_EQ(runs[0].base, videoTime);
        EXPECT_EQ(runs[1].base, audioTime);
        uint64_t span = 0;
        for (uint32_t d : runs[0].durations) span += d;
        // EXTINF is checked to half a millisecond, which allows for rounding in the playlist's
        // decimal text.
        EXPECT_NEAR(extinf[m], span / 90000.0, 0.0005);
        videoTime += span;
        for (uint32_t d : runs[1].durations) audioTime += d;
        // Sizes are gathered in segment order and compared with the index at the end, proving that
        // no frame is dropped, repeated or reordered.
        videoSizes.insert(videoSizes.end(), runs[0].sizes.begin(), runs[0].sizes.end());
        audioSizes.insert(audioSizes.end(), runs[1].sizes.begin(), runs[1].sizes.end());
    }
    // Every frame of both tracks once, in file order.
    ASSERT_EQ(videoSizes.size(), ix_->frames(main));
    ASSERT_EQ(audioSizes.size(), ix_->frames(side));
    for (uint32_t i = 0; i < videoSizes.size(); ++i) EXPECT_EQ(videoSizes[i], ix_->frame(main, i).size) << i;
    for (uint32_t i = 0; i < audioSizes.size(); ++i) EXPECT_EQ(audioSizes[i], ix_->frame(side, i).size) << i;
}

// The resources written to a folder play in ffmpeg as the file does: the same pictures, and
// every audio frame.
TEST_F(HlsVod, FfmpegDecodesThePlaylistAsTheFile) {
    // The process ID in the folder name keeps concurrent runs from writing into the same folder.
    const std::string dir = kRoot + "/site." + std::to_string(getpid());
    mkdir(dir.c_str(), 0755);
    // The fixed resources plus every segment named by the playlist make up the whole site that
    // ffmpeg will read.
    std::vector<std::string> names = {"index.m3u8", "stream.m3u8", "init.mp4"};
    const std::string playlist = get("stream.m3u8");
    std::istringstream in(playlist);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#') names.push_back(line);
    for (const std::string &name : names) {
        const std::string body = get(name);
        ASSERT_FALSE(body.empty()) << name;
        FILE *f = fopen((dir + "/" + name).c_str(), "wb");
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(fwrite(body.data(), 1, body.size(), f), body.size());
        fclose(f);
    }
    const std::string index = get("index.m3u8");
    // avc1.64 is the prefix for H.264 High profile, and mp4a.40.2 is AAC-LC.
    EXPECT_NE(index.find("CODECS=\"avc1.64"), std::string::npos) << index;
    EXPECT_NE(index.find(",mp4a.40.2\""), std::string::npos) << index;
    EXPECT_NE(index.find("RESOLUTION=320x240\nstream.m3u8\n"), std::string::npos) << index;

    auto hashes = [](const std::string &input, const char *map) {
        // framemd5 hashes each decoded frame; passthrough keeps every frame, with none duplicated
        // or dropped to fit a rate.
        std::istringstream out(kxtest::tool_output({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-i", input,
                                                    "-map", map, "-fps_mode", "passthrough", "-f", "framemd5", "-"}));
        std::vector<std::string> h;
        for (std::string line; std::getline(out, line);)
            if (!line.empty() && line[0] != '#') h.push_back(line.substr(line.rfind(',') + 1));
        return h;
    };
    const std::vector<std::string> want = hashes(clip_, "0:v:0");
    // The file itself must decode to one picture per indexed video frame.
    ASSERT_EQ(want.size(), ix_->frames(ix_->mainTrack));
    EXPECT_EQ(hashes(dir + "/stream.m3u8", "0:v:0"), want);
    // Every picture is presented when the file presents it (one offset for all).
    auto presented = [](const std::string &input) {
        std::istringstream out(kxtest::tool_output({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v:0",
                                                    "-show_entries", "packet=pts_time", "-of", "csv=p=0", input}));
        std::vector<double> t;
        for (std::string line; std::getline(out, line);)
            if (!line.empty()) t.push_back(atof(line.c_str()));
        return t;
    };
    const std::vector<double> fileTimes = presented(clip_), hlsTimes = presented(dir + "/stream.m3u8");
    ASSERT_EQ(hlsTimes.size(), fileTimes.size());
    // Only a constant shift is allowed: if the first HLS packet is 0.08 s later than the file's,
    // every packet must be 0.08 s later, within 1.5 ms.
    for (size_t i = 0; i < hlsTimes.size(); ++i)
        EXPECT_NEAR(hlsTimes[i] - fileTimes[i], hlsTimes[0] - fileTimes[0], 0.0015) << i;
    // -count_packets reads every audio packet, and nokey prints the bare count for atoi.
    const std::string audioPackets = kxtest::tool_output(
        {"/usr/bin/ffprobe", "-v", "error", "-select_streams", "a:0", "-count_packets", "-show_entries",
         "stream=nb_read_packets", "-of", "default=noprint_wrappers=1:nokey=1", dir + "/stream.m3u8"});
    EXPECT_EQ(atoi(audioPackets.c_str()), static_cast<int>(ix_->frames(ix_->sideTracks[0])));
    for (const std::string &name : names) unlink((dir + "/" + name).c_str());
    rmdir(dir.c_str());
}

TEST_F(HlsVod, Names) {
    struct Case {
        const char *name;
        Reply::Kind kind;
    };
    // Well-formed names that match no resource are notFound; seg2 is the last segment of this
    // clip, and the 9-digit number is well formed but too high. Malformed names are bad: no
    // number, a leading zero, a sign, trailing characters, ten digits, a path separator, an empty
    // name or a query.
    const Case cases[] = {
        {"index.m3u8", Reply::ready}, {"stream.m3u8", Reply::ready}, {"init.mp4", Reply::ready},
        {"seg0.m4s", Reply::ready},   {"seg2.m4s", Reply::ready},     {"seg3.m4s", Reply::notFound},
        {"seg999999999.m4s", Reply::notFound}, {"part0.0.m4s", Reply::notFound}, {"other.m3u8", Reply::notFound},
        {"init1.mp4", Reply::notFound}, {"seg.m4s", Reply::bad},      {"seg01.m4s", Reply::bad},
        {"seg-1.m4s", Reply::bad},    {"seg1x.m4s", Reply::bad},      {"seg9999999999.m4s", Reply::bad},
        {"", Reply::bad},             {"../stream.m3u8", Reply::bad}, {"a/stream.m3u8", Reply::bad},
        {"stream.m3u8?x", Reply::bad},
    };
    for (const Case &c : cases) {
        const Reply r = vodGet(*ix_, file_, c.name);
        EXPECT_EQ(r.kind, c.kind) << c.name;
        if (r.kind != Reply::ready) continue;
        ASSERT_TRUE(r.body && !r.body->empty()) << c.name;
        // Playlists come without the immutable mark and everything else with it; content types
        // follow the kind of resource.
        const bool playlist = std::string(c.name).find(".m3u8") != std::string::npos;
        EXPECT_EQ(r.immutable, !playlist) << c.name;
        EXPECT_EQ(r.contentType, playlist                        ? "application/vnd.apple.mpegurl"
                                 : std::string(c.name) == "init.mp4" ? "video/mp4"
                                                                     : "video/iso.segment")
            << c.name;
    }

    // A file of audio alone is not offered.
    const std::string audio = kRoot + "/audio_only.mkv";
    // Only the audio stream is copied into a new file, giving an index with no video.
    ASSERT_TRUE(kxtest::ffmpeg_once(audio, {"-i", clip_, "-map", "0:a", "-c", "copy"}));
    FILE *f = fopen(audio.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    const std::shared_ptr<const fs::FileIndex> ix = fs::indexFile(f, audio);
    ASSERT_NE(ix, nullptr);
    // Every well-formed name finds nothing when there is no video.
    for (const char *name : {"index.m3u8", "stream.m3u8", "init.mp4", "seg0.m4s"})
        EXPECT_EQ(vodGet(*ix, f, name).kind, Reply::notFound) << name;
    // A malformed name is still refused as bad even with no video, so the name is judged before
    // the tracks are.
    EXPECT_EQ(vodGet(*ix, f, "seg01.m4s").kind, Reply::bad);
    fclose(f);
}

}  // namespace
