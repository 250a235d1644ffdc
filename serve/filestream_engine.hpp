// File streaming decisions without files or sockets: the request parameters, where a demand
// client's play starts and which way it runs (the library's stream types, or a replay
// client's speed, direction, frames and range), how many frames are due at the pace, which
// frames of which track go out next and how each is stamped. The file streamer
// (filestream.cc) reads the frames this engine names and hands them to the client's demand
// record with their stamps.
#pragma once

#include <math.h>
#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "serve/replay.hpp"

namespace kx::filestream {

// Stream type bits: bit 0 backward, bit 1 key frames only.
inline constexpr uint8_t kBackward = 1;
inline constexpr uint8_t kKeyOnly = 2;
// At most this many frames per track wait in a client's record, and a client is never more
// than this many main-track frames ahead of (or behind) the file's pace.
inline constexpr uint32_t kFramesPerTrack = 16;
// Highest "fps" taken from a request.
inline constexpr double kMaxFps = 1000.0;
// No frame is added to a client's record while the frames waiting in it hold this many bytes
// or more (besides the frame-count bound above): a client that does not read holds at most
// this much and one step's frames.
inline constexpr uint64_t kRecordBytes = 8u << 20;
// A replay faster than this many times the media's pace sends key frames only.
inline constexpr double kKeyOnlySpeed = 4.0;
// A replay's speed is held within these, as the server answers it.
inline constexpr double kMinSpeed = 1.0 / 1024, kMaxSpeed = 1024.0;
// H.264 and H.265 show a picture at most 16 pictures after it is decoded: frames this far
// apart in file order are shown in file order.
inline constexpr uint32_t kReorderWindow = 34;

// The request's parameters, each from its text (null when the request has none).
struct Params {
    double from = -1.0;       // start time in seconds, -1 when absent or not a finite number >= 0
    double fps = -1.0;        // pacing rate, -1 when absent or not a finite number in (0, 1000]
    uint8_t streamType = 0;   // only the two low bits of a decimal number, 0 otherwise
};
double parseFrom(const char *text);
double parseFps(const char *text);
uint8_t parseStreamType(const char *text);
Params parseParams(const char *from, const char *fps, const char *streamType);

// Percent-decodes a request path. False for a malformed escape, an encoded or plain NUL, or
// an encoded "/" (a name never holds one).
bool percentDecode(const std::string &in, std::string *out);
// True when a decoded request path is one the root may serve: it begins with "/", names a
// file (no empty name at the end) and no name of it is "." or "..".
bool pathAcceptable(const std::string &decoded);

// Another audio track fed beside the main track (every-frame forward play at the file's speed).
struct SideTrack {
    uint32_t frames = 0;
    double rate = 0.0;  // frames per second
    // Stream times by frame index (null: index / rate).
    std::shared_ptr<const std::vector<double>> times = nullptr;
};

// One frame to feed: track 0 is the main track, k the k-th side track; with its stamp.
struct Feed {
    uint16_t track;
    uint32_t index;
    rtspserve::FrameStamp stamp = {};
    bool operator==(const Feed &o) const { return track == o.track && index == o.index; }
};

// True when an Annex B access unit (H.265: hevc) is a picture that no other picture refers
// to: H.264 with nal_ref_idc 0 in every slice, H.265 with every slice of a sub-layer
// non-reference type (0, 2, 4, ... 14). False for anything else, a unit without slices too.
bool nonReference(const uint8_t *annexB, size_t length, bool hevc);

// Play state of one demand client over one file.
//
// A play walks the main track's frames one step at a time in its direction: forward in file
// order; backward in reverse file order (the library's own backward play, stream-type bit 0),
// or, for a replay client, by groups of pictures from the last to the first, each group
// forward from its key frame. Key-frames-only modes pass over the other frames (a step each,
// so that the pace stays the media's). The walk is paced at the pacing rate times the speed,
// or not at all (a replay client's "Rate-Control: no").
//
// Every frame fed carries a stamp: a presentation clock that follows the frames' stream
// times divided by the speed (backward: falling times give a rising clock), so that in the
// order a client shows the pictures the clock rises; each new stretch (a new position, a
// turn, a change of mode or speed) starts above the highest clock given so far plus one frame
// period. A stretch's first frame, each backward group's key frame and each key frame of
// key-frames-only play follow a gap (discontinuity); a backward group's last frame, each key
// frame of key-frames-only play and the frame that ends the play come before one
// (endOfSection). The absolute time is the file's date plus the stream time.
class Cursor {
public:
    // frames and mainRate of the main track; keys the main track's key-frame indexes in
    // ascending order (video: a forward start moves back to one; audio: empty, every frame
    // starts); fpsParam the request's "fps" (-1 none); times the main track's stream times by
    // frame index (presentation times, not in file order with B-frames). Without times a
    // frame's time is its index / mainRate.
    Cursor(uint32_t frames, double mainRate, double fpsParam, std::vector<uint32_t> keys, bool video,
           std::vector<SideTrack> side = {}, std::vector<double> times = {});
    // The same over key-frame indexes and stream times that several clients of one file
    // share (null: none).
    Cursor(uint32_t frames, double mainRate, double fpsParam, std::shared_ptr<const std::vector<uint32_t>> keys,
           bool video, std::vector<SideTrack> side, std::shared_ptr<const std::vector<double>> times);

