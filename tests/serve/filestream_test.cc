// File streaming engine as tables: request parameters, start positions, the frames fed in
// each direction and mode, the pace and its bounds, turning round, the end; replays (speed,
// direction by groups, key frames, ranges, pace) with the order, clocks and marks of their
// frames, and pictures no other refers to; request paths resolved under a root directory
// with real files, directories and symbolic links.
#include "serve/filestream_engine.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using kx::filestream::Cursor;
using kx::filestream::Feed;
using kx::filestream::SideTrack;
using kx::filestream::kRecordBytes;

TEST(FileStreamParams, ParsedAsFiniteNumbersInRange) {
    struct Case {
        const char *from, *fps, *type;
        double wantFrom, wantFps;
        uint8_t wantType;
    } cases[] = {
        {"10", "50", "2", 10.0, 50.0, 2},
        {"600.5", "1000", "5", 600.5, 1000.0, 1},  // only the two low bits of the type
        {nullptr, nullptr, nullptr, -1.0, -1.0, 0},
        {"", "", "", -1.0, -1.0, 0},
        {"inf", "nan", "7", -1.0, -1.0, 3},
        {"1e400", "1001", "123456789012345678901234567", -1.0, -1.0, 3},
        {"-3", "0", "-1", -1.0, -1.0, 0},
        {"10s", "-5", "2x", -1.0, -1.0, 0},
        {"0", "0.5", "4", 0.0, 0.5, 0},
    };
    for (const Case &c : cases) {
        kx::filestream::Params p = kx::filestream::parseParams(c.from, c.fps, c.type);
        SCOPED_TRACE(std::string(c.from ? c.from : "(none)") + " " + (c.fps ? c.fps : "(none)") + " " +
                     (c.type ? c.type : "(none)"));
        EXPECT_EQ(p.from, c.wantFrom);
        EXPECT_EQ(p.fps, c.wantFps);
        EXPECT_EQ(p.streamType, c.wantType);
    }
}

// 300 frames at 25 fps (12 s), key frames at irregular places.
const std::vector<uint32_t> kKeys = {0, 30, 90, 240, 260};
Cursor video(double fps = -1.0, std::vector<SideTrack> side = {}) {
    return Cursor(300, 25.0, fps, kKeys, true, std::move(side));
}

TEST(FileStreamCursor, StartPositions) {
    struct Case {
        uint8_t type;
        double from;
        bool audioMain;
        uint32_t wantFirst;  // frame index fed first
    } cases[] = {
        {2, 10.0, false, 240},  // key frame at or before 10 s (frame 250)
        {0, 10.3, false, 240},
        {0, 9.6, false, 240},   // frame 240 itself
        {0, 9.56, false, 90},   // frame 239
        {0, 1.0, false, 0},     // frame 25: key 0
        {0, 12.0, false, 0},    // at the duration: from the start
        {0, 500.0, false, 0},
        {0, -1.0, false, 0},
        {1, 10.0, false, 240},  // backward: from the group that holds 10 s, key frame first
        {1, -1.0, false, 260},  // backward from the last group
        {3, 10.0, false, 240},
        {1, 11.99, false, 260},
        {1, 9.56, false, 90},
        {0, 10.3, true, 257},   // audio main track: no key-frame search
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " from " + std::to_string(c.from));
        Cursor cur = c.audioMain ? Cursor(300, 25.0, -1.0, {}, false) : video();
        cur.start(c.type, c.from, 100.0);
        EXPECT_EQ(cur.mode(), c.type);
        EXPECT_EQ(cur.nextIndex(), c.wantFirst);
        EXPECT_DOUBLE_EQ(cur.duration(), 12.0);
    }
}

TEST(FileStreamCursor, PlayStartTimeRepositions) {
    struct Case {
        uint8_t type;
        double at;
        uint32_t wantFirst;
    } cases[] = {
        {0, 10.3, 240}, {2, 10.3, 240}, {0, 1.0, 0},
        {1, 10.3, 257},  // backward: the frame at the start time, its group follows downward
        {3, 10.3, 257},  // (key frames only: the walk passes 257..241 and feeds 240 first)
        {0, 12.5, 0},    // beyond the duration: from the start
        {1, 0.0, 299},   // no start time: backward from the last frame
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " at " + std::to_string(c.at));
        Cursor cur = video();
        cur.start(c.type, 5.0, 0.0);
        cur.batch(1.0, 0);
        cur.update(c.type, c.at, 2.0);
        EXPECT_EQ(cur.mode(), c.type);
        EXPECT_EQ(cur.nextIndex(), c.wantFirst);
    }
}

