// RTP over UDP from the RTSP server: the SETUP answers the engine gives for each transport a
// client may ask for; a live item played to a receiver of two UDP sockets in the test (RTP
// from the server's RTP port, sender reports whose NTP time is the frame's stream time, the
// test's receiver reports in sessions()); the ways a UDP session ends (TEARDOWN, TEARDOWN
// from another connection once its own closed, its timeout) with BYE and nothing left behind;
// a key frame larger than the receiver's socket buffer delivered whole; RTCP inside an RTSP
// connection both ways. KX_THREADED
#include "kx/rtspserver.h"

#include <arpa/inet.h>
#include <math.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kx/h264.h"
#include "kx/memory.h"
#include "kx/time.h"
#include "rtsp/frame_trailer.hpp"
#include "rtsp/rtcp.hpp"
#include "rtsp/transport.hpp"
#include "serve/rtsp_protocol.hpp"
#include "serve/rtspserver.hpp"
#include "tests/support/heap_usage.hpp"
#include "tests/support/reassemble.hpp"
#include "tests/support/rtsp_loopback_client.hpp"
#include "tests/support/wait.hpp"

namespace {

using kx::rtspserve::Connection;
using kx::rtspserve::Offer;
using kx::rtspserve::Outcome;
using kx::rtspserve::Request;
using kx::rtspserve::SessionInfo;
using kx::rtspserve::Target;
using kxtest::LoopbackClient;

constexpr uint32_t kSsrc = 0x6b787273;

std::string req(const std::string &line, uint32_t cseq, const std::string &extra = "") {
    return line + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra + "\r\n";
}

// ---- the engine ----

struct UdpResolver : kx::rtspserve::Resolver {
    Target target;
    uint16_t port = 6970;
    std::string ended;
    uint32_t endedBy = 0;
    Target resolve(const Request &) override { return target; }
    uint16_t udpPort() override { return port; }
    bool multicastGroup(void *, kx::rtspserve::MulticastGroup *out) override {
        out->ipv4 = htonl(0xEF010203);  // 239.1.2.3
        out->port = 6000;
        out->ttl = 4;
        return true;
    }
    bool endSession(std::string_view id, uint32_t ipv4) override {
        ended.assign(id);
        endedBy = ipv4;
        return true;
    }
};

Outcome send(Connection &c, kx::rtspserve::Resolver &r, const std::string &m) { return c.handle(m, m.size(), r); }

kx::rtsp::Transport unicast(uint16_t client, uint8_t track = 0) {
    kx::rtsp::Transport t;
    t.hasClientPort = true;
    t.clientPort[0] = client;
    t.clientPort[1] = static_cast<uint16_t>(client + 1);
    t.hasServerPort = true;
    t.serverPort[0] = 6970;
    t.serverPort[1] = 6971;
    t.hasSsrc = true;
    t.ssrc = kSsrc + track;
    return t;
}

kx::rtsp::Transport group(uint16_t port) {
    kx::rtsp::Transport t;
    t.multicast = true;
    t.destination = "239.1.2.3";
    t.hasPort = true;
    t.port[0] = port;
    t.port[1] = static_cast<uint16_t>(port + 1);
    t.hasTtl = true;
    t.ttl = 4;
    return t;
}

const std::string kSession = "12700000000105000";
const std::string kRefused =
    "RTSP/1.0 461 Unsupported transport\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n";

std::string udpAnswer(const kx::rtsp::Transport &t, uint32_t cseq = 2) {
    return "RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(cseq) + "\r\nSession: " + kSession +
           ";timeout=60\r\nTransport: " + kx::rtsp::formatTransport(t) + "\r\n\r\n";
}

// A connection from 127.0.0.1:5000 that described an item with tracks 0 and 1.
void describe(Connection &c, UdpResolver &r) {
    ASSERT_TRUE(send(c, r, req("DESCRIBE rtsp://h/cam", 1)).described);
    c.describeAnswer("v=0\r\na=control:track0\r\na=control:track1\r\n");
}

// The client's first acceptable transport, in its order; TCP answered as it always was; UDP
// neither over TLS nor without client ports; multicast not for demand items.
TEST(RtspUdpEngine, SetupTakesTheFirstAcceptableTransport) {
    const std::string tcp = "RTSP/1.0 200 OK\r\nCSeq: 2\r\nSession: " + kSession +
                            "\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1;ssrc=6b787273\r\n\r\n";
    struct Case {
        const char *transport;
        bool secure;
        bool demand;
        std::string reply;
    } cases[] = {
        {"RTP/AVP;unicast;client_port=5000-5001", false, false, udpAnswer(unicast(5000))},
        {"RTP/AVP/UDP;unicast;client_port=5002-5003;mode=play", false, true, udpAnswer(unicast(5002))},
        {"RTP/AVP/TCP;unicast;interleaved=0-1", false, false, tcp},
        {"RTP/AVP/TCP;unicast;interleaved=4-5", true, false, tcp},
        {"RTP/AVP;multicast", false, false, udpAnswer(group(6000))},
        {"RTP/AVP;multicast,RTP/AVP;unicast;client_port=5000-5001", false, true, udpAnswer(unicast(5000))},
        {"RTP/AVP;unicast;client_port=5000-5001,RTP/AVP/TCP;unicast;interleaved=0-1", true, false, tcp},
        {"RTP/AVP/TCP;unicast;interleaved=0-1,RTP/AVP;unicast;client_port=5000-5001", false, false, tcp},
        {"RTP/AVP;unicast;client_port=5000-5001", true, false, kRefused},
        {"RTP/AVP;multicast", true, false, kRefused},
        {"RTP/AVP;multicast", false, true, kRefused},
        {"RTP/AVP;unicast", false, false, kRefused},
        {"RTP/SAVP;unicast;client_port=5000-5001", false, false, kRefused},
        {"", false, false, kRefused},
    };
    int item = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(std::string(k.transport) + (k.secure ? " over TLS" : "") + (k.demand ? " on demand" : ""));
        UdpResolver r;
        r.target = {k.demand ? Target::demand : Target::live, &item, 0};
        Connection c(0x0100007F, 5000, 8554);
        c.setSecure(k.secure);
        describe(c, r);
        Outcome o = send(c, r, req("SETUP rtsp://h/cam/track0", 2, std::string("Transport: ") + k.transport + "\r\n"));
        EXPECT_EQ(o.reply, k.reply);
        EXPECT_EQ(o.setupTrack, k.reply == kRefused ? -1 : 0);
        EXPECT_EQ(c.setupMask(), k.reply == kRefused ? 0u : 1u);
    }
    // A server without a UDP pair refuses UDP; so does an IPv6 client's connection (its ipv4 is
    // 0), as the pair and the groups are IPv4 ones.
    for (const auto &[ipv4, port] : {std::pair<uint32_t, uint16_t>{0x0100007F, 0}, {0, 6970}}) {
        UdpResolver r;
        r.target = {Target::live, &item, 0};
        r.port = port;
        Connection c(ipv4, 5000, 8554);
        describe(c, r);
        for (const char *t : {"RTP/AVP;unicast;client_port=5000-5001", "RTP/AVP;multicast"})
            EXPECT_EQ(send(c, r, req("SETUP rtsp://h/cam/track0", 2, std::string("Transport: ") + t + "\r\n")).reply,
                      port == 0 && t[8] == 'm' ? udpAnswer(group(6000)) : kRefused)
                << t;
    }
}

