// Jumps and mode changes as play epochs: the rules on their own (which frames a control keeps,
// renumbers, drops or skips, and when it lands and is done), then the player in this process
// against kxserve: a jump the server does not follow changes nothing on the item, and jumps
// and turns while the decoder queue is full show no picture of the old epoch once answered.
// KX_THREADED: the player thread, the RTSP client thread and the decoder threads run here.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/shared_field.hpp"
#include "kx/codec.h"
#include "kx/global.h"
#include "kx/player.h"
#include "player/playerlib_epoch.hpp"
#include "tests/media/codec_clips.hpp"
#include "tests/support/kxserve_process.hpp"
#include "tests/support/rtsp_peer.hpp"
#include "tests/support/stdout_capture.hpp"
#include "tests/support/wait.hpp"

namespace {

using kx::player::earlier;
using kx::player::Epochs;
using kx::player::Move;
using Admit = Epochs::Admit;
using Offer = Epochs::Offer;

// ---- the rules ----------------------------------------------------------------------------

TEST(EpochNumbers, OrderAcrossTheWrap) {
    struct Case {
        uint16_t a, b;
        bool earlier;
    } cases[] = {{0, 1, true}, {1, 0, false}, {5, 5, false}, {65535, 0, true}, {0, 65535, false},
                 {65000, 200, true}, {200, 65000, false}, {0, 32767, true}};
    for (const Case &c : cases) EXPECT_EQ(earlier(c.a, c.b), c.earlier) << c.a << " " << c.b;
}

// A frame admitted while a control is under way: its stream time, whether it opens a group of
// pictures, and what the rules make of it.
struct Arrival {
    double time;
    bool opens;
    Admit verdict;
};

struct AdmitCase {
    const char *name;
    Move move;
    std::vector<Arrival> frames;
};

// Frames are numbered with the control's number; those that stay in the old epoch come out
// renumbered into it, the others keep it. Once one lands, the old epoch's frames are skipped.
TEST(EpochRules, FramesAdmittedWhileAControlIsUnderWay) {
    const AdmitCase cases[] = {
        // Forward play, forward to 10 s from 4 s: the old position plays on; in the window only a
        // frame that opens a group lands, then everything is kept.
        {"jump forward",
         Move::toPosition(10.0, 4.0, true),
         {{4.04, false, Admit::pass}, {4.08, true, Admit::pass}, {8.5, false, Admit::pass},
          {8.0, true, Admit::land}, {8.04, false, Admit::keep}, {4.12, false, Admit::keep}}},
        // Backward to 3 s from 10 s: up to 2 s after the target counts.
        {"jump backward",
         Move::toPosition(3.0, 10.0, true),
         {{10.04, true, Admit::pass}, {5.2, true, Admit::pass}, {4.0, true, Admit::land}, {4.04, false, Admit::keep}}},
        // In backward play a jump lands on any frame in its window (the newest of a group).
        {"jump in backward play",
         Move::toPosition(12.0, 3.0, false),
         {{2.96, false, Admit::pass}, {12.0, false, Admit::land}, {11.96, false, Admit::keep}}},
        // A turn to backward play drops the forward stream's frames until one earlier than the
        // last picture shown; from there every frame is kept, later ones too.
        {"turn backward",
         Move::toMode(1, 0, 5.0),
         {{5.4, false, Admit::drop}, {5.0, true, Admit::drop}, {4.96, false, Admit::land},
          {5.2, false, Admit::keep}, {4.0, true, Admit::keep}}},
        // A turn to forward play and any other mode change keep every frame: the first is
        // judged when decoded, the second keeps the old epoch.
        {"turn forward", Move::toMode(0, 1, 5.0), {{4.0, true, Admit::keep}, {6.0, false, Admit::keep}}},
        {"key frames only", Move::toMode(2, 0, 5.0), {{5.04, true, Admit::keep}}},
    };
    for (const AdmitCase &c : cases) {
        SCOPED_TRACE(c.name);
        Epochs e;
        const uint16_t before = e.admitting();
        const uint16_t n = e.open(c.move);
        EXPECT_EQ(n, static_cast<uint16_t>(before + 1));
        EXPECT_EQ(e.admitting(), n);
        EXPECT_TRUE(e.judging()) << "frames pass the worker while the control is asked";
        e.asked();
        bool landed = false;
        for (size_t i = 0; i < c.frames.size(); ++i) {
            const Arrival &a = c.frames[i];
            uint16_t stamp = n;
            EXPECT_EQ(e.admit(stamp, a.time, a.opens), a.verdict) << "frame " << i;
            EXPECT_EQ(stamp, a.verdict == Admit::pass ? before : n) << "frame " << i;
            landed = landed || a.verdict == Admit::land;
            EXPECT_EQ(e.landed(), landed) << "frame " << i;
        }
        // Frames admitted before the control, pictures waiting included, are skipped after a
        // jump or a turn has landed and shown otherwise.
        const bool moves = c.move.kind != Move::mode;
        EXPECT_EQ(e.offer(before, 1.0), moves && (landed || c.move.kind != Move::jump) ? Offer::skip : Offer::show);
    }
}

// Admitted before the control was opened: never judged, never renumbered.
TEST(EpochRules, FramesOfAnEarlierNumberPassUnchanged) {
    Epochs e;
    const uint16_t old = e.admitting();
    e.open(Move::toMode(1, 0, 5.0));
    e.asked();
    uint16_t stamp = old;
    EXPECT_EQ(e.admit(stamp, 9.0, true), Admit::pass);
    EXPECT_EQ(stamp, old);
    EXPECT_FALSE(e.landed());
}

// When each control is done (the first picture of its epoch accepted), and what a turn to
// forward play skips on the way.
TEST(EpochRules, DoneOnTheFirstPictureOfTheNewEpoch) {
    {
        SCOPED_TRACE("jump");
        Epochs e;
        const uint16_t n = e.open(Move::toPosition(10.0, 0.0, true));
        e.asked();
        EXPECT_FALSE(e.shown(static_cast<uint16_t>(n - 1))) << "an old picture";
        uint16_t stamp = n;
        ASSERT_EQ(e.admit(stamp, 10.0, true), Admit::land);
        EXPECT_EQ(e.offer(n, 10.0), Offer::show);
        EXPECT_FALSE(e.done());
        EXPECT_TRUE(e.shown(n));
        EXPECT_TRUE(e.done());
        EXPECT_FALSE(e.shown(n)) << "done once";
        e.end();
        EXPECT_FALSE(e.underWay());
        EXPECT_EQ(e.offer(static_cast<uint16_t>(n - 1), 11.0), Offer::skip) << "the old epoch stays behind";
        EXPECT_EQ(e.offer(n, 11.0), Offer::show);
    }
    {
        SCOPED_TRACE("turn forward");
        Epochs e;
        const uint16_t n = e.open(Move::toMode(0, 1, 5.0));
        EXPECT_TRUE(e.asked()) << "a turn flushes once asked";
        EXPECT_FALSE(e.judging()) << "its frames go straight to the decoders";
        EXPECT_EQ(e.offer(static_cast<uint16_t>(n - 1), 6.0), Offer::skip);
        EXPECT_EQ(e.offer(n, 4.0), Offer::skip);
        EXPECT_EQ(e.offer(n, 5.0), Offer::skip);
        EXPECT_FALSE(e.shown(n));
        EXPECT_EQ(e.offer(n, 5.04), Offer::land);
        EXPECT_EQ(e.offer(n, 4.5), Offer::show) << "landed: everything of its epoch is shown";
        EXPECT_TRUE(e.shown(n));
    }
    {
        SCOPED_TRACE("key frames only");
        Epochs e;
        const uint16_t n = e.open(Move::toMode(2, 0, 5.0));
        EXPECT_FALSE(e.asked());
        EXPECT_EQ(e.offer(static_cast<uint16_t>(n - 1), 5.0), Offer::show) << "the old epoch's frames are kept";
        EXPECT_FALSE(e.shown(static_cast<uint16_t>(n - 1)));
        EXPECT_TRUE(e.shown(n));
    }
    {
        SCOPED_TRACE("the mode already played");
        Epochs e;
        e.open(Move::toMode(1, 1, 5.0));
        EXPECT_FALSE(e.asked());
        EXPECT_TRUE(e.done());
    }
}

// A refused control, and one that ends without landing, leave every frame where it was; the
// numbers go on from the last one taken.
TEST(EpochRules, ControlThatNeverLandsChangesNothing) {
    for (bool refused : {true, false}) {
        SCOPED_TRACE(refused ? "refused" : "past its limit");
        Epochs e;
        const uint16_t before = e.admitting();
        const uint16_t n = e.open(Move::toPosition(50.0, 1.0, true));
        if (refused) {
            e.refused();
        } else {
            e.asked();
            uint16_t stamp = n;
            EXPECT_EQ(e.admit(stamp, 1.04, true), Admit::pass);
            e.end();
        }
        EXPECT_FALSE(e.underWay());
        EXPECT_FALSE(e.judging());
        EXPECT_EQ(e.floor(), before);
        for (uint16_t stamp : {before, n}) EXPECT_EQ(e.offer(stamp, 1.0), Offer::show) << stamp;
        EXPECT_EQ(e.open(Move::toMode(2, 0, 1.0)), static_cast<uint16_t>(n + 1));
    }
}

// ---- the player against kxserve ------------------------------------------------------------

const std::string kServe = KX_TEST_BINARY_DIR "/bin/kxserve";
const std::string kMakeMkv = KX_TEST_SOURCE_DIR "/tests/peers/make_mkv_clip.sh";
const std::string kWork = KX_TEST_BINARY_DIR "/player-epoch-test";
const std::string kRoot = kWork + "/root";
constexpr double kPeriod = 1.0 / 25;

struct Library : ::testing::Environment {
    void SetUp() override {
        video_h264_private_plugin_folder_set(KX_TEST_BINARY_DIR "/lib");
        globalInit(0, nullptr, nullptr, nullptr, 0);
    }
    void TearDown() override { globalRelease(); }
};
const auto *const kLibrary = ::testing::AddGlobalTestEnvironment(new Library);

// What the callback (player thread) saw, and how it answers.
struct Watch {
    std::mutex m;
    std::vector<double> times;  // stream times of the accepted pictures
    bool defer = false;         // every picture: not yet
    // Set while a control is asked: tells a picture of the new epoch by its time and the time
    // of the picture accepted before it. The first such picture is accepted, the ones after it
    // wait until this is cleared.
    std::function<bool(double, double)> isNew;
    size_t firstNew = 0;  // index in times of that picture, 0 while none came
};

signed char watch(image_frame *frame, void *p) {
    auto *w = static_cast<Watch *>(p);
    std::lock_guard<std::mutex> lock(w->m);
    if (w->defer || (w->isNew && w->firstNew != 0)) return 2;
    const double t = frame->streamTime;
    if (w->isNew && !w->times.empty() && w->isNew(t, w->times.back())) w->firstNew = w->times.size();
    w->times.push_back(t);
    return 1;
}

std::string show(const std::vector<double> &times, size_t from) {
    std::ostringstream s;
    for (size_t i = from; i < times.size(); ++i) s << times[i] << ' ';
    return s.str();
}

class PlayerEpochs : public ::testing::Test {
protected:
    void SetUp() override {
        mkdir(kWork.c_str(), 0755);
        mkdir(kRoot.c_str(), 0755);
        // 16 s at 25 frames/s, a key frame every second, no B-frames: every picture's time is
        // its place in the file.
        ASSERT_EQ(kxtest::run_process({"/bin/bash", kMakeMkv, kRoot + "/gop25.mkv", "320x240", "25", "16", "25"}, 120000),
                  0);
        const kxclip::Clip live = kxclip::make(kWork, "live", "-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 250",
                                               "-c:v libx264 -preset veryfast -pix_fmt yuv420p -bf 0 -g 25", false);
        ASSERT_FALSE(live.stream.empty());
        ASSERT_TRUE(server.start(kServe, {"--listen", "127.0.0.1:0", "--root", kRoot, "--live", "/live=" + live.stream,
                                          "--quiet"}))
            << server.output();
        base = "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/";
        player = playerLib_new__IO("PlayerEpochs", nullptr, 0, nullptr, 2);
        ASSERT_EQ(playerLib_startThread(player, 0), 1);
    }
    void TearDown() override {
        if (item) {
            playerLib_remove_item__IO_2(player, item);
            playerLib_item_delete__OI(item);
        }
        if (player) {
            playerLib_stopThread(player);
            playerLib_delete__OI(player);
        }
        if (server.pid() > 0) {
            EXPECT_EQ(server.stop(), 0);
        }
    }
    void play(const std::string &path, uint16_t min, uint16_t max) {
        item = playerLib_item_new__IO((base + path).c_str(), 25.0f, min, max, watch, &seen, 2);
        ASSERT_NE(item, nullptr);
        ASSERT_EQ(playerLib_add_item__OI_2(player, item), 1);
    }
    size_t accepted() {
        std::lock_guard<std::mutex> lock(seen.m);
        return seen.times.size();
    }
    // Generous limits: the waits end as soon as the pictures are there (sanitizer builds decode slowly).
    bool accepted_at_least(size_t n) {
        return kxtest::eventually([&] { return accepted() >= n; }, std::chrono::seconds(60),
                                  std::chrono::milliseconds(5));
    }
    uint64_t refusals() {
        playerLib_statistics st;
        playerLib_item_statistics(item, &st);
        return st.refusals;
    }
    // The callback defers until the decoder queue is full and the client is told to hold.
    bool loaded() {
        const uint64_t before = refusals();
        {
            std::lock_guard<std::mutex> lock(seen.m);
            seen.defer = true;
        }
        return kxtest::eventually([&] { return refusals() > before; }, std::chrono::seconds(30),
                                  std::chrono::milliseconds(5));
    }

