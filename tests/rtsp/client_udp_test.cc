// The RTSP client with its media over UDP. Against GStreamer's RTSP server: a clip arrives over
// UDP exactly as over TCP, and auto turns to TCP when UDP is refused (461). Against a server
// scripted here that sends its own RTP: datagrams lost, duplicated, reordered or sent from
// elsewhere never yield a damaged or foreign frame; sender reports time the frames, over UDP
// and interleaved, and receiver reports come back; a UDP session that brings nothing turns to
// TCP after 3 s; BYE ends a session, keep-alives keep one, and the item's end tears the session
// down and leaves no descriptor open.
// KX_THREADED: also runs under ThreadSanitizer.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kx/rtspclient.h"
#include "kx/string.h"
#include "kx/time.h"
#include "rtsp/rtcp.hpp"
#include "tests/support/client_sink.hpp"
#include "tests/support/rtsp_peer.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/support/stdout_capture.hpp"
#include "tests/support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using kxtest::eventually;
using Frame = kxtest::ClientFrame;
using Sink = kxtest::ClientSink;
struct Capture : kxtest::CaptureShownOnFailure {
    bool has(const std::string &s) { return kxtest::strip_colours(text()).find(s) != std::string::npos; }
};

const std::string kScript = KX_TEST_SOURCE_DIR "/tests/peers/rtsp_gst_server.py";
constexpr uint32_t kSsrc = 0x5eed1234;

std::vector<Frame> taken(Sink &sink) {
    std::lock_guard<std::mutex> lock(sink.m);
    return sink.taken;
}

// One client service with one item of the given transport, reporting to sink; the item goes
// first (close), then the service.
class Client {
  public:
    Client(const std::string &url, int transport, Sink *sink, double keepAlive = 16.0) {
        client_ = rtspClient_new__IO("udp", nullptr, pthread_self(), nullptr);
        rtspClient_set_timers(client_, 0.5, 5.0, keepAlive);
        item_ = rtspClient_item_new_byURL__IO(url.c_str(), kxtest::client_on_frame, sink);
        sink->item = item_;
        transportSet_ = rtspClient_item_transport_set(item_, transport);
        rtspClient_startThread(client_, -1);
        added_ = rtspClient_add_item__OI_2(client_, item_);
    }
    ~Client() {
        close();
        rtspClient_stopThread(client_);
        rtspClient_delete__OI(client_);
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    bool ready() const { return item_ != nullptr && transportSet_ == 1 && added_ == 1; }
    void close() {
        if (item_ == nullptr) return;
        rtspClient_remove_item__IO_2(client_, item_);
        rtspClient_item_delete__OI(item_);
        item_ = nullptr;
    }

  private:
    rtspClient *client_ = nullptr;
    rtspClient_item *item_ = nullptr;
    int transportSet_ = 0, added_ = 0;
};

// ---- GStreamer's server ----------------------------------------------------------------

class GstUdp : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why = kxtest::gst_peer_unavailable();
        if (!why.empty()) GTEST_SKIP() << why;
    }
    void start(kxtest::RtspPeer &peer, const std::vector<std::string> &args) {
        std::string error;
        ASSERT_TRUE(peer.start(kScript, args, &error)) << error;
    }
};

// The clip once, over the transport: the frames of the item's first connection. The clip has
// ended when no frame came for a second, or when the server's BYE after it made the item
// connect again and play it anew.
std::vector<Frame> playClip(const std::string &url, int transport) {
    Sink sink;
    Client client(url, transport, &sink);
    EXPECT_TRUE(client.ready());
    EXPECT_TRUE(sink.wait_taken(1, 10.0)) << "no frame from " << url;
    auto again = [&] { return sink.taken.back().connects != sink.taken.front().connects; };
    for (size_t seen = 0; seen != sink.taken_count();) {
        seen = sink.taken_count();
        if (sink.wait([&] { return again() || sink.taken.size() > seen; }, 1.0) && sink.wait(again, 0)) break;
    }
    std::vector<Frame> frames = taken(sink);
    std::vector<Frame> first;
    for (const Frame &f : frames)
        if (f.connects == frames.front().connects) first.push_back(f);
    return first;
}

