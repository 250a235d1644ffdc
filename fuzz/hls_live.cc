// Fuzzes the Low-Latency HLS engine of a live path: frames made from the bytes (video of
// either codec with random times, key flags and units, parameter sets among them; AAC with
// random configurations), end(), and requests with random names and queries between them.
// Every answer is consistent: ready carries a body (a playlist that begins #EXTM3U, media
// that is not empty), nothing else does; the counters add up.
#include <stdint.h>
#include <string.h>

#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "kx/h264.h"
#include "serve/hls_live.hpp"

using kxfuzz::check;

namespace {

// A 64x64 H.264 SPS and PPS and the head of an IDR slice, so that some key frames describe a
// picture and streams really begin.
const unsigned char kSps[] = {0x67, 0x64, 0x00, 0x0a, 0xac, 0xd9, 0x44, 0x26, 0xc0, 0x44, 0x00, 0x00,
                              0x03, 0x00, 0x04, 0x00, 0x00, 0x03, 0x00, 0xc8, 0x3c, 0x48, 0x96, 0x58};
const unsigned char kPps[] = {0x68, 0xeb, 0xe3, 0xcb, 0x22, 0xc0};
const unsigned char kIdr[] = {0x65, 0x88, 0x84, 0x00, 0x33, 0xff};

class Bytes {
  public:
    Bytes(const uint8_t *data, size_t size) : p_(data), n_(size) {}
    bool empty() const { return n_ == 0; }
    uint8_t u8() {
        if (n_ == 0) return 0;
        --n_;
        return *p_++;
    }
    uint16_t u16() { return static_cast<uint16_t>(u8() << 8 | u8()); }
    std::string_view take(size_t want) {
        want = want < n_ ? want : n_;
        std::string_view s(reinterpret_cast<const char *>(p_), want);
        p_ += want;
        n_ -= want;
        return s;
    }

  private:
    const uint8_t *p_;
    size_t n_;
};

std::string number(Bytes &b) {
    switch (b.u8() % 6) {
        case 0:
            return std::to_string(b.u8() % 4);
        case 1:
            return std::to_string(b.u16());
        case 2:
            return "";
        case 3:
            return "-1";
        case 4:
            return "0" + std::to_string(b.u8() % 10);
        default:
            return std::string(b.take(b.u8() % 24));
    }
}

void request(const kx::hls::Live &live, Bytes &b) {
    static const char *const kNames[] = {"stream.m3u8", "index.m3u8", "init.mp4", "init1.mp4", "seg", "part", "x"};
    std::string name = kNames[b.u8() % 7];
    if (name == "seg") name += number(b) + ".m4s";
    if (name == "part") name += number(b) + "." + number(b) + ".m4s";
    if (b.u8() % 8 == 0) name = std::string(b.take(b.u8() % 16));
    std::string query;
    const unsigned keys = b.u8() % 4;
    for (unsigned i = 0; i < keys; ++i) {
        static const char *const kKeys[] = {"_HLS_msn=", "_HLS_part=", "_HLS_skip=", "", "x"};
        if (!query.empty()) query += '&';
        query += kKeys[b.u8() % 5] + number(b);
    }
    const kx::hls::Reply r = live.get(name, query);
    if (r.kind == kx::hls::Reply::ready) {
        check(r.body != nullptr, "ready without a body");
        check(!r.contentType.empty(), "ready without a type");
        if (name.size() > 5 && name.compare(name.size() - 5, 5, ".m3u8") == 0) {
            check(r.body->compare(0, 7, "#EXTM3U") == 0, "a playlist that is not one");
        } else {
            check(!r.body->empty(), "empty media");
        }
    } else {
        check(r.body == nullptr, "a body with no resource");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Bytes b(data, size);
    kx::hls::Settings settings;
    settings.segmentSeconds = 0.2 + (b.u8() % 40) * 0.1;
    settings.partSeconds = 0.05 + (b.u8() % 20) * 0.05;
    settings.windowSegments = b.u8() % 8;
    settings.maxBytes = 64u + b.u16() * 16u;
    kx::hls::Live live(settings);
    double clock = 0;
    uint64_t frames = 0;
    uint64_t version = live.version();
    while (!b.empty()) {
        const uint8_t op = b.u8();
        if (op < 16) {
            request(live, b);
            continue;
        }
        if (op < 18) {
            live.end();
            continue;
        }
        kx::hls::Frame f;
        std::string bytes;
        // Times mostly step forward a frame, sometimes anywhere.
        const uint8_t step = b.u8();
        clock += step < 200 ? 0.04 : (static_cast<int>(b.u16()) - 32768) * 0.01;
        if (step == 255) clock = static_cast<double>(b.u16()) * 1e6;
        f.pts = clock + (b.u8() % 4) * 0.04;
        f.wallClock = 1.7e9 + clock;
        if (op < 64) {
            f.audio = true;
            static const uint32_t kRates[] = {48000, 44100, 8000, 7350, 96000, 0, 12345};
            f.sampleRate = kRates[b.u8() % 7];
            f.channels = b.u8() % 9;
            f.objectType = b.u8() % 33;
            bytes = b.take(b.u8());
        } else {
            f.codec = op % 16 == 0 ? VIDEO_CODEC_H265 : (op % 32 == 1 ? 9 : VIDEO_CODEC_H264);
            f.key = op & 1;
            const uint8_t shape = b.u8();
            static const char kCode[] = {0, 0, 0, 1};
            if (shape & 1) bytes.append(kCode, 4).append(reinterpret_cast<const char *>(kSps), sizeof kSps);
            if (shape & 2) bytes.append(kCode, 4).append(reinterpret_cast<const char *>(kPps), sizeof kPps);
            if (shape & 4) bytes.append(kCode, 4).append(reinterpret_cast<const char *>(kIdr), sizeof kIdr);
            if (shape & 8) bytes.append(kCode, 3);
            bytes.append(b.take(shape >> 4 ? b.u8() : 0));
            f.width = b.u8();
            f.height = b.u8();
        }
        f.data = bytes;
        live.add(f);
        ++frames;
        const kx::hls::Counters n = live.counters();
        check(n.framesIn == frames, "frames not counted");
        check(n.framesRefused <= n.framesIn, "more refused than came");
        check(n.segmentsDropped <= n.segments, "more dropped than made");
        check(live.version() >= version, "version went back");
        version = live.version();
    }
    // Whatever came, the playlist now is well formed or not there yet.
    request(live, b);
    return 0;
}
