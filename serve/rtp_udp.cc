/*
 * Carries RTP and RTCP over UDP for clients that asked for UDP transport, starting from the same
 * interleaved blocks ('$', channel, 16-bit length, packet) that TCP clients receive. PortPair
 * holds the server's sockets: RTP on an even port and RTCP on the next one. Destination maps
 * channel 2t to track t's RTP port and 2t+1 to its RTCP port, queues datagrams that point into
 * shared blocks, and flushes them in bounded bursts. Reports counts, per track, the RTP packets
 * found in those blocks, emits sender reports and BYEs framed the same way, and folds the clients'
 * receiver reports into a summary.
 */
#include "serve/rtp_udp.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <math.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "kx/time.h"
#include "rtsp/rtcp.hpp"

namespace kx::rtpudp {

namespace {

// Attempts at an ephemeral pair before giving up: half the ports the system hands out are
// odd, and the one after an even port may be taken.
constexpr int kPairAttempts = 64;
constexpr int kSendBuffer = 4 << 20;  // asked for; the system caps it

// Reads a big-endian 16-bit value: bytes 0x01 0x2C give 300.
uint16_t be16(const char *p) {
    return static_cast<uint16_t>((static_cast<uint8_t>(p[0]) << 8) | static_cast<uint8_t>(p[1]));
}

// Walks the framed packets of run: fn(channel, packet, length) for each whole one.
template <typename Fn>
void eachPacket(std::string_view run, Fn &&fn) {
    // Stops at the first byte that is not '$' and at a block whose length runs past the end, so a
    // trailing partial block is skipped. For example, "$", 0x02, 0x00, 0x05 followed by five bytes
    // gives fn(2, 4, 5) and then at = 9.
    size_t at = 0;
    while (at + 4 <= run.size() && run[at] == '$') {
        const size_t length = be16(run.data() + at + 2);
        if (at + 4 + length > run.size()) break;
        fn(static_cast<uint8_t>(run[at + 1]), at + 4, length);
        at += 4 + length;
    }
}

// Payload bytes of an RTP packet: without its header, CSRC list, extension and padding.
uint32_t payloadOctets(const uint8_t *p, size_t length) {
    if (length < 12) return 0;
    // The low four bits are the CSRC count, so CC = 2 gives a 20-byte header.
    size_t header = 12 + 4 * static_cast<size_t>(p[0] & 0x0F);
    // An extension adds 4 bytes plus its 16-bit word count times 4: with CC = 2 and 3 words, the
    // header is 20 + 4 + 12 = 36.
    if ((p[0] & 0x10) && length >= header + 4)
        header += 4 + 4 * static_cast<size_t>((p[header + 2] << 8) | p[header + 3]);
    size_t padding = (p[0] & 0x20) ? p[length - 1] : 0;
    // Returns 0 rather than wrapping when the header and padding fill or exceed the packet.
    return header + padding < length ? static_cast<uint32_t>(length - header - padding) : 0;
}

// Port 0 lets the system choose; *bound receives the port actually bound. errno is kept across
// close() so the caller sees the bind or getsockname error.
int udpSocket(uint32_t ipv4, uint16_t port, uint16_t *bound) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = ipv4;
    a.sin_port = htons(port);
    socklen_t n = sizeof a;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    *bound = ntohs(a.sin_port);
    return fd;
}

}  // namespace

// ---- the server's pair ----