TEST_F(GstUdp, ClipArrivesOverUdpAsOverTcp) {
    Capture capture;
    std::string clip = kxtest::known_clip();
    ASSERT_FALSE(clip.empty()) << "cannot make the clip";
    kxtest::RtspPeer peer;
    start(peer, {"--source", "file", "--clip", clip, "--lower", "both"});
    if (HasFatalFailure()) return;

    std::vector<Frame> tcp = playClip(peer.url(), KX_RTSP_TRANSPORT_TCP);
    std::vector<Frame> udp = playClip(peer.url(), KX_RTSP_TRANSPORT_UDP);
    ASSERT_EQ(tcp.size(), 50u) << "the clip over TCP";
    ASSERT_EQ(udp.size(), tcp.size());
    for (size_t i = 0; i < udp.size(); ++i) {
        EXPECT_EQ(udp[i].index, i);
        if (udp[i].data != tcp[i].data) {
            ADD_FAILURE() << "frame " << i << " differs between UDP and TCP";
            break;
        }
    }
}

TEST_F(GstUdp, AutoTurnsToTcpWhenTheServerRefusesUdp) {
    Capture capture;
    kxtest::RtspPeer peer;
    start(peer, {"--lower", "tcp"});
    if (HasFatalFailure()) return;
    Sink sink;
    Client client(peer.url(), KX_RTSP_TRANSPORT_AUTO, &sink);
    ASSERT_TRUE(client.ready());
    ASSERT_TRUE(sink.wait_taken(10, 15.0)) << "only " << sink.taken_count() << " frames";
    std::vector<Frame> frames = taken(sink);
    // The first connection asked for UDP and was refused; the frames came over the second.
    EXPECT_EQ(frames.front().connects, 2u);
    EXPECT_EQ(frames.back().connects, 2u);
    EXPECT_TRUE(capture.has("461")) << "no record says why";
}

// ---- a scripted server with its own RTP ----------------------------------------------------

const std::string kSps("\x67\x42\xc0\x1e\xd9\x00\xa0\x47\xfe\xc8", 10);
const std::string kPps("\x68\xce\x3c\x80", 4);
const std::string kStart("\0\0\0\1", 4);

std::string b64(const std::string &b) {
    std::string out(4 * (b.size() / 3) + 8, '\0');
    long n = kx_String_buffer_encode_by_base64(out.data(), static_cast<uint32_t>(b.size()),
                                               reinterpret_cast<const unsigned char *>(b.data()));
    out.resize(static_cast<size_t>(n));
    while (out.size() % 4) out += '=';
    return out;
}

void put16(std::string &s, uint32_t v) {
    s += static_cast<char>(v >> 8);
    s += static_cast<char>(v);
}
void put32(std::string &s, uint32_t v) {
    put16(s, v >> 16);
    put16(s, v & 0xffff);
}

struct Packet {
    std::string bytes;
    size_t frame;
};

// Frames of known bytes at 25 frames/s: a key frame every 10 (2500 bytes, three FU-A
// packets), the others 300 bytes in one packet or 1700 in two FU-A packets; sequence numbers
// from seq0, timestamps from ts0, the marker on each frame's last packet.
struct Stream {
    std::vector<std::string> expected;  // each frame as the client hands it out
    std::vector<uint32_t> times;        // RTP timestamp of each frame
    std::vector<Packet> packets;
    uint16_t seq0 = 0;

