// RTSP server service: one worker thread accepts clients, hands their sockets to a socket
// pool as HTTP-framed items, answers their requests through the protocol engine
// (rtsp_protocol.hpp), builds each live item's description from its first frames and fans
// the packetized frames out to every playing client. Frames are packetized once per item;
// the packets of a frame are one shared string queued on every client.
//
// The thread works from its mailbox: the pool posts a connection's messages, its close and
// the drain of its send queue; producers post an item's or a record's new frames and a
// record's refusal. A wake does the work its events name and no more: nothing walks every
// client or every item.
//
// Every connection is bounded: the pool reads it a budget at a time and stops reading it
// while its requests wait; its answers and frames wait in its send queue only up to a
// size and an age (a live client beyond them misses frames until its next key frame and is
// closed when it stays behind; one that leaves its answers unread is closed); one address
// holds a limited number of connections.
//
// RTP may also go over UDP, to a client's ports or to an item's multicast group, from the
// server's UDP pair (serve/rtp_udp.hpp): a frame's packets wait in the session's (or group's)
// bounded datagram queue, which plays the socket's part in the fan-out, and leave in bursts
// on this thread's ticks. Such a session outlives its RTSP connection until its timeout; its
// RTCP reports and requests keep it. Every session gets RTCP sender reports on its transport
// and its receiver reports are kept.
#include "kx/rtspserver.h"

#include <errno.h>
#include <math.h>
#include <stdint.h>
#include <fcntl.h>
#include <string.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/bounded_queue.hpp"
#include "core/log.hpp"
#include "core/mailbox.hpp"
#include "core/poller.hpp"
#include "core/printable.hpp"
#include "core/service.hpp"
#include "kx/aac.h"
#include "kx/address.h"
#include "kx/h264.h"
#include "kx/h265.h"
#include "kx/objectlist.h"
#include "kx/socket.h"
#include "kx/socketpipe.h"
#include "kx/socketpool.h"
#include "kx/string.h"
#include "kx/time.h"
#include "rtsp/client/text.hpp"
#include "serve/access.hpp"
#include "serve/pool.hpp"
#include "serve/rtspserver.hpp"
#include "serve/rtsp_packetizer.hpp"
#include "serve/rtsp_listener.hpp"
#include "serve/rtsp_protocol.hpp"
#include "serve/replay.hpp"
#include "serve/rtp_udp.hpp"
#include "sys/tls.hpp"

using kx::rtspserve::Connection;
using kx::rtspserve::Delivery;
using kx::rtspserve::Offer;
using kx::rtspserve::Outcome;
using kx::rtspserve::Request;
using kx::rtspserve::Target;

namespace {

constexpr uint32_t kDefaultClientLimit = 4096;
constexpr uint32_t kDefaultQueueLimit = 4095;
constexpr uint32_t kDefaultPerAddress = 64;
// What may wait on a live client's socket before it misses frames (until its next key frame),
// whichever comes first; a client that misses for longer than kBehindLimit is closed.
constexpr uint64_t kLiveQueueBytes = 8u << 20;
constexpr double kLiveQueueAge = 2.0;
constexpr double kBehindLimit = 10.0;
// A playing demand client takes frames from its record only while less than this waits on
// its socket; that paces the producer. The pool tells when the queue drained to half.
constexpr uint64_t kDemandQueueBytes = 8u << 20;
constexpr uint32_t kDemandQueueStrings = 256;
// Frames a producer may leave waiting: a live item's for this thread, a demand record's
// for its client (the file streamer stops adding at half of this).
constexpr size_t kItemFrames = 4096;
constexpr uint64_t kItemBytes = 64u << 20;
constexpr size_t kRecordFrames = 4096;
constexpr uint64_t kRecordBytes = 16u << 20;
// Answers a client leaves unread beyond the frames it may be sent: it is closed.
constexpr uint64_t kAnswerBacklog = 1u << 20;
// Requests read from a connection that wait for this thread before the pool stops reading it.
constexpr uint32_t kRequestsWaiting = 16;
constexpr double kIdleWait = 1.0;  // the mailbox wakes the thread for everything else
// RTSP requests are small: these caps keep one connection from holding much memory.
constexpr uint32_t kMaxRequestHeader = 16 * 1024;
constexpr uint32_t kMaxRequestBody = 64 * 1024;
// A demand client over UDP takes frames from its record while less than this waits in its
// datagram queue, and again once the queue is back at half.
constexpr uint64_t kDemandDatagramBytes = 1u << 20;
constexpr size_t kDemandDatagrams = 1024;
constexpr double kSessionTimeout = 60.0;
constexpr double kTimeoutCheck = 0.25;  // seconds between looks at the UDP sessions' signs of life
constexpr int kUdpReads = 64;            // datagrams read from a UDP socket per event

// Kinds of the server's mailbox besides the pool's (kx::pool::OwnerEvent).
enum ServerEvent : uint32_t {
    kFramesOfItem = 16,  // an item's frame queue went from empty to not empty
    kFramesOfRecord,     // a demand record has frames, or its producer visited it
    kRefusal,            // a producer refused a demand record
    kSettings,         // the write delay changed
};

// Commands handed over besides add and remove (kx::kCommandAdd, kx::kCommandRemove).
enum ServerCommand : int {
    kCommandSessions = 3,  // item: the std::vector<SessionInfo> to fill
    kCommandKick,          // item: the int id of the client to close
};

struct Client {
    socketPool_item *sock;
    Connection conn;
    uint32_t ipv4;                                  // network order; 0 for an IPv6 client
    uint16_t port;
    std::string address;                            // "a.b.c.d", or its IPv6 address
    kx::net::Endpoint peer;                         // as the listener counts it
    int index;
    size_t slot = 0;                                // its place in the server's client list
    rtspServer_item *item = nullptr;                // the live item it joined (its clients list)
    rtspServer_demandRecord *record = nullptr;      // its record of a demand item
    bool closing = false;
    bool playing = false;                           // counted among the playing clients
    rtspServer_item *playingIn = nullptr;           // the item whose playing clients count it
    double behindSince = 0;                         // uptime of its first missed frame in a run
    double since;                                   // uptime when it was accepted
    uint64_t bytesSent = 0;                         // queued to its socket: answers and packets
    uint64_t framesSent = 0;                        // frames whose packets were queued to it
    bool tls;                                       // came through the TLS listener
    std::string user;                               // who last logged in on it, "" none
    std::unique_ptr<kx::rtpudp::Destination> udp;   // UDP unicast: its ports and datagram queue
    kx::rtpudp::Reports reports;                    // RTCP: what it was sent, what it reported
    double alive = 0;                               // uptime of its last sign of life (UDP, multicast)
    bool waitingDatagrams = false;                  // its demand record waits for its datagram queue
    Client(socketPool_item *s, uint32_t ip, uint16_t p, uint16_t serverPort, int n, bool secure)
        : sock(s), conn(ip, p, serverPort), ipv4(ip), port(p), index(n), since(kx_time_uptime_get()), tls(secure) {
        conn.setSecure(secure);
    }
};

// An item's multicast group as its sender sees it: the address and ports its viewers were
// told, its datagrams and reports, and the tracks that wait for a key frame (all of them
// while no viewer plays: the group starts at a key frame).
struct Multicast {
    kx::rtspserve::MulticastGroup group;
    uint32_t index;  // its place in the range
    kx::rtpudp::Destination out;
    kx::rtpudp::Reports reports;
    uint32_t waitKey = ~0u;
    bool active = false;  // sending to viewers
    Multicast(const kx::rtspserve::MulticastGroup &g, uint32_t i) : group(g), index(i), out(g.ipv4) {
        for (uint8_t t = 0; t < 32; ++t)
            out.setPorts(t, static_cast<uint16_t>(g.port + 2 * t), static_cast<uint16_t>(g.port + 2 * t + 1));
    }
};

void release(kx_Object *frame) { kx_Object_delete_pthreadSafety__OI(frame); }

uint64_t frameBytes(const kx_Object *frame) {
    if (frame->type == KX_OBJECT_TYPE_H264) return reinterpret_cast<const video_h264_object *>(frame)->dataLenth;
    if (frame->type == KX_OBJECT_TYPE_AAC) return reinterpret_cast<const audio_aac_object *>(frame)->dataLenth;
    return 0;
}

// The RTP clock of a frame's track: 90 kHz video, audio at its sampling rate.
uint32_t clockRateOf(const kx_Object *frame) {
    if (frame->type == KX_OBJECT_TYPE_AAC) return reinterpret_cast<const audio_aac_object *>(frame)->sampleRate;
    return 90000;
}

// A frame of a demand record with what its producer said about it.
struct DemandFrame {
    kx_Object *object;
    kx::rtspserve::FrameStamp stamp;
};

uint64_t peerKey(uint32_t ipv4, uint16_t port) { return (static_cast<uint64_t>(ipv4) << 16) | port; }


}  // namespace

struct rtspServer_item {
    std::string url;
    bool hasUrl = false;
    uint32_t clusterIpv4 = 0;
    std::string clusterHost;  // a cluster item's host when it is a name or an IPv6 address
    unsigned char modelType = 0;
    signed char priority = 0;
    uint32_t values[3] = {};
    double floatValue = 0.0;
    int pipe[2] = {-1, -1};
    std::atomic<rtspServer *> server{nullptr};
    std::atomic<uint32_t> trackMask{1};
    std::atomic<bool> eventPending{false};  // its frames are announced in the server's mailbox

    std::mutex frameMutex;
    // Another consumer of the frames (kx::rtspserve::setFrameTap), called under tapMutex.
    std::mutex tapMutex;
    kx::rtspserve::FrameTap tap = nullptr;
    void *tapContext = nullptr;
    kx::BoundedQueue<kx_Object *> frames{kItemFrames, kItemBytes};  // oldest first, one reference each

    // Server thread only.
    std::vector<Client *> clients;
    kx::rtspserve::TrackClock clocks[32];
    std::unique_ptr<Multicast> multicast;  // its group, given at its first multicast SETUP
    uint32_t describedMask = 0;
    std::string media[32];
    std::string sdp;
    bool sdpReady = false;
    std::atomic<uint32_t> clientCount{0};

    // Counters for any reader (relaxed: each stands on its own). The fan-out adds to them
    // once per frame; the producer once per frame it adds.
    std::atomic<uint32_t> playingCount{0};
    std::atomic<uint64_t> bytesOut{0}, framesOut{0}, framesIn{0};
    std::atomic<double> lastFrame{0.0};
    void counted(uint64_t frames, uint64_t bytes) {
        if (frames == 0) return;
        framesOut.fetch_add(frames, std::memory_order_relaxed);
        bytesOut.fetch_add(bytes, std::memory_order_relaxed);
    }
    void added() {
        framesIn.fetch_add(1, std::memory_order_relaxed);
        lastFrame.store(kx_time_uptime_get(), std::memory_order_relaxed);
    }

    // Demand records: changed by the server thread only, always under demandMutex, which
    // the producer holds while it walks them.
    std::mutex demandMutex;
    std::vector<rtspServer_demandRecord *> demand;
    std::atomic<uint32_t> demandCount{0};

    bool live() const { return !cluster() && (modelType & RTSPSERVER_MODEL_LIVE); }
    bool cluster() const { return clusterIpv4 != 0 || !clusterHost.empty(); }
};


// One demand client's record. The request's path, query and parameters and the peer are
// fixed when it is made (before it joins the item's list); frames, and the position fields
// the producer and the server both touch, are guarded by mutex or atomic.
struct rtspServer_demandRecord {
    rtspServer_item *item = nullptr;
    bool hasPath = false;
    std::string path, query;
    std::vector<std::pair<std::string, std::string>> params;  // percent-decoded, in text order
    uint32_t ipv4 = 0;
    uint16_t port = 0;
    int index = 0;

    mutable std::mutex mutex;
    // Oldest first, one reference each, with the producer's stamps.
    kx::BoundedQueue<DemandFrame> frames{kRecordFrames, kRecordBytes};
    size_t scanned = 0;              // frames already looked at for the description
    std::atomic<uint16_t> refused{0};  // the producer's refusal (a 4xx/5xx status), 0 none
    std::atomic<bool> eventPending{false};  // announced in the server's mailbox
    std::atomic<double> startTime{0.0};
    // Stream-type changes by SET_PARAMETER, and how many of them the producer had seen when
    // its last visit of the record (in its walk) began: while they differ, the frames
    // waiting are of the old mode and stay unsent.
    std::atomic<uint32_t> typeChanges{0}, typeSeen{0};

