// File indexes of recordings that are still being written, from GStreamer's streamable muxer
// (no SeekHead, sizes unknown, a DateUTC), ffmpeg's live mode and this library's recorder
// (sizes patched in as clusters close and when it finishes): a file written in steps and
// extended after each one indexes as the whole file does, its earlier frames unchanged; a file
// that did not grow keeps its index and one that shrank loses it. The absolute start comes
// from the file's DateUTC, else from its modification time; a stream without a frame rate
// is paced by its block times.
#include "serve/file_index.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kx/mkv_writer.h"
#include "tests/support/media_tools.hpp"
#include "tests/support/stdout_capture.hpp"

namespace {

namespace fs = kx::filestream;
using Capture = kxtest::CaptureShownOnFailure;

const std::string kRoot = KX_TEST_BINARY_DIR "/peers/fileindex";

// path made once by gst-launch-1.0 with the pipeline (words split at spaces) writing to a
// filesink at its end; "" when it could not be made.
std::string gstOnce(const std::string &path, const std::string &pipeline) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && st.st_size > 0) return path;
    mkdir((std::string(KX_TEST_BINARY_DIR) + "/peers").c_str(), 0755);
    mkdir(kRoot.c_str(), 0755);
    const std::string tmp = path + ".tmp." + std::to_string(getpid());
    std::vector<std::string> argv = {"/usr/bin/gst-launch-1.0", "-q"};
    std::istringstream words(pipeline + " ! filesink location=" + tmp);
    for (std::string w; words >> w;) argv.push_back(w);
    if (kxtest::run_process(argv, 120000) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return {};
    }
    return path;
}

const std::string kGstVideo = "videotestsrc num-buffers=60 ! video/x-raw,format=I420,width=160,height=120,framerate=25/1 "
                              "! x264enc key-int-max=12 bframes=2 ! h264parse";

// With AAC beside the video, so that side tracks grow too.
std::string gstStreamable() {
    return gstOnce(kRoot + "/gst_live.mkv",
                   "audiotestsrc num-buffers=70 samplesperbuffer=1024 ! audio/x-raw,rate=48000,channels=1 ! avenc_aac "
                   "! aacparse ! queue ! mux. " +
                       kGstVideo + " ! queue ! matroskamux name=mux streamable=true");
}
// Caps without a frame rate: no DefaultDuration, a BlockGroup with a duration for every frame.
std::string gstWithoutRate() {
    return gstOnce(kRoot + "/gst_norate.mkv", kGstVideo +
                                                  " ! capssetter caps=video/x-h264,framerate=(fraction)0/1 "
                                                  "! matroskamux streamable=true");
}
std::string ffmpegLive() {
    const std::string path = kRoot + "/ff_live.mkv";
    return kxtest::ffmpeg_once(path, {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25", "-f", "lavfi", "-i",
                                      "sine=frequency=440:sample_rate=48000", "-t", "2.4", "-c:v", "libx264", "-g", "12",
                                      "-pix_fmt", "yuv420p", "-c:a", "aac", "-f", "matroska", "-live", "1"})
               ? path
               : std::string();
}

std::vector<char> bytesOf(const std::string &path) {
    std::vector<unsigned char> b = kxtest::read_file_bytes(path);
    return std::vector<char>(b.begin(), b.end());
}

bool append(const std::string &path, const std::vector<char> &bytes, size_t from, size_t to) {
    FILE *f = fopen(path.c_str(), from == 0 ? "wb" : "ab");
    if (f == nullptr) return false;
    const bool ok = fwrite(bytes.data() + from, 1, to - from, f) == to - from;
    return fclose(f) == 0 && ok;
}

struct Opened {
    FILE *file = nullptr;
    explicit Opened(const std::string &path) : file(fopen(path.c_str(), "rb")) {}
    ~Opened() {
        if (file != nullptr) fclose(file);
    }
};