bool PortPair::open(uint32_t ipv4, uint16_t base) {
    // Releases any earlier pair first, so a failed open leaves the pair closed.
    close();
    // Rounds an odd base down: 5005 becomes 5004.
    base &= static_cast<uint16_t>(~1u);
    // A fixed base gets a single attempt; base 0 lets the system choose, retried up to
    // kPairAttempts times.
    for (int attempt = 0; attempt < (base != 0 ? 1 : kPairAttempts); ++attempt) {
        uint16_t port = 0, next = 0;
        int rtp = udpSocket(ipv4, base, &port);
        if (rtp < 0) {
            if (base != 0) return false;
            continue;
        }
        // An ephemeral RTP port must be even; otherwise the socket is dropped and another is
        // tried.
        if ((port & 1) != 0 || port == 65534) {
            ::close(rtp);
            continue;
        }
        // RTCP takes the port right after RTP; if that port is taken, an ephemeral attempt starts
        // over.
        int rtcp = udpSocket(ipv4, static_cast<uint16_t>(port + 1), &next);
        if (rtcp < 0) {
            const int err = errno;
            ::close(rtp);
            errno = err;
            if (base != 0) return false;
            continue;
        }
        // Only the RTP socket asks for the larger buffer, and a refusal is ignored.
        setsockopt(rtp, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
        fds_[0] = rtp;
        fds_[1] = rtcp;
        port_ = port;
        return true;
    }
    // Reached only after every ephemeral attempt failed.
    errno = EADDRINUSE;
    return false;
}

// Applies the TTL, and the outgoing interface unless it is 0, to each open socket. It stops at the
// first error, leaving the settings already applied in place.
bool PortPair::setMulticast(uint8_t ttl, uint32_t interfaceIpv4) {
    const int hops = ttl;
    in_addr from{};
    from.s_addr = interfaceIpv4;
    for (int fd : fds_) {
        if (fd < 0) continue;
        if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &hops, sizeof hops) != 0) return false;
        if (interfaceIpv4 != 0 && setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &from, sizeof from) != 0) return false;
    }
    return true;
}

// Can be called repeatedly; every slot ends at -1.
void PortPair::close() {
    for (int &fd : fds_) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    port_ = 0;
}

// ---- a destination ----

void Destination::setPorts(uint8_t track, uint16_t rtp, uint16_t rtcp) {
    // Tracks 32 and above are ignored. A port of 0 marks an unset slot, which address() and push()
    // refuse.
    if (track >= 32) return;
    ports_[track][0] = rtp;
    ports_[track][1] = rtcp;
}

// Port 0 never matches, so a track without an RTCP port is not found.
int Destination::trackOfRtcpPort(uint16_t port) const {
    for (int t = 0; t < 32; ++t)
        if (port != 0 && ports_[t][1] == port) return t;
    return -1;
}

// An empty queue always has room. A queue whose oldest datagram is older than maxAge has none.
// Otherwise both the datagram cap and the byte cap must hold with the new batch added.
bool Destination::room(size_t packets, uint64_t bytes, double now, double maxAge) const {
    if (queue_.empty()) return true;
    if (now - queue_.front().queued > maxAge) return false;
    return queue_.size() + packets <= kQueueDatagrams && queue_.bytes() + bytes <= kQueueBytes;
}

bool Destination::address(uint8_t channel, sockaddr_in *to) const {
    // Channel 5 is track 2's RTCP port. port() is called before the channel >= 64 check.
    const uint16_t to16 = port(static_cast<uint8_t>(channel / 2), (channel & 1) != 0);
    if (channel >= 64 || to16 == 0) return false;
    *to = sockaddr_in{};
    to->sin_family = AF_INET;
    to->sin_addr.s_addr = ipv4_;
    to->sin_port = htons(to16);
    return true;
}

void Destination::push(const std::shared_ptr<const std::string> &block, double now, Counters &counters) {
    // Datagrams share the block and keep only its offset and length, so the block lives while any
    // of them waits. Channels without a port are skipped without counting a drop.
    eachPacket(*block, [&](uint8_t channel, size_t offset, size_t length) {
        if (channel >= 64 || port(static_cast<uint8_t>(channel / 2), (channel & 1) != 0) == 0) return;
        Datagram d{block, static_cast<uint32_t>(offset), static_cast<uint16_t>(length), channel, now};
        if (!queue_.push(std::move(d), length)) counters.dropped.fetch_add(1, std::memory_order_relaxed);
    });
}

// Every error is counted. Only unreachable kinds raise refusals_, and flush resets it to 0 on any
// send that succeeds.
void Destination::failed(int err, Counters &counters) {
    counters.errors.fetch_add(1, std::memory_order_relaxed);
    if (err == ECONNREFUSED || err == EHOSTUNREACH || err == ENETUNREACH) ++refusals_;
}