    kxtest::KxServe server;
    std::string base;
    playerLib *player = nullptr;
    playerLib_item *item = nullptr;
    Watch seen;
};

// A live source does not move for a jump. Here nothing flows while the jump waits (the callback
// defers, the queue is full and the client holds): the jump ends at its limit and the item is
// as it was, the queue, the picture waiting, the target and the counters; the picture waiting
// is the next one shown, and playing goes on from it without a gap.
TEST_F(PlayerEpochs, JumpTheServerDoesNotFollowLeavesTheItemAsItWas) {
    kxtest::CaptureShownOnFailure cap;
    play("live", 4, 8);
    ASSERT_TRUE(accepted_at_least(10));
    ASSERT_TRUE(loaded());
    struct State {
        uint32_t queued;
        image_frame *waiting;
        double target;
        playerLib_statistics stats;
    };
    auto state = [&] {
        State s{playerLib_item_bufferCount(item), kx::load(item->pendingFrame), kx::load(item->jumpTarget), {}};
        playerLib_item_statistics(item, &s.stats);
        return s;
    };
    const State before = state();
    ASSERT_NE(before.waiting, nullptr);
    ASSERT_GT(before.queued, 0u);
    const double waitingTime = before.waiting->streamTime;
    // A position no stream holds is refused at once; the live source ignores 2 s.
    struct Case {
        double seconds;
        int expected;
    } cases[] = {{-1.0, -1}, {NAN, -1}, {INFINITY, -1}, {2.0, -2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(playerLib_item_jump(item, c.seconds), c.expected);
        const State after = state();
        EXPECT_EQ(after.queued, before.queued);
        EXPECT_EQ(after.waiting, before.waiting);
        EXPECT_EQ(after.target, before.target);
        EXPECT_EQ(after.stats.droppedFrames, before.stats.droppedFrames);
        EXPECT_EQ(after.stats.queuedFrames, before.stats.queuedFrames);
        EXPECT_EQ(after.stats.deliveredFrames, before.stats.deliveredFrames);
    }

    const size_t from = accepted();
    {
        std::lock_guard<std::mutex> lock(seen.m);
        seen.defer = false;
    }
    ASSERT_TRUE(accepted_at_least(from + 20));
    std::lock_guard<std::mutex> lock(seen.m);
    EXPECT_EQ(seen.times[from], waitingTime);
    for (size_t i = from + 1; i < from + 20; ++i)
        ASSERT_NEAR(seen.times[i] - seen.times[i - 1], kPeriod, 1e-3) << "picture " << i << ": " << show(seen.times, from);
}

// Jumps and turns of a recorded file, each asked while the decoder queue is full of the old
// epoch's frames: the control answers 1 once the first picture of the new position or
// direction was shown (the callback holds the pictures after it back, so the answer cannot
// wait for more), that picture is where the server goes (the key frame at or before a jump's
// target, the picture next to the last one shown for a turn), and every picture after it
// follows on in the new direction, one frame period apart: none of the old epoch comes back.
TEST_F(PlayerEpochs, JumpsAndTurnsUnderLoadShowNothingOfTheOldEpoch) {
    kxtest::CaptureShownOnFailure cap;
    // Backward play holds a whole group (25 frames) before its first picture: room for 32.
    play("gop25.mkv", 8, 32);
    ASSERT_TRUE(accepted_at_least(10));
    auto after = [](double low, double high) {
        return [low, high](double t, double) { return t >= low && t <= high; };
    };
    struct Step {
        const char *what;
        int mode;       // -1: a jump
        double target;  // a jump's position
        std::function<bool(double, double)> isNew;
        double landsAt;  // the first new picture's time; NAN: the picture next to the one before it
        double step;     // from one picture to the next
    } steps[] = {
        {"forward to 10 s", -1, 10.0, after(8.0, 10.0), 10.0, kPeriod},
        {"backward to 6.5 s", -1, 6.5, after(4.5, 8.5), 6.0, kPeriod},
        {"turn backward", 1, 0, [](double t, double prev) { return t < prev; }, NAN, -kPeriod},
        {"forward to 12 s in backward play", -1, 12.0, after(10.0, 12.0), 12.0, -kPeriod},
        {"turn forward", 0, 0, [](double t, double prev) { return t > prev; }, NAN, kPeriod},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        ASSERT_TRUE(loaded());
        {
            std::lock_guard<std::mutex> lock(seen.m);
            seen.isNew = s.isNew;
            seen.firstNew = 0;
            seen.defer = false;
        }
        const int rv = s.mode < 0 ? playerLib_item_jump(item, s.target)
                                  : playerLib_item_mode(item, static_cast<unsigned char>(s.mode));
        size_t first = 0;
        {
            std::lock_guard<std::mutex> lock(seen.m);
            first = seen.firstNew;
            ASSERT_EQ(rv, 1) << show(seen.times, seen.times.size() - std::min<size_t>(seen.times.size(), 40));
            ASSERT_NE(first, 0u) << "answered before a picture of the new epoch was shown";
            ASSERT_EQ(first, seen.times.size() - 1);
            const double lands = std::isnan(s.landsAt) ? seen.times[first - 1] + s.step : s.landsAt;
            EXPECT_NEAR(seen.times[first], lands, 1e-3) << show(seen.times, first - std::min<size_t>(first, 20));
            seen.isNew = nullptr;
        }
        ASSERT_TRUE(accepted_at_least(first + 20));
        std::lock_guard<std::mutex> lock(seen.m);
        for (size_t i = first + 1; i < first + 20; ++i)
            ASSERT_NEAR(seen.times[i] - seen.times[i - 1], s.step, 1e-3) << "picture " << i << ": "
                                                                           << show(seen.times, first);
    }
}

}  // namespace
