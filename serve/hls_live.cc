// Low-Latency HLS of one live path (see hls_live.hpp).
//
// Clocks. Both tracks count from one origin, a second before the presentation time of the
// key frame the stream began with, so that every decode time is positive and A/V keep the
// relation their presentation times had. Video runs at 90 kHz, AAC at its sample rate.
//
// Video decode times. Frames come in decode order with presentation times only. Decode time i
// is taken as the (i - R)-th smallest presentation time seen, R being the reorder depth: a
// min-heap of presentation times gives it up one per frame once it holds more than R. That
// yields evenly spaced decode times that never pass the presentation time of a picture still
// to come, so composition offsets stay positive. R starts at 2 (enough for two B-frames) and
// grows by one whenever a picture comes whose presentation time lies before the decode time
// just given (that picture keeps a negative offset, which trun version 1 carries). Before the
// heap fills, decode times step back from the anchor key frame by the frame period. Decode
// times always rise by at least a tick. A sample's duration is the next sample's decode time
// minus its own, so the last picture is held until the next one comes; a duration longer than
// the part target is cut to it (a gap before the next picture). The stream's last picture
// (end(), a restart) gets the frame period.
//
// Audio decode times are the presentation times; within half a frame of the previous time plus
// 1024 samples they snap to it, so that jitter does not make uneven sample durations.
//
// Cuts. A part closes before a picture that would carry it past the part target, once the
// next picture would not fit, and before every key frame (so a part that begins with one is
// INDEPENDENT). A segment closes before a key frame at or past segmentSeconds from its start.
// A part's audio is what has come of it by the time its video closes, up to the part's end;
// audio that comes later goes into the next part.
//
// Restarts. A codec, picture size or parameter set change, an audio configuration change, or
// a presentation time jumping back a second or more than ten seconds ahead closes what was in
// progress and begins the stream anew at the next key frame: a fresh window (the old segments
// are forgotten), a new initialization segment "init<N>.mp4" (N counting restarts; the first
// is "init.mp4"), media sequence numbers going on, and EXT-X-DISCONTINUITY before the first
// new segment.
#include "serve/hls_live.hpp"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <functional>
#include <queue>
#include <vector>

#include "container/fmp4.hpp"
#include "kx/h264.h"
#include "kx/mkv.h"
#include "media/h264_units.hpp"
#include "media/h265.hpp"
#include "media/picture_size.hpp"
#include "serve/hls_text.hpp"

namespace kx::hls {

namespace {

constexpr int64_t kVideoScale = 90000;
constexpr int64_t kAacFrame = 1024;           // samples per AAC frame
constexpr size_t kMaxFrameBytes = 16u << 20;  // a larger picture is refused
constexpr size_t kMaxAudioBytes = 1u << 16;
constexpr size_t kMaxAudioQueue = 2048;  // audio frames waiting for their video
constexpr unsigned kFirstReorder = 2, kMaxReorder = 16;
constexpr double kOriginLead = 1.0;  // seconds between the origin and the first picture
constexpr double kJumpAhead = 10.0, kJumpBack = 1.0;
constexpr double kMaxTime = 1e10;  // presentation and wall clock times beyond are refused
constexpr size_t kMaxNumberDigits = 18;


struct Part {
    std::shared_ptr<const std::string> body;
    int64_t duration = 0;  // 90 kHz ticks
    bool independent = false;
};

struct Segment {
    uint64_t msn = 0;
    int64_t duration = 0;  // ticks, the sum of its parts
    double wallClock = 0;
    bool discontinuity = false;
    uint64_t discontinuitySequence = 0;  // of this segment
    std::vector<Part> parts;
    std::shared_ptr<const std::string> body;  // once complete
    uint64_t bytes = 0;                       // parts and body
};

struct Picture {
    std::string data;  // length-prefixed units
    int64_t dts = 0, pts = 0, duration = 0;
    bool key = false;
};

struct Sound {
    std::string data;
    int64_t dts = 0;
};

struct AudioConfig {
    uint8_t objectType = 0, channels = 0;
    uint32_t sampleRate = 0;
    bool operator==(const AudioConfig &o) const {
        return objectType == o.objectType && channels == o.channels && sampleRate == o.sampleRate;
    }
    bool valid() const {
        return objectType >= 1 && objectType <= 30 && channels >= 1 && channels <= 7 && sampleRate >= 7350 &&
               sampleRate <= 96000;
    }
};

// The video description an initialization segment is made of.
struct VideoConfig {
    uint8_t codec = 0;
    uint32_t width = 0, height = 0;
    std::string record;
    bool operator==(const VideoConfig &o) const {
        return codec == o.codec && width == o.width && height == o.height && record == o.record;
    }
};

bool startsWith(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(0, p.size()) == p;
}

bool endsWith(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

double seconds(int64_t ticks) {
    return static_cast<double>(ticks) / kVideoScale;
}

Reply media(const std::shared_ptr<const std::string> &body, const char *type) {
    Reply r;
    r.kind = Reply::ready;
    r.contentType = type;
    r.body = body;
    r.immutable = true;
    return r;
}

Reply kindOnly(Reply::Kind kind) {
    Reply r;
    r.kind = kind;
    return r;
}

}  // namespace

struct Live::State {
    Settings settings;
    int64_t partTicks = 0, segmentTicks = 0;
    Counters counters;
    uint64_t version = 0;

