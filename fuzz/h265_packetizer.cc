// Fuzzes the server's H.265 packetizer. The first input byte is the track, the rest the Annex B
// data. Checked: packets are '$'-framed RTP of the track within kPacketSize, numbered on from
// the clock's sequence; the first alone carries the trailer as padding, the last alone the
// marker; read back by the payload format's rules (single units, fragments from S to E with
// the unit header rebuilt) they give exactly the input's NAL units, in order, but for those
// shorter than their header or of the format's own types (48, 49, 50); nothing is made when
// no unit is left.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz/check.hpp"
#include "media/h264_units.hpp"
#include "rtsp/frame_trailer.hpp"
#include "serve/rtsp_packetizer.hpp"

using kxfuzz::check;
namespace rs = kx::rtspserve;

namespace {

// One packet's RTP payload (padding removed) appended to the units being rebuilt.
void readPayload(const uint8_t *p, size_t n, std::vector<std::string> &units, std::string &open) {
    check(n >= 2, "a payload shorter than its header");
    const unsigned type = (p[0] >> 1) & 0x3f;
    check(type != 48 && type != 50, "an aggregation or PACI packet");
    if (type != 49) {
        check(open.empty(), "a whole unit inside a fragmented one");
        units.emplace_back(reinterpret_cast<const char *>(p), n);
        return;
    }
    check(n > 3, "a fragment without payload");
    const uint8_t fu = p[2];
    const bool start = fu & 0x80;
    check(start == open.empty(), "a fragment out of its run");
    check(open.empty() || (fu & 0x3f) == ((static_cast<uint8_t>(open[0]) >> 1) & 0x3f), "a fragment's type changed");
    if (start) {
        open.push_back(static_cast<char>((p[0] & 0x81) | ((fu & 0x3f) << 1)));
        open.push_back(static_cast<char>(p[1]));
    }
    open.append(reinterpret_cast<const char *>(p) + 3, n - 3);
    if (fu & 0x40) {
        units.push_back(open);
        open.clear();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const uint8_t track = data[0] & 31;
    ++data;
    --size;

    std::vector<std::string> expected;
    if (size >= 4)
        kx::h264::forEachUnit(data, size, [&](const uint8_t *u, size_t n) {
            const unsigned type = (u[0] >> 1) & 0x3f;
            if (n >= 2 && (type < 48 || type > 50)) expected.emplace_back(reinterpret_cast<const char *>(u), n);
        });

    rs::TrackClock clock;
    for (int i = 0; i < 7; ++i) clock.takeSeq();
    const uint16_t seq = clock.seq();
    const kx::rtsp::FrameTrailer trailer{0.04, 12345, 1, 3, 320, 240, 25.0f};
    rs::Packets out;
    const bool made = rs::packetizeH265(data, size, track, clock, 25.0, 0.04, trailer, &out);
    check(made == !expected.empty(), "packets made without a unit, or none with one");
    if (!made) {
        check(out.count == 0 && out.bytes.empty(), "bytes left from a refused unit");
        return 0;
    }
    check(out.firstSeq == seq && clock.seq() == static_cast<uint16_t>(seq + out.count), "sequence numbers");

    std::vector<std::string> units;
    std::string open;
    const uint8_t *b = reinterpret_cast<const uint8_t *>(out.bytes.data());
    size_t at = 0;
    uint32_t n = 0;
    while (at < out.bytes.size()) {
        check(out.bytes.size() - at >= 16, "a packet shorter than its header");
        const size_t len = (static_cast<size_t>(b[at + 2]) << 8) | b[at + 3];
        check(b[at] == '$' && b[at + 1] == 2 * track, "interleaved framing");
        check(len + 4 <= rs::kPacketSize && at + 4 + len <= out.bytes.size() && len > 12, "packet size");
        const uint8_t *rtp = b + at + 4;
        const bool last = at + 4 + len == out.bytes.size();
        check(((rtp[1] & 0x80) != 0) == last, "marker not on the last packet alone");
        check((rtp[1] & 0x7f) == rs::kPayloadType, "payload type");
        check(((rtp[2] << 8) | rtp[3]) == static_cast<uint16_t>(seq + n), "packet numbering");
        check(static_cast<uint32_t>(rtp[4] << 24 | rtp[5] << 16 | rtp[6] << 8 | rtp[7]) == out.rtpTime, "timestamp");
        size_t payload = len - 12;
        const bool padded = rtp[0] & 0x20;
        check(padded == (n == 0), "trailer not on the first packet alone");
        if (padded) {
            const size_t pad = rtp[len - 1];
            kx::rtsp::FrameTrailer t;
            check(pad == kx::rtsp::kFrameTrailerSize && pad < payload &&
                      kx::rtsp::decodeFrameTrailer(rtp + len - pad, pad, &t) && t.frameIndex == 12345,
                  "the trailer");
            payload -= pad;
        }
        readPayload(rtp + 12, payload, units, open);
        at += 4 + len;
        ++n;
    }
    check(n == out.count, "packet count");
    check(open.empty(), "a fragmented unit without its end");
    check(units == expected, "the units read back differ from the input's");
    return 0;
}
