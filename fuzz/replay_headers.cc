// Fuzzes the replay requests and packets: the input is a request's header lines (method,
// CSeq and any headers), parsed for its replay (Require, Scale, Frames, Rate-Control, Range)
// and sent as the PLAY of a demand session, first while the session waits, then while it plays;
// its bytes also make a frame packetized with the replay extension. A replay is within its
// bounds, a clock range reads back from its text, every answer is a whole RTSP answer that
// carries no byte of the input outside visible ASCII, and packets keep their size and flags.
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "fuzz/check.hpp"
#include "rtsp/frame_trailer.hpp"
#include "serve/rtsp_packetizer.hpp"
#include "serve/rtsp_protocol.hpp"

using namespace kx::rtspserve;
using kxfuzz::check;

namespace {

// 2208988800 seconds is the offset of the NTP era from the Unix epoch, so clock times are held
// from 1900 up to, but not including, the year 10000.
constexpr double kFirstClock = -2208988800.0;  // 1900-01-01
constexpr double kLastClock = 253402300800.0;  // 10000-01-01

// Every request resolves to a demand target pointing at the resolver's own item, so DESCRIBE,
// SETUP and PLAY all reach one demand session.
struct DemandResolver : Resolver {
    int item = 0;
    Target resolve(const Request &) override { return {Target::demand, &item, 0}; }
};

// NaN marks an absent time and passes; any other value must be finite and in [low, high), so
// within(1, 0, 1) is false.
bool within(double t, double low, double high) { return isnan(t) || (isfinite(t) && t >= low && t < high); }

void checkReplay(const ReplayAsk &ask) {
    const Replay &r = ask.replay;
    // Only the magnitude is bounded, so a negative scale within the bounds passes.
    check(isfinite(r.scale) && fabs(r.scale) >= kMinScale && fabs(r.scale) <= kMaxScale, "scale out of bounds");
    check(isfinite(r.intraInterval) && r.intraInterval >= 0.0 && r.intraInterval < 1e7, "intra interval");
    switch (r.range) {
    case Replay::Range::none:
        check(isnan(r.start) && isnan(r.end), "times without a range");
        break;
    case Replay::Range::npt:
        // The upper bound is exclusive, so adding one lets exactly 1e12 seconds pass.
        check(within(r.start, 0.0, 1e12 + 1) && within(r.end, 0.0, 1e12 + 1), "npt time");
        check(!isnan(r.start) || !isnan(r.end), "an npt range of nothing");
        break;
    case Replay::Range::clock: {
        check(within(r.start, kFirstClock, kLastClock) && within(r.end, kFirstClock, kLastClock), "clock time");
        check(!isnan(r.start) || !isnan(r.end), "a clock range of nothing");
        // The text of a clock range reads back to the millisecond.
        Replay back;
        // With only an end given, the end is used as the start too, so the text still has a start:
        // start NaN, end 100 becomes clockRange(100, 100).
        const double start = isnan(r.start) ? r.end : r.start;
        check(parseReplayRange(clockRange(start, r.end), &back) && back.range == Replay::Range::clock,
              "a clock range's text");
        // A tolerance of half a millisecond, since the text keeps times to the millisecond.
        check(fabs(back.start - start) <= 0.0005, "clock start read back");
        check(isnan(r.end) == isnan(back.end) && (isnan(r.end) || fabs(back.end - r.end) <= 0.0005),
              "clock end read back");
        break;
    }
    }
    // Any must be set when scale, frames, rate control or a clock range was asked for; an npt
    // range alone may leave it clear.
    check(ask.any || (!ask.scale && !ask.frames && !ask.rateControl && r.range != Replay::Range::clock), "any");
}

// An empty answer passes, as a PLAY held for its first frame gives none.
void checkAnswer(const std::string &a) {
    if (a.empty()) return;
    check(a.compare(0, 9, "RTSP/1.0 ") == 0, "answer is not RTSP");
    check(a.size() >= 4 && a.compare(a.size() - 4, 4, "\r\n\r\n") == 0, "answer not ended");
    // With the check above this allows no body and no empty header line, so no header value can
    // split the answer in two.
    check(a.find("\r\n\r\n") == a.size() - 4, "an empty line inside the answer");
    for (char c : a) check(c == '\r' || c == '\n' || (c >= ' ' && c < 0x7F), "a byte outside visible ASCII");
    const size_t range = a.find("\r\nRange: clock=");
    if (range != std::string::npos) {
        Replay back;
        // Offset 9 skips "\r\nRange: " so the text starts at "clock="; it ends at the next line
        // break, searched from past the leading CRLF.
        check(parseReplayRange(a.substr(range + 9, a.find("\r\n", range + 2) - range - 9), &back) &&
                  back.range == Replay::Range::clock && isfinite(back.start),
              "the answer's clock range");
    }
}

// The first 12 bytes fill the replay stamp and the rest is the frame's payload.
void fuzzPackets(const uint8_t *data, size_t size) {
    if (size < 12) return;
    ReplayStamp stamp;
    stamp.extension = true;
    int64_t raw;
    memcpy(&raw, data, sizeof raw);
    // Bit 0 of byte 8 decides whether there is a clock; the raw value is read as seconds in 16.16
    // fixed point, so 65536 gives 1.0.
    stamp.clock = (data[8] & 1) ? static_cast<double>(raw) / 65536.0 : NAN;
    stamp.utc = static_cast<double>(raw >> 20);
    stamp.cleanPoint = data[9] & 1;
    stamp.discontinuity = data[9] & 2;
    stamp.endOfSection = data[9] & 4;
    stamp.cseq = data[10];
    // A multiple of 8000 from the low four bits, from 0 to 120000.
    stamp.rate = 8000u * (data[11] & 15);
    TrackClock clock;
    Packets p;
    kx::rtsp::FrameTrailer trailer{1.0, 7, 1, 3, 320, 240, 25.0f};
    const bool hevc = data[11] & 16;
    const bool made = (hevc ? packetizeH265 : packetizeH264)(data + 12, size - 12, 0, clock, 25.0, 1.0, trailer, &p,
                                                             false, &stamp);
    if (made) {
        uint32_t n = 0;
        // Each packet has a 4-byte prefix whose bytes 2 and 3 give its length, as in RTSP
        // interleaved framing, then the 12-byte RTP header, so the extension starts at offset 16.
        for (size_t at = 0; at < p.bytes.size(); ++n) {
            check(at + 4 + 12 + kReplayExtensionSize <= p.bytes.size(), "a packet cut short");
            const size_t len = (static_cast<uint8_t>(p.bytes[at + 2]) << 8) | static_cast<uint8_t>(p.bytes[at + 3]);
            const bool first = at == 0, last = at + 4 + len == p.bytes.size();
            check(len + 4 <= kPacketSize, "a packet beyond kPacketSize");
            // In the RTP header's first byte 0x20 is the padding bit and 0x10 the extension bit:
            // the first packet has both, later ones only the extension.
            check((static_cast<uint8_t>(p.bytes[at + 4]) & 0x30) == (first ? 0x30 : 0x10), "X and P bits");
            // Profile 0xABAC with a length of 3 words; the flags byte sits 8 bytes into the
            // extension's body, followed by the CSeq and two zeros.
            check(static_cast<uint8_t>(p.bytes[at + 16]) == 0xAB && static_cast<uint8_t>(p.bytes[at + 17]) == 0xAC &&
                      p.bytes[at + 18] == 0 && p.bytes[at + 19] == 3,
                  "extension header");
            const uint8_t flags = static_cast<uint8_t>(p.bytes[at + 28]);
            // Clean point goes on every packet, end of section only on the last and discontinuity
            // only on the first.
            check(flags == ((stamp.cleanPoint ? kCleanPoint : 0) | (last && stamp.endOfSection ? kEndOfSection : 0) |
                            (first && stamp.discontinuity ? kDiscontinuity : 0)),
                  "extension flags");
            check(static_cast<uint8_t>(p.bytes[at + 29]) == stamp.cseq && p.bytes[at + 30] == 0 &&
                      p.bytes[at + 31] == 0,
                  "extension CSeq and zeros");
            at += 4 + len;
        }
        check(n == p.count, "packet count");
    }
    // The same payload as one AAC packet, which must carry the extension bit.
    if (packetizeAac(data + 12, size - 12, 1, clock, trailer, &p, &stamp))
        check(p.count == 1 && (static_cast<uint8_t>(p.bytes[4]) & 0x10), "an AAC packet with the extension");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 4096) return 0;
    const std::string headers(reinterpret_cast<const char *>(data), size);