    std::atomic<double> duration{0.0};
    std::atomic<unsigned char> streamType{0};
    // Under mutex: the replay of the client's last PLAY that set one, the count of such PLAYs,
    // and the stream's absolute times (NaN until the producer gives them).
    kx::rtspserve::Replay replay;
    uint32_t replayChanges = 0;
    double firstUtc = NAN, lastUtc = NAN;
    std::atomic<unsigned char> state{0};
    // Producer's: set inside its walk, read by the server when it frees the record (after
    // taking the list's lock, so after every walk that could have set them).
    void *context = nullptr;
    rtspServer_demand_release releaseFn = nullptr;

    // Server thread only.
    Client *client = nullptr;
    kx::rtspserve::TrackClock clocks[32];
    kx::rtspserve::FrameDescription description;

    void dropFramesLocked() {
        frames.clear([](DemandFrame &f) { release(f.object); });
        scanned = 0;
    }
};

namespace {

// Order of the item lists: no URL first, then shorter URLs, equal lengths bytewise; equal
// URLs form a chain, local items by address, cluster items by host and then address.
bool before(const rtspServer_item *a, const rtspServer_item *b) {
    if (a->hasUrl != b->hasUrl) return !a->hasUrl;
    if (a->url.size() != b->url.size()) return a->url.size() < b->url.size();
    int c = a->url.compare(b->url);
    if (c != 0) return c < 0;
    if (a->clusterIpv4 != b->clusterIpv4) return a->clusterIpv4 < b->clusterIpv4;
    return a < b;
}


// The description of the frame's track, "" when the frame cannot give one (a video frame
// without parameter sets and a random access picture).
std::string mediaOf(kx_Object *frame) {
    uint8_t track = frame->reserved & 31;
    if (frame->type == KX_OBJECT_TYPE_H264) {
        video_h264_object *v = reinterpret_cast<video_h264_object *>(frame);
        if (v->keyFrame != 3) return {};
        // Parameter sets suffice: a producer may flag an intra picture that is no IDR (open
        // groups of pictures) as the place to start.
        if (v->videoCodec == VIDEO_CODEC_H265) {
            const unsigned char *vps = nullptr, *sps = nullptr, *pps = nullptr;
            uint32_t vpsLength = 0, spsLength = 0, ppsLength = 0;
            if (video_h265_check_keyFrame_and_get_parameters(v->dataLenth, v->data, &vps, &vpsLength, &sps,
                                                             &spsLength, &pps, &ppsLength) < 2)
                return {};
            return kx::rtspserve::sdpH265(track, vps, vpsLength, sps, spsLength, pps, ppsLength);
        }
        const unsigned char *sps = nullptr, *pps = nullptr;
        uint32_t spsLength = 0, ppsLength = 0;
        if (video_h264_check_keyFrame_and_get_sps_pps(v->dataLenth, v->data, &sps, &spsLength, &pps, &ppsLength) < 2)
            return {};
        return kx::rtspserve::sdpH264(track, sps, spsLength, pps, ppsLength);
    }
    if (frame->type == KX_OBJECT_TYPE_AAC) {
        audio_aac_object *a = reinterpret_cast<audio_aac_object *>(frame);
        return kx::rtspserve::sdpAac(track, a->config & 15, a->sampleRate, (a->config >> 4) & 7);
    }
    return {};
}

// Packets of one frame with the track's clock, and the frame as the play gate sees it.
// backward: the frame is of a stream played backward. A replayed frame's stamp (null for
// others) may time it and mark its packets; its clean point is the frame's own (a key frame,
// any AAC frame).
bool packetizeFrame(kx_Object *frame, kx::rtspserve::TrackClock *clocks, kx::rtspserve::Packets *packets,
                    kx::rtspserve::FrameView *view, bool backward, kx::rtspserve::ReplayStamp *stamp = nullptr) {
    uint8_t track = frame->reserved & 31;
    view->track = track;
    kx::rtsp::FrameTrailer trailer;
    bool made = false;
    if (frame->type == KX_OBJECT_TYPE_H264) {
        video_h264_object *v = reinterpret_cast<video_h264_object *>(frame);
        trailer = {v->streamTime, v->frameIndex, 1, v->keyFrame, static_cast<uint16_t>(v->width),
                   static_cast<uint16_t>(v->height), v->frameRate};
        view->video = true;
        view->key = v->keyFrame == 3 || v->keyFrame == 1;
        view->streamTime = v->streamTime;
        if (stamp != nullptr) stamp->cleanPoint = view->key;
        made = (v->videoCodec == VIDEO_CODEC_H265 ? kx::rtspserve::packetizeH265 : kx::rtspserve::packetizeH264)(
            v->data, v->dataLenth, track, clocks[track], v->frameRate, v->streamTime, trailer, packets, backward,
            stamp);
    } else if (frame->type == KX_OBJECT_TYPE_AAC) {
        audio_aac_object *a = reinterpret_cast<audio_aac_object *>(frame);
        trailer = {a->streamTime, a->frameIndex, 2, 0, 0, 0, 0.0f};
        if (stamp != nullptr) {
            stamp->cleanPoint = true;
            stamp->rate = a->sampleRate;
        }
        made = kx::rtspserve::packetizeAac(a->data, a->dataLenth, track, clocks[track], trailer, packets, stamp);
        view->video = false;
        view->streamTime = a->streamTime;
    } else {
        KX_LOGE("Unknown type(=%hu).", frame->type);
    }
    if (made) {
        view->firstSeq = packets->firstSeq;
        view->rtpTime = packets->rtpTime;
    }
    return made;
}

}  // namespace

struct rtspServer : kx::ServiceThread, kx::rtspserve::Resolver {
    rtspServer(const char *name, monitor *m, pthread_t parent, unsigned char *run, uint32_t ip, uint16_t p)
        : ServiceThread(options(name, m, parent, run)), ipv4(ip), port(p), listener_(ip, p) {}
    ~rtspServer() override { stop(); }

    static Options options(const char *name, monitor *m, pthread_t parent, unsigned char *run) {
        Options o = Options::of(name, m, parent, run, kIdleWait,
                                {"rtspServer_new__IO", "rtspServer_startThread", "rtspServer_stopThread",
                                 "rtspServer_private_thread", "rtspServer_add_item__OI_2"});
        o.runningStartIsInfo = true;  // a second start only tells that the server runs
        return o;
    }

    const uint32_t ipv4;
    const uint16_t port;
    std::atomic<uint32_t> clientLimit{kDefaultClientLimit};
    std::atomic<uint32_t> queueLimit{kDefaultQueueLimit};
    std::atomic<uint32_t> perAddressLimit{kDefaultPerAddress};
    std::atomic<uint32_t> statClients{0}, statPlaying{0};
    std::atomic<uint64_t> statBytes{0}, statMissed{0};

    std::vector<rtspServer_item *> items;     // live and demand items
    std::vector<rtspServer_item *> clusters;  // cluster items

    // Everything other threads hand this one comes through the service's mailbox: the
    // pool's events about connections, the producers' about items and records
    // (ServerEvent), a changed setting. Posts an event about source once until the thread
    // took it (pending is the source's own flag).
    void post(void *source, uint32_t kind, std::atomic<bool> &pending) {
        if (!pending.exchange(true)) ServiceThread::post({source, kind, 0});
    }

protected:
    int onCommand(int command, void *p, Worker *) override;
    void onThreadStart(Worker &w) override {
        openUdp(w);  // bound once the listener is (a client may ask for UDP at once)
        listener_.onTick(w, kx_time_uptime_get(), kIdleWait);  // binds
        if (tlsListener_) tlsListener_->onTick(w, kx_time_uptime_get(), kIdleWait);
        // Frames that came while no thread ran are announced again. Callers apply commands
        // themselves until the loop runs: the list is read under the service mutex.
        std::lock_guard<std::mutex> lock(mutex());
        for (rtspServer_item *item : items) {
            bool waiting;
            {
                std::lock_guard<std::mutex> lock(item->frameMutex);
                waiting = !item->frames.empty();
            }
            if (waiting) post(item, kFramesOfItem, item->eventPending);
        }
    }
    double onTick(Worker &w, double now) override;
    void onEvent(Worker &w, uint32_t events, void *data) override;
    void onWake(Worker &w) override;
    void onThreadExit(Worker &w) override;
    std::string parameterText() const override;

public:
    Target resolve(const Request &r) override;
    uint16_t udpPort() override { return udp_.port(); }
    bool multicastGroup(void *item, kx::rtspserve::MulticastGroup *out) override;
    bool endSession(std::string_view id, uint32_t ip) override;
    unsigned sessionTimeout() override { return static_cast<unsigned>(ceil(sessionTimeoutSeconds.load())); }

    uint16_t boundPort() const { return listener_.boundPort(); }
    uint16_t tlsPort() const { return tlsListener_ ? tlsListener_->boundPort() : 0; }
    uint64_t refusedCount() const { return listener_.refused() + (tlsListener_ ? tlsListener_->refused() : 0); }

    // Access and TLS: set by any thread, read by this one per request and per connection.
    void setPolicy(std::shared_ptr<const kx::access::Policy> p) {
        std::lock_guard<std::mutex> lock(accessMutex_);
        policy_ = std::move(p);
    }
    std::shared_ptr<const kx::access::Policy> policy() {
        std::lock_guard<std::mutex> lock(accessMutex_);
        return policy_;
    }
    void setTlsContext(std::shared_ptr<kx::tls::Context> c) {
        std::lock_guard<std::mutex> lock(accessMutex_);
        tlsContext_ = std::move(c);
    }
    std::shared_ptr<kx::tls::Context> tlsContext() {
        std::lock_guard<std::mutex> lock(accessMutex_);
        return tlsContext_;
    }
    // Before the thread first starts: the second listener, whose connections speak TLS.
    bool addTlsListener(const kx::net::Endpoint &where) {
        if (tlsListener_ || tid() != 0) return false;
        tlsListener_ = std::make_unique<kx::rtspserve::Listener>(where, "");
        return true;
    }
    // Before the thread first starts: the RTSP listener's address.
    bool listenAt(const kx::net::Endpoint &where) { return tid() == 0 && !where.empty() && listener_.setAddress(where); }
    std::atomic<uint64_t> accessRefused{0};  // connections and requests refused by the policy
    std::vector<kx::rtspserve::RequestCount> requestCounts();

private:
    bool startPool(Worker &w);
    bool addClient(int fd, const kx::net::Endpoint &peer, bool tls);
    bool admit(Worker &w, int fd, const kx::net::Endpoint &peer, bool tls);
    bool guard(Client &c, std::string_view text, size_t head);
    void takeMessages(Client &c);
    void disconnected(Client &c);
    void reap();
    void countPlaying(Client &c);
    bool backlogged(Client &c, const char *what);
    bool serveItem(rtspServer_item *item);
    void serveRecord(rtspServer_demandRecord *r);
    bool describeDemand(rtspServer_demandRecord *r);
    void handle(Client &c, kx_String *message);
    void joinDemand(Client &c, rtspServer_item *item);
    void notify(rtspServer_item *item, const Client &c);
    void describe(rtspServer_item *item, bool rebuilt);
    void leave(Client &c);
    void drop(Client &c, const char *why);
    void closeClientsOf(rtspServer_item *item);
    void releaseRecord(rtspServer_demandRecord *r);
    void queue(Client &c, const std::string &bytes);
    void answer(Client &c, const std::string &text, std::string_view method);
    bool snapshot(std::vector<kx::rtspserve::SessionInfo> *out) const;
    bool kick(int id, Worker *worker);
    bool listed(const rtspServer_item *item) const {
        return std::find(items.begin(), items.end(), item) != items.end();
    }
    // RTP over UDP and multicast, RTCP.
    void openUdp(Worker &w);
    void closeUdp(Worker &w);
    void readUdp(bool rtcp);
    double udpTick(double now);
    void setUp(Client &c, int track);
    void endDelivery(Client &c);
    bool outlives(Client &c);
    void sayBye(Client &c);
    void interleavedFrom(Client &c, std::string_view block);
    void list(kx::rtpudp::Destination *out, Client *c);
    void unlist(kx::rtpudp::Destination *out);
    uint64_t reportAfter(Client &c, std::string_view run, const kx::rtspserve::FrameView &view, uint32_t clockRate,
                         double now);
    void queueDatagrams(Client &c, const std::shared_ptr<const std::string> &run, double now);
    uint64_t startPlay(Client &c, const std::string &answerText, std::string held,
                       const kx::rtspserve::FrameView &view, uint32_t clockRate, double now);
    uint64_t sendToGroup(rtspServer_item *item, const kx::rtspserve::FrameView &view,
                         const kx::rtspserve::Packets &packets, const std::shared_ptr<const std::string> &block,
                         bool wanted, uint32_t clockRate, double now);
    void releaseGroup(rtspServer_item *item);