// Walks a cursor to its end on a clock of `step` seconds per pass, the record drained between
// passes; the main-track indexes fed, in order.
std::vector<uint32_t> walk(Cursor &cur, double now, double step = 0.01, std::vector<Feed> *all = nullptr) {
    std::vector<uint32_t> out;
    for (int pass = 0; pass < 100000 && !cur.finished(); ++pass, now += step)
        for (const Feed &f : cur.batch(now, 0)) {
            if (all) all->push_back(f);
            if (f.track == 0) out.push_back(f.index);
        }
    return out;
}

std::vector<uint32_t> range(uint32_t a, uint32_t b) {  // a, a+1, ..., b-1, or downward a..b+1
    std::vector<uint32_t> v;
    if (a <= b)
        for (uint32_t i = a; i < b; ++i) v.push_back(i);
    else
        for (uint32_t i = a; i > b; --i) v.push_back(i);
    return v;
}

TEST(FileStreamCursor, FramesFedInEachMode) {
    std::vector<uint32_t> down = range(240, 0);
    down.push_back(0);
    struct Case {
        uint8_t type;
        double from;
        std::vector<uint32_t> want;
    } cases[] = {
        {0, 10.0, range(240, 300)},
        {2, 10.0, {240, 260}},
        {2, -1.0, kKeys},
        {1, 10.0, down},  // one frame at a time down to the first key frame
        {3, 10.0, {240, 90, 30, 0}},
        {3, -1.0, {260, 240, 90, 30, 0}},
        {1, 1.0, {0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " from " + std::to_string(c.from));
        Cursor cur = video(50.0);
        cur.start(c.type, c.from, 0.0);
        EXPECT_EQ(walk(cur, 0.0), c.want);
        EXPECT_TRUE(cur.finished());
        EXPECT_TRUE(cur.batch(1e6, 0).empty()) << "nothing after the end";
    }
}

TEST(FileStreamCursor, PacesAtTheRateWithinTheBound) {
    struct Case {
        double fps;
        double rate;
    } cases[] = {{50.0, 50.0}, {-1.0, 25.0}, {1000.0, 1000.0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fps);
        Cursor cur(100000, 25.0, c.fps, {0}, true);
        cur.start(0, -1.0, 0.0);
        EXPECT_DOUBLE_EQ(cur.rate(), c.rate);
        // A new start gets at most the bound at once, then the rate.
        EXPECT_EQ(cur.batch(0.0, 0).size(), 16u);
        size_t fed = 16;
        for (double now = 0.001; now <= 4.0; now += 0.001) fed += cur.batch(now, 0).size();
        EXPECT_NEAR(static_cast<double>(fed), 16 + 4.0 * c.rate, 2.0);
        // A full record takes nothing; one with room takes only the room.
        EXPECT_TRUE(cur.batch(5.0, 16).empty());
        EXPECT_EQ(cur.batch(5.0, 10).size(), 6u);
        // After a long stall the client gets the bound, not the backlog.
        EXPECT_EQ(cur.batch(60.0, 0).size(), 16u);
        EXPECT_EQ(cur.batch(60.0, 0).size(), 0u);
    }
}

// The byte bound cuts a batch at whole steps: a step is taken while the record holds fewer
// than kRecordBytes, so the record gets at most one step past it, and the steps not taken
// come in a later batch (none is lost).
TEST(FileStreamCursor, ByteBoundCutsBatchesAtWholeSteps) {
    constexpr uint64_t kMiB = 1u << 20;
    struct Case {
        uint64_t frameBytes;  // every frame
        uint64_t waiting;     // bytes already in the record
        size_t frames;        // fed now (main and side frames)
    } cases[] = {
        {3 * kMiB, 0, 3},               // 0, 3, 6 MiB: taken; 9 MiB: not
        {3 * kMiB, 2 * kMiB, 2},        // 2, 5 MiB: taken
        {1, kRecordBytes, 0},           // full
        {1, kRecordBytes - 5, 5},       // up to the bound exactly
        {9 * kMiB, 0, 1},               // one frame larger than the bound goes alone
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.frameBytes) + " " + std::to_string(c.waiting));
        Cursor cur = video(1000.0);
        cur.start(0, -1.0, 0.0);
        auto bytes = [&](const Feed &) { return c.frameBytes; };
        std::vector<Feed> fed = cur.batch(0.0, 0, c.waiting, bytes);
        EXPECT_EQ(fed.size(), c.frames);
        EXPECT_EQ(cur.position(), c.frames);
        // Once the record is empty again play goes on from the next frame.
        std::vector<Feed> next = cur.batch(0.0, 0, 0, bytes);
        ASSERT_FALSE(next.empty());
        EXPECT_EQ(next[0].index, c.frames);
    }
    // With a side track a step's frames go together: the step that starts below the bound
    // takes its side frames too.
    Cursor cur = video(-1.0, {SideTrack{563, 46.875}});
    cur.start(0, -1.0, 0.0);
    std::vector<Feed> fed = cur.batch(0.0, 0, kRecordBytes - 1, [](const Feed &) { return uint64_t(1); });
    ASSERT_GE(fed.size(), 2u);
    EXPECT_EQ(fed[0], (Feed{0, 0}));
    for (size_t i = 1; i < fed.size(); ++i) EXPECT_EQ(fed[i].track, 1u) << "a second step was taken";
}

