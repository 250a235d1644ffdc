/*
 * Receives and reports on the media of an RTSP client item's tracks. bindPortPair gives each UDP
 * track an even RTP port and the odd RTCP port after it on the connection's own address.
 * readDatagrams drains the tracks' sockets within a byte budget and drops what fromServer rejects.
 * It sends the video track's RTP to its reorder buffer and statistics, and RTCP through
 * readControl to the depacketizer's clock. sendReports sends receiver reports by UDP or returns
 * them as interleaved bytes for TCP, where packetFromStream and controlFromStream feed the same
 * statistics. closeTracks clears the per-session state kept in ItemImpl.
 */
#include "rtsp/client/media.hpp"

#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "core/log.hpp"
#include "kx/time.h"
#include "rtsp/client/item.hpp"

#define MEDIA_LABEL "rtspClient_private_client_do_9_recvPLAY"
#define MEDIA_LOGE(fmt, ...) KX_LOG_ERROR_AT(5, __LINE__, MEDIA_LABEL, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace kx::rtsp {

namespace {

// Attempts bindPortPair makes before it gives up with the last meaningful errno.
constexpr int kPortTries = 64;
// Set only on the RTP socket of a pair; the kernel may cap the size it grants.
constexpr int kReceiveBuffer = 2 * 1024 * 1024;  // a key frame's burst of datagrams
// Exceeds the 65535-byte limit of an ordinary UDP datagram, so recvfrom never cuts one short.
constexpr size_t kDatagram = 65536;

// RTP header fields are big-endian: the sequence number is at offset 2, the timestamp at 4 and the
// SSRC at 8.
uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t be32(const uint8_t *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

// Any family other than AF_INET6 is read as IPv4.
uint16_t portOf(const sockaddr_storage &a) {
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6 &>(a).sin6_port);
    return ntohs(reinterpret_cast<const sockaddr_in &>(a).sin_port);
}

void setPort(sockaddr_storage *a, uint16_t port) {
    if (a->ss_family == AF_INET6) reinterpret_cast<sockaddr_in6 *>(a)->sin6_port = htons(port);
    else reinterpret_cast<sockaddr_in *>(a)->sin_port = htons(port);
}

socklen_t lengthOf(const sockaddr_storage &a) {
    return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// A non-blocking datagram socket bound to local at port (0: any); -1 with errno set.
int bound(const sockaddr_storage &local, uint16_t port) {
    // Non-blocking, so readDatagrams' loop ends on EAGAIN instead of waiting.
    int fd = socket(local.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_storage a = local;
    setPort(&a, port);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&a), lengthOf(a)) != 0) {
        // close may change errno, so bind's error is saved and restored for the caller.
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

uint16_t localPort(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    // A failed getsockname gives port 0, which bindPortPair treats as unusable.
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) return 0;
    return portOf(a);
}

// Leaves fd at -1, so a second call or the destructor closes nothing twice.
void closeFd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

}  // namespace

MediaTrack::MediaTrack() : reorder(kReorderPackets, kReorderWait) {}

MediaTrack::~MediaTrack() {
    closeFd(rtp);
    closeFd(rtcp);
}