    Stream(size_t frames, uint16_t firstSeq, uint32_t ts0) : seq0(firstSeq) {
        uint16_t seq = firstSeq;
        for (size_t k = 0; k < frames; ++k) {
            const bool key = k % 10 == 0;
            const size_t size = key ? 2500 : k % 3 == 0 ? 300 : 1700;
            std::string unit(1, key ? '\x65' : '\x41');
            for (size_t i = 1; i < size; ++i) unit += static_cast<char>((k * 131 + i * 7) % 251 + 1);
            expected.push_back((key ? kStart + kSps + kStart + kPps : std::string()) + kStart + unit);
            const uint32_t ts = ts0 + static_cast<uint32_t>(k * 3600);
            times.push_back(ts);
            std::vector<std::string> payloads;
            if (size <= 1000) {
                payloads.push_back(unit);
            } else {
                for (size_t pos = 1; pos < size; pos += 1000) {
                    size_t end = std::min(size, pos + 1000);
                    std::string p(1, static_cast<char>((unit[0] & 0xe0) | 28));
                    p += static_cast<char>((unit[0] & 0x1f) | (pos == 1 ? 0x80 : 0) | (end == size ? 0x40 : 0));
                    payloads.push_back(p + unit.substr(pos, end - pos));
                }
            }
            for (size_t i = 0; i < payloads.size(); ++i) {
                std::string p("\x80", 1);
                p += static_cast<char>(96 | (i + 1 == payloads.size() ? 0x80 : 0));
                put16(p, seq++);
                put32(p, ts);
                put32(p, kSsrc);
                packets.push_back({p + payloads[i], k});
            }
        }
    }
    // The packet's sequence number.
    static uint16_t seqOf(const std::string &p) {
        return static_cast<uint16_t>((static_cast<uint8_t>(p[2]) << 8) | static_cast<uint8_t>(p[3]));
    }
};

// What the server sends after PLAY, in order: an RTP or RTCP packet from its own ports (over
// TCP on channels 0 and 1), or a datagram from another host (127.0.0.2) or another port of
// its own host; a step may first wait for a condition (bounded).
struct Send {
    enum Via : uint8_t { rtp, rtcp, strangerHost, strangerPort } via = rtp;
    std::string bytes;
    std::function<bool()> before;
};
using Plan = std::vector<Send>;

Plan inOrder(const Stream &s, size_t from = 0, size_t to = SIZE_MAX) {
    Plan plan;
    for (const Packet &p : s.packets)
        if (p.frame >= from && p.frame < to) plan.push_back({Send::rtp, p.bytes, nullptr});
    return plan;
}

std::string senderReport(uint64_t ntp, uint32_t rtpTime) {
    kx::rtcp::SenderInfo info;
    info.ntp = ntp;
    info.rtpTime = rtpTime;
    return kx::rtcp::senderReport(kSsrc, info, "scripted");
}

std::string cseqOf(const std::string &req) {
    size_t at = req.find("CSeq: ");
    return at == std::string::npos ? "0" : req.substr(at + 6, req.find("\r\n", at) - at - 6);
}

std::string ok(const std::string &req, const std::string &extra = "", const std::string &body = "") {
    std::string s = "RTSP/1.0 200 OK\r\nCSeq: " + cseqOf(req) + "\r\n" + extra;
    if (!body.empty()) s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return s + "\r\n" + body;
}

int udpSocket(const char *address) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, address, &a.sin_addr);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    return fd;
}

uint16_t portOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

// A server for one video and one audio track that serves each connection with its plan
// (udp: the connection's tracks went over UDP), and records the requests and the RTCP the
// client sends (datagrams to its RTCP ports, or interleaved).
class Source {
  public:
    struct Request {
        int connection;
        std::string text;
        double at;  // uptime
    };
    using Planner = std::function<Plan(int connection, bool udp)>;

    explicit Source(Planner planner, bool refuseUdp = false) : planner_(std::move(planner)), refuseUdp_(refuseUdp) {
        server_ = std::make_unique<kxtest::ScriptedServer>([this](kxtest::ScriptedPeer &c) { serve(c); });
    }
    ~Source() { server_.reset(); }

    std::string url() const { return "rtsp://127.0.0.1:" + std::to_string(server_->port()) + "/s"; }
    // Whether a connection made a request with this method (the first such into *out).
    bool find(int connection, const std::string &method, Request *out = nullptr) {
        std::lock_guard<std::mutex> l(m_);
        for (const Request &r : requests_)
            if (r.connection == connection && r.text.rfind(method, 0) == 0) {
                if (out) *out = r;
                return true;
            }
        return false;
    }
    std::vector<kx::rtcp::Compound> reports() {
        std::lock_guard<std::mutex> l(m_);
        return reports_;
    }
    // Client ports of a connection's tracks, in SETUP order.
    std::vector<uint16_t> clientPorts(int connection) {
        std::lock_guard<std::mutex> l(m_);
        return connection < static_cast<int>(ports_.size()) ? ports_[connection] : std::vector<uint16_t>();
    }