    kx::rtspserve::Listener listener_;
    std::unique_ptr<kx::rtspserve::Listener> tlsListener_;
    std::mutex accessMutex_;
    std::shared_ptr<const kx::access::Policy> policy_;
    std::shared_ptr<kx::tls::Context> tlsContext_;
    kx::access::Guard guard_;  // this thread's: its nonces and its failed logins
    double poolWriteDelay_ = 0.0;  // the write delay the pool has
    std::unordered_set<rtspServer_demandRecord *> records_;  // records of this thread's clients
    std::vector<Client *> closed_;                            // to be deleted at the end of the batch
    // Requests answered, by method (a static text) and status: taken by this thread for
    // every answer, by readers for a copy.
    std::mutex requestsMutex_;
    std::map<std::pair<std::string_view, uint16_t>, uint64_t> requests_;

public:
    std::atomic<double> writeDelay{0.0};  // set by any thread, given to the pool by this one
    std::atomic<bool> settingsPending{false};

private:
    socketPool *pool_ = nullptr;
    std::vector<std::unique_ptr<Client>> clients_;
    int nextIndex_ = 0;

    // RTP over UDP and multicast: this thread's, apart from the settings and counters.
    struct Sending {
        kx::rtpudp::Destination *out;
        Client *client;  // null for a group
    };
    kx::rtpudp::PortPair udp_;
    char udpTags_[2] = {};                       // registrations of the pair's sockets: RTP, RTCP
    std::vector<Sending> sending_;               // destinations with datagrams waiting
    double nextPass_ = 0.0;                      // uptime of the next burst pass
    double nextTimeoutCheck_ = 0.0;
    std::unordered_map<uint64_t, Client *> rtcpPeers_;  // (address, RTCP port) of the UDP sessions
    std::unordered_set<Client *> udpSessions_;   // UDP and multicast sessions: their timeouts
    std::vector<socketPool_item *> gone_;        // connections that sessions outlive, deleted after the batch
    std::vector<bool> groupsUsed_;               // of the multicast range
    std::mutex udpMutex_;
    kx::rtspserve::MulticastRange multicast_;    // under udpMutex_

public:
    std::atomic<uint16_t> udpBase{0};
    std::atomic<uint16_t> udpBound{0};
    std::atomic<double> sessionTimeoutSeconds{kSessionTimeout};
    kx::rtpudp::Counters udpCounters;
    void setMulticast(const kx::rtspserve::MulticastRange &r) {
        std::lock_guard<std::mutex> lock(udpMutex_);
        multicast_ = r;
    }
    kx::rtspserve::MulticastRange multicastRange() {
        std::lock_guard<std::mutex> lock(udpMutex_);
        return multicast_;
    }

public:
    // Takes the record out of its item's list (under the list's lock), releases its frames
    // and calls the producer's release callback.
    static void freeRecord(rtspServer_demandRecord *r);
};

std::string rtspServer::parameterText() const {
    const unsigned char *a = reinterpret_cast<const unsigned char *>(&ipv4);
    char text[512];
    snprintf(text, sizeof text,
             "threadName:\"%s\"\n  pMonitor=%#lx\n  parentTid=%ld\n  externRunStatus=%#lx\n  pipe=%d/%d\n"
             "  ipv4:\"%hhu.%hhu.%hhu.%hhu:%hu\"\n  itemList=%#lx\n  clusterItemList=%#lx\n",
             name().c_str(), (unsigned long)(uintptr_t)pMonitor(), (long)parentTid(),
             (unsigned long)(uintptr_t)externRunStatus(), wakeReadFd(0), wakeWriteFd(0), a[0], a[1], a[2], a[3], port,
             (unsigned long)(uintptr_t)&items, (unsigned long)(uintptr_t)&clusters);
    return text;
}

int rtspServer::onCommand(int command, void *p, Worker *worker) {
    if (command == kCommandSessions)
        return snapshot(static_cast<std::vector<kx::rtspserve::SessionInfo> *>(p)) ? 1 : -1;
    if (command == kCommandKick) return kick(*static_cast<const int *>(p), worker) ? 1 : 0;
    rtspServer_item *item = static_cast<rtspServer_item *>(p);
    std::vector<rtspServer_item *> &list = item->cluster() ? clusters : items;
    const unsigned char *a = reinterpret_cast<const unsigned char *>(&item->clusterIpv4);
    auto at = std::lower_bound(list.begin(), list.end(), item, before);
    bool present = at != list.end() && *at == item;
    if (command == kx::kCommandAdd) {
        if (present) {
            KX_LOGE("Add item has exist,url:\"%s\",ipv4:\"%hhu.%hhu.%hhu.%hhu\",extendKey=%#llx.", item->url.c_str(),
                    a[0], a[1], a[2], a[3], (unsigned long long)(uintptr_t)item);
            return -1;
        }
        list.insert(at, item);
        item->server.store(this);
        return 1;
    }
    if (command == kx::kCommandRemove) {
        if (!present) {
            KX_LOGE("Remove item not exist,url:\"%s\",ipv4:\"%hhu.%hhu.%hhu.%hhu\",extendKey=%#llx.",
                    item->url.c_str(), a[0], a[1], a[2], a[3], (unsigned long long)(uintptr_t)item);
            return -1;
        }
        list.erase(at);
        if (!item->cluster()) closeClientsOf(item);
        releaseGroup(item);
        item->server.store(nullptr);
        mailbox().forget(item);
        item->eventPending.store(false);
        return 1;
    }
    return -1;
}

void rtspServer::closeClientsOf(rtspServer_item *item) {
    for (Client *c : item->clients) {
        c->item = nullptr;
        c->conn.detach();
        countPlaying(*c);
        c->closing = true;
        closed_.push_back(c);
    }
    item->clients.clear();
    item->clientCount.store(0);
    std::vector<rtspServer_demandRecord *> records = item->demand;
    for (rtspServer_demandRecord *r : records) {
        if (Client *c = r->client) {
            c->record = nullptr;
            c->conn.detach();
            countPlaying(*c);
            if (!c->closing) closed_.push_back(c);
            c->closing = true;
        }
        releaseRecord(r);
    }
    // The connections themselves go after the batch (at once when no thread runs).
    if (tid() == 0) reap();
}

void rtspServer::releaseRecord(rtspServer_demandRecord *r) {
    records_.erase(r);
    mailbox().forget(r);
    freeRecord(r);
}

void rtspServer::onEvent(Worker &w, uint32_t, void *data) {
    if (data == &udpTags_[0] || data == &udpTags_[1]) return readUdp(data == &udpTags_[1]);
    const uint32_t limit = clientLimit.load(), perAddress = perAddressLimit.load();
    if (listener_.onEvent(w, data, clients_.size(), limit, perAddress,
                          [&](int fd, const kx::net::Endpoint &peer) { return admit(w, fd, peer, false); }))
        return;
    if (tlsListener_)
        tlsListener_->onEvent(w, data, clients_.size(), limit, perAddress,
                              [&](int fd, const kx::net::Endpoint &peer) { return admit(w, fd, peer, true); });
}

// A connection at the door: an address the policy refuses, or one blocked for its failed
// logins, is closed before a byte of it is read. The door's ranges are IPv4 ones: an IPv6
// client falls in none of them (kx::access::AddressRules).
bool rtspServer::admit(Worker &w, int fd, const kx::net::Endpoint &peer, bool tls) {
    const std::shared_ptr<const kx::access::Policy> p = policy();
    uint32_t ip = 0;
    const bool v4 = peer.toIpv4(&ip);
    if (p != nullptr && (!(v4 ? p->door.admits(ip) : p->door.admitsIpv6()) ||
                         guard_.blocked(kx::access::peerKey(ip, v4 ? std::string() : peer.host()),
                                        kx_time_uptime_get()))) {
        accessRefused.fetch_add(1, std::memory_order_relaxed);
        close(fd);
        return false;
    }
    if (!startPool(w)) {
        close(fd);
        return false;
    }
    return addClient(fd, peer, tls);
}

bool rtspServer::startPool(Worker &w) {
    if (pool_ != nullptr) return true;
    pool_ = socketPool_new__IO("SocketPool", pMonitor(), w.tid(), externRunStatus(), 30.0, kRequestsWaiting, 0.0);
    if (pool_ == nullptr) return false;
    socketPool_set_recvLimits(pool_, kMaxRequestHeader, kMaxRequestBody, 0);
    kx::pool::setInterleaved(pool_, true);  // the clients' RTCP comes between their requests
    // Requests, hang-ups and drained queues come to this thread's mailbox.
    kx::pool::setOwner(pool_, &mailbox());
    poolWriteDelay_ = writeDelay.load();
    kx::pool::setWriteDelay(pool_, poolWriteDelay_);
    socketPool_startThread(pool_, niceValue());
    return true;
}

// An IPv4 client (also one on "::", IPv4-mapped) keeps its ipv4; an IPv6 one has ipv4 0 here,
// in the pool's item and in the protocol engine, and is told by its address text.
bool rtspServer::addClient(int fd, const kx::net::Endpoint &peer, bool tls) {
    uint32_t ip = 0;
    peer.toIpv4(&ip);
    const uint16_t peerPort = peer.port();
    socketPool_item *sock = socketPool_item_new_http_bySock__OI__OI(fd, ip, peerPort, 0);
    if (sock == nullptr) {
        close(fd);
        return false;
    }
    if (tls) {
        std::shared_ptr<kx::tls::Context> context = tlsContext();
        if (context == nullptr || !kx::pool::useTls(sock, std::move(context))) {
            KX_LOGE("TLS for the client:\"%s\" could not be set up.", peer.text().c_str());
            socketPool_item_delete__OI(sock);
            return false;
        }
    }
    std::unique_ptr<Client> c;
    try {
        c = std::make_unique<Client>(sock, ip, peerPort, tls ? tlsPort() : boundPort(), ++nextIndex_, tls);
        c->address = peer.host();
        c->peer = peer;
        c->slot = clients_.size();
        clients_.push_back(nullptr);
    } catch (const std::bad_alloc &) {
        if (clients_.size() > 0 && clients_.back() == nullptr) clients_.pop_back();
        socketPool_item_delete__OI(sock);
        return false;
    }
    sock->ownerData[0] = reinterpret_cast<uintptr_t>(c.get());
    clients_.back() = std::move(c);
    if (socketPool_add_item__OI_2(pool_, sock) != 1) {
        // Not counted at its address yet: taken out without reap's count.
        clients_.pop_back();
        socketPool_item_delete__OI(sock);
        return false;
    }
    statClients.store(static_cast<uint32_t>(clients_.size()));
    return true;
}

double rtspServer::onTick(Worker &w, double now) {
    reap();  // connections an item's removal closed
    const double udpWait = udpTick(now);
    const double wait = std::min(udpWait, listener_.onTick(w, now, kIdleWait));
    return tlsListener_ ? std::min(wait, tlsListener_->onTick(w, now, kIdleWait)) : wait;
}

void rtspServer::onThreadExit(Worker &w) {
    for (rtspServer_item *item : items) {
        item->clients.clear();
        item->clientCount.store(0);
        item->playingCount.store(0, std::memory_order_relaxed);
        std::vector<rtspServer_demandRecord *> records = item->demand;
        for (rtspServer_demandRecord *r : records) releaseRecord(r);
    }
    listener_.close(w);
    if (tlsListener_) tlsListener_->close(w);
    closeUdp(w);
    // Deleting the pool closes every client connection still listed in it.
    for (auto &c : clients_)
        if (c->sock != nullptr && c->closing) socketPool_item_delete__OI(c->sock);
    for (socketPool_item *sock : gone_) socketPool_item_delete__OI(sock);
    gone_.clear();
    clients_.clear();
    closed_.clear();
    records_.clear();
    if (pool_ != nullptr) {
        socketPool_stopThread(pool_);
        socketPool_delete__OI(pool_);
        pool_ = nullptr;
    }
    // What was posted is of this run: a new start begins with nothing announced.
    std::vector<kx::Event> left;
    mailbox().take(left);
    for (rtspServer_item *item : items) item->eventPending.store(false);
    settingsPending.store(false);
    statClients.store(0);
    statPlaying.store(0);
}

// ---- requests ----