TEST(FileStreamCursor, TurnsRoundWherePlayIs) {
    Cursor cur = video();
    cur.start(0, -1.0, 0.0);
    // A record with room for one frame: one frame per pass.
    std::vector<uint32_t> fed;
    double now = 0.0;
    while (fed.size() < 100)
        for (const Feed &f : cur.batch(now += 0.04, 15)) fed.push_back(f.index);
    ASSERT_EQ(fed, range(0, 100));
    // Backward: the frame shown last comes first, then down one at a time, at the pace
    // from the turn on (no burst).
    cur.update(1, -1.0, now);
    EXPECT_EQ(cur.mode(), 1);
    std::vector<uint32_t> back;
    for (const Feed &f : cur.batch(now, 0)) back.push_back(f.index);
    EXPECT_LE(back.size(), 1u) << "a burst at the turn";
    now += 0.2;
    for (const Feed &f : cur.batch(now, 0)) back.push_back(f.index);
    EXPECT_LE(back.size(), 6u) << "faster than the pace after the turn";
    while (back.size() < 20)
        for (const Feed &f : cur.batch(now += 0.04, 15)) back.push_back(f.index);
    EXPECT_EQ(back, range(99, 79));
    // Key frames only, same direction: the position stays, only the mode changes.
    uint32_t next = cur.nextIndex();
    cur.update(3, -1.0, now);
    EXPECT_EQ(cur.mode(), 3);
    EXPECT_EQ(cur.nextIndex(), next);
    // Forward again: from the key frame at or before the frame shown last (80 -> 30).
    cur.update(0, -1.0, now);
    EXPECT_EQ(cur.mode(), 0);
    EXPECT_EQ(cur.nextIndex(), 30u);
    // Turning round at the start of the file has nothing left to play backward.
    Cursor atStart = video();
    atStart.start(0, -1.0, 0.0);
    atStart.update(1, -1.0, 0.0);
    EXPECT_TRUE(atStart.finished());
}

// Two groups of ten frames with two B-frames between references, as x264 writes them: in
// file order I0 P3 B1 B2 P6 B4 B5 P9 B7 B8 (display positions), 25 frames/s.
std::vector<double> bframeTimes() {
    const int order[] = {0, 3, 1, 2, 6, 4, 5, 9, 7, 8};
    std::vector<double> t;
    for (int g = 0; g < 2; ++g)
        for (int d : order) t.push_back((g * 10 + d) / 25.0);
    return t;
}