    // The stream as its initialization segment describes it.
    bool haveStream = false;
    bool sealed = false;       // the initialization segment went out with the first part: it stays
    bool waitingKey = true;    // frames are refused until a key frame begins a segment
    bool mustRestart = false;  // the next key frame begins the stream anew
    bool ended = false;
    uint32_t madeSinceStart = 0;  // whole segments since the stream (re)started
    uint64_t generation = 0;
    VideoConfig video;
    bool hasAudio = false;
    AudioConfig audio;
    std::shared_ptr<const std::string> init;
    std::string codecs;

    // Parameter sets seen most recently, of psCodec.
    uint8_t psCodec = 0xff;
    std::string vps, sps, pps;
    // Audio configuration seen most recently.
    AudioConfig audioSeen;

    // Clocks.
    double origin = 0;
    double maxPts = 0;  // seconds, the highest video presentation time so far
    std::priority_queue<int64_t, std::vector<int64_t>, std::greater<int64_t>> heap;
    unsigned reorder = kFirstReorder;
    int64_t period = 3000;
    int64_t lastPopped = -1;
    int64_t anchorPts = 0;
    uint64_t anchorIndex = 0;
    int64_t prevDts = -1;
    int64_t prevAudio = -1;

    // Building.
    bool havePending = false;
    Picture pending;
    std::vector<Picture> partVideo;
    int64_t partDuration = 0;
    std::deque<Sound> audioQueue;
    uint32_t fragmentSequence = 1;
    bool segmentOpen = false;
    Segment current;
    int64_t segmentStart = 0;  // presentation time of the segment's key frame
    bool nextDiscontinuity = false;
    uint64_t discontinuitySequence = 0;
    uint64_t nextMsn = 0;
    std::deque<Segment> window;
    int64_t targetDuration = 1;
    double peakBandwidth = 0;

    explicit State(const Settings &s) : settings(s) {
        settings.partSeconds = std::clamp(std::isfinite(s.partSeconds) ? s.partSeconds : 0.25, 0.1, 1.0);
        settings.segmentSeconds =
            std::clamp(std::isfinite(s.segmentSeconds) ? s.segmentSeconds : 2.0, settings.partSeconds, 60.0);
        settings.windowSegments = std::max<uint32_t>(3, std::min<uint32_t>(s.windowSegments, 100000));
        settings.startSegments = std::clamp<uint32_t>(s.startSegments, 1, settings.windowSegments);
        partTicks = llround(settings.partSeconds * kVideoScale);
        segmentTicks = llround(settings.segmentSeconds * kVideoScale);
        targetDuration = std::max<int64_t>(1, llround(ceil(settings.segmentSeconds)));
    }

    // ---- parameter sets and configuration ----

    void noteParameterSets(const Frame &f) {
        if (f.codec != psCodec) {
            psCodec = f.codec;
            vps.clear();
            sps.clear();
            pps.clear();
        }
        const bool h265 = f.codec == VIDEO_CODEC_H265;
        h264::forEachUnit(reinterpret_cast<const uint8_t *>(f.data.data()), f.data.size(),
                          [&](const uint8_t *u, size_t n) {
                              const int type = h265 ? (u[0] >> 1 & 0x3f) : (u[0] & 0x1f);
                              std::string unit(reinterpret_cast<const char *>(u), n);
                              if (h265 ? type == 32 : false) vps = unit;
                              if (h265 ? type == 33 : type == 7) sps = unit;
                              if (h265 ? type == 34 : type == 8) pps = unit;
                          });
    }