static_assert(sizeof(video_mkv_frame) == 32, "frames compare as bytes");
// The first n frames of track t in a and b are the same.
bool sameFrames(const fs::FileIndex &a, const fs::FileIndex &b, uint16_t t, uint32_t n) {
    return n <= a.frames(t) && n <= b.frames(t) &&
           (n == 0 || memcmp(a.mkv.rows[t].frames.data(), b.mkv.rows[t].frames.data(), n * sizeof(video_mkv_frame)) == 0);
}

// Two indexes of one file, one of them extended: everything the streamer uses is the same.
void expectSameIndex(const fs::FileIndex &got, const fs::FileIndex &want) {
    ASSERT_EQ(got.mkv.rows.size(), want.mkv.rows.size());
    for (uint16_t t = 1; t < want.mkv.rows.size(); ++t) {
        SCOPED_TRACE(t);
        EXPECT_EQ(got.frames(t), want.frames(t));
        EXPECT_TRUE(sameFrames(got, want, t, want.frames(t)));
        EXPECT_EQ(got.track(t).frameRate, want.track(t).frameRate);
        ASSERT_EQ(got.times[t] != nullptr, want.times[t] != nullptr);
        if (want.times[t]) {
            EXPECT_EQ(*got.times[t], *want.times[t]);
        }
    }
    EXPECT_EQ(got.mainTrack, want.mainTrack);
    EXPECT_EQ(*got.keys, *want.keys);
    EXPECT_EQ(got.sideTracks, want.sideTracks);
    ASSERT_EQ(got.side.size(), want.side.size());
    for (size_t k = 0; k < got.side.size(); ++k) EXPECT_EQ(got.side[k].frames, want.side[k].frames);
    EXPECT_EQ(got.bytes, want.bytes);
    EXPECT_EQ(got.hasDate, want.hasDate);
    EXPECT_EQ(got.dateUtc, want.dateUtc);
}

// A recording written in three steps, cut first inside a frame, at a block's end or inside a
// block's head, and its index extended after each step through the one open file: the first
// step indexes up to its last whole block, each extension keeps the frames it had and ends
// as the index of the whole file made anew. While the file does not grow its index stays the
// same object; once it shrank, extending fails.
TEST(FileIndexGrowth, AFileWrittenInStepsIndexesAsTheWholeFile) {
    Capture cap;
    for (const std::string &source : {gstStreamable(), ffmpegLive()}) {
        SCOPED_TRACE(source);
        ASSERT_FALSE(source.empty()) << "could not make the recording";
        const std::vector<char> bytes = bytesOf(source);
        Opened whole(source);
        const auto full = fs::indexFile(whole.file, source);
        ASSERT_NE(full, nullptr);
        const std::vector<video_mkv_frame> &video = full->mkv.rows[full->mainTrack].frames;
        ASSERT_GE(video.size(), 40u);
        ASSERT_FALSE(full->sideTracks.empty());
        const video_mkv_frame &third = video[video.size() / 3], &half = video[video.size() / 2];
        struct Cut {
            const char *what;
            size_t at;
        } cuts[] = {
            {"inside a frame", static_cast<size_t>(third.offset + third.size / 2)},
            {"at a block's end", static_cast<size_t>(half.offset + half.size)},
            {"inside a block's head", static_cast<size_t>(video[2 * video.size() / 3].offset - 2)},
        };
        for (const Cut &cut : cuts) {
            SCOPED_TRACE(cut.what);
            const std::string path = kRoot + "/growing." + std::to_string(getpid()) + ".mkv";
            ASSERT_TRUE(append(path, bytes, 0, cut.at));
            Opened f(path);
            ASSERT_NE(f.file, nullptr);
            std::shared_ptr<const fs::FileIndex> ix = fs::indexFile(f.file, path);
            ASSERT_NE(ix, nullptr);
            const uint16_t main = ix->mainTrack;
            uint32_t kept = 0;
            while (kept < video.size() && video[kept].offset + video[kept].size <= cut.at) ++kept;
            EXPECT_EQ(ix->frames(main), kept) << "not up to the last whole block";
            EXPECT_FALSE(fs::fileGrew(*ix, f.file));
            EXPECT_EQ(fs::extendIndex(ix, f.file, path), ix);
            for (size_t to : {cut.at + (bytes.size() - cut.at) / 2, bytes.size()}) {
                ASSERT_TRUE(append(path, bytes, static_cast<size_t>(ix->mkv.indexed), to));
                EXPECT_TRUE(fs::fileGrew(*ix, f.file));
                const auto next = fs::extendIndex(ix, f.file, path);
                ASSERT_NE(next, nullptr);
                EXPECT_NE(next, ix);
                for (uint16_t t = 1; t < ix->mkv.rows.size(); ++t) {
                    EXPECT_GE(next->frames(t), ix->frames(t));
                    EXPECT_TRUE(sameFrames(*next, *ix, t, ix->frames(t))) << "track " << t;
                }
                EXPECT_GT(next->frames(main), ix->frames(main));
                ix = next;
            }
            EXPECT_FALSE(fs::fileGrew(*ix, f.file));
            Opened again(path);
            const auto anew = fs::indexFile(again.file, path);
            ASSERT_NE(anew, nullptr);
            expectSameIndex(*ix, *anew);
            ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(cut.at)), 0);
            EXPECT_EQ(fs::extendIndex(ix, f.file, path), nullptr);
            unlink(path.c_str());
        }
    }
}

