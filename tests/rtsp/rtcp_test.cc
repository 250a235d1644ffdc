// RTCP: the NTP time format, building and reading compound packets, and the reception
// statistics a receiver report carries.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rtsp/rtcp.hpp"

using namespace kx::rtcp;
using Bytes = std::vector<uint8_t>;

namespace {

// Parses from a heap block of exactly the datagram's size, so that a read past its end
// shows under AddressSanitizer.
bool parseExact(const Bytes &datagram, Compound *out) {
    auto *copy = new uint8_t[datagram.size() + (datagram.empty() ? 1 : 0)];
    std::copy(datagram.begin(), datagram.end(), copy);
    bool ok = parse(copy, datagram.size(), out);
    delete[] copy;
    return ok;
}

bool parseText(const std::string &packet, Compound *out) { return parseExact(Bytes(packet.begin(), packet.end()), out); }

void expectSameBlock(const ReportBlock &got, const ReportBlock &want) {
    EXPECT_EQ(got.ssrc, want.ssrc);
    EXPECT_EQ(got.fractionLost, want.fractionLost);
    EXPECT_EQ(got.cumulativeLost, want.cumulativeLost);
    EXPECT_EQ(got.highestSeq, want.highestSeq);
    EXPECT_EQ(got.jitter, want.jitter);
    EXPECT_EQ(got.lastSr, want.lastSr);
    EXPECT_EQ(got.delaySinceLastSr, want.delaySinceLastSr);
}

// ---- NTP time ----

TEST(RtcpNtp, Conversions) {
    // 2026-01-01T00:00:00Z.
    EXPECT_EQ(ntpFromUnix(1767225600.0), uint64_t(3976214400u) << 32);
    EXPECT_EQ(ntpFromUnix(1767225600.25), (uint64_t(3976214400u) << 32) | 0x40000000u);
    EXPECT_EQ(ntpFromUnix(0.0), uint64_t(2208988800u) << 32);
    // Before 1970 and past the end of NTP era 0 (2036-02-07T06:28:16Z) it wraps.
    EXPECT_EQ(ntpFromUnix(-1.0), uint64_t(2208988799u) << 32);
    EXPECT_EQ(ntpFromUnix(2085978496.5), 0x80000000u);
    EXPECT_DOUBLE_EQ(unixFromNtp(ntpFromUnix(1767225600.75)), 1767225600.75);
    EXPECT_NEAR(unixFromNtp(ntpFromUnix(1767225600.123456)), 1767225600.123456, 1e-6);
    EXPECT_EQ(ntpMiddle(0x0123456789ABCDEFull), 0x456789ABu);
}

// ---- building and reading ----

TEST(RtcpPacket, SenderReportRoundTrip) {
    SenderInfo info{ntpFromUnix(1767225600.5), 123456, 100, 100000};
    std::string packet = senderReport(0x3A1F5C02, info, "cam@10.0.0.7");
    // SR of 7 words, then an SDES of 6: header, SSRC, item of 14 bytes, end byte, pad.
    ASSERT_EQ(packet.size(), 28u + 24u);
    EXPECT_EQ(Bytes(packet.begin(), packet.begin() + 4), (Bytes{0x80, 200, 0, 6}));
    EXPECT_EQ(Bytes(packet.begin() + 28, packet.begin() + 32), (Bytes{0x81, 202, 0, 5}));

    Compound c;
    ASSERT_TRUE(parseText(packet, &c));
    EXPECT_TRUE(c.hasSender);
    EXPECT_EQ(c.senderSsrc, 0x3A1F5C02u);
    EXPECT_EQ(c.sender.ntp, info.ntp);
    EXPECT_EQ(c.sender.rtpTime, 123456u);
    EXPECT_EQ(c.sender.packets, 100u);
    EXPECT_EQ(c.sender.octets, 100000u);
    EXPECT_TRUE(c.blocks.empty());
    EXPECT_EQ(c.cname, "cam@10.0.0.7");
    EXPECT_TRUE(c.bye.empty());
}

TEST(RtcpPacket, SdesChunkEndsWithZeroOnBoundary) {
    struct Case {
        size_t cnameLength, sdesSize;
    } cases[] = {
        // Header, SSRC, type and length, the text, one zero at least, then to a boundary:
        // 2 ends the text on one and needs a whole word of zeros.
        {0, 12}, {1, 12}, {2, 16}, {5, 16}, {6, 20}, {255, 268}, {300, 268},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cnameLength);
        std::string cname(c.cnameLength, 'x');
        std::string packet = senderReport(1, SenderInfo{}, cname);
        ASSERT_EQ(packet.size(), 28 + c.sdesSize);
        EXPECT_EQ(packet.back(), '\0');
        EXPECT_EQ(static_cast<uint8_t>(packet[28 + 9]), std::min<size_t>(c.cnameLength, 255));
        Compound parsed;
        ASSERT_TRUE(parseText(packet, &parsed));
        EXPECT_EQ(parsed.cname, cname.substr(0, 255));
    }
}

