// Replay of recorded streams as bytes: a PLAY's replay headers to a Replay or a refusal, the
// option tags a request may require, absolute times, the answers of a replay session, the
// replay header extension on the packets (read back by the client's reassembler too) and the
// timestamps of frames stamped with their own clocks.
#include <math.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rtsp/frame_trailer.hpp"
#include "serve/replay.hpp"
#include "serve/rtsp_packetizer.hpp"
#include "serve/rtsp_protocol.hpp"
#include "tests/support/reassemble.hpp"

namespace {

using namespace kx::rtspserve;
using kx::rtsp::FrameTrailer;
using Frames = Replay::Frames;
using Range = Replay::Range;

constexpr double kFirst = 1796913000.0;  // 20261210T143000Z
constexpr double kLast = 1796913060.0;   // 20261210T143100Z

std::string req(const std::string &line, uint32_t cseq, const std::string &extra = "") {
    return line + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra + "\r\n";
}

bool same(double a, double b) { return (isnan(a) && isnan(b)) || fabs(a - b) < 1e-6; }

// The headers of a PLAY to the replay it asks for, or its refusal.
TEST(ReplayRequest, PlayHeadersToReplayOrRefusal) {
    struct Case {
        const char *headers;
        uint16_t status;
        bool any = false;
        double scale = 1.0;
        Frames frames = Frames::all;
        double interval = 0.0;
        bool rateControl = true;
        Range range = Range::none;
        double start = NAN, end = NAN;
    } cases[] = {
        {"", 0},
        {"Scale: 2\r\n", 0, true, 2.0},
        {"scale:   -1.50  \r\n", 0, true, -1.5},
        {"Scale: 1.\r\n", 0, true, 1.0},
        {"Scale: 5000\r\n", 0, true, kMaxScale},
        {"Scale: -0.0001\r\n", 0, true, -kMinScale},
        {"Scale: 0\r\n", 400},
        {"Scale: -0.000\r\n", 400},
        {"Scale:\r\n", 400},
        {"Scale: 1e3\r\n", 400},
        {"Scale: inf\r\n", 400},
        {"Scale: .5\r\n", 400},
        {"Scale: 1234567890\r\n", 400},
        {"Frames: intra\r\n", 0, true, 1.0, Frames::intra},
        {"Frames: intra/250\r\n", 0, true, 1.0, Frames::intra, 0.25},
        {"Frames: Predicted\r\n", 0, true, 1.0, Frames::predicted},
        {"Frames: all\r\n", 0, true},
        {"Frames: intra/\r\n", 400},
        {"Frames: intra/12345678901\r\n", 400},
        {"Frames: intraX\r\n", 400},
        {"Frames: some\r\n", 400},
        {"Rate-Control: no\r\n", 0, true, 1.0, Frames::all, 0.0, false},
        {"Rate-Control: YES\r\n", 0, true},
        {"Rate-Control: maybe\r\n", 400},
        {"Require: onvif-replay\r\n", 0, true},
        {"Range: clock=20261210T143005.125Z-\r\n", 0, true, 1.0, Frames::all, 0.0, true, Range::clock,
         1796913005.125},
        {"Range: clock=2026-12-10T14:30:05Z-2026-12-10T14:31:00Z\r\n", 0, true, 1.0, Frames::all, 0.0, true,
         Range::clock, 1796913005.0, 1796913060.0},
        // What rtspsrc asks for a stream time of 0 (its clock starts in 1900), and backward
        // from the end (no start).
        {"Range: clock=19000101T000000Z-19000101T000010Z\r\n", 0, true, 1.0, Frames::all, 0.0, true, Range::clock,
         -2208988800.0, -2208988790.0},
        {"Range: clock=-20261210T143100Z\r\n", 0, true, 1.0, Frames::all, 0.0, true, Range::clock, NAN, kLast},
        {"Range: clock=20230229T000000Z-\r\n", 400},  // no such day
        {"Range: clock=18991231T235959Z-\r\n", 400},
        {"Range: clock=20261210T143005Z\r\n", 400},  // no '-'
        {"Range: clock=20261210T1430Z-\r\n", 400},
        {"Range: clock=20261210T143005.Z-\r\n", 400},
        {"Range: clock=20261210T143005Z-x\r\n", 400},
        {"Range: npt=10-20\r\n", 0, true, 1.0, Frames::all, 0.0, true, Range::npt, 10.0, 20.0},
        {"Range: npt=0:01:10.5-\r\n", 0, false, 1.0, Frames::all, 0.0, true, Range::npt, 70.5},
        {"Range: npt=-5\r\n", 0, true, 1.0, Frames::all, 0.0, true, Range::npt, NAN, 5.0},
        {"Range: npt=5-;time=19970123T153600Z\r\n", 0, false, 1.0, Frames::all, 0.0, true, Range::npt, 5.0},
        {"Range: npt=now-\r\n", 0},
        {"Range: smpte=0:10:00-\r\n", 0},
        {"Range: npt=-\r\n", 400},
        {"Range: npt=abc-\r\n", 400},
        {"Range: npt=10-20x\r\n", 400},
        {"Range: npt=1000000000001-\r\n", 400},  // beyond any media
        {"Range: garbage\r\n", 400},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.headers);
        const std::string msg = req("PLAY rtsp://h/a.mkv", 3, c.headers);
        Request r;
        ASSERT_EQ(parseRequest(msg, msg.size(), &r), kParsed);
        ReplayAsk ask;
        ASSERT_EQ(replayAsk(r, &ask), c.status);
        if (c.status != 0) continue;
        EXPECT_EQ(ask.any, c.any);
        EXPECT_DOUBLE_EQ(ask.replay.scale, c.scale);
        EXPECT_EQ(ask.replay.frames, c.frames);
        EXPECT_DOUBLE_EQ(ask.replay.intraInterval, c.interval);
        EXPECT_EQ(ask.replay.rateControl, c.rateControl);
        EXPECT_EQ(ask.replay.range, c.range);
        EXPECT_PRED2(same, ask.replay.start, c.start);
        EXPECT_PRED2(same, ask.replay.end, c.end);
    }
}

