// Internal state of an RTSP client item and the steps the service thread drives.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kx/rtspclient.h"
#include "kx/time.h"
#include "rtsp/client/auth.hpp"
#include "rtsp/client/interleaved.hpp"
#include "rtsp/client/link.hpp"
#include "rtsp/client/media.hpp"
#include "rtsp/client/sdp.hpp"

namespace kx::rtsp {

struct ItemImpl {
    explicit ItemImpl(rtspClient_item *it) : item(it), rx(&it->buffer, &it->bufferSize) {}

    rtspClient_item *item;
    Reassembler rx;
    char *strings = nullptr;  // owner of username, password, path
    std::unique_ptr<Authorization> auth;
    int authTries = 0;      // 401 answers in a row
    int redirects = 0;      // redirects since the last PLAY
    std::string sdp;
    std::vector<MediaSection> sections;
    size_t nextSection = 0;
    bool videoSetup = false;  // the SETUP being answered is the video one
    bool getParameter = false;
    std::string videoCode;    // from the description
    uint32_t videoClockRate = 0;  // of the video track's RTP timestamps, 0 when not described
    std::string out;          // request being sent
    size_t sent = 0;
    uint32_t recvLen = 0;     // answer bytes in item->buffer
    double keepAlivePeriod = 0;  // 0: the service's
    // readiness registration
    bool registered = false;
    uint32_t events = 0;
    uint64_t socketGeneration = 0;  // counts socket changes (close, connect, removal)
    bool moreInput = false;   // input left unread to keep the pass fair
    bool hangUp = false;      // the peer closed its side: read on until the end is seen
    // Stream bytes read and not yet taken apart: inData[inPos..inLen). Reads land in the
    // thread's read buffer and are cut into packets at once; what is left when the pass ends
    // (behind a held frame, or a spent budget) moves to inbox, the item's own, until taken.
    // Datagrams are framed in inbox too.
    std::vector<unsigned char> inbox;
    const unsigned char *inData = nullptr;
    size_t inPos = 0, inLen = 0;
    // Uptime of the read that brought the bytes being taken apart (0: none yet): the arrival
    // of every packet in it, taken once per read rather than once per packet.
    double arrival = 0;
    double arrivalOrNow() const { return arrival > 0 ? arrival : kx_time_uptime_get(); }
    std::string server;       // server text of log records
    // TLS: an rtsps:// item's connection speaks it from the first byte, verifying the server
    // against caFile ("" the system's store) unless insecure.
    bool tls = false;
    std::string caFile;
    bool insecure = false;
    Link link;
    // Transport of the media: the item's choice (KX_RTSP_TRANSPORT_*), whether the session of
    // the connection in use runs over UDP, and for auto whether UDP failed once (the item
    // stays on TCP from then on).
    int transport = KX_RTSP_TRANSPORT_TCP;
    bool udp = false;
    bool fellBack = false;
    // The session's tracks in SETUP order, their sockets and statistics.
    std::vector<std::unique_ptr<MediaTrack>> tracks;
    sockaddr_storage serverAddress{};  // the connection's peer: datagrams must come from its host
    uint32_t ssrc = 0;                 // ours, in receiver reports
    std::string cname;
    uint64_t refused = 0;              // datagrams from elsewhere
    bool bye = false;                  // the server's BYE ended the video track's source
    bool streamRtcp = false;           // TCP: the server sent RTCP on the video track's channel
    bool gotRtp = false;               // UDP: an RTP datagram of the session came
    double udpDeadline = 0;            // auto: uptime by which one must come (0: none pending)
    double nextReport = 0;             // uptime of the next receiver reports (0: not playing)
    std::vector<unsigned char> datagram;  // one datagram read
    // UDP: what the connection brings while playing (answers, anything interleaved) is read
    // here and dropped; the first answer is PLAY's.
    std::string controlIn;
    size_t controlSkip = 0;            // bytes of an interleaved block still to drop
    bool answered = false;
    MediaTrack *videoTrack() const {
        for (const auto &t : tracks)
            if (t->video) return t.get();
        return nullptr;
    }
    // The item waits in its service's mailbox for its commands to be served (set by senders
    // under the command list's lock, cleared by the thread when it takes the item).
    std::atomic<bool> commandPosted{false};
};

inline ItemImpl &impl(rtspClient_item *it) { return *static_cast<ItemImpl *>(it->impl); }

// "user:password@a.b.c.d:port/path" as log records name the server.
std::string serverOf(const rtspClient_item *it);
void setText(char *&field, const std::string &value);
void clearText(char *&field);
void syncVideoCode(rtspClient_item *it);

// Negotiation: preparing requests and judging answers. Results of the handlers: 2 a
// request is ready, 0 wait for more, -127 redirected, -126 UDP refused (461) where the item
// may turn to TCP, other negatives fail.
inline constexpr int kTurnToTcp = -126;
int prepareOptions(rtspClient_item *it);
int recvAnswer(rtspClient_item *it, double now);
int prepareCommand(rtspClient_item *it);
void prepareKeepAlive(rtspClient_item *it);
// TEARDOWN of a UDP session, written now as far as the socket takes it (the connection is
// closed next): the server stops sending datagrams at once instead of at its session's end.
void sendTeardown(rtspClient_item *it);
// Streaming: reads the interleaved stream (over UDP the datagrams, and the connection for its
// answers) until it would block. 0 would block, -128 the callback asked to hold the frame,
// other negatives fail.
int recvPlay(rtspClient_item *it, size_t budget);
// Offers the ready frame to the callback; returns its answer.
signed char offerFrame(rtspClient_item *it);
// Forgets streaming input read ahead (a new connection starts clean).
void clearInbox(rtspClient_item *it);

namespace testing {
// Item and service creation: the nth allocation from now on is refused (0: none), so that
// every failure path can be walked. pendingRefusal() is what is left of the count.
void refuseAllocation(int nth);
int pendingRefusal();
bool refused();
// Events waiting in the service's mailbox (not yet taken by its thread).
size_t waitingEvents(rtspClient *c);
}  // namespace testing

}  // namespace kx::rtsp