TEST(RtcpPacket, ReceiverReportRoundTrip) {
    ReportBlock a{0x11223344, 64, -2, 65541, 32, 0x37808000, 0x8000};
    ReportBlock b{0x55667788, 255, 7000000, 3, 900, 0, 0};
    // Cumulative loss beyond the 24-bit signed field is clamped.
    ReportBlock low = a, high = b;
    low.cumulativeLost = -10000000;
    high.cumulativeLost = 10000000;
    struct Case {
        std::vector<ReportBlock> sent, read;
    } cases[] = {
        {{a, b}, {a, b}},
        {{low, high},
         {ReportBlock{low.ssrc, 64, -0x800000, 65541, 32, 0x37808000, 0x8000},
          ReportBlock{high.ssrc, 255, 0x7FFFFF, 3, 900, 0, 0}}},
    };
    for (const Case &c : cases) {
        std::string packet = receiverReport(0xCAFE, c.sent, "rx");
        ASSERT_EQ(packet.size(), 8u + 24u * c.sent.size() + 16u);
        EXPECT_EQ(static_cast<uint8_t>(packet[0]), 0x80 | c.sent.size());
        Compound parsed;
        ASSERT_TRUE(parseText(packet, &parsed));
        EXPECT_FALSE(parsed.hasSender);
        EXPECT_EQ(parsed.senderSsrc, 0xCAFEu);
        EXPECT_EQ(parsed.cname, "rx");
        ASSERT_EQ(parsed.blocks.size(), c.read.size());
        for (size_t i = 0; i < c.read.size(); ++i) expectSameBlock(parsed.blocks[i], c.read[i]);
    }
    // At most 31 blocks fit the count.
    Compound many;
    ASSERT_TRUE(parseText(receiverReport(1, std::vector<ReportBlock>(40, a), ""), &many));
    EXPECT_EQ(many.blocks.size(), 31u);
}

TEST(RtcpPacket, ByeRoundTrip) {
    std::string packet = bye(0xDEADBEEF, "tx");
    // An empty RR and the SDES before the BYE.
    ASSERT_EQ(packet.size(), 8u + 16u + 8u);
    EXPECT_EQ(Bytes(packet.end() - 8, packet.end()), (Bytes{0x81, 203, 0, 1, 0xDE, 0xAD, 0xBE, 0xEF}));
    Compound c;
    ASSERT_TRUE(parseText(packet, &c));
    EXPECT_EQ(c.senderSsrc, 0xDEADBEEFu);
    EXPECT_TRUE(c.blocks.empty());
    EXPECT_EQ(c.cname, "tx");
    EXPECT_EQ(c.bye, std::vector<uint32_t>{0xDEADBEEF});
}

// An SR with one report block and an SDES with CNAME and TOOL items, the last packet
// padded, laid out byte by byte as a sender puts it on the wire.
const Bytes kSenderCompound = {
    0x81, 0xC8, 0x00, 0x0C,                          // V=2 RC=1 SR, 12 words follow
    0x3A, 0x1F, 0x5C, 0x02,                          // sender SSRC
    0xED, 0x00, 0x37, 0x80, 0x80, 0x00, 0x00, 0x00,  // NTP 2026-01-01T00:00:00.5Z
    0x00, 0x01, 0xE2, 0x40,                          // RTP time 123456
    0x00, 0x00, 0x00, 0x64,                          // 100 packets
    0x00, 0x01, 0x86, 0xA0,                          // 100000 octets
    0x11, 0x22, 0x33, 0x44,                          // block: source
    0x40, 0xFF, 0xFF, 0xFE,                          // 64/256 lost, -2 in all
    0x00, 0x01, 0x00, 0x05,                          // extended highest sequence 65541
    0x00, 0x00, 0x00, 0x20,                          // jitter 32
    0x37, 0x80, 0x80, 0x00,                          // LSR
    0x00, 0x00, 0x80, 0x00,                          // DLSR 0.5 s
    0xA1, 0xCA, 0x00, 0x08,                          // V=2 P SC=1 SDES, 8 words follow
    0x3A, 0x1F, 0x5C, 0x02,                          // chunk SSRC
    0x01, 0x09, 'u', 's', 'e', 'r', '@', 'h', 'o', 's', 't',       // CNAME
    0x06, 0x09, 'G', 'S', 't', 'r', 'e', 'a', 'm', 'e', 'r',       // TOOL
    0x00, 0x00,                                      // end of items, chunk pad
    0x00, 0x00, 0x00, 0x04,                          // padding, its count last
};

