// Fuzzes the reorder buffer of RTP over UDP. The input chooses the window and the wait, then
// drives pushes (sequence numbers near the last or anywhere, short packets), expiry and takes,
// with time moving on. Checked: every packet comes out at most once and whole, nothing waits
// beyond the window, each packet pushed is accounted for (taken, waiting, duplicate, late or
// malformed), order breaks only where a restart could be, the lost count matches the gaps
// between packets taken, and expiring at the next deadline releases something.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz/check.hpp"
#include "rtsp/client/reorder.hpp"

using kx::rtsp::ReorderBuffer;
using kxfuzz::check;

namespace {

struct Harness {
    ReorderBuffer buffer;
    size_t maxPackets;
    std::vector<uint16_t> pushedSeq;   // by push id
    std::vector<bool> taken;           // by push id
    uint64_t valid = 0, malformed = 0, takenCount = 0;
    bool hasPrevPush = false, hasLast = false;
    uint16_t prevPush = 0, last = 0;
    uint64_t pairs = 0, breaks = 0;     // pushes right after their predecessor; order breaks
    uint64_t gapsAll = 0, gapsSure = 0; // numbers skipped between takes: all, surely one stream

    Harness(size_t window, double wait) : buffer(window, wait), maxPackets(window) {}

    void push(uint16_t seq, double now) {
        uint8_t p[16] = {0x80, 96, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
        uint32_t id = static_cast<uint32_t>(pushedSeq.size());
        memcpy(p + 12, &id, 4);
        pushedSeq.push_back(seq);
        taken.push_back(false);
        ++valid;
        if (hasPrevPush && seq == static_cast<uint16_t>(prevPush + 1)) ++pairs;
        hasPrevPush = true;
        prevPush = seq;
        buffer.push(p, sizeof p, now);
    }

    bool takeOne() {
        std::string p;
        if (!buffer.take(&p)) return false;
        check(p.size() == 16, "a packet not whole");
        uint32_t id;
        memcpy(&id, p.data() + 12, 4);
        check(id < pushedSeq.size() && !taken[id], "a packet never pushed or taken twice");
        taken[id] = true;
        ++takenCount;
        uint16_t seq = static_cast<uint16_t>(static_cast<uint8_t>(p[2]) << 8 | static_cast<uint8_t>(p[3]));
        check(seq == pushedSeq[id], "a packet changed");
        if (hasLast) {
            int diff = static_cast<int16_t>(seq - last);
            if (diff <= 0) {
                ++breaks;
                check(breaks <= pairs, "out of order without a restart");
            } else {
                gapsAll += static_cast<uint64_t>(diff - 1);
                if (diff <= 3000 - static_cast<int>(maxPackets)) gapsSure += static_cast<uint64_t>(diff - 1);
            }
        }
        hasLast = true;
        last = seq;
        return true;
    }

    void drain() {
        while (takeOne()) {
        }
        check(valid == takenCount + buffer.waiting() + buffer.duplicates() + buffer.late(), "a packet unaccounted for");
        check(malformed == buffer.malformed(), "malformed count");
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    const size_t window = data[0] % 64 + 1;
    const double wait = data[1] / 100.0;
    Harness h(window, wait);
    double now = 1.0;
    uint16_t seq = 0;
    for (size_t i = 2; i + 4 <= size; i += 4) {
        const uint8_t op = data[i], a = data[i + 1], b = data[i + 2], c = data[i + 3];
        now += c / 1000.0;
        switch (op & 7) {
        case 0:
        case 1:
        case 2:
        case 3:
            seq = static_cast<uint16_t>(seq + static_cast<int8_t>(a));
            h.push(seq, now);
            break;
        case 4:
            seq = static_cast<uint16_t>(a << 8 | b);
            h.push(seq, now);
            break;
        case 5: {
            uint8_t shortPacket[12] = {0x80, 96, a, b};
            h.buffer.push(shortPacket, a % 12, now);
            ++h.malformed;
            break;
        }
        case 6: {
            double deadline = h.buffer.nextDeadline();
            check((deadline == 0.0) == (h.buffer.waiting() == 0), "a deadline without a waiting packet");
            if (deadline != 0.0) {
                size_t before = h.buffer.waiting();
                h.buffer.expire(deadline);
                check(h.buffer.waiting() < before, "nothing released at the deadline");
            }
            break;
        }
        default:
            for (unsigned k = 0; k < a % 8; ++k) h.takeOne();
            if (b & 1) h.buffer.expire(now);
            if (b & 2) h.drain();
            break;
        }
        check(h.buffer.waiting() <= window, "more waiting than the window");
    }
    h.drain();
    h.buffer.expire(now + 1e6);
    h.drain();
    check(h.buffer.waiting() == 0 && h.buffer.nextDeadline() == 0.0, "packets left after every wait ran out");
    check(h.buffer.lost() <= h.gapsAll && h.buffer.lost() >= h.gapsSure, "lost count against the gaps");
    return 0;
}
