// The RTSP client on H.265 streams. Against a scripted server on 127.0.0.1: a description with
// rtpmap H265/90000 makes the item an H.265 one (rtspClient_item_videoCodec_get inside the
// callback), its fragments, aggregation packets and single units become whole access units with
// VPS, SPS and PPS (described or learned in-band) in front of IRAP pictures; a description that
// announces decoding order numbers is refused before SETUP. Against GStreamer's RTSP server
// (rtph265pay) serving x265 clips: every access unit arrives, its NAL units those of the clip in
// order, with and without B-frames, aggregation and in-band parameter sets.
// KX_THREADED: also runs under ThreadSanitizer (the client thread against the test thread).
#include <pthread.h>

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kx/h264.h"
#include "kx/rtspclient.h"
#include "kx/string.h"
#include "tests/media/codec_clips.hpp"
#include "tests/support/rtsp_peer.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/support/stdout_capture.hpp"
#include "tests/support/wait.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
using Units = std::vector<Bytes>;
using Conn = kxtest::ScriptedPeer;
using Scripted = kxtest::ScriptedServer;
using kxtest::eventually;

const std::string kScript = KX_TEST_SOURCE_DIR "/tests/peers/rtsp_gst_server.py";
const std::string kWork = KX_TEST_BINARY_DIR "/rtsp-h265-test";

int unitType(const Bytes &u) { return (u[0] >> 1) & 0x3f; }
bool isParameterSetOrDelimiter(int type) { return type >= 32 && type <= 35; }
bool isIrap(int type) { return type >= 16 && type <= 23; }

// NAL units of Annex B data, start codes removed.
Units unitsOf(const std::vector<unsigned char> &d) {
    Units out;
    for (const kxtest::Nal &n : kxtest::split_annexb(d.data(), d.size()))
        out.emplace_back(d.begin() + static_cast<long>(n.offset), d.begin() + static_cast<long>(n.offset + n.size));
    return out;
}

Bytes annexB(const Units &units) {
    Bytes out;
    for (const Bytes &u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

std::string b64(const Bytes &b) {
    std::string out(4 * (b.size() / 3) + 8, '\0');
    long n = kx_String_buffer_encode_by_base64(out.data(), static_cast<uint32_t>(b.size()), b.data());
    out.resize(static_cast<size_t>(n));
    while (out.size() % 4) out += '=';
    return out;
}

// Frames and the codec the item reports while they are offered.
struct Sink {
    std::mutex m;
    std::vector<Bytes> frames;
    std::vector<uint32_t> indexes;
    std::vector<unsigned char> codecs;
    rtspClient_item *item = nullptr;
    size_t count() {
        std::lock_guard<std::mutex> l(m);
        return frames.size();
    }
};

signed char takeFrame(uint32_t *, unsigned char **buffer, uint32_t len, double, uint32_t index, signed char, float,
                      uint32_t, uint32_t, void *externP) {
    auto *s = static_cast<Sink *>(externP);
    std::lock_guard<std::mutex> l(s->m);
    s->frames.emplace_back(*buffer, *buffer + len);
    s->indexes.push_back(index);
    s->codecs.push_back(rtspClient_item_videoCodec_get(s->item));
    return 1;
}

// A running client service with short timers and one item (removed and deleted first).
struct Client {
    rtspClient *client;
    rtspClient_item *item = nullptr;
    Client() {
        client = rtspClient_new__IO("h265", nullptr, pthread_self(), nullptr);
        rtspClient_set_timers(client, 0.2, 2.0, 16.0);
        rtspClient_startThread(client, -1);
    }
    void add(const std::string &url, Sink *sink) {
        item = rtspClient_item_new_byURL__IO(url.c_str(), takeFrame, sink);
        ASSERT_NE(item, nullptr);
        sink->item = item;
        ASSERT_EQ(rtspClient_add_item__OI_2(client, item), 1);
    }
    ~Client() {
        if (item) rtspClient_item_delete__OI(item);
        rtspClient_stopThread(client);
        rtspClient_delete__OI(client);
    }
};

// ---- a scripted server ----

// An H.265 unit of size bytes: header (type, temporal id 0) and content.
Bytes hevc(uint8_t type, size_t size, uint8_t seed) {
    Bytes n = {static_cast<uint8_t>(type << 1), 1};
    for (size_t i = 2; i < size; ++i) n.push_back(static_cast<uint8_t>(seed * 31 + i * 7));
    return n;
}

const Bytes kVps = hevc(32, 24, 1), kSps = hevc(33, 42, 2), kPps = hevc(34, 7, 3);

std::string cseqOf(const std::string &req) {
    size_t at = req.find("CSeq: ");
    return at == std::string::npos ? "0" : req.substr(at + 6, req.find("\r\n", at) - at - 6);
}

std::string ok(const std::string &req, const std::string &extra = "", const std::string &body = "") {
    std::string s = "RTSP/1.0 200 OK\r\nCSeq: " + cseqOf(req) + "\r\n" + extra;
    if (!body.empty()) s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return s + "\r\n" + body;
}

// One interleaved RTP packet of the video track.
void packet(Bytes &out, uint16_t seq, uint32_t ts, bool marker, const Bytes &payload) {
    size_t len = 12 + payload.size();
    out.insert(out.end(), {'$', 0, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len), 0x80,
                           static_cast<uint8_t>((marker ? 0x80 : 0) | 96), static_cast<uint8_t>(seq >> 8),
                           static_cast<uint8_t>(seq)});
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(ts >> s));
    out.insert(out.end(), {9, 8, 7, 6});
    out.insert(out.end(), payload.begin(), payload.end());
}

