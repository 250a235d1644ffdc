// RTP over RTSP interleaved framing for the server: H.264 (RFC 6184 single NAL unit packets and
// FU-A fragments), H.265 (RFC 7798 single NAL unit packets and fragmentation units) and AAC
// (RFC 3640 AAC-hbr, one access unit per packet), with the library's frame trailer as RTP
// padding of each frame's first packet.
//
// A frame becomes one contiguous run of '$'-framed packets, so the same bytes can be queued
// on every client of a stream. Video packets are at most kPacketSize bytes with the 4-byte
// prefix; an AAC packet holds one whole access unit.
//
// A replayed frame may bring its own presentation clock, which times it, and the packets of
// a replay client carry the replay header extension (profile 0xABAC, three words: the frame's
// absolute time as NTP, flags C E D and the low byte of the PLAY's CSeq, two zero bytes).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "rtsp/frame_trailer.hpp"

namespace kx::rtspserve {

inline constexpr size_t kPacketSize = 1460;                        // '$' prefix included
inline constexpr size_t kRtpRoom = kPacketSize - 4 - 12;           // payload + padding
inline constexpr size_t kSingleUnitMax = kRtpRoom - rtsp::kFrameTrailerSize;  // 1413
inline constexpr size_t kAacMax = 8191;  // the 13-bit AU size of AAC-hbr
inline constexpr uint8_t kPayloadType = 96;
inline constexpr size_t kReplayExtensionSize = 16;  // its 4-byte header and three words
inline constexpr uint16_t kReplayProfile = 0xABAC;
// Flags of the replay extension.
inline constexpr uint8_t kCleanPoint = 0x80, kEndOfSection = 0x40, kDiscontinuity = 0x20, kTerminal = 0x10;
// Stamped clocks beyond this many seconds either way are not taken (the frame is timed as an
// unstamped one): the ticks must stay exact in a double.
inline constexpr double kMaxStampClock = 1e9;

// What a replayed frame's packets carry besides the media.
struct ReplayStamp {
    double clock = NAN;          // seconds; finite: the RTP timestamp is the track's base + rate x clock
    uint32_t rate = 90000;       // ticks per second of an AAC track's clock (its sample rate); video: 90 kHz
    bool extension = false;      // every packet carries the replay header extension:
    double utc = NAN;            //   the frame's absolute time (seconds since the Unix epoch; NaN: NTP 0)
    bool cleanPoint = false;     //   C on every packet: a decoder can start at the frame
    bool discontinuity = false;  //   D on the first packet
    bool endOfSection = false;   //   E on the last packet
    bool terminal = false;       //   T on the last packet
    uint8_t cseq = 0;            //   low byte of the CSeq of the PLAY
};

// NTP timestamp of an absolute time: seconds since 1900-01-01 UTC in the high 32 bits (modulo
// 2^32 past 2036, as NTP eras turn), the fraction in the low 32; 0 for NaN and times before 1900.
uint64_t ntpOf(double utc);

// Sequence number and RTP clock of one track of a stream.
//
// Video runs at 90 kHz and follows presentation times: a frame's timestamp is the stretch's
// anchor plus 90000 x (its stream time - the anchor's), so a B-frame sent after the picture
// it is shown before gets the lower timestamp. A stretch starts (anchored at the highest
// timestamp given so far plus one frame period, so the client's clock runs on) at the first
// frame, after restart(), and at a discontinuity: a stream time more than kJumpAhead beyond
// the stretch's highest, more than kReorderWindow below it, or not above the stretch's first
// (lowest) one, which is how a looped source or a repeated time shows, or a key frame less than
// half a period beyond the stretch's highest (a closed group's key frame is shown after every
// picture before it: the source's clock stepped back, as a relayed camera's does when its
// first sender report replaces the arrival time). Frames whose stream
// time is unusable (not finite, negative) and frames played backward (their times fall)
// advance by one period each. The period is 90000 / frameRate when the rate is positive and
// finite, else the distance of the last two frames in order (else one tick). Consecutive
// frames never share a timestamp. AAC advances by 1024.
//
// A frame stamped with its own presentation clock (seconds) gets base + round(rate x clock):
// the producer's clock decides, across turns, seeks and mode changes. The base is fixed at the
// track's first stamped frame, one period beyond the highest timestamp given so far (so that
// a client's clock runs on); restart() leaves it. A frame stamped with the clock of the frame
// before it still gets the next tick. A frame without a stamp after stamped ones starts a new
// stretch beyond the highest.
class TrackClock {
public:
    static constexpr double kJumpAhead = 3.0;      // seconds
    static constexpr double kReorderWindow = 0.5;  // seconds