namespace {

// The item of a chain of equal URLs: the first eligible one, replaced by a later eligible
// one only while that one's priority is smaller.
// An item without the live and demand bits (a bare prefix item) serves every request as a
// demand item, with or without parameters.
bool serves(const rtspServer_item *it, unsigned char bit) {
    if ((it->modelType & (RTSPSERVER_MODEL_LIVE | RTSPSERVER_MODEL_DEMAND)) == 0)
        return (it->modelType & RTSPSERVER_MODEL_PREFIX) != 0;
    return (it->modelType & bit) != 0;
}

rtspServer_item *choose(const std::vector<rtspServer_item *> &list, size_t from, bool hasUrl, std::string_view url,
                        bool wantPrefix, unsigned char bit) {
    rtspServer_item *best = nullptr;
    for (size_t i = from; i < list.size(); ++i) {
        rtspServer_item *it = list[i];
        if (it->hasUrl != hasUrl || (hasUrl && it->url != url)) break;
        bool eligible = serves(it, bit) && (!wantPrefix || (it->modelType & RTSPSERVER_MODEL_PREFIX));
        if (!eligible) continue;
        if (best == nullptr) best = it;
        else if (it->priority < best->priority) best = it;
        else break;
    }
    return best;
}

rtspServer_item *find(const std::vector<rtspServer_item *> &list, const Request &r) {
    unsigned char bit = r.hasQuery ? RTSPSERVER_MODEL_DEMAND : RTSPSERVER_MODEL_LIVE;
    auto chainAt = [&](bool hasUrl, std::string_view url) -> size_t {
        for (size_t i = 0; i < list.size(); ++i)
            if (list[i]->hasUrl == hasUrl && (!hasUrl || list[i]->url == url)) return i;
        return list.size();
    };
    if (!r.hasPath) return choose(list, chainAt(false, {}), false, {}, false, bit);
    if (rtspServer_item *it = choose(list, chainAt(true, r.path), true, r.path, false, bit)) return it;
    for (size_t n = r.path.size(); n > 0; --n) {
        std::string_view part = r.path.substr(0, n);
        if (rtspServer_item *it = choose(list, chainAt(true, part), true, part, true, bit)) return it;
    }
    return choose(list, chainAt(false, {}), false, {}, true, bit);
}

}  // namespace

// Local items first, then cluster items; but a local item without URL (a catch-all, such as
// a file streamer's) yields to a cluster item whose URL matches, which names the path.
Target rtspServer::resolve(const Request &r) {
    rtspServer_item *local = find(items, r);
    rtspServer_item *cluster = local == nullptr || !local->hasUrl ? find(clusters, r) : nullptr;
    if (cluster != nullptr && (local == nullptr || cluster->hasUrl))
        return {Target::cluster, cluster, cluster->clusterIpv4, cluster->clusterHost};
    if (local != nullptr) return {local->live() && !r.hasQuery ? Target::live : Target::demand, local, 0};
    return {};
}

void rtspServer::leave(Client &c) {
    endDelivery(c);
    if (c.playingIn != nullptr) {
        c.playingIn->playingCount.fetch_sub(1, std::memory_order_relaxed);
        c.playingIn = nullptr;
    }
    if (c.record != nullptr) {
        c.record->client = nullptr;
        releaseRecord(c.record);
        c.record = nullptr;
    }
    if (c.item == nullptr) return;
    auto &v = c.item->clients;
    v.erase(std::remove(v.begin(), v.end(), &c), v.end());
    c.item->clientCount.store(static_cast<uint32_t>(v.size()));
    c.item = nullptr;
}

void rtspServer::drop(Client &c, const char *why) {
    (void)why;
    if (c.closing) return;
    if (c.udp) sayBye(c);  // over TCP the connection's close tells
    leave(c);
    c.conn.detach();
    c.closing = true;
    countPlaying(c);
    closed_.push_back(&c);
}

// Deletes the connections dropped during the batch: only now, so that events of the batch
// about them still find them (closing).
void rtspServer::reap() {
    for (socketPool_item *sock : gone_) socketPool_item_delete__OI(sock);
    gone_.clear();
    for (Client *c : closed_) {
        endDelivery(*c);  // an item's removal closes its clients without leave()
        if (c->sock != nullptr) socketPool_item_delete__OI(c->sock);  // its pending events go with it
        c->sock = nullptr;
        (c->tls ? *tlsListener_ : listener_).released(c->peer);
        const size_t slot = c->slot;
        if (slot < clients_.size() && clients_[slot].get() == c) {
            clients_[slot] = std::move(clients_.back());
            clients_[slot]->slot = slot;
            clients_.pop_back();
        }
    }
    closed_.clear();
    statClients.store(static_cast<uint32_t>(clients_.size()));
}

void rtspServer::countPlaying(Client &c) {
    const bool now = !c.closing && (c.conn.status() & kx::rtspserve::kPlaying) != 0;
    rtspServer_item *in = nullptr;
    if (now) in = c.item != nullptr ? c.item : c.record != nullptr ? c.record->item : nullptr;
    if (in != c.playingIn) {
        if (c.playingIn != nullptr) c.playingIn->playingCount.fetch_sub(1, std::memory_order_relaxed);
        if (in != nullptr) in->playingCount.fetch_add(1, std::memory_order_relaxed);
        c.playingIn = in;
    }
    if (now == c.playing) return;
    c.playing = now;
    if (now) statPlaying.fetch_add(1);
    else statPlaying.fetch_sub(1);
}

void rtspServer::queue(Client &c, const std::string &bytes) {
    if (c.sock == nullptr) return;  // a UDP session whose connection closed
    socketPool_item_send_buffer(c.sock, static_cast<uint32_t>(bytes.size()), bytes.data());
    c.bytesSent += bytes.size();
    statBytes.fetch_add(bytes.size());
}

// An answer to the client's request of that method (text may carry packets behind it),
// counted before it is queued: whoever reads the answer finds it counted.
void rtspServer::answer(Client &c, const std::string &text, std::string_view method) {
    if (const uint16_t status = kx::rtspserve::answerStatus(text)) {
        std::lock_guard<std::mutex> lock(requestsMutex_);
        try {
            ++requests_[{kx::rtspserve::methodName(method), status}];
        } catch (const std::bad_alloc &) {
            // Left uncounted: the answer goes out all the same.
        }
    }
    queue(c, text);
}

std::vector<kx::rtspserve::RequestCount> rtspServer::requestCounts() {
    std::vector<kx::rtspserve::RequestCount> out;
    std::lock_guard<std::mutex> lock(requestsMutex_);
    out.reserve(requests_.size());
    for (const auto &[key, count] : requests_) out.push_back({std::string(key.first), key.second, count});
    return out;
}

// The clients still served, by their number (the order they came in). False when the
// snapshot could not be made (out is left empty).
bool rtspServer::snapshot(std::vector<kx::rtspserve::SessionInfo> *out) const {
    out->clear();
    try {
        out->reserve(clients_.size());
        for (const auto &c : clients_) {
            if (c->closing) continue;
            kx::rtspserve::SessionInfo s;
            s.id = c->index;
            s.ipv4 = c->ipv4;
            s.address = c->address;
            s.port = c->port;
            if (c->record != nullptr) s.path = c->record->path;
            else if (c->conn.hasPath()) s.path.assign(c->conn.path());
            const Delivery way = c->conn.delivery();
            s.transport = way == Delivery::udp         ? "udp"
                          : way == Delivery::multicast ? "multicast"
                          : c->tls                     ? "tls"
                                                       : "tcp";
            s.user = c->user;
            const uint16_t status = c->conn.status();
            if (status & kx::rtspserve::kPlaying) s.state = "playing";
            else if ((status & kx::rtspserve::kDescribed) && c->conn.setupMask() != 0) s.state = "ready";
            else if (status & kx::rtspserve::kDescribed) s.state = "described";
            else s.state = "connected";
            s.bytesSent = c->bytesSent;
            s.framesSent = c->framesSent;
            s.framesDropped = c->conn.framesMissed();
            s.since = c->since;
            const kx::rtpudp::ReceptionSummary heard = c->reports.summary();
            s.packetsLost = heard.packetsLost;
            s.fractionLost = heard.fractionLost;
            s.jitter = heard.jitter;
            s.rtcpReports = heard.reports;
            out->push_back(std::move(s));
        }
    } catch (const std::bad_alloc &) {
        out->clear();
        return false;
    }
    std::sort(out->begin(), out->end(), [](const auto &a, const auto &b) { return a.id < b.id; });
    return true;
}

// Closes the client numbered id as its hang-up would. On this thread the connection goes at
// the end of the batch, with the others closed in it; applied by a caller while no loop runs,
// at once.
bool rtspServer::kick(int id, Worker *worker) {
    auto at = std::find_if(clients_.begin(), clients_.end(),
                           [&](const auto &c) { return c->index == id && !c->closing; });
    if (at == clients_.end()) return false;
    Client &c = **at;
    KX_LOGI("The client:\"%s\" closed by request,status=%#hx,url:\"%s\".", c.conn.peer().c_str(), c.conn.status(),
            kx::printable(c.conn.path()).c_str());
    drop(c, "kick");
    if (worker == nullptr) reap();
    return true;
}

// A client whose send queue holds more than a batch of answers and the frames it may be sent
// (none before it asked to play) has stopped reading: it is closed. True when it was.
bool rtspServer::backlogged(Client &c, const char *what) {
    const kx::pool::Backlog b = kx::pool::backlog(c.sock);
    const bool play = (c.conn.status() & (kx::rtspserve::kPlayRequested | kx::rtspserve::kPlaying)) != 0;
    const uint64_t frames = play ? kLiveQueueBytes : 0;
    if (b.bytes <= kAnswerBacklog + frames) return false;
    KX_LOGE("The client:\"%s\" does not read %s,queued=%llu bytes,url:\"%s\".", c.conn.peer().c_str(), what,
            (unsigned long long)b.bytes, kx::printable(c.conn.path()).c_str());
    drop(c, "backlog");
    return true;
}

void rtspServer::onWake(Worker &w) {
    for (const kx::Event &e : w.mail()) {
        switch (e.kind) {
        case kx::pool::kMessages:
        case kx::pool::kClosed:
        case kx::pool::kDrained: {
            auto *c = reinterpret_cast<Client *>(static_cast<socketPool_item *>(e.source)->ownerData[0]);
            if (c == nullptr || c->closing) break;
            if (e.kind == kx::pool::kMessages) takeMessages(*c);
            else if (e.kind == kx::pool::kClosed) disconnected(*c);
            else if (c->record != nullptr) serveRecord(c->record);
            break;
        }
        case kFramesOfItem: {
            auto *item = static_cast<rtspServer_item *>(e.source);
            if (!listed(item)) break;  // removed meanwhile (its events went with it)
            item->eventPending.store(false);
            serveItem(item);
            break;
        }
        case kFramesOfRecord:
        case kRefusal: {
            auto *r = static_cast<rtspServer_demandRecord *>(e.source);
            if (records_.count(r) == 0) break;
            r->eventPending.store(false);
            serveRecord(r);
            break;
        }
        case kSettings:
            settingsPending.store(false);
            if (pool_ != nullptr && poolWriteDelay_ != writeDelay.load()) {
                poolWriteDelay_ = writeDelay.load();
                kx::pool::setWriteDelay(pool_, poolWriteDelay_);
            }
            break;
        default:
            break;
        }
    }
    reap();
}

void rtspServer::takeMessages(Client &c) {
    kx_ObjectList *all = socketPool_item_recv_get_all__IO(c.sock);
    if (all == nullptr) return;
    for (uint32_t k = 0; k < all->count; ++k) {
        kx_String *m = static_cast<kx_String *>(all->array[all->start + k]);
        if (!c.closing) handle(c, m);
        kx_String_delete__OI(m);
    }
    kx_ObjectList_delete__OI(all);
    if (!c.closing) backlogged(c, "its answers");
}

void rtspServer::disconnected(Client &c) {
    if (c.conn.item() != nullptr)
        KX_LOGI("The client:\"%s\" disconnect,status=%#hx,url:\"%s\".", c.conn.peer().c_str(), c.conn.status(),
                kx::printable(c.conn.path()).c_str());
    else
        KX_LOGI("The client:\"%s\" disconnect,status=%#hx,item=%#lx.", c.conn.peer().c_str(), c.conn.status(), 0ul);
    if (!outlives(c)) drop(c, "disconnect");
}