    // The description a key frame gives with the parameter sets known; false when there are
    // none or they do not describe a picture.
    bool describe(const Frame &f, VideoConfig *out) const {
        const bool h265 = f.codec == VIDEO_CODEC_H265;
        if (sps.empty() || pps.empty() || (h265 && vps.empty())) return false;
        // The record makers take an access unit with the parameter sets in front of its slice.
        static const char kCode[4] = {0, 0, 0, 1};
        std::string unit;
        if (h265) unit.append(kCode, 4).append(vps);
        unit.append(kCode, 4).append(sps).append(kCode, 4).append(pps);
        bool sliced = false;
        h264::forEachUnit(reinterpret_cast<const uint8_t *>(f.data.data()), f.data.size(),
                          [&](const uint8_t *u, size_t n) {
                              const int type = h265 ? (u[0] >> 1 & 0x3f) : (u[0] & 0x1f);
                              const bool slice = h265 ? type < 32 : (type >= 1 && type <= 5);
                              if (slice && !sliced) {
                                  unit.append(kCode, 4).append(reinterpret_cast<const char *>(u), n);
                                  sliced = true;
                              }
                          });
        if (!sliced || unit.size() > UINT32_MAX) return false;
        const uint32_t length = static_cast<uint32_t>(unit.size());
        unsigned char *block = h265 ? video_mkv_codecPrivate_h265_get__IO(length, unit.data())
                                    : video_mkv_codecPrivate_h264_get__IO(length, unit.data());
        if (block == nullptr) return false;
        out->record.assign(reinterpret_cast<const char *>(VIDEO_MKV_CODECPRIVATE_DATA(block)),
                           VIDEO_MKV_CODECPRIVATE_LENGTH(block));
        video_mkv_codecPrivate_delete__OI(block);
        out->codec = f.codec;
        uint32_t w = 0, h = 0;
        if (!unit_picture_size(f.codec, reinterpret_cast<const unsigned char *>(unit.data()), length, &w, &h)) {
            w = f.width;
            h = f.height;
        }
        if (!picture_side_ok(w) || !picture_side_ok(h) || w > 65535 || h > 65535) return false;
        out->width = w;
        out->height = h;
        return true;
    }

    // Makes the initialization segment of v and a (an invalid one: no audio); false when it
    // cannot be made.
    bool describeStream(const VideoConfig &v, const AudioConfig &a) {
        std::vector<fmp4::Track> tracks(1);
        tracks[0].id = 1;
        tracks[0].codec = v.codec == VIDEO_CODEC_H265 ? fmp4::Codec::h265 : fmp4::Codec::h264;
        tracks[0].timescale = kVideoScale;
        tracks[0].width = v.width;
        tracks[0].height = v.height;
        tracks[0].config = v.record;
        const bool withAudio = a.valid();
        if (withAudio) {
            unsigned char block[7];
            if (video_mkv_codecPrivate_aac_get_byParameter(block, a.objectType, a.channels, a.sampleRate) != 1)
                return false;
            fmp4::Track t;
            t.id = 2;
            t.codec = fmp4::Codec::aac;
            t.timescale = a.sampleRate;
            t.config.assign(reinterpret_cast<const char *>(block + 5), 2);
            t.sampleRate = a.sampleRate;
            t.channels = a.channels;
            tracks.push_back(t);
        }
        std::string made = fmp4::initSegment(tracks);
        if (made.empty()) return false;
        std::string names;
        for (const auto &t : tracks) {
            std::string c = fmp4::codecsValue(t);
            if (c.empty()) return false;
            if (!names.empty()) names += ',';
            names += c;
        }
        video = v;
        hasAudio = withAudio;
        audio = a;
        init = std::make_shared<const std::string>(std::move(made));
        codecs = std::move(names);
        return true;
    }

    // ---- clocks ----