// This library's recorder writing 4 s of H.264 (a cluster a second, each left with size 0
// until the next one opens; the segment's size and the cues come at the finish), followed from
// another handle: after each flush the index holds every frame written, its earlier frames
// unchanged, and once the recording is finished it is the finished file's index.
TEST(FileIndexGrowth, TheRecorderIsFollowedWhileItWrites) {
    Capture cap;
    const std::string clip = kxtest::testsrc_h264(kRoot + "/testsrc.h264");
    ASSERT_FALSE(clip.empty());
    const std::vector<std::vector<unsigned char>> frames = kxtest::packets_of(clip, kRoot + "/testsrc_frames");
    ASSERT_EQ(frames.size(), 100u);
    unsigned char *block = video_mkv_codecPrivate_h264_get__IO(uint32_t(frames[0].size()), frames[0].data());
    ASSERT_NE(block, nullptr);
    video_mkv_writer_track track = {};
    track.type = VIDEO_MKV_TRACK_VIDEO;
    track.codec = VIDEO_MKV_CODEC_H264;
    track.width = 320;
    track.height = 240;
    track.frameRate = 25;
    track.codecPrivate = block;
    const std::string path = kRoot + "/recording." + std::to_string(getpid()) + ".mkv";
    FILE *out = fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    video_mkv_writer *writer = video_mkv_new_for_file_save__IO(out, 1, &track);
    video_mkv_codecPrivate_delete__OI(block);
    ASSERT_NE(writer, nullptr);
    Opened in(path);
    ASSERT_NE(in.file, nullptr);
    std::shared_ptr<const fs::FileIndex> ix;
    size_t written = 0;
    for (size_t upTo : {36, 80, 100}) {
        for (; written < upTo; ++written) {
            bool key = false;
            for (const kxtest::Nal &n : kxtest::split_annexb(frames[written].data(), frames[written].size()))
                key = key || n.type == 5;
            uint32_t length = uint32_t(frames[written].size());
            ASSERT_EQ(video_mkv_file_save_frame(writer, 1, key, &length, frames[written].data()), 1);
        }
        if (upTo == frames.size()) {
            ASSERT_EQ(video_mkv_file_save_finish(writer), 1);
        }
        ASSERT_EQ(fflush(out), 0);
        const auto next = ix ? fs::extendIndex(ix, in.file, path) : fs::indexFile(in.file, path);
        ASSERT_NE(next, nullptr) << upTo;
        EXPECT_EQ(next->frames(1), upTo);
        if (ix) {
            EXPECT_TRUE(sameFrames(*next, *ix, 1, ix->frames(1))) << upTo;
        }
        ix = next;
    }
    video_mkv_writer_delete__OI(writer);
    fclose(out);
    EXPECT_EQ(ix->keys->size(), 4u);
    EXPECT_FALSE(ix->mkv.cut);
    Opened again(path);
    const auto anew = fs::indexFile(again.file, path);
    ASSERT_NE(anew, nullptr);
    expectSameIndex(*ix, *anew);
    EXPECT_EQ(ix->mkv.fileEnd, anew->mkv.fileEnd);
    unlink(path.c_str());
}