void rtspServer::handle(Client &c, kx_String *message) {
    uint32_t head = 0;
    memcpy(&head, message->buffer + message->lenth + 1, sizeof head);
    std::string_view text(message->buffer, message->lenth);
    if (head == 0) return interleavedFrom(c, text);  // a '$' block: no request
    c.alive = kx_time_uptime_get();
    if (!guard(c, text, head)) return;
    uint16_t status = c.conn.status();
    if (c.record != nullptr) {
        // The answers of a replay in clock form start within the stream's absolute times.
        std::lock_guard<std::mutex> lock(c.record->mutex);
        c.conn.setClockRange(c.record->firstUtc, c.record->lastUtc);
    }
    Outcome o = c.conn.handle(text, head, *this);
    if (o.teardown) sayBye(c);
    if (o.detached) leave(c);
    if (!o.reply.empty()) answer(c, o.reply, o.method);
    kx::rtspserve::logComplaint(o, c.conn, text, head, status, c.index);
    if (o.close) {
        drop(c, o.log.c_str());
        return;
    }
    if (o.setupTrack >= 0) setUp(c, o.setupTrack);
    if (c.closing) return;
    if (o.described) {
        rtspServer_item *item = static_cast<rtspServer_item *>(c.conn.item());
        if (item->live() && !(c.conn.status() & kx::rtspserve::kDemand)) {
            c.item = item;
            item->clients.push_back(&c);
            item->clientCount.store(static_cast<uint32_t>(item->clients.size()));
            if (item->sdpReady) answer(c, c.conn.describeAnswer(item->sdp), "DESCRIBE");
        } else {
            joinDemand(c, item);
        }
    }
    if (c.record != nullptr) {
        if (o.startTime > 0.0) c.record->startTime.store(o.startTime);
        // The next frames are of the new position, mode or replay: their times start a new stretch.
        if (o.startTime > 0.0 || o.streamTypeSet || o.replaySet)
            for (kx::rtspserve::TrackClock &clock : c.record->clocks) clock.restart();
        if (o.streamTypeSet) c.record->streamType.store(c.conn.streamType());
        if (o.replaySet) {
            std::lock_guard<std::mutex> lock(c.record->mutex);
            c.record->replay = o.replay;
            ++c.record->replayChanges;
        }
        // Like a stream-type change, a replay holds the frames waiting until the producer's
        // next visit of the record has begun: they are of the old play.
        if (o.streamTypeSet || o.replaySet) c.record->typeChanges.fetch_add(1);
        if (o.play || o.startTime > 0.0 || o.streamTypeSet || o.replaySet) {
            notify(c.record->item, c);
            if (o.play) serveRecord(c.record);  // frames may wait already
        }
    }
    countPlaying(c);
}

// Judges a request by the access policy before its connection sees it: false when it was
// answered (401, 403) or the connection closed here. Requests the engine cannot parse go on
// to it, which refuses them.
bool rtspServer::guard(Client &c, std::string_view text, size_t head) {
    const std::shared_ptr<const kx::access::Policy> policy = this->policy();
    if (policy == nullptr) return true;
    Request r;
    if (kx::rtspserve::parseRequest(text, head, &r) != kx::rtspserve::kParsed) return true;
    const std::string_view method = kx::rtspserve::methodName(r.method);
    std::string path = "/";
    if (r.hasPath && !kx::access::canonicalPath(r.path, &path)) {
        accessRefused.fetch_add(1, std::memory_order_relaxed);
        answer(c, kx::rtspserve::refusal(400, r.cseq), method);
        return false;
    }
    const double now = kx_time_uptime_get();
    const std::string authorization(r.authorization);
    kx::access::Ask ask;
    ask.method = r.method;
    ask.uri = r.uri;
    ask.path = path;
    ask.right = kx::access::kRead;
    ask.authorization = r.hasAuthorization ? &authorization : nullptr;
    ask.ipv4 = c.ipv4;
    ask.peer = kx::access::peerKey(c.ipv4, c.address);
    ask.secure = c.tls;
    kx::access::Decision d;
    if (method == "OPTIONS") {
        // Says only what the server speaks: no login, but the path's address rules.
        if (!policy->admits(path, c.ipv4)) {
            d.kind = kx::access::Decision::forbidden;
            d.reason = "address not allowed for the path";
        }
    } else {
        d = guard_.check(*policy, ask, now);
    }
    switch (d.kind) {
    case kx::access::Decision::pass:
        c.user = d.user;
        return true;
    case kx::access::Decision::challenge:
        if (ask.authorization != nullptr && d.reason != "stale nonce")
            KX_LOGI("The client:\"%s\" login refused(%s),url:\"%s\".", c.conn.peer().c_str(), d.reason.c_str(),
                    kx::printable(r.path).c_str());
        answer(c, kx::rtspserve::refusal(401, r.cseq, d.challenges), method);
        return false;
    case kx::access::Decision::forbidden:
        accessRefused.fetch_add(1, std::memory_order_relaxed);
        KX_LOGI("The client:\"%s\" forbidden(%s),user:\"%s\",url:\"%s\".", c.conn.peer().c_str(), d.reason.c_str(),
                kx::printable(d.user).c_str(), kx::printable(r.path).c_str());
        answer(c, kx::rtspserve::refusal(403, r.cseq), method);
        // An address the path refuses gets nothing more on this connection: the pool closes it
        // at its next tick, once the answer is out.
        if (d.user.empty()) socketPool_item_mode_set(c.sock, SOCKETPOOL_MODE_CLOSE);
        return false;
    case kx::access::Decision::blocked:
        accessRefused.fetch_add(1, std::memory_order_relaxed);
        if (d.blockStarted)
            KX_LOGE("The address of the client:\"%s\" is blocked for failed logins(last:%s).", c.conn.peer().c_str(),
                    d.reason.c_str());
        drop(c, "blocked");
        return false;
    }
    return true;
}

void rtspServer::notify(rtspServer_item *item, const Client &c) {
    if (item->pipe[1] < 0) return;
    char drain[64];
    while (read(item->pipe[0], drain, sizeof drain) > 0) {
    }
    if (write(item->pipe[1], "n", 1) != 1)
        KX_LOGE("Write pipe(=%d) error:\"%s\" for the client:\"%s\",url:\"%s\".", item->pipe[1], strerror(errno),
                c.conn.peer().c_str(), kx::printable(c.conn.path()).c_str());
}

void rtspServer::joinDemand(Client &c, rtspServer_item *item) {
    rtspServer_demandRecord *r = new (std::nothrow) rtspServer_demandRecord;
    if (r == nullptr) {
        drop(c, "memory");
        return;
    }
    try {
        records_.insert(r);
    } catch (const std::bad_alloc &) {
        delete r;
        drop(c, "memory");
        return;
    }
    r->item = item;
    r->hasPath = c.conn.hasPath();
    r->path.assign(c.conn.path());
    r->query.assign(c.conn.query());
    if (!r->query.empty()) {
        std::string text = "?" + r->query;
        if (kx_UrlParameter *p = kx_UrlParameter_new_IO(text.data(), text.size())) {
            for (uint32_t i = 0; i < p->count; ++i) {
                const kx_UrlParameterPair &pair = p->parameters[i];
                if (pair.name == nullptr) continue;
                r->params.emplace_back(kx::rtspserve::percentDecode(pair.name),
                                       pair.value != nullptr ? kx::rtspserve::percentDecode(pair.value) : "");
            }
            kx_UrlParameter_delete__OI(p);
        }
    }
    r->ipv4 = c.ipv4;
    r->port = c.port;
    r->index = c.index;
    r->client = &c;
    c.record = r;
    // The pool says when a full queue has room again: the record's frames go on then.
    kx::pool::setDrainMark(c.sock, kDemandQueueBytes, kDemandQueueStrings);
    {
        std::lock_guard<std::mutex> lock(item->demandMutex);
        item->demand.push_back(r);
        item->demandCount.store(static_cast<uint32_t>(item->demand.size()));
    }
    notify(item, c);
}

void rtspServer::freeRecord(rtspServer_demandRecord *r) {
    rtspServer_item *item = r->item;
    {
        std::lock_guard<std::mutex> lock(item->demandMutex);
        auto &v = item->demand;
        v.erase(std::remove(v.begin(), v.end(), r), v.end());
        item->demandCount.store(static_cast<uint32_t>(v.size()));
    }
    if (r->client != nullptr) r->client->record = nullptr;
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        r->dropFramesLocked();
    }
    if (r->releaseFn != nullptr) r->releaseFn(r->context);
    delete r;
}

// ---- frames ----

void rtspServer::describe(rtspServer_item *item, bool rebuilt) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    std::string sdp = kx::rtspserve::sdpSession(ipv4, tv.tv_sec + tv.tv_usec / 1e6, 0.0);
    for (int t = 0; t < 32; ++t)
        if (item->describedMask & (1u << t)) sdp += item->media[t];
    item->sdp = std::move(sdp);
    item->sdpReady = true;
    if (rebuilt) return;
    for (Client *c : item->clients) {
        if (c->conn.status() & kx::rtspserve::kDescribed) continue;
        answer(*c, c->conn.describeAnswer(item->sdp), "DESCRIBE");
    }
}

bool rtspServer::serveItem(rtspServer_item *item) {
    std::vector<kx_Object *> frames;
    {
        std::lock_guard<std::mutex> lock(item->frameMutex);
        frames.reserve(item->frames.size());
        while (!item->frames.empty()) frames.push_back(item->frames.pop());
    }
    if (frames.empty()) return false;
    const uint32_t mask = item->trackMask.load();
    kx::rtspserve::Packets packets;
    std::vector<Client *> behind;
    for (kx_Object *frame : frames) {
        uint8_t track = frame->reserved & 31;
        uint32_t bit = 1u << track;
        kx::rtspserve::FrameView view;
        bool made = false;
        if (frame->type == KX_OBJECT_TYPE_H264 && (mask & bit)) {
            // A new key frame may carry other parameter sets: the description follows them.
            std::string m = mediaOf(frame);
            if (!m.empty() && m != item->media[track]) {
                item->media[track] = std::move(m);
                item->describedMask |= bit;
                if (item->sdpReady) describe(item, true);
            }
        } else if (frame->type == KX_OBJECT_TYPE_AAC && (mask & bit) && !(item->describedMask & bit)) {
            item->media[track] = mediaOf(frame);
            item->describedMask |= bit;
        }
        if (item->sdpReady && !item->clients.empty() && (mask & bit)) {
            made = packetizeFrame(frame, item->clocks, &packets, &view, false);
        } else if (frame->type != KX_OBJECT_TYPE_H264 && frame->type != KX_OBJECT_TYPE_AAC) {
            KX_LOGE("Unknown type(=%hu).", frame->type);
        }
        if (!item->sdpReady && mask != 0 && (item->describedMask & mask) == mask) describe(item, false);
        if (made) {
            // The pool's thread is woken once for all the clients of a frame, after its
            // fan-out, and not only after a backlog of frames: it drains their queues while
            // the next frame goes out, so that catching up after a stall of this thread
            // counts only what the clients have not taken against the queue limit.
            kx::pool::SendBatch batch;
            kx_String *shared = nullptr;
            std::shared_ptr<const std::string> block;  // the packets as datagrams, shared as well
            auto datagrams = [&] {
                if (!block) block = std::make_shared<const std::string>(packets.bytes);
                return block;
            };
            const size_t limit = queueLimit.load();
            const double now = kx_time_uptime_get();
            const uint32_t clockRate = clockRateOf(frame);
            // Counted per client in plain fields; the shared totals once for the frame.
            uint64_t shares = 0, framesOut = 0, bytesOut = 0;
            bool groupWanted = false;  // a multicast viewer plays (or waits to) a track of the frame
            for (Client *c : item->clients) {
                // A client misses frames while its queue is over its size or its age: its
                // socket's, or over UDP its datagram queue. A multicast viewer's frames go
                // to the group, whose own gate decides.
                const Delivery way = c->conn.delivery();
                bool full = false;
                if (way == Delivery::udp) {
                    full = !c->udp->room(packets.count, packets.bytes.size(), now, kLiveQueueAge);
                } else if (way == Delivery::interleaved) {
                    const kx::pool::Backlog b = kx::pool::backlog(c->sock);
                    full = b.strings > limit || b.bytes > kLiveQueueBytes || b.oldest > kLiveQueueAge;
                }
                Offer offer = c->conn.offer(view, packets.bytes, full ? 1 : 0, 0);
                if (way == Delivery::multicast) {
                    groupWanted |= offer != Offer::skip;
                    if (offer == Offer::send) ++c->framesSent;
                    if (offer == Offer::start) {
                        std::string held;  // gone to the group already
                        answer(*c, c->conn.takeStart(&held), "PLAY");
                        countPlaying(*c);
                    }
                    continue;
                }
                if (offer == Offer::send) {
                    if (way == Delivery::udp) {
                        queueDatagrams(*c, datagrams(), now);
                        ++c->framesSent;
                        ++framesOut;
                        bytesOut += packets.bytes.size();
                    } else {
                        if (shared == nullptr)
                            shared = kx_String_new_form_stringBuffer__IO(packets.bytes.data(),
                                                                         static_cast<uint32_t>(packets.bytes.size()));
                        if (shared != nullptr && socketPool_item_send_share(c->sock, shared) == 1) {
                            c->bytesSent += packets.bytes.size();
                            ++c->framesSent;
                            ++shares;
                        }
                    }
                    bytesOut += reportAfter(*c, packets.bytes, view, clockRate, now);
                    c->behindSince = 0;
                } else if (offer == Offer::start) {
                    const size_t frames = c->conn.heldFrames(), bytes = c->conn.heldBytes();
                    std::string held;
                    const std::string start = c->conn.takeStart(&held);
                    bytesOut += startPlay(*c, start, std::move(held), view, clockRate, now);
                    c->framesSent += frames;
                    framesOut += frames;
                    bytesOut += bytes;
                    c->behindSince = 0;
                    countPlaying(*c);
                } else if (offer == Offer::miss) {
                    statMissed.fetch_add(1);
                    if (way == Delivery::udp) udpCounters.dropped.fetch_add(packets.count, std::memory_order_relaxed);
                    if (c->behindSince == 0) c->behindSince = now;
                }
                if (c->behindSince > 0 && now - c->behindSince > kBehindLimit) behind.push_back(c);
            }
            if (item->multicast) {
                const uint64_t sent = sendToGroup(item, view, packets, groupWanted ? datagrams() : nullptr,
                                                  groupWanted, clockRate, now);
                framesOut += sent != 0;
                bytesOut += sent;
            }
            if (shared != nullptr) kx_String_delete__OI(shared);
            if (shares != 0) statBytes.fetch_add(shares * packets.bytes.size());
            item->counted(framesOut + shares, bytesOut + shares * packets.bytes.size());
            // Closed after the fan-out: the list is not changed while it is walked.
            for (Client *c : behind) {
                KX_LOGE("The client:\"%s\" stayed behind for %lf s,url:\"%s\".", c->conn.peer().c_str(),
                        now - c->behindSince, kx::printable(c->conn.path()).c_str());
                drop(*c, "behind");
            }
            behind.clear();
        }
        release(frame);
    }
    return true;
}