    uint32_t nextVideo(double frameRate, double streamTime, bool backward = false, bool key = false);
    uint32_t nextAudio();
    // rate: ticks per second; period: ticks of one frame, for the base (0 or less: the
    // distance of the last frames, else one tick).
    uint32_t nextStamped(double clock, double rate, double period);
    // The next video frame starts a new stretch (a new position of the same stream).
    void restart() { anchored_ = false; }
    uint16_t seq() const { return seq_; }
    uint32_t time() const { return time_; }
    uint16_t takeSeq() { return seq_++; }

private:
    uint16_t seq_ = 0;
    uint32_t time_ = 0;
    bool started_ = false;      // a video frame has been timed
    bool anchored_ = false;     // stream times map onto the clock from the anchor
    double top_ = 0.0;          // highest clock given, unwrapped and without truncation
    double anchorClock_ = 0.0;  // clock of the stretch's anchor (same scale as top_)
    double anchorTime_ = 0.0;   // its stream time
    double lowTime_ = 0.0, highTime_ = 0.0;  // lowest and highest stream times of the stretch
    double lastTime_ = 0.0;     // stream time of the previous frame, NaN when unusable
    double gap_ = 0.0;          // ticks between the last two frames in order (0: none yet)
    bool stamped_ = false;      // the stamped frames' base is fixed
    double stampBase_ = 0.0;    // in ticks, same scale as top_

    // Drops whole turns of the 32-bit clock from the unwrapped values once top_ passes two;
    // at is moved with them. The wrapped timestamp of at.
    uint32_t wrap(double &at);
};

struct Packets {
    std::string bytes;       // the frame's packets, back to back
    uint16_t firstSeq = 0;   // sequence number of the first packet
    uint32_t rtpTime = 0;    // RTP timestamp of the frame
    uint32_t count = 0;      // packets
};

// H.264 access unit (Annex B) of track t, timed by the clock (backward: the frame is played
// backward), or by its stamp's clock when it has one. No packets (false) for data shorter
// than 4 bytes or without a start code. With the replay extension every packet has 16 bytes
// less room for the media.
bool packetizeH264(const uint8_t *data, size_t length, uint8_t track, TrackClock &clock, double frameRate,
                   double streamTime, const rtsp::FrameTrailer &trailer, Packets *out, bool backward = false,
                   const ReplayStamp *stamp = nullptr);

// H.265 access unit (Annex B), as packetizeH264: units that fit go whole, larger ones as
// fragmentation units (type 49) whose payload header keeps the unit's layer id and TID. Units
// shorter than their two-byte header and units of the payload format's own types (48, 49, 50)
// are left out; no packets (false) when nothing else is left.
bool packetizeH265(const uint8_t *data, size_t length, uint8_t track, TrackClock &clock, double frameRate,
                   double streamTime, const rtsp::FrameTrailer &trailer, Packets *out, bool backward = false,
                   const ReplayStamp *stamp = nullptr);

// AAC frame of track t, raw or behind an ADTS header (removed). No packets (false) for an
// empty payload or one above kAacMax (logged). A stamped frame is timed at the stamp's rate.
bool packetizeAac(const uint8_t *data, size_t length, uint8_t track, TrackClock &clock,
                  const rtsp::FrameTrailer &trailer, Packets *out, const ReplayStamp *stamp = nullptr);

}  // namespace kx::rtspserve
