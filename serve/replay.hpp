// Replay control of recorded streams: what a client's PLAY asks beyond a position (speed and
// direction, which frames, who paces, absolute times, the replay header extension on every
// packet), and what the producer of a demand record says about each frame it adds so that
// the server can time and mark its packets. The server fills a record's Replay from the
// requests; the file streamer reads it and stamps the frames it adds.
#pragma once

#include <math.h>
#include <stdint.h>

#include "kx/memory.h"
#include "kx/rtspserver.h"

namespace kx::rtspserve {

struct Replay {
    // Playback speed, never 0: negative plays backward; |scale| > 1 faster than the media.
    double scale = 1.0;
    // Which frames go out: every frame, reference frames only ("Frames: predicted"), or key
    // frames only ("Frames: intra", at least intraInterval seconds of media apart when > 0).
    enum class Frames : uint8_t { all, predicted, intra } frames = Frames::all;
    double intraInterval = 0.0;
    // False ("Rate-Control: no"): frames go out as fast as the client takes them.
    bool rateControl = true;
    // The client required "onvif-replay": each RTP packet carries the replay header extension.
    bool onvif = false;
    // Low byte of the CSeq of the PLAY that asked for this play (the extension repeats it).
    uint8_t cseq = 0;
    // The PLAY's range: none (play on from where it is), npt (seconds of media), clock
    // (absolute UTC, seconds since the Unix epoch, as asked: a time before or after the
    // stream's is the producer's to hold within it). end is NaN for an open range; start is
    // NaN when the range gave only an end ("npt=-b", "clock=-b": from where it is, or from the
    // end for a backward play). A PLAY that sets a replay gives its position here, never as the
    // record's start time.
    enum class Range : uint8_t { none, npt, clock } range = Range::none;
    double start = NAN, end = NAN;
};

// What a producer says about one frame of a replayed stream.
struct FrameStamp {
    // Presentation clock of the frame in seconds: the RTP timestamp is the track's base plus
    // round(90000 x clock) (AAC: its sample rate x clock), the base fixed at the record's first
    // stamped frame of the track, one frame beyond what the client had. It rises in the order
    // the client is to show the frames, across turns, seeks and mode changes. NaN (or beyond
    // 1e9 s either way): the server times the frame itself, as for any producer that does not
    // stamp.
    double clock = NAN;
    // The frame's absolute time (seconds since the Unix epoch, UTC), NaN when unknown (the
    // replay extension then carries NTP time 0).
    double utc = NAN;
    // The frame follows a gap in the media (a new position, each group played backward, each
    // key frame of key-frames-only play): the replay extension's D bit on its first packet.
    bool discontinuity = false;
    // The last frame before such a gap, when the producer knows it: E bit on its last packet.
    bool endOfSection = false;
    // The play's last frame, when it has an end that stays (backward play at the file's start,
    // a range's end; not the end of a file that may grow): T bit on its last packet, which
    // replay clients take for the end of the stream.
    bool terminal = false;
};

// The replay the record's client asked for last, and the count of PLAYs that set one (the
// producer compares it with the count it acted on). A PLAY sets one when it asks for a replay
// (Scale, Frames, Rate-Control, Require: onvif-replay, a clock range, an npt end), and so does
// every later PLAY of the session. It is a change of the record like a stream-type change: the
// frames waiting in the record stay unsent until the producer's next visit of the record has
// begun (the producer drops them when they are of the old play), and the frames that follow
// are sent with the replay then in force (its extension and CSeq byte). The PLAY's answer
// gives the scale asked (held within kMinScale..kMaxScale of rtsp_protocol.hpp): the producer
// plays any scale, by key frames alone or pacing.
Replay replayOf(const rtspServer_demandRecord *record, uint32_t *changes);
// The absolute times of the record's stream (its first and last frame, seconds since the Unix
// epoch): a description for a replay client gives its range as clock times, and the PLAY
// answers in clock form start within them. Set before the first frames (with the duration).
void setClockRange(rtspServer_demandRecord *record, double firstUtc, double lastUtc);
// Adds a frame with its stamp, as rtspServer_item_DemandClient_add_frame__OI_2 does.
int addStampedFrame(rtspServer_demandRecord *record, kx_Object *frame, const FrameStamp &stamp);

}  // namespace kx::rtspserve