// The record's description from its own frames, looked at but left in place.
bool rtspServer::describeDemand(rtspServer_demandRecord *r) {
    {
        std::lock_guard<std::mutex> lock(r->mutex);
        if (r->scanned > r->frames.size()) r->scanned = 0;
        for (; r->scanned < r->frames.size() && !r->description.complete(); ++r->scanned) {
            kx_Object *frame = r->frames.at(r->scanned).object;
            r->description.add(frame->reserved & 31, mediaOf(frame));
        }
    }
    if (!r->description.complete()) return false;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    Client *c = r->client;
    // A replay client's description gives the stream's absolute times, once the producer told them.
    std::string range;
    if (c->conn.onvif()) {
        std::lock_guard<std::mutex> lock(r->mutex);
        if (isfinite(r->firstUtc)) range = kx::rtspserve::clockRange(r->firstUtc, r->lastUtc);
    }
    std::string sdp = kx::rtspserve::sdpSession(ipv4, tv.tv_sec + tv.tv_usec / 1e6, r->duration.load(), range) +
                      r->description.media();
    answer(*c, c->conn.describeAnswer(sdp), "DESCRIBE");
    return true;
}

// A demand client: its refusal, or the description once its frames make it, then, after
// PLAY, its own frames while its socket's queue is under its mark (the pool tells when it
// drained). A start time not yet taken by the producer, or a stream type it has not yet
// visited the record with, holds the frames back (they belong to the old position or mode).
void rtspServer::serveRecord(rtspServer_demandRecord *r) {
    Client *c = r->client;
    if (c == nullptr || c->closing) return;
    if (const uint16_t refusal = r->refused.load()) {
        if (!(c->conn.status() & kx::rtspserve::kDescribed)) {
            answer(*c, c->conn.refuseAnswer(refusal), "DESCRIBE");
        } else {
            c->conn.detach();
        }
        c->record = nullptr;
        r->client = nullptr;
        releaseRecord(r);
        countPlaying(*c);
        return;
    }
    const uint16_t status = c->conn.status();
    if (!(status & kx::rtspserve::kDescribed)) {
        describeDemand(r);
        return;
    }
    if (!(status & (kx::rtspserve::kPlayRequested | kx::rtspserve::kPlaying))) return;
    kx::rtspserve::Packets packets;
    kx::pool::SendBatch batch;
    uint64_t framesOut = 0, bytesOut = 0;
    const double now = kx_time_uptime_get();
    for (;;) {
        if (c->udp) {
            // Taken up again once the burst passes have sent half of it.
            c->waitingDatagrams = c->udp->queuedBytes() >= kDemandDatagramBytes || c->udp->queued() >= kDemandDatagrams;
            if (c->waitingDatagrams) break;
        } else {
            const kx::pool::Backlog b = kx::pool::backlog(c->sock);
            if (b.bytes >= kDemandQueueBytes || b.strings >= kDemandQueueStrings) break;
        }
        kx_Object *frame = nullptr;
        kx::rtspserve::ReplayStamp stamp;
        {
            std::lock_guard<std::mutex> lock(r->mutex);
            if (r->frames.empty() || r->startTime.load() > 0.0 || r->typeSeen.load() != r->typeChanges.load()) break;
            DemandFrame next = r->frames.pop();
            frame = next.object;
            r->scanned = 0;
            // The frame is of the play in force: its producer had seen the replay asked last.
            stamp.clock = next.stamp.clock;
            stamp.extension = r->replay.onvif;
            stamp.utc = next.stamp.utc;
            stamp.discontinuity = next.stamp.discontinuity;
            stamp.endOfSection = next.stamp.endOfSection;
            stamp.terminal = next.stamp.terminal;
            stamp.cseq = r->replay.cseq;
        }
        kx::rtspserve::FrameView view;
        if (packetizeFrame(frame, r->clocks, &packets, &view, (r->streamType.load() & 1) != 0, &stamp)) {
            Offer offer = c->conn.offer(view, packets.bytes, 0, SIZE_MAX);
            if (offer == Offer::send) {
                if (c->udp) queueDatagrams(*c, std::make_shared<const std::string>(packets.bytes), now);
                else queue(*c, packets.bytes);
                ++c->framesSent;
                ++framesOut;
                bytesOut += packets.bytes.size() + reportAfter(*c, packets.bytes, view, clockRateOf(frame), now);
            } else if (offer == Offer::start) {
                const size_t frames = c->conn.heldFrames(), bytes = c->conn.heldBytes();
                std::string held;
                const std::string start = c->conn.takeStart(&held);
                c->framesSent += frames;
                framesOut += frames;
                bytesOut += bytes + startPlay(*c, start, std::move(held), view, clockRateOf(frame), now);
            }
        }
        release(frame);
    }
    r->item->counted(framesOut, bytesOut);
    countPlaying(*c);
}

// ---- RTP over UDP and multicast, RTCP ----

void rtspServer::openUdp(Worker &w) {
    if (!udp_.open(ipv4, udpBase.load())) {
        const int err = errno;
        const unsigned char *a = reinterpret_cast<const unsigned char *>(&ipv4);
        KX_LOGE("Bind the UDP ports(=%hu) on \"%hhu.%hhu.%hhu.%hhu\" error:\"%s\": RTP over UDP is refused.",
                udpBase.load(), a[0], a[1], a[2], a[3], strerror(err));
        return;
    }
    const kx::rtspserve::MulticastRange range = multicastRange();
    if (range.count != 0 && !udp_.setMulticast(range.ttl, range.interfaceIpv4))
        KX_LOGE("Set the multicast TTL(=%hhu) and interface error:\"%s\".", range.ttl, strerror(errno));
    if (w.poller()->add(udp_.rtp(), EPOLLIN, &udpTags_[0]) != 0 ||
        w.poller()->add(udp_.rtcp(), EPOLLIN, &udpTags_[1]) != 0) {
        udp_.close();
        return;
    }
    udpBound.store(udp_.port());
}

void rtspServer::closeUdp(Worker &w) {
    if (udp_.rtp() >= 0) {
        w.poller()->remove(udp_.rtp());
        w.poller()->remove(udp_.rtcp());
    }
    udp_.close();
    udpBound.store(0);
    sending_.clear();
    rtcpPeers_.clear();
    udpSessions_.clear();
    for (rtspServer_item *item : items) {
        if (!item->multicast) continue;
        item->multicast->out.clear();
        item->multicast->out.listed = false;
        item->multicast->waitKey = ~0u;
        item->multicast->active = false;
    }
}

// The pair's sockets: RTCP from the clients (their receiver reports keep their sessions);
// whatever comes to the RTP port is read and dropped.
void rtspServer::readUdp(bool rtcp) {
    const int fd = rtcp ? udp_.rtcp() : udp_.rtp();
    uint8_t data[2048];
    const double now = kx_time_uptime_get();
    for (int i = 0; i < kUdpReads; ++i) {
        sockaddr_in from{};
        socklen_t n = sizeof from;
        const ssize_t got = recvfrom(fd, data, sizeof data, MSG_DONTWAIT, reinterpret_cast<sockaddr *>(&from), &n);
        if (got < 0) return;
        if (!rtcp || from.sin_family != AF_INET) continue;
        auto at = rtcpPeers_.find(peerKey(from.sin_addr.s_addr, ntohs(from.sin_port)));
        if (at == rtcpPeers_.end() || at->second->closing || !at->second->udp) continue;
        Client &c = *at->second;
        const int track = c.udp->trackOfRtcpPort(ntohs(from.sin_port));
        if (track >= 0 && c.reports.received(static_cast<uint8_t>(track), data, static_cast<size_t>(got)))
            c.alive = now;
    }
}

// A block the client sent in its connection: RTCP on an odd channel (its track's), RTP
// (nothing a player sends) passed over.
void rtspServer::interleavedFrom(Client &c, std::string_view block) {
    if (block.size() < 4 || block[0] != '$') return;
    const uint8_t channel = static_cast<uint8_t>(block[1]);
    if ((channel & 1) == 0 || channel >= 64) return;
    c.reports.received(static_cast<uint8_t>(channel / 2), reinterpret_cast<const uint8_t *>(block.data()) + 4,
                       block.size() - 4);
}

// A track set up over UDP or multicast: the session's destination learns the ports, its
// RTCP port is listened for, and its timeout runs from now.
void rtspServer::setUp(Client &c, int track) {
    const Delivery way = c.conn.delivery();
    if (way == Delivery::interleaved) return;
    try {
        udpSessions_.insert(&c);
        if (way == Delivery::udp) {
            const uint8_t t = static_cast<uint8_t>(track);
            if (!c.udp) c.udp = std::make_unique<kx::rtpudp::Destination>(c.ipv4);
            const uint16_t before = c.udp->port(t, true);
            if (before != 0) {
                auto at = rtcpPeers_.find(peerKey(c.ipv4, before));
                if (at != rtcpPeers_.end() && at->second == &c) rtcpPeers_.erase(at);
            }
            c.udp->setPorts(t, c.conn.clientPort(t, false), c.conn.clientPort(t, true));
            rtcpPeers_[peerKey(c.ipv4, c.conn.clientPort(t, true))] = &c;
        }
    } catch (const std::bad_alloc &) {
        drop(c, "memory");
        return;
    }
    c.alive = kx_time_uptime_get();
}

// The client's session over UDP or multicast ends (it left its item, or is going): nothing of
// it stays in the lists of this thread. Also for a client that had none.
void rtspServer::endDelivery(Client &c) {
    if (c.udp) {
        for (uint8_t t = 0; t < 32; ++t) {
            const uint16_t port = c.udp->port(t, true);
            if (port == 0) continue;
            auto at = rtcpPeers_.find(peerKey(c.ipv4, port));
            if (at != rtcpPeers_.end() && at->second == &c) rtcpPeers_.erase(at);
        }
        unlist(c.udp.get());
        c.udp.reset();
    }
    udpSessions_.erase(&c);
    c.reports.clear();
    c.waitingDatagrams = false;
}

// A session over UDP or multicast whose connection closed goes on without it until its
// timeout (its client may end it from another connection): the connection goes at the end of
// the batch, whose events about it find no client. True when it goes on.
bool rtspServer::outlives(Client &c) {
    if (c.conn.delivery() == Delivery::interleaved || c.sock == nullptr) return false;
    try {
        gone_.push_back(c.sock);
    } catch (const std::bad_alloc &) {
        return false;
    }
    c.sock->ownerData[0] = 0;
    c.sock = nullptr;
    KX_LOGI("The session of the client:\"%s\" goes on without its connection,url:\"%s\".", c.conn.peer().c_str(),
            kx::printable(c.conn.path()).c_str());
    return true;
}

void rtspServer::sayBye(Client &c) {
    const std::string bye = c.reports.bye();
    if (bye.empty()) return;
    if (c.udp) {
        c.udp->sendNow(udp_, bye, udpCounters);
    } else if (c.conn.delivery() == Delivery::interleaved) {
        queue(c, bye);
    }
}

// A sender report after the frame (or held run) that went to the client, when one is due: in
// its connection, or to its RTCP port. The bytes queued.
uint64_t rtspServer::reportAfter(Client &c, std::string_view run, const kx::rtspserve::FrameView &view,
                                 uint32_t clockRate, double now) {
    std::string sr;
    c.reports.sent(run, view.track, view.rtpTime, view.streamTime, clockRate, now, &sr);
    if (sr.empty()) return 0;
    if (c.udp) queueDatagrams(c, std::make_shared<const std::string>(std::move(sr)), now);
    else queue(c, sr);
    return sr.size();
}

