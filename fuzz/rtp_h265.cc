// Fuzzes the depacketizer on H.265 payloads (RFC 7798), in two halves chosen by the first byte.
//
// Arbitrary packets: the input is a list of packets (flags, length, payload) put on the video
// channel with sequence numbers, timestamps and markers the flags choose. The stream is fed
// whole, in small pieces and from memory in larger chunks; all three must give the same frames
// and end, and every frame starts with a start code and stays within the size cap.
//
// Access units: the input describes access units (each unit's header, size and whether it
// travels alone, in fragments or aggregated), which are packetized here as a sender would, with
// honest markers and no loss. Every access unit must come out as it went in, in Annex B form,
// with the described parameter sets in front of its first IRAP unit, and no other frame.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz/check.hpp"
#include "kx/h264.h"
#include "kx/memory.h"
#include "rtsp/client/interleaved.hpp"

using kx::rtsp::Reassembler;
using kxfuzz::check;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr size_t kMaxFrame = 1 << 20;
const std::string kCode("\0\0\0\1\x40\x01\x0c\x01\0\0\0\1\x42\x01\x01\x60\0\0\0\1\x44\x01\xc1\x72", 24);

struct Outcome {
    std::vector<std::string> frames;
    std::vector<uint32_t> indexes;
    int result = 0;
    bool operator==(const Outcome &o) const { return frames == o.frames && indexes == o.indexes && result == o.result; }
};

double fixedClock() { return 1000.0; }

// Runs stream through a reassembler: pieces == 0 hands it over whole per request; otherwise
// pulled in pieces of 1..pieces bytes drawn from cuts, or with memory from memory in chunks.
Outcome run(const Bytes &stream, const std::string &code, const uint8_t *cuts, size_t nCuts, size_t pieces,
            bool memory) {
    Outcome out;
    uint32_t bufferSize = 16;
    auto *buffer = static_cast<unsigned char *>(kx_memery_malloc(bufferSize));
    {
        Reassembler r(&buffer, &bufferSize);
        r.reset(0, 96, 0, VIDEO_CODEC_H265);
        r.setMaxFrame(kMaxFrame);
        r.setVideoCode(code);
        r.setWallClock(fixedClock);
        size_t pos = 0, c = 0;
        auto piece = [&] { return nCuts == 0 || pieces == 0 ? SIZE_MAX : cuts[c++ % nCuts] % pieces + 1; };
        for (;;) {
            int v = 0;
            if (r.frameReady()) {
                check(r.frameLength() >= 5 && r.frameLength() <= kMaxFrame && r.frameLength() <= bufferSize,
                      "frame length within the buffer and the cap");
                check(memcmp(buffer, "\0\0\0\1", 4) == 0, "a frame starts with a start code");
                out.frames.emplace_back(reinterpret_cast<char *>(buffer), r.frameLength());
                out.indexes.push_back(r.frameIndex());
                v = r.frameDone();
            } else if (pos == stream.size()) {
                break;
            } else if (memory) {
                size_t k = std::min(stream.size() - pos, piece() * 61);
                size_t used = r.feed(stream.data() + pos, k, &v);
                check(used <= k, "feed takes no more than it was given");
                pos += used;
                if (v == Reassembler::kFrame) v = 0;
            } else {
                Reassembler::Span span = r.want();
                if (span.size == 0) break;
                size_t k = std::min({span.size, stream.size() - pos, piece()});
                memcpy(span.data, stream.data() + pos, k);
                pos += k;
                v = r.commit(k);
            }
            if (v < 0) {
                out.result = v;
                break;
            }
        }
        check(r.codec() == VIDEO_CODEC_H265, "the codec stays");
    }
    kx_memery_free(buffer, bufferSize);
    return out;
}

// One RTP packet of the video track on interleaved channel 0, payload type 96.
void packet(Bytes &stream, uint16_t seq, uint32_t ts, uint32_t ssrc, bool marker, const uint8_t *payload, size_t n) {
    size_t len = 12 + n;
    stream.insert(stream.end(), {'$', 0, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0x80,
                                 static_cast<uint8_t>((marker ? 0x80 : 0) | 96), static_cast<uint8_t>(seq >> 8),
                                 static_cast<uint8_t>(seq)});
    for (int s = 24; s >= 0; s -= 8) stream.push_back(static_cast<uint8_t>(ts >> s));
    for (int s = 24; s >= 0; s -= 8) stream.push_back(static_cast<uint8_t>(ssrc >> s));
    stream.insert(stream.end(), payload, payload + n);
}

// Records of 2 bytes and a payload: flags (bit 0 marker, bit 1 next timestamp, bit 2 a lost
// packet before this one, bit 3 another SSRC, bits 4-5 the length's high bits), length.
void arbitraryPackets(const uint8_t *data, size_t size) {
    const std::string code = data[0] & 2 ? kCode : std::string();
    const uint8_t *cuts = data + 1;
    const size_t nCuts = std::min<size_t>(size - 1, 8);
    Bytes stream;
    uint16_t seq = 1;
    uint32_t ts = 3600, ssrc = 7;
    for (size_t pos = 1 + nCuts; pos + 2 <= size;) {
        const uint8_t flags = data[pos];
        size_t n = data[pos + 1] | static_cast<size_t>((flags >> 4) & 3) << 8;
        pos += 2;
        n = std::min(n, size - pos);
        if (flags & 2) ts += 3600;
        if (flags & 4) ++seq;
        if (flags & 8) ++ssrc;
        packet(stream, seq++, ts, ssrc, flags & 1, data + pos, n);
        pos += n;
    }
    Outcome whole = run(stream, code, nullptr, 0, 0, false);
    check(run(stream, code, cuts, nCuts, 29, false) == whole, "pieces give what the whole stream gives");
    check(run(stream, code, cuts, nCuts, 7, true) == whole, "memory gives what the whole stream gives");
}