    void anchor(double pts) {
        // The frame period until decode times tell it: the SPS's timing, else 30 frames/s.
        double fps = 0;
        const bool rated = psCodec == VIDEO_CODEC_H265
                               ? h265::spsFrameRate(reinterpret_cast<const uint8_t *>(sps.data()), sps.size(), &fps)
                               : h264::spsFrameRate(reinterpret_cast<const uint8_t *>(sps.data()), sps.size(), &fps);
        period = rated ? std::clamp<int64_t>(llround(kVideoScale / fps), 1, kVideoScale) : 3000;
        heap = {};
        lastPopped = -1;
        anchorPts = llround((pts - origin) * kVideoScale);
        anchorIndex = 0;
    }

    int64_t decodeTime(int64_t p) {
        heap.push(p);
        int64_t d;
        if (heap.size() > reorder) {
            d = heap.top();
            heap.pop();
            if (lastPopped >= 0 && d > lastPopped && d - lastPopped <= kVideoScale) period = d - lastPopped;
            lastPopped = d;
        } else if (anchorIndex < reorder) {
            d = anchorPts - static_cast<int64_t>(reorder - anchorIndex) * period;
        } else {
            d = prevDts + 1;  // the depth just grew: this picture waits its turn
        }
        ++anchorIndex;
        d = std::max({d, prevDts + 1, int64_t{0}});
        if (d > p && reorder < kMaxReorder) ++reorder;
        prevDts = d;
        return d;
    }

    // ---- parts and segments ----

    // lastPart: the stream stops here, all the audio that came goes along.
    void closePart(bool lastPart = false) {
        if (partVideo.empty()) return;
        if (!sealed) {
            // The audio that came since the key frame is in the initialization segment now.
            if (!describeStream(video, hasAudio ? audio : AudioConfig{})) {
                describeStream(video, AudioConfig{});
                audioQueue.clear();
            }
            sealed = true;
        }
        const int64_t start = partVideo.front().dts;
        const int64_t end = start + partDuration;
        std::vector<fmp4::Run> runs(1);
        runs[0].trackId = 1;
        runs[0].baseDecodeTime = static_cast<uint64_t>(start);
        for (const Picture &p : partVideo) {
            fmp4::Sample s;
            s.duration = static_cast<uint32_t>(p.duration);
            const int64_t offset = std::clamp<int64_t>(p.pts - p.dts, INT32_MIN, INT32_MAX);
            s.compositionOffset = static_cast<int32_t>(offset);
            s.key = p.key;
            s.data = p.data;
            runs[0].samples.push_back(s);
        }
        // Audio of the part's time: whatever has come up to its end.
        size_t taken = 0;
        if (hasAudio) {
            const double scale = audio.sampleRate;
            while (taken < audioQueue.size() && (lastPart || static_cast<double>(audioQueue[taken].dts) * kVideoScale <
                                                                 static_cast<double>(end) * scale))
                ++taken;
            if (taken > 0) {
                fmp4::Run a;
                a.trackId = 2;
                a.baseDecodeTime = static_cast<uint64_t>(audioQueue.front().dts);
                for (size_t i = 0; i < taken; ++i) {
                    fmp4::Sample s;
                    int64_t d = kAacFrame;
                    if (i + 1 < audioQueue.size()) d = audioQueue[i + 1].dts - audioQueue[i].dts;
                    s.duration = static_cast<uint32_t>(std::clamp<int64_t>(d, 1, 16 * kAacFrame));
                    s.key = true;
                    s.data = audioQueue[i].data;
                    a.samples.push_back(s);
                }
                runs.push_back(std::move(a));
            }
        }
        std::string fragment = fmp4::mediaFragment(fragmentSequence++, runs);
        audioQueue.erase(audioQueue.begin(), audioQueue.begin() + static_cast<ptrdiff_t>(taken));
        const bool independent = partVideo.front().key;
        partVideo.clear();
        const int64_t duration = partDuration;
        partDuration = 0;
        if (fragment.empty()) return;
        Part part;
        part.duration = duration;
        part.independent = independent;
        part.body = std::make_shared<const std::string>(std::move(fragment));
        current.bytes += part.body->size();
        counters.bytesHeld += part.body->size();
        current.duration += duration;
        current.parts.push_back(std::move(part));
        ++counters.parts;
        ++version;
        trimBytes();
    }