// Every track of a session travels the same way: a second track over TCP after UDP is refused,
// or the client's next choice taken. PLAY tells the timeout of a UDP session; TEARDOWN ends it
// or names another one.
TEST(RtspUdpEngine, OneSessionOneWayPlayTellsTheTimeoutTeardownEnds) {
    int item = 0;
    UdpResolver r;
    r.target = {Target::live, &item, 0};
    Connection c(0x0100007F, 5000, 8554);
    describe(c, r);
    ASSERT_EQ(
        send(c, r, req("SETUP rtsp://h/cam/track0", 2, "Transport: RTP/AVP;unicast;client_port=5000-5001\r\n")).reply,
        udpAnswer(unicast(5000)));
    EXPECT_EQ(
        send(c, r, req("SETUP rtsp://h/cam/track1", 3, "Transport: RTP/AVP/TCP;interleaved=2-3\r\n")).reply,
        "RTSP/1.0 461 Unsupported transport\r\nCSeq: 3\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n");
    Outcome o = send(c, r,
                     req("SETUP rtsp://h/cam/track1", 4,
                         "Transport: RTP/AVP/TCP;interleaved=2-3,RTP/AVP;unicast;client_port=5010-5011\r\n"));
    EXPECT_EQ(o.reply, udpAnswer(unicast(5010, 1), 4));
    EXPECT_EQ(c.setupMask(), 3u);
    EXPECT_EQ(c.delivery(), kx::rtspserve::Delivery::udp);
    EXPECT_EQ(c.clientPort(0, false), 5000);
    EXPECT_EQ(c.clientPort(1, true), 5011);

    ASSERT_TRUE(send(c, r, req("PLAY rtsp://h/cam", 5)).play);
    EXPECT_EQ(c.offer({1, false, false, 1.0, 7, 700}, "a", 0, 0), Offer::hold);
    ASSERT_EQ(c.offer({0, true, true, 1.0, 9, 900}, "K", 0, 0), Offer::start);
    std::string held;
    EXPECT_EQ(
        c.takeStart(&held).rfind("RTSP/1.0 200 OK\r\nCSeq: 5\r\nSession: " + kSession + ";timeout=60\r\nRange: ", 0),
        0u);
    EXPECT_EQ(held, "aK");

    // Another session of the same address, named: the resolver ends it; this one plays on.
    o = send(c, r, req("TEARDOWN rtsp://h/cam", 6, "Session: 12700000000106000\r\n"));
    EXPECT_EQ(o.reply, "RTSP/1.0 200 OK\r\nCSeq: 6\r\nSession: 12700000000106000\r\n\r\n");
    EXPECT_EQ(r.ended, "12700000000106000");
    EXPECT_EQ(r.endedBy, 0x0100007Fu);
    EXPECT_FALSE(o.teardown);
    EXPECT_EQ(c.setupMask(), 3u);
    // Its own: answered with its id as before, and the session is over.
    o = send(c, r, req("TEARDOWN rtsp://h/cam", 7, "Session: " + kSession + "\r\n"));
    EXPECT_EQ(o.reply, "RTSP/1.0 200 OK\r\nCSeq: 7\r\nSession: " + kSession + "\r\n\r\n");
    EXPECT_TRUE(o.teardown);
    EXPECT_TRUE(o.detached);
    EXPECT_EQ(o.detachedFrom, &item);
    EXPECT_EQ(c.setupMask(), 0u);
    EXPECT_EQ(c.delivery(), kx::rtspserve::Delivery::interleaved);
}

// ---- the server ----

std::string code() { return std::string("\0\0\0\1", 4); }

// Frame i of a 25 fps stream whose stream times are on the local wall clock from base: a key
// frame (SPS, PPS, IDR of idr bytes) every 10th, else a P slice.
kx_Object *videoFrame(uint32_t i, double base, size_t idr = 3000) {
    std::string data;
    signed char key = 0;
    if (i % 10 == 0) {
        std::string slice(idr, static_cast<char>(0x11 + i));
        slice[0] = '\x65';
        data = code() + std::string("\x67\x42\xc0\x1e\xd9\x00\xa0\x47\xfe\xc8", 10) + code() +
               std::string("\x68\xce\x3c\x80", 4) + code() + slice;
        key = 3;
    } else {
        data = code() + "\x41" + std::string(1200, static_cast<char>(i));
    }
    return &video_h264_object_new_with_data__IO(0, i, 25.0f, 320, 240, key, 0.0, base + i / 25.0,
                                                static_cast<uint32_t>(data.size()), data.data())
                ->object;
}

struct Server {
    rtspServer *server = nullptr;
    rtspServer_item *item = nullptr;
    uint16_t port = 0, udp = 0;
    double base = kx_time_GMT_get();
    uint32_t next = 0;  // the next frame's number
    explicit Server(double timeout = 60.0) {
        server = rtspServer_new__IO("rtspUdpTest", nullptr, 0, nullptr, htonl(INADDR_LOOPBACK), 0);
        kx::rtspserve::setSessionTimeout(server, timeout);
        item = rtspServer_item_new__IO("/cam", 0, RTSPSERVER_MODEL_LIVE, 0, 0, 0, 0, 0, 0);
        rtspServer_add_item__OI_2(server, item);
        rtspServer_startThread(server, -1);
        kxtest::eventually([&] {
            port = rtspServer_port_get(server);
            udp = kx::rtspserve::udpPort(server);
            return port != 0 && udp != 0;
        });
    }
    ~Server() { rtspServer_delete__OI(server); }
    void feed(uint32_t count, size_t idr = 3000) {
        for (uint32_t end = next + count; next < end; ++next)
            ASSERT_EQ(rtspServer_item_add_frame__OI_2(item, videoFrame(next, base, idr)), 1);
    }
    std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(port) + "/cam"; }
    std::vector<SessionInfo> sessions() const { return kx::rtspserve::sessions(server); }
    uint32_t playing() const { return kx::rtspserve::itemCounters(item).clients; }
};

struct Datagram {
    std::string bytes;
    uint16_t from;
};

// Two UDP sockets on 127.0.0.1, RTP on an even port and RTCP on the next, read by a thread
// until the receiver goes: as datagrams come, or (with a period) everything waiting once per
// period, as a player that reads between its other work does. The thread runs ahead of
// whatever else runs on a loaded machine, where that is allowed, so that it keeps its period.
class Receiver {
public:
    explicit Receiver(int rcvbuf = 0, int periodUs = 0) : periodUs_(periodUs) {
        for (int attempt = 0; attempt < 64 && fds_[1] < 0; ++attempt) {
            close();
            uint16_t p = 0;
            fds_[0] = open(0, rcvbuf, &p);
            if (fds_[0] < 0 || p % 2 != 0) continue;
            port_ = p;
            fds_[1] = open(static_cast<uint16_t>(p + 1), rcvbuf, &p);
        }
        thread_ = std::thread([this] { run(); });
    }
    ~Receiver() {
        stop_ = true;
        thread_.join();
        close();
    }
    uint16_t port() const { return port_; }
    std::vector<Datagram> rtp() { return copy(0); }
    std::vector<Datagram> rtcp() { return copy(1); }
    size_t rtpCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return got_[0].size();
    }
    // fn(the RTP datagrams so far), under the lock: a look that does not copy them.
    template <typename Fn>
    bool peek(Fn &&fn) {
        std::lock_guard<std::mutex> lock(mutex_);
        return fn(got_[0]);
    }
    // Forgets what came (its memory too).
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::vector<Datagram> &v : got_) std::vector<Datagram>().swap(v);
    }
    // Sends bytes from the RTCP socket to 127.0.0.1:to.
    bool sendRtcp(uint16_t to, const std::string &bytes) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(to);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return sendto(fds_[1], bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a) ==
               static_cast<ssize_t>(bytes.size());
    }

private:
    static int open(uint16_t port, int rcvbuf, uint16_t *bound) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (rcvbuf > 0) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) != 0) {
            ::close(fd);
            return -1;
        }
        *bound = ntohs(a.sin_port);
        return fd;
    }
    void close() {
        for (int &fd : fds_) {
            if (fd >= 0) ::close(fd);
            fd = -1;
        }
    }
    void run() {
        // A player that keeps up: ahead of whatever else runs on a loaded machine, where that is
        // allowed (it blocks in poll between reads).
        sched_param fifo{};
        fifo.sched_priority = 1;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo);
        pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
        char b[65536];
        while (!stop_) {
            if (periodUs_ > 0) usleep(periodUs_);
            else if (poll(p, 2, 20) <= 0) continue;
            for (int k = 0; k < 2; ++k) {
                for (;;) {
                    sockaddr_in from{};
                    socklen_t n = sizeof from;
                    ssize_t got = recvfrom(fds_[k], b, sizeof b, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &n);
                    if (got < 0) break;
                    std::lock_guard<std::mutex> lock(mutex_);
                    got_[k].push_back({std::string(b, static_cast<size_t>(got)), ntohs(from.sin_port)});
                }
            }
        }
    }
    std::vector<Datagram> copy(int k) {
        std::lock_guard<std::mutex> lock(mutex_);
        return got_[k];
    }

    int fds_[2] = {-1, -1};
    uint16_t port_ = 0;
    const int periodUs_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Datagram> got_[2];
    std::thread thread_;
};

uint32_t be32(const std::string &s, size_t at) {
    return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
           (uint32_t(uint8_t(s[at + 2])) << 8) | uint8_t(s[at + 3]);
}
uint16_t be16(const std::string &s, size_t at) {
    return static_cast<uint16_t>((uint8_t(s[at]) << 8) | uint8_t(s[at + 1]));
}

// The RTCP compounds among the datagrams: those with a sender report, and with a BYE.
std::vector<kx::rtcp::Compound> reports(const std::vector<Datagram> &all, bool bye) {
    std::vector<kx::rtcp::Compound> out;
    for (const Datagram &d : all) {
        kx::rtcp::Compound c;
        if (!kx::rtcp::parse(reinterpret_cast<const uint8_t *>(d.bytes.data()), d.bytes.size(), &c)) continue;
        if (bye ? !c.bye.empty() : c.hasSender) out.push_back(c);
    }
    return out;
}

// The client's session: DESCRIBE, SETUP of track 0 to the receiver's ports, PLAY answered at
// the next key frame, which the server is fed. The SETUP answer into *setup.
void playOverUdp(Server &s, LoopbackClient &c, Receiver &r, std::string *setup = nullptr) {
    ASSERT_TRUE(c.connect(s.port));
    ASSERT_TRUE(c.send(req("DESCRIBE " + s.url(), 1)));
    ASSERT_NE(c.answer().find("m=video"), std::string::npos);
    ASSERT_TRUE(c.send(req("SETUP " + s.url() + "/track0", 2,
                           "Transport: RTP/AVP;unicast;client_port=" + std::to_string(r.port()) + "-" +
                               std::to_string(r.port() + 1) + "\r\n")));
    const std::string answer = c.answer();
    ASSERT_EQ(answer.rfind("RTSP/1.0 200 OK", 0), 0u) << answer;
    if (setup != nullptr) *setup = answer;
    // PLAY is answered at the next key frame; the answer to GET_PARAMETER, queued at once,
    // tells that PLAY was taken before the frames are fed.
    ASSERT_TRUE(c.send(req("PLAY " + s.url(), 3) + req("GET_PARAMETER " + s.url(), 4)));
    ASSERT_EQ(c.answer().rfind("RTSP/1.0 200 OK\r\nCSeq: 4\r\n", 0), 0u);
    s.feed((10 - s.next % 10) % 10 + 1);  // up to the next key frame, which starts the play
    const std::string play = c.answer();
    ASSERT_EQ(play.rfind("RTSP/1.0 200 OK\r\nCSeq: 3\r\n", 0), 0u) << play;
}

