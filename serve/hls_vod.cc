// HLS of one recorded Matroska file: the segment plan and decode times from the file's index,
// the playlists, and the init segment and segments as fragmented MP4 read from the file.
#include "serve/hls_vod.hpp"

#include <math.h>
#include <stdarg.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "container/fmp4.hpp"
#include "core/log.hpp"
#include "kx/h264.h"
#include "kx/mkv.h"
#include "serve/hls_text.hpp"

namespace kx::hls {

namespace {

constexpr uint32_t kVideoScale = 90000;
constexpr uint32_t kAacFrameSamples = 1024;
constexpr size_t kMaxNumberDigits = 9;
// Most a segment may hold: a fragment is one 32-bit mdat.
constexpr uint64_t kMaxSegmentBytes = 1ull << 31;

// The payload of a codec private block (length, kind byte, payload).
std::string payloadOf(const std::vector<uint8_t> &block) {
    if (block.size() < 5) return {};
    const size_t len = std::min<size_t>(VIDEO_MKV_CODECPRIVATE_LENGTH(block.data()), block.size() - 5);
    return std::string(reinterpret_cast<const char *>(block.data()) + 5, len);
}

// The file as segments: where each begins in the main track, and every frame's decode and
// presentation time on one timeline.
//
// Matroska keeps presentation times, in decode order. A frame's decode time is the k-th
// smallest presentation time for the k-th frame in file order, less the largest amount by
// which that runs ahead of a frame's own presentation time: decode times then rise and never
// pass their frame's presentation time, and composition offsets are never negative. The whole
// timeline is moved so that decode time begins at 0; the audio moves with it.
struct Plan {
    std::vector<int64_t> dts, pts;  // main track, 90 kHz ticks on the timeline
    std::vector<uint32_t> starts;   // first frame of each segment, then the frame count
    double shift = 0.0;             // timeline minus stream time, seconds
    int64_t end = 0;                // decode time at which the last frame ends

