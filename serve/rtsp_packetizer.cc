#include "serve/rtsp_packetizer.hpp"

#include <math.h>

#include "core/log.hpp"
#include "media/h264_units.hpp"

namespace kx::rtspserve {

namespace {

constexpr double kWrap = 4294967296.0;
// Stream times beyond this (about 31700 years) are taken as unusable.
constexpr double kMaxStreamTime = 1e12;

void header(std::string &out, uint8_t track, size_t rtpLength, bool padded, bool extended, bool marker,
            uint16_t seq, uint32_t time) {
    unsigned char h[16] = {'$',
                           static_cast<unsigned char>(2 * track),
                           static_cast<unsigned char>(rtpLength >> 8),
                           static_cast<unsigned char>(rtpLength),
                           static_cast<unsigned char>(0x80 | (padded ? 0x20 : 0) | (extended ? 0x10 : 0)),
                           static_cast<unsigned char>((marker ? 0x80 : 0x00) | kPayloadType),
                           static_cast<unsigned char>(seq >> 8),
                           static_cast<unsigned char>(seq),
                           static_cast<unsigned char>(time >> 24),
                           static_cast<unsigned char>(time >> 16),
                           static_cast<unsigned char>(time >> 8),
                           static_cast<unsigned char>(time),
                           0x6B,
                           0x78,
                           0x72,
                           static_cast<unsigned char>(0x73 + track)};
    out.append(reinterpret_cast<const char *>(h), sizeof h);
}

// Room the replay extension takes in each packet of a frame.
size_t extensionSize(const ReplayStamp *stamp) {
    return stamp != nullptr && stamp->extension ? kReplayExtensionSize : 0;
}

// Appends one packet: the replay extension when the stamp asks for it, payload pieces a and b,
// the trailer when it is the frame's first. The marker is on the frame's last packet.
void packet(Packets &p, uint8_t track, TrackClock &clock, bool marker, const rtsp::FrameTrailer *trailer,
            const ReplayStamp *stamp, const void *a, size_t aLength, const void *b = nullptr, size_t bLength = 0) {
    size_t pad = trailer != nullptr ? rtsp::kFrameTrailerSize : 0;
    const size_t ext = extensionSize(stamp);
    uint16_t seq = clock.takeSeq();
    if (p.count == 0) p.firstSeq = seq;
    header(p.bytes, track, 12 + ext + aLength + bLength + pad, pad != 0, ext != 0, marker, seq, p.rtpTime);
    if (ext != 0) {
        const uint64_t ntp = ntpOf(stamp->utc);
        const uint8_t flags = static_cast<uint8_t>((stamp->cleanPoint ? kCleanPoint : 0) |
                                                   (marker && stamp->endOfSection ? kEndOfSection : 0) |
                                                   (marker && stamp->terminal ? kTerminal : 0) |
                                                   (p.count == 0 && stamp->discontinuity ? kDiscontinuity : 0));
        unsigned char e[kReplayExtensionSize] = {kReplayProfile >> 8, kReplayProfile & 0xFF, 0, 3};
        for (int i = 0; i < 8; ++i) e[4 + i] = static_cast<unsigned char>(ntp >> (56 - 8 * i));
        e[12] = flags;
        e[13] = stamp->cseq;
        p.bytes.append(reinterpret_cast<const char *>(e), sizeof e);
    }
    p.bytes.append(static_cast<const char *>(a), aLength);
    if (bLength > 0) p.bytes.append(static_cast<const char *>(b), bLength);
    if (pad != 0) {
        unsigned char t[rtsp::kFrameTrailerSize];
        rtsp::encodeFrameTrailer(*trailer, t);
        p.bytes.append(reinterpret_cast<const char *>(t), sizeof t);
    }
    ++p.count;
}

// A stamp whose clock times the frame.
bool stamped(const ReplayStamp *stamp) {
    return stamp != nullptr && isfinite(stamp->clock) && fabs(stamp->clock) <= kMaxStampClock;
}

}  // namespace

uint64_t ntpOf(double utc) {
    constexpr double kNtpToUnix = 2208988800.0;  // seconds from 1900-01-01 to 1970-01-01
    const double ntp = utc + kNtpToUnix;
    if (!(ntp >= 0.0) || !isfinite(ntp)) return 0;
    double seconds = floor(ntp);
    double fraction = floor((ntp - seconds) * 4294967296.0);
    if (fraction >= 4294967296.0) fraction = 4294967295.0;
    return (static_cast<uint64_t>(fmod(seconds, kWrap)) << 32) | static_cast<uint64_t>(fraction);
}

uint32_t TrackClock::wrap(double &at) {
    // Whole turns of the 32-bit clock leave the timestamps as they are: dropped, so that the
    // unwrapped values stay small.
    if (top_ >= 2 * kWrap) {
        double turns = floor(top_ / kWrap) - 1.0;
        top_ -= turns * kWrap;
        anchorClock_ -= turns * kWrap;
        stampBase_ -= turns * kWrap;
        at -= turns * kWrap;
    }
    // To the nearest tick: stream times of wall-clock size (relayed streams) carry a few
    // hundredths of a tick of rounding, either way.
    double wrapped = fmod(floor(at + 0.5), kWrap);
    if (wrapped < 0.0) wrapped += kWrap;
    return static_cast<uint32_t>(wrapped);
}

uint32_t TrackClock::nextStamped(double clock, double rate, double period) {
    if (!isfinite(period) || period <= 0.0) period = gap_;
    if (!isfinite(period) || period < 1.0) period = 1.0;
    if (period >= kWrap) period = fmod(period, kWrap);
    const double ticks = floor(clock * rate + 0.5);
    if (!stamped_) {
        stampBase_ = floor((started_ ? top_ + period : period) + 0.5) - ticks;
        stamped_ = true;
    }
    double at = stampBase_ + ticks;
    if (!started_ || at > top_) top_ = at;
    anchored_ = false;  // a frame without a stamp begins a stretch of its own
    // Two frames in a row with one clock would be one frame to a client.
    uint32_t next = wrap(at);
    if (started_ && next == time_) ++next;
    time_ = next;
    started_ = true;
    return time_;
}

uint32_t TrackClock::nextVideo(double frameRate, double streamTime, bool backward, bool key) {
    const bool usable = isfinite(streamTime) && streamTime >= 0.0 && streamTime < kMaxStreamTime;
    const bool rated = isfinite(frameRate) && frameRate > 0.0;
    // A key frame is judged by the period of the frames before it: its own distance may be the
    // step being judged.
    double steady = rated ? 90000.0 / frameRate : gap_;
    if (!isfinite(steady) || steady < 1.0) steady = 1.0;
    if (steady >= kWrap) steady = fmod(steady, kWrap);
    // The distance of frames in order: the period of a stream without a rate.
    if (usable && isfinite(lastTime_)) {
        double d = fabs(streamTime - lastTime_);
        if (d > 0.0 && d <= kReorderWindow) gap_ = d * 90000.0;
    }
    lastTime_ = usable ? streamTime : NAN;
    double period = rated ? 90000.0 / frameRate : gap_;
    if (!isfinite(period) || period < 1.0) period = 1.0;
    if (period >= kWrap) period = fmod(period, kWrap);

    double at;
    if (!usable || backward) {
        at = started_ ? top_ + period : period;
        anchored_ = false;
    } else if (anchored_ && streamTime > lowTime_ && streamTime <= highTime_ + kJumpAhead &&
               streamTime >= highTime_ - kReorderWindow && !(key && streamTime < highTime_ + 0.5 * steady / 90000.0)) {
        at = anchorClock_ + (streamTime - anchorTime_) * 90000.0;
        if (streamTime > highTime_) highTime_ = streamTime;
    } else {
        const bool early = anchored_ && key && streamTime < highTime_ + 0.5 * steady / 90000.0;
        at = started_ ? top_ + (early ? steady : period) : period;
        anchored_ = true;
        anchorClock_ = at;
        anchorTime_ = lowTime_ = highTime_ = streamTime;
    }
    if (!started_ || at > top_) top_ = at;
    uint32_t next = wrap(at);
    if (started_ && next == time_) ++next;
    time_ = next;
    started_ = true;
    return time_;
}

uint32_t TrackClock::nextAudio() {
    double at = (started_ ? top_ : 0.0) + 1024.0;
    top_ = at;
    started_ = true;
    time_ = wrap(at);
    return time_;
}

namespace {

// An H.265 unit goes out unless it is shorter than its two-byte header or of a type the
// payload format takes for its own packets (48 aggregation, 49 fragment, 50 PACI), which a
// receiver would misread. H.264 units all go out.
bool sendable(bool hevc, const uint8_t *unit, size_t size) {
    if (!hevc) return true;
    const unsigned type = (unit[0] >> 1) & 0x3F;
    return size >= 2 && (type < 48 || type > 50);
}

// One access unit of either codec: units that fit go as single NAL unit packets, larger ones as
// fragments behind a header of the codec's (H.264 FU-A: indicator with the unit's NRI and type
// 28, then start/end and the 5-bit unit type; H.265 FU: a two-byte payload header with type 49
// and the unit's layer id and TID, then start/end and the 6-bit unit type). The fragments carry
// the unit without its own header (one byte, two for H.265).
bool packetizeUnits(bool hevc, const uint8_t *data, size_t length, uint8_t track, TrackClock &clock,
                    double frameRate, double streamTime, const rtsp::FrameTrailer &trailer, Packets *out,
                    bool backward, const ReplayStamp *stamp) {
    out->bytes.clear();
    out->count = 0;
    if (data == nullptr || length < 4) return false;
    // Find the last unit first: the frame's last packet carries the marker bit.
    const uint8_t *last = nullptr;
    h264::forEachUnit(data, length, [&](const uint8_t *unit, size_t size) {
        if (sendable(hevc, unit, size)) last = unit;
    });
    if (last == nullptr) return false;
    if (stamped(stamp))
        out->rtpTime = clock.nextStamped(stamp->clock, 90000.0,
                                         isfinite(frameRate) && frameRate > 0.0 ? 90000.0 / frameRate : 0.0);
    else
        out->rtpTime =
            clock.nextVideo(frameRate, streamTime, backward, trailer.keyFrame == 1 || trailer.keyFrame == 3);
    const size_t headerSize = hevc ? 2 : 1;  // the unit's own NAL header
    const size_t fuSize = headerSize + 1;    // a fragment's headers
    const size_t room = kRtpRoom - extensionSize(stamp);
    out->bytes.reserve(length + length / (room - fuSize) * (32 + fuSize) + 64);
    h264::forEachUnit(data, length, [&](const uint8_t *unit, size_t size) {
        if (!sendable(hevc, unit, size)) return;
        const rtsp::FrameTrailer *t = out->count == 0 ? &trailer : nullptr;
        bool endOfFrame = unit == last;
        if (size + (t != nullptr ? rtsp::kFrameTrailerSize : 0) <= room) {
            packet(*out, track, clock, endOfFrame, t, stamp, unit, size);
            return;
        }
        uint8_t fu[3];
        uint8_t type;
        if (hevc) {
            // F and the layer id's high bit, type 49; the rest of the layer id and the TID.
            fu[0] = static_cast<uint8_t>((unit[0] & 0x81) | (49 << 1));
            fu[1] = unit[1];
            type = (unit[0] >> 1) & 0x3F;
        } else {
            fu[0] = static_cast<uint8_t>((unit[0] & 0xE0) | 28);
            type = unit[0] & 0x1F;
        }
        size_t pos = headerSize;
        bool first = true;
        while (pos < size) {
            size_t fits = room - fuSize - (t != nullptr ? rtsp::kFrameTrailerSize : 0);
            size_t n = size - pos < fits ? size - pos : fits;
            bool end = pos + n == size;
            fu[fuSize - 1] = static_cast<uint8_t>((first ? 0x80 : 0) | (end ? 0x40 : 0) | type);
            packet(*out, track, clock, end && endOfFrame, t, stamp, fu, fuSize, unit + pos, n);
            pos += n;
            first = false;
            t = nullptr;
        }
    });
    return out->count > 0;
}

}  // namespace

bool packetizeH264(const uint8_t *data, size_t length, uint8_t track, TrackClock &clock, double frameRate,
                   double streamTime, const rtsp::FrameTrailer &trailer, Packets *out, bool backward,
                   const ReplayStamp *stamp) {
    return packetizeUnits(false, data, length, track, clock, frameRate, streamTime, trailer, out, backward, stamp);
}

bool packetizeH265(const uint8_t *data, size_t length, uint8_t track, TrackClock &clock, double frameRate,
                   double streamTime, const rtsp::FrameTrailer &trailer, Packets *out, bool backward,
                   const ReplayStamp *stamp) {
    return packetizeUnits(true, data, length, track, clock, frameRate, streamTime, trailer, out, backward, stamp);
}

bool packetizeAac(const uint8_t *data, size_t length, uint8_t track, TrackClock &clock,
                  const rtsp::FrameTrailer &trailer, Packets *out, const ReplayStamp *stamp) {
    out->bytes.clear();
    out->count = 0;
    if (data == nullptr) return false;
    if (length >= 7 && data[0] == 0xFF && (data[1] & 0xF0) == 0xF0) {
        size_t head = (data[1] & 1) ? 7 : 9;
        if (length < head) return false;
        data += head;
        length -= head;
    }
    if (length == 0) return false;
    if (length > kAacMax) {
        KX_LOGE("Error,len=%zu,packageSize=%zu", length, kAacMax);
        return false;
    }
    out->rtpTime = stamped(stamp) && stamp->rate > 0 ? clock.nextStamped(stamp->clock, stamp->rate, 1024.0)
                                                      : clock.nextAudio();
    // AU-headers-length 16 bits, then one AU header: 13-bit size, 3-bit index 0.
    uint8_t au[4] = {0x00, 0x10, static_cast<uint8_t>(length >> 5), static_cast<uint8_t>((length & 0x1F) << 3)};
    packet(*out, track, clock, true, &trailer, stamp, au, sizeof au, data, length);
    return true;
}

}  // namespace kx::rtspserve