TEST(FileStreamCursor, BFramesStartAndTurnByPresentationTimes) {
    struct Case {
        const char *what;
        uint8_t type;
        double from;      // a PLAY start time after the start, -1 none
        int turnAfter;    // forward frames fed before turning backward, -1 no turn
        std::vector<uint32_t> fed;
    } cases[] = {
        // Forward from a time: the key frame at or before it.
        {"forward from picture 4", 0, 4 / 25.0, -1, {0, 1, 2, 3}},
        {"forward from picture 12.5", 0, 12.5 / 25.0, -1, {10, 11, 12}},
        // Backward from picture 7.5: pictures 6 down to 0 (7 needs P9, shown after the time).
        {"backward from picture 7.5", 1, 7.5 / 25.0, -1, {6, 5, 4, 3, 2, 1, 0}},
        {"backward from picture 10", 1, 10 / 25.0, -1, {10, 9, 8, 7, 6, 5, 4}},
        // Turning after I0 P3 B1 B2 P6: P6 leads pictures 4 and 5, which were not sent;
        // backward takes over after them (pictures 6 down), not at P6 (6, then 3 down).
        {"turn after P6", 0, -1.0, 5, {0, 1, 2, 3, 4, 6, 5, 4, 3, 2, 1, 0}},
        {"turn after B1", 0, -1.0, 3, {0, 1, 2, 3, 2, 1, 0}},
        // After P9 B7 B8 every picture up to 9 is out: the turn is where play is.
        {"turn after B8", 0, -1.0, 10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 8, 7}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Cursor cur(20, 25.0, -1.0, {0, 10}, true, {}, bframeTimes());
        cur.start(c.type, -1.0, 0.0);
        if (c.from >= 0) cur.update(c.type, c.from, 0.0);
        std::vector<uint32_t> fed;
        double now = 100.0;
        // One frame per pass, so that the turn comes right after the frame named.
        while (fed.size() < c.fed.size() && !cur.finished()) {
            for (const Feed &f : cur.batch(now += 1.0, 15)) fed.push_back(f.index);
            if (c.turnAfter >= 0 && fed.size() == size_t(c.turnAfter) && !(cur.mode() & 1)) cur.update(1, -1.0, now);
        }
        EXPECT_EQ(fed, c.fed);
    }
    // The run of frames up to a time never holds a picture after it.
    Cursor cur(20, 25.0, -1.0, {0, 10}, true, {}, bframeTimes());
    const std::vector<double> t = bframeTimes();
    for (int d = 0; d < 20; ++d) {
        const uint32_t p = cur.indexAtTime(d / 25.0);
        for (uint32_t i = 0; i <= p; ++i) EXPECT_LE(t[i], d / 25.0 + 1e-9) << d;
        if (p + 1 < 20) {
            EXPECT_GT(t[p + 1], d / 25.0) << d;
        }
    }
}

TEST(FileStreamCursor, SideTracksFollowTheirIntervals) {
    // 4 s of video at 25 fps; AAC at 48 kHz (46.875 frames/s, 188 frames) and 44.1 kHz.
    struct Case {
        SideTrack t;
    } cases[] = {{{188, 48000.0 / 1024}}, {{173, 44100.0 / 1024}}, {{200, 48000.0 / 1024}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.t.frames);
        Cursor cur(100, 25.0, -1.0, {0, 25, 50, 75}, true, {c.t});
        cur.start(0, -1.0, 0.0);
        std::vector<Feed> all;
        std::vector<uint32_t> main = walk(cur, 0.0, 0.01, &all);
        EXPECT_EQ(main, range(0, 100));
        std::vector<uint32_t> audio;
        uint32_t lastMain = 0;
        for (const Feed &f : all) {
            if (f.track == 0) {
                lastMain = f.index;
                continue;
            }
            audio.push_back(f.index);
            // An audio frame goes out with the video frame its time span reaches into (the
            // last video frame takes the rest).
            if (lastMain < 99) {
                EXPECT_LT(f.index / c.t.rate, (lastMain + 1) / 25.0);
                EXPECT_GT((f.index + 1) / c.t.rate, lastMain / 25.0);
            }
        }
        EXPECT_EQ(audio, range(0, c.t.frames)) << "every audio frame once, in order";
    }
    // From a start time the audio starts with the video's key frame; backward play has none.
    Cursor seek(100, 25.0, -1.0, {0, 25, 50, 75}, true, {{188, 46.875}});
    seek.start(0, 2.5, 0.0);
    std::vector<Feed> b = seek.batch(0.0, 0);
    ASSERT_GE(b.size(), 3u);
    EXPECT_EQ(b[0], (Feed{0, 50}));
    EXPECT_EQ(b[1], (Feed{1, 93}));  // 2.0 s * 46.875
    EXPECT_LE(b.size(), 32u);
    Cursor back(100, 25.0, -1.0, {0}, true, {{188, 46.875}});
    back.start(1, -1.0, 0.0);
    std::vector<Feed> all;
    walk(back, 0.0, 0.01, &all);
    EXPECT_TRUE(std::all_of(all.begin(), all.end(), [](const Feed &f) { return f.track == 0; }));
}