  private:
    struct Track {
        int rtp = -1, rtcp = -1;
        uint16_t clientPort = 0;
    };

    void record(int connection, const std::string &text) {
        std::lock_guard<std::mutex> l(m_);
        requests_.push_back({connection, text, kx_time_uptime_get()});
    }
    void report(const std::string &bytes) {
        kx::rtcp::Compound c;
        if (!kx::rtcp::parse(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), &c)) return;
        std::lock_guard<std::mutex> l(m_);
        reports_.push_back(c);
    }

    static std::string sdp() {
        return "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=scripted\r\nt=0 0\r\n"
               "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
               "a=fmtp:96 packetization-mode=1;sprop-parameter-sets=" +
               b64(kSps) + "," + b64(kPps) +
               "\r\na=control:track0\r\n"
               "m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/1\r\na=control:track1\r\n";
    }

    void sendDatagram(int fd, const std::string &bytes, uint16_t port) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
    }

    void play(kxtest::ScriptedPeer &c, const std::vector<Track> &tracks, bool udp) {
        Plan plan = planner_(c.index, udp);
        for (const Send &s : plan) {
            if (s.before && !eventually(s.before, 10000ms)) return;
            if (!udp) {
                std::string block("$", 1);
                block += static_cast<char>(s.via == Send::rtcp ? 1 : 0);
                put16(block, static_cast<uint32_t>(s.bytes.size()));
                if (!c.send(block + s.bytes)) return;
                continue;
            }
            if (tracks.empty()) return;
            const Track &v = tracks[0];
            if (s.via == Send::rtp) {
                sendDatagram(v.rtp, s.bytes, v.clientPort);
            } else if (s.via == Send::rtcp) {
                sendDatagram(v.rtcp, s.bytes, static_cast<uint16_t>(v.clientPort + 1));
            } else {
                int fd = udpSocket(s.via == Send::strangerHost ? "127.0.0.2" : "127.0.0.1");
                sendDatagram(fd, s.bytes, v.clientPort);
                close(fd);
            }
        }
    }

    // Requests until the client leaves (or the server stops); after PLAY the plan. RTCP of the
    // client, interleaved or to the tracks' RTCP ports, is recorded meanwhile.
    void serve(kxtest::ScriptedPeer &c) {
        std::vector<Track> tracks;
        std::string in;
        bool udp = false;
        while (!c.stopped()) {
            std::vector<pollfd> fds = {{c.fd, POLLIN, 0}};
            for (const Track &t : tracks) fds.push_back({t.rtcp, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 20) <= 0) continue;
            char buffer[65536];
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                ssize_t n = recv(fds[i].fd, buffer, sizeof buffer, 0);
                if (n > 0) report(std::string(buffer, static_cast<size_t>(n)));
            }
            if (!(fds[0].revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            in.append(buffer, static_cast<size_t>(n));
            for (;;) {
                if (!in.empty() && in[0] == '$') {
                    if (in.size() < 4) break;
                    size_t len = (static_cast<uint8_t>(in[2]) << 8) | static_cast<uint8_t>(in[3]);
                    if (in.size() < 4 + len) break;
                    if (in[1] == 1) report(in.substr(4, len));
                    in.erase(0, 4 + len);
                    continue;
                }
                size_t end = in.find("\r\n\r\n");
                if (end == std::string::npos) break;
                std::string req = in.substr(0, end + 4);
                in.erase(0, end + 4);
                record(c.index, req);
                if (req.rfind("OPTIONS", 0) == 0) {
                    c.send(ok(req, "Public: OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER\r\n"));
                } else if (req.rfind("DESCRIBE", 0) == 0) {
                    c.send(ok(req, "Content-Base: rtsp://127.0.0.1/s/\r\nContent-Type: application/sdp\r\n", sdp()));
                } else if (req.rfind("SETUP", 0) == 0) {
                    size_t at = req.find("client_port=");
                    udp = at != std::string::npos;
                    std::string transport;
                    if (udp && refuseUdp_) {
                        c.send("RTSP/1.0 461 Unsupported Transport\r\nCSeq: " + cseqOf(req) + "\r\n\r\n");
                        continue;
                    }
                    if (udp) {
                        Track t;
                        t.clientPort = static_cast<uint16_t>(std::stoul(req.substr(at + 12)));
                        t.rtp = udpSocket("127.0.0.1");
                        t.rtcp = udpSocket("127.0.0.1");
                        tracks.push_back(t);
                        {
                            std::lock_guard<std::mutex> l(m_);
                            if (ports_.size() <= static_cast<size_t>(c.index)) ports_.resize(c.index + 1);
                            ports_[c.index].push_back(t.clientPort);
                        }
                        char text[160];
                        snprintf(text, sizeof text,
                                 "RTP/AVP;unicast;client_port=%u-%u;server_port=%u-%u;ssrc=%08X", t.clientPort,
                                 t.clientPort + 1u, portOf(t.rtp), portOf(t.rtcp), kSsrc);
                        transport = text;
                    } else {
                        size_t i = req.find("interleaved=");
                        transport = "RTP/AVP/TCP;unicast;" + req.substr(i, req.find("\r\n", i) - i);
                    }
                    c.send(ok(req, "Session: 4242;timeout=60\r\nTransport: " + transport + "\r\n"));
                } else if (req.rfind("PLAY", 0) == 0) {
                    c.send(ok(req, "Session: 4242\r\nRange: npt=0.000-\r\n"));
                    play(c, tracks, udp);
                } else {
                    c.send(ok(req, "Session: 4242\r\n"));
                }
            }
        }
        for (const Track &t : tracks) {
            close(t.rtp);
            close(t.rtcp);
        }
    }

    Planner planner_;
    bool refuseUdp_;
    std::mutex m_;
    std::vector<Request> requests_;
    std::vector<kx::rtcp::Compound> reports_;
    std::vector<std::vector<uint16_t>> ports_;
    std::unique_ptr<kxtest::ScriptedServer> server_;  // last: its threads use the rest
};

