// What the RTSP server tells about its clients and closes on request: the sessions with their
// paths, states and counters (checked against what the clients read), a kick that closes one
// client as its hang-up would (item, demand record and address counts released) while the
// others go on, the requests answered by method and status, and an item's counters against
// the frames fed and the clients playing. KX_THREADED
#include "kx/rtspserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kx/h264.h"
#include "kx/memory.h"
#include "kx/time.h"
#include "serve/rtspserver.hpp"
#include "tests/support/rtsp_loopback_client.hpp"
#include "tests/support/wait.hpp"

namespace {

using kx::rtspserve::RequestCount;
using kx::rtspserve::SessionInfo;
using kxtest::LoopbackClient;

// Frame i of a video stream: a key frame (SPS, PPS, IDR) every 10th, else a P slice.
kx_Object *videoFrame(uint32_t i) {
    static const std::string kCode("\0\0\0\1", 4);
    std::string data;
    signed char key = 0;
    if (i % 10 == 0) {
        data = kCode + std::string("\x67\x42\xc0\x1e\xd9\x00\xa0\x47\xfe\xc8", 10) + kCode +
               std::string("\x68\xce\x3c\x80", 4) + kCode + "\x65" + std::string(3000, '\x11');
        key = 3;
    } else {
        data = kCode + "\x41" + std::string(1200, static_cast<char>(i));
    }
    return &video_h264_object_new_with_data__IO(0, i, 25.0f, 320, 240, key, 0.0, i / 25.0,
                                                static_cast<uint32_t>(data.size()), data.data())
                ->object;
}

struct Server {
    rtspServer *server = nullptr;
    uint16_t port = 0;
    Server() {
        server = rtspServer_new__IO("rtspSessionsTest", nullptr, 0, nullptr, htonl(INADDR_LOOPBACK), 0);
        rtspServer_startThread(server, -1);
        kxtest::eventually([&] { return (port = rtspServer_port_get(server)) != 0; });
    }
    ~Server() { rtspServer_delete__OI(server); }
};

std::string req(const std::string &line, int cseq, const std::string &extra = "") {
    return line + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra + "\r\n";
}

const std::string kTcp0 = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";

uint16_t localPort(const LoopbackClient &c) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(c.fd(), reinterpret_cast<sockaddr *>(&a), &n);
    return ntohs(a.sin_port);
}

const SessionInfo *find(const std::vector<SessionInfo> &all, uint16_t port) {
    for (const SessionInfo &s : all)
        if (s.port == port) return &s;
    return nullptr;
}

// A client that reads everything it is sent and counts it.
struct Player {
    LoopbackClient c;
    uint64_t received = 0;
    std::string answer() {
        std::string a = c.answer();
        received += a.size();
        return a;
    }
    // Reads until total bytes arrived (whole packets; never more than were sent).
    void readUpTo(uint64_t total) {
        if (total > received) received += c.interleaved(total - received).size();
    }
};

void feed(rtspServer_item *item, uint32_t from, uint32_t to) {
    for (uint32_t i = from; i < to; ++i) ASSERT_EQ(rtspServer_item_add_frame__OI_2(item, videoFrame(i)), 1);
}