// A recording still being written: forward play that walked to the old end goes on into
// the frames the index gained, at the pace from then on; backward play keeps its end.
TEST(FileStreamCursor, GrownFileFollowedForward) {
    auto keys = [](std::vector<uint32_t> k) { return std::make_shared<const std::vector<uint32_t>>(std::move(k)); };
    Cursor cur(10, 25.0, -1.0, keys({0}), true, {}, nullptr);
    cur.start(0, -1.0, 0.0);
    EXPECT_EQ(walk(cur, 0.0), range(0, 10));
    EXPECT_FALSE(cur.grow(10, keys({0}), {}, nullptr, 5.0));  // nothing new
    EXPECT_TRUE(cur.grow(20, keys({0, 10}), {}, nullptr, 5.0));
    EXPECT_FALSE(cur.finished());
    EXPECT_NEAR(cur.duration(), 0.8, 1e-9);
    EXPECT_LE(cur.due(5.0), 1u);  // paced from now, not a burst of what came
    EXPECT_EQ(walk(cur, 5.0), range(10, 20));

    Cursor back(10, 25.0, -1.0, keys({0}), true, {}, nullptr);
    back.start(kx::filestream::kBackward, 0.2, 0.0);
    EXPECT_FALSE(back.grow(20, keys({0, 10}), {}, nullptr, 1.0));
    EXPECT_EQ(back.frames(), 10u);
}

// Replays over three groups of ten frames with two B-frames between references (file order
// I P B B P B B P B B, display positions below), 25 frames/s: 30 frames, keys 0, 10, 20.
std::vector<double> groupTimes() {
    const int order[] = {0, 3, 1, 2, 6, 4, 5, 9, 7, 8};
    std::vector<double> t;
    for (int g = 0; g < 3; ++g)
        for (int d : order) t.push_back((g * 10 + d) / 25.0);
    return t;
}
constexpr double kDate = 1.7e9;  // the file's absolute time of stream time 0

Cursor replayed() {
    Cursor cur(30, 25.0, -1.0, {0, 10, 20}, true, {}, groupTimes());
    cur.setDate(kDate);
    cur.start(0, -1.0, 0.0);
    return cur;
}

kx::rtspserve::Replay replayOf(double scale, kx::rtspserve::Replay::Frames frames = kx::rtspserve::Replay::Frames::all,
                               double start = NAN, double end = NAN, bool clock = false) {
    kx::rtspserve::Replay r;
    r.scale = scale;
    r.frames = frames;
    r.rateControl = false;
    if (isfinite(start)) {
        r.range = clock ? kx::rtspserve::Replay::Range::clock : kx::rtspserve::Replay::Range::npt;
        r.start = clock ? kDate + start : start;
        r.end = isfinite(end) && clock ? kDate + end : end;
    }
    return r;
}

// Every frame the cursor feeds until it finishes (or n frames), the record drained between
// batches.
std::vector<Feed> drain(Cursor &cur, double now, size_t n = 1000) {
    std::vector<Feed> out;
    for (int pass = 0; pass < 10000 && !cur.finished() && out.size() < n; ++pass, now += 0.01)
        for (const Feed &f : cur.batch(now, 0)) out.push_back(f);
    return out;
}

std::vector<uint32_t> indexesOf(const std::vector<Feed> &f, bool (*pick)(const Feed &) = nullptr) {
    std::vector<uint32_t> out;
    for (const Feed &x : f)
        if (pick == nullptr || pick(x)) out.push_back(x.index);
    return out;
}