    void openSegment(double wallClock, int64_t pts) {
        current = Segment{};
        current.msn = nextMsn;
        current.wallClock = wallClock;
        current.discontinuity = nextDiscontinuity;
        current.discontinuitySequence = discontinuitySequence;
        nextDiscontinuity = false;
        segmentOpen = true;
        segmentStart = pts;
    }

    void closeSegment() {
        if (!segmentOpen) return;
        segmentOpen = false;
        if (current.parts.empty()) return;
        auto body = std::make_shared<std::string>();
        size_t total = 0;
        for (const Part &p : current.parts) total += p.body->size();
        body->reserve(total);
        for (const Part &p : current.parts) body->append(*p.body);
        current.bytes += body->size();
        counters.bytesHeld += body->size();
        if (current.duration > 0) {
            targetDuration = std::max<int64_t>(targetDuration, llround(seconds(current.duration)));
            peakBandwidth = std::max(peakBandwidth, static_cast<double>(total) * 8 / seconds(current.duration));
        }
        current.body = std::move(body);
        window.push_back(std::move(current));
        current = Segment{};
        ++nextMsn;
        ++counters.segments;
        ++madeSinceStart;
        ++version;
        while (window.size() > settings.windowSegments) dropOldest();
        trimBytes();
    }

    void dropOldest() {
        counters.bytesHeld -= window.front().bytes;
        window.pop_front();
        ++counters.segmentsDropped;
        ++version;
    }

    void trimBytes() {
        while (counters.bytesHeld > settings.maxBytes && !window.empty()) dropOldest();
    }

    // Places the held picture, whose duration the picture at dts (key or not) now tells.
    void place(int64_t dts, int64_t pts, bool key) {
        if (!havePending) return;
        havePending = false;
        pending.duration = std::clamp<int64_t>(dts - pending.dts, 1, partTicks);
        // Key frame to key frame: their presentation times tell the length the segment will
        // have, while decode times still carry the start's guessed frame period.
        const bool cut = key && pts - segmentStart >= segmentTicks - kVideoScale / 1000;
        if (!partVideo.empty() && partDuration + pending.duration > partTicks) closePart();
        partDuration += pending.duration;
        partVideo.push_back(std::move(pending));
        if (cut) {
            closePart();
            closeSegment();
        } else if (key || partDuration + period > partTicks) {
            closePart();
        }
    }

    // Closes what is in progress: the held picture gets the frame period.
    void finish() {
        if (havePending) {
            // The last picture: its part ends with it.
            havePending = false;
            pending.duration = std::min(period, partTicks);
            if (!partVideo.empty() && partDuration + pending.duration > partTicks) closePart();
            partDuration += pending.duration;
            partVideo.push_back(std::move(pending));
        }
        closePart(true);
        closeSegment();
        audioQueue.clear();
    }

    // Begins the stream anew from v: a fresh window behind a discontinuity.
    bool restart(const VideoConfig &v, const Frame &f) {
        finish();
        const bool had = haveStream;
        if (!describeStream(v, audioSeen)) return false;
        sealed = false;
        if (had) {
            while (!window.empty()) dropOldest();
            ++generation;
            ++counters.restarts;
            ++discontinuitySequence;
            nextDiscontinuity = true;
        }
        haveStream = true;
        madeSinceStart = 0;
        origin = f.pts - kOriginLead;
        maxPts = f.pts;
        reorder = kFirstReorder;
        prevDts = -1;
        prevAudio = -1;
        ++version;
        return true;
    }

    std::string initName(uint64_t g) const { return g == 0 ? "init.mp4" : "init" + std::to_string(g) + ".mp4"; }

    // ---- frames ----