// What queue() is to a connection, for the datagram queue of a UDP session.
void rtspServer::queueDatagrams(Client &c, const std::shared_ptr<const std::string> &run, double now) {
    c.udp->push(run, now, udpCounters);
    list(c.udp.get(), &c);
    c.bytesSent += run->size();
    statBytes.fetch_add(run->size());
}

// The PLAY answer, then the packets held for it (in the connection behind the answer, or to
// the client's UDP ports) and a sender report: the report's bytes.
uint64_t rtspServer::startPlay(Client &c, const std::string &answerText, std::string held,
                               const kx::rtspserve::FrameView &view, uint32_t clockRate, double now) {
    if (c.udp) {
        answer(c, answerText, "PLAY");
        const auto run = std::make_shared<const std::string>(std::move(held));
        queueDatagrams(c, run, now);
        return reportAfter(c, *run, view, clockRate, now);
    }
    answer(c, answerText + held, "PLAY");
    return reportAfter(c, held, view, clockRate, now);
}

void rtspServer::list(kx::rtpudp::Destination *out, Client *c) {
    if (out->listed || out->queued() == 0) return;
    try {
        sending_.push_back({out, c});
        out->listed = true;
    } catch (const std::bad_alloc &) {
        udpCounters.dropped.fetch_add(out->queued(), std::memory_order_relaxed);
        out->clear();
    }
}

void rtspServer::unlist(kx::rtpudp::Destination *out) {
    if (!out->listed) return;
    sending_.erase(std::remove_if(sending_.begin(), sending_.end(), [&](const Sending &s) { return s.out == out; }),
                   sending_.end());
    out->listed = false;
}

// The frame goes to the item's group while a viewer plays (or waits to) one of its tracks,
// through the group's own gate (a start or a full queue waits for a key frame). Once none
// wants it the group says BYE and starts again at a key frame for the next viewer. The
// bytes queued to the group.
uint64_t rtspServer::sendToGroup(rtspServer_item *item, const kx::rtspserve::FrameView &view,
                                 const kx::rtspserve::Packets &packets, const std::shared_ptr<const std::string> &block,
                                 bool wanted, uint32_t clockRate, double now) {
    Multicast &m = *item->multicast;
    if (!wanted) {
        bool viewers = false;
        for (const Client *c : item->clients)
            viewers |= c->conn.delivery() == Delivery::multicast &&
                       (c->conn.status() & (kx::rtspserve::kPlayRequested | kx::rtspserve::kPlaying)) != 0;
        if (!viewers && m.active) {
            m.out.sendNow(udp_, m.reports.bye(), udpCounters);
            m.reports.clear();
            m.active = false;
            m.waitKey = ~0u;
        }
        return 0;
    }
    const bool full = !m.out.room(packets.count, packets.bytes.size(), now, kLiveQueueAge);
    const Offer gate = kx::rtspserve::playGate(view, full, &m.waitKey);
    if (gate == Offer::miss) udpCounters.dropped.fetch_add(packets.count, std::memory_order_relaxed);
    if (gate != Offer::send) return 0;
    m.active = true;
    m.out.push(block, now, udpCounters);
    std::string sr;
    m.reports.sent(packets.bytes, view.track, view.rtpTime, view.streamTime, clockRate, now, &sr);
    if (!sr.empty()) m.out.push(sr, now, udpCounters);
    list(&m.out, nullptr);
    return packets.bytes.size() + sr.size();
}

void rtspServer::releaseGroup(rtspServer_item *item) {
    if (!item->multicast) return;
    unlist(&item->multicast->out);
    const uint32_t index = item->multicast->index;
    if (index < groupsUsed_.size()) groupsUsed_[index] = false;
    item->multicast.reset();
}

bool rtspServer::multicastGroup(void *p, kx::rtspserve::MulticastGroup *out) {
    auto *item = static_cast<rtspServer_item *>(p);
    if (item == nullptr || !item->live() || udp_.rtp() < 0) return false;
    if (!item->multicast) {
        const kx::rtspserve::MulticastRange range = multicastRange();
        if (range.count == 0) return false;
        try {
            if (groupsUsed_.size() != range.count) groupsUsed_.resize(range.count, false);
            const auto free = std::find(groupsUsed_.begin(), groupsUsed_.end(), false);
            if (free == groupsUsed_.end()) return false;
            const uint32_t index = static_cast<uint32_t>(free - groupsUsed_.begin());
            kx::rtspserve::MulticastGroup g;
            g.ipv4 = htonl(ntohl(range.first) + index);
            g.port = range.port;
            g.ttl = range.ttl;
            item->multicast = std::make_unique<Multicast>(g, index);
            groupsUsed_[index] = true;
        } catch (const std::bad_alloc &) {
            return false;
        }
    }
    *out = item->multicast->group;
    return true;
}

bool rtspServer::endSession(std::string_view id, uint32_t ip) {
    for (const auto &c : clients_) {
        if (c->closing || c->ipv4 != ip || c->conn.setupMask() == 0 || c->conn.session() != id) continue;
        KX_LOGI("The session of the client:\"%s\" torn down from another connection,url:\"%s\".",
                c->conn.peer().c_str(), kx::printable(c->conn.path()).c_str());
        sayBye(*c);
        drop(*c, "teardown");
        return true;
    }
    return false;
}

// Per pass: a burst to every destination with datagrams waiting (kBurstGap after the last
// pass), the demand clients whose queues drained taken up again, and now and then the UDP
// sessions without a sign of life for their timeout ended. The longest wait it allows.
double rtspServer::udpTick(double now) {
    double wait = kIdleWait;
    if (!sending_.empty() && now >= nextPass_) {
        nextPass_ = now + kx::rtpudp::kBurstGap;
        std::vector<Client *> drained, refused;
        for (size_t i = 0; i < sending_.size();) {
            Sending &s = sending_[i];
            const bool more = s.out->flush(udp_, udpCounters);
            Client *c = s.client;
            if (c != nullptr && c->waitingDatagrams && c->udp->queuedBytes() < kDemandDatagramBytes / 2 &&
                c->udp->queued() < kDemandDatagrams / 2)
                drained.push_back(c);
            if (c != nullptr && s.out->refusals() >= kx::rtpudp::kRefusalLimit) refused.push_back(c);
            if (more) {
                ++i;
                continue;
            }
            s.out->listed = false;
            sending_[i] = sending_.back();
            sending_.pop_back();
        }
        for (Client *c : refused) {
            KX_LOGE("The client:\"%s\" refuses its datagrams,url:\"%s\".", c->conn.peer().c_str(),
                    kx::printable(c->conn.path()).c_str());
            drop(*c, "refused");
        }
        for (Client *c : drained) {
            c->waitingDatagrams = false;
            if (!c->closing && c->record != nullptr) serveRecord(c->record);
        }
    }
    if (!sending_.empty()) wait = std::max(0.0, nextPass_ - now);
    if (!udpSessions_.empty()) {
        if (now >= nextTimeoutCheck_) {
            nextTimeoutCheck_ = now + kTimeoutCheck;
            const double timeout = sessionTimeoutSeconds.load();
            std::vector<Client *> expired;
            for (Client *c : udpSessions_)
                if (!c->closing && now - c->alive > timeout) expired.push_back(c);
            for (Client *c : expired) {
                KX_LOGI("The session of the client:\"%s\" timed out,url:\"%s\".", c->conn.peer().c_str(),
                        kx::printable(c->conn.path()).c_str());
                drop(*c, "timeout");
            }
            if (!expired.empty()) reap();
        }
        wait = std::min(wait, std::max(0.0, nextTimeoutCheck_ - now));
    }
    return wait;
}

void kx::rtspserve::setUdpPort(rtspServer *server, uint16_t port) {
    if (server != nullptr) server->udpBase.store(port);
}

uint16_t kx::rtspserve::udpPort(const rtspServer *server) { return server != nullptr ? server->udpBound.load() : 0; }

bool kx::rtspserve::setMulticast(rtspServer *server, const MulticastRange &range) {
    if (server == nullptr) return false;
    const uint32_t first = ntohl(range.first);
    if (range.count != 0) {
        const uint64_t last = static_cast<uint64_t>(first) + range.count - 1;
        if ((first >> 28) != 0xE || last > 0xEFFFFFFFull || (range.port & 1) != 0 || range.port == 0 ||
            range.port > 65472)
            return false;
    }
    server->setMulticast(range);
    return true;
}

void kx::rtspserve::setSessionTimeout(rtspServer *server, double seconds) {
    if (server != nullptr && !isnan(seconds)) server->sessionTimeoutSeconds.store(seconds > 0.1 ? seconds : 0.1);
}

kx::rtspserve::UdpCounters kx::rtspserve::udpCounters(const rtspServer *server) {
    UdpCounters n;
    if (server == nullptr) return n;
    n.sent = server->udpCounters.sent.load(std::memory_order_relaxed);
    n.dropped = server->udpCounters.dropped.load(std::memory_order_relaxed);
    n.errors = server->udpCounters.errors.load(std::memory_order_relaxed);
    return n;
}

void kx::rtspserve::setWriteDelay(rtspServer *server, double seconds) {
    if (server == nullptr) return;
    server->writeDelay.store(seconds);
    server->post(server, kSettings, server->settingsPending);
}

void kx::rtspserve::setAccess(rtspServer *server, std::shared_ptr<const kx::access::Policy> policy) {
    if (server != nullptr) server->setPolicy(std::move(policy));
}

std::shared_ptr<const kx::access::Policy> kx::rtspserve::access(rtspServer *server) {
    return server != nullptr ? server->policy() : nullptr;
}

bool kx::rtspserve::listenTls(rtspServer *server, uint32_t ipv4, uint16_t port,
                              std::shared_ptr<kx::tls::Context> context) {
    return listenTls(server, kx::net::Endpoint::ipv4(ipv4, port), std::move(context));
}

bool kx::rtspserve::listenTls(rtspServer *server, const kx::net::Endpoint &where,
                              std::shared_ptr<kx::tls::Context> context) {
    if (server == nullptr || context == nullptr || !context->isServer() || where.empty()) return false;
    try {
        if (!server->addTlsListener(where)) return false;
    } catch (const std::bad_alloc &) {
        return false;
    }
    server->setTlsContext(std::move(context));
    return true;
}

bool kx::rtspserve::listenAt(rtspServer *server, const kx::net::Endpoint &where) {
    return server != nullptr && server->listenAt(where);
}

bool kx::rtspserve::setClusterHost(rtspServer_item *item, std::string host) {
    if (item == nullptr || item->server.load() != nullptr || host.empty()) return false;
    item->clusterHost = std::move(host);
    return true;
}

bool kx::rtspserve::setTlsContext(rtspServer *server, std::shared_ptr<kx::tls::Context> context) {
    if (server == nullptr || context == nullptr || !context->isServer()) return false;
    server->setTlsContext(std::move(context));
    return true;
}

uint16_t kx::rtspserve::tlsPort(const rtspServer *server) { return server != nullptr ? server->tlsPort() : 0; }

uint64_t kx::rtspserve::accessRefusals(const rtspServer *server) {
    return server != nullptr ? server->accessRefused.load(std::memory_order_relaxed) : 0;
}

std::vector<kx::rtspserve::SessionInfo> kx::rtspserve::sessions(rtspServer *server) {
    std::vector<SessionInfo> out;
    if (server != nullptr && server->handOver(kCommandSessions, &out) != 1) out.clear();
    return out;
}

bool kx::rtspserve::kick(rtspServer *server, int id) {
    return server != nullptr && server->handOver(kCommandKick, &id) == 1;
}

std::vector<kx::rtspserve::RequestCount> kx::rtspserve::requestCounts(rtspServer *server) {
    return server != nullptr ? server->requestCounts() : std::vector<RequestCount>{};
}

kx::rtspserve::ItemCounters kx::rtspserve::itemCounters(const rtspServer_item *item) {
    ItemCounters n;
    if (item == nullptr) return n;
    n.clients = item->playingCount.load(std::memory_order_relaxed);
    n.bytesOut = item->bytesOut.load(std::memory_order_relaxed);
    n.framesOut = item->framesOut.load(std::memory_order_relaxed);
    n.framesIn = item->framesIn.load(std::memory_order_relaxed);
    n.lastFrame = item->lastFrame.load(std::memory_order_relaxed);
    return n;
}

// ---- C interface ----