TEST(RtspUdpServer, LiveItemOverUdpCarriesRtpAndReportsBothWays) {
    Server s;
    ASSERT_NE(s.udp, 0);
    EXPECT_EQ(s.udp % 2, 0);
    s.feed(1);  // the description
    Receiver r;
    ASSERT_NE(r.port(), 0);
    LoopbackClient c;
    std::string setup;
    playOverUdp(s, c, r, &setup);
    const size_t at = setup.find("Transport: ") + 11;
    std::vector<kx::rtsp::Transport> t = kx::rtsp::parseTransports(setup.substr(at, setup.find("\r\n", at) - at));
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].serverPort[0], s.udp);
    EXPECT_EQ(t[0].serverPort[1], s.udp + 1);
    EXPECT_NE(setup.find("Session: "), std::string::npos);
    EXPECT_NE(setup.find(";timeout=60\r\n"), std::string::npos);

    // The key frame and 9 more, each as RTP from the server's RTP port; a sender report from
    // its RTCP port right after the first frame.
    s.feed(9);
    ASSERT_TRUE(kxtest::eventually([&] { return !reports(r.rtcp(), false).empty() && r.rtpCount() >= 13; }));
    const std::vector<Datagram> rtp = r.rtp();
    for (const Datagram &d : rtp) EXPECT_EQ(d.from, s.udp);
    for (const Datagram &d : r.rtcp()) EXPECT_EQ(d.from, s.udp + 1);
    const kx::rtcp::Compound sr = reports(r.rtcp(), false).front();
    EXPECT_EQ(sr.senderSsrc, kSsrc);
    EXPECT_EQ(sr.cname.rfind("kxserve@", 0), 0u);
    // Its RTP time is a frame's, its NTP time that frame's stream time (wall-clock seconds in
    // UTC); its counts those of the packets up to the frame's last.
    bool matched = false;
    uint32_t packets = 0, octets = 0;
    for (const Datagram &d : rtp) {
        ASSERT_GE(d.bytes.size(), 12u);
        const size_t padding = (d.bytes[0] & 0x20) ? uint8_t(d.bytes.back()) : 0;
        ++packets;
        octets += static_cast<uint32_t>(d.bytes.size() - 12 - padding);
        if (be32(d.bytes, 4) != sr.sender.rtpTime) continue;
        kx::rtsp::FrameTrailer trailer;
        if (padding != 0 &&
            kx::rtsp::decodeFrameTrailer(reinterpret_cast<const uint8_t *>(d.bytes.data()) + d.bytes.size() - padding,
                                         padding, &trailer))
            EXPECT_NEAR(kx::rtcp::unixFromNtp(sr.sender.ntp), trailer.streamTime, 1e-3);
        if (d.bytes[1] & 0x80) {  // the frame's last packet
            matched = true;
            EXPECT_EQ(sr.sender.packets, packets);
            EXPECT_EQ(sr.sender.octets, octets);
            break;
        }
    }
    EXPECT_TRUE(matched) << "no frame of the report's RTP time";

    // A receiver report from the client's RTCP port shows in its session.
    kx::rtcp::ReportBlock block;
    block.ssrc = kSsrc;
    block.fractionLost = 64;
    block.cumulativeLost = 7;
    block.jitter = 900;
    ASSERT_TRUE(r.sendRtcp(s.udp + 1, kx::rtcp::receiverReport(0x1234, {block}, "test@host")));
    SessionInfo seen;
    ASSERT_TRUE(kxtest::eventually([&] {
        std::vector<SessionInfo> all = s.sessions();
        if (all.size() != 1 || all[0].rtcpReports == 0) return false;
        seen = all[0];
        return true;
    }));
    EXPECT_EQ(seen.transport, "udp");
    EXPECT_EQ(seen.state, "playing");
    EXPECT_EQ(seen.rtcpReports, 1u);
    EXPECT_EQ(seen.packetsLost, 7);
    EXPECT_DOUBLE_EQ(seen.fractionLost, 0.25);
    EXPECT_DOUBLE_EQ(seen.jitter, 0.01);
    EXPECT_EQ(s.playing(), 1u);
    EXPECT_GE(kx::rtspserve::udpCounters(s.server).sent, rtp.size());
}