// The frames of the stream that the client must hand out, in order: all but the damaged.
std::vector<std::string> expectedWithout(const Stream &s, const std::vector<size_t> &damaged) {
    std::vector<std::string> out;
    for (size_t k = 0; k < s.expected.size(); ++k)
        if (std::find(damaged.begin(), damaged.end(), k) == damaged.end()) out.push_back(s.expected[k]);
    return out;
}

struct Impairment {
    const char *name;
    std::function<Plan(const Stream &)> plan;
    std::vector<size_t> damaged;  // frames that lost a packet
};

// Index in the stream's packets of the frame's packet number i.
size_t packetOf(const Stream &s, size_t frame, size_t i = 0) {
    for (size_t p = 0; p < s.packets.size(); ++p)
        if (s.packets[p].frame == frame && i-- == 0) return p;
    return SIZE_MAX;
}

std::string forged(std::string packet) {
    for (size_t i = 14; i < packet.size(); ++i) packet[i] = static_cast<char>(packet[i] ^ 0x5a);
    return packet;
}

const Impairment kImpairments[] = {
    {"InOrder", [](const Stream &s) { return inOrder(s); }, {}},
    {"LostDuplicatedReordered",
     [](const Stream &s) {
         Plan plan = inOrder(s);
         // Reordered: frame 16's two packets swapped; frame 25's first one four packets late.
         std::swap(plan[packetOf(s, 16, 0)], plan[packetOf(s, 16, 1)]);
         Send late = plan[packetOf(s, 25)];
         plan.erase(plan.begin() + static_cast<long>(packetOf(s, 25)));
         plan.insert(plan.begin() + static_cast<long>(packetOf(s, 25) + 4), late);
         // Duplicated: frame 7's packets each twice at once, frame 30's first again five later.
         Plan out;
         bool repeated = false;
         for (size_t i = 0; i < plan.size(); ++i) {
             const Send &p = plan[i];
             uint16_t seq = Stream::seqOf(p.bytes);
             auto is = [&](size_t frame, size_t k) { return seq == Stream::seqOf(s.packets[packetOf(s, frame, k)].bytes); };
             // Lost: frame 5's last packet (the marker), frame 12 whole (one packet), frame
             // 20's middle one, frame 23's first one.
             if (is(5, 1) || is(12, 0) || is(20, 1) || is(23, 0)) continue;
             out.push_back(p);
             if (is(7, 0) || is(7, 1)) out.push_back(p);
             if (is(30, 0) && !repeated) {
                 repeated = true;
                 Send again = p;
                 plan.insert(plan.begin() + static_cast<long>(std::min(plan.size(), i + 6)), again);
             }
         }
         return out;
     },
     // A loss where two frames meet damages both sides: frame 6 follows frame 5's lost last
     // packet and frame 13 the lost frame 12 (their first units could have been lost as well).
     {5, 6, 12, 13, 20, 23}},
    {"ForeignDatagrams",
     [](const Stream &s) {
         Plan plan = inOrder(s);
         // Forged copies of frames 3 and 9 (one packet each) ahead of the real ones, from
         // another host and from another port of the server's host.
         plan.insert(plan.begin() + static_cast<long>(packetOf(s, 9)),
                     {Send::strangerPort, forged(s.packets[packetOf(s, 9)].bytes), nullptr});
         plan.insert(plan.begin() + static_cast<long>(packetOf(s, 3)),
                     {Send::strangerHost, forged(s.packets[packetOf(s, 3)].bytes), nullptr});
         return plan;
     },
     {}},
};