bool bindPortPair(const sockaddr_storage &local, MediaTrack *t) {
    // Any pair the track already held is closed first, so calling again leaks no descriptors.
    closeFd(t->rtp);
    closeFd(t->rtcp);
    // Starts as EADDRINUSE, so that a run of odd ports, which never tries a neighbour, still
    // reports address-in-use.
    int err = EADDRINUSE;
    for (int i = 0; i < kPortTries; ++i) {
        // The system picks a free port; an odd one, or one whose neighbour is taken, is
        // given back and another asked for.
        int a = bound(local, 0);
        if (a < 0) return false;
        uint16_t port = localPort(a);
        // Example: the system gives 50000, so 50001 is tried. If it gives 50001 (odd), b stays -1
        // and the port is given back. 65535 is excluded because port + 1 would not fit.
        int b = (port != 0 && port % 2 == 0 && port < 65535) ? bound(local, static_cast<uint16_t>(port + 1)) : -1;
        if (b >= 0) {
            // Failure of setsockopt is ignored: the pair is kept with the default buffer.
            setsockopt(a, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
            t->rtp = a;
            t->rtcp = b;
            t->clientPort = port;
            return true;
        }
        // errno comes from the neighbour's bind only when that bind ran; for odd ports err keeps
        // its earlier value.
        if (port % 2 == 0) err = errno;
        close(a);
    }
    errno = err;
    return false;
}

// Only the address must match while the SETUP answer named no ports. After that, either server
// port is accepted on either socket.
bool fromServer(const sockaddr_storage &server, const MediaTrack &t, const sockaddr_storage &from) {
    if (from.ss_family != server.ss_family) return false;
    if (from.ss_family == AF_INET) {
        if (reinterpret_cast<const sockaddr_in &>(from).sin_addr.s_addr !=
            reinterpret_cast<const sockaddr_in &>(server).sin_addr.s_addr)
            return false;
    } else if (from.ss_family == AF_INET6) {
        if (memcmp(&reinterpret_cast<const sockaddr_in6 &>(from).sin6_addr,
                   &reinterpret_cast<const sockaddr_in6 &>(server).sin6_addr, sizeof(in6_addr)) != 0)
            return false;
    } else {
        return false;
    }
    if (!t.hasServerPort) return true;
    uint16_t port = portOf(from);
    return port == t.serverPort[0] || port == t.serverPort[1];
}

ControlNews readControl(MediaTrack &t, const uint8_t *data, size_t size, double now) {
    ControlNews news;
    rtcp::Compound c;
    // A malformed compound packet returns news with valid false and leaves the track untouched.
    if (!rtcp::parse(data, size, &c)) return news;
    news.valid = true;
    // While no SSRC is known, any sender report is taken; once hasSource is set, only the track's
    // own.
    if (c.hasSender && (!t.hasSource || c.senderSsrc == t.source)) {
        t.hasReport = true;
        t.report = c.sender;
        t.stats.senderReport(c.sender.ntp, now);
        news.report = true;
        news.ssrc = c.senderSsrc;
        news.rtpTime = c.sender.rtpTime;
        news.wallTime = rtcp::unixFromNtp(c.sender.ntp);
    }
    // A BYE listing several SSRCs counts if any one of them matches.
    for (uint32_t s : c.bye)
        if (!t.hasSource || s == t.source) news.bye = true;
    return news;
}

std::string receiverReport(MediaTrack &t, uint32_t ssrc, const std::string &cname, double now) {
    std::vector<rtcp::ReportBlock> blocks;
    // Before the first packet, or with no source known, the report carries no report block.
    if (t.stats.started() && t.hasSource) blocks.push_back(t.stats.block(t.source, now));
    return rtcp::receiverReport(ssrc, blocks, cname);
}

namespace {

// A sender report or BYE of the server on track t: the depacketizer's clock follows the video
// track's reports; true when the video track's source left.
bool takeControl(ItemImpl &m, MediaTrack &t, const uint8_t *data, size_t size) {
    // Every track's reports are kept in the track, but only the video track's reach the
    // depacketizer and can end the session.
    ControlNews news = readControl(t, data, size, kx_time_uptime_get());
    if (news.report && t.video) m.rx.senderReport(news.ssrc, news.rtpTime, news.wallTime);
    return news.bye && t.video;
}

}  // namespace

long readDatagrams(rtspClient_item *it, size_t budget, bool *drained) {
    ItemImpl &m = impl(it);
    // The buffer is sized once and reused for every datagram.
    if (m.datagram.size() != kDatagram) m.datagram.resize(kDatagram);
    size_t taken = 0;
    *drained = true;
    for (const auto &track : m.tracks) {
        MediaTrack &t = *track;
        for (int fd : {t.rtp, t.rtcp}) {
            if (fd < 0) continue;
            const bool rtp = fd == t.rtp;
            for (;;) {
                // The budget is checked before each read, so taken can pass it by up to one
                // datagram: with budget 100000 and taken 99000, one more read may bring it to
                // 164536.
                if (taken >= budget) {
                    *drained = false;
                    return static_cast<long>(taken);
                }
                sockaddr_storage from{};
                socklen_t len = sizeof from;
                ssize_t n = recvfrom(fd, m.datagram.data(), m.datagram.size(), 0, reinterpret_cast<sockaddr *>(&from),
                                     &len);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    // Would block; or an error the socket reported (an ICMP answer to a
                    // report), which says nothing about the stream.
                    break;
                }
                // Refused and skipped datagrams count against the budget too, so a flood of
                // foreign packets cannot keep this loop going without end.
                taken += static_cast<size_t>(n);
                if (!fromServer(m.serverAddress, t, from)) {
                    // Only the first refusal is logged; m.refused counts the rest.
                    if (m.refused++ == 0)
                        MEDIA_LOGE("Refuse a datagram from port %hu not of the server:\"%s\",sock=%d.", portOf(from),
                                   m.server.c_str(), fd);
                    continue;
                }
                const uint8_t *d = m.datagram.data();
                size_t size = static_cast<size_t>(n);
                if (!rtp) {
                    // After BYE nothing more is read: what came before it is taken, then the
                    // session ends.
                    if (takeControl(m, t, d, size)) {
                        m.bye = true;
                        return static_cast<long>(taken);
                    }
                    continue;
                }
                // Needs the 12-byte fixed header and RTP version 2.
                if (size < 12 || (d[0] >> 6) != 2) continue;
                // The marker bit is masked off before the payload type is compared.
                if ((d[1] & 0x7f) != t.payloadType) continue;
                const double now = kx_time_uptime_get();
                // The source follows the latest packet's SSRC and replaces one taken from the
                // SETUP answer.
                t.hasSource = true;
                t.source = be32(d + 8);
                t.stats.packet(be16(d + 2), be32(d + 4), now, t.clockRate);
                // The first RTP datagram clears udpDeadline, which would otherwise turn an
                // automatic transport to TCP.
                if (!m.gotRtp) {
                    m.gotRtp = true;
                    m.udpDeadline = 0;
                }
                // Only the video track's packets go to the reorder buffer; other tracks feed their
                // statistics only.
                if (t.video) t.reorder.push(d, size, now);
            }
        }
    }
    return static_cast<long>(taken);
}