TEST(FileStreamReplay, FramesOrderAndMarksOfEachReplay) {
    using Frames = kx::rtspserve::Replay::Frames;
    std::vector<uint32_t> all = range(0, 30);
    struct Case {
        const char *what;
        kx::rtspserve::Replay replay;
        std::vector<uint32_t> fed, discontinuous, ends;
    } cases[] = {
        {"forward from picture 10", replayOf(1.0, Frames::all, 0.4), range(10, 30), {10}, {29}},
        {"the same by the clock", replayOf(1.0, Frames::all, 0.4, NAN, true), range(10, 30), {10}, {29}},
        // Up to picture 15: P16 holds pictures 14 and 15 back.
        {"forward to picture 15", replayOf(1.0, Frames::all, 0.4, 0.6), range(10, 17), {10}, {16}},
        // Backward from picture 25.5: its group up to picture 25 (with P26, which 24 and 25
        // need), forward from its key frame, then the groups before, each a section.
        {"backward by groups from picture 25.5", replayOf(-1.0, Frames::all, 25.5 / 25),
         {20, 21, 22, 23, 24, 25, 26, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
         {20, 10, 0}, {26, 19, 9}},
        {"backward from the clock to picture 12.5", replayOf(-2.0, Frames::all, 25.5 / 25, 12.5 / 25, true),
         {20, 21, 22, 23, 24, 25, 26, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}, {20, 10}, {26, 19}},
        {"key frames", replayOf(1.0, Frames::intra, 0.0), {0, 10, 20}, {0, 10, 20}, {0, 10, 20}},
        {"key frames beyond 4 times the pace", replayOf(8.0, Frames::all, 0.0), {0, 10, 20}, {0, 10, 20}, {0, 10, 20}},
        {"key frames backward", replayOf(-1.0, Frames::intra, 1.2), {20, 10, 0}, {20, 10, 0}, {20, 10, 0}},
        {"key frames half a second apart", [] {
             kx::rtspserve::Replay r = replayOf(1.0, Frames::intra, 0.0);
             r.intraInterval = 0.5;
             return r;
         }(), {0, 20}, {0, 20}, {0, 20}},
        {"reference frames: every frame named", replayOf(1.0, Frames::predicted, 0.0), all, {0}, {29}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Cursor cur = replayed();
        cur.batch(0.0, 0);  // the description's frames
        EXPECT_TRUE(cur.replay(c.replay, 1.0));
        EXPECT_EQ(cur.referenceOnly(), c.replay.frames == Frames::predicted);
        EXPECT_EQ(cur.groups(), c.replay.scale < 0);
        const std::vector<Feed> fed = drain(cur, 1.0);
        EXPECT_TRUE(cur.finished());
        EXPECT_EQ(indexesOf(fed), c.fed);
        EXPECT_EQ(indexesOf(fed, [](const Feed &f) { return f.stamp.discontinuity; }), c.discontinuous);
        EXPECT_EQ(indexesOf(fed, [](const Feed &f) { return f.stamp.endOfSection; }), c.ends);
        // The last frame ends the stream where the play's end stays: backward, or a range's end
        // (not the end of a file that may still grow).
        const bool stays = c.replay.scale < 0 || isfinite(c.replay.end);
        EXPECT_EQ(indexesOf(fed, [](const Feed &f) { return f.stamp.terminal; }),
                  stays ? std::vector<uint32_t>{fed.back().index} : std::vector<uint32_t>());
        for (const Feed &f : fed) EXPECT_DOUBLE_EQ(f.stamp.utc, kDate + groupTimes()[f.index]) << f.index;
    }
}

// In the order a client shows them (forward: rising stream time, backward: falling) the
// clocks of a stretch rise with the media's distances over the speed, and every stretch
// starts at least a frame period above every clock before: across a turn, a seek, a change
// of speed and one of the library's stream types, and key frames only keep their distances.
TEST(FileStreamReplay, ClocksRiseInShowOrderAcrossEveryChange) {
    using Frames = kx::rtspserve::Replay::Frames;
    const std::vector<double> t = groupTimes();
    Cursor cur = replayed();
    struct Stretch {
        const char *what;
        std::vector<Feed> fed;
        double speed;
        bool backward;
    };
    std::vector<Stretch> stretches;
    stretches.push_back({"first frames", drain(cur, 0.0, 14), 1.0, false});
    ASSERT_TRUE(cur.replay(replayOf(-1.0), 1.0));
    stretches.push_back({"turned backward", drain(cur, 1.0, 12), 1.0, true});
    ASSERT_TRUE(cur.replay(replayOf(-1.0, Frames::all, 0.9), 2.0));
    stretches.push_back({"seek backward", drain(cur, 2.0, 14), 1.0, true});
    ASSERT_TRUE(cur.replay(replayOf(2.0, Frames::all, 0.0), 3.0));
    stretches.push_back({"twice the pace forward", drain(cur, 3.0, 12), 2.0, false});
    cur.update(2, -1.0, 4.0);
    cur.update(2, 0.1, 4.0);
    stretches.push_back({"library key frames from picture 2.5", drain(cur, 4.0), 2.0, false});
    double top = -INFINITY;
    for (const Stretch &s : stretches) {
        SCOPED_TRACE(s.what);
        ASSERT_GE(s.fed.size(), 2u);
        EXPECT_TRUE(s.fed[0].stamp.discontinuity);
        EXPECT_GE(s.fed[0].stamp.clock, 0.0);
        std::vector<Feed> shown = s.fed;
        std::sort(shown.begin(), shown.end(), [&](const Feed &a, const Feed &b) {
            return s.backward ? t[a.index] > t[b.index] : t[a.index] < t[b.index];
        });
        for (size_t i = 0; i < shown.size(); ++i) {
            EXPECT_GE(shown[i].stamp.clock, top + 1 / (25.0 * s.speed) - 1e-9) << "frame " << shown[i].index;
            if (i == 0) continue;
            const double media = std::fabs(t[shown[i].index] - t[shown[i - 1].index]);
            EXPECT_NEAR(shown[i].stamp.clock - shown[i - 1].stamp.clock, media / s.speed, 1e-9)
                << "frame " << shown[i].index;
        }
        for (const Feed &f : s.fed) top = std::max(top, f.stamp.clock);
    }
    EXPECT_EQ(indexesOf(stretches.back().fed), (std::vector<uint32_t>{0, 10, 20}));
    // A PLAY that repeats the play in force changes nothing: the stretch goes on.
    Cursor again = replayed();
    ASSERT_TRUE(again.replay(replayOf(1.0, Frames::all, 0.0), 0.0));
    const std::vector<Feed> before = drain(again, 0.0, 5);
    EXPECT_FALSE(again.replay(replayOf(1.0), 1.0));
    const std::vector<Feed> after = again.batch(1.0, 0);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after[0].index, before.back().index + 1);
    EXPECT_FALSE(after[0].stamp.discontinuity);
}

TEST(FileStreamReplay, PacedAtTheSpeedOrAsFastAsTheRecordTakes) {
    struct Case {
        double scale;
        bool rateControl;
    } cases[] = {{1.0, true}, {2.0, true}, {-2.0, true}, {0.5, true}, {1.0, false}, {-1.0, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.scale) + (c.rateControl ? " paced" : " unpaced"));
        Cursor cur(100000, 25.0, -1.0, {0, 50000}, true);
        cur.start(0, -1.0, 0.0);
        kx::rtspserve::Replay r;
        r.scale = c.scale;
        r.rateControl = c.rateControl;
        r.range = kx::rtspserve::Replay::Range::npt;
        r.start = 2000.0;
        cur.replay(r, 0.0);
        EXPECT_EQ(cur.paced(), c.rateControl);
        ASSERT_FALSE(cur.batch(0.0, 0).empty()) << "the start's lead";
        if (c.rateControl) {
            EXPECT_DOUBLE_EQ(cur.rate(), 25.0 * std::fabs(c.scale));
            size_t fed = 0;
            for (int ms = 1; ms <= 1000; ++ms) fed += cur.batch(ms / 1000.0, 0).size();
            EXPECT_NEAR(static_cast<double>(fed), 25.0 * std::fabs(c.scale), 2.0);
        } else {
            // The record's bound at once, again and again, whatever the time.
            for (int i = 0; i < 10; ++i) EXPECT_EQ(cur.batch(0.0, 0).size(), 16u);
            EXPECT_TRUE(cur.batch(0.0, 16).empty()) << "a full record takes nothing";
            EXPECT_EQ(cur.batch(0.0, 10).size(), 6u);
        }
    }
}

