// Fuzzes the reading of RTCP compound packets. What was read is built again (an SR with the
// sender info, an RR with the report blocks, a BYE) and must read back the same.
#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/check.hpp"
#include "rtsp/rtcp.hpp"

using namespace kx::rtcp;
using kxfuzz::check;

namespace {

// Any built packet the reader refuses fails the run, so everything built here must be readable.
Compound reread(const std::string &packet) {
    Compound c;
    check(parse(reinterpret_cast<const uint8_t *>(packet.data()), packet.size(), &c), "a built packet refused");
    return c;
}

bool sameBlock(const ReportBlock &a, const ReportBlock &b) {
    return a.ssrc == b.ssrc && a.fractionLost == b.fractionLost && a.cumulativeLost == b.cumulativeLost &&
           a.highestSeq == b.highestSeq && a.jitter == b.jitter && a.lastSr == b.lastSr &&
           a.delaySinceLastSr == b.delaySinceLastSr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Compound c;
    if (!parse(data, size, &c)) return 0;
    // An accepted compound must consist of whole 32-bit words.
    check(size >= 4 && size % 4 == 0, "a compound not made of words");
    check(c.cname.size() <= 255, "CNAME longer than its item");
    // A report block takes 24 bytes and each BYE source 4, so neither count can exceed what the
    // packet could hold.
    check(c.blocks.size() * 24 <= size && c.bye.size() * 4 <= size, "more read than there was");
    for (const ReportBlock &b : c.blocks)
        check(b.cumulativeLost >= -0x800000 && b.cumulativeLost <= 0x7FFFFF, "loss beyond 24 bits");

    if (c.hasSender) {
        Compound sr = reread(senderReport(c.senderSsrc, c.sender, c.cname));
        check(sr.hasSender && sr.senderSsrc == c.senderSsrc && sr.sender.ntp == c.sender.ntp &&
                  sr.sender.rtpTime == c.sender.rtpTime && sr.sender.packets == c.sender.packets &&
                  sr.sender.octets == c.sender.octets,
              "sender info changed");
        check(sr.cname == c.cname && sr.blocks.empty() && sr.bye.empty(), "SR changed");
    }
    // At most 31 blocks are rebuilt, as an RTCP report count is a 5-bit field.
    std::vector<ReportBlock> blocks(c.blocks.begin(), c.blocks.begin() + std::min<size_t>(c.blocks.size(), 31));
    Compound rr = reread(receiverReport(c.senderSsrc, blocks, c.cname));
    check(!rr.hasSender && rr.senderSsrc == c.senderSsrc && rr.cname == c.cname, "RR changed");
    check(rr.blocks.size() == blocks.size(), "report blocks lost");
    for (size_t i = 0; i < blocks.size(); ++i) check(sameBlock(rr.blocks[i], blocks[i]), "report block changed");

    // The leaving source is the first BYE source, or the sender's SSRC when the compound held no
    // BYE.
    uint32_t leaving = c.bye.empty() ? c.senderSsrc : c.bye.front();
    Compound bye = reread(kx::rtcp::bye(leaving, c.cname));
    check(bye.bye.size() == 1 && bye.bye[0] == leaving && bye.cname == c.cname, "BYE changed");
    return 0;
}