void PrintTo(const Impairment &i, std::ostream *os) {
    *os << i.name;
}

class Impaired : public ::testing::TestWithParam<Impairment> {};

TEST_P(Impaired, OnlyWholeFramesOfTheServerArriveInOrder) {
    Capture capture;
    const Stream stream(40, 65500, 1000);
    Source source([&](int, bool) { return GetParam().plan(stream); });
    Sink sink;
    Client client(source.url(), KX_RTSP_TRANSPORT_UDP, &sink);
    ASSERT_TRUE(client.ready());
    const std::vector<std::string> expected = expectedWithout(stream, GetParam().damaged);
    ASSERT_TRUE(sink.wait_taken(expected.size(), 15.0)) << "only " << sink.taken_count() << " frames";
    std::vector<Frame> frames = taken(sink);
    ASSERT_EQ(frames.size(), expected.size());
    for (size_t i = 0; i < frames.size(); ++i)
        ASSERT_EQ(std::string(frames[i].data.begin(), frames[i].data.end()), expected[i]) << "frame " << i;
    for (const Frame &f : frames) EXPECT_EQ(f.connects, 1u);
}

INSTANTIATE_TEST_SUITE_P(Udp, Impaired, ::testing::ValuesIn(kImpairments),
                         [](const ::testing::TestParamInfo<Impairment> &info) { return std::string(info.param.name); });

// A report block the client sent about the scripted source.
bool reportedOn(Source &source, uint32_t highestSeq, uint32_t lastSr, kx::rtcp::ReportBlock *out) {
    for (const kx::rtcp::Compound &c : source.reports())
        for (const kx::rtcp::ReportBlock &b : c.blocks)
            if (b.ssrc == kSsrc && b.highestSeq == highestSeq && b.lastSr == lastSr) {
                *out = b;
                return true;
            }
    return false;
}

// Wall-clock times of the sender reports, far from now so that nothing else could give them.
constexpr double kReportTime = 1000000000.25;  // 2001-09-09

