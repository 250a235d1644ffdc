// The Low-Latency HLS engine of a live path, fed a real clip (64x64 H.264 with two B-frames, a
// key frame a second, AAC beside it) at its own times: segment and part cuts, the playlist's
// tags read back, blocking reload and resource answers, the window's bounds, the end, restarts,
// and ffmpeg playing the written playlist picture for picture.
#include "serve/hls_live.hpp"

#include <math.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "container/aac.hpp"
#include "kx/h264.h"
#include "tests/support/media_tools.hpp"

namespace {

using namespace kx::hls;

constexpr double kWallBase = 1700000000.0;  // 2023-11-14T22:13:20Z

struct ClipFrame {
    std::string data;
    double pts = 0;
    bool key = false;
};

struct Clip {
    std::string path;
    std::vector<ClipFrame> video;  // decode order
    std::vector<ClipFrame> audio;  // ADTS frames, header on
    uint32_t sampleRate = 0;
    uint8_t channels = 0;
};

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Packet times and flags of one stream of input, in file order: "pts,flags".
std::vector<std::pair<double, bool>> packetTimes(const std::string &input, const std::string &stream) {
    std::vector<std::pair<double, bool>> out;
    for (const std::string &l :
         lines(kxtest::tool_output({"/usr/bin/ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                                    "packet=pts_time,flags", "-of", "csv=p=0", input}))) {
        const size_t comma = l.find(',');
        if (comma == std::string::npos) continue;
        out.emplace_back(atof(l.substr(0, comma).c_str()), l.find('K', comma) != std::string::npos);
    }
    return out;
}

// A clip of size and length made once with ffmpeg and taken apart into frames.
Clip makeClip(const std::string &name, const std::string &size, double seconds) {
    Clip c;
    const std::string dir = KX_TEST_BINARY_DIR "/peers/hls_live";
    c.path = dir + "/" + name + ".mp4";
    if (!kxtest::ffmpeg_once(c.path, {"-f",
                                      "lavfi",
                                      "-i",
                                      "testsrc=size=" + size + ":rate=25",
                                      "-f",
                                      "lavfi",
                                      "-i",
                                      "sine=frequency=440:sample_rate=48000",
                                      "-t",
                                      std::to_string(seconds),
                                      "-c:v",
                                      "libx264",
                                      "-bf",
                                      "2",
                                      "-g",
                                      "25",
                                      "-sc_threshold",
                                      "0",
                                      "-pix_fmt",
                                      "yuv420p",
                                      "-c:a",
                                      "aac",
                                      "-b:a",
                                      "64k",
                                      "-ac",
                                      "1"}))
        return c;
    auto packets = kxtest::packets_of(c.path, dir + "/" + name + "_packets");
    auto times = packetTimes(c.path, "v:0");
    if (packets.size() != times.size()) return Clip{};
    for (size_t i = 0; i < packets.size(); ++i)
        c.video.push_back({std::string(packets[i].begin(), packets[i].end()), times[i].first, times[i].second});
    const std::string adts = dir + "/" + name + ".aac";
    if (!kxtest::ffmpeg_once(adts, {"-i", c.path, "-vn", "-c:a", "copy", "-f", "adts"})) return Clip{};
    auto bytes = kxtest::read_file_bytes(adts);
    auto atimes = packetTimes(c.path, "a:0");
    kx::ByteReader r(bytes.data(), bytes.size());
    for (size_t i = 0;; ++i) {
        const uint8_t *start = r.cur();
        kx::aac::AdtsHeader h;
        const uint8_t *payload = nullptr;
        if (kx::aac::adtsNext(r, &h, &payload) != kx::aac::kAdtsOk || i >= atimes.size()) break;
        c.audio.push_back({std::string(reinterpret_cast<const char *>(start), h.frameLength), atimes[i].first, false});
        c.sampleRate = h.sampleRate;
        c.channels = h.channels;
    }
    if (c.audio.size() != atimes.size()) return Clip{};
    return c;
}

const Clip &clip() {
    static const Clip c = makeClip("clip64", "64x64", 4.0);
    return c;
}

// Feeds video frames [from, to) of c with the audio of their time, the clock shifted by shift
// seconds: each picture, then the audio up to the latest presentation time so far (the last
// picture's period included at the end). The number of frames fed.
size_t feed(Live &live, const Clip &c, size_t from, size_t to, double shift = 0) {
    size_t a = 0, fed = 0;
    to = std::min(to, c.video.size());
    if (from >= to) return 0;
    while (a < c.audio.size() && c.audio[a].pts < c.video[from].pts) ++a;
    double latest = c.video[from].pts;
    for (size_t i = from; i < to; ++i) {
        Frame f;
        f.codec = VIDEO_CODEC_H264;
        f.key = c.video[i].key;
        f.pts = c.video[i].pts + shift;
        f.wallClock = kWallBase + f.pts;
        f.data = c.video[i].data;
        live.add(f);
        ++fed;
        latest = std::max(latest, c.video[i].pts);
        const double upTo = i + 1 == to ? latest + 0.04 : latest;
        for (; a < c.audio.size() && c.audio[a].pts < upTo; ++a) {
            Frame s;
            s.audio = true;
            s.sampleRate = c.sampleRate;
            s.channels = c.channels;
            s.pts = c.audio[a].pts + shift;
            s.wallClock = kWallBase + s.pts;
            s.data = c.audio[a].data;
            live.add(s);
            ++fed;
        }
    }
    return fed;
}

// A media playlist read back.
struct PartLine {
    double duration = 0;
    std::string uri;
    bool independent = false;
};
struct SegmentLine {
    double duration = 0;
    std::string uri, dateTime;
    bool discontinuity = false;
    std::vector<PartLine> parts;
};
struct Playlist {
    std::map<std::string, std::string> tags;  // tag name -> value, for tags that occur once
    std::vector<SegmentLine> segments;
    SegmentLine current;  // the parts after the last segment
    std::string hint;
    bool endList = false;
};

std::string attribute(const std::string &list, const std::string &name) {
    const size_t at = list.find(name + "=");
    if (at == std::string::npos) return "";
    size_t from = at + name.size() + 1, to;
    if (list[from] == '"') {
        to = list.find('"', from + 1);
        return list.substr(from + 1, to - from - 1);
    }
    to = list.find(',', from);
    return list.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

Playlist parse(const std::string &text) {
    Playlist p;
    SegmentLine next;
    bool inf = false;
    for (const std::string &l : lines(text)) {
        const size_t colon = l.find(':');
        const std::string tag = l.substr(0, colon), value = colon == std::string::npos ? "" : l.substr(colon + 1);
        if (tag == "#EXT-X-PART") {
            next.parts.push_back({atof(attribute(value, "DURATION").c_str()), attribute(value, "URI"),
                                  attribute(value, "INDEPENDENT") == "YES"});
        } else if (tag == "#EXT-X-PROGRAM-DATE-TIME") {
            next.dateTime = value;
        } else if (tag == "#EXT-X-DISCONTINUITY") {
            next.discontinuity = true;
        } else if (tag == "#EXTINF") {
            next.duration = atof(value.c_str());
            inf = true;
        } else if (tag == "#EXT-X-PRELOAD-HINT") {
            p.hint = attribute(value, "URI");
        } else if (tag == "#EXT-X-ENDLIST") {
            p.endList = true;
        } else if (!l.empty() && l[0] != '#' && inf) {
            next.uri = l;
            p.segments.push_back(next);
            next = SegmentLine{};
            inf = false;
        } else if (!l.empty() && l[0] == '#') {
            p.tags[tag] = value;
        }
    }
    p.current = next;
    return p;
}

Playlist playlistOf(const Live &live) {
    Reply r = live.get("stream.m3u8", "");
    EXPECT_EQ(r.kind, Reply::ready);
    return r.kind == Reply::ready ? parse(*r.body) : Playlist{};
}

std::string bodyOf(const Live &live, const std::string &name) {
    Reply r = live.get(name, "");
    return r.kind == Reply::ready ? *r.body : std::string();
}

class HlsLive : public ::testing::Test {
  protected:
    void SetUp() override {
        if (clip().video.size() < 90 || clip().audio.empty()) GTEST_SKIP() << "ffmpeg could not make the clip";
    }
};

// Segments begin at key frames and last about the target, parts never pass the part target and
// make up their segment byte for byte, the tags say what the stream is.
TEST_F(HlsLive, CutsAndTags) {
    struct Case {
        double segment, part;
        size_t segments;
    };
    for (const Case &c : {Case{2.0, 0.25, 2}, Case{1.0, 0.5, 4}, Case{1.5, 0.1, 2}, Case{0.5, 0.2, 4}}) {
        SCOPED_TRACE(testing::Message() << "segment " << c.segment << " part " << c.part);
        Live live(Settings{c.segment, c.part, 10});
        const size_t fed = feed(live, clip(), 0, clip().video.size());
        live.end();
        Playlist p = playlistOf(live);
        EXPECT_EQ(p.tags["#EXT-X-VERSION"], "9");
        EXPECT_EQ(p.tags["#EXT-X-MAP"], "URI=\"init.mp4\"");
        EXPECT_EQ(p.tags["#EXT-X-MEDIA-SEQUENCE"], "0");
        EXPECT_EQ(attribute(p.tags["#EXT-X-SERVER-CONTROL"], "CAN-BLOCK-RELOAD"), "YES");
        const double partTarget = atof(attribute(p.tags["#EXT-X-PART-INF"], "PART-TARGET").c_str());
        EXPECT_NEAR(partTarget, c.part, 1e-9);
        EXPECT_GE(atof(attribute(p.tags["#EXT-X-SERVER-CONTROL"], "PART-HOLD-BACK").c_str()), 3 * partTarget - 1e-9);
        EXPECT_TRUE(p.endList);
        EXPECT_TRUE(p.hint.empty());
        ASSERT_EQ(p.segments.size(), c.segments);
        const double target = atof(p.tags["#EXT-X-TARGETDURATION"].c_str());
        double clock = kWallBase + clip().video[0].pts;
        for (size_t s = 0; s < p.segments.size(); ++s) {
            const SegmentLine &seg = p.segments[s];
            SCOPED_TRACE(seg.uri);
            EXPECT_EQ(seg.uri, "seg" + std::to_string(s) + ".m4s");
            EXPECT_LE(lround(seg.duration), target);
            // Every segment but the last ends at a key frame at or past the target.
            if (s + 1 < p.segments.size()) {
                EXPECT_NEAR(seg.duration, ceil(c.segment - 1e-9), 0.001);
            }
            // The date of each segment is its first picture's wall clock.
            time_t whole = static_cast<time_t>(floor(clock + 0.0005));
            struct tm t {};
            gmtime_r(&whole, &t);
            char want[64];
            snprintf(want, sizeof want, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900, t.tm_mon + 1,
                     t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(lround((clock - whole) * 1000)) % 1000);
            EXPECT_EQ(seg.dateTime, want);
            clock += seg.duration;
            // The parts: listed for the segments that end within three target durations of
            // the end, within the part target, together the segment.
            double after = 0;
            for (size_t later = s + 1; later < p.segments.size(); ++later) after += p.segments[later].duration;
            if (after >= 3 * target) {
                EXPECT_TRUE(seg.parts.empty());
                continue;
            }
            ASSERT_FALSE(seg.parts.empty());
            EXPECT_TRUE(seg.parts[0].independent);
            double sum = 0;
            std::string joined;
            for (size_t i = 0; i < seg.parts.size(); ++i) {
                EXPECT_EQ(seg.parts[i].uri, "part" + std::to_string(s) + "." + std::to_string(i) + ".m4s");
                EXPECT_LE(seg.parts[i].duration, partTarget + 1e-9);
                EXPECT_GT(seg.parts[i].duration, 0);
                // Only a part that ends its segment or begins at a key frame falls short.
                if (i + 1 < seg.parts.size() && !seg.parts[i + 1].independent) {
                    EXPECT_GT(seg.parts[i].duration + 0.04, partTarget - 1e-9) << i;
                }
                sum += seg.parts[i].duration;
                joined += bodyOf(live, seg.parts[i].uri);
            }
            EXPECT_NEAR(sum, seg.duration, 1e-3);
            EXPECT_EQ(joined, bodyOf(live, seg.uri));
        }
        const Counters n = live.counters();
        EXPECT_EQ(n.segments, c.segments);
        EXPECT_EQ(n.framesRefused, 0u);
        EXPECT_EQ(n.framesIn, fed);
    }
}

// What requests get while segment 1 is under way: a table of playlist queries and resource
// names against what has been made.
TEST_F(HlsLive, BlockingReloadAndResources) {
    // Playlists from the first whole segment on (two by default: see below).
    Live live(Settings{2.0, 0.25, 7, 256u << 20, 1});
    // Before the first key frame everything waits; malformed queries are bad all the same.
    EXPECT_EQ(live.get("stream.m3u8", "").kind, Reply::wait);
    EXPECT_EQ(live.get("index.m3u8", "").kind, Reply::wait);
    EXPECT_EQ(live.get("init.mp4", "").kind, Reply::wait);
    EXPECT_EQ(live.get("part0.0.m4s", "").kind, Reply::wait);
    EXPECT_EQ(live.get("stream.m3u8", "_HLS_part=0").kind, Reply::bad);
    // Parts of the first segment are served, but the playlist waits for it to be whole; by
    // default for the second to be whole too.
    feed(live, clip(), 0, 20);
    EXPECT_EQ(live.get("part0.0.m4s", "").kind, Reply::ready);
    EXPECT_EQ(live.get("stream.m3u8", "").kind, Reply::wait);
    feed(live, clip(), 20, 63);  // into segment 1 (2 s .. 2.5 s)
    {
        Live late(Settings{2.0, 0.25, 7});
        feed(late, clip(), 0, 63);
        EXPECT_EQ(late.get("stream.m3u8", "").kind, Reply::wait);
        EXPECT_EQ(late.get("stream.m3u8", "_HLS_msn=0").kind, Reply::wait);
        feed(late, clip(), 63, 100);
        feed(late, clip(), 0, 1, 4.0);  // the clip again, its key frame beginning segment 2
        EXPECT_EQ(late.get("stream.m3u8", "").kind, Reply::ready);
    }
    const Playlist p = playlistOf(live);
    ASSERT_EQ(p.segments.size(), 1u);
    const size_t made = p.current.parts.size();
    ASSERT_GE(made, 1u);
    EXPECT_EQ(p.hint, "part1." + std::to_string(made) + ".m4s");
    EXPECT_TRUE(p.current.parts[0].independent);
    const size_t limit = 12;  // three seconds of 0.25 s parts
    const std::string m = std::to_string(made);
    struct Case {
        std::string query;
        Reply::Kind kind;
    };
    const Case queries[] = {
        {"", Reply::ready},
        {"_HLS_msn=0", Reply::ready},
        {"_HLS_msn=0&_HLS_part=3", Reply::ready},
        {"_HLS_msn=1", Reply::wait},
        {"_HLS_msn=1&_HLS_part=0", Reply::ready},
        {"_HLS_msn=1&_HLS_part=" + std::to_string(made - 1), Reply::ready},
        {"_HLS_msn=1&_HLS_part=" + m, Reply::wait},
        {"_HLS_part=" + m + "&_HLS_msn=1", Reply::wait},
        {"_HLS_msn=1&_HLS_part=" + std::to_string(made - 1 + limit), Reply::wait},
        {"_HLS_msn=1&_HLS_part=" + std::to_string(made + limit), Reply::bad},
        {"_HLS_msn=3", Reply::wait},
        {"_HLS_msn=4", Reply::bad},
        {"_HLS_msn=2&_HLS_part=0", Reply::wait},
        {"_HLS_msn=3&_HLS_part=" + std::to_string(limit), Reply::bad},
        {"_HLS_skip=YES&_HLS_msn=0", Reply::ready},
        {"_HLS_part=1", Reply::bad},
        {"_HLS_msn=", Reply::bad},
        {"_HLS_msn=-1", Reply::bad},
        {"_HLS_msn=1x", Reply::bad},
        {"_HLS_msn=1&_HLS_part=", Reply::bad},
        {"_HLS_msn=99999999999999999999999", Reply::bad},
    };
    for (const Case &c : queries) {
        Reply r = live.get("stream.m3u8", c.query);
        EXPECT_EQ(r.kind, c.kind) << c.query;
        EXPECT_EQ(r.body != nullptr, c.kind == Reply::ready) << c.query;
        if (r.kind == Reply::ready) {
            EXPECT_EQ(r.contentType, "application/vnd.apple.mpegurl");
        }
    }
    const Case names[] = {
        {"init.mp4", Reply::ready},
        {"init1.mp4", Reply::notFound},
        {"index.m3u8", Reply::ready},
        {"seg0.m4s", Reply::ready},
        {"seg1.m4s", Reply::wait},
        {"seg2.m4s", Reply::notFound},
        {"part0.0.m4s", Reply::ready},
        {"part1.0.m4s", Reply::ready},
        {"part1." + m + ".m4s", Reply::wait},
        {"part2.0.m4s", Reply::wait},
        {"part1." + std::to_string(made + 1) + ".m4s", Reply::notFound},
        {"part2.1.m4s", Reply::notFound},
        {"part01.0.m4s", Reply::notFound},
        {"part1.m4s", Reply::notFound},
        {"seg.m4s", Reply::notFound},
        {"other.txt", Reply::notFound},
    };
    for (const Case &c : names) {
        Reply r = live.get(c.query, "");
        EXPECT_EQ(r.kind, c.kind) << c.query;
        EXPECT_EQ(r.body != nullptr, c.kind == Reply::ready) << c.query;
        if (r.kind == Reply::ready && c.query.find(".m4s") != std::string::npos) {
            EXPECT_TRUE(r.immutable) << c.query;
        }
    }
    // The multivariant playlist names what the stream carries.
    const std::string index = bodyOf(live, "index.m3u8");
    EXPECT_NE(index.find("CODECS=\"avc1.64000a,mp4a.40.2\""), std::string::npos) << index;
    EXPECT_NE(index.find("RESOLUTION=64x64"), std::string::npos) << index;
    EXPECT_GT(atol(attribute(index, "BANDWIDTH").c_str()), 0);
    // What was waited for comes with a new version.
    const uint64_t before = live.version();
    feed(live, clip(), 63, 70);
    EXPECT_GT(live.version(), before);
    EXPECT_EQ(live.get("part1." + m + ".m4s", "").kind, Reply::ready);
    EXPECT_EQ(live.get("stream.m3u8", "_HLS_msn=1&_HLS_part=" + m).kind, Reply::ready);
    // The end: the playlist is final, nothing more is hinted or waited for.
    live.end();
    const Playlist done = playlistOf(live);
    EXPECT_TRUE(done.endList);
    EXPECT_TRUE(done.hint.empty());
    ASSERT_EQ(done.segments.size(), 2u);
    EXPECT_EQ(live.get("stream.m3u8", "_HLS_msn=2").kind, Reply::ready);
    EXPECT_EQ(live.get("part2.0.m4s", "").kind, Reply::notFound);
    EXPECT_EQ(live.get("seg1.m4s", "").kind, Reply::ready);
    // Frames again: the stream goes on where it was, no longer ended.
    feed(live, clip(), 75, 90);
    const Playlist again = playlistOf(live);
    EXPECT_FALSE(again.endList);
    EXPECT_FALSE(again.hint.empty());
    EXPECT_EQ(live.counters().restarts, 0u);
}

// The window keeps windowSegments segments and at most maxBytes of them; what leaves it is gone.
TEST_F(HlsLive, WindowBounds) {
    {
        Live live(Settings{1.0, 0.25, 3});
        feed(live, clip(), 0, clip().video.size());
        live.end();
        Playlist p = playlistOf(live);
        ASSERT_EQ(p.segments.size(), 3u);
        EXPECT_EQ(p.tags["#EXT-X-MEDIA-SEQUENCE"], "1");
        EXPECT_EQ(p.segments[0].uri, "seg1.m4s");
        EXPECT_EQ(live.counters().segmentsDropped, 1u);
        EXPECT_EQ(live.get("seg0.m4s", "").kind, Reply::notFound);
        EXPECT_EQ(live.get("part0.0.m4s", "").kind, Reply::notFound);
        EXPECT_EQ(live.get("seg1.m4s", "").kind, Reply::ready);
        // Held: each segment's parts and the segment made of them.
        uint64_t held = 0;
        for (const auto &s : p.segments) held += 2 * bodyOf(live, s.uri).size();
        EXPECT_EQ(live.counters().bytesHeld, held);
    }
    {
        Live whole(Settings{1.0, 0.25, 10});
        feed(whole, clip(), 0, clip().video.size());
        whole.end();
        const uint64_t oneSegment = 2 * bodyOf(whole, "seg1.m4s").size();
        Live live(Settings{1.0, 0.25, 10, oneSegment * 3 / 2});
        feed(live, clip(), 0, clip().video.size());
        live.end();
        const Counters n = live.counters();
        EXPECT_LE(n.bytesHeld, oneSegment * 3 / 2);
        EXPECT_GE(n.segmentsDropped, 2u);
        Playlist p = playlistOf(live);
        ASSERT_FALSE(p.segments.empty());
        EXPECT_EQ(p.segments.back().uri, "seg3.m4s");
        EXPECT_EQ(p.tags["#EXT-X-MEDIA-SEQUENCE"], std::to_string(4 - p.segments.size()));
    }
}

// A clock jump or a new picture size begins the stream anew behind a discontinuity; a short gap
// does not.
TEST_F(HlsLive, Restarts) {
    static const Clip other = makeClip("clip48", "48x48", 2.0);
    ASSERT_FALSE(other.video.empty());
    struct Case {
        const char *what;
        const Clip *second;
        double shift;
        bool restart;
    };
    const Case cases[] = {
        {"clock back", &clip(), -2.0, true},
        {"clock far ahead", &clip(), 4.0 + 20.0, true},
        {"picture size", &other, 4.0, true},
        {"short gap", &clip(), 4.0 + 5.0, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Live live(Settings{1.0, 0.25, 10});
        feed(live, clip(), 0, clip().video.size());
        const Playlist before = playlistOf(live);
        ASSERT_FALSE(before.segments.empty());
        feed(live, *c.second, 0, c.second->video.size(), c.shift);
        live.end();
        Playlist p = playlistOf(live);
        ASSERT_FALSE(p.segments.empty());
        EXPECT_EQ(live.counters().restarts, c.restart ? 1u : 0u);
        EXPECT_EQ(live.counters().framesRefused, 0u);
        // Media sequence numbers go on either way.
        EXPECT_EQ(p.segments.back().uri, "seg" + std::to_string(live.counters().segments - 1) + ".m4s");
        if (c.restart) {
            EXPECT_EQ(p.tags["#EXT-X-MAP"], "URI=\"init1.mp4\"");
            EXPECT_TRUE(p.segments[0].discontinuity);
            EXPECT_EQ(p.tags["#EXT-X-DISCONTINUITY-SEQUENCE"], "0");
            EXPECT_EQ(p.tags["#EXT-X-MEDIA-SEQUENCE"], std::to_string(before.segments.size() + 1));
            EXPECT_EQ(live.get("init.mp4", "").kind, Reply::notFound);
            EXPECT_EQ(live.get("init1.mp4", "").kind, Reply::ready);
            EXPECT_EQ(live.get("seg0.m4s", "").kind, Reply::notFound);
            const double seconds = c.second->video.size() / 25.0;
            double listed = 0;
            for (const auto &s : p.segments) listed += s.duration;
            EXPECT_NEAR(listed, seconds, 0.05);
        } else {
            EXPECT_EQ(p.tags["#EXT-X-MAP"], "URI=\"init.mp4\"");
            EXPECT_EQ(p.tags["#EXT-X-MEDIA-SEQUENCE"], "0");
            for (const auto &s : p.segments) EXPECT_FALSE(s.discontinuity);
        }
        // The size the multivariant playlist gives is the stream's now.
        const std::string size = c.second == &other ? "RESOLUTION=48x48" : "RESOLUTION=64x64";
        EXPECT_NE(bodyOf(live, "index.m3u8").find(size), std::string::npos);
    }
}

// Pictures before the stream can begin and malformed frames are refused and counted.
TEST_F(HlsLive, RefusesWhatCannotBegin) {
    Live live;
    const Clip &c = clip();
    ASSERT_FALSE(c.video[1].key);
    Frame f;
    f.codec = VIDEO_CODEC_H264;
    f.data = c.video[1].data;
    f.pts = c.video[1].pts;
    live.add(f);  // not a key frame
    Frame bad = f;
    bad.codec = 7;
    live.add(bad);
    Frame nan = f;
    nan.pts = NAN;
    live.add(nan);
    Frame empty = f;
    empty.data = {};
    live.add(empty);
    Frame noParams = f;  // a key frame whose parameter sets never came
    noParams.key = true;
    const std::string &idr = c.video[0].data;
    size_t slice = idr.find(std::string("\x00\x00\x01\x65", 4));
    ASSERT_NE(slice, std::string::npos);
    noParams.data = std::string_view(idr).substr(slice);
    live.add(noParams);
    EXPECT_EQ(live.counters().framesRefused, 5u);
    EXPECT_EQ(live.counters().framesIn, 5u);
    EXPECT_EQ(live.get("stream.m3u8", "").kind, Reply::wait);
    EXPECT_EQ(live.get("init.mp4", "").kind, Reply::wait);
}

// ffmpeg plays the written playlist: the same pictures as the clip's own decode, every packet
// at the clip's time (one offset for both tracks), decode times never after presentation.
TEST_F(HlsLive, FfmpegPlaysTheWrittenPlaylist) {
    Live live(Settings{1.0, 0.25, 100});
    feed(live, clip(), 0, clip().video.size());
    live.end();
    char dirName[] = "/tmp/kxhlsliveXXXXXX";
    ASSERT_NE(mkdtemp(dirName), nullptr);
    const std::string dir = dirName;
    const std::string playlist = bodyOf(live, "stream.m3u8");
    auto write = [&](const std::string &name, const std::string &bytes) {
        std::ofstream(dir + "/" + name, std::ios::binary) << bytes;
    };
    write("stream.m3u8", playlist);
    write("init.mp4", bodyOf(live, "init.mp4"));
    const Playlist p = parse(playlist);
    for (const auto &s : p.segments) write(s.uri, bodyOf(live, s.uri));

    auto hashes = [](const std::string &input) {
        std::vector<std::string> out;
        for (const std::string &l :
             lines(kxtest::tool_output({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-i", input, "-map",
                                        "0:v:0", "-fps_mode", "passthrough", "-f", "framemd5", "-"}))) {
            if (l.empty() || l[0] == '#') continue;
            out.push_back(l.substr(l.rfind(',') + 1));
        }
        return out;
    };
    const auto want = hashes(clip().path);
    ASSERT_EQ(want.size(), clip().video.size());
    EXPECT_EQ(hashes(dir + "/stream.m3u8"), want);

    // Packets as ffprobe reads them through the playlist.
    struct Packet {
        int stream;
        double pts, dts;
    };
    std::vector<Packet> packets;
    for (const std::string &l : lines(
             kxtest::tool_output({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                                  "packet=stream_index,pts_time,dts_time", "-of", "csv=p=0", dir + "/stream.m3u8"}))) {
        Packet k{};
        if (sscanf(l.c_str(), "%d,%lf,%lf", &k.stream, &k.pts, &k.dts) == 3) packets.push_back(k);
    }
    std::vector<double> video, audio;
    for (const Packet &k : packets) {
        (k.stream == 0 ? video : audio).push_back(k.pts);
        if (k.stream == 0) {
            EXPECT_LE(k.dts, k.pts + 1e-6);
        }
    }
    ASSERT_EQ(video.size(), clip().video.size());
    // The audio of the clip's time (from the first picture to the last one's end) is all there.
    size_t first = 0, audible = 0;
    while (first < clip().audio.size() && clip().audio[first].pts < clip().video[0].pts) ++first;
    while (first + audible < clip().audio.size() && clip().audio[first + audible].pts < clip().video.size() / 25.0)
        ++audible;
    ASSERT_GE(audio.size(), audible);
    ASSERT_LE(first + audio.size(), clip().audio.size());
    const double offset = video[0] - clip().video[0].pts;
    for (size_t i = 0; i < video.size(); ++i) EXPECT_NEAR(video[i] - clip().video[i].pts, offset, 0.0005) << i;
    for (size_t i = 0; i < audio.size(); ++i) EXPECT_NEAR(audio[i] - clip().audio[first + i].pts, offset, 0.0005) << i;
    system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace
