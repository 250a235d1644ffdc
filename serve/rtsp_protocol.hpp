// The RTSP server's protocol engine, apart from sockets: request parsing, the session
// description, and the state of one client connection from its first request to playing.
// Everything here takes bytes and returns texts and decisions; the service (rtspserver.cc)
// moves them between the socket pool and the items.
#pragma once

#include <cstddef>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "serve/replay.hpp"

namespace kx::rtspserve {

// ---- requests ----

struct Request {
    std::string_view method;
    std::string_view uri;
    bool hasPath = false;
    std::string_view path;   // from '/' up to '?' or '#'
    bool hasQuery = false;
    std::string_view query;  // behind '?', up to '#'
    bool hasCseq = false;
    uint32_t cseq = 0;
    std::string_view transport, range, body;
    std::string_view session;  // the Session header's id (without ";timeout=..."), "" none
    bool hasAuthorization = false;
    std::string_view authorization;  // the Authorization header's value
    // Replay headers, values trimmed; has*: the header came (perhaps empty). require holds
    // the values of every Require line, joined by ",". (Immediate is read, not acted on:
    // every PLAY takes effect at once, as with "Immediate: yes".)
    bool hasRequire = false, hasScale = false, hasFrames = false, hasRateControl = false, hasImmediate = false;
    std::string require;
    std::string_view scale, frames, rateControl, immediate;
};

enum ParseResult : int {
    kParsed = 1,
    kBadRequestLine = -1,  // no "METHOD SP URI SP RTSP/1.0" line
    kNoCseq = -2,          // no CSeq header with a 32-bit decimal number
    kBadUri = -3,          // neither "*", an absolute path nor scheme://authority[/path]
};

// message holds the header (headLength bytes, the empty line included) and the body. The
// request URI is either an absolute path or scheme "://" host [":" port] path, the host a
// name, a dotted IPv4 address or a bracketed IPv6 literal.
int parseRequest(std::string_view message, size_t headLength, Request *out);

// The method's name among those a connection answers (OPTIONS, DESCRIBE, SETUP, PLAY, PAUSE,
// TEARDOWN, GET_PARAMETER, SET_PARAMETER), "OTHER" for any other. The text is static.
std::string_view methodName(std::string_view method);

// Status code of an answer text ("RTSP/1.0 NNN ..."), 0 when it does not begin like one.
uint16_t answerStatus(std::string_view answer);

// An answer that refuses a request before it reaches its connection: 401 (with one
// WWW-Authenticate header per challenge), 403 and the like, with the request's CSeq.
std::string refusal(uint16_t status, uint32_t cseq, const std::vector<std::string> &challenges = {});

// Track number of a SETUP URI ending in "track<N>" (N 0..31), -1 when there is none. A
// control URL made by appending "/track<N>" to a request URL with a query counts too.
int trackOf(std::string_view uri);

// Start time of a PLAY "Range:" value, true with *start when it has one: "npt=" seconds
// ("12", "12.5") or hours:minutes:seconds ("1:02:03.5"), then "-" and an optional end.
// Anything else ("npt=now-", "npt=-5", a clock range: an absolute time is no media position)
// gives false.
bool rangeStart(std::string_view range, double *start);

// ---- replay ----

// What a PLAY asks beyond a position (serve/replay.hpp), and which of it the PLAY named.
struct ReplayAsk {
    Replay replay;             // onvif and cseq are the connection's to fill
    bool onvif = false;        // Require named onvif-replay
    bool scale = false, frames = false, rateControl = false;  // named by their headers
    // Asks for a replay at all: Scale, Frames, Rate-Control, Require: onvif-replay, a clock
    // range or an npt range with an end.
    bool any = false;
};

// |Scale| is held within these (a faster or slower ask plays at the bound, and is answered so).
inline constexpr double kMaxScale = 1024.0;
inline constexpr double kMinScale = 1.0 / 1024.0;

// True when every tag of a Require value (comma-separated, blanks around them ignored) is
// one the server supports (onvif-replay); else *unsupported gets the others, joined by ", ",
// without bytes outside visible ASCII and cut at 256 bytes: it goes back in an answer.
bool supportedOptions(std::string_view require, std::string *unsupported);
// True when the Require value names onvif-replay.
bool requiresReplay(std::string_view require);

// The Range value of a replay into out's range, start and end:
//  - "npt=" start "-" [end], or "npt=-" end, times in seconds or hours:minutes:seconds;
//    "npt=now-" leaves the range none;
//  - "clock=" start "-" [end], or "clock=-" end: absolute UTC times YYYYMMDD "T" hhmmss
//    [".fraction"] "Z" (also YYYY-MM-DD "T" hh:mm:ss), years 1900 to 9999, fraction kept;
//  - another unit (smpte) leaves the range none; ";" and what follows is left aside.
// A time not given is NaN. False when malformed.
bool parseReplayRange(std::string_view range, Replay *out);

// The replay a PLAY request asks for: 0, or the status of its refusal: 400 for a malformed or
// zero Scale, a Frames or Rate-Control value other than those known, a malformed Range.
// (Require is judged for every method: supportedOptions.)
uint16_t replayAsk(const Request &r, ReplayAsk *out);

// An absolute time (seconds since the Unix epoch, UTC) as YYYYMMDD "T" hhmmss [".mmm"] "Z",
// to the millisecond, held within years 1900 to 9999.
std::string clockTime(double utc);
// "clock=" first "-" [last] (last NaN: open).
std::string clockRange(double first, double last);

// Text with every "%XY" (two hex digits) replaced by its byte; other bytes are kept.
std::string percentDecode(std::string_view text);

// ---- session description ----

// Session part of the description; with a positive duration a seekable range; range, when
// not empty, is the a=range value instead ("clock=..." for a replay client).
std::string sdpSession(uint32_t serverIpv4, double nowSeconds, double duration, std::string_view range = {});
// Media part of an H.264 track from its SPS and PPS (NAL units without start codes).
// Empty when the SPS is shorter than 4 bytes.
std::string sdpH264(uint8_t track, const uint8_t *sps, size_t spsLength, const uint8_t *pps, size_t ppsLength);
// Media part of an H.265 track from its VPS, SPS and PPS (NAL units without start codes).
// Empty when one of them is missing or shorter than its 2-byte header and a byte.
std::string sdpH265(uint8_t track, const uint8_t *vps, size_t vpsLength, const uint8_t *sps, size_t spsLength,
                    const uint8_t *pps, size_t ppsLength);
// Media part of an AAC track: the stream's AudioSpecificConfig (object type, sampling
// frequency index or an explicit rate, channel configuration) and its rate and channels.
std::string sdpAac(uint8_t track, uint8_t objectType, uint32_t sampleRate, uint8_t channels);
// AudioSpecificConfig as hex digits.
std::string audioSpecificConfig(uint8_t objectType, uint32_t sampleRate, uint8_t channels);

// A demand client's description, built from the frames its producer put first: complete
// once a frame of the first frame's track comes again and every track that had a frame is
// described (a video track only by a key frame with parameter sets), so that video alone
// is described by its second frame and a track whose first frames cannot describe it is
// waited for.
class FrameDescription {
public:
    // One frame of track (0..31) with its track's media part, "" when the frame cannot give
    // one. True once complete; later frames change nothing.
    bool add(uint8_t track, std::string media);
    bool complete() const { return complete_; }
    // Media parts of the described tracks, in track order.
    std::string media() const;

private:
    int first_ = -1;
    bool repeated_ = false;
    bool complete_ = false;
    uint32_t seen_ = 0, described_ = 0;
    std::string media_[32];
};

// Tracks an SDP text names as controls ("a=control:track<N>" lines, N 0..31), as a mask.
uint32_t tracksOf(std::string_view sdp);

// ---- one client connection ----

enum Status : uint16_t {
    kAttached = 0x8000,
    kDemand = 0x4000,
    kDescribed = 0x0001,
    kPlayRequested = 0x0400,
    kPlaying = 0x0800,
};

// What a DESCRIBE found.
struct Target {
    enum Kind : uint8_t { none, live, demand, cluster } kind = none;
    void *item = nullptr;
    uint32_t clusterIpv4 = 0;
    std::string clusterHost{};  // a name or an IPv6 address: the redirect names it instead
};

// How the RTP of a session travels: inside the RTSP connection, to the client's UDP ports,
// or to a multicast group that every viewer of the item shares.
enum class Delivery : uint8_t { interleaved, udp, multicast };

// The multicast group of a live item: its address and the RTP port of track 0 (track t sends
// to port + 2t, its RTCP to the port after that), with the TTL the server sends at.
struct MulticastGroup {
    uint32_t ipv4 = 0;  // network order
    uint16_t port = 0;
    uint8_t ttl = 1;
};

class Resolver {
public:
    virtual ~Resolver() = default;
    virtual Target resolve(const Request &request) = 0;
    // The server's UDP port for RTP (its RTCP the next one), 0 while it has none: SETUP over
    // UDP is refused then.
    virtual uint16_t udpPort() { return 0; }
    // The group a live item sends to over multicast; false when it has none (refused).
    virtual bool multicastGroup(void *item, MulticastGroup *out) {
        (void)item;
        (void)out;
        return false;
    }
    // Ends the session named id that a client at ipv4 holds apart from the asking connection
    // (a TEARDOWN naming it); false when there is none.
    virtual bool endSession(std::string_view id, uint32_t ipv4) {
        (void)id;
        (void)ipv4;
        return false;
    }
    // Seconds without a sign of life after which a UDP or multicast session ends, as its
    // Session header tells the client.
    virtual unsigned sessionTimeout() { return 60; }
};

// The record a refused request gets, by what the client had done before it.
enum class Complaint : uint8_t {
    none,
    cseqUrl,    // no CSeq from a client that described an item: "Invalid Cseq" with status and url
    cseq,       // no CSeq from any other client
    dataUrl,    // "Invalid data" from a client that described an item: with status and url
    dataItem,   // a request that needs a described item, from a client without one: status and item
    dataIndex,  // PLAY from a client without an item: status and the client's index
    data,       // "Invalid data" from any other client, and a DESCRIBE that finds nothing
};

struct Outcome {
    std::string_view method = "OTHER";  // the request's method (methodName)
    std::string reply;           // text to queue (may be empty)
    bool close = false;          // close the connection after the reply
    std::string log;             // why it is closed (for the record)
    Complaint complaint = Complaint::none;  // the record to write (also for a request only refused)
    bool detached = false;       // the client left the item it had described
    void *detachedFrom = nullptr;
    bool described = false;      // a live or demand item was described: send the SDP when ready
    bool play = false;           // PLAY was received: start at the next frames
    double startTime = 0.0;      // PLAY named a positive start time (also while playing), not as a replay
    // A PLAY of a demand session set a replay (its range included; startTime stays 0): one
    // that asked for one, and every later PLAY of the session.
    bool replaySet = false;
    Replay replay;
    bool streamTypeSet = false;  // SET_PARAMETER gave a stream type
    int setupTrack = -1;         // SETUP set up this track (0..31)
    bool teardown = false;       // TEARDOWN ended the connection's own session (detached too)
};

// A frame as the play gate sees it.
struct FrameView {
    uint8_t track = 0;
    bool video = true;
    bool key = false;  // a decoder can start here (IDR with parameter sets)
    double streamTime = 0.0;
    uint16_t firstSeq = 0;
    uint32_t rtpTime = 0;
};

enum class Offer : uint8_t {
    skip,    // not for this client (yet)
    hold,    // copied into the held packets (PLAY not answered yet)
    start,   // the PLAY answer and the held packets (in takeStart) go out, then this frame
    send,    // queue the frame's packets
    miss,    // the client's queue is full: this frame is lost, the track waits for a key frame
};

// The gate of a stream that plays: a frame of a track waiting for a key frame is skipped
// until a key frame (or any audio frame) comes; when the receiver's queue is full the frame
// is missed and a video track waits again. waitKey holds the waiting tracks as a mask.
Offer playGate(const FrameView &frame, bool full, uint32_t *waitKey);

class Connection {
public:
    Connection(uint32_t ipv4, uint16_t port, uint16_t serverPort);

    // The connection speaks TLS: its media may not leave it (SETUP over UDP is refused).
    void setSecure(bool secure) { secure_ = secure; }

    // One whole request message (header of headLength bytes, then the body).
    Outcome handle(std::string_view message, size_t headLength, Resolver &resolver);

    // The DESCRIBE answer with the SDP text; the client becomes described, and may set up
    // the tracks the text names (a SETUP of any other is answered 404).
    std::string describeAnswer(const std::string &sdp);
    // The DESCRIBE answer when the item cannot serve the request (404, 415; other values
    // outside 400..599 count as 404); the client is detached from the item.
    std::string refuseAnswer(uint16_t status);

    // Decides what a live client does with a frame; queued is the count of strings waiting
    // on its socket, limit the count above which it misses frames. hold keeps packets back
    // while PLAY waits for every set-up track to start.
    Offer offer(const FrameView &frame, std::string_view packets, size_t queued, size_t limit);
    // After Offer::start: the PLAY answer followed by the held packets (this frame included).
    std::string takeStart();
    // The same apart: the PLAY answer, and the held packets moved into *held.
    std::string takeStart(std::string *held);
    // Frames and packet bytes held back so far (those takeStart sends after the answer).
    size_t heldFrames() const { return heldFrames_; }
    size_t heldBytes() const { return held_.size(); }

