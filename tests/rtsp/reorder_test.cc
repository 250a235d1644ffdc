// The reorder buffer of RTP over UDP: order restored, gaps given up after the time or the
// room runs out, duplicates and late copies dropped, wraps and sender restarts followed.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rtsp/client/reorder.hpp"

using namespace kx::rtsp;
using Seqs = std::vector<uint16_t>;

namespace {

// A 12-byte RTP header with seq and a payload that names it too.
std::string packet(uint16_t seq) {
    std::string p = {'\x80', '\x60', static_cast<char>(seq >> 8), static_cast<char>(seq & 0xFF)};
    p.append(8, '\0');
    p += "payload " + std::to_string(seq);
    return p;
}

void push(ReorderBuffer &b, uint16_t seq, double now) {
    std::string p = packet(seq);
    b.push(reinterpret_cast<const uint8_t *>(p.data()), p.size(), now);
}

// What is ready, by sequence number; each packet must come back whole.
Seqs takeAll(ReorderBuffer &b) {
    Seqs out;
    std::string p;
    while (b.take(&p)) {
        EXPECT_GE(p.size(), 12u);
        if (p.size() < 12) break;
        uint16_t seq = static_cast<uint16_t>(static_cast<uint8_t>(p[2]) << 8 | static_cast<uint8_t>(p[3]));
        EXPECT_EQ(p, packet(seq));
        out.push_back(seq);
    }
    return out;
}

// Pushes seqs 1 ms apart and takes what is ready after each.
Seqs feed(ReorderBuffer &b, const Seqs &seqs, double start = 0.0) {
    Seqs out;
    double now = start;
    for (uint16_t seq : seqs) {
        push(b, seq, now);
        now += 0.001;
        for (uint16_t s : takeAll(b)) out.push_back(s);
    }
    return out;
}

TEST(Reorder, ArrivalsToOrder) {
    struct Case {
        const char *what;
        Seqs in, out;
        uint64_t duplicates, late, lost;
        size_t waiting;
    } cases[] = {
        {"in order", {1000, 1001, 1002, 1003}, {1000, 1001, 1002, 1003}, 0, 0, 0, 0},
        {"swapped pair", {0, 1, 3, 2, 4}, {0, 1, 2, 3, 4}, 0, 0, 0, 0},
        {"reversed run", {0, 4, 3, 2, 1}, {0, 1, 2, 3, 4}, 0, 0, 0, 0},
        {"gap waits", {0, 2, 3}, {0}, 0, 0, 0, 2},
        {"duplicate released", {0, 1, 1, 2}, {0, 1, 2}, 1, 0, 0, 0},
        {"duplicate waiting", {0, 2, 2, 1}, {0, 1, 2}, 1, 0, 0, 0},
        {"behind the start", {10, 9, 11}, {10, 11}, 0, 1, 0, 0},
        {"wrap", {65533, 65534, 65535, 0, 1}, {65533, 65534, 65535, 0, 1}, 0, 0, 0, 0},
        {"reordered across the wrap", {65534, 0, 65535, 1}, {65534, 65535, 0, 1}, 0, 0, 0, 0},
        // A gap of 63 still fits the window of 64; one of 64 gives up its first number.
        {"widest gap waits", {0, 64}, {0}, 0, 0, 0, 1},
        {"gap beyond the window", {0, 65}, {0}, 0, 0, 1, 1},
        {"gap beyond the window keeps what fits", {0, 2, 66}, {0, 2}, 0, 0, 1, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ReorderBuffer b(64, 0.2);
        EXPECT_EQ(feed(b, c.in), c.out);
        EXPECT_EQ(b.duplicates(), c.duplicates);
        EXPECT_EQ(b.late(), c.late);
        EXPECT_EQ(b.lost(), c.lost);
        EXPECT_EQ(b.waiting(), c.waiting);
        EXPECT_EQ(b.malformed(), 0u);
    }
}

TEST(Reorder, GapGivenUpAfterTheWait) {
    ReorderBuffer b(64, 0.2);
    push(b, 0, 0.0);
    push(b, 3, 0.06);
    push(b, 2, 0.05);
    push(b, 5, 0.30);
    EXPECT_EQ(takeAll(b), Seqs{0});
    EXPECT_DOUBLE_EQ(b.nextDeadline(), 0.25);
    b.expire(0.2499);
    EXPECT_EQ(takeAll(b), Seqs{});
    // 2 and 3 waited long enough: 1 is given up; 4 is still awaited before 5.
    b.expire(0.27);
    EXPECT_EQ(takeAll(b), (Seqs{2, 3}));
    EXPECT_EQ(b.lost(), 1u);
    EXPECT_EQ(b.waiting(), 1u);
    EXPECT_DOUBLE_EQ(b.nextDeadline(), 0.5);
    // The missing one comes too late; 4 in time.
    push(b, 1, 0.3);
    push(b, 4, 0.3);
    EXPECT_EQ(takeAll(b), (Seqs{4, 5}));
    EXPECT_EQ(b.late(), 1u);
    EXPECT_EQ(b.lost(), 1u);
    EXPECT_EQ(b.waiting(), 0u);
    EXPECT_EQ(b.nextDeadline(), 0.0);

    // Everything up to the furthest packet that waited long enough goes, what came later too.
    ReorderBuffer c(64, 0.2);
    push(c, 0, 0.0);
    push(c, 2, 0.01);
    push(c, 5, 0.02);
    push(c, 4, 0.1);
    push(c, 7, 0.1);
    c.expire(0.225);
    EXPECT_EQ(takeAll(c), (Seqs{0, 2, 4, 5}));
    EXPECT_EQ(c.lost(), 2u);
    EXPECT_EQ(c.waiting(), 1u);
}

TEST(Reorder, GapGivenUpWhenTheWindowFills) {
    ReorderBuffer b(4, 10.0);
    EXPECT_EQ(feed(b, {0, 2, 3, 4}), Seqs{0});
    EXPECT_EQ(b.waiting(), 3u);
    // 5 would be the fifth number of the window after 0: 1 is given up.
    EXPECT_EQ(feed(b, {5}), (Seqs{2, 3, 4, 5}));
    EXPECT_EQ(b.lost(), 1u);
    EXPECT_EQ(b.waiting(), 0u);
    // A packet far beyond the window (but not a restart) releases and skips alike: 6 and
    // 9..16 are given up, 20 waits at the window's end.
    EXPECT_EQ(feed(b, {7, 8, 20}), (Seqs{7, 8}));
    EXPECT_EQ(b.lost(), 1u + 1u + 8u);
    EXPECT_EQ(b.waiting(), 1u);
    EXPECT_EQ(feed(b, {21}), (Seqs{}));
    EXPECT_EQ(b.lost(), 11u);
    b.expire(100.0);
    EXPECT_EQ(takeAll(b), (Seqs{20, 21}));
    EXPECT_EQ(b.lost(), 13u);
}

TEST(Reorder, SenderRestarts) {
    struct Case {
        const char *what;
        Seqs in, out;
        uint64_t late, lost;
    } cases[] = {
        {"jump ahead, two in order", {100, 101, 102, 20102, 20103, 20104}, {100, 101, 102, 20102, 20103, 20104}, 0, 0},
        {"jump back, two in order", {5000, 5001, 7, 8, 9}, {5000, 5001, 7, 8, 9}, 0, 0},
        // What waited is released first, its gaps counted lost.
        {"with packets waiting", {100, 102, 104, 20000, 20001}, {100, 102, 104, 20000, 20001}, 0, 2},
        // One far packet between packets of the stream is dropped.
        {"stray far packet", {100, 101, 30000, 102, 103}, {100, 101, 102, 103}, 1, 0},
        {"two far packets not in order", {100, 30000, 30002, 101}, {100, 101}, 2, 0},
        // Up to 100 behind is late reordering, not a restart, though beyond the window.
        {"late pair within 100", {200, 201, 202, 203, 120, 121, 204}, {200, 201, 202, 203, 204}, 2, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ReorderBuffer b(64, 0.2);
        EXPECT_EQ(feed(b, c.in), c.out);
        EXPECT_EQ(b.late(), c.late);
        EXPECT_EQ(b.lost(), c.lost);
        EXPECT_EQ(b.waiting(), 0u);
    }

    // A far packet waits for its successor no longer than the others.
    ReorderBuffer b(64, 0.2);
    feed(b, {100, 101}, 1.0);
    push(b, 40000, 2.0);
    EXPECT_EQ(b.waiting(), 1u);
    EXPECT_DOUBLE_EQ(b.nextDeadline(), 2.2);
    b.expire(2.25);
    EXPECT_EQ(b.waiting(), 0u);
    EXPECT_EQ(b.late(), 1u);
    EXPECT_EQ(feed(b, {102}, 2.3), Seqs{102});
}

TEST(Reorder, MalformedAndReset) {
    ReorderBuffer b(64, 0.2);
    std::string p = packet(7);
    b.push(reinterpret_cast<const uint8_t *>(p.data()), 11, 0.0);
    b.push(nullptr, 0, 0.0);
    EXPECT_EQ(b.malformed(), 2u);
    EXPECT_EQ(takeAll(b), Seqs{});
    EXPECT_EQ(b.waiting(), 0u);
    // The shortest packet is the header alone.
    b.push(reinterpret_cast<const uint8_t *>(p.data()), 12, 0.0);
    std::string whole;
    ASSERT_TRUE(b.take(&whole));
    EXPECT_EQ(whole, p.substr(0, 12));

    feed(b, {9, 10});
    EXPECT_EQ(b.waiting(), 2u);
    b.reset();
    EXPECT_EQ(b.waiting(), 0u);
    EXPECT_EQ(b.malformed(), 0u);
    EXPECT_EQ(b.nextDeadline(), 0.0);
    // A new session starts wherever its first packet is.
    EXPECT_EQ(feed(b, {500, 501}), (Seqs{500, 501}));
}

}  // namespace