TEST(RtcpPacket, ReadsSenderCompound) {
    Compound c;
    ASSERT_TRUE(parseExact(kSenderCompound, &c));
    EXPECT_TRUE(c.hasSender);
    EXPECT_EQ(c.senderSsrc, 0x3A1F5C02u);
    EXPECT_EQ(c.sender.ntp, ntpFromUnix(1767225600.5));
    EXPECT_EQ(c.sender.rtpTime, 123456u);
    EXPECT_EQ(c.sender.packets, 100u);
    EXPECT_EQ(c.sender.octets, 100000u);
    ASSERT_EQ(c.blocks.size(), 1u);
    expectSameBlock(c.blocks[0], ReportBlock{0x11223344, 64, -2, 65541, 32, 0x37808000, 0x8000});
    EXPECT_EQ(c.cname, "user@host");

    // Leniently, compounds that start with an unknown type (APP, passed over) or a BYE.
    Bytes appFirst = {0x80, 204, 0, 2, 0, 0, 0, 1, 'n', 'a', 'm', 'e'};
    appFirst.insert(appFirst.end(), kSenderCompound.begin() + 52, kSenderCompound.end());
    ASSERT_TRUE(parseExact(appFirst, &c));
    EXPECT_FALSE(c.hasSender);
    EXPECT_TRUE(c.blocks.empty());
    EXPECT_EQ(c.cname, "user@host");
    Bytes byeFirst = {0x82, 203, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2, 4, 'd', 'o', 'n', 'e', 0, 0, 0};
    ASSERT_TRUE(parseExact(byeFirst, &c));
    EXPECT_EQ(c.bye, (std::vector<uint32_t>{1, 2}));
}

TEST(RtcpPacket, ReadsEveryChunkAndReport) {
    const Bytes sdes = {
        0x83, 202, 0, 9,                               // SDES of three chunks
        0, 0, 0, 1, 2, 2, 'a', 'b', 0, 0, 0, 0,        // NAME only, padded
        0, 0, 0, 2, 1, 3, 'o', 'n', 'e', 0, 0, 0,      // the first CNAME
        0, 0, 0, 3, 1, 3, 't', 'w', 'o', 0, 0, 0,      // another
    };
    Bytes compound = kSenderCompound;
    compound[52] = 0x81;  // the SDES not padded now that it is no longer last
    compound[55] = 0x07;
    compound.resize(compound.size() - 4);
    std::string rr = receiverReport(0x99, {ReportBlock{0x55, 1, 2, 3, 4, 5, 6}}, "other");
    compound.insert(compound.end(), rr.begin(), rr.end());
    compound.insert(compound.end(), sdes.begin(), sdes.end());
    Compound c;
    ASSERT_TRUE(parseExact(compound, &c));
    // The SSRC of the first report; the blocks of all, in order; the first CNAME.
    EXPECT_EQ(c.senderSsrc, 0x3A1F5C02u);
    ASSERT_EQ(c.blocks.size(), 2u);
    EXPECT_EQ(c.blocks[0].ssrc, 0x11223344u);
    expectSameBlock(c.blocks[1], ReportBlock{0x55, 1, 2, 3, 4, 5, 6});
    EXPECT_EQ(c.cname, "user@host");
    ASSERT_TRUE(parseExact(sdes, &c));
    EXPECT_EQ(c.cname, "one");
}

