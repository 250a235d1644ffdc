// The client's reorder buffer for RTP over UDP: datagrams of one source put back in sequence
// order before they reach the depacketizer, which then sees a stream as TCP delivers it, with
// gaps where packets were lost.
//
// Bounded in packets and in time: a packet is released once every packet before it came, or
// once the buffer holds its maximum, or once it waited the maximum time; whatever was missing
// before it is then lost for good (a later copy is dropped as too late). Duplicates are
// dropped. A jump far from what is expected (3000 or more ahead, or further behind than the
// window and 100) is taken as a restart of the sender (a new stream), after two packets in
// order, as RFC 3550 appendix A.1 does: until then such a packet is held back (it waits like
// the others, and is dropped as late when its successor does not follow it next).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kx::rtsp {

class ReorderBuffer {
public:
    // maxPackets (taken within 1..8192) bounds what waits, maxWait (seconds) how long.
    ReorderBuffer(size_t maxPackets = 64, double maxWait = 0.2);

    // One RTP packet (at least its 12-byte header: others are counted as malformed and
    // dropped) that arrived at now. Packets become ready to take in sequence order.
    void push(const uint8_t *data, size_t size, double now);
    // Releases what waited too long at now (call on every pass, or at nextDeadline()).
    void expire(double now);
    // The next packet ready in order, false when none. Packets are returned whole.
    bool take(std::string *packet);
    // Uptime at which the oldest waiting packet expires, 0 when nothing waits.
    double nextDeadline() const;
    // Forgets everything (a new session).
    void reset();

    uint64_t duplicates() const { return duplicates_; }
    uint64_t late() const { return late_; }        // came after their place was given up
    uint64_t lost() const { return lost_; }        // sequence numbers skipped when released
    uint64_t malformed() const { return malformed_; }
    size_t waiting() const { return count_; }

private:
    struct Slot {
        bool used = false;       // a packet waits here
        bool delivered = false;  // behind expected_: seq was released with its packet
        uint16_t seq = 0;
        double arrival = 0.0;
        std::string bytes;
    };
    Slot &slot(uint16_t seq) { return slots_[seq & mask_]; }
    const Slot &slot(uint16_t seq) const { return slots_[seq & mask_]; }
    void start(uint16_t seq);
    void store(uint16_t seq, std::string &&bytes, double now);
    void advance();
    void releaseInOrder();
    void releaseAll();
    void dropProbe();
    size_t inWindow() const { return count_ - (probing_ ? 1 : 0); }

    size_t maxPackets_;
    double maxWait_;
    // Ring indexed by sequence number modulo its size, a power of two of at least twice the
    // window: the window ahead of expected_ and the history of as many numbers behind it
    // never share a slot, and 16-bit wraps keep the indexes in step.
    std::vector<Slot> slots_;
    uint16_t mask_ = 0;
    std::vector<std::string> ready_;
    size_t readyPos_ = 0;
    bool started_ = false;
    uint16_t expected_ = 0;        // next sequence number to release
    size_t count_ = 0;             // packets held: the window's and a probe
    bool probing_ = false;         // a far packet came: a second in order makes it a restart
    uint16_t probeSeq_ = 0;
    double probeArrival_ = 0.0;
    std::string probe_;
    uint64_t duplicates_ = 0, late_ = 0, lost_ = 0, malformed_ = 0;
};

}  // namespace kx::rtsp
