// Stream times of pictures from the RTP timestamps of their packets.
//
// RTP timestamps are presentation times on the track's clock: a stream with B-frames carries
// them in decoding order, so they do not rise from frame to frame, and they wrap at 2^32.
// The clock unwraps them against the timestamp seen last (a signed 32-bit step) and anchors
// the first picture of a session at the wall-clock time it arrived, so that stream times are
// wall-clock seconds like those of the library's own server. A step that no real stream takes
// (more than ten minutes either way) or another SSRC starts a new anchor.
//
// Once the sender reported which wall-clock time one of its timestamps stands for (an RTCP
// sender report), pictures of that source take their times from the latest report instead:
// the report's time plus the timestamp's distance from the report's (a signed 32-bit step, so
// across the wrap too). A relayed camera thus keeps its capture times; pictures before the
// first report keep the arrival anchor. A report takes effect at the next key frame (or after
// kAdoptAfter pictures without one): a stream with B-frames shows the pictures of a group in
// another order than it sends them, and a mapping that changed inside a group (the first
// report is some milliseconds off the arrival anchor) would put them out of order.
#pragma once

#include <cstdint>

namespace kx::rtsp {

class RtpClock {
public:
    static constexpr uint32_t kDefaultRate = 90000;
    static constexpr double kLargestStepSeconds = 600.0;

    // A new session: the next picture anchors. rate is the track's clock in ticks per
    // second; 0 stands for the usual video clock of 90000.
    void reset(uint32_t rate);
    // Stream time (seconds) of a picture whose packets carry timestamp ts from source ssrc.
    // now() gives the wall-clock time; it is called only when an anchor is taken.
    double time(uint32_t ts, uint32_t ssrc, double (*now)());
    // A sender report of source ssrc: its timestamp rtpTime stands for wallTime (seconds on
    // the scale of the stream times). Kept until the next report or reset().
    void senderReport(uint32_t ssrc, uint32_t rtpTime, double wallTime);
    // The picture of timestamp ts (source ssrc) whose time() was t is a key frame: a report
    // waiting takes effect, and the picture's time under it is returned (t when none applies).
    double keyFrame(uint32_t ts, uint32_t ssrc, double t);
    static constexpr uint32_t kAdoptAfter = 600;
    bool reported() const { return reported_; }

    uint32_t rate() const { return rate_; }

private:
    double anchor(uint32_t ts, uint32_t ssrc, double (*now)());

    uint32_t rate_ = kDefaultRate;
    int64_t largestStep_ = static_cast<int64_t>(kLargestStepSeconds * kDefaultRate);
    bool anchored_ = false;
    uint32_t ssrc_ = 0;
    uint32_t last_ = 0;     // timestamp of the picture before
    int64_t ticks_ = 0;     // last_ unwrapped, counted from the anchor's timestamp
    double anchorTime_ = 0; // wall-clock time of the anchor
    bool reported_ = false; // a sender report came
    uint32_t reportSsrc_ = 0;
    uint32_t reportTs_ = 0;
    double reportTime_ = 0;
    bool pending_ = false;  // a report waits for a key frame
    uint32_t pendingSsrc_ = 0, pendingTs_ = 0;
    double pendingTime_ = 0;
    uint32_t waited_ = 0;   // pictures timed while it waited
    void adopt();
    double mapped(uint32_t ts, uint32_t ssrc, double t) const;
};

}  // namespace kx::rtsp
