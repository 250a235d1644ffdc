// Low-Latency HLS of one live path, apart from sockets and threads: frames in (in decode
// order, as a live item's producer adds them), fragmented MP4 and playlists out.
//
// The stream is cut into segments of about segmentSeconds, each begun by a video key frame
// with its parameter sets, and each segment into partial segments (parts) of about
// partSeconds; a part is one fragment (moof + mdat) holding every track's samples of its
// time, a segment the concatenation of its parts. A bounded window of segments stays in
// memory; older ones are forgotten (their requests answer 404).
//
// Resources of a path, named as the playlists name them:
//   "index.m3u8"        multivariant playlist: one variant, its CODECS, RESOLUTION, BANDWIDTH
//   "stream.m3u8"       media playlist (EXT-X-VERSION 9): EXT-X-TARGETDURATION, PART-INF,
//                       SERVER-CONTROL (CAN-BLOCK-RELOAD, PART-HOLD-BACK), MAP, the window's
//                       segments each with its PROGRAM-DATE-TIME and parts (INDEPENDENT on
//                       those that begin with a key frame), the current segment's parts so
//                       far and a PRELOAD-HINT for the next part. Blocking reload:
//                       _HLS_msn=M[&_HLS_part=P] waits until segment M (its part P) exists;
//                       past the last segment plus two, or a part beyond the limit, is 400.
//   "init.mp4"          the initialization segment; "init<N>.mp4" after the stream began anew
//                       N times (a codec, picture size or clock change: a fresh window
//                       behind EXT-X-DISCONTINUITY, media sequence numbers going on)
//   "seg<M>.m4s"        segment M (media sequence number), whole
//   "part<M>.<P>.m4s"   part P (0..) of segment M; the hinted next part waits until it exists
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>

namespace kx::hls {

struct Settings {
    double segmentSeconds = 2.0;     // target: a segment ends at the first key frame at or past it
    double partSeconds = 0.25;       // part target (0.1..1.0)
    uint32_t windowSegments = 7;     // whole segments listed and kept (at least 3)
    uint64_t maxBytes = 256u << 20;  // media held at most: older segments go first (the current one is kept)
    // Whole segments the stream makes before its playlists are answered (1..windowSegments):
    // a player that joins inside the only segment there is stalls at its end.
    uint32_t startSegments = 2;
};

struct Frame {
    bool audio = false;
    // Video: VIDEO_CODEC_H264 or VIDEO_CODEC_H265 and Annex B bytes; key when it is a random
    // access picture (the parameter sets may come in front or have come before).
    uint8_t codec = 0;
    bool key = false;
    uint32_t width = 0, height = 0;
    // Audio: a raw AAC frame (an ADTS header in front is taken off) and its AudioSpecificConfig
    // fields.
    uint8_t objectType = 2, channels = 0;
    uint32_t sampleRate = 0;
    double pts = 0.0;        // presentation time, seconds of the stream's clock
    double wallClock = 0.0;  // Unix time (seconds) the picture stands for: PROGRAM-DATE-TIME
    std::string_view data;
};

struct Reply {
    enum Kind : uint8_t {
        ready,     // body holds the resource
        wait,      // not there yet: ask again when version() changed
        notFound,  // no such resource (or gone out of the window)
        bad,       // a malformed or far-future request: 400
    };
    Kind kind = notFound;
    std::string contentType;                  // "application/vnd.apple.mpegurl", "video/mp4", "video/iso.segment"
    std::shared_ptr<const std::string> body;  // shared with the stream's own copy
    bool immutable = false;                   // media: never changes once made; playlists: false
};

struct Counters {
    uint64_t framesIn = 0;
    uint64_t framesRefused = 0;  // before the first key frame, with no parameter sets known, out of order
    uint64_t parts = 0, segments = 0;
    uint64_t segmentsDropped = 0;  // forgotten out of the window or for maxBytes
    uint64_t bytesHeld = 0;
    uint64_t restarts = 0;  // codec, picture size or clock jumps that began the stream anew
};

class Live {
  public:
    explicit Live(const Settings &settings = {});
    ~Live();
    Live(const Live &) = delete;
    Live &operator=(const Live &) = delete;

    // Takes one frame. Video frames come in decode order; audio frames in their own order.
    // Nothing is kept of a frame after the call.
    void add(const Frame &frame);
    // The source stopped: the part and segment in progress are closed and the playlist ends
    // (EXT-X-ENDLIST) until a frame comes again.
    void end();

    // What a request for name (one of the resources above) with query (as sent, without '?')
    // gets now.
    Reply get(std::string_view name, std::string_view query) const;
    // Grows whenever a part, segment or the playlist changed.
    uint64_t version() const;
    Counters counters() const;

  private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace kx::hls
