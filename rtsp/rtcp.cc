#include "rtsp/rtcp.hpp"

#include <algorithm>
#include <cmath>

#include "core/bytereader.hpp"

namespace kx::rtcp {

namespace {

constexpr uint64_t kNtpUnixOffset = 2208988800u;  // seconds from 1900 to 1970
constexpr double kTwo32 = 4294967296.0;

enum : uint8_t { kSr = 200, kRr = 201, kSdes = 202, kBye = 203 };
enum : uint8_t { kEnd = 0, kCname = 1 };

void put8(std::string &out, unsigned v) { out += static_cast<char>(v & 0xFF); }
void put16(std::string &out, unsigned v) {
    put8(out, v >> 8);
    put8(out, v);
}
void put32(std::string &out, uint32_t v) {
    put16(out, v >> 16);
    put16(out, v & 0xFFFF);
}

// A packet header whose length is filled in by finish() once the body is written.
size_t begin(std::string &out, unsigned count, uint8_t type) {
    size_t at = out.size();
    put8(out, 0x80 | (count & 0x1F));
    put8(out, type);
    put16(out, 0);
    return at;
}
void finish(std::string &out, size_t at) {
    size_t words = (out.size() - at) / 4 - 1;
    out[at + 2] = static_cast<char>(words >> 8);
    out[at + 3] = static_cast<char>(words & 0xFF);
}

void sdes(std::string &out, uint32_t ssrc, std::string_view cname) {
    cname = cname.substr(0, 255);
    size_t at = begin(out, 1, kSdes);
    put32(out, ssrc);
    put8(out, kCname);
    put8(out, static_cast<unsigned>(cname.size()));
    out.append(cname);
    // The item list ends with at least one zero byte, the chunk on a 32-bit boundary.
    do put8(out, kEnd);
    while (out.size() % 4 != 0);
    finish(out, at);
}

void emptyReceiverReport(std::string &out, uint32_t ssrc) {
    size_t at = begin(out, 0, kRr);
    put32(out, ssrc);
    finish(out, at);
}

void putBlock(std::string &out, const ReportBlock &b) {
    int32_t lost = std::clamp<int32_t>(b.cumulativeLost, -0x800000, 0x7FFFFF);
    put32(out, b.ssrc);
    put32(out, (uint32_t(b.fractionLost) << 24) | (static_cast<uint32_t>(lost) & 0xFFFFFF));
    put32(out, b.highestSeq);
    put32(out, b.jitter);
    put32(out, b.lastSr);
    put32(out, b.delaySinceLastSr);
}

bool readBlock(ByteReader &r, ReportBlock *b) {
    uint32_t lost;
    if (!r.be32(&b->ssrc) || !r.u8(&b->fractionLost) || !r.be24(&lost) || !r.be32(&b->highestSeq) ||
        !r.be32(&b->jitter) || !r.be32(&b->lastSr) || !r.be32(&b->delaySinceLastSr))
        return false;
    b->cumulativeLost = (lost & 0x800000) ? static_cast<int32_t>(lost) - 0x1000000 : static_cast<int32_t>(lost);
    return true;
}

// SR or RR body (behind the header): the sender's SSRC, the sender info of an SR, then count
// report blocks, which must fit; whatever follows them (profile extensions) is passed over.
bool readReport(ByteReader body, unsigned count, bool sender, bool first, Compound *out) {
    uint32_t ssrc;
    if (!body.be32(&ssrc)) return false;
    if (first) out->senderSsrc = ssrc;
    if (sender) {
        SenderInfo info;
        if (!body.be64(&info.ntp) || !body.be32(&info.rtpTime) || !body.be32(&info.packets) ||
            !body.be32(&info.octets))
            return false;
        if (!out->hasSender) out->sender = info;
        out->hasSender = true;
    }
    if (!body.fits(uint64_t(count) * 24)) return false;
    for (unsigned i = 0; i < count; ++i) {
        ReportBlock b;
        if (!readBlock(body, &b)) return false;
        out->blocks.push_back(b);
    }
    return true;
}

// SDES body: count chunks of an SSRC and items ending with a zero byte, each chunk padded
// to 32 bits (the body starts on a boundary, so its offsets tell).
bool readSdes(ByteReader body, unsigned count, Compound *out) {
    for (unsigned i = 0; i < count; ++i) {
        if (!body.skip(4)) return false;
        for (;;) {
            uint8_t type, length;
            if (!body.u8(&type)) return false;
            if (type == kEnd) break;
            const uint8_t *text;
            if (!body.u8(&length) || !(text = body.bytes(length))) return false;
            if (type == kCname && out->cname.empty()) out->cname.assign(reinterpret_cast<const char *>(text), length);
        }
        if (!body.skip((4 - body.pos() % 4) % 4)) return false;
    }
    return true;
}

// BYE body: count SSRCs, then an optional reason (a length byte and the text).
bool readBye(ByteReader body, unsigned count, Compound *out) {
    for (unsigned i = 0; i < count; ++i) {
        uint32_t ssrc;
        if (!body.be32(&ssrc)) return false;
        out->bye.push_back(ssrc);
    }
    uint8_t length;
    if (body.u8(&length) && !body.skip(length)) return false;
    return true;
}

}  // namespace

uint64_t ntpFromUnix(double seconds) {
    if (!std::isfinite(seconds)) return 0;
    double whole = std::floor(seconds);
    double fraction = std::min(std::floor((seconds - whole) * kTwo32), kTwo32 - 1);
    // Modulo 2^32 before the conversion: far times wrap instead of overflowing.
    double era = std::fmod(whole, kTwo32);
    if (era < 0) era += kTwo32;
    uint32_t ntpSeconds = static_cast<uint32_t>(static_cast<uint64_t>(era) + kNtpUnixOffset);
    return (uint64_t(ntpSeconds) << 32) | static_cast<uint32_t>(fraction);
}

double unixFromNtp(uint64_t ntp) {
    double seconds = static_cast<double>(ntp >> 32) - static_cast<double>(kNtpUnixOffset);
    return seconds + static_cast<double>(ntp & 0xFFFFFFFFu) / kTwo32;
}

bool parse(const uint8_t *data, size_t size, Compound *out) {
    *out = Compound();
    ByteReader r(data, size);
    if (r.empty()) return false;
    bool first = true;
    while (!r.empty()) {
        uint8_t head, type;
        uint16_t words;
        if (!r.u8(&head) || !r.u8(&type) || !r.be16(&words)) return false;
        if (head >> 6 != 2) return false;
        ByteReader body = r.sub(uint64_t(words) * 4);
        if (!body.ok()) return false;
        size_t length = body.size();
        if (head & 0x20) {
            // The last byte counts the padding, itself included.
            uint8_t pad = length ? body.data()[length - 1] : 0;
            if (pad == 0 || pad > length) return false;
            length -= pad;
        }
        body = ByteReader(body.data(), length);
        unsigned count = head & 0x1F;
        bool ok = true;
        switch (type) {
        case kSr:
        case kRr:
            ok = readReport(body, count, type == kSr, first, out);
            first = false;
            break;
        case kSdes: ok = readSdes(body, count, out); break;
        case kBye: ok = readBye(body, count, out); break;
        default: break;
        }
        if (!ok) return false;
    }
    return true;
}

std::string senderReport(uint32_t ssrc, const SenderInfo &info, std::string_view cname) {
    std::string out;
    size_t at = begin(out, 0, kSr);
    put32(out, ssrc);
    put32(out, static_cast<uint32_t>(info.ntp >> 32));
    put32(out, static_cast<uint32_t>(info.ntp));
    put32(out, info.rtpTime);
    put32(out, info.packets);
    put32(out, info.octets);
    finish(out, at);
    sdes(out, ssrc, cname);
    return out;
}

std::string receiverReport(uint32_t ssrc, const std::vector<ReportBlock> &blocks, std::string_view cname) {
    std::string out;
    size_t n = std::min<size_t>(blocks.size(), 31);
    size_t at = begin(out, static_cast<unsigned>(n), kRr);
    put32(out, ssrc);
    for (size_t i = 0; i < n; ++i) putBlock(out, blocks[i]);
    finish(out, at);
    sdes(out, ssrc, cname);
    return out;
}

std::string bye(uint32_t ssrc, std::string_view cname) {
    std::string out;
    emptyReceiverReport(out, ssrc);
    sdes(out, ssrc, cname);
    size_t at = begin(out, 1, kBye);
    put32(out, ssrc);
    finish(out, at);
    return out;
}

// ---- reception statistics ----

namespace {
constexpr uint16_t kMaxDropout = 3000;
constexpr uint16_t kMaxMisorder = 100;
constexpr uint32_t kSeqMod = 1u << 16;
}  // namespace

void ReceptionStats::packet(uint16_t seq, uint32_t rtpTime, double arrival, uint32_t clockRate) {
    auto restart = [this](uint16_t s) {
        baseSeq_ = s;
        maxSeq_ = s;
        badSeq_ = kSeqMod + 1;
        cycles_ = 0;
        received_ = 0;
        receivedPrior_ = expectedPrior_ = 0;
        hasTransit_ = false;  // the new stream's timestamps have nothing to do with the old
    };
    if (!started_) {
        started_ = true;
        restart(seq);
    } else {
        uint16_t delta = static_cast<uint16_t>(seq - maxSeq_);
        if (delta < kMaxDropout) {
            // In order, perhaps after a gap.
            if (seq < maxSeq_) cycles_ += kSeqMod;
            maxSeq_ = seq;
        } else if (delta <= kSeqMod - kMaxMisorder) {
            // A very large jump: a restart of the sender once the next packet follows it.
            if (seq != badSeq_) {
                badSeq_ = (seq + 1u) & (kSeqMod - 1);
                return;
            }
            restart(seq);
        }
        // Otherwise a duplicate or a packet out of order: received, with nothing to move.
    }
    ++received_;

    // Interarrival jitter (appendix A.8): the change of the transit time, in timestamp units,
    // smoothed with a gain of 1/16. Taken modulo 2^32 so that timestamp wraps do not count.
    if (clockRate == 0) return;
    if (clockRate != clockRate_) {
        clockRate_ = clockRate;
        hasTransit_ = false;
        jitter_ = 0.0;
    }
    double transit = arrival * clockRate - static_cast<double>(rtpTime);
    if (!std::isfinite(transit)) return;
    if (hasTransit_) {
        double d = std::fabs(std::remainder(transit - transit_, kTwo32));
        jitter_ += (d - jitter_) / 16.0;
    }
    transit_ = transit;
    hasTransit_ = true;
}

void ReceptionStats::senderReport(uint64_t ntp, double arrival) {
    lastSr_ = ntpMiddle(ntp);
    lastSrArrival_ = arrival;
}

int64_t ReceptionStats::lost() const {
    if (!started_) return 0;
    int64_t expected = int64_t(highestSeq()) - baseSeq_ + 1;
    return expected - static_cast<int64_t>(received_);
}

double ReceptionStats::jitterSeconds() const { return clockRate_ ? jitter_ / clockRate_ : 0.0; }

ReportBlock ReceptionStats::block(uint32_t ssrc, double now) {
    ReportBlock b;
    b.ssrc = ssrc;
    if (started_) {
        uint64_t expected = uint64_t(highestSeq()) - baseSeq_ + 1;
        int64_t lostTotal = static_cast<int64_t>(expected) - static_cast<int64_t>(received_);
        b.cumulativeLost = static_cast<int32_t>(std::clamp<int64_t>(lostTotal, -0x800000, 0x7FFFFF));
        int64_t expectedInterval = static_cast<int64_t>(expected - expectedPrior_);
        int64_t receivedInterval = static_cast<int64_t>(received_ - receivedPrior_);
        expectedPrior_ = expected;
        receivedPrior_ = received_;
        int64_t lostInterval = expectedInterval - receivedInterval;
        if (expectedInterval > 0 && lostInterval > 0)
            b.fractionLost = static_cast<uint8_t>(std::min<int64_t>((lostInterval << 8) / expectedInterval, 255));
        b.highestSeq = highestSeq();
        b.jitter = static_cast<uint32_t>(std::min(jitter_, 4294967295.0));
    }
    if (lastSr_ != 0) {
        b.lastSr = lastSr_;
        double delay = (now - lastSrArrival_) * 65536.0;
        if (std::isfinite(delay)) b.delaySinceLastSr = static_cast<uint32_t>(std::clamp(delay, 0.0, 4294967295.0));
    }
    return b;
}

}  // namespace kx::rtcp
