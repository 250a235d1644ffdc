// The RTSP server's media outside the RTSP connection, and the RTCP of its sessions:
//  - the server's UDP pair: RTP from an even port, RTCP from the next, on the listener's
//    address;
//  - a destination of datagrams (a UDP session: the client's address and its ports per track;
//    or a multicast group: its address, port + 2t per track) with its bounded queue, sent from
//    the pair with sendmmsg in bounded bursts, so that a large key frame does not overflow a
//    receiver's socket buffer: at most kBurstPackets / kBurstBytes per destination per pass,
//    passes kBurstGap apart;
//  - the sender's side of RTCP of one receiver (or group): RTP counts per track, a sender
//    report after the first frame of a track and then every kReportInterval, BYE, and what the
//    receiver's reports said (loss, jitter).
//
// Frames arrive as the packetizer made them: '$', channel, 16-bit length, packet; channel 2t
// is track t's RTP, 2t + 1 its RTCP. The same framed bytes go into an RTSP connection as they
// are and become datagrams here (the prefix left off). Nothing here logs; the service does.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/bounded_queue.hpp"

namespace kx::rtpudp {

// SSRC of track 0 as the packetizer writes it; track t sends as kSsrc + t.
inline constexpr uint32_t kSsrc = 0x6B787273;

inline constexpr size_t kBurstPackets = 32;
inline constexpr size_t kBurstBytes = 48 * 1024;
inline constexpr double kBurstGap = 0.001;

// What may wait for one destination before its frames are missed (room() false), and the
// most its queue takes at all (a start's held packets may go beyond the first).
inline constexpr size_t kQueueDatagrams = 2048;
inline constexpr uint64_t kQueueBytes = 2u << 20;
inline constexpr size_t kQueueHardDatagrams = 8192;
inline constexpr uint64_t kQueueHardBytes = 8u << 20;

// Send errors in a row that name the destination (refused, unreachable) before it is given up.
inline constexpr uint32_t kRefusalLimit = 16;

inline constexpr double kReportInterval = 5.0;
// Stream times from here on (2001-09-09) are wall-clock times.
inline constexpr double kWallClockFloor = 1e9;

// Datagrams of every destination of a server: sent, dropped (a full queue missed them, or
// the queue refused them) and failed sends. Any thread reads them.
struct Counters {
    std::atomic<uint64_t> sent{0}, dropped{0}, errors{0};
};

// The server's two UDP sockets.
class PortPair {
public:
    PortPair() = default;
    ~PortPair() { close(); }
    PortPair(const PortPair &) = delete;
    PortPair &operator=(const PortPair &) = delete;

    // Binds non-blocking sockets on ipv4 (network order): base and base + 1 when base is given
    // (an odd base is taken as base - 1), else an ephemeral even port and the one after it,
    // tried again while the next one is taken. False (errno set) when no pair was bound.
    bool open(uint32_t ipv4, uint16_t base);
    // The sockets' multicast settings: the TTL and the interface address to send from (network
    // order, 0: the system's choice). False (errno set) when a setting was refused.
    bool setMulticast(uint8_t ttl, uint32_t interfaceIpv4);
    void close();

    int rtp() const { return fds_[0]; }
    int rtcp() const { return fds_[1]; }
    uint16_t port() const { return port_; }  // the RTP port, 0 while none is bound

private:
    int fds_[2] = {-1, -1};
    uint16_t port_ = 0;
};

// Where the datagrams of one session or group go, and those waiting to.
class Destination {
public:
    explicit Destination(uint32_t ipv4) : ipv4_(ipv4) {}
    Destination(const Destination &) = delete;
    Destination &operator=(const Destination &) = delete;

    uint32_t ipv4() const { return ipv4_; }
    void setPorts(uint8_t track, uint16_t rtp, uint16_t rtcp);
    uint16_t port(uint8_t track, bool rtcp) const { return track < 32 ? ports_[track][rtcp] : 0; }
    // The track whose RTCP port is port, -1 none.
    int trackOfRtcpPort(uint16_t port) const;