TEST(FileStreamReplay, NonReferencePicturesAreToldByTheirSlices) {
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        bool hevc;
        bool nonReference;
    } cases[] = {
        {"H.264 slice, nal_ref_idc 0", {0, 0, 0, 1, 0x01, 0x9e}, false, true},
        {"H.264 slice, nal_ref_idc 1", {0, 0, 0, 1, 0x21, 0x9a}, false, false},
        {"H.264 IDR slice", {0, 0, 1, 0x65, 0x88}, false, false},
        {"H.264 SEI, then two slices of which one is a reference",
         {0, 0, 1, 0x06, 0x05, 0, 0, 1, 0x01, 0x9e, 0, 0, 1, 0x41, 0x9a},
         false,
         false},
        {"H.264 SEI, then two non-reference slices", {0, 0, 1, 0x06, 0x05, 0, 0, 1, 0x01, 0x9e, 0, 0, 1, 0x01, 0x9f},
         false,
         true},
        {"H.264 without a slice", {0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x68, 0xce}, false, false},
        {"H.265 TRAIL_N", {0, 0, 0, 1, 0x00, 0x01, 0xaf}, true, true},
        {"H.265 TRAIL_R", {0, 0, 0, 1, 0x02, 0x01, 0xaf}, true, false},
        {"H.265 RASL_N after a prefix SEI", {0, 0, 1, 0x4e, 0x01, 0x05, 0, 0, 1, 0x10, 0x01, 0xaf}, true, true},
        {"H.265 reserved non-reference type 14", {0, 0, 1, 0x1c, 0x01, 0xaf}, true, true},
        {"H.265 CRA", {0, 0, 1, 0x2a, 0x01, 0xaf}, true, false},
        {"H.265 parameter sets alone", {0, 0, 1, 0x40, 0x01, 0x0c, 0, 0, 1, 0x42, 0x01, 0x01}, true, false},
        {"nothing", {}, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(kx::filestream::nonReference(c.bytes.data(), c.bytes.size(), c.hevc), c.nonReference);
    }
}