    uint16_t status() const { return status_; }
    uint32_t ipv4() const { return ipv4_; }
    uint16_t port() const { return port_; }
    void *item() const { return item_; }
    void detach() {
        status_ = 0;
        item_ = nullptr;
        resetPlay();
    }
    uint32_t setupMask() const { return setupMask_; }
    // How the set-up tracks travel (interleaved while none is set up).
    Delivery delivery() const { return setupMask_ != 0 ? delivery_ : Delivery::interleaved; }
    // The client's UDP port of a track set up over UDP unicast: RTP, or its RTCP port.
    uint16_t clientPort(uint8_t track, bool rtcp) const { return track < 32 ? clientPorts_[track][rtcp] : 0; }
    uint32_t cseq() const { return cseq_; }
    uint8_t streamType() const { return streamType_; }
    std::string session() const;
    std::string peer() const;
    std::string_view path() const { return path_; }
    bool hasPath() const { return hasPath_; }
    std::string_view query() const { return query_; }
    uint64_t framesMissed() const { return missed_; }

    // A request of the session required onvif-replay (a DESCRIBE begins the session anew): its
    // description gives a clock range, its packets carry the replay extension.
    bool onvif() const { return onvif_; }
    // The absolute times of a demand session's stream (NaN unknown): the PLAY answers of a
    // replay in clock form start there when the PLAY named no start, and stay within them.
    void setClockRange(double first, double last) {
        clockFirst_ = first;
        clockLast_ = last;
    }

private:
    void resetPlay();
    std::string ok(bool withSession) const;
    Outcome setup(const Request &r, Resolver &resolver, Outcome o);
    // A PLAY of a demand session as a replay: o.replay, and the answer's Range (when the PLAY
    // fixes it) and replay headers.
    void playReplay(const ReplayAsk &ask, Outcome &o);
    // The PLAY answer's headers after the Session: Range (nptStart: the npt start of an answer
    // in npt form), RTP-Info when given, Scale and Rate-Control of a replay.
    std::string playAnswer(double nptStart, std::string_view rtpInfo) const;
    // The Session header's value: the id, with the timeout for a session that is not held
    // by its connection.
    std::string sessionValue() const;