// Require names option tags; only onvif-replay is supported. What goes back is the others,
// without bytes that could break the answer, and bounded.
TEST(ReplayRequest, RequiredOptionTags) {
    struct Case {
        std::string require;
        bool supported;
        std::string unsupported;
        bool replay;
    } cases[] = {
        {"onvif-replay", true, "", true},
        {" ONVIF-Replay ", true, "", true},
        {" , onvif-replay ,", true, "", true},
        {"onvif-replay, play.basic", false, "play.basic", true},
        {"a,b", false, "a, b", false},
        {"x\r\x01y", false, "xy", false},
        {"", true, "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.require);
        std::string unsupported = "stale";
        EXPECT_EQ(supportedOptions(c.require, &unsupported), c.supported);
        EXPECT_EQ(unsupported, c.unsupported);
        EXPECT_EQ(requiresReplay(c.require), c.replay);
    }
    std::string many(600, 'z');
    std::string unsupported;
    EXPECT_FALSE(supportedOptions(many + "," + many, &unsupported));
    EXPECT_LE(unsupported.size(), 258u);

    // Every Require line counts, and any method is refused before it changes anything.
    const std::string msg = "OPTIONS * RTSP/1.0\r\nCSeq: 2\r\nRequire: onvif-replay\r\nrequire: x-y\r\n\r\n";
    Request r;
    ASSERT_EQ(parseRequest(msg, msg.size(), &r), kParsed);
    EXPECT_EQ(r.require, "onvif-replay,x-y");
}

TEST(ReplayRequest, AbsoluteTimes) {
    struct Case {
        double utc;
        const char *text;
    } cases[] = {
        {0.0, "19700101T000000Z"},
        {1796913005.125, "20261210T143005.125Z"},
        {951782400.0, "20000229T000000Z"},
        {-1.0, "19691231T235959Z"},
        {-0.0004, "19700101T000000Z"},
        {-2208988800.0, "19000101T000000Z"},
        {-3e9, "19000101T000000Z"},  // held within the years it can name
        {1e13, "99991231T235959.999Z"},
        {NAN, "19000101T000000Z"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(clockTime(c.utc), c.text);
        Replay back;
        ASSERT_TRUE(parseReplayRange(clockRange(c.utc, NAN), &back));
        EXPECT_EQ(back.range, Range::clock);
        if (c.utc >= -2208988800.0 && c.utc <= 253402300799.0) {
            EXPECT_NEAR(back.start, c.utc, 0.0005);
        }
        EXPECT_TRUE(isnan(back.end));
    }
    EXPECT_EQ(clockRange(kFirst, kLast), "clock=20261210T143000Z-20261210T143100Z");
    EXPECT_EQ(sdpSession(0x0100007F, 5.0, 60.0, clockRange(kFirst, kLast)).find("a=range:npt"), std::string::npos);
    EXPECT_NE(sdpSession(0x0100007F, 5.0, 60.0, clockRange(kFirst, kLast))
                  .find("\r\na=range:clock=20261210T143000Z-20261210T143100Z\r\n"),
              std::string::npos);
    EXPECT_NE(sdpSession(0x0100007F, 5.0, 60.0).find("\r\na=range:npt=0-60.000000\r\n"), std::string::npos);
}

// ---- one connection ----

struct FixedResolver : Resolver {
    Target target;
    Target resolve(const Request &) override { return target; }
};

Outcome send(Connection &c, Resolver &r, const std::string &m) { return c.handle(m, m.size(), r); }

const std::string kTcp = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";

// What the answer says after its Session line.
std::string afterSession(const std::string &answer) {
    size_t at = answer.find("Session: ");
    return at == std::string::npos ? answer : answer.substr(answer.find("\r\n", at) + 2);
}

// A demand session's PLAY, answered at its first frame (stream time 5): the replay it sets and
// the answer's Range (clock form for a clock range and in an onvif session, starting within
// the stream's times), Scale (asked, or onvif) and Rate-Control (asked); the answer to a
// refused PLAY, after which the session plays as before.
TEST(ReplayConnection, PlayAnswersTheReplayInForce) {
    const std::string rtpInfo = "RTP-Info: url=rtsp://h/a.mkv/track0;seq=7;rtptime=90\r\n";
    struct Case {
        const char *name;
        bool onvif;         // DESCRIBE required onvif-replay
        bool clockKnown;    // the producer gave the stream's absolute times
        std::string play;   // the PLAY's headers
        bool replay;        // the PLAY set a replay
        std::string answer; // after the Session line; a refusal: the whole answer
    } cases[] = {
        {"plain", false, true, "Range: npt=3-\r\n", false, "Range: npt=5.000000-\r\n" + rtpInfo + "\r\n"},
        {"scale", false, true, "Scale: 2\r\n", true, "Range: npt=5.000000-\r\n" + rtpInfo + "Scale: 2.0\r\n\r\n"},
        {"npt end", false, true, "Range: npt=3-8\r\n", true, "Range: npt=5.000000-8.000000\r\n" + rtpInfo + "\r\n"},
        {"clock range", false, true, "Range: clock=20261210T143005.125Z-\r\n", true,
         "Range: clock=20261210T143005.125Z-\r\n" + rtpInfo + "\r\n"},
        {"rate control", false, true, "Rate-Control: no\r\n", true,
         "Range: npt=5.000000-\r\n" + rtpInfo + "Rate-Control: no\r\n\r\n"},
        {"onvif, no range", true, true, "", true,
         "Range: clock=20261210T143000Z-\r\n" + rtpInfo + "Scale: 1.0\r\n\r\n"},
        {"onvif backward", true, true, "Scale: -1\r\nRate-Control: yes\r\n", true,
         "Range: clock=20261210T143100Z-\r\n" + rtpInfo + "Scale: -1.0\r\nRate-Control: yes\r\n\r\n"},
        {"onvif npt", true, true, "Range: npt=10-20\r\n", true,
         "Range: clock=20261210T143010Z-20261210T143020Z\r\n" + rtpInfo + "Scale: 1.0\r\n\r\n"},
        {"onvif before the stream", true, true, "Range: clock=19000101T000000Z-\r\n", true,
         "Range: clock=20261210T143000Z-\r\n" + rtpInfo + "Scale: 1.0\r\n\r\n"},
        {"onvif without times", true, false, "", true, "Range: npt=5.000000-\r\n" + rtpInfo + "Scale: 1.0\r\n\r\n"},
        {"zero scale", true, true, "Scale: 0\r\n", false, "RTSP/1.0 400 Bad Request\r\nCSeq: 260\r\n\r\n"},
        {"bad range", false, true, "Range: npt=x-\r\n", false, "RTSP/1.0 400 Bad Request\r\nCSeq: 260\r\n\r\n"},
        {"other option", true, true, "Require: onvif-replay, funky\r\n", false,
         "RTSP/1.0 551 Option not supported\r\nCSeq: 260\r\nUnsupported: funky\r\n\r\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int item = 0;
        FixedResolver demand;
        demand.target = {Target::demand, &item, 0};
        const std::string require = c.onvif ? "Require: onvif-replay\r\n" : "";
        Connection conn(0x0100007F, 5000, 8554);
        ASSERT_TRUE(send(conn, demand, req("DESCRIBE rtsp://h/a.mkv", 1, require)).described);
        EXPECT_EQ(conn.onvif(), c.onvif);
        conn.describeAnswer("v=0\r\na=control:track0\r\n");
        if (c.clockKnown) conn.setClockRange(kFirst, kLast);
        ASSERT_EQ(conn.setupMask(), 0u);
        send(conn, demand, req("SETUP rtsp://h/a.mkv/track0", 2, require + kTcp));
        ASSERT_EQ(conn.setupMask(), 1u);
        Outcome p = send(conn, demand, req("PLAY rtsp://h/a.mkv", 260, require + c.play));
        EXPECT_FALSE(p.close);
        EXPECT_EQ(p.replaySet, c.replay);
        if (!p.reply.empty()) {
            EXPECT_EQ(p.reply, c.answer);
            EXPECT_FALSE(p.play);
            EXPECT_EQ(conn.offer({0, true, true, 5.0, 7, 90}, "K", 0, SIZE_MAX), Offer::skip);
            p = send(conn, demand, req("PLAY rtsp://h/a.mkv", 261, require));  // it may play all the same
        } else if (c.replay) {
            EXPECT_EQ(p.replay.onvif, c.onvif);
            EXPECT_EQ(p.replay.cseq, 4);  // 260's low byte
        }
        ASSERT_TRUE(p.play);
        ASSERT_EQ(conn.offer({0, true, true, 5.0, 7, 90}, "K", 0, SIZE_MAX), Offer::start);
        if (p.reply.empty() && c.answer.compare(0, 5, "RTSP/") != 0) {
            EXPECT_EQ(afterSession(conn.takeStart()), c.answer + "K");
        }
    }
}

// Once a session set a replay, every later PLAY sets one, with what that PLAY asks (a jump
// while playing is answered at once); onvif lasts until a DESCRIBE begins a session without
// it. A live item plays as it is, whatever the PLAY asks.
TEST(ReplayConnection, ReplayLastsForTheSessionAndLiveIgnoresIt) {
    int item = 0;
    FixedResolver demand, live;
    demand.target = {Target::demand, &item, 0};
    live.target = {Target::live, &item, 0};
    Connection conn(0x0100007F, 5000, 8554);
    ASSERT_TRUE(send(conn, demand, req("DESCRIBE rtsp://h/a.mkv", 1, "Require: onvif-replay\r\n")).described);
    conn.describeAnswer("v=0\r\na=control:track0\r\n");
    conn.setClockRange(kFirst, kLast);
    send(conn, demand, req("SETUP rtsp://h/a.mkv/track0", 2, kTcp));
    Outcome first = send(conn, demand, req("PLAY rtsp://h/a.mkv", 3, "Scale: 4\r\nFrames: intra\r\n"));
    ASSERT_TRUE(first.replaySet);
    EXPECT_TRUE(first.replay.onvif);  // from the DESCRIBE
    EXPECT_EQ(first.replay.frames, Frames::intra);
    ASSERT_EQ(conn.offer({0, true, true, 5.0, 7, 90}, "K", 0, SIZE_MAX), Offer::start);
    conn.takeStart();

    Outcome jump = send(conn, demand, req("PLAY rtsp://h/a.mkv", 4, "Range: clock=20261210T143030.5Z-\r\n"));
    EXPECT_TRUE(jump.replaySet);
    EXPECT_FALSE(jump.play);
    EXPECT_EQ(jump.startTime, 0.0);  // the position is the replay's
    EXPECT_DOUBLE_EQ(jump.replay.scale, 1.0);
    EXPECT_EQ(jump.replay.frames, Frames::all);
    EXPECT_EQ(jump.replay.range, Range::clock);
    EXPECT_DOUBLE_EQ(jump.replay.start, 1796913030.5);
    EXPECT_EQ(afterSession(jump.reply), "Range: clock=20261210T143030.500Z-\r\nScale: 1.0\r\n\r\n");
    Outcome bare = send(conn, demand, req("PLAY rtsp://h/a.mkv", 5));
    EXPECT_TRUE(bare.replaySet);
    EXPECT_EQ(bare.replay.range, Range::none);
    EXPECT_EQ(afterSession(bare.reply), "Range: clock=20261210T143000Z-\r\nScale: 1.0\r\n\r\n");

    // A new session without the option: no replay until one is asked for.
    ASSERT_TRUE(send(conn, demand, req("DESCRIBE rtsp://h/a.mkv", 6)).described);
    EXPECT_FALSE(conn.onvif());
    conn.describeAnswer("v=0\r\na=control:track0\r\n");
    send(conn, demand, req("SETUP rtsp://h/a.mkv/track0", 7, kTcp));
    Outcome plain = send(conn, demand, req("PLAY rtsp://h/a.mkv", 8, "Range: npt=2-\r\n"));
    EXPECT_FALSE(plain.replaySet);
    EXPECT_EQ(plain.startTime, 2.0);

    Connection viewer(0x0100007F, 5001, 8554);
    ASSERT_TRUE(send(viewer, live, req("DESCRIBE rtsp://h/cam", 1, "Require: onvif-replay\r\n")).described);
    viewer.describeAnswer("v=0\r\na=control:track0\r\n");
    send(viewer, live, req("SETUP rtsp://h/cam/track0", 2, kTcp));
    Outcome p = send(viewer, live,
                     req("PLAY rtsp://h/cam", 3, "Scale: 3\r\nFrames: bogus\r\nRange: clock=19700100T000000Z-\r\n"));
    EXPECT_TRUE(p.play);
    EXPECT_FALSE(p.replaySet);
    EXPECT_TRUE(p.reply.empty());
    ASSERT_EQ(viewer.offer({0, true, true, 1.0, 9, 100}, "K", 0, 10), Offer::start);
    EXPECT_EQ(afterSession(viewer.takeStart()),
              "Range: npt=1.000000-\r\nRTP-Info: url=rtsp://h/cam/track0;seq=9;rtptime=100\r\n\r\nK");
}

// ---- packets ----

std::string unit(uint8_t header, size_t size) {
    std::string u(size, '\0');
    u[0] = static_cast<char>(header);
    for (size_t i = 1; i < size; ++i) u[i] = static_cast<char>(1 + (i * 7) % 250);  // no zero bytes
    return u;
}

std::string annexB(const std::vector<std::string> &units) {
    std::string s;
    for (const std::string &u : units) s += std::string("\0\0\0\1", 4) + u;
    return s;
}

uint64_t be(const std::string &s, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
    return v;
}

TEST(ReplayPackets, NtpOfAbsoluteTimes) {
    EXPECT_EQ(ntpOf(NAN), 0u);
    EXPECT_EQ(ntpOf(0.0), 2208988800ull << 32);
    EXPECT_EQ(ntpOf(1796913005.5), (0xEEC535EDull << 32) | 0x80000000u);
    EXPECT_EQ(ntpOf(-2208988800.0), 0u);
    EXPECT_EQ(ntpOf(-2208988801.0), 0u);
    EXPECT_EQ(ntpOf(2085978496.25), 0x40000000u);  // 2036-02-07T06:28:16Z: the next era begins
}

// With the replay extension every packet has X set and carries profile 0xABAC, three words:
// the frame's NTP time, C on each packet of a key frame, D on its first, E on its last, the
// CSeq byte, two zero bytes. Packets stay within kPacketSize (16 bytes less for the media),
// the trailer stays the first packet's padding, and the client's reassembler gives the frame
// back.
TEST(ReplayPackets, ExtensionOnEveryPacket) {
    struct Case {
        const char *name;
        size_t first;  // size of the frame's first unit
        bool key, discontinuity, endOfSection, terminal;
        uint32_t packets;
    } cases[] = {
        {"fits beside trailer and extension", 1397, true, true, true, true, 1},
        {"a byte too large", 1398, false, true, false, false, 2},
        {"two full fragments", 1 + 1395 + 1426, true, false, true, false, 2},
        {"a byte more", 1 + 1395 + 1426 + 1, false, false, false, true, 3},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string frame = annexB({unit(0x41, c.first)});  // its key-ness is the stamp's and trailer's
        FrameTrailer trailer{4.5, 77, 1, static_cast<int8_t>(c.key ? 3 : 0), 320, 240, 25.0f};
        ReplayStamp stamp;
        stamp.extension = true;
        stamp.utc = 1796913005.5;
        stamp.cleanPoint = c.key;
        stamp.discontinuity = c.discontinuity;
        stamp.endOfSection = c.endOfSection;
        stamp.terminal = c.terminal;
        stamp.cseq = 0x2A;
        TrackClock clock;
        Packets p;
        ASSERT_TRUE(packetizeH264(reinterpret_cast<const uint8_t *>(frame.data()), frame.size(), 0, clock, 25.0, 4.5,
                                  trailer, &p, false, &stamp));
        EXPECT_EQ(p.count, c.packets);
        uint32_t n = 0;
        for (size_t at = 0; at < p.bytes.size(); ++n) {
            SCOPED_TRACE(n);
            const size_t len = be(p.bytes, at + 2, 2);
            const bool first = at == 0, last = at + 4 + len == p.bytes.size();
            EXPECT_LE(len + 4, kPacketSize);
            EXPECT_EQ(static_cast<uint8_t>(p.bytes[at + 4]), first ? 0xB0 : 0x90);  // V=2, P on the first, X
            EXPECT_EQ(be(p.bytes, at + 16, 2), kReplayProfile);
            EXPECT_EQ(be(p.bytes, at + 18, 2), 3u);
            EXPECT_EQ(be(p.bytes, at + 20, 8), (0xEEC535EDull << 32) | 0x80000000u);
            const uint8_t flags = static_cast<uint8_t>(p.bytes[at + 28]);
            EXPECT_EQ(flags, (c.key ? 0x80 : 0) | (last && c.endOfSection ? 0x40 : 0) |
                                 (first && c.discontinuity ? 0x20 : 0) | (last && c.terminal ? 0x10 : 0));
            EXPECT_EQ(static_cast<uint8_t>(p.bytes[at + 29]), 0x2A);
            EXPECT_EQ(be(p.bytes, at + 30, 2), 0u);
            if (first) {
                FrameTrailer t;
                EXPECT_EQ(static_cast<uint8_t>(p.bytes[at + 4 + len - 1]), kx::rtsp::kFrameTrailerSize);
                ASSERT_TRUE(kx::rtsp::decodeFrameTrailer(
                    reinterpret_cast<const uint8_t *>(p.bytes.data()) + at + 4 + len - kx::rtsp::kFrameTrailerSize,
                    kx::rtsp::kFrameTrailerSize, &t));
                EXPECT_EQ(t.frameIndex, 77u);
            }
            at += 4 + len;
        }
        EXPECT_EQ(n, p.count);
        // The client completes a frame at the next one's first packet (or the marker, once it
        // has seen the stream set markers).
        Packets next;
        ASSERT_TRUE(packetizeH264(reinterpret_cast<const uint8_t *>(frame.data()), frame.size(), 0, clock, 25.0,
                                  4.54, trailer, &next, false, &stamp));
        const std::vector<kxtest::ReassembledFrame> got = kxtest::reassemble(p.bytes + next.bytes);
        ASSERT_GE(got.size(), 1u);
        EXPECT_EQ(got[0].data, frame);
        EXPECT_EQ(got[0].info.frameIndex, 77u);
    }

    // An AAC frame is a clean point of its own; without the extension nothing changes.
    const std::string payload = unit(0x21, 100);
    ReplayStamp stamp;
    stamp.extension = true;
    stamp.cleanPoint = true;
    stamp.cseq = 7;
    TrackClock clock;
    Packets p;
    ASSERT_TRUE(packetizeAac(reinterpret_cast<const uint8_t *>(payload.data()), payload.size(), 1, clock,
                             FrameTrailer{}, &p, &stamp));
    ASSERT_EQ(p.bytes.size(), 16 + 16 + 4 + payload.size() + kx::rtsp::kFrameTrailerSize);
    EXPECT_EQ(static_cast<uint8_t>(p.bytes[4]), 0xB0);
    EXPECT_EQ(be(p.bytes, 20, 8), 0u);  // no absolute time: NTP 0
    EXPECT_EQ(static_cast<uint8_t>(p.bytes[28]), 0x80);
    stamp.extension = false;
    ASSERT_TRUE(packetizeAac(reinterpret_cast<const uint8_t *>(payload.data()), payload.size(), 1, clock,
                             FrameTrailer{}, &p, &stamp));
    EXPECT_EQ(p.bytes.size(), 16 + 4 + payload.size() + kx::rtsp::kFrameTrailerSize);
    EXPECT_EQ(static_cast<uint8_t>(p.bytes[4]), 0xA0);
}

// Stamped frames take base + round(rate x clock), the base one period beyond what the track
// gave before (restart() keeps it); presentation order, real distances and AAC at its sample
// rate follow the clocks; an unstamped frame after them begins beyond the highest.
TEST(ReplayPackets, StampedClocksTimeTheFrames) {
    constexpr double kRestart = -1e99;  // not a frame: restart() the clock
    struct Frame {
        double clock;             // NaN: unstamped, at streamTime
        double streamTime;
        uint32_t expect;
    };
    struct Case {
        const char *name;
        std::vector<Frame> frames;
    } cases[] = {
        {"runs on from unstamped frames",
         {{NAN, 0.0, 3600}, {NAN, 0.04, 7200}, {100.0, 0, 10800}, {100.04, 0, 14400}, {kRestart, 0, 0},
          {100.08, 7.0, 18000}}},
        {"presentation order", {{10.0, 0, 3600}, {10.12, 0, 14400}, {10.04, 0, 7200}, {10.08, 0, 10800}}},
        {"key frames at their real distances", {{0.0, 0, 3600}, {2.0, 0, 183600}, {3.5, 0, 318600}}},
        {"a fraction of a tick rounds", {{0.0, 0, 3600}, {0.0400049, 0, 7200}, {0.0400056, 0, 7201}}},
        {"one clock twice", {{1.0, 0, 3600}, {1.0, 0, 3601}, {1.04, 0, 7200}}},
        {"unstamped after stamped", {{5.0, 0, 3600}, {5.12, 0, 14400}, {5.04, 0, 7200}, {NAN, 0.2, 18000}}},
        {"beyond the bound: unstamped", {{0.0, 0, 3600}, {2e9, 1.0, 7200}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TrackClock clock;
        const std::string frame = annexB({unit(0x41, 50)});
        for (size_t i = 0; i < c.frames.size(); ++i) {
            const Frame &f = c.frames[i];
            if (f.clock == kRestart) {
                clock.restart();
                continue;
            }
            ReplayStamp stamp;
            stamp.clock = f.clock;
            Packets p;
            ASSERT_TRUE(packetizeH264(reinterpret_cast<const uint8_t *>(frame.data()), frame.size(), 0, clock, 25.0,
                                      f.streamTime, FrameTrailer{}, &p, false, &stamp));
            EXPECT_EQ(p.rtpTime, f.expect) << "frame " << i;
            EXPECT_EQ(be(p.bytes, 8, 4), f.expect);
        }
    }
    // AAC at 48 kHz: after two unstamped frames (1024, 2048) the base is one frame on.
    TrackClock audio;
    const std::string payload = unit(0x21, 20);
    std::vector<uint32_t> times;
    for (double t : {double(NAN), double(NAN), 50.0, 50.0 + 1024 / 48000.0, 50.5}) {
        ReplayStamp stamp;
        stamp.clock = t;
        stamp.rate = 48000;
        Packets p;
        ASSERT_TRUE(packetizeAac(reinterpret_cast<const uint8_t *>(payload.data()), payload.size(), 1, audio,
                                 FrameTrailer{}, &p, &stamp));
        times.push_back(p.rtpTime);
    }
    EXPECT_EQ(times, (std::vector<uint32_t>{1024, 2048, 3072, 4096, 27072}));
}

}  // namespace