TEST(FileStreamPath, DecodedAndChecked) {
    struct Case {
        const char *in;
        bool decodes;
        const char *out;
        bool acceptable;
    } cases[] = {
        {"/clip.mkv", true, "/clip.mkv", true},
        {"/2026-12-09/cam%201.mkv", true, "/2026-12-09/cam 1.mkv", true},
        {"/../etc/passwd", true, "/../etc/passwd", false},
        {"/%2e%2e/etc/passwd", true, "/../etc/passwd", false},
        {"/a/%2E%2E/%2e%2E/x", true, "/a/../../x", false},
        {"/./clip.mkv", true, "/./clip.mkv", false},
        {"/dir/", true, "/dir/", false},
        {"clip.mkv", true, "clip.mkv", false},
        {"/a%2fb", false, "", false},
        {"/a%00b", false, "", false},
        {"/a%zzb", false, "", false},
        {"/a%2", false, "", false},
        {"/a..b/c...", true, "/a..b/c...", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.in);
        std::string out;
        ASSERT_EQ(kx::filestream::percentDecode(c.in, &out), c.decodes);
        if (!c.decodes) continue;
        EXPECT_EQ(out, c.out);
        EXPECT_EQ(kx::filestream::pathAcceptable(out), c.acceptable);
    }
}

TEST(FileStreamPath, OpensOnlyRegularFilesInsideTheRoot) {
    char base[] = "/tmp/kxfsrootXXXXXX";
    ASSERT_NE(mkdtemp(base), nullptr);
    const std::string b = base, root = b + "/root";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/day").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((b + "/outside").c_str(), 0755), 0);
    std::ofstream(root + "/day/cam.mkv") << "in";
    std::ofstream(b + "/secret.mkv") << "out";
    std::ofstream(b + "/outside/cam.mkv") << "out";
    ASSERT_EQ(symlink("../secret.mkv", (root + "/escape.mkv").c_str()), 0);
    ASSERT_EQ(symlink("day/cam.mkv", (root + "/alias.mkv").c_str()), 0);
    ASSERT_EQ(symlink("../outside", (root + "/away").c_str()), 0);
    ASSERT_EQ(mkfifo((root + "/fifo.mkv").c_str(), 0644), 0);
    struct Case {
        const char *path;
        int wantErrno;  // 0: opens, reading "in"
    } cases[] = {
        {"/day/cam.mkv", 0},      {"/alias.mkv", 0},          {"/escape.mkv", EACCES},
        {"/away/cam.mkv", EACCES}, {"/../secret.mkv", EACCES}, {"/day/../../secret.mkv", EACCES},
        {"/missing.mkv", ENOENT}, {"/day", EISDIR},           {"/fifo.mkv", EACCES},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        errno = 0;
        int fd = kx::filestream::openUnderRoot(root, c.path);
        if (c.wantErrno == 0) {
            ASSERT_GE(fd, 0) << strerror(errno);
            char buf[8] = {};
            EXPECT_EQ(read(fd, buf, sizeof buf), 2);
            EXPECT_STREQ(buf, "in");
            close(fd);
        } else {
            EXPECT_EQ(fd, -1);
            if (fd >= 0) close(fd);
            EXPECT_EQ(errno, c.wantErrno);
        }
    }
    EXPECT_EQ(system(("rm -rf " + b).c_str()), 0);
}

}  // namespace