// A frame of the stream is at dateUtc + its stream time. With DateUTC (GStreamer writes it):
// the date plus the frame's block time. Without (ffmpeg's live mode): the file's modification
// time is the last frame's time.
TEST(FileIndexGrowth, AbsoluteTimesFromTheFilesDateOrItsModificationTime) {
    Capture cap;
    const std::string dated = gstStreamable(), undated = ffmpegLive();
    ASSERT_FALSE(dated.empty());
    ASSERT_FALSE(undated.empty());
    {
        Opened f(dated);
        const auto ix = fs::indexFile(f.file, dated);
        ASSERT_NE(ix, nullptr);
        ASSERT_TRUE(ix->hasDate);
        ASSERT_TRUE(ix->mkv.hasDate);
        EXPECT_GT(ix->dateUtc, 1.5e9);  // written by a clock of this century
        const std::vector<double> &times = *ix->times[ix->mainTrack];
        for (uint32_t i = 0; i < ix->frames(ix->mainTrack); ++i)
            EXPECT_NEAR(ix->dateUtc + times[i], ix->mkv.dateUtc + ix->frame(ix->mainTrack, i).time, 1e-6) << i;
    }
    const std::string copy = kRoot + "/undated." + std::to_string(getpid()) + ".mkv";
    ASSERT_TRUE(append(copy, bytesOf(undated), 0, bytesOf(undated).size()));
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 250000000}};
    ASSERT_EQ(utimensat(AT_FDCWD, copy.c_str(), times, 0), 0);
    {
        Opened f(copy);
        const auto ix = fs::indexFile(f.file, copy);
        ASSERT_NE(ix, nullptr);
        EXPECT_FALSE(ix->hasDate);
        const std::vector<double> &t = *ix->times[ix->mainTrack];
        EXPECT_NEAR(ix->dateUtc + *std::max_element(t.begin(), t.end()), 1700000000.25, 1e-6);
        EXPECT_GT(*std::max_element(t.begin(), t.end()), 2.0);
    }
    unlink(copy.c_str());
}

// A stream muxed without a frame rate (no DefaultDuration): the index takes 25/s from the
// block times, so the file is played (not refused) at the rate it was recorded; its key
// frames, which its blocks do not mark, are ffprobe's.
TEST(FileIndexGrowth, AStreamWithoutAFrameRateIsPacedByItsBlockTimes) {
    Capture cap;
    const std::string path = gstWithoutRate();
    ASSERT_FALSE(path.empty());
    Opened f(path);
    const auto ix = fs::indexFile(f.file, path);
    ASSERT_NE(ix, nullptr);
    const uint16_t main = ix->mainTrack;
    EXPECT_TRUE(ix->track(main).rateFromTimes);
    EXPECT_NEAR(ix->track(main).frameRate, 25.0, 1e-3);
    std::istringstream probed(kxtest::tool_output({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                                                   "packet=flags", "-of", "csv=p=0", path}));
    std::vector<uint32_t> keys;
    uint32_t packets = 0;
    for (std::string line; std::getline(probed, line); ++packets)
        if (line[0] == 'K') keys.push_back(packets);
    ASSERT_EQ(ix->frames(main), packets);
    ASSERT_GE(keys.size(), 4u);
    EXPECT_EQ(*ix->keys, keys);
}

}  // namespace