// However a UDP session ends, its receiver gets a BYE, the item counts it no more and the
// memory it held is given back; until then it outlives its RTSP connection.
TEST(RtspUdpServer, SessionEndsByTeardownFromAnywhereOrTimeout) {
    enum End { teardown, teardownElsewhere, timeout };
    const struct {
        const char *name;
        End end;
    } cases[] = {{"TEARDOWN", teardown}, {"TEARDOWN from another connection", teardownElsewhere}, {"timeout", timeout}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        Server s(2.0);
        s.feed(1);
        Receiver r;
        s.feed(10);
        {
            // What the server makes once, at its first client (its socket pool), is made before.
            LoopbackClient first;
            ASSERT_TRUE(first.connect(s.port));
            ASSERT_TRUE(first.send(req("OPTIONS " + s.url(), 1)));
            ASSERT_FALSE(first.answer().empty());
        }
        ASSERT_TRUE(kxtest::eventually([&] { return s.sessions().empty(); }));
        const size_t before = kxtest::heapInUse();
        {
            LoopbackClient c;
            std::string setup;
            playOverUdp(s, c, r, &setup);
            const std::string id = setup.substr(setup.find("Session: ") + 9, 17);
            s.feed(3);
            ASSERT_TRUE(kxtest::eventually([&] { return r.rtpCount() >= 5; }));
            ASSERT_TRUE(kxtest::eventually([&] { return s.playing() == 1; }));
            if (k.end == teardown) {
                ASSERT_TRUE(c.send(req("TEARDOWN " + s.url(), 5, "Session: " + id + "\r\n")));
                EXPECT_EQ(c.answer().rfind("RTSP/1.0 200 OK\r\nCSeq: 5\r\n", 0), 0u);
            } else {
                c.close();
                // The session goes on without its connection: more frames reach the receiver.
                const size_t got = r.rtpCount();
                ASSERT_TRUE(r.sendRtcp(s.udp + 1, kx::rtcp::receiverReport(1, {}, "test@host")));
                s.feed(3);
                EXPECT_TRUE(kxtest::eventually([&] { return r.rtpCount() >= got + 3; }));
                std::vector<SessionInfo> all = s.sessions();
                ASSERT_EQ(all.size(), 1u);
                EXPECT_EQ(all[0].state, "playing");
                if (k.end == teardownElsewhere) {
                    LoopbackClient other;
                    ASSERT_TRUE(other.connect(s.port));
                    ASSERT_TRUE(other.send(req("TEARDOWN " + s.url(), 1, "Session: " + id + "\r\n")));
                    EXPECT_EQ(other.answer(), "RTSP/1.0 200 OK\r\nCSeq: 1\r\nSession: " + id + "\r\n\r\n");
                }
            }
            EXPECT_TRUE(kxtest::eventually([&] { return !reports(r.rtcp(), true).empty(); }, std::chrono::seconds(10)));
            EXPECT_EQ(reports(r.rtcp(), true).front().bye, std::vector<uint32_t>{kSsrc});
            EXPECT_TRUE(kxtest::eventually([&] { return s.playing() == 0; }));
            EXPECT_EQ(rtspServer_item_clientCount_get(s.item), 0u);
            for (const SessionInfo &i : s.sessions()) EXPECT_NE(i.transport, "udp");
            r.clear();
        }
        EXPECT_TRUE(kxtest::eventually([&] { return s.sessions().empty(); }));
        s.feed(10);
        EXPECT_TRUE(kxtest::eventually([&] { return rtspServer_item_frameCount_get(s.item) == 0; }));
        EXPECT_LT(kxtest::heapInUse(), before + 32 * 1024);
    }
}