    void addVideo(const Frame &f) {
        if ((f.codec != VIDEO_CODEC_H264 && f.codec != VIDEO_CODEC_H265) || f.data.empty() ||
            f.data.size() > kMaxFrameBytes) {
            ++counters.framesRefused;
            return;
        }
        noteParameterSets(f);
        if (haveStream && !mustRestart &&
            (f.codec != video.codec || f.pts < maxPts - kJumpBack || f.pts > maxPts + kJumpAhead)) {
            finish();
            waitingKey = true;
            mustRestart = true;
        }
        if (f.key) {
            VideoConfig v;
            const bool described = describe(f, &v);
            if (described && (!haveStream || mustRestart || !(v == video))) {
                if (!restart(v, f)) {
                    waitingKey = true;
                    mustRestart = haveStream;
                    ++counters.framesRefused;
                    return;
                }
                mustRestart = false;
                waitingKey = true;
            }
            if (described && waitingKey) {
                if (havePending || segmentOpen) finish();
                waitingKey = false;
                ended = false;
                anchor(f.pts);
                ++version;
            }
        }
        if (waitingKey) {
            ++counters.framesRefused;
            return;
        }
        Picture pic;
        if (!fmp4::lengthPrefixed(f.data, &pic.data)) {
            ++counters.framesRefused;
            return;
        }
        const int64_t p = llround((f.pts - origin) * kVideoScale);
        const int64_t d = decodeTime(p);
        maxPts = std::max(maxPts, f.pts);
        place(d, p, f.key);
        if (!segmentOpen) openSegment(f.wallClock, p);
        pic.dts = d;
        pic.pts = p;
        pic.key = f.key;
        pending = std::move(pic);
        havePending = true;
        // A segment without a key frame for too long must not hold more than maxBytes: it ends
        // here and the stream goes on at the next key frame.
        if (current.bytes + pending.data.size() > settings.maxBytes) {
            finish();
            waitingKey = true;
        }
    }

    void addAudio(const Frame &f) {
        std::string_view data = f.data;
        // An ADTS header in front is taken off (7 bytes, 9 with its CRC).
        if (data.size() >= 7 && static_cast<uint8_t>(data[0]) == 0xff &&
            (static_cast<uint8_t>(data[1]) & 0xf6) == 0xf0) {
            const size_t head = (static_cast<uint8_t>(data[1]) & 1) ? 7 : 9;
            data = data.size() > head ? data.substr(head) : std::string_view();
        }
        AudioConfig c;
        c.objectType = f.objectType;
        c.channels = f.channels;
        c.sampleRate = f.sampleRate;
        if (!c.valid() || data.empty() || data.size() > kMaxAudioBytes) {
            ++counters.framesRefused;
            return;
        }
        audioSeen = c;
        if (!haveStream || waitingKey) {
            ++counters.framesRefused;
            return;
        }
        if (!sealed && !(hasAudio && c == audio)) {
            // Nothing of this beginning went out yet: its audio is this.
            hasAudio = true;
            audio = c;
            audioQueue.clear();
            prevAudio = -1;
        }
        if (!hasAudio || !(c == audio)) {
            // The initialization segment must describe it: the next key frame begins anew.
            mustRestart = true;
            ++counters.framesRefused;
            return;
        }
        int64_t t = llround((f.pts - origin) * audio.sampleRate);
        if (prevAudio >= 0) {
            const int64_t expected = prevAudio + kAacFrame;
            if (t > expected - kAacFrame / 2 && t <= expected + kAacFrame / 2) t = expected;
        }
        if (t < 0 || t <= prevAudio ||
            (prevAudio >= 0 && t - prevAudio > static_cast<int64_t>(kJumpAhead * audio.sampleRate)) ||
            audioQueue.size() >= kMaxAudioQueue) {
            ++counters.framesRefused;
            return;
        }
        prevAudio = t;
        audioQueue.push_back(Sound{std::string(data), t});
    }

    // ---- requests ----

    // The segment being made (or next to be) and its parts so far.
    uint64_t currentMsn() const { return segmentOpen ? current.msn : nextMsn; }
    size_t currentParts() const { return segmentOpen ? current.parts.size() : 0; }
    // Playlists wait for startSegments whole segments of the stream (or its end): players
    // (hls.js among them) take a playlist that lists parts only for an empty one and give up on
    // it, and one that starts them inside the only segment there is stalls them at its end.
    bool listable() const { return !window.empty() && (madeSinceStart >= settings.startSegments || ended); }

    const Segment *findSegment(uint64_t msn) const {
        if (window.empty() || msn < window.front().msn || msn > window.back().msn) return nullptr;
        return &window[msn - window.front().msn];
    }