bool Destination::flush(const PortPair &pair, Counters &counters) {
    // Without an RTP socket, the whole queue is counted as dropped and cleared.
    if (pair.rtp() < 0) {
        counters.dropped.fetch_add(queue_.size(), std::memory_order_relaxed);
        queue_.clear();
        return false;
    }
    mmsghdr messages[kBurstPackets];
    iovec iov[kBurstPackets];
    sockaddr_in to[kBurstPackets];
    size_t packets = 0, bytes = 0;
    // Each call is bounded by kBurstPackets and kBurstBytes. It returns true while datagrams
    // remain for a later pass.
    while (!queue_.empty() && packets < kBurstPackets && bytes < kBurstBytes) {
        // A run of datagrams that leave from the same socket, within what is left of the budget.
        const bool rtcp = (queue_.front().channel & 1) != 0;
        size_t n = 0, runBytes = 0;
        while (n < queue_.size() && packets + n < kBurstPackets) {
            const Datagram &d = queue_.at(n);
            // A run ends when the socket changes (RTP or RTCP). The first datagram of a run is
            // always taken even if it exceeds the byte budget, so one large datagram cannot stall
            // the queue.
            if (((d.channel & 1) != 0) != rtcp || (n > 0 && bytes + runBytes + d.length > kBurstBytes)) break;
            // The result is not checked; push queued only channels that had a port.
            address(d.channel, &to[n]);
            iov[n].iov_base = const_cast<char *>(d.block->data() + d.offset);
            iov[n].iov_len = d.length;
            messages[n] = mmsghdr{};
            messages[n].msg_hdr.msg_name = &to[n];
            messages[n].msg_hdr.msg_namelen = sizeof to[n];
            messages[n].msg_hdr.msg_iov = &iov[n];
            messages[n].msg_hdr.msg_iovlen = 1;
            runBytes += d.length;
            ++n;
        }
        const int sent = sendmmsg(rtcp ? pair.rtcp() : pair.rtp(), messages, static_cast<unsigned>(n), MSG_DONTWAIT);
        if (sent > 0) {
            // On a partial send, only the datagrams sent are popped, and the rest head the next
            // run.
            for (int i = 0; i < sent; ++i) {
                bytes += queue_.front().length;
                queue_.pop();
            }
            packets += static_cast<size_t>(sent);
            counters.sent.fetch_add(static_cast<uint64_t>(sent), std::memory_order_relaxed);
            refusals_ = 0;
            continue;
        }
        const int err = errno;
        // The socket's buffer is full: the next pass goes on from here.
        if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS || err == EINTR) return true;
        // On any other error, the head datagram is discarded and counted toward packets, so
        // repeated failures still end the loop.
        queue_.pop();
        ++packets;
        failed(err, counters);
    }
    return !queue_.empty();
}

void Destination::sendNow(const PortPair &pair, std::string_view run, Counters &counters) {
    // Skips the queue: one immediate sendto per packet. A short send counts as a failure, with
    // errno.
    eachPacket(run, [&](uint8_t channel, size_t offset, size_t length) {
        sockaddr_in to;
        if (!address(channel, &to)) return;
        const int fd = (channel & 1) != 0 ? pair.rtcp() : pair.rtp();
        if (fd >= 0 && sendto(fd, run.data() + offset, length, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&to),
                              sizeof to) == static_cast<ssize_t>(length))
            counters.sent.fetch_add(1, std::memory_order_relaxed);
        else
            failed(errno, counters);
    });
}

// ---- RTCP ----

Reports::Track &Reports::at(uint8_t track) {
    // Linear search; a track's entry is created on first use, with zeroed counts.
    for (Track &t : tracks_)
        if (t.track == track) return t;
    tracks_.emplace_back();
    tracks_.back().track = track;
    return tracks_.back();
}