TEST(ScriptedUdp, SenderReportTimesTheFramesAndReceiverReportsComeBack) {
    Capture capture;
    // Sequence numbers wrap at packet 6, timestamps at frame 15: between the report's
    // timestamp and those of the frames after 15.
    const Stream stream(30, 65530, 0u - 15u * 3600u);
    const uint64_t ntp = kx::rtcp::ntpFromUnix(kReportTime);
    Sink sink;
    // Frames 0..9, then once they arrived a report for frame 12's timestamp, then the rest.
    Source source([&](int, bool) {
        Plan plan = inOrder(stream, 0, 10);
        plan.push_back({Send::rtcp, senderReport(ntp, stream.times[12]), [&] { return sink.taken_count() >= 10; }});
        for (const Send &s : inOrder(stream, 10)) plan.push_back(s);
        return plan;
    });
    const double before = kx_time_GMT_get();
    Client client(source.url(), KX_RTSP_TRANSPORT_UDP, &sink);
    ASSERT_TRUE(client.ready());
    ASSERT_TRUE(sink.wait_taken(30, 15.0)) << "only " << sink.taken_count() << " frames";
    const double after = kx_time_GMT_get();
    std::vector<Frame> frames = taken(sink);
    ASSERT_EQ(frames.size(), 30u);
    // Before the report: the arrival of the first frame anchors them.
    EXPECT_GE(frames[0].time, before);
    EXPECT_LE(frames[0].time, after);
    for (size_t k = 1; k < 10; ++k) EXPECT_NEAR(frames[k].time - frames[0].time, k / 25.0, 1e-6) << "frame " << k;
    // After it: the report's time, across the timestamp wrap.
    for (size_t k = 10; k < 30; ++k)
        EXPECT_NEAR(frames[k].time, kReportTime + (static_cast<double>(k) - 12) / 25.0, 1e-3) << "frame " << k;

    // The receiver report names the source, every packet and the sender report.
    kx::rtcp::ReportBlock b;
    const uint32_t highest = stream.seq0 + static_cast<uint32_t>(stream.packets.size()) - 1;
    ASSERT_TRUE(eventually([&] { return reportedOn(source, highest, kx::rtcp::ntpMiddle(ntp), &b); }, 10000ms))
        << source.reports().size() << " reports";
    EXPECT_EQ(b.cumulativeLost, 0);
    EXPECT_EQ(b.fractionLost, 0);
}

TEST(ScriptedUdp, SilentUdpTurnsToTcpAfterThreeSeconds) {
    Capture capture;
    const Stream stream(20, 100, 50000);
    const uint64_t ntp = kx::rtcp::ntpFromUnix(kReportTime);
    // Over UDP nothing; interleaved a sender report for the first frame, then the frames.
    Source source([&](int, bool udp) {
        Plan plan;
        if (udp) return plan;
        plan.push_back({Send::rtcp, senderReport(ntp, stream.times[0]), nullptr});
        for (const Send &s : inOrder(stream)) plan.push_back(s);
        return plan;
    });
    Sink sink;
    Client client(source.url(), KX_RTSP_TRANSPORT_AUTO, &sink);
    ASSERT_TRUE(client.ready());
    ASSERT_TRUE(sink.wait_taken(stream.expected.size(), 20.0)) << "only " << sink.taken_count() << " frames";

    Source::Request setup0, setup1, play0, options1;
    ASSERT_TRUE(source.find(0, "SETUP", &setup0) && source.find(0, "PLAY", &play0));
    ASSERT_TRUE(source.find(1, "SETUP", &setup1) && source.find(1, "OPTIONS", &options1));
    EXPECT_NE(setup0.text.find("RTP/AVP;unicast;client_port="), std::string::npos) << setup0.text;
    EXPECT_NE(setup1.text.find("RTP/AVP/TCP;unicast;interleaved=0-1"), std::string::npos) << setup1.text;
    EXPECT_TRUE(source.find(0, "TEARDOWN")) << "the UDP session was left to time out";
    EXPECT_GE(options1.at - play0.at, 2.9) << "turned to TCP before the 3 s were over";
    EXPECT_TRUE(capture.has("no RTP datagram within 3 s")) << "no record says why";

    std::vector<Frame> frames = taken(sink);
    ASSERT_EQ(frames.size(), stream.expected.size());
    for (size_t k = 0; k < frames.size(); ++k) {
        EXPECT_EQ(frames[k].connects, 2u);
        EXPECT_EQ(std::string(frames[k].data.begin(), frames[k].data.end()), stream.expected[k]) << "frame " << k;
        EXPECT_NEAR(frames[k].time, kReportTime + k / 25.0, 1e-3) << "frame " << k;
    }
    // Interleaved receiver reports once the server sent RTCP there.
    kx::rtcp::ReportBlock b;
    const uint32_t highest = stream.seq0 + static_cast<uint32_t>(stream.packets.size()) - 1;
    EXPECT_TRUE(eventually([&] { return reportedOn(source, highest, kx::rtcp::ntpMiddle(ntp), &b); }, 10000ms))
        << source.reports().size() << " reports";
}