    // Steps per second at the pace (the pacing rate times the speed).
    double rate() const { return rate_; }
    double duration() const { return duration_; }
    uint32_t frames() const { return frames_; }
    uint8_t mode() const { return mode_; }
    uint32_t position() const { return position_; }
    double plannedEnd() const { return plannedEnd_; }
    bool paced() const { return paced_; }
    // Backward play by groups of pictures (a replay client's).
    bool groups() const { return groups_; }
    // Frames that no picture refers to are to be left out (the streamer judges them).
    bool referenceOnly() const { return referenceOnly_; }
    // Tracks fed (main and side); the record holds at most kFramesPerTrack times as many.
    uint32_t trackCount() const { return 1 + static_cast<uint32_t>(side_.size()); }
    // Every main-track frame of the current direction up to the play's end was walked.
    bool finished() const { return position_ >= limit_; }

    // The file grew (a recording still being written): an index of the same frames and more.
    // Forward play whose walk ran to the old end goes on into the new frames at the pace from
    // now; backward play and a play with an end of its own keep what they had. False when
    // nothing changed.
    bool grow(uint32_t frames, std::shared_ptr<const std::vector<uint32_t>> keys, std::vector<SideTrack> side,
              std::shared_ptr<const std::vector<double>> times, double now);

    // The absolute time (seconds since the Unix epoch) of stream time 0; 0 (the default) when
    // the file's date is unknown: stamps carry no absolute time then and clock ranges are
    // ignored.
    void setDate(double utc) { date_ = utc; }

    // First positioning of a new client: the request's stream type and start time, as a new
    // start (below), except that backward video play begins at the key frame at or before
    // the start (the client's description needs a key frame first).
    void start(uint8_t streamType, double startTime, double now);
    // Repositions (see the file streamer's notes): the same stream type as in force is a new
    // start at startTime (0 when startTime is not in (0, duration)); a change of the key-only
    // bit alone only changes the mode; a change of direction turns round where play is now.
    // A change of stream type returns to the library's own modes (backward in reverse file
    // order, no interval between key frames, every frame); speed and pace stay.
    void update(uint8_t streamType, double startTime, double now);
    // Plays what a replay request asks: speed and direction, which frames, the pace, and its
    // range (a start positions there, an end finishes the play there; a clock range is taken
    // through the file's date). Without a range play goes on from where it is, turning round
    // on a change of direction and keeping an end given before in the same direction. True
    // when the position or the mode changed (frames fed before belong to the old play).
    bool replay(const rtspserve::Replay &r, double now);

    // Main-track frames due at now: the frames left less those still pending at the pace,
    // never more than kFramesPerTrack (the schedule moves on when play fell further behind);
    // without pace, every frame left (a batch takes what the record's bounds let it).
    uint32_t due(double now);

