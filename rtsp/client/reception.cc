// Streaming: the interleaved stream of a playing item, or its datagrams, into frames for its
// callback.
#include <errno.h>
#include <string.h>
#include <sys/uio.h>

#include <algorithm>

#include "core/log.hpp"
#include "kx/string.h"
#include "kx/time.h"
#include "rtsp/client/answer.hpp"
#include "rtsp/client/item.hpp"

namespace kx::rtsp {

signed char offerFrame(rtspClient_item *it) {
    ItemImpl &m = impl(it);
    const rtspClient_frameInfo &info = m.rx.frameInfo();
    bool described = info.kind == 1;
    it->frameIndex = m.rx.frameIndex();
    if (described) it->frameInfo = info;
    if (it->cb == nullptr) return 1;
    unsigned char *before = it->buffer;
    signed char answer =
        it->cb(&it->bufferSize, &it->buffer, m.rx.frameLength(), m.rx.frameTime(), m.rx.frameIndex(),
               described ? info.isKeyFrame : static_cast<signed char>(-1), described ? info.frameRate : 0.0f,
               described ? info.width : 0u, described ? info.height : 0u, it->externP);
    // The callback may have exchanged the block. A null block counts as none (the next
    // growth makes a new one); a frame held back must still be in the block it offers.
    if (it->buffer == nullptr) it->bufferSize = 0;
    if (answer == 2 && (it->buffer != before || it->bufferSize < m.rx.frameLength())) {
        KX_LOG_ERROR_AT(5, __LINE__, "rtspClient_private_client_do_9_recvPLAY",
                        "The callback for the server:\"%s\" held the frame but replaced its buffer,sock=%d,"
                        "frameIndex=%u.",
                        m.server.c_str(), it->sock, m.rx.frameIndex());
        answer = -1;
    }
    return answer;
}

namespace {
constexpr size_t kInbox = 64 * 1024;
// A payload part at least this large is read straight into its place in the frame.
constexpr size_t kDirectRead = 4096;

// The stream reads of one service thread: one buffer that stays in the cache, whatever the
// number of items, instead of one per item. Busy while a pass uses it: a pass that runs inside
// another (a callback's command served on this thread) reads into its item's inbox instead.
struct ReadBuffer {
    std::vector<unsigned char> bytes = std::vector<unsigned char>(kInbox);
    bool busy = false;
};

ReadBuffer &readBuffer() {
    thread_local ReadBuffer buffer;
    return buffer;
}
}  // namespace

void clearInbox(rtspClient_item *it) {
    ItemImpl &m = impl(it);
    m.inData = nullptr;
    m.inPos = m.inLen = 0;
    m.hangUp = false;
}

namespace {

constexpr const char *kPlayLabel = "rtspClient_private_client_do_9_recvPLAY";

// Offers the ready frame and starts on the next: 0 go on, -128 held, other negatives fail.
int deliver(rtspClient_item *it) {
    ItemImpl &m = impl(it);
    // Only whole frames show that the server still streams video. The frame came with the
    // read that completed it; a hold released since may have moved the activity on already.
    it->lastActivity = std::max(it->lastActivity, m.arrivalOrNow());
    signed char answer = offerFrame(it);
    if (answer == 2) return -128;
    if (answer == 1) {
        ++it->frameCount;
    } else {
        KX_LOG_INFO_AT(5, __LINE__, kPlayLabel, "Call callback for the server:\"%s\" error,sock=%d,len=%u,frameIndex=%u.",
                       m.server.c_str(), it->sock, m.rx.frameLength(), m.rx.frameIndex());
    }
    int r = m.rx.frameDone();
    if (m.rx.takeVideoCodeChanged()) syncVideoCode(it);
    return r < 0 ? r : 0;
}

// The server's BYE: its source left. Recorded; the session is not torn down at once, since a
// server that plays a file once says BYE at its end and a new session would play it again: the
// item goes quiet, and the silence timer starts over as for any server that stopped sending.
int saidBye(rtspClient_item *it) {
    ItemImpl &m = impl(it);
    KX_LOG_ERROR_AT(5, __LINE__, kPlayLabel, "The server:\"%s\" said BYE,sock=%d.", m.server.c_str(), it->sock);
    m.bye = false;
    return 0;
}

// Bytes read ahead in the inbox go to the depacketizer: 0 go on, negative fail (also after
// the server's BYE came in the interleaved stream, where everything sent before it was taken).
int feedInbox(rtspClient_item *it) {
    ItemImpl &m = impl(it);
    int r = 0;
    m.inPos += m.rx.feed(m.inData + m.inPos, m.inLen - m.inPos, &r);
    if (m.rx.takeVideoCodeChanged()) syncVideoCode(it);
    if (m.bye && !m.udp) saidBye(it);
    return r < 0 ? r : 0;
}

uint16_t be16(const char *p) {
    return static_cast<uint16_t>((static_cast<unsigned char>(p[0]) << 8) | static_cast<unsigned char>(p[1]));
}

// Over UDP the connection brings answers only (keep-alives, commands; the first is PLAY's),
// read and dropped, and whatever a server interleaves anyway, dropped as well. 0 would block,
// -1 the connection ended or broke.
int recvControl(rtspClient_item *it) {
    ItemImpl &m = impl(it);
    char buffer[4096];
    for (;;) {
        iovec v = {buffer, sizeof buffer};
        ssize_t n = readSome(it, &v, 1, nullptr);
        if (n == kLinkFailed) return -1;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        if (n <= 0) {
            int err = n < 0 ? errno : 0;
            KX_LOG_ERROR_AT(5, __LINE__, kPlayLabel, "Recv data from the server:\"%s\" error:\"%s\",sock=%d,rv=%d.",
                            m.server.c_str(), n < 0 ? kx::errtext(err) : "connection closed", it->sock,
                            static_cast<int>(n));
            errno = 0;
            return -1;
        }
        size_t skip = std::min(m.controlSkip, static_cast<size_t>(n));
        m.controlSkip -= skip;
        m.controlIn.append(buffer + skip, static_cast<size_t>(n) - skip);
        while (!m.controlIn.empty()) {
            const char c = m.controlIn[0];
            if (c == '$') {
                if (m.controlIn.size() < 4) break;
                size_t block = be16(m.controlIn.data() + 2), here = std::min(block, m.controlIn.size() - 4);
                m.controlIn.erase(0, 4 + here);
                m.controlSkip = block - here;
                continue;
            }
            if (c == '\r' || c == '\n') {
                m.controlIn.erase(0, 1);
                continue;
            }
            AnswerScan scan = scanAnswer(m.controlIn);
            if (scan.state == AnswerScan::incomplete) break;
            if (scan.state != AnswerScan::complete) {
                KX_LOG_ERROR_AT(5, __LINE__, kPlayLabel, "Recv the data:\"%.*s\" from the server:\"%s\" is invalid,sock=%d.",
                                static_cast<int>(std::min<size_t>(m.controlIn.size(), 256)), m.controlIn.data(),
                                m.server.c_str(), it->sock);
                return -1;
            }
            // PLAY's answer: the server sends from now on.
            if (!m.answered) {
                m.answered = true;
                if (m.udpDeadline > 0) m.udpDeadline = kx_time_uptime_get() + kUdpWait;
            }
            m.controlIn.erase(0, scan.total());
        }
    }
}

// UDP: the connection's answers, then the datagrams: the video track's RTP in sequence order
// from its reorder buffer, framed as the interleaved stream is, into the depacketizer. After
// the server's BYE what came before it is taken, gaps and all, before the session ends.
int recvPlayUdp(rtspClient_item *it, size_t budget) {
    ItemImpl &m = impl(it);
    m.moreInput = false;
    if (recvControl(it) < 0) return -1;
    MediaTrack *video = m.videoTrack();
    m.arrival = kx_time_uptime_get();
    if (video != nullptr) video->reorder.expire(m.arrival);
    bool read = false, drained = true, released = false;
    std::string packet;
    for (;;) {
        if (m.rx.frameReady()) {
            int r = deliver(it);
            if (r < 0) return r;
            continue;
        }
        if (m.inPos < m.inLen) {
            int r = feedInbox(it);
            if (r < 0) return r;
            continue;
        }
        if (video != nullptr && video->reorder.take(&packet)) {
            if (m.inbox.size() < packet.size() + 4) m.inbox.resize(std::max(kInbox, packet.size() + 4));
            unsigned char *p = m.inbox.data();
            p[0] = '$';
            p[1] = it->videoChannel;
            p[2] = static_cast<unsigned char>(packet.size() >> 8);
            p[3] = static_cast<unsigned char>(packet.size() & 0xFF);
            memcpy(p + 4, packet.data(), packet.size());
            m.inData = p;
            m.inPos = 0;
            m.inLen = packet.size() + 4;
            continue;
        }
        if (m.bye) {
            if (released || video == nullptr || video->reorder.waiting() == 0) return saidBye(it);
            video->reorder.expire(kx_time_uptime_get() + 2 * kReorderWait);
            released = true;
            continue;
        }
        if (read) {
            if (!drained) m.moreInput = true;
            return 0;
        }
        read = true;
        readDatagrams(it, budget, &drained);
        m.arrival = kx_time_uptime_get();
        if (video != nullptr) video->reorder.expire(m.arrival);
    }
}

// One pass over the thread's read buffer: when it ends, what it left unread there moves to the
// item's inbox, and the buffer is free for the next.
class SharedPass {
public:
    SharedPass(ItemImpl &m, ReadBuffer &shared) : m_(m), shared_(shared) { shared_.busy = true; }
    ~SharedPass() {
        shared_.busy = false;
        if (m_.inPos >= m_.inLen) {
            m_.inData = nullptr;
            m_.inPos = m_.inLen = 0;
            return;
        }
        if (m_.inData != shared_.bytes.data()) return;
        try {
            m_.inbox.assign(m_.inData + m_.inPos, m_.inData + m_.inLen);
            m_.inData = m_.inbox.data();
            m_.inLen -= m_.inPos;
        } catch (...) {
            // Out of memory: the bytes are lost, and the depacketizer drops the frames they
            // belonged to as for any gap.
            m_.inData = nullptr;
            m_.inLen = 0;
        }
        m_.inPos = 0;
    }
    SharedPass(const SharedPass &) = delete;
    SharedPass &operator=(const SharedPass &) = delete;

private:
    ItemImpl &m_;
    ReadBuffer &shared_;
};

// The interleaved stream, read into buffer (the thread's or the item's inbox).
int recvStream(rtspClient_item *it, size_t budget, std::vector<unsigned char> &buffer) {
    static const char *const label = kPlayLabel;
    ItemImpl &m = impl(it);
    size_t taken = 0;
    bool drained = false;  // the last read left nothing to read now
    m.moreInput = false;
    for (;;) {
        if (m.rx.frameReady()) {
            int r = deliver(it);
            if (r < 0) return r;
            continue;
        }
        if (m.inPos < m.inLen) {
            int r = feedInbox(it);
            if (r < 0) return r;
            continue;
        }
        if (drained && !m.hangUp) return 0;
        if (taken >= budget) {
            m.moreInput = true;
            return 0;
        }
        if (buffer.size() < kInbox) buffer.resize(kInbox);
        m.inData = buffer.data();
        m.inPos = m.inLen = 0;
        Reassembler::Span span = m.rx.want();
        if (span.size == 0) return -1;
        iovec iov[2];
        int count = 0;
        bool direct = m.rx.wantsPayload() && span.size >= kDirectRead;
        if (direct) iov[count++] = {span.data, span.size};
        iov[count++] = {buffer.data(), buffer.size()};
        ssize_t n = readSome(it, iov, count, &drained);
        if (n == kLinkFailed) return -1;
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            int err = errno;
            KX_LOG_ERROR_AT(5, __LINE__, label, "Recv data from the server:\"%s\" error:\"%s\",sock=%d,rv=%d.",
                            m.server.c_str(), kx::errtext(err), it->sock, static_cast<int>(n));
            errno = 0;
            return -1;
        }
        if (n == 0) {
            KX_LOG_ERROR_AT(5, __LINE__, label, "Recv data from the server:\"%s\" error:\"%s\",sock=%d,rv=%d.",
                            m.server.c_str(), "connection closed", it->sock, 0);
            return -1;
        }
        size_t got = static_cast<size_t>(n);
        taken += got;
        m.arrival = kx_time_uptime_get();
        size_t inFrame = direct ? std::min(got, span.size) : 0;
        m.inLen = got - inFrame;
        if (inFrame > 0) {
            int r = m.rx.commit(inFrame);
            if (m.rx.takeVideoCodeChanged()) syncVideoCode(it);
            if (r < 0) return r;
        }
    }
}

}  // namespace

int recvPlay(rtspClient_item *it, size_t budget) {
    ItemImpl &m = impl(it);
    if (m.udp) return recvPlayUdp(it, budget);
    ReadBuffer &shared = readBuffer();
    if (shared.busy) return recvStream(it, budget, m.inbox);
    SharedPass pass(m, shared);
    return recvStream(it, budget, shared.bytes);
}

}  // namespace kx::rtsp