TEST(RtspServerSessions, LiveClientsAreListedCountedAndKicked) {
    Server s;
    ASSERT_NE(s.port, 0);
    // Three connections from 127.0.0.1 at most: a new one fits only once a kicked one left.
    rtspServer_clientsPerAddress_set(s.server, 3);
    rtspServer_item *item = rtspServer_item_new__IO("/cam", 0, RTSPSERVER_MODEL_LIVE, 0, 0, 0, 0, 0, 0);
    ASSERT_EQ(rtspServer_add_item__OI_2(s.server, item), 1);
    const double before = kx_time_uptime_get();
    feed(item, 0, 1);  // the description

    const std::string url = "rtsp://127.0.0.1:" + std::to_string(s.port) + "/cam";
    Player a, b;
    for (Player *p : {&a, &b}) {
        ASSERT_TRUE(p->c.connect(s.port));
        ASSERT_TRUE(p->c.send(req("DESCRIBE " + url, 1)));
        ASSERT_NE(p->answer().find("m=video"), std::string::npos);
        ASSERT_TRUE(p->c.send(req("SETUP " + url + "/track0", 2, kTcp0)));
        ASSERT_EQ(p->answer().rfind("RTSP/1.0 200 OK", 0), 0u);
        // PLAY is answered at the next key frame; the answer to GET_PARAMETER, queued at once,
        // tells that PLAY was taken.
        ASSERT_TRUE(p->c.send(req("PLAY " + url, 3) + req("GET_PARAMETER " + url, 4)));
        ASSERT_EQ(p->answer().rfind("RTSP/1.0 200 OK\r\nCSeq: 4\r\n", 0), 0u);
    }
    Player idle;  // connected only
    ASSERT_TRUE(idle.c.connect(s.port));
    ASSERT_TRUE(idle.c.send(req("OPTIONS " + url, 1)));
    ASSERT_FALSE(idle.answer().empty());

    std::vector<SessionInfo> all = kx::rtspserve::sessions(s.server);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_LT(all[0].id, all[1].id);
    EXPECT_LT(all[1].id, all[2].id);
    const uint16_t ports[] = {localPort(a.c), localPort(b.c), localPort(idle.c)};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(all[i].port, ports[i]);  // accept order
        EXPECT_EQ(all[i].ipv4, htonl(INADDR_LOOPBACK));
        EXPECT_EQ(all[i].transport, "tcp");
        EXPECT_EQ(all[i].path, i < 2 ? "/cam" : "");
        EXPECT_EQ(all[i].state, i < 2 ? "ready" : "connected");
        EXPECT_EQ(all[i].framesSent, 0u);
        EXPECT_GE(all[i].since, before);
        EXPECT_LE(all[i].since, kx_time_uptime_get());
    }
    EXPECT_EQ(all[0].bytesSent, a.received);
    EXPECT_EQ(all[2].bytesSent, idle.received);
    EXPECT_EQ(kx::rtspserve::itemCounters(item).clients, 0u);  // none plays yet

    // Frames 1..9 go to nobody: play starts at key frame 10, then every frame to both.
    feed(item, 1, 30);
    auto counters = kx::rtspserve::itemCounters;
    EXPECT_TRUE(kxtest::eventually([&] { return counters(item).framesOut == 2 * 20 && counters(item).clients == 2; }));
    EXPECT_EQ(counters(item).framesIn, 30u);
    EXPECT_GE(counters(item).lastFrame, before);
    all = kx::rtspserve::sessions(s.server);
    ASSERT_EQ(all.size(), 3u);
    uint64_t rtp = 0;
    for (Player *p : {&a, &b}) {
        const SessionInfo *info = find(all, p == &a ? ports[0] : ports[1]);
        ASSERT_NE(info, nullptr);
        EXPECT_EQ(info->state, "playing");
        EXPECT_EQ(info->framesSent, 20u);
        EXPECT_EQ(info->framesDropped, 0u);
        const uint64_t answers = p->received;
        std::string play = p->answer();
        EXPECT_EQ(play.rfind("RTSP/1.0 200 OK\r\nCSeq: 3\r\n", 0), 0u) << play;
        // What the server counted is what the client reads, to the byte.
        p->readUpTo(info->bytesSent);
        EXPECT_EQ(p->received, info->bytesSent);
        rtp += p->received - answers - play.size();
    }
    EXPECT_TRUE(kxtest::eventually([&] { return counters(item).bytesOut == rtp; }));

    // One player kicked: its socket closes, the other goes on; an unknown id is refused.
    const int kicked = find(all, ports[0])->id;
    EXPECT_TRUE(kx::rtspserve::kick(s.server, kicked));
    EXPECT_TRUE(a.c.closedByPeer());
    EXPECT_FALSE(kx::rtspserve::kick(s.server, kicked));
    EXPECT_FALSE(kx::rtspserve::kick(s.server, all.back().id + 100));
    EXPECT_EQ(rtspServer_item_clientCount_get(item), 1u);
    EXPECT_EQ(counters(item).clients, 1u);
    feed(item, 30, 40);
    EXPECT_TRUE(kxtest::eventually([&] { return counters(item).framesOut == 2 * 20 + 10; }));
    all = kx::rtspserve::sessions(s.server);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(find(all, ports[0]), nullptr);
    const SessionInfo *other = find(all, ports[1]);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->framesSent, 20u + 10u);
    b.readUpTo(other->bytesSent);
    EXPECT_EQ(b.received, other->bytesSent);
    auto stats = [&] {
        rtspServer_stats st{};
        rtspServer_stats_get(s.server, &st);
        return st;
    };
    EXPECT_EQ(stats().playing, 1u);
    EXPECT_TRUE(kxtest::eventually([&] { return stats().clients == 2; }));
    // The address's count went with the kicked client.
    Player late;
    ASSERT_TRUE(late.c.connect(s.port));
    ASSERT_TRUE(late.c.send(req("OPTIONS " + url, 1)));
    EXPECT_EQ(late.answer().rfind("RTSP/1.0 200 OK", 0), 0u);

    const std::vector<RequestCount> want = {
        {"DESCRIBE", 200, 2}, {"GET_PARAMETER", 200, 2}, {"OPTIONS", 200, 2}, {"PLAY", 200, 2}, {"SETUP", 200, 2}};
    const std::vector<RequestCount> got = kx::rtspserve::requestCounts(s.server);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(want[i].method);
        EXPECT_EQ(got[i].method, want[i].method);
        EXPECT_EQ(got[i].status, want[i].status);
        EXPECT_EQ(got[i].count, want[i].count);
    }
}

// The producer's side of a catch-all demand item, run by the test: the records' release
// callbacks count, "/none" is refused, other paths get two frames.
std::atomic<int> released{0};
void countRelease(void *) {
    released.fetch_add(1);
}