extern "C" {

rtspServer *rtspServer_new__IO(const char *threadName, monitor *pMonitor, pthread_t parentTid,
                               unsigned char *externRunStatus, uint32_t ipv4, uint16_t port) {
    try {
        return new rtspServer(threadName != nullptr ? threadName : "rtspServer", pMonitor, parentTid,
                              externRunStatus, ipv4, port);
    } catch (...) {
        KX_LOGE("kx_socket_pipe error.");
        return nullptr;
    }
}

int rtspServer_startThread(rtspServer *server, signed char nice) {
    if (server == nullptr) return -1;
    return server->start(nice);
}

void rtspServer_stopThread(rtspServer *server) {
    if (server != nullptr) server->stop();
}

void rtspServer_delete__OI(rtspServer *server) {
    if (server == nullptr) return;
    server->stop();
    std::vector<rtspServer_item *> all = server->items;
    all.insert(all.end(), server->clusters.begin(), server->clusters.end());
    server->items.clear();
    server->clusters.clear();
    for (rtspServer_item *item : all) {
        item->server.store(nullptr);
        rtspServer_item_delete__OI(item);
    }
    delete server;
}

void rtspServer_clientLimit_set(rtspServer *server, uint32_t maxClients) {
    if (server != nullptr) server->clientLimit.store(maxClients);
}

void rtspServer_queueLimit_set(rtspServer *server, uint32_t maxQueued) {
    if (server != nullptr) server->queueLimit.store(maxQueued);
}

void rtspServer_clientsPerAddress_set(rtspServer *server, uint32_t maxPerAddress) {
    if (server != nullptr) server->perAddressLimit.store(maxPerAddress);
}

uint16_t rtspServer_port_get(const rtspServer *server) { return server != nullptr ? server->boundPort() : 0; }

void rtspServer_stats_get(const rtspServer *server, rtspServer_stats *stats) {
    if (server == nullptr || stats == nullptr) return;
    stats->clients = server->statClients.load();
    stats->playing = server->statPlaying.load();
    stats->bytesQueued = server->statBytes.load();
    stats->framesMissed = server->statMissed.load();
    stats->refused = server->refusedCount();
}

rtspServer_item *rtspServer_item_new__IO(const char *url, uint32_t clusterIpv4, unsigned char modelType,
                                         signed char priority, uint32_t value1, uint32_t value2, uint32_t value3,
                                         double floatValue, unsigned char withPipe) {
    if (clusterIpv4 == 0 && (modelType < 1 || modelType > 4)) {
        KX_LOGE("Invalid modelType(=%hhu).", modelType);
        return nullptr;
    }
    rtspServer_item *item = new (std::nothrow) rtspServer_item;
    if (item == nullptr) return nullptr;
    if (url != nullptr) {
        item->url = url;
        item->hasUrl = true;
    }
    item->clusterIpv4 = clusterIpv4;
    item->modelType = modelType;
    item->priority = priority;
    item->values[0] = value1;
    item->values[1] = value2;
    item->values[2] = value3;
    item->floatValue = floatValue;
    if (clusterIpv4 == 0 && withPipe == 1) {
        if (kx_socket_pipe(item->pipe) != 1) {
            KX_LOGE("kx_socket_pipe error.");
            item->pipe[0] = item->pipe[1] = -1;
        } else {
            fcntl(item->pipe[0], F_SETFL, fcntl(item->pipe[0], F_GETFL) | O_NONBLOCK);
        }
    }
    return item;
}

void rtspServer_item_delete__OI(rtspServer_item *item) {
    if (item == nullptr) return;
    if (rtspServer *server = item->server.load()) rtspServer_remove_item__IO_2(server, item);
    std::vector<rtspServer_demandRecord *> records = item->demand;
    for (rtspServer_demandRecord *r : records) rtspServer::freeRecord(r);
    item->frames.clear(release);
    if (item->pipe[0] >= 0) close(item->pipe[0]);
    if (item->pipe[1] >= 0) close(item->pipe[1]);
    delete item;
}

int rtspServer_add_item__OI_2(rtspServer *server, rtspServer_item *item) {
    if (server == nullptr || item == nullptr) return -1;
    return server->handOver(kx::kCommandAdd, item);
}

int rtspServer_remove_item__IO_2(rtspServer *server, rtspServer_item *item) {
    if (server == nullptr || item == nullptr) return -1;
    return server->handOver(kx::kCommandRemove, item);
}

void rtspServer_item_trackMask_set(rtspServer_item *item, uint32_t trackMask) {
    if (item != nullptr) item->trackMask.store(trackMask);
}

int rtspServer_item_pipe_get(const rtspServer_item *item) { return item != nullptr ? item->pipe[0] : -1; }

int rtspServer_item_add_frame__OI_2(rtspServer_item *item, kx_Object *frame) {
    if (frame == nullptr) return -1;
    if (item == nullptr || !item->live() ||
        (frame->type != KX_OBJECT_TYPE_H264 && frame->type != KX_OBJECT_TYPE_AAC)) {
        release(frame);
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(item->tapMutex);
        if (item->tap != nullptr) item->tap(item->tapContext, frame);
    }
    bool first;
    {
        std::lock_guard<std::mutex> lock(item->frameMutex);
        first = item->frames.empty();
        if (!item->frames.push(frame, frameBytes(frame))) {
            // The server's thread has not taken frames for long: the newest are dropped (counted).
            release(frame);
            return -1;
        }
    }
    item->added();
    if (rtspServer *server = item->server.load(); first && server != nullptr)
        server->post(item, kFramesOfItem, item->eventPending);
    return 1;
}

int rtspServer_item_add_frame(rtspServer_item *item, kx_Object *frame) {
    if (frame == nullptr) return -1;
    kx_Object_addRefer_pthreadSafety_(frame);
    return rtspServer_item_add_frame__OI_2(item, frame);
}

uint32_t rtspServer_item_frameCount_get(rtspServer_item *item) {
    if (item == nullptr) return 0;
    std::lock_guard<std::mutex> lock(item->frameMutex);
    return static_cast<uint32_t>(item->frames.size());
}

uint32_t rtspServer_item_clientCount_get(rtspServer_item *item) {
    return item != nullptr ? item->clientCount.load() : 0;
}

// ---- demand clients ----

uint32_t rtspServer_item_demandClients_each(rtspServer_item *item, int (*fn)(rtspServer_demandRecord *, void *),
                                            void *user) {
    if (item == nullptr || fn == nullptr) return 0;
    std::lock_guard<std::mutex> lock(item->demandMutex);
    uint32_t visited = 0;
    for (rtspServer_demandRecord *r : item->demand) {
        ++visited;
        // The producer sees every stream-type change made before its visit begins.
        uint32_t changes = r->typeChanges.load();
        int stop = fn(r, user);
        // The frames that waited for this visit may go now.
        if (r->typeSeen.exchange(changes) != changes)
            if (rtspServer *server = item->server.load()) server->post(r, kFramesOfRecord, r->eventPending);
        if (stop != 0) break;
    }
    return visited;
}

uint32_t rtspServer_item_demandClientCount_get(rtspServer_item *item) {
    return item != nullptr ? item->demandCount.load() : 0;
}

const char *rtspServer_demandRecord_path_get(const rtspServer_demandRecord *record) {
    return record != nullptr && record->hasPath ? record->path.c_str() : nullptr;
}

const char *rtspServer_demandRecord_query_get(const rtspServer_demandRecord *record) {
    return record != nullptr ? record->query.c_str() : nullptr;
}

int rtspServer_demandRecord_param_get(const rtspServer_demandRecord *record, const char *name, char *out,
                                      uint32_t outSize) {
    if (record == nullptr || name == nullptr) return -1;
    for (const auto &p : record->params) {
        if (p.first != name) continue;
        if (out == nullptr || outSize == 0 || p.second.size() > outSize - 1) return -1;
        memcpy(out, p.second.data(), p.second.size());
        out[p.second.size()] = '\0';
        return static_cast<int>(p.second.size());
    }
    return -1;
}

void rtspServer_demandRecord_peer_get(const rtspServer_demandRecord *record, uint32_t *ipv4, uint16_t *port,
                                      int *index) {
    if (record == nullptr) return;
    if (ipv4 != nullptr) *ipv4 = record->ipv4;
    if (port != nullptr) *port = record->port;
    if (index != nullptr) *index = record->index;
}

void *rtspServer_demandRecord_context_get(const rtspServer_demandRecord *record) {
    return record != nullptr ? record->context : nullptr;
}

void rtspServer_demandRecord_context_set(rtspServer_demandRecord *record, void *context,
                                         rtspServer_demand_release release) {
    if (record == nullptr) return;
    record->context = context;
    record->releaseFn = release;
}

unsigned char rtspServer_demandRecord_state_get(const rtspServer_demandRecord *record) {
    return record != nullptr ? record->state.load() : 0;
}

void rtspServer_demandRecord_state_set(rtspServer_demandRecord *record, unsigned char state) {
    if (record != nullptr) record->state.store(state);
}

void rtspServer_demandRecord_duration_set(rtspServer_demandRecord *record, double duration) {
    if (record != nullptr) record->duration.store(isfinite(duration) && duration > 0.0 ? duration : 0.0);
}

double rtspServer_demandRecord_startTime_take(rtspServer_demandRecord *record) {
    if (record == nullptr) return 0.0;
    std::lock_guard<std::mutex> lock(record->mutex);
    double start = record->startTime.exchange(0.0);
    if (start > 0.0) record->dropFramesLocked();
    return start;
}

unsigned char rtspServer_demandRecord_streamType_get(const rtspServer_demandRecord *record) {
    return record != nullptr ? record->streamType.load() : 0;
}

void rtspServer_demandRecord_streamType_set(rtspServer_demandRecord *record, unsigned char streamType) {
    if (record != nullptr) record->streamType.store(streamType);
}

void rtspServer_demandRecord_frames_drop(rtspServer_demandRecord *record) {
    if (record == nullptr) return;
    std::lock_guard<std::mutex> lock(record->mutex);
    record->dropFramesLocked();
}

uint32_t rtspServer_demandRecord_frameCount_get(const rtspServer_demandRecord *record) {
    if (record == nullptr) return 0;
    std::lock_guard<std::mutex> lock(record->mutex);
    return static_cast<uint32_t>(record->frames.size());
}

uint64_t rtspServer_demandRecord_bytes_get(const rtspServer_demandRecord *record) {
    if (record == nullptr) return 0;
    std::lock_guard<std::mutex> lock(record->mutex);
    return record->frames.bytes();
}

void rtspServer_demandRecord_refuse(rtspServer_demandRecord *record, uint16_t status) {
    if (record == nullptr) return;
    record->refused.store(status >= 400 && status <= 599 ? status : 404);
    if (rtspServer *server = record->item->server.load()) server->post(record, kRefusal, record->eventPending);
}

int rtspServer_item_DemandClient_add_frame__OI_2(rtspServer_demandRecord *record, kx_Object *frame) {
    return kx::rtspserve::addStampedFrame(record, frame, kx::rtspserve::FrameStamp());
}

int rtspServer_item_DemandClient_add_frame(rtspServer_demandRecord *record, kx_Object *frame) {
    if (frame == nullptr) return -1;
    kx_Object_addRefer_pthreadSafety_(frame);
    return rtspServer_item_DemandClient_add_frame__OI_2(record, frame);
}

}  // extern "C"

// ---- replay ----

kx::rtspserve::Replay kx::rtspserve::replayOf(const rtspServer_demandRecord *record, uint32_t *changes) {
    if (record == nullptr) {
        if (changes != nullptr) *changes = 0;
        return Replay();
    }
    std::lock_guard<std::mutex> lock(record->mutex);
    if (changes != nullptr) *changes = record->replayChanges;
    return record->replay;
}

void kx::rtspserve::setClockRange(rtspServer_demandRecord *record, double firstUtc, double lastUtc) {
    if (record == nullptr) return;
    std::lock_guard<std::mutex> lock(record->mutex);
    record->firstUtc = firstUtc;
    record->lastUtc = lastUtc;
}

int kx::rtspserve::addStampedFrame(rtspServer_demandRecord *record, kx_Object *frame, const FrameStamp &stamp) {
    if (frame == nullptr) return -1;
    if (record == nullptr || (frame->type != KX_OBJECT_TYPE_H264 && frame->type != KX_OBJECT_TYPE_AAC)) {
        release(frame);
        return -1;
    }
    {
        std::lock_guard<std::mutex> lock(record->mutex);
        if (!record->frames.push(DemandFrame{frame, stamp}, frameBytes(frame))) {
            release(frame);  // the client has not taken its frames for long
            return -1;
        }
    }
    record->item->added();
    if (rtspServer *server = record->item->server.load()) server->post(record, kFramesOfRecord, record->eventPending);
    return 1;
}

void kx::rtspserve::setFrameTap(const rtspServer_item *item, FrameTap tap, void *context) {
    if (item == nullptr) return;
    auto *it = const_cast<rtspServer_item *>(item);
    std::lock_guard<std::mutex> lock(it->tapMutex);
    it->tap = tap;
    it->tapContext = tap != nullptr ? context : nullptr;
}


