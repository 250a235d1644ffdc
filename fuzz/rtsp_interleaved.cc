// Fuzzes the interleaved RTP reassembly. The stream is fed once in one piece per request,
// once in chunk sizes drawn from the input and once from memory in larger chunks; all three
// must give the same frames, frame times and end, and pass on the same RTP packet heads and
// RTCP packets (channel 1, the video channel's RTCP). Sender reports among those are read
// and time the frames that follow, as the client does. The top bit of the first byte reads the
// payloads as H.265 instead of H.264.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kx/h264.h"
#include "kx/memory.h"
#include "rtsp/client/interleaved.hpp"
#include "rtsp/rtcp.hpp"

using namespace kx::rtsp;

namespace {

struct Outcome {
    std::vector<std::string> frames;
    std::vector<uint64_t> times;  // bits of each frame's time (a frame description may carry NaN)
    std::vector<uint64_t> packets;  // sequence number, timestamp of each RTP packet head
    std::vector<std::string> control;
    int result = 0;
    bool operator==(const Outcome &o) const {
        return frames == o.frames && times == o.times && packets == o.packets && control == o.control &&
               result == o.result;
    }
};

double fixedClock() { return 1000.0; }

// memory: the bytes are handed over with feed() in the chunk sizes, as the client's reads do.
Outcome run(const uint8_t *data, size_t size, const uint8_t *chunks, size_t nChunks, unsigned char codec,
            bool memory = false) {
    Outcome out;
    uint32_t bufferSize = 16;
    auto *buffer = static_cast<unsigned char *>(kx_memery_malloc(bufferSize));
    {
        Reassembler r(&buffer, &bufferSize);
        r.reset(0, 96, 0, codec);
        r.setMaxFrame(1 << 20);
        r.setVideoCode(codec == VIDEO_CODEC_H265
                           ? std::string("\0\0\0\1\x40\x01\0\0\0\1\x42\x01\0\0\0\1\x44\x01", 18)
                           : std::string("\0\0\0\1\x67\x42\0\0\0\1\x68\xce", 12));
        r.setWallClock(fixedClock);
        r.setPacketObserver([&out](uint16_t seq, uint32_t ts, uint32_t) { out.packets.push_back(uint64_t(seq) << 32 | ts); });
        r.setControlObserver([&out, &r](const unsigned char *p, size_t n) {
            if (n == 0 || n > 65535) abort();
            out.control.emplace_back(reinterpret_cast<const char *>(p), n);
            kx::rtcp::Compound c;
            if (kx::rtcp::parse(p, n, &c) && c.hasSender)
                r.senderReport(c.senderSsrc, c.sender.rtpTime, kx::rtcp::unixFromNtp(c.sender.ntp));
        });
        size_t pos = 0, c = 0;
        for (;;) {
            if (r.frameReady()) {
                if (r.frameLength() == 0 || r.frameLength() > (1u << 20) || r.frameLength() > bufferSize) abort();
                if (memcmp(buffer, "\0\0\0\1", 4) != 0) abort();
                out.frames.emplace_back(reinterpret_cast<char *>(buffer), r.frameLength());
                double t = r.frameTime();
                uint64_t bits;
                memcpy(&bits, &t, sizeof bits);
                out.times.push_back(bits);
                int v = r.frameDone();
                if (v < 0) {
                    out.result = v;
                    break;
                }
                continue;
            }
            if (memory) {
                if (pos == size) break;
                size_t k = std::min<size_t>(size - pos, chunks[c++ % nChunks] * 263u + 1);
                int v = 0;
                size_t used = r.feed(data + pos, k, &v);
                if (used > k) abort();
                pos += used;
                if (v < 0) {
                    out.result = v;
                    break;
                }
                continue;
            }
            Reassembler::Span span = r.want();
            if (span.size == 0 || pos == size) break;
            size_t k = span.size;
            if (nChunks) k = std::min<size_t>(k, chunks[c++ % nChunks] % 37 + 1);
            k = std::min(k, size - pos);
            memcpy(span.data, data + pos, k);
            pos += k;
            int v = r.commit(k);
            if (v < 0) {
                out.result = v;
                break;
            }
        }
    }
    kx_memery_free(buffer, bufferSize);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] { return freopen("/dev/null", "w", stdout) != nullptr; }();
    (void)quiet;
    if (size < 8) return 0;
    const unsigned char codec = data[0] & 0x80 ? VIDEO_CODEC_H265 : VIDEO_CODEC_H264;
    Outcome whole = run(data + 8, size - 8, nullptr, 0, codec);
    Outcome pieces = run(data + 8, size - 8, data, 8, codec);
    if (!(whole == pieces)) abort();
    Outcome fed = run(data + 8, size - 8, data, 8, codec, true);
    if (!(whole == fed)) abort();
    return 0;
}