// Records of 4 bytes per NAL unit: control (bit 0 last unit of its access unit, bits 1-2 how it
// travels: 1 fragments, 2 aggregated with the next units that are, else alone; bits 3-7 the
// fragment size - 1), type (low 6 bits, parameter-set and packet types taken as type 1; bit 6
// the high bit of the layer id), second header byte, size - 2.
void accessUnits(const uint8_t *data, size_t size) {
    struct Unit {
        Bytes bytes;
        int mode;
        size_t chunk;
    };
    std::vector<std::vector<Unit>> aus(1);
    uint32_t noise = 0x9e3779b9u;
    for (size_t pos = 1; pos + 4 <= size && aus.size() < 64; pos += 4) {
        const uint8_t ctl = data[pos], sel = data[pos + 1];
        uint8_t type = sel & 0x3f;
        if (type >= 32 && type <= 34) type = 1;  // the described sets are the only ones
        if (type >= 48) type = 1;
        Unit u;
        u.bytes = {static_cast<uint8_t>(type << 1 | ((sel >> 6) & 1)), data[pos + 2]};
        for (size_t i = 0; i < data[pos + 3]; ++i) {
            noise = noise * 1103515245u + 12345u;
            // Now and then zeros, so that contents hold start-code-like runs.
            u.bytes.push_back((noise >> 24) < 40 ? 0 : (noise >> 24) < 50 ? 1 : static_cast<uint8_t>(noise >> 16));
        }
        u.mode = (ctl >> 1) & 3;
        u.chunk = static_cast<size_t>(ctl >> 3) + 1;
        if (u.mode == 1 && u.bytes.size() < 3) u.mode = 0;  // fragments carry content
        aus.back().push_back(std::move(u));
        if (ctl & 1) aus.emplace_back();
    }
    if (aus.back().empty()) aus.pop_back();
    if (aus.empty()) return;

    Bytes stream;
    uint16_t seq = static_cast<uint16_t>(data[0] << 8);
    uint32_t ts = 0xFFFFF000u;
    std::vector<std::string> want;
    for (const std::vector<Unit> &au : aus) {
        std::string frame;
        bool inserted = false;
        std::vector<Bytes> payloads;
        for (size_t i = 0; i < au.size(); ++i) {
            const Unit &u = au[i];
            const uint8_t type = (u.bytes[0] >> 1) & 0x3f;
            if (type >= 16 && type <= 23 && !inserted) {
                frame += kCode;
                inserted = true;
            }
            frame.append("\0\0\0\1", 4).append(u.bytes.begin(), u.bytes.end());
            if (u.mode == 1) {
                for (size_t at = 2; at < u.bytes.size(); at += u.chunk) {
                    size_t end = std::min(u.bytes.size(), at + u.chunk);
                    Bytes p = {static_cast<uint8_t>((u.bytes[0] & 0x81) | (49 << 1)), u.bytes[1],
                               static_cast<uint8_t>(type | (at == 2 ? 0x80 : 0) | (end == u.bytes.size() ? 0x40 : 0))};
                    p.insert(p.end(), u.bytes.begin() + static_cast<long>(at), u.bytes.begin() + static_cast<long>(end));
                    payloads.push_back(std::move(p));
                }
            } else if (u.mode == 2) {
                Bytes p = {48 << 1, 1};
                for (; i < au.size() && au[i].mode == 2; ++i) {
                    const Bytes &b = au[i].bytes;
                    if (&au[i] != &u && p.size() + 2 + b.size() > 60000) break;  // room in one packet
                    if (&au[i] != &u) {
                        const uint8_t t = (b[0] >> 1) & 0x3f;
                        if (t >= 16 && t <= 23 && !inserted) {
                            frame += kCode;
                            inserted = true;
                        }
                        frame.append("\0\0\0\1", 4).append(b.begin(), b.end());
                    }
                    p.push_back(static_cast<uint8_t>(b.size() >> 8));
                    p.push_back(static_cast<uint8_t>(b.size()));
                    p.insert(p.end(), b.begin(), b.end());
                }
                --i;
                payloads.push_back(std::move(p));
            } else {
                payloads.push_back(u.bytes);
            }
        }
        for (size_t k = 0; k < payloads.size(); ++k)
            packet(stream, seq++, ts, 7, k + 1 == payloads.size(), payloads[k].data(), payloads[k].size());
        ts += 3600;
        want.push_back(std::move(frame));
    }
    const uint8_t last[] = {0x02, 0x01, 0xaa};  // starts an access unit that never ends
    packet(stream, seq++, ts, 7, false, last, sizeof last);

    for (size_t pieces : {size_t(0), size_t(5)}) {
        Outcome got = run(stream, kCode, data, std::min<size_t>(size, 8), pieces, pieces != 0);
        check(got.result == 0, "a clean stream does not fail");
        check(got.frames == want, "every access unit comes out as it went in");
        for (size_t i = 0; i < got.indexes.size(); ++i) check(got.indexes[i] == i, "frame indexes count from 0");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] { return freopen("/dev/null", "w", stdout) != nullptr; }();
    (void)quiet;
    if (size < 2) return 0;
    if (data[0] & 1) accessUnits(data, size);
    else arbitraryPackets(data, size);
    return 0;
}