TEST(RtcpPacket, RefusesMalformed) {
    Bytes rr = {0x81, 201, 0, 7, 0, 0, 0, 1};  // RR with one block
    rr.resize(32, 0);
    Bytes twoBlocksInOne = rr;
    twoBlocksInOne[0] = 0x82;
    Bytes sdes = {0x81, 202, 0, 2, 0, 0, 0, 1, 1, 2, 'a', 'b'};
    struct Case {
        const char *what;
        Bytes datagram;
    } cases[] = {
        {"empty", {}},
        {"length beyond the datagram", Bytes(rr.begin(), rr.end() - 4)},
        {"report count beyond the packet", twoBlocksInOne},
        {"version 1", {0x40, 201, 0, 1, 0, 0, 0, 1}},
        {"version 0 behind a good one", {0x80, 201, 0, 1, 0, 0, 0, 1, 0x00, 202, 0, 0}},
        {"truncated header", {0x80, 201, 0, 1, 0, 0, 0, 1, 0x80, 202}},
        {"SR shorter than its sender info", {0x80, 200, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"SDES item running past the chunk", {0x81, 202, 0, 2, 0, 0, 0, 1, 1, 50, 'a', 'b'}},
        {"SDES without the end of its items", sdes},
        {"SDES with more chunks than it holds", {0x82, 202, 0, 2, 0, 0, 0, 1, 1, 1, 'a', 0}},
        {"BYE with more sources than it holds", {0x82, 203, 0, 1, 0, 0, 0, 1}},
        {"BYE reason running past the packet", {0x81, 203, 0, 2, 0, 0, 0, 1, 9, 'b', 'y', 'e'}},
        {"padding count 0", {0xA0, 201, 0, 1, 0, 0, 0, 0}},
        {"padding longer than the packet", {0xA0, 201, 0, 1, 0, 0, 0, 9}},
        {"padding that eats the SSRC", {0xA0, 201, 0, 1, 0, 0, 0, 4}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Compound out;
        EXPECT_FALSE(parseExact(c.datagram, &out));
    }
    // The good forms the cases were cut from.
    Compound out;
    EXPECT_TRUE(parseExact(rr, &out));
    EXPECT_TRUE(parseExact(Bytes{0x81, 202, 0, 2, 0, 0, 0, 1, 1, 1, 'a', 0}, &out));
}

// ---- reception statistics ----

// Feeds sequence numbers at 30 packets a second of a 90 kHz clock, without jitter.
ReceptionStats received(const std::vector<uint16_t> &seqs) {
    ReceptionStats s;
    for (uint16_t seq : seqs) s.packet(seq, seq * 3000u, seq / 30.0, 90000);
    return s;
}

std::vector<uint16_t> run(uint16_t from, uint16_t to) {
    std::vector<uint16_t> v;
    for (uint16_t s = from; s != static_cast<uint16_t>(to + 1); ++s) v.push_back(s);
    return v;
}

std::vector<uint16_t> cat(std::vector<uint16_t> a, const std::vector<uint16_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(RtcpReception, Counts) {
    struct Case {
        const char *what;
        std::vector<uint16_t> seqs;
        uint32_t highest;
        uint64_t received;
        int64_t lost;
    } cases[] = {
        {"in order", run(100, 109), 109, 10, 0},
        {"three lost", cat(run(0, 4), run(8, 9)), 9, 7, 3},
        {"reordered", {0, 1, 3, 2, 4}, 4, 5, 0},
        {"late after a gap", {0, 1, 3, 4, 2, 5}, 5, 6, 0},
        {"duplicates counted as received", {0, 1, 1, 2, 2}, 2, 5, -2},
        {"wrap", run(65530, 3), 65536 + 3, 10, 0},
        {"wrap with a loss across it", cat(run(65533, 65534), run(1, 2)), 65536 + 2, 4, 2},
        {"reordered across the wrap", {65534, 0, 65535, 1}, 65536 + 1, 4, 0},
        // One far packet is taken as a stray; a second in order restarts the source.
        {"stray far packet", cat(run(0, 9), {40000, 10}), 10, 11, 0},
        {"restart", cat(run(0, 9), {40000, 40001, 40002}), 40002, 2, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ReceptionStats s = received(c.seqs);
        EXPECT_TRUE(s.started());
        EXPECT_EQ(s.highestSeq(), c.highest);
        EXPECT_EQ(s.received(), c.received);
        EXPECT_EQ(s.lost(), c.lost);
        ReportBlock b = s.block(7, 100.0);
        EXPECT_EQ(b.ssrc, 7u);
        EXPECT_EQ(b.highestSeq, c.highest);
        EXPECT_EQ(b.cumulativeLost, c.lost);
    }
    ReceptionStats none;
    EXPECT_FALSE(none.started());
    EXPECT_EQ(none.lost(), 0);
    ReportBlock b = none.block(7, 1.0);
    EXPECT_EQ(b.cumulativeLost, 0);
    EXPECT_EQ(b.fractionLost, 0);
}

TEST(RtcpReception, FractionLostSinceTheLastBlock) {
    ReceptionStats s;
    auto feed = [&s](const std::vector<uint16_t> &seqs) {
        for (uint16_t seq : seqs) s.packet(seq, 0, 0.0, 0);
    };
    feed(cat(run(0, 3), run(6, 9)));  // 2 of 10 lost
    ReportBlock first = s.block(1, 1.0);
    EXPECT_EQ(first.fractionLost, 2 * 256 / 10);
    EXPECT_EQ(first.cumulativeLost, 2);
    feed(run(10, 19));  // none lost
    ReportBlock second = s.block(1, 2.0);
    EXPECT_EQ(second.fractionLost, 0);
    EXPECT_EQ(second.cumulativeLost, 2);
    feed(cat(run(20, 24), {30, 31, 32, 33, 34, 35, 36, 37, 38, 39}));  // 5 of 20 lost
    ReportBlock third = s.block(1, 3.0);
    EXPECT_EQ(third.fractionLost, 5 * 256 / 20);
    EXPECT_EQ(third.cumulativeLost, 7);
    // Duplicates outnumbering losses in an interval give no fraction, not a negative one.
    feed({40, 40, 40, 42});
    EXPECT_EQ(s.block(1, 4.0).fractionLost, 0);
}

TEST(RtcpReception, Jitter) {
    // A constant delay: no jitter, also across the wrap of the RTP timestamp.
    ReceptionStats steady;
    for (uint32_t i = 0; i < 200; ++i) steady.packet(static_cast<uint16_t>(i), 0xFFFF0000u + i * 3000u, 5.25 + i / 30.0, 90000);
    EXPECT_NEAR(steady.jitterSeconds(), 0.0, 1e-6);
    EXPECT_EQ(steady.block(1, 0.0).jitter, 0u);

    // The delay alternates between 0 and 10 ms: every transit differs by 900 ticks from the
    // one before, and the estimate approaches that.
    ReceptionStats varying;
    for (uint32_t i = 0; i < 400; ++i)
        varying.packet(static_cast<uint16_t>(i), i * 3000u, i / 30.0 + (i % 2 ? 0.01 : 0.0), 90000);
    EXPECT_NEAR(varying.block(1, 0.0).jitter, 900.0, 2.0);
    EXPECT_NEAR(varying.jitterSeconds(), 0.01, 0.0001);

    // The first steps: 900/16, then 900/16 + (900 - 900/16)/16.
    ReceptionStats start;
    start.packet(0, 0, 0.0, 90000);
    start.packet(1, 3000, 1 / 30.0 + 0.01, 90000);
    EXPECT_NEAR(start.jitterSeconds() * 90000, 56.25, 1e-6);
    start.packet(2, 6000, 2 / 30.0, 90000);
    EXPECT_NEAR(start.jitterSeconds() * 90000, 56.25 + (900 - 56.25) / 16, 1e-6);

    // Without a clock rate the jitter is left alone.
    ReceptionStats unclocked;
    for (uint16_t i = 0; i < 10; ++i) unclocked.packet(i, i * 1234u, i * 0.7, 0);
    EXPECT_EQ(unclocked.jitterSeconds(), 0.0);
    EXPECT_EQ(unclocked.block(1, 0.0).jitter, 0u);
}

TEST(RtcpReception, LastSenderReport) {
    ReceptionStats s = received(run(0, 9));
    ReportBlock before = s.block(1, 50.0);
    EXPECT_EQ(before.lastSr, 0u);
    EXPECT_EQ(before.delaySinceLastSr, 0u);
    uint64_t ntp = ntpFromUnix(1767225600.5);
    s.senderReport(ntp, 100.0);
    ReportBlock after = s.block(1, 101.5);
    EXPECT_EQ(after.lastSr, ntpMiddle(ntp));
    EXPECT_EQ(after.lastSr, 0x37808000u);
    EXPECT_EQ(after.delaySinceLastSr, 98304u);  // 1.5 s in 1/65536 s
}

}  // namespace