    // The frames to feed now, given the frames already waiting in the record: due main-track
    // steps in the current direction (key-only modes skip frames that are not key frames),
    // each forward every-frame step followed by the side tracks' frames of its interval, cut
    // where the record would hold more than kFramesPerTrack frames per track. With bytesOf
    // (a frame's size) a step is taken only while the record's bytes, waitingBytes and those
    // of the steps before, stay below kRecordBytes; never more than kFramesPerTrack main-track
    // frames. The position advances over every step taken. Each frame comes stamped.
    std::vector<Feed> batch(double now, uint32_t waiting, uint64_t waitingBytes = 0,
                            const std::function<uint64_t(const Feed &)> &bytesOf = nullptr);

    // Main-track frame index that the next step would walk.
    uint32_t nextIndex() const;
    bool isKey(uint32_t index) const;
    // The key frame at or before index (0 when none).
    uint32_t keyAtOrBefore(uint32_t index) const;
    // Stream time of a main-track frame.
    double timeOf(uint32_t index) const;
    // Side-track frames [first, last) played with main-track frame p.
    static void sideRange(uint32_t p, double mainRate, const SideTrack &t, uint32_t *first, uint32_t *last);
    // Main-track frame that a start time t names: the last one of the longest run of frames
    // from the first in file order whose times are all at or before t (0 when the first
    // frame is later). With B-frames this ends the run before a reference picture shown
    // after t, so a backward start shows no picture later than t and leaves none out.
    uint32_t indexAtTime(double t) const;
    // The last frame that showing every picture up to time t takes: from indexAtTime(t) on,
    // the last in its group (within the pictures a decoder may hold back) whose time is at
    // or before t. Its references come before it, so the frames up to it show every picture
    // up to t.
    uint32_t lastNeeded(double t) const;
    // Where backward play takes over after forward play sent frames up to index last: the
    // first frame from last on, in its group, up to which every picture comes before every
    // picture after it (with B-frames a reference picture is sent ahead of the pictures it
    // leads: they are sent too), so that the turn leaves no picture out.
    uint32_t turnIndex(uint32_t last) const;

private:
    void plan(double now, double lead);
    void setMode(uint8_t streamType, bool groups);
    void placeGroups(uint32_t last);
    void placeAt(double t);
    void turn(uint8_t streamType, bool groups, double now);
    uint32_t limitAt(double end) const;
    void advance();
    void openStretch(uint32_t index);
    double clockAt(double time) const;
    double sideTime(const SideTrack &t, uint32_t j) const;
    const std::vector<uint32_t> &keys() const { return *keys_; }
    const std::vector<double> &times() const { return *times_; }

    uint32_t frames_;
    double mainRate_;
    double fpsParam_;
    double baseRate_;  // the request's fps, else the main track's rate
    double rate_;
    double duration_;
    std::shared_ptr<const std::vector<uint32_t>> keys_;  // never null
    bool video_;
    std::vector<SideTrack> side_;
    std::shared_ptr<const std::vector<double>> times_;  // never null: empty, or one per main-track frame
    uint8_t mode_ = 0;
    uint32_t position_ = 0;
    uint32_t limit_;  // the walk ends when position_ reaches it (frames_: at the file's end)
    double plannedEnd_ = 0.0;
    // What a replay asked beyond the stream type.
    double speed_ = 1.0;
    bool paced_ = true;
    bool groups_ = false;
    bool referenceOnly_ = false;
    double keyInterval_ = 0.0;  // key frames only: least media time between two sent
    // Groups: the group being walked, [groupKey_, groupEnd_); the frames below it are all
    // still to come, so frames_ - position_ - groupKey_ of it are left.
    uint32_t groupKey_ = 0, groupEnd_ = 0;
    // Stamps.
    double date_ = 0.0;
    bool fresh_ = true;        // the next frame fed opens a stretch
    double base_ = 0.0;        // the stretch's clock at stream time origin_
    double origin_ = 0.0;      // the stretch's reference stream time
    double top_ = -INFINITY;   // highest clock given so far
    double lastKey_ = NAN;     // stream time of the last key frame fed in this stretch
};

// Opens the regular file that a decoded request path names under rootReal (the root's real
// path, without a final "/"): a read-only descriptor, or -1 with errno set (ENOENT for a
// missing file, EACCES for a path that leaves the root or names no regular file, EISDIR for a
// directory). The file opened must lie inside the root after every symbolic link is followed,
// also when a directory on the way is changed between the check and the open.
int openUnderRoot(const std::string &rootReal, const std::string &decoded);

}  // namespace kx::filestream
