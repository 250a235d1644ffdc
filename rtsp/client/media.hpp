// The media tracks of a client session beside the depacketizer: over UDP each track's port pair
// (RTP on an even port, RTCP on the next) with the server's ports from its SETUP answer, and
// the reorder buffer that puts the video track's datagrams back in sequence order; on either
// transport the reception statistics of a track, the server's last sender report and the
// receiver reports the client sends back.
//
// Datagrams count only when they come from the server: the host of the RTSP connection and,
// once the SETUP answer named them, one of the track's server ports. Others are refused and
// counted. Over TCP the video track's RTCP comes from the depacketizer (its RTCP channel) and
// receiver reports go out on that channel once the server sent RTCP there itself: a server
// that sends none may not expect any, and some take a '$' block for a malformed request.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "kx/rtspclient.h"
#include "rtsp/client/reorder.hpp"
#include "rtsp/rtcp.hpp"

namespace kx::rtsp {

// The video track's datagrams wait at most this long, and this many, for those missing before.
inline constexpr size_t kReorderPackets = 64;
inline constexpr double kReorderWait = 0.2;
// Receiver reports: the first half a period after PLAY went out, then one per period.
inline constexpr double kReportPeriod = 5.0;
// KX_RTSP_TRANSPORT_AUTO: no RTP datagram within this long of PLAY's answer turns to TCP.
inline constexpr double kUdpWait = 3.0;

struct MediaTrack {
    MediaTrack();
    ~MediaTrack();  // closes the sockets
    MediaTrack(const MediaTrack &) = delete;
    MediaTrack &operator=(const MediaTrack &) = delete;

    bool video = false;
    uint8_t payloadType = 0;
    uint32_t clockRate = 0;  // of its RTP timestamps, 0 when not described
    uint8_t channel = 0;     // TCP: its interleaved RTP channel (RTCP on the next)
    // UDP
    int rtp = -1, rtcp = -1;  // -1 over TCP
    uint16_t clientPort = 0;  // of rtp; rtcp has the next
    bool polled = false;      // both are on the service's poller
    bool hasServerPort = false;
    uint16_t serverPort[2] = {0, 0};
    ReorderBuffer reorder;
    // RTCP
    rtcp::ReceptionStats stats;
    bool hasSource = false;
    uint32_t source = 0;  // the server's SSRC of the track: its packets', before them its answer's
    bool hasReport = false;
    rtcp::SenderInfo report;  // the server's last sender report
};

// Binds the track's port pair on the family and address of local (the RTSP connection's own
// end; its port is ignored). False with errno set when no pair was found.
bool bindPortPair(const sockaddr_storage &local, MediaTrack *t);

// A datagram from `from` on one of the track's sockets comes from the server at `server`.
bool fromServer(const sockaddr_storage &server, const MediaTrack &t, const sockaddr_storage &from);

// What an RTCP compound packet from the server says about a track. A sender report of the
// track's source (or of any source while none is known) is kept in the track.
struct ControlNews {
    bool valid = false;   // a well-formed compound packet
    bool report = false;  // a sender report of the track: wallTime is its NTP time in seconds
    uint32_t ssrc = 0;    //   since the Unix epoch, rtpTime the track's timestamp of that moment
    uint32_t rtpTime = 0;
    double wallTime = 0;
    bool bye = false;  // the track's source (or, while none is known, any source) left
};
ControlNews readControl(MediaTrack &t, const uint8_t *data, size_t size, double now);

// The track's receiver report at now (uptime): a report block for its source once a packet came.
std::string receiverReport(MediaTrack &t, uint32_t ssrc, const std::string &cname, double now);

// ---- the tracks of an item ----

// Reads what waits on the item's UDP sockets, at most about budget bytes: RTP of the video
// track into its reorder buffer, RTP of other tracks into their statistics only, RTCP read
// (sender reports reach the depacketizer's clock). Stops at a BYE of the video track's source
// (the item's bye is set). *drained: every socket was emptied. The bytes read.
long readDatagrams(rtspClient_item *it, size_t budget, bool *drained);
// Sends the receiver reports of the tracks that are due: over UDP to the server's RTCP ports;
// over TCP the interleaved bytes are returned for the connection.
std::string sendReports(rtspClient_item *it, double now);
// An RTP packet of the video track from the depacketizer (TCP): its statistics.
void packetFromStream(rtspClient_item *it, uint16_t seq, uint32_t rtpTime, uint32_t ssrc);
// The video track's RTCP from the depacketizer (TCP): sender reports, BYE.
void controlFromStream(rtspClient_item *it, const unsigned char *packet, size_t size);
// Closes the tracks' sockets and forgets the tracks (the poller forgets closed descriptors).
void closeTracks(rtspClient_item *it);

}  // namespace kx::rtsp