    std::string mediaPlaylist() const {
        std::string out = "#EXTM3U\n#EXT-X-VERSION:9\n";
        appendf(&out, "#EXT-X-TARGETDURATION:%lld\n", static_cast<long long>(targetDuration));
        appendf(&out, "#EXT-X-SERVER-CONTROL:CAN-BLOCK-RELOAD=YES,PART-HOLD-BACK=%.3f\n", 3 * settings.partSeconds);
        appendf(&out, "#EXT-X-PART-INF:PART-TARGET=%.3f\n", settings.partSeconds);
        const Segment *first = !window.empty() ? &window.front() : &current;
        appendf(&out, "#EXT-X-MEDIA-SEQUENCE:%llu\n", static_cast<unsigned long long>(first->msn));
        appendf(&out, "#EXT-X-DISCONTINUITY-SEQUENCE:%llu\n",
                static_cast<unsigned long long>(first->discontinuitySequence - (first->discontinuity ? 1 : 0)));
        appendf(&out, "#EXT-X-MAP:URI=\"%s\"\n", initName(generation).c_str());
        // Parts are listed for the segments that end within three target durations of the end.
        int64_t after = 0;
        size_t partsFrom = window.size();
        while (partsFrom > 0 && after < 3 * targetDuration * kVideoScale) after += window[--partsFrom].duration;
        auto parts = [&](const Segment &s) {
            for (size_t i = 0; i < s.parts.size(); ++i) {
                appendf(&out, "#EXT-X-PART:DURATION=%.5f,URI=\"part%llu.%zu.m4s\"%s\n", seconds(s.parts[i].duration),
                        static_cast<unsigned long long>(s.msn), i, s.parts[i].independent ? ",INDEPENDENT=YES" : "");
            }
        };
        auto head = [&](const Segment &s) {
            if (s.discontinuity) out += "#EXT-X-DISCONTINUITY\n";
            out += "#EXT-X-PROGRAM-DATE-TIME:" + dateTime(s.wallClock) + "\n";
        };
        for (size_t i = 0; i < window.size(); ++i) {
            const Segment &s = window[i];
            head(s);
            if (i >= partsFrom) parts(s);
            appendf(&out, "#EXTINF:%.5f,\nseg%llu.m4s\n", seconds(s.duration), static_cast<unsigned long long>(s.msn));
        }
        if (currentParts() > 0) {
            head(current);
            parts(current);
        }
        if (ended) {
            out += "#EXT-X-ENDLIST\n";
        } else {
            appendf(&out, "#EXT-X-PRELOAD-HINT:TYPE=PART,URI=\"part%llu.%zu.m4s\"\n",
                    static_cast<unsigned long long>(currentMsn()), currentParts());
        }
        return out;
    }

    std::string multivariantPlaylist() const {
        double bandwidth = peakBandwidth;
        if (bandwidth <= 0 && segmentOpen && current.duration > 0)
            bandwidth = static_cast<double>(current.bytes) * 8 / seconds(current.duration);
        if (bandwidth <= 0) bandwidth = 1e6;
        std::string out = "#EXTM3U\n#EXT-X-VERSION:9\n#EXT-X-INDEPENDENT-SEGMENTS\n";
        appendf(&out, "#EXT-X-STREAM-INF:BANDWIDTH=%llu,CODECS=\"%s\",RESOLUTION=%ux%u\nstream.m3u8\n",
                static_cast<unsigned long long>(ceil(bandwidth)), codecs.c_str(), video.width, video.height);
        return out;
    }

    Reply playlist(std::string_view query) const {
        bool haveMsn = false, havePart = false;
        uint64_t msn = 0, part = 0;
        while (!query.empty()) {
            const size_t amp = query.find('&');
            std::string_view pair = query.substr(0, amp);
            query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
            const size_t eq = pair.find('=');
            std::string_view key = pair.substr(0, eq);
            std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
            if (key == "_HLS_msn") {
                if (!parseNumber(value, kMaxNumberDigits, &msn)) return kindOnly(Reply::bad);
                haveMsn = true;
            } else if (key == "_HLS_part") {
                if (!parseNumber(value, kMaxNumberDigits, &part)) return kindOnly(Reply::bad);
                havePart = true;
            }
        }
        if (havePart && !haveMsn) return kindOnly(Reply::bad);
        if (!listable()) return kindOnly(ended && haveStream ? Reply::notFound : Reply::wait);
        if (haveMsn && !ended) {
            const uint64_t cur = currentMsn();
            const size_t made = currentParts();
            const uint64_t last = made > 0 ? cur : cur - 1;  // listable: cur > 0 when no part is made
            if (msn > last + 2) return kindOnly(Reply::bad);
            if (havePart && msn >= cur) {
                const uint64_t perSegment = static_cast<uint64_t>(ceil(settings.segmentSeconds / settings.partSeconds));
                const uint64_t limit =
                    settings.partSeconds < 1.0 ? static_cast<uint64_t>(ceil(3.0 / settings.partSeconds)) : 3;
                // How far the part asked for lies past the last one made.
                if ((msn - cur) * perSegment + part + 1 > made + limit) return kindOnly(Reply::bad);
            }
            const bool there = msn < cur || (havePart && msn == cur && part < made);
            if (!there) return kindOnly(Reply::wait);
        }
        Reply r;
        r.kind = Reply::ready;
        r.contentType = kPlaylistType;
        r.body = std::make_shared<const std::string>(mediaPlaylist());
        return r;
    }