size_t openDescriptors() {
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

bool portFree(uint16_t port) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

TEST(ScriptedUdp, ByeEndsTheSessionAndTheItemsEndLeavesNothingOpen) {
    Capture capture;
    const size_t descriptors = openDescriptors();
    {
        const Stream stream(10, 7, 0);
        auto sink = std::make_unique<Sink>();
        // Each connection: the frames, then once they arrived the first connection's BYE: the
        // item goes quiet and connects again at its silence timer.
        auto source = std::make_unique<Source>([&](int connection, bool) {
            Plan plan = inOrder(stream);
            if (connection == 0)
                plan.push_back({Send::rtcp, kx::rtcp::bye(kSsrc, "scripted"), [&] { return sink->taken_count() >= 10; }});
            return plan;
        });
        auto client = std::make_unique<Client>(source->url(), KX_RTSP_TRANSPORT_UDP, sink.get(), 1.0);
        ASSERT_TRUE(client->ready());
        ASSERT_TRUE(sink->wait_taken(20, 15.0)) << "only " << sink->taken_count() << " frames";
        std::vector<Frame> frames = taken(*sink);
        EXPECT_EQ(frames[9].connects, 1u);
        EXPECT_EQ(frames[10].connects, 2u) << "the session went on after BYE";
        EXPECT_TRUE(capture.has("said BYE"));
        // The first session's ports were given back.
        std::vector<uint16_t> ports = source->clientPorts(0);
        ASSERT_EQ(ports.size(), 2u) << "a port pair per track";
        for (uint16_t p : ports) {
            EXPECT_EQ(p % 2, 0) << p;
            EXPECT_TRUE(portFree(p) && portFree(static_cast<uint16_t>(p + 1))) << "port " << p << " still bound";
        }
        // The session is kept alive, and the item's end tears it down.
        EXPECT_TRUE(eventually([&] { return source->find(1, "GET_PARAMETER"); }, 5000ms));
        client->close();
        EXPECT_TRUE(eventually([&] { return source->find(1, "TEARDOWN"); }, 5000ms));
        client.reset();
        source.reset();
    }
    EXPECT_EQ(openDescriptors(), descriptors);
}

TEST(ClientUdp, TransportIsSetOnlyToAKnownValueBeforeTheItemIsAdded) {
    EXPECT_EQ(rtspClient_item_transport_set(nullptr, KX_RTSP_TRANSPORT_UDP), 0);
    rtspClient_item *item = rtspClient_item_new_byURL__IO("rtsp://127.0.0.1:9/x", nullptr, nullptr);
    ASSERT_NE(item, nullptr);
    const struct {
        int transport, result;
    } cases[] = {{KX_RTSP_TRANSPORT_TCP, 1}, {KX_RTSP_TRANSPORT_UDP, 1}, {KX_RTSP_TRANSPORT_AUTO, 1}, {3, 0}, {-1, 0}};
    for (const auto &c : cases) EXPECT_EQ(rtspClient_item_transport_set(item, c.transport), c.result) << c.transport;
    rtspClient *client = rtspClient_new__IO("udp-set", nullptr, pthread_self(), nullptr);
    ASSERT_EQ(rtspClient_add_item__OI_2(client, item), 1);
    EXPECT_EQ(rtspClient_item_transport_set(item, KX_RTSP_TRANSPORT_TCP), 0) << "the item is added";
    rtspClient_remove_item__IO_2(client, item);
    EXPECT_EQ(rtspClient_item_transport_set(item, KX_RTSP_TRANSPORT_TCP), 1);
    rtspClient_item_delete__OI(item);
    rtspClient_delete__OI(client);
}

}  // namespace