    // The headers as a request of their own.
    Request r;
    // The input is read on its own first, then the same text becomes the PLAY's header lines.
    if (parseRequest(headers, headers.size(), &r) == kParsed) {
        ReplayAsk ask;
        const uint16_t status = replayAsk(r, &ask);
        check(status == 0 || status == 400, "refusal status");
        if (status == 0) checkReplay(ask);
        std::string unsupported;
        const bool supported = supportedOptions(r.require, &unsupported);
        check(!supported || unsupported.empty(), "supported with unsupported tags");
        check(unsupported.size() <= 258, "unsupported tags not cut");
        for (char c : unsupported) check(c >= ' ' && c < 0x7F, "a byte outside visible ASCII among the tags");
    }

    // As the PLAY of a demand session, waiting and then playing.
    DemandResolver resolver;
    Connection conn(0x0100007F, 40000, 8554);
    // Bit 0 of the first byte adds Require: onvif-replay to DESCRIBE, so the session's onvif mode
    // follows the input.
    const bool onvif = size > 0 && (data[0] & 1);
    const std::string require = onvif ? "Require: onvif-replay\r\n" : "";
    std::string m = "DESCRIBE rtsp://h/a.mkv RTSP/1.0\r\nCSeq: 1\r\n" + require + "\r\n";
    if (!conn.handle(m, m.size(), resolver).described) return 0;
    conn.describeAnswer("v=0\r\na=control:track0\r\n");
    // Bit 0 of the second byte gives the session a clock range, and bit 1 whether that range has
    // an end; otherwise it stays open.
    if (size > 1 && (data[1] & 1)) conn.setClockRange(1796913000.0, (data[1] & 2) ? 1796913060.0 : NAN);
    m = "SETUP rtsp://h/a.mkv/track0 RTSP/1.0\r\nCSeq: 2\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n\r\n";
    conn.handle(m, m.size(), resolver);
    check(conn.setupMask() == 1u, "set up");
    // The input follows CSeq: 3 as header lines, closed by an added empty line; an empty line
    // inside the input ends the headers earlier.
    const std::string play = "PLAY rtsp://h/a.mkv RTSP/1.0\r\nCSeq: 3\r\n" + headers + "\r\n\r\n";
    // Two rounds: the first PLAY reaches a waiting session, the second one that the first may have
    // set playing.
    for (int round = 0; round < 2; ++round) {
        Outcome o = conn.handle(play, play.size(), resolver);
        check(!o.close, "a PLAY closed the session");
        checkAnswer(o.reply);
        if (o.replaySet) {
            check(o.replay.onvif == conn.onvif() && o.replay.cseq == 3, "the session's replay");
            check(o.startTime == 0.0, "a replay's start as a start time");
        }
        // A started PLAY holds its answer until a frame arrives; offering a key frame must start
        // the play and release both the answer and that frame.
        if (o.play) {
            check(o.reply.empty(), "PLAY answered before its frames");
            const Offer offer = conn.offer({0, true, true, 2.5, 7, 90}, "K", 0, SIZE_MAX);
            check(offer == Offer::start, "the first key frame starts the play");
            std::string held;
            checkAnswer(conn.takeStart(&held));
            check(held == "K", "the held frame");
        }
    }
    fuzzPackets(data, size);
    return 0;
}