    Reply get(std::string_view name, std::string_view query) const {
        if (name == "stream.m3u8") return playlist(query);
        if (name == "index.m3u8") {
            if (!haveStream || !sealed) return kindOnly(Reply::wait);
            Reply r;
            r.kind = Reply::ready;
            r.contentType = kPlaylistType;
            r.body = std::make_shared<const std::string>(multivariantPlaylist());
            return r;
        }
        if (startsWith(name, "init") && endsWith(name, ".mp4")) {
            std::string_view n = name.substr(4, name.size() - 8);
            uint64_t g = 0;
            if (!n.empty() && (!parseNumber(n, kMaxNumberDigits, &g) || g == 0)) return kindOnly(Reply::notFound);
            if (g != generation) return kindOnly(Reply::notFound);
            if (!haveStream || !sealed) return kindOnly(Reply::wait);
            return media(init, "video/mp4");
        }
        if (startsWith(name, "seg") && endsWith(name, ".m4s")) {
            uint64_t msn = 0;
            if (!parseNumber(name.substr(3, name.size() - 7), kMaxNumberDigits, &msn)) return kindOnly(Reply::notFound);
            if (const Segment *s = findSegment(msn)) return media(s->body, "video/iso.segment");
            if (!ended && segmentOpen && msn == current.msn) return kindOnly(Reply::wait);
            return kindOnly(Reply::notFound);
        }
        if (startsWith(name, "part") && endsWith(name, ".m4s")) {
            std::string_view n = name.substr(4, name.size() - 8);
            const size_t dot = n.find('.');
            uint64_t msn = 0, index = 0;
            if (dot == std::string_view::npos || !parseNumber(n.substr(0, dot), kMaxNumberDigits, &msn) ||
                !parseNumber(n.substr(dot + 1), kMaxNumberDigits, &index))
                return kindOnly(Reply::notFound);
            const Segment *s = findSegment(msn);
            if (s == nullptr && segmentOpen && msn == current.msn) s = &current;
            if (s != nullptr && index < s->parts.size()) return media(s->parts[index].body, "video/iso.segment");
            if (ended) return kindOnly(Reply::notFound);
            // The hinted part, and the first of the next segment should this one end first.
            const uint64_t cur = currentMsn();
            if ((msn == cur && index == currentParts()) || (msn == cur + 1 && index == 0)) return kindOnly(Reply::wait);
            return kindOnly(Reply::notFound);
        }
        return kindOnly(Reply::notFound);
    }
};

Live::Live(const Settings &settings) : state_(std::make_unique<State>(settings)) {}

Live::~Live() = default;

void Live::add(const Frame &frame) {
    State &s = *state_;
    ++s.counters.framesIn;
    if (!std::isfinite(frame.pts) || fabs(frame.pts) > kMaxTime || !std::isfinite(frame.wallClock) ||
        fabs(frame.wallClock) > kMaxTime) {
        ++s.counters.framesRefused;
        return;
    }
    if (frame.audio) {
        s.addAudio(frame);
    } else {
        s.addVideo(frame);
    }
}

void Live::end() {
    State &s = *state_;
    if (s.ended) return;
    s.finish();
    s.waitingKey = true;
    s.ended = true;
    ++s.version;
}

Reply Live::get(std::string_view name, std::string_view query) const {
    return state_->get(name, query);
}

uint64_t Live::version() const {
    return state_->version;
}

Counters Live::counters() const {
    return state_->counters;
}

}  // namespace kx::hls
