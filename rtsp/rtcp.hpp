// RTCP (RFC 3550) as both ends of a stream use it, apart from sockets: sender and receiver
// reports with a CNAME, BYE, reading a compound packet, the NTP time format, and the
// reception statistics a receiver report carries (loss, extended highest sequence number,
// interarrival jitter).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kx::rtcp {

// NTP time (seconds since 1900 in the high 32 bits, fraction in the low 32) of a time in
// seconds since the Unix epoch, and back. Times before 1900 or beyond 2036 wrap as NTP does.
uint64_t ntpFromUnix(double seconds);
double unixFromNtp(uint64_t ntp);
// The middle 32 bits of an NTP time, as LSR and DLSR count (units of 1/65536 s).
inline uint32_t ntpMiddle(uint64_t ntp) { return static_cast<uint32_t>(ntp >> 16); }

struct SenderInfo {
    uint64_t ntp = 0;       // wall-clock time of rtpTime
    uint32_t rtpTime = 0;
    uint32_t packets = 0;   // RTP packets sent since the stream began
    uint32_t octets = 0;    // RTP payload bytes sent since the stream began
};

struct ReportBlock {
    uint32_t ssrc = 0;              // the source reported on
    uint8_t fractionLost = 0;       // since the last report, in 1/256
    int32_t cumulativeLost = 0;     // 24-bit signed on the wire, clamped
    uint32_t highestSeq = 0;        // extended highest sequence number received
    uint32_t jitter = 0;            // in RTP timestamp units
    uint32_t lastSr = 0;            // middle 32 bits of the last SR's NTP time, 0 none
    uint32_t delaySinceLastSr = 0;  // in 1/65536 s, 0 none
};

// What a compound packet says. Unknown packet types (SDES items other than CNAME, APP,
// feedback) are passed over.
struct Compound {
    bool hasSender = false;   // an SR came
    uint32_t senderSsrc = 0;  // SSRC of the SR's or RR's sender (the first report's)
    SenderInfo sender;        // the SR's sender info
    std::vector<ReportBlock> blocks;  // report blocks of every SR and RR, in order
    std::string cname;        // the first CNAME item, "" none
    std::vector<uint32_t> bye;  // sources a BYE names
};

// Reads a compound packet: a run of RTCP packets (version 2, lengths in 32-bit words, each
// inside the datagram, a padding bit honoured). RFC 3550 asks for an SR or RR first; some
// senders start with an SDES or BYE, which is read too, but every length must still fit.
// Reads only inside [data, data + size). False for anything malformed (nothing of *out is
// then to be trusted).
bool parse(const uint8_t *data, size_t size, Compound *out);

// An SR (no report blocks) followed by an SDES with the CNAME (at most 255 bytes are used).
std::string senderReport(uint32_t ssrc, const SenderInfo &info, std::string_view cname);
// An RR with the blocks (at most 31 are used) followed by an SDES with the CNAME.
std::string receiverReport(uint32_t ssrc, const std::vector<ReportBlock> &blocks, std::string_view cname);
// A BYE for ssrc, behind an RR without blocks and an SDES (a compound packet must start with
// a report).
std::string bye(uint32_t ssrc, std::string_view cname);

// Reception statistics of one source (RFC 3550 appendix A.1, A.3 and A.8): sequence numbers
// extended across wraps, a duplicate or late packet counted as received (as the RFC counts
// it) without moving the highest number, a large jump taken as a restart of the sender after
// two packets in order.
class ReceptionStats {
public:
    // One RTP packet: its sequence number and timestamp, its arrival in seconds and the
    // clock rate of its payload (for jitter; 0 leaves the jitter alone).
    void packet(uint16_t seq, uint32_t rtpTime, double arrival, uint32_t clockRate);
    // The last SR from the source: its NTP time and when it arrived.
    void senderReport(uint64_t ntp, double arrival);
    // The block for a report sent at now; the fraction lost counts since the previous call.
    ReportBlock block(uint32_t ssrc, double now);

    bool started() const { return started_; }
    uint32_t highestSeq() const { return cycles_ + maxSeq_; }
    uint64_t received() const { return received_; }
    // Packets expected but not received (negative when duplicates outnumber losses).
    int64_t lost() const;
    // Interarrival jitter in seconds (0 before two packets with a clock rate).
    double jitterSeconds() const;

private:
    bool started_ = false;
    uint16_t maxSeq_ = 0;
    uint32_t cycles_ = 0;      // wraps, shifted by 16
    uint32_t baseSeq_ = 0;
    uint32_t badSeq_ = 0x10001;
    uint64_t received_ = 0;
    uint64_t expectedPrior_ = 0, receivedPrior_ = 0;
    double jitter_ = 0.0;      // in timestamp units, the A.8 estimator
    uint32_t clockRate_ = 0;
    bool hasTransit_ = false;
    double transit_ = 0.0;
    uint32_t lastSr_ = 0;
    double lastSrArrival_ = 0.0;
};

}  // namespace kx::rtcp