// OPTIONS, DESCRIBE with the video section's format parameters fmtp, SETUP, PLAY; then the
// stream, and the connection stays open until the client leaves.
void session(Scripted &srv, Conn &c, const std::string &fmtp, const Bytes &stream) {
    const std::string sdp = "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=scripted\r\nt=0 0\r\n"
                            "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H265/90000\r\na=fmtp:96 " +
                            fmtp + "\r\na=control:track1\r\n";
    for (const char *method : {"OPTIONS", "DESCRIBE", "SETUP", "PLAY"}) {
        std::string req = c.message();
        if (req.empty()) return;
        srv.record(req);
        if (req.rfind(method, 0) != 0) return;
        std::string m = method;
        bool sent = c.send(m == "OPTIONS"    ? ok(req, "Public: OPTIONS, DESCRIBE, SETUP, PLAY\r\n")
                           : m == "DESCRIBE" ? ok(req, "Content-Type: application/sdp\r\n", sdp)
                           : m == "SETUP"    ? ok(req, "Session: 77;timeout=60\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n")
                                             : ok(req, "Session: 77\r\n"));
        if (!sent) return;
    }
    if (c.sendBytes(stream.data(), stream.size())) c.closedByPeer(20.0);
}

TEST(RtspClientH265, ScriptedStreamsBecomeAccessUnits) {
    const Bytes idr = hevc(19, 3000, 4), cra = hevc(21, 1200, 5), sei = hevc(39, 15, 6);
    const Bytes trail = hevc(1, 700, 7), trail2 = hevc(1, 300, 8);
    const Bytes code = annexB({kVps, kSps, kPps});
    const std::string sprop = "sprop-vps=" + b64(kVps) + ";sprop-sps=" + b64(kSps) + ";sprop-pps=" + b64(kPps);
    auto ap = [](const Units &units) {
        Bytes p = {48 << 1, 1};
        for (const Bytes &u : units) {
            p.push_back(static_cast<uint8_t>(u.size() >> 8));
            p.push_back(static_cast<uint8_t>(u.size()));
            p.insert(p.end(), u.begin(), u.end());
        }
        return p;
    };
    // IRAP pictures in fragments of 1000 content bytes.
    auto fragments = [](const Bytes &u) {
        Units out;
        for (size_t at = 2; at < u.size(); at += 1000) {
            size_t end = std::min(u.size(), at + 1000);
            Bytes p = {static_cast<uint8_t>(49 << 1), u[1],
                       static_cast<uint8_t>(unitType(u) | (at == 2 ? 0x80 : 0) | (end == u.size() ? 0x40 : 0))};
            p.insert(p.end(), u.begin() + static_cast<long>(at), u.begin() + static_cast<long>(end));
            out.push_back(p);
        }
        return out;
    };
    struct Case {
        const char *name;
        std::string fmtp;
        bool inBand;  // VPS, SPS and PPS in an aggregation packet in front of the first picture
    } cases[] = {
        {"parameter sets described", "profile-id=1;" + sprop, false},
        {"parameter sets in-band only", "profile-id=1", true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        kxtest::CaptureShownOnFailure quiet;
        // Access units, each ending at its marker: IDR (fragments), SEI and a slice (aggregated),
        // CRA (fragments), two slices (single units).
        std::vector<Units> payloads = {fragments(idr), {ap({sei, trail})}, fragments(cra), {trail, trail2}};
        if (k.inBand) payloads[0].insert(payloads[0].begin(), ap({kVps, kSps, kPps}));
        const std::vector<Units> want = {{kVps, kSps, kPps, idr}, {sei, trail}, {kVps, kSps, kPps, cra}, {trail, trail2}};
        Bytes stream;
        uint16_t seq = 500;
        for (size_t f = 0; f < payloads.size(); ++f)
            for (size_t i = 0; i < payloads[f].size(); ++i)
                packet(stream, seq++, static_cast<uint32_t>(f * 3600), i + 1 == payloads[f].size(), payloads[f][i]);
        Scripted srv([&](Conn &c) { session(srv, c, k.fmtp, stream); });
        Sink sink;
        Client cl;
        cl.add("rtsp://127.0.0.1:" + std::to_string(srv.port()) + "/h265", &sink);
        ASSERT_TRUE(eventually([&] { return sink.count() >= want.size(); }));
        ASSERT_EQ(rtspClient_remove_item__IO_2(cl.client, cl.item), 1);  // its fields are ours again
        std::lock_guard<std::mutex> l(sink.m);
        ASSERT_EQ(sink.frames.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(sink.frames[i], annexB(want[i])) << "frame " << i;
            EXPECT_EQ(sink.indexes[i], i);
            EXPECT_EQ(sink.codecs[i], VIDEO_CODEC_H265) << "frame " << i;
        }
        ASSERT_NE(cl.item->videoCode, nullptr);
        EXPECT_EQ(Bytes(cl.item->videoCode->buffer, cl.item->videoCode->buffer + cl.item->videoCode->lenth), code);
        EXPECT_EQ(srv.connections(), 1);
    }
}

// DONL fields would be taken for unit content: the description that announces them is refused
// with a record saying why, before any SETUP, and the item tries again later.
TEST(RtspClientH265, DecodingOrderNumbersAreRefused) {
    kxtest::StdoutCapture log;
    const std::string fmtp = "sprop-max-don-diff=2;sprop-vps=" + b64(kVps) + ";sprop-sps=" + b64(kSps) +
                             ";sprop-pps=" + b64(kPps);
    Scripted srv([&](Conn &c) { session(srv, c, fmtp, Bytes()); });
    Sink sink;
    {
        Client cl;
        cl.add("rtsp://127.0.0.1:" + std::to_string(srv.port()) + "/h265", &sink);
        EXPECT_TRUE(eventually([&] { return srv.connections() >= 2; }));
    }
    EXPECT_EQ(sink.count(), 0u);
    EXPECT_TRUE(srv.sawRequest("DESCRIBE"));
    EXPECT_FALSE(srv.sawRequest("SETUP"));
    EXPECT_NE(kxtest::strip_colours(log.text()).find("decoding order numbers (sprop-max-don-diff), which are not supported"),
              std::string::npos);
}

// ---- GStreamer's RTSP server ----

// x265 clips of 50 pictures (320x240, 25 frames/s, a key frame every 25, no SEI of the
// encoder's own): Matroska and Annex B, made once.
kxclip::Clip clip(const char *name, const char *x265) {
    return kxclip::make(kWork, name, "-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 50",
                        std::string("-c:v libx265 -pix_fmt yuv420p -x265-params ") + x265 + ":info=0:log-level=error",
                        true);
}

// The access units of a clip's Annex B stream, in decoding order, without parameter sets and
// delimiters.
std::vector<Units> clipUnits(const std::string &stream) {
    const std::vector<uint8_t> es = kxtest::read_file_bytes(stream);
    std::vector<Units> aus;
    for (const auto &[offset, length] : kxclip::split_units(es, true)) {
        aus.emplace_back();
        for (const Bytes &u : unitsOf(std::vector<unsigned char>(es.begin() + static_cast<long>(offset),
                                                                 es.begin() + static_cast<long>(offset + length))))
            if (!isParameterSetOrDelimiter(unitType(u))) aus.back().push_back(u);
    }
    return aus;
}

TEST(RtspClientH265Live, ClipsArriveUnitForUnit) {
    std::string why = kxtest::gst_peer_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    struct Case {
        const char *name;
        const char *x265;
        bool annexB;  // the Annex B stream is served, else the Matroska file
        std::vector<std::string> args;
    } cases[] = {
        {"Annex B file, parameter sets in the description", "keyint=25:min-keyint=25:bframes=0", true, {}},
        {"Matroska with B-frames, in-band parameter sets, aggregation",
         "keyint=25:min-keyint=25:bframes=3:open-gop=0", false, {"--codec", "h265", "--params", "inband", "--aggregate"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        kxtest::CaptureShownOnFailure quiet;
        const kxclip::Clip c = clip(k.annexB ? "bf0" : "bf3", k.x265);
        ASSERT_FALSE(c.stream.empty()) << "cannot make the clip with ffmpeg";
        const std::vector<Units> reference = clipUnits(c.stream);
        ASSERT_EQ(reference.size(), 50u) << "the clip itself";

        kxtest::RtspPeer peer;
        std::vector<std::string> args = {"--source", "file", "--clip", k.annexB ? c.stream : c.container,
                                         "--lifetime", "60"};
        args.insert(args.end(), k.args.begin(), k.args.end());
        std::string error;
        ASSERT_TRUE(peer.start(kScript, args, &error)) << error;
        Sink sink;
        Client cl;
        cl.add(peer.url(), &sink);
        // The clip plays once in 2 s; its last access unit ends at its marker.
        EXPECT_TRUE(eventually([&] { return sink.count() >= reference.size(); }, std::chrono::seconds(20)))
            << "only " << sink.count() << " frames";
        ASSERT_EQ(rtspClient_remove_item__IO_2(cl.client, cl.item), 1);
        peer.stop();

        std::lock_guard<std::mutex> l(sink.m);
        ASSERT_EQ(sink.frames.size(), reference.size());
        for (size_t i = 0; i < reference.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            ASSERT_EQ(sink.indexes[i], i);
            ASSERT_EQ(sink.codecs[i], VIDEO_CODEC_H265);
            Units got;
            int sets = 0;  // bit t - 32: a parameter set of type t came before
            bool irapSeen = false;
            for (const Bytes &u : unitsOf(sink.frames[i])) {
                const int t = unitType(u);
                ASSERT_EQ(u[0] & 0x80, 0) << "a unit with the forbidden bit";
                if (isIrap(t) && !irapSeen) {
                    irapSeen = true;
                    EXPECT_EQ(sets, 7) << "an IRAP picture without VPS, SPS and PPS in front";
                }
                if (t >= 32 && t <= 34) sets |= 1 << (t - 32);
                if (!isParameterSetOrDelimiter(t)) got.push_back(u);
            }
            ASSERT_EQ(got, reference[i]) << "differs from the clip's access unit";
        }
    }
}

}  // namespace