// A key frame far larger than the socket buffer of a receiver that reads once a millisecond
// goes out in bursts it keeps up with: it arrives whole, and so does every frame around it.
// (The buffer holds about three bursts; the frame would overflow it many times at once.)
TEST(RtspUdpServer, LargeKeyFrameArrivesWholeAtASmallReceiveBuffer) {
    constexpr size_t kLarge = 1500 * 1000;
    Server s;
    s.feed(1);
    Receiver r(128 * 1024, 1000);
    LoopbackClient c;
    playOverUdp(s, c, r);  // from key frame 10
    s.feed(9);
    s.feed(2, kLarge);  // key frame 20 of 1.5 MB, then frame 21
    ASSERT_TRUE(kxtest::eventually([&] {
        return r.peek([&](const std::vector<Datagram> &got) {
            return got.size() > kLarge / 1460 && (got.back().bytes[1] & 0x80) &&
                   be32(got.back().bytes, 4) != be32(got[got.size() - 2].bytes, 4);
        });
    }));
    const std::vector<Datagram> got = r.rtp();
    std::string stream;
    for (const Datagram &d : got) {
        const size_t n = d.bytes.size();
        stream += std::string{'$', '\0', static_cast<char>(n >> 8), static_cast<char>(n)} + d.bytes;
    }
    std::vector<kxtest::ReassembledFrame> frames = kxtest::reassemble(stream);
    ASSERT_EQ(frames.size(), 12u);
    for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i].info.frameIndex, 10 + i);
    EXPECT_EQ(frames[10].data.size(), 4 + 10 + 4 + 4 + 4 + kLarge);
    uint16_t seq = be16(got.front().bytes, 2);
    for (const Datagram &d : got) EXPECT_EQ(be16(d.bytes, 2), seq++);
    EXPECT_EQ(kx::rtspserve::udpCounters(s.server).dropped, 0u);
}

// Over TCP the sender reports come interleaved on the track's odd channel, and the client's
// reports sent the same way are taken between its requests.
TEST(RtspUdpServer, RtcpInsideTheConnection) {
    Server s;
    s.feed(1);
    LoopbackClient c;
    ASSERT_TRUE(c.connect(s.port));
    ASSERT_TRUE(c.send(req("DESCRIBE " + s.url(), 1)));
    ASSERT_NE(c.answer().find("m=video"), std::string::npos);
    ASSERT_TRUE(c.send(req("SETUP " + s.url() + "/track0", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")));
    ASSERT_EQ(c.answer().rfind("RTSP/1.0 200 OK", 0), 0u);
    // PLAY is answered at the next key frame; the answer to GET_PARAMETER, queued at once,
    // tells that PLAY was taken before the frames are fed.
    ASSERT_TRUE(c.send(req("PLAY " + s.url(), 3) + req("GET_PARAMETER " + s.url(), 4)));
    ASSERT_EQ(c.answer().rfind("RTSP/1.0 200 OK\r\nCSeq: 4\r\n", 0), 0u);
    s.feed(12);
    ASSERT_EQ(c.answer().rfind("RTSP/1.0 200 OK\r\nCSeq: 3\r\n", 0), 0u);
    std::string stream;
    bool report = false;
    ASSERT_TRUE(kxtest::eventually([&] {
        stream += c.interleaved(1, 200);
        for (size_t at = 0; at + 4 <= stream.size(); at += 4 + be16(stream, at + 2)) {
            kx::rtcp::Compound sr;
            if (stream[at + 1] == 1 &&
                kx::rtcp::parse(reinterpret_cast<const uint8_t *>(stream.data()) + at + 4, be16(stream, at + 2), &sr))
                report = sr.hasSender && sr.senderSsrc == kSsrc;
        }
        return report;
    }));
    kx::rtcp::ReportBlock block;
    block.ssrc = kSsrc;
    block.cumulativeLost = 3;
    const std::string rr = kx::rtcp::receiverReport(0x99, {block}, "test@host");
    const std::string framed =
        std::string{'$', '\1', static_cast<char>(rr.size() >> 8), static_cast<char>(rr.size())} + rr;
    ASSERT_TRUE(c.send(framed + req("GET_PARAMETER " + s.url(), 5) + framed));
    EXPECT_EQ(c.answer().rfind("RTSP/1.0 200 OK\r\nCSeq: 5\r\n", 0), 0u);
    EXPECT_TRUE(kxtest::eventually([&] {
        std::vector<SessionInfo> all = s.sessions();
        return all.size() == 1 && all[0].rtcpReports == 2 && all[0].packetsLost == 3;
    }));
    EXPECT_EQ(s.sessions()[0].transport, "tcp");
}

}  // namespace