    uint32_t ipv4_;
    uint16_t port_, serverPort_;
    uint16_t status_ = 0;
    uint32_t cseq_ = 0;
    uint32_t describeCseq_ = 0;
    uint32_t playCseq_ = 0;
    void *item_ = nullptr;
    std::string path_;
    bool hasPath_ = false;
    std::string query_;
    std::string base_;  // request URL without query and fragment, ending in '/'

    uint32_t setupMask_ = 0;
    uint32_t describedTracks_ = 0;
    uint32_t startedMask_ = 0;
    uint32_t waitKeyMask_ = 0;
    double firstTime_ = 0.0;  // stream time of the first started track's frame
    std::string rtpInfo_;     // "url=...;seq=...;rtptime=..." of the started tracks
    // Replay: the session's, and what the answer of its last PLAY says.
    bool onvif_ = false;
    bool replayed_ = false;        // a PLAY of the session set a replay
    double clockFirst_ = NAN, clockLast_ = NAN;
    bool clockAnswer_ = false;     // Range in clock form: playStart_ (NaN: none) to playEnd_
    double playStart_ = NAN, playEnd_ = NAN;  // npt form: the end (NaN open)
    std::string playHeaders_;      // Scale and Rate-Control lines
    std::string held_;
    size_t heldFrames_ = 0;
    uint8_t streamType_ = 0;
    uint64_t missed_ = 0;
    bool secure_ = false;
    Delivery delivery_ = Delivery::interleaved;
    unsigned timeout_ = 60;
    uint16_t clientPorts_[32][2] = {};
};

// Writes the record of o.complaint for the request message (header of headLength bytes):
// status is the client's status when the request came, index its number among the
// server's clients. The peer's bytes are shown escaped and cut: they cannot forge records
// or drive a terminal.
void logComplaint(const Outcome &o, const Connection &c, std::string_view message, size_t headLength, uint16_t status,
                  int index);

}  // namespace kx::rtspserve
