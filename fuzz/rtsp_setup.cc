// Fuzzes SETUP's choice of transport: the input's first byte says what the server offers
// (a UDP pair, a multicast group, TLS, a demand item), each further line is the Transport
// header of one SETUP (of track 0, 1 or 2 in turn; 0 and 1 are described), then PLAY and a
// key frame. Every answer is 200 with one transport that is the first the client listed that
// the server can give (interleaved on the track's channels, the client's own UDP ports with
// the server's pair, or the item's group), 461 when none, or 404 for the undescribed track;
// every track of a session travels the same way, and the Session header of a session outside
// the connection carries its timeout. The whole input also goes through the pool's framer
// with RTSP's interleaved blocks on: each block comes whole, with header length 0.
#include <arpa/inet.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/check.hpp"
#include "rtsp/transport.hpp"
#include "serve/framer.hpp"
#include "serve/rtsp_protocol.hpp"

using namespace kx::rtspserve;
using kxfuzz::check;

namespace {

constexpr uint16_t kUdpPort = 6970;
constexpr uint16_t kGroupPort = 5100;

struct Offers : Resolver {
    int item = 0;
    bool demand = false, udp = false, group = false;
    Target resolve(const Request &) override { return {demand ? Target::demand : Target::live, &item, 0}; }
    uint16_t udpPort() override { return udp ? kUdpPort : 0; }
    bool multicastGroup(void *p, MulticastGroup *out) override {
        check(p == &item, "group of another item");
        if (!group) return false;
        out->ipv4 = htonl(0xEFFF0001);
        out->port = kGroupPort;
        out->ttl = 3;
        return true;
    }
};

// The way a transport alternative travels, when the server can give it to this session.
bool acceptable(const kx::rtsp::Transport &t, const Offers &o, bool secure, bool first, Delivery session,
                Delivery *way) {
    *way = t.lower == kx::rtsp::Transport::tcp ? Delivery::interleaved
           : t.multicast                       ? Delivery::multicast
                                               : Delivery::udp;
    if (!first && *way != session) return false;
    if (*way == Delivery::udp)
        return !secure && o.udp && t.hasClientPort && t.clientPort[0] != 0 && t.clientPort[1] != 0;
    if (*way == Delivery::multicast) return !secure && !o.demand && o.group;
    return true;
}

std::string header(const std::string &answer, const char *name) {
    const size_t at = answer.find(std::string("\r\n") + name + ": ");
    if (at == std::string::npos) return {};
    const size_t from = at + strlen(name) + 4;
    return answer.substr(from, answer.find("\r\n", from) - from);
}

void framing(const uint8_t *data, size_t size) {
    kx::pool::Limits limits;
    limits.maxHeader = 4096;
    limits.maxContent = 65536;
    limits.interleaved = true;
    kx::pool::HttpFramer framer(limits);
    kx::pool::Messages messages;
    framer.feed(data, size, messages);
    for (kx_String *s : messages) {
        uint32_t head;
        memcpy(&head, s->buffer + s->lenth + 1, 4);
        if (head == 0) {
            check(s->lenth >= 4 && s->buffer[0] == '$', "a block that is not one");
            check(s->lenth == 4 + ((uint8_t(s->buffer[2]) << 8) | uint8_t(s->buffer[3])), "a block cut wrong");
        } else {
            check(head >= 4 && memcmp(s->buffer + head - 4, "\r\n\r\n", 4) == 0, "a header not ended");
        }
        kx_String_delete__OI(s);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    framing(data, size);
    if (size == 0) return 0;
    Offers offers;
    const uint8_t flags = data[0];
    offers.udp = (flags & 1) != 0;
    offers.group = (flags & 2) != 0;
    offers.demand = (flags & 4) != 0;
    const bool secure = (flags & 8) != 0;
    const std::string input(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::vector<std::string> lines;
    for (size_t at = 0; at <= input.size() && lines.size() < 16;) {
        const size_t end = std::min(input.find('\n', at), input.size());
        lines.push_back(input.substr(at, end - at));
        at = end + 1;
    }

    Connection conn(0x0100007F, 40000, 8554);
    conn.setSecure(secure);
    auto send = [&](const std::string &m) { return conn.handle(m, m.size(), offers); };
    Outcome o = send("DESCRIBE rtsp://h/cam RTSP/1.0\r\nCSeq: 1\r\n\r\n");
    check(o.described, "not described");
    conn.describeAnswer("v=0\r\na=control:track0\r\na=control:track1\r\n");
    Delivery session = Delivery::interleaved;
    uint32_t cseq = 2;
    for (size_t i = 0; i < lines.size(); ++i) {
        // A header value holds no line break: one line is one value.
        std::string value = lines[i];
        value.erase(std::remove(value.begin(), value.end(), '\r'), value.end());
        const int track = static_cast<int>(i % 3);
        const uint32_t before = conn.setupMask();
        const std::string setup = "SETUP rtsp://h/cam/track" + std::to_string(track) + " RTSP/1.0\r\nCSeq: " +
                                  std::to_string(cseq++) + "\r\nTransport: " + value + "\r\n\r\n";
        Request r;
        check(parseRequest(setup, setup.size(), &r) == kParsed, "SETUP not parsed");
        o = send(setup);
        check(!o.close, "SETUP closed the connection");
        // What the engine should have chosen, from the header as it reads it.
        const std::vector<kx::rtsp::Transport> offered = kx::rtsp::parseTransports(r.transport);
        const kx::rtsp::Transport *chosen = nullptr;
        Delivery way = Delivery::interleaved;
        for (const kx::rtsp::Transport &t : offered)
            if (acceptable(t, offers, secure, before == 0, session, &way)) {
                chosen = &t;
                break;
            }
        const uint16_t status = answerStatus(o.reply);
        if (chosen == nullptr) {
            check(status == 461 && conn.setupMask() == before, "nothing acceptable, yet not 461");
            continue;
        }
        if (track == 2) {
            check(status == 404 && conn.setupMask() == before, "an undescribed track set up");
            continue;
        }
        check(status == 200 && o.setupTrack == track, "an acceptable transport refused");
        check(conn.setupMask() == (before | (1u << track)), "the track not set up");
        check(conn.delivery() == way, "another way than the client's first acceptable one");
        session = way;
        const std::string sessionHeader = header(o.reply, "Session");
        check((sessionHeader.find(";timeout=60") != std::string::npos) == (way != Delivery::interleaved),
              "the timeout told wrong");
        const std::vector<kx::rtsp::Transport> answered = kx::rtsp::parseTransports(header(o.reply, "Transport"));
        check(answered.size() == 1, "the answer's transport does not read back");
        const kx::rtsp::Transport &a = answered[0];
        if (way == Delivery::interleaved) {
            check(a.lower == kx::rtsp::Transport::tcp && a.hasInterleaved && a.interleaved[0] == 2 * track &&
                      a.interleaved[1] == 2 * track + 1,
                  "interleaved channels");
        } else if (way == Delivery::udp) {
            check(!a.multicast && a.hasClientPort && a.clientPort[0] == chosen->clientPort[0] &&
                      a.clientPort[1] == chosen->clientPort[1] && a.serverPort[0] == kUdpPort &&
                      a.serverPort[1] == kUdpPort + 1 && conn.clientPort(track, true) == chosen->clientPort[1],
                  "UDP ports");
        } else {
            check(a.multicast && a.destination == "239.255.0.1" && a.hasPort && a.port[0] == kGroupPort + 2 * track &&
                      a.hasTtl && a.ttl == 3,
                  "multicast group");
        }
    }
    if (conn.setupMask() == 0) return 0;
    o = send("PLAY rtsp://h/cam RTSP/1.0\r\nCSeq: " + std::to_string(cseq++) + "\r\n\r\n");
    check(o.play, "PLAY not taken");
    for (uint8_t t = 0; t < 2; ++t) {
        const Offer offer = conn.offer({t, t == 0, true, 1.0, 10, 900}, "pk", 0, 0);
        if (offer != Offer::start) continue;
        std::string held;
        const std::string answer = conn.takeStart(&held);
        check(
            (header(answer, "Session").find(";timeout=60") != std::string::npos) == (session != Delivery::interleaved),
            "PLAY's timeout told wrong");
        check(!held.empty(), "held packets lost");
    }
    return 0;
}