    size_t segments() const { return starts.size() - 1; }
    int64_t duration(size_t m) const {
        return (m + 1 < segments() ? dts[starts[m + 1]] : end) - dts[starts[m]];
    }
};

Plan planOf(const filestream::FileIndex &ix, double segmentSeconds) {
    Plan p;
    const std::vector<double> &times = *ix.times[ix.mainTrack];
    const size_t n = times.size();
    p.pts.resize(n);
    for (size_t i = 0; i < n; ++i) p.pts[i] = llround(times[i] * kVideoScale);
    std::vector<int64_t> sorted = p.pts;
    std::sort(sorted.begin(), sorted.end());
    int64_t delay = 0;
    for (size_t i = 0; i < n; ++i) delay = std::max(delay, sorted[i] - p.pts[i]);
    const int64_t origin = n > 0 ? sorted[0] : 0;
    p.dts.resize(n);
    for (size_t i = 0; i < n; ++i) {
        p.dts[i] = sorted[i] - origin;
        p.pts[i] += delay - origin;
    }
    p.shift = static_cast<double>(delay - origin) / kVideoScale;
    // The last frame lasts as long as the one before it, or a frame of the track's rate.
    const double rate = ix.track(ix.mainTrack).frameRate;
    int64_t last = n > 1 ? p.dts[n - 1] - p.dts[n - 2] : 0;
    if (last <= 0) last = rate > 0 ? llround(kVideoScale / rate) : kVideoScale / 25;
    p.end = n > 0 ? p.dts[n - 1] + last : 0;

    // Each segment ends at the first key frame at or past segmentSeconds from its start.
    const int64_t target = llround(std::max(segmentSeconds, 0.001) * kVideoScale);
    p.starts.push_back(0);
    for (uint32_t k : *ix.keys) {
        if (k == 0 || k >= n) continue;
        if (p.pts[k] - p.pts[p.starts.back()] >= target) p.starts.push_back(k);
    }
    p.starts.push_back(static_cast<uint32_t>(n));
    return p;
}

// The frames [first, end) of a side track that go into segment m: those whose time on the
// timeline lies in the segment's span of presentation (the first segment takes any before
// it, the last any after it).
void sideSpan(const Plan &p, const std::vector<double> &times, size_t m, size_t *first, size_t *end) {
    auto boundary = [&](size_t seg) -> size_t {
        if (seg == 0) return 0;
        if (seg >= p.segments()) return times.size();
        const double at = static_cast<double>(p.pts[p.starts[seg]]) / kVideoScale - p.shift;
        return static_cast<size_t>(std::lower_bound(times.begin(), times.end(), at - 1e-9) - times.begin());
    };
    *first = boundary(m);
    *end = std::max(*first, boundary(m + 1));
}

int64_t audioTicks(double streamTime, double shift, uint32_t rate) {
    return std::max<int64_t>(0, llround((streamTime + shift) * rate));
}

std::vector<fmp4::Track> tracksOf(const filestream::FileIndex &ix) {
    std::vector<fmp4::Track> tracks;
    const mkv::Track &main = ix.track(ix.mainTrack);
    fmp4::Track v;
    v.id = 1;
    v.codec = ix.videoCodec == VIDEO_CODEC_H265 ? fmp4::Codec::h265 : fmp4::Codec::h264;
    v.timescale = kVideoScale;
    v.width = main.width;
    v.height = main.height;
    v.config = payloadOf(main.codecPrivate);
    tracks.push_back(v);
    for (size_t s = 0; s < ix.sideTracks.size(); ++s) {
        const mkv::Track &row = ix.track(ix.sideTracks[s]);
        fmp4::Track a;
        a.id = static_cast<uint32_t>(2 + s);
        a.codec = fmp4::Codec::aac;
        a.config = payloadOf(row.codecPrivate);
        a.sampleRate = row.height;
        a.timescale = row.height;
        a.channels = static_cast<uint16_t>((row.width >> 3) & 7);
        // Channel configuration 0 or 7 says more than a count: the AudioSpecificConfig's own.
        if (a.channels == 0 && a.config.size() >= 2) a.channels = static_cast<uint16_t>((a.config[1] >> 3) & 0xF);
        if (a.channels == 0) a.channels = 2;
        tracks.push_back(a);
    }
    return tracks;
}

Reply kindOnly(Reply::Kind kind) {
    Reply r;
    r.kind = kind;
    return r;
}

Reply made(std::string body, const char *type, bool immutable) {
    Reply r;
    r.kind = Reply::ready;
    r.contentType = type;
    r.body = std::make_shared<const std::string>(std::move(body));
    r.immutable = immutable;
    return r;
}

uint64_t segmentBytes(const filestream::FileIndex &ix, const Plan &p, size_t m) {
    uint64_t bytes = 0;
    for (uint32_t i = p.starts[m]; i < p.starts[m + 1]; ++i) bytes += ix.frame(ix.mainTrack, i).size;
    for (uint16_t t : ix.sideTracks) {
        size_t first, end;
        sideSpan(p, *ix.times[t], m, &first, &end);
        for (size_t i = first; i < end; ++i) bytes += ix.frame(t, static_cast<uint32_t>(i)).size;
    }
    return bytes;
}

std::string mediaPlaylist(const filestream::FileIndex &ix, const Plan &p) {
    int64_t longest = 0;
    for (size_t m = 0; m < p.segments(); ++m) longest = std::max(longest, p.duration(m));
    std::string out = "#EXTM3U\n#EXT-X-VERSION:7\n";
    appendf(&out, "#EXT-X-TARGETDURATION:%lld\n", static_cast<long long>((longest + kVideoScale - 1) / kVideoScale));
    out += "#EXT-X-PLAYLIST-TYPE:VOD\n#EXT-X-MEDIA-SEQUENCE:0\n#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-MAP:URI=\"init.mp4\"\n";
    const bool dated = isfinite(ix.dateUtc);
    for (size_t m = 0; m < p.segments(); ++m) {
        if (dated) {
            const double at = static_cast<double>(p.pts[p.starts[m]]) / kVideoScale - p.shift;
            out += "#EXT-X-PROGRAM-DATE-TIME:" + dateTime(ix.dateUtc + at) + "\n";
        }
        appendf(&out, "#EXTINF:%.3f,\nseg%zu.m4s\n", static_cast<double>(p.duration(m)) / kVideoScale, m);
    }
    out += "#EXT-X-ENDLIST\n";
    return out;
}

std::string multivariantPlaylist(const filestream::FileIndex &ix, const Plan &p) {
    double peak = 0, total = 0;
    for (size_t m = 0; m < p.segments(); ++m) {
        const double bits = static_cast<double>(segmentBytes(ix, p, m)) * 8;
        total += bits;
        if (p.duration(m) > 0) peak = std::max(peak, bits * kVideoScale / static_cast<double>(p.duration(m)));
    }
    const double average = p.end > 0 ? total * kVideoScale / static_cast<double>(p.end) : peak;
    std::string codecs;
    for (const fmp4::Track &t : tracksOf(ix)) {
        const std::string c = fmp4::codecsValue(t);
        if (c.empty() || codecs.find(c) != std::string::npos) continue;
        codecs += (codecs.empty() ? "" : ",") + c;
    }
    const mkv::Track &main = ix.track(ix.mainTrack);
    std::string out = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n";
    appendf(&out, "#EXT-X-STREAM-INF:BANDWIDTH=%llu,AVERAGE-BANDWIDTH=%llu,CODECS=\"%s\",RESOLUTION=%ux%u\nstream.m3u8\n",
            static_cast<unsigned long long>(ceil(std::max(peak, 1.0))),
            static_cast<unsigned long long>(ceil(std::max(average, 1.0))), codecs.c_str(), main.width, main.height);
    return out;
}

// Reads the frames [first, end) of a track into buf at *at, one sample each.
bool readFrames(const filestream::FileIndex &ix, FILE *file, uint16_t track, size_t first, size_t end, std::string *buf,
                size_t *at, std::vector<std::string_view> *out) {
    for (size_t i = first; i < end; ++i) {
        const video_mkv_frame &f = ix.frame(track, static_cast<uint32_t>(i));
        if (f.size > 0 && pread(fileno(file), buf->data() + *at, f.size, static_cast<off_t>(f.offset)) !=
                              static_cast<ssize_t>(f.size)) {
            KX_LOGE("Read frame %zu of track %u at %llu.", i, track, static_cast<unsigned long long>(f.offset));
            return false;
        }
        out->emplace_back(buf->data() + *at, f.size);
        *at += f.size;
    }
    return true;
}

Reply segment(const filestream::FileIndex &ix, FILE *file, const Plan &p, size_t m) {
    const uint64_t bytes = segmentBytes(ix, p, m);
    if (bytes > kMaxSegmentBytes) {
        KX_LOGE("Segment %zu holds %llu bytes: too many for one fragment.", m, static_cast<unsigned long long>(bytes));
        return kindOnly(Reply::notFound);
    }
    std::string buf(static_cast<size_t>(bytes), '\0');
    size_t at = 0;
    std::vector<fmp4::Run> runs;

    const uint32_t first = p.starts[m], end = p.starts[m + 1];
    std::vector<std::string_view> data;
    if (!readFrames(ix, file, ix.mainTrack, first, end, &buf, &at, &data)) return kindOnly(Reply::notFound);
    fmp4::Run video{1, static_cast<uint64_t>(p.dts[first]), {}};
    for (uint32_t i = first; i < end; ++i) {
        fmp4::Sample s;
        s.duration = static_cast<uint32_t>((i + 1 < p.dts.size() ? p.dts[i + 1] : p.end) - p.dts[i]);
        s.compositionOffset = static_cast<int32_t>(std::clamp<int64_t>(p.pts[i] - p.dts[i], INT32_MIN, INT32_MAX));
        s.key = (ix.frame(ix.mainTrack, i).flags & VIDEO_MKV_FRAME_KEY) != 0;
        s.data = data[i - first];
        video.samples.push_back(s);
    }
    runs.push_back(std::move(video));

    for (size_t k = 0; k < ix.sideTracks.size(); ++k) {
        const uint16_t t = ix.sideTracks[k];
        const std::vector<double> &times = *ix.times[t];
        const uint32_t rate = ix.track(t).height;
        size_t from, to;
        sideSpan(p, times, m, &from, &to);
        data.clear();
        if (rate == 0 || !readFrames(ix, file, t, from, to, &buf, &at, &data)) return kindOnly(Reply::notFound);
        fmp4::Run audio{static_cast<uint32_t>(2 + k), 0, {}};
        for (size_t i = from; i < to; ++i) {
            const int64_t dts = audioTicks(times[i], p.shift, rate);
            if (i == from) audio.baseDecodeTime = static_cast<uint64_t>(dts);
            const int64_t next = i + 1 < times.size() ? audioTicks(times[i + 1], p.shift, rate) : dts + kAacFrameSamples;
            fmp4::Sample s;
            s.duration = static_cast<uint32_t>(std::clamp<int64_t>(next - dts, 0, UINT32_MAX));
            s.key = true;
            s.data = data[i - from];
            audio.samples.push_back(s);
        }
        runs.push_back(std::move(audio));
    }
    std::string fragment = fmp4::mediaFragment(static_cast<uint32_t>(m + 1), runs);
    if (fragment.empty()) {
        KX_LOGE("Segment %zu cannot be written as a fragment.", m);
        return kindOnly(Reply::notFound);
    }
    return made(std::move(fragment), "video/iso.segment", true);
}

bool startsWith(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Names are plain file names of letters, digits, '.', '-' and '_'.
bool wellFormed(std::string_view name) {
    if (name.empty() || name.size() > 64 || name[0] == '.') return false;
    for (char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
              c == '_'))
            return false;
    }
    return true;
}

}  // namespace