void Reports::sent(std::string_view run, uint8_t track, uint32_t rtpTime, double streamTime, uint32_t clockRate,
                   double now, std::string *out) {
    // Only RTP channels below 64 are counted, each under its own track, whatever track is passed
    // in.
    eachPacket(run, [&](uint8_t channel, size_t offset, size_t length) {
        if ((channel & 1) != 0 || channel >= 64) return;
        Track &t = at(static_cast<uint8_t>(channel / 2));
        ++t.packets;
        t.octets += payloadOctets(reinterpret_cast<const uint8_t *>(run.data() + offset), length);
    });
    Track &t = at(track);
    if (clockRate != 0) t.clockRate = clockRate;
    // The first report goes out as soon as the track has packets; later ones wait until due,
    // kReportInterval after the previous report.
    if (t.packets == 0 || (t.sent && now < t.due)) return;
    rtcp::SenderInfo info;
    // Stream times of wall-clock size (a relayed camera's, a recording's: seconds since 1970 in
    // UTC, as the client stamps them) are the capture times; smaller ones (a looped clip counts
    // from 0) tell nothing of the wall clock, and the frame counts as taken when it is sent.
    const double wall = isfinite(streamTime) && streamTime >= kWallClockFloor ? streamTime : kx_time_GMT_get();
    info.ntp = rtcp::ntpFromUnix(wall);
    info.rtpTime = rtpTime;
    info.packets = t.packets;
    info.octets = t.octets;
    // Each track has its own SSRC, kSsrc + track, and reports on its RTCP channel 2·track + 1.
    out->append(framed(static_cast<uint8_t>(2 * track + 1), rtcp::senderReport(kSsrc + track, info, cname())));
    t.sent = true;
    t.due = now + kReportInterval;
}

std::string Reports::bye() const {
    std::string out;
    // Tracks that never sent a packet get no BYE.
    for (const Track &t : tracks_)
        if (t.packets != 0) out += framed(static_cast<uint8_t>(2 * t.track + 1), rtcp::bye(kSsrc + t.track, cname()));
    return out;
}

bool Reports::received(uint8_t track, const uint8_t *data, size_t size) {
    rtcp::Compound c;
    // Returns false only for a track of 32 or more or an unparsable packet; a compound without a
    // matching block still returns true.
    if (track >= 32 || !rtcp::parse(data, size, &c)) return false;
    for (const rtcp::ReportBlock &b : c.blocks) {
        // Only the first block about this track's SSRC is used.
        if (b.ssrc != kSsrc + track) continue;
        Track &t = at(track);
        t.heard = true;
        t.fraction = b.fractionLost;
        t.lost = b.cumulativeLost;
        t.jitter = b.jitter;
        ++reports_;
        break;
    }
    return true;
}

ReceptionSummary Reports::summary() const {
    ReceptionSummary s;
    s.reports = reports_;
    for (const Track &t : tracks_) {
        if (!t.heard) continue;
        s.packetsLost += t.lost;
        // The loss fraction is an 8-bit count of 256ths, so 64 gives 0.25. The summary keeps the
        // worst track.
        s.fractionLost = fmax(s.fractionLost, t.fraction / 256.0);
        // Jitter is in RTP timestamp units: 900 at 90000 Hz gives 0.01 s. 90000 is used when no
        // clock rate was given.
        s.jitter = fmax(s.jitter, static_cast<double>(t.jitter) / (t.clockRate != 0 ? t.clockRate : 90000));
    }
    return s;
}

std::string framed(uint8_t channel, std::string_view packet) {
    std::string s;
    s.reserve(4 + packet.size());
    s.push_back('$');
    s.push_back(static_cast<char>(channel));
    // The length goes out high byte first, then low byte.
    s.push_back(static_cast<char>(packet.size() >> 8));
    s.push_back(static_cast<char>(packet.size()));
    s.append(packet);
    return s;
}

const std::string &cname() {
    // Computed once, on first use, and shared afterwards.
    static const std::string name = [] {
        char host[256] = {};
        // Passing the size minus one keeps a terminating zero even if the name is truncated.
        if (gethostname(host, sizeof host - 1) != 0 || host[0] == '\0') strcpy(host, "localhost");
        return std::string("kxserve@") + host;
    }();
    return name;
}

}  // namespace kx::rtpudp