int visit(rtspServer_demandRecord *r, void *) {
    if (rtspServer_demandRecord_context_get(r) != nullptr) return 0;
    rtspServer_demandRecord_context_set(r, &released, countRelease);
    if (std::string(rtspServer_demandRecord_path_get(r)) == "/none") {
        rtspServer_demandRecord_refuse(r, 404);
    } else {
        rtspServer_item_DemandClient_add_frame__OI_2(r, videoFrame(0));
        rtspServer_item_DemandClient_add_frame__OI_2(r, videoFrame(1));
    }
    return 0;
}

TEST(RtspServerSessions, DemandClientsAreSessionsAndAKickReleasesTheirRecord) {
    released.store(0);
    Server s;
    ASSERT_NE(s.port, 0);
    rtspServer_item *item = rtspServer_item_new__IO(nullptr, 0, RTSPSERVER_MODEL_PREFIX, 0, 0, 0, 0, 0, 1);
    ASSERT_EQ(rtspServer_add_item__OI_2(s.server, item), 1);
    const std::string base = "rtsp://127.0.0.1:" + std::to_string(s.port);

    Player file, none;
    ASSERT_TRUE(file.c.connect(s.port));
    ASSERT_TRUE(file.c.send(req("DESCRIBE " + base + "/day/a.mkv?from=2", 1)));
    ASSERT_TRUE(none.c.connect(s.port));
    ASSERT_TRUE(none.c.send(req("DESCRIBE " + base + "/none", 1)));
    ASSERT_TRUE(kxtest::eventually([&] { return rtspServer_item_demandClientCount_get(item) == 2; }));
    std::vector<SessionInfo> all = kx::rtspserve::sessions(s.server);
    ASSERT_EQ(all.size(), 2u);
    ASSERT_NE(find(all, localPort(file.c)), nullptr);
    ASSERT_NE(find(all, localPort(none.c)), nullptr);
    EXPECT_EQ(find(all, localPort(file.c))->path, "/day/a.mkv");
    EXPECT_EQ(find(all, localPort(none.c))->path, "/none");
    for (const SessionInfo &info : all) EXPECT_EQ(info.state, "connected");

    rtspServer_item_demandClients_each(item, visit, nullptr);
    EXPECT_EQ(none.answer().rfind("RTSP/1.0 404 ", 0), 0u);
    EXPECT_TRUE(kxtest::eventually([&] { return released.load() == 1; }));
    ASSERT_NE(file.answer().find("m=video"), std::string::npos);
    ASSERT_TRUE(file.c.send(req("SETUP " + base + "/day/a.mkv/track0", 2, kTcp0)));
    ASSERT_EQ(file.answer().rfind("RTSP/1.0 200 OK", 0), 0u);
    ASSERT_TRUE(file.c.send(req("PLAY " + base + "/day/a.mkv?from=2", 3)));
    EXPECT_EQ(file.answer().rfind("RTSP/1.0 200 OK\r\nCSeq: 3\r\n", 0), 0u);
    auto counters = kx::rtspserve::itemCounters;
    ASSERT_TRUE(kxtest::eventually([&] { return counters(item).framesOut == 2 && counters(item).clients == 1; }));
    EXPECT_EQ(counters(item).framesIn, 2u);
    all = kx::rtspserve::sessions(s.server);
    const SessionInfo *playing = find(all, localPort(file.c));
    ASSERT_NE(playing, nullptr);
    EXPECT_EQ(playing->state, "playing");
    EXPECT_EQ(playing->path, "/day/a.mkv");
    EXPECT_EQ(playing->framesSent, 2u);
    file.readUpTo(playing->bytesSent);
    EXPECT_EQ(file.received, playing->bytesSent);
    ASSERT_NE(find(all, localPort(none.c)), nullptr);
    EXPECT_EQ(find(all, localPort(none.c))->state, "connected");  // refused, still connected

    EXPECT_TRUE(kx::rtspserve::kick(s.server, playing->id));
    EXPECT_TRUE(file.c.closedByPeer());
    EXPECT_EQ(released.load(), 2);
    EXPECT_EQ(rtspServer_item_demandClientCount_get(item), 0u);
    EXPECT_EQ(kx::rtspserve::itemCounters(item).clients, 0u);
    EXPECT_EQ(kx::rtspserve::sessions(s.server).size(), 1u);

    const std::vector<RequestCount> got = kx::rtspserve::requestCounts(s.server);
    ASSERT_EQ(got.size(), 4u);
    const std::vector<RequestCount> want = {
        {"DESCRIBE", 200, 1}, {"DESCRIBE", 404, 1}, {"PLAY", 200, 1}, {"SETUP", 200, 1}};
    for (size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].method, want[i].method);
        EXPECT_EQ(got[i].status, want[i].status);
        EXPECT_EQ(got[i].count, want[i].count);
    }

    // Without its thread the server has no clients, and says so without waiting for one.
    rtspServer_stopThread(s.server);
    EXPECT_TRUE(kx::rtspserve::sessions(s.server).empty());
    EXPECT_FALSE(kx::rtspserve::kick(s.server, playing->id + 1));
    EXPECT_EQ(kx::rtspserve::requestCounts(s.server).size(), 4u);
}

}  // namespace