std::string sendReports(rtspClient_item *it, double now) {
    ItemImpl &m = impl(it);
    std::string interleaved;
    for (const auto &track : m.tracks) {
        MediaTrack &t = *track;
        if (m.udp) {
            // A UDP report needs the track's RTCP socket and the server's ports; it goes to the
            // second server port.
            if (t.rtcp < 0 || !t.hasServerPort) continue;
            std::string rr = receiverReport(t, m.ssrc, m.cname, now);
            sockaddr_storage to = m.serverAddress;
            setPort(&to, t.serverPort[1]);
            // A report the socket does not take now is left out: the next one follows.
            (void)sendto(t.rtcp, rr.data(), rr.size(), MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr *>(&to),
                         lengthOf(to));
        } else if (t.video && m.streamRtcp) {
            std::string rr = receiverReport(t, m.ssrc, m.cname, now);
            // Interleaved frame: '$', the RTCP channel after the track's RTP channel, then a
            // 16-bit big-endian length. Example: channel 0 and a 52-byte report give '$', 1, 0,
            // 52, then the report.
            interleaved += '$';
            interleaved += static_cast<char>(t.channel + 1);
            interleaved += static_cast<char>(rr.size() >> 8);
            interleaved += static_cast<char>(rr.size() & 0xFF);
            interleaved += rr;
        }
    }
    return interleaved;
}

void packetFromStream(rtspClient_item *it, uint16_t seq, uint32_t rtpTime, uint32_t ssrc) {
    MediaTrack *t = impl(it).videoTrack();
    if (t == nullptr) return;
    t->hasSource = true;
    t->source = ssrc;
    t->stats.packet(seq, rtpTime, impl(it).arrivalOrNow(), t->clockRate);
}

void controlFromStream(rtspClient_item *it, const unsigned char *packet, size_t size) {
    ItemImpl &m = impl(it);
    MediaTrack *t = m.videoTrack();
    if (t == nullptr) return;
    ControlNews news = readControl(*t, packet, size, kx_time_uptime_get());
    // Invalid RTCP does not set streamRtcp, so it cannot turn on receiver reports over TCP.
    if (!news.valid) return;
    m.streamRtcp = true;
    if (news.report) m.rx.senderReport(news.ssrc, news.rtpTime, news.wallTime);
    if (news.bye) m.bye = true;
}

void closeTracks(rtspClient_item *it) {
    ItemImpl &m = impl(it);
    // Destroying the tracks closes their sockets through ~MediaTrack.
    m.tracks.clear();
    // The flags and counters below are reset so that the next session starts with no RTP seen, no
    // deadline, no report timer and no BYE.
    m.gotRtp = false;
    m.udpDeadline = 0;
    m.nextReport = 0;
    m.bye = false;
    m.streamRtcp = false;
    m.controlIn.clear();
    m.controlSkip = 0;
    m.answered = false;
}

}  // namespace kx::rtsp