Reply vodGet(const filestream::FileIndex &ix, FILE *file, std::string_view name, double segmentSeconds) {
    if (!wellFormed(name)) return kindOnly(Reply::bad);
    uint64_t msn = 0;
    const bool isSegment = startsWith(name, "seg") && endsWith(name, ".m4s");
    if (isSegment && !parseNumber(name.substr(3, name.size() - 7), kMaxNumberDigits, &msn)) return kindOnly(Reply::bad);
    if (!isSegment && name != "index.m3u8" && name != "stream.m3u8" && name != "init.mp4")
        return kindOnly(Reply::notFound);
    if (!ix.video || ix.mainTrack == 0 || ix.frames(ix.mainTrack) == 0 || !ix.keys ||
        ix.times.size() <= ix.mainTrack || !ix.times[ix.mainTrack])
        return kindOnly(Reply::notFound);

    if (name == "init.mp4") {
        std::string init = fmp4::initSegment(tracksOf(ix));
        if (init.empty()) {
            KX_LOGE("The file's tracks cannot be described as fragmented MP4.");
            return kindOnly(Reply::notFound);
        }
        return made(std::move(init), "video/mp4", true);
    }
    const Plan plan = planOf(ix, segmentSeconds);
    if (name == "stream.m3u8") return made(mediaPlaylist(ix, plan), kPlaylistType, false);
    if (name == "index.m3u8") return made(multivariantPlaylist(ix, plan), kPlaylistType, false);
    if (msn >= plan.segments()) return kindOnly(Reply::notFound);
    if (file == nullptr) return kindOnly(Reply::notFound);
    return segment(ix, file, plan, static_cast<size_t>(msn));
}

}  // namespace kx::hls