    // Whether a frame of packets datagrams and bytes is taken now: false while the queue is
    // over its limits (kQueueDatagrams, kQueueBytes; an empty queue takes any frame) or its
    // oldest datagram waited longer than maxAge seconds.
    bool room(size_t packets, uint64_t bytes, double now, double maxAge) const;
    // Queues every framed packet of run as a datagram to its channel's port (tracks without
    // a port are passed over); block holds run and is shared with the other destinations of
    // the frame. Datagrams the hard limits refuse are counted as dropped.
    void push(const std::shared_ptr<const std::string> &block, double now, Counters &counters);
    void push(std::string run, double now, Counters &counters) {
        push(std::make_shared<const std::string>(std::move(run)), now, counters);
    }
    // One pass: up to the burst budget from the queue's front, RTP from the pair's RTP socket
    // and RTCP from its RTCP socket. A socket that would block ends the pass; a datagram whose
    // send fails is dropped and counted. True while datagrams wait.
    bool flush(const PortPair &pair, Counters &counters);
    // Sends the framed packets of run at once, outside the queue (a BYE on the way out).
    void sendNow(const PortPair &pair, std::string_view run, Counters &counters);
    void clear() { queue_.clear(); }

    size_t queued() const { return queue_.size(); }
    uint64_t queuedBytes() const { return queue_.bytes(); }
    // Sends in a row refused or unreachable at this destination: given up at kRefusalLimit.
    uint32_t refusals() const { return refusals_; }

    // Set by the owner: the destination is in its list of those with datagrams to send.
    bool listed = false;

private:
    struct Datagram {
        std::shared_ptr<const std::string> block;
        uint32_t offset;  // of the packet behind its 4-byte prefix
        uint16_t length;
        uint8_t channel;
        double queued;  // uptime when it was queued
    };
    bool address(uint8_t channel, sockaddr_in *to) const;
    void failed(int err, Counters &counters);

    uint32_t ipv4_;
    uint16_t ports_[32][2] = {};
    kx::BoundedQueue<Datagram> queue_{kQueueHardDatagrams, kQueueHardBytes};
    uint32_t refusals_ = 0;
};

// What a receiver's reports said, over the tracks it reports on.
struct ReceptionSummary {
    int64_t packetsLost = 0;    // cumulative losses, summed over the tracks
    double fractionLost = 0.0;  // 0..1, the worst track's since its previous report
    double jitter = 0.0;        // seconds, the worst track's
    uint64_t reports = 0;       // receiver reports taken
};

// The sender's side of RTCP towards one receiver (or one group).
class Reports {
public:
    // The framed packets of run went out: counted per track. The frame of track with RTP
    // time rtpTime and stream time streamTime (wall-clock seconds in UTC from kWallClockFloor
    // on; a smaller or unusable one stands for now) makes a sender report due
    // the first time the track sends and then every kReportInterval: its SR with CNAME,
    // framed on channel 2t + 1, is appended to *out. clockRate: the track's RTP clock (for
    // the jitter the receiver reports).
    void sent(std::string_view run, uint8_t track, uint32_t rtpTime, double streamTime, uint32_t clockRate, double now,
              std::string *out);
    // BYE of every track that sent, framed on its RTCP channel ("" when none sent).
    std::string bye() const;
    // A compound packet from the receiver on track's RTCP channel: a report block about the
    // track's source is taken. False when the packet is not RTCP (malformed).
    bool received(uint8_t track, const uint8_t *data, size_t size);
    ReceptionSummary summary() const;
    // Forgets everything (a session set up anew).
    void clear() {
        tracks_.clear();
        tracks_.shrink_to_fit();
        reports_ = 0;
    }

private:
    struct Track {
        uint8_t track = 0;
        bool sent = false;       // a report went out
        uint32_t packets = 0, octets = 0;
        uint32_t clockRate = 0;
        double due = 0.0;        // uptime of the next report
        bool heard = false;      // a report block came
        uint8_t fraction = 0;
        int32_t lost = 0;
        uint32_t jitter = 0;
    };
    Track &at(uint8_t track);

    std::vector<Track> tracks_;
    uint64_t reports_ = 0;
};

// The RTCP packet framed for channel: '$', channel, 16-bit length, packet.
std::string framed(uint8_t channel, std::string_view packet);
// The CNAME of this server's streams: "kxserve@" and the host name.
const std::string &cname();

}  // namespace kx::rtpudp
