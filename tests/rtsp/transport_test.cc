// The Transport header: clients' and servers' texts to fields, and fields back to text.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rtsp/transport.hpp"

using namespace kx::rtsp;

namespace {

// Every field of an alternative, written out here rather than with formatTransport, so
// that the parser is checked against the test's own reading.
std::string fields(const Transport &t) {
    // Each text starts with the lower transport and the delivery mode, then the fields in one
    // fixed order, so two alternatives with equal fields compare equal whatever order their header
    // named them in; the multicast case names destination before port yet expects port first.
    std::string s = t.lower == Transport::tcp ? "tcp" : "udp";
    s += t.multicast ? " multicast" : " unicast";
    // Writes a pair only when its flag is set, so a pair whose flag is off never shows even if its
    // numbers are set, and one whose flag is on shows even when both numbers are zero.
    auto pair = [&s](const char *name, bool has, unsigned a, unsigned b) {
        if (has) s += " " + std::string(name) + "=" + std::to_string(a) + "-" + std::to_string(b);
    };
    pair("interleaved", t.hasInterleaved, t.interleaved[0], t.interleaved[1]);
    pair("client", t.hasClientPort, t.clientPort[0], t.clientPort[1]);
    pair("server", t.hasServerPort, t.serverPort[0], t.serverPort[1]);
    pair("port", t.hasPort, t.port[0], t.port[1]);
    // An empty destination or source counts as absent, so the case with a bare destination
    // parameter reads as plain udp unicast.
    if (!t.destination.empty()) s += " destination=" + t.destination;
    if (!t.source.empty()) s += " source=" + t.source;
    if (t.hasTtl) s += " ttl=" + std::to_string(t.ttl);
    // The ssrc is written in decimal while headers carry it in hex: 0000ABcd becomes 43981 and
    // FFFFFFFF becomes 4294967295.
    if (t.hasSsrc) s += " ssrc=" + std::to_string(t.ssrc);
    return s;
}

// Keeps parseTransports' order of alternatives; a dropped alternative leaves no entry, so an empty
// vector means every alternative was refused.
std::vector<std::string> parsed(const std::string &header) {
    std::vector<std::string> out;
    for (const Transport &t : parseTransports(header)) out.push_back(fields(t));
    return out;
}

using Alternatives = std::vector<std::string>;

TEST(Transport, ParsesWhatPeersSend) {
    struct Case {
        const char *header;
        Alternatives want;
    } cases[] = {
        // FFmpeg over UDP.
        {"RTP/AVP/UDP;unicast;client_port=16384-16385", {"udp unicast client=16384-16385"}},
        // GStreamer offers UDP and TCP in one header, in its order of preference.
        {"RTP/AVP;unicast;client_port=5000-5001,RTP/AVP/TCP;unicast;interleaved=0-1",
         {"udp unicast client=5000-5001", "tcp unicast interleaved=0-1"}},
        // VLC names the mode, which is passed over.
        {"RTP/AVP;unicast;client_port=6970-6971;mode=play", {"udp unicast client=6970-6971"}},
        {"RTP/AVP;multicast;destination=239.1.2.3;port=5000-5001;ttl=1",
         {"udp multicast port=5000-5001 destination=239.1.2.3 ttl=1"}},
        {"RTP/AVP/TCP;interleaved=4-5", {"tcp unicast interleaved=4-5"}},
        // A server's answer.
        {"RTP/AVP;unicast;client_port=5000-5001;server_port=6970-6971;ssrc=0000ABcd;source=10.0.0.7",
         {"udp unicast client=5000-5001 server=6970-6971 source=10.0.0.7 ssrc=43981"}},
        // Case, blanks around separators, quotes, single numbers for a pair, odd pairs.
        {" rtp/avp/tcp ; UNICAST ; Interleaved = 7 ", {"tcp unicast interleaved=7-8"}},
        {"RTP/AVP;multicast;destination=\"232.0.0.9\";port=7000;TTL=255;mode=\"PLAY\"",
         {"udp multicast port=7000-7001 destination=232.0.0.9 ttl=255"}},
        {"RTP/AVP;unicast;client_port=5001-5000", {"udp unicast client=5001-5000"}},
        {"RTP/AVP;unicast;client_port=65534;ssrc=FFFFFFFF", {"udp unicast client=65534-65535 ssrc=4294967295"}},
        {"RTP/AVP;unicast;destination;mode=record", {"udp unicast"}},
        // Malformed or foreign alternatives among good ones are left out.
        {"RTP/AVP;unicast;client_port=0-1,RTP/AVP/TCP;interleaved=0-1", {"tcp unicast interleaved=0-1"}},
        {"RTP/SAVP;unicast;client_port=5000-5001,RAW/RAW/UDP;unicast;client_port=5000,"
         "RTP/AVP;unicast;client_port=5002-5003",
         {"udp unicast client=5002-5003"}},
        {"RTP/AVP;unicast;client_port=70000-70001,RTP/AVP;unicast;client_port=5000-500x,"
         "RTP/AVP;unicast;client_port=65535,RTP/AVP;unicast;client_port=-5001,RTP/AVP;unicast;client_port=",
         {}},
        {"RTP/AVP/TCP;interleaved=255,RTP/AVP/TCP;interleaved=254-256,RTP/AVP/TCP;interleaved=a-b", {}},
        {"RTP/AVP;multicast;ttl=256,RTP/AVP;unicast;ssrc=123456789,RTP/AVP;unicast;ssrc=12G4,RTP/AVP;unicast=1", {}},
        {"RTP/AVP;multicast;destination=\"239.1.2.3,RTP/AVP;multicast;destination=a\"b", {}},
        {"RTP/AVP;multicast;destination=239.1.2.3\r\nX-Evil: 1", {}},
        {"", {}},
        {"RTP/AVP/TCP", {"tcp unicast"}},
    };
    for (const Case &c : cases) {
        // Puts the header into every failure message, since the loop walks many headers.
        SCOPED_TRACE(c.header);
        EXPECT_EQ(parsed(c.header), c.want);
    }
}

TEST(Transport, FormatsAndReadsBack) {
    Transport answer;
    answer.hasClientPort = true;
    answer.clientPort[0] = 5000;
    answer.clientPort[1] = 5001;
    answer.hasServerPort = true;
    answer.serverPort[0] = 6970;
    answer.serverPort[1] = 6971;
    answer.hasSsrc = true;
    answer.ssrc = 0xABCD;

    // Only the flag is set; the expected interleaved=0-1 shows the channels a fresh Transport
    // starts with, and the answer case's RTP/AVP;unicast shows udp and unicast are the defaults.
    Transport tcp;
    tcp.lower = Transport::tcp;
    tcp.hasInterleaved = true;

    Transport group;
    group.multicast = true;
    group.destination = "239.1.2.3";
    group.hasPort = true;
    group.port[0] = 5000;
    group.port[1] = 5001;
    group.hasTtl = true;
    group.ttl = 1;

    // A name with a blank and separators travels in quotes.
    Transport quoted = group;
    // The semicolon and comma would otherwise end the parameter and the alternative; the expected
    // text quotes the whole value and reading it back must return it unsplit.
    quoted.destination = "group a;b,c";
    quoted.source = "10.0.0.7";

    struct Case {
        // A reference is enough: the Transports above outlive the array.
        const Transport &t;
        const char *text;
    } cases[] = {
        {answer, "RTP/AVP;unicast;client_port=5000-5001;server_port=6970-6971;ssrc=0000ABCD"},
        {tcp, "RTP/AVP/TCP;unicast;interleaved=0-1"},
        {group, "RTP/AVP;multicast;destination=239.1.2.3;port=5000-5001;ttl=1"},
        {quoted, "RTP/AVP;multicast;destination=\"group a;b,c\";source=10.0.0.7;port=5000-5001;ttl=1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // The expected texts also fix the order formatTransport writes: destination, source, port,
        // ttl, and ssrc as eight upper-case hex digits with leading zeros.
        EXPECT_EQ(formatTransport(c.t), c.text);
        // Reading the formatted text back must give exactly one alternative with the same fields,
        // so every field the formatter writes the parser must also take.
        EXPECT_EQ(parsed(c.text), Alternatives{fields(c.t)});
    }
}

}  // namespace
