// Fragmented MP4: the box layout of a tiny init segment and fragment, the refusals, the Annex
// B and codecs helpers, then clips with B-frames (H.264 + AAC, H.265) written as init segment
// and fragments and read back by ffprobe, ffmpeg, GStreamer's qtdemux and mkvmerge.
#include "container/fmp4.hpp"

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "kx/mkv.h"
#include "tests/support/media_tools.hpp"

namespace {

using kx::fmp4::Codec;
using FragmentRun = kx::fmp4::Run;
using kx::fmp4::Sample;
using kx::fmp4::Track;

// Reads pairs of hex digits and skips spaces between them, so a space may only fall between pairs;
// a final lone digit is dropped because the loop needs two characters. Example: "01 64" gives the
// bytes 0x01 0x64.
std::string unhex(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size();) {
        if (hex[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

// Big-endian read of four bytes at at, with no bounds check, so callers must keep at + 4 within b.
// Example: 00 00 03 e8 gives 1000.
uint32_t be32(std::string_view b, size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(b[at + i]);
    return v;
}

// Where a box's children begin inside its body (after a full box head, an entry count or a
// sample entry's fields); SIZE_MAX for a box that holds none.
size_t childrenAt(std::string_view type) {
    // 8 is the version and flags word plus the entry count; 78 is the 8 bytes every sample entry
    // starts with plus the 70 bytes of visual fields; 28 is those 8 bytes plus the 20 bytes of
    // audio fields. An entry of 0 marks a plain container box.
    static const std::map<std::string_view, size_t> kHolders = {
        {"moov", 0}, {"trak", 0}, {"mdia", 0}, {"minf", 0}, {"dinf", 0}, {"stbl", 0}, {"mvex", 0},
        {"moof", 0}, {"traf", 0}, {"stsd", 8}, {"dref", 8}, {"avc1", 78}, {"hvc1", 78}, {"mp4a", 28}};
    auto it = kHolders.find(type);
    // SIZE_MAX makes the ASSERT_LE in collect fail whenever a path tries to descend through a box
    // that is not listed.
    return it == kHolders.end() ? SIZE_MAX : it->second;
}

// The bodies of every box at path ("moov/trak/tkhd") in file order. A box whose size does not
// fit its parent fails the test.
void collect(std::string_view data, std::string_view path, std::vector<std::string_view> *out) {
    const size_t slash = path.find('/');
    // With no slash, substr(0, npos) keeps the whole path, which makes it the last component.
    const std::string_view head = path.substr(0, slash);
    size_t at = 0;
    while (at < data.size()) {
        // Eight bytes are needed for the size and the type. A size below 8 is refused, so the
        // large-size form (1) and the to-the-end form (0) never get through. A failed ASSERT
        // returns only from this call, so out keeps whatever was found before it.
        ASSERT_GE(data.size() - at, 8u);
        const uint32_t size = be32(data, at);
        ASSERT_GE(size, 8u);
        ASSERT_LE(size, data.size() - at);
        const std::string_view type = data.substr(at + 4, 4);
        const std::string_view body = data.substr(at + 8, size - 8);
        // Every sibling with a matching type is visited in order, so the results from several trak
        // boxes line up one after another, and the Layout index counts across all of them.
        if (type == head) {
            if (slash == std::string_view::npos) {
                out->push_back(body);
            } else {
                const size_t skip = childrenAt(type);
                ASSERT_LE(skip, body.size()) << type;
                collect(body.substr(skip), path.substr(slash + 1), out);
            }
        }
        at += size;
    }
}

// The returned views point into data and hold each box's body without its 8-byte head, so data
// must outlive them.
std::vector<std::string_view> boxes(std::string_view data, std::string_view path) {
    std::vector<std::string_view> out;
    collect(data, path, &out);
    return out;
}

// Bytes 1 to 3 give the codecs value avc1.64001f that CodecsValue expects.
const std::string kAvcC = unhex("01 64 00 1f ff e1 00 04 67 64 00 1f 01 00 04 68 ee 3c 80");
const std::string kAsc = unhex("11 88");  // AAC LC, 48 kHz, mono

// The video track sets no codec or timescale. The layout test expects an avc1 entry and an mdhd
// timescale of 0x15f90 (90000) for it, so it relies on Track's defaults for both.
std::vector<Track> tinyTracks() {
    Track video;
    video.id = 1;
    video.width = 160;
    video.height = 120;
    video.config = kAvcC;
    Track audio;
    audio.id = 2;
    audio.codec = Codec::aac;
    audio.timescale = 48000;
    audio.sampleRate = 48000;
    audio.channels = 1;
    audio.config = kAsc;
    return {video, audio};
}

// The fields are in the order duration, composition offset, key flag, data. The trun checks show
// each sample's size is the length of its data: 3, 2 and 1 for the video run. Track 3 has no
// samples, so the fragment leaves it out.
std::vector<FragmentRun> tinyRuns() {
    FragmentRun video{1, 5000, {{100, 0, true, "KEY"}, {100, 200, false, "pb"}, {100, -100, false, "b"}}};
    FragmentRun empty{3, 0, {}};
    FragmentRun audio{2, 7, {{1024, 0, true, "aac!"}}};
    return {video, empty, audio};
}

// Compares expected against the bytes at offset inside the body of the index-th box found at path.
struct Layout {
    const char *path;
    size_t index;  // which box of that path
    size_t offset;  // into its body
    std::string expected;
};

TEST(Fmp4, InitSegmentAndFragmentLayout) {
    const std::string init = kx::fmp4::initSegment(tinyTracks());
    const std::string fragment = kx::fmp4::mediaFragment(42, tinyRuns());
    ASSERT_FALSE(init.empty());
    ASSERT_FALSE(fragment.empty());
    // Worked values: mvhd timescale 0x3e8 = 1000 and rate 0x00010000 = 1.0. tkhd flags 3 means
    // enabled and in movie. The tkhd size 0x00a00000 is 160 in 16.16. The mdhd timescales are
    // 90000 and 0xbb80 = 48000. The url flag 1 means the data is in the same file. mp4a holds 1
    // channel, 16 bits and 48000 << 16. The esds descriptors use four-byte length forms, with
    // object type 0x40 and stream type 0x15. trex gives track 2 description index 1.
    const Layout initCases[] = {
        {"ftyp", 0, 0, "iso6" + unhex("00000000") + "iso6cmfcmp41avc1"},
        {"moov/mvhd", 0, 0, unhex("00000000 00000000 00000000 000003e8 00000000 00010000 0100")},
        {"moov/mvhd", 0, 96, unhex("00000003")},  // next_track_ID
        {"moov/trak/tkhd", 0, 0, unhex("00000003 00000000 00000000 00000001")},
        {"moov/trak/tkhd", 0, 76, unhex("00a00000 00780000")},  // 160 x 120, 16.16
        {"moov/trak/tkhd", 1, 12, unhex("00000002")},
        {"moov/trak/tkhd", 1, 36, unhex("0100")},  // audio volume
        {"moov/trak/mdia/mdhd", 0, 12, unhex("00015f90 00000000 55c4")},
        {"moov/trak/mdia/mdhd", 1, 12, unhex("0000bb80")},
        {"moov/trak/mdia/hdlr", 0, 8, "vide"},
        {"moov/trak/mdia/hdlr", 1, 8, "soun"},
        {"moov/trak/mdia/minf/vmhd", 0, 0, unhex("00000001")},
        {"moov/trak/mdia/minf/smhd", 0, 0, unhex("00000000")},
        {"moov/trak/mdia/minf/dinf/dref/url ", 1, 0, unhex("00000001")},
        {"moov/trak/mdia/minf/stbl/stsd/avc1", 0, 24, unhex("00a0 0078")},
        {"moov/trak/mdia/minf/stbl/stsd/avc1/avcC", 0, 0, kAvcC},
        {"moov/trak/mdia/minf/stbl/stsd/mp4a", 0, 16, unhex("0001 0010 00000000 bb800000")},
        {"moov/trak/mdia/minf/stbl/stsd/mp4a/esds", 0, 4, unhex("03808080 22 0002 00 04808080 14 40 15")},
        {"moov/trak/mdia/minf/stbl/stsd/mp4a/esds", 0, 30, unhex("05808080 02") + kAsc + unhex("06808080 01 02")},
        {"moov/trak/mdia/minf/stbl/stsz", 1, 0, unhex("00000000 00000000 00000000")},
        {"moov/trak/mdia/minf/stbl/stts", 1, 0, unhex("00000000 00000000")},
        {"moov/mvex/trex", 1, 0, unhex("00000000 00000002 00000001 00000000 00000000 00000000")},
    };
    // mfhd carries sequence 42 (0x2a). tfhd flag 0x020000 means offsets are counted from the moof.
    // tfdt version 1 carries a 64-bit base: 5000 (0x1388) and 7. trun flags 0xf01 mark data
    // offset, duration, size, flags and composition offset present. Version 1 makes the offsets
    // signed, so 0xffffff9c is -100. Sample flags 0x02000000 mark a sync sample and 0x01010000 a
    // non-sync one. The mdat holds all sample data in run order.
    const Layout fragmentCases[] = {
        {"moof/mfhd", 0, 0, unhex("00000000 0000002a")},
        {"moof/traf/tfhd", 0, 0, unhex("00020000 00000001")},
        {"moof/traf/tfhd", 1, 0, unhex("00020000 00000002")},  // the empty run is left out
        {"moof/traf/tfdt", 0, 0, unhex("01000000 00000000 00001388")},
        {"moof/traf/tfdt", 1, 0, unhex("01000000 00000000 00000007")},
        {"moof/traf/trun", 0, 0, unhex("01000f01 00000003")},
        {"moof/traf/trun", 0, 12,
         unhex("00000064 00000003 02000000 00000000 00000064 00000002 01010000 000000c8 00000064 00000001 01010000 "
               "ffffff9c")},
        {"moof/traf/trun", 1, 12, unhex("00000400 00000004 02000000 00000000")},
        {"mdat", 0, 0, "KEYpbbaac!"},
    };
    // A failed ASSERT leaves only the lambda, so the next table still runs. SCOPED_TRACE names the
    // path and index in any failure.
    auto check = [](const std::string &file, const Layout *begin, const Layout *end) {
        for (const Layout *c = begin; c != end; ++c) {
            SCOPED_TRACE(std::string(c->path) + " #" + std::to_string(c->index));
            const std::vector<std::string_view> found = boxes(file, c->path);
            ASSERT_GT(found.size(), c->index);
            // Guards the substr below so that a short body fails rather than comparing a truncated
            // view.
            ASSERT_GE(found[c->index].size(), c->offset + c->expected.size());
            EXPECT_EQ(found[c->index].substr(c->offset, c->expected.size()), c->expected);
        }
    };
    check(init, std::begin(initCases), std::end(initCases));
    check(fragment, std::begin(fragmentCases), std::end(fragmentCases));
    // Two traf boxes only, because the run without samples gets none.
    EXPECT_EQ(boxes(fragment, "moof/traf").size(), 2u);
    EXPECT_EQ(boxes(init, "moov/trak").size(), 2u);
}

// Each trun's data offset, counted from the moof, lands on its run's first sample in the mdat.
TEST(Fmp4, DataOffsetsPointAtTheSamples) {
    const std::vector<FragmentRun> runs = tinyRuns();
    const std::string fragment = kx::fmp4::mediaFragment(1, runs);
    const std::vector<std::string_view> mdat = boxes(fragment, "mdat");
    const std::vector<std::string_view> truns = boxes(fragment, "moof/traf/trun");
    ASSERT_EQ(mdat.size(), 1u);
    ASSERT_EQ(truns.size(), 2u);
    // The moof comes first in the fragment, so offsets from the moof equal offsets from the
    // fragment's start, and mdatBody is where the first sample must be.
    const size_t mdatBody = static_cast<size_t>(mdat[0].data() - fragment.data());
    // The empty runs[1] has no traf, so trun 0 belongs to runs[0] and trun 1 to runs[2].
    const FragmentRun *withSamples[2] = {&runs[0], &runs[2]};
    for (size_t t = 0; t < 2; ++t) {
        // The data offset follows the version and flags word and the sample count.
        size_t at = be32(truns[t], 8);
        EXPECT_GE(at, mdatBody);
        for (size_t i = 0; i < withSamples[t]->samples.size(); ++i) {
            // Each sample record is 16 bytes (duration, size, flags, composition offset), so the
            // size sits at +4. Samples are laid end to end, which is why at advances by size.
            const uint32_t size = be32(truns[t], 12 + 16 * i + 4);
            ASSERT_LE(at + size, fragment.size());
            EXPECT_EQ(fragment.substr(at, size), withSamples[t]->samples[i].data);
            at += size;
        }
    }
}

TEST(Fmp4, RefusesWhatCannotBeDescribed) {
    struct Case {
        const char *name;
        void (*spoil)(std::vector<Track> &);
    };
    const Case cases[] = {
        {"no tracks", [](std::vector<Track> &t) { t.clear(); }},
        {"one id twice", [](std::vector<Track> &t) { t[1].id = 1; }},
        {"id 0", [](std::vector<Track> &t) { t[0].id = 0; }},
        {"timescale 0", [](std::vector<Track> &t) { t[1].timescale = 0; }},
        {"no record", [](std::vector<Track> &t) { t[0].config.clear(); }},
        {"record head cut", [](std::vector<Track> &t) { t[0].config.resize(6); }},
        {"record version", [](std::vector<Track> &t) { t[0].config[0] = 0; }},
        {"short hvcC", [](std::vector<Track> &t) { t[0].codec = Codec::h265; }},
        {"record past its box", [](std::vector<Track> &t) { t[0].config.resize(65536, 'x'); }},
        {"width 0", [](std::vector<Track> &t) { t[0].width = 0; }},
        {"height past 16 bits", [](std::vector<Track> &t) { t[0].height = 65536; }},
        {"one config byte", [](std::vector<Track> &t) { t[1].config.resize(1); }},
        {"no sample rate", [](std::vector<Track> &t) { t[1].sampleRate = 0; }},
        {"no channels", [](std::vector<Track> &t) { t[1].channels = 0; }},
    };
    // Each case spoils a fresh copy of the valid tracks, so exactly one field is wrong at a time.
    for (const Case &c : cases) {
        std::vector<Track> tracks = tinyTracks();
        c.spoil(tracks);
        EXPECT_TRUE(kx::fmp4::initSegment(tracks).empty()) << c.name;
    }
    // This sets the boundary next to the "record past its box" case: a 65535-byte record is
    // accepted and 65536 bytes are refused.
    std::vector<Track> longest = tinyTracks();
    longest[0].config.resize(65535, 'x');
    EXPECT_FALSE(kx::fmp4::initSegment(longest).empty());

    // Fragments are refused when there are no runs at all and when every run is empty.
    EXPECT_TRUE(kx::fmp4::mediaFragment(1, {}).empty());
    EXPECT_TRUE(kx::fmp4::mediaFragment(1, {FragmentRun{1, 0, {}}, FragmentRun{2, 0, {}}}).empty());
    std::vector<FragmentRun> zeroId = tinyRuns();
    zeroId[1].trackId = 0;  // even a run without samples
    EXPECT_TRUE(kx::fmp4::mediaFragment(1, zeroId).empty());
}

// Each unit gets a four-byte big-endian length. Start codes may be three or four bytes long.
// Access unit delimiters are dropped, bytes before the first start code and zeros before the next
// start code are dropped, and emulation prevention bytes are kept as they are. An input with no
// unit left fails.
TEST(Fmp4, LengthPrefixed) {
    struct Case {
        const char *name;
        std::string annexB, expected;  // hex; expected "" for false
    };
    const Case cases[] = {
        {"4- and 3-byte codes", "00000001 6764 000001 68ee 00000165 8888", "00000002 6764 00000002 68ee 00000003 658888"},
        {"h264 delimiter dropped", "00000001 0910 00000001 6588", "00000002 6588"},
        {"h265 delimiter dropped", "00000001 460150 00000001 2601af", "00000003 2601af"},
        {"h264 sps 47 kept", "00000001 4764 00000001 0910", "00000002 4764"},
        {"trailing zeros dropped", "000001 6588 0000 00000001 6699", "00000002 6588 00000002 6699"},
        {"bytes before the first code", "ffee 000001 65", "00000001 65"},
        {"emulation prevention kept", "000001 65 000003 01", "00000005 65000003 01"},
        {"only delimiters", "00000001 0910 00000001 460150", ""},
        {"no start code", "6588", ""},
        {"empty units", "00000001 00000001", ""},
    };
    for (const Case &c : cases) {
        // out starts as "x" to show that units are appended to what is already there, and that a
        // failure leaves out unchanged.
        std::string out = "x";
        const bool ok = kx::fmp4::lengthPrefixed(unhex(c.annexB), &out);
        EXPECT_EQ(ok, !c.expected.empty()) << c.name;
        EXPECT_EQ(out, "x" + unhex(c.expected)) << c.name;
    }
}

// Worked values: 0x01 is profile space 0, tier L and profile 1. The compatibility bytes
// 0x60000000, read in reversed bit order, give 6. Level 0x5d = 93, and trailing zero constraint
// bytes are dropped. 0x22 sets tier H with profile 2, and 0x41 gives profile space A. For AAC the
// first 5 bits give 2 (0x11) or 5 (0x2b). In f9 48 the escape value 31 is followed by the six bits
// 001010, giving 32 + 10 = 42.
TEST(Fmp4, CodecsValue) {
    struct Case {
        Codec codec;
        std::string config, expected;
    };
    // hvcC heads: byte 1 profile space, tier and profile; 4 compatibility bytes; 6 constraint
    // bytes; level.
    const Case cases[] = {
        {Codec::h264, kAvcC, "avc1.64001f"},
        {Codec::h264, unhex("01 42 c0 0d"), "avc1.42c00d"},
        {Codec::h264, unhex("01 42 c0"), ""},
        {Codec::h265, unhex("01 01 60000000 900000000000 5d"), "hvc1.1.6.L93.90"},
        {Codec::h265, unhex("01 01 60000000 b00000000000 5d"), "hvc1.1.6.L93.B0"},
        {Codec::h265, unhex("01 22 20000000 000000000000 99"), "hvc1.2.4.H153"},
        {Codec::h265, unhex("01 41 60000000 b00011000000 78"), "hvc1.A1.6.L120.B0.0.11"},
        {Codec::h265, unhex("01 01 60000000 b00000000000"), ""},
        {Codec::aac, kAsc, "mp4a.40.2"},
        {Codec::aac, unhex("2b 88"), "mp4a.40.5"},
        {Codec::aac, unhex("f9 48"), "mp4a.40.42"},  // escaped object type 31 + 10
        {Codec::aac, unhex("11"), ""},
    };
    for (const Case &c : cases) {
        Track t;
        t.codec = c.codec;
        t.config = c.config;
        EXPECT_EQ(kx::fmp4::codecsValue(t), c.expected) << c.expected;
    }
}

// ---- real readers ----

const std::string kDir = KX_TEST_BINARY_DIR "/peers/fmp4";

struct Packet {
    int stream = 0;
    long long pts = 0, dts = 0, duration = 0, size = 0;
    bool key = false;
};

// Parses one CSV line per packet, in the order the fields are listed here. Lines with fewer than
// six fields are skipped.
std::vector<Packet> probePackets(const std::string &file) {
    std::istringstream in(kxtest::tool_output({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                                               "packet=stream_index,pts,dts,duration,size,flags", "-of", "csv=p=0",
                                               file}));
    std::vector<Packet> out;
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::stringstream fields(line);
        for (std::string s; std::getline(fields, s, ',');) f.push_back(s);
        if (f.size() < 6) continue;
        Packet p;
        // "N/A" reads as 0.
        p.stream = atoi(f[0].c_str());
        p.pts = atoll(f[1].c_str());
        p.dts = atoll(f[2].c_str());
        p.duration = atoll(f[3].c_str());
        p.size = atoll(f[4].c_str());
        // A key packet's flags contain K, as in "K__".
        p.key = f[5].find('K') != std::string::npos;
        out.push_back(p);
    }
    return out;
}

// One file per packet of the first video stream, in Annex B with the parameter sets in front
// of key frames, read back in order.
std::vector<std::string> annexBPackets(const std::string &source, const std::string &dir, const char *bsf) {
    // The mkdir result is ignored, so a folder that already exists is reused.
    mkdir(dir.c_str(), 0755);
    std::vector<std::string> out;
    // The image2 muxer writes each packet to its own numbered file, starting at 00001.
    if (kxtest::run_process({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", source, "-map", "0:v",
                             "-c", "copy", "-bsf:v", bsf, "-f", "image2", dir + "/%05d.bin"},
                            120000) != 0)
        return out;
    // Reads files in number order until the first number that is missing.
    for (int i = 1;; ++i) {
        char name[32];
        snprintf(name, sizeof name, "/%05d.bin", i);
        struct stat st;
        if (stat((dir + name).c_str(), &st) != 0) break;
        const std::vector<unsigned char> b = kxtest::read_file_bytes(dir + name);
        out.emplace_back(b.begin(), b.end());
    }
    return out;
}

// The AAC frames of the first audio stream as ADTS, split.
std::vector<std::string> adtsFrames(const std::string &source, const std::string &path) {
    std::vector<std::string> out;
    if (kxtest::run_process({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", source, "-map", "0:a",
                             "-c", "copy", "-f", "adts", path},
                            120000) != 0)
        return out;
    const std::vector<unsigned char> b = kxtest::read_file_bytes(path);
    for (size_t at = 0; at + 7 <= b.size();) {
        // The 13-bit ADTS frame length is spread over bytes 3 to 5 and includes the header.
        // Example: bytes 3 to 5 of 00 20 00 give 256.
        const size_t len = ((b[at + 3] & 3) << 11) | (b[at + 4] << 3) | (b[at + 5] >> 5);
        // Stops at a length shorter than the 7-byte header or at a frame cut off by the end of the
        // file.
        if (len < 7 || at + len > b.size()) break;
        out.emplace_back(b.begin() + at, b.begin() + at + len);
        at += len;
    }
    return out;
}

// Copies the codec private record out of block and then deletes the block, so the caller passes
// ownership. A null block gives an empty record.
std::string recordOf(unsigned char *block) {
    std::string config;
    if (block) config.assign(reinterpret_cast<const char *>(VIDEO_MKV_CODECPRIVATE_DATA(block)),
                             VIDEO_MKV_CODECPRIVATE_LENGTH(block));
    video_mkv_codecPrivate_delete__OI(block);
    return config;
}

std::vector<std::string> framemd5(const std::string &file) {
    std::istringstream in(kxtest::tool_output({"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-i", file, "-map",
                                               "0:v:0", "-fps_mode", "passthrough", "-f", "framemd5", "-"}));
    std::vector<std::string> hashes;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        // The hash is the last comma-separated field of each frame line; lines starting with # are
        // headers.
        hashes.push_back(line.substr(line.rfind(',') + 1));
    }
    return hashes;
}

// bsf turns packets into Annex B; gstParse and gstDecoder are the GStreamer elements used;
// mkvCodec is the codec name expected in mkvmerge's JSON.
struct Clip {
    const char *name;
    Codec codec;
    std::vector<std::string> video;  // encoder arguments
    bool audio;
    const char *bsf, *gstParse, *gstDecoder, *mkvCodec;
};
// Shown by its name in test listings.
void PrintTo(const Clip &c, std::ostream *os) { *os << c.name; }

class Fmp4Readers : public testing::TestWithParam<Clip> {};

// Written from a clip's packets (with B-frames: composition offsets), init segment and one
// fragment per group of pictures, the file reads back with every packet's times, size and key
// flag, decodes to the same pictures, and the other readers take it.
TEST_P(Fmp4Readers, ReadBackAsWritten) {
    const Clip &clip = GetParam();
    const std::string source = kDir + "/" + clip.name + "_source.mp4";
    // The video is mapped first, so it is stream 0 and audio, when present, is stream 1.
    // probePackets relies on this split.
    std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=size=192x108:rate=25", "-f", "lavfi", "-i",
                                     "sine=frequency=440:sample_rate=48000", "-map", "0:v"};
    if (clip.audio) args.insert(args.end(), {"-map", "1:a", "-c:a", "aac", "-b:a", "64k", "-ac", "1"});
    args.insert(args.end(), {"-t", "3", "-pix_fmt", "yuv420p"});
    args.insert(args.end(), clip.video.begin(), clip.video.end());
    ASSERT_TRUE(kxtest::ffmpeg_once(source, args));

    const std::vector<Packet> probed = probePackets(source);
    const std::vector<std::string> video = annexBPackets(source, kDir + "/" + clip.name + "_packets", clip.bsf);
    const std::vector<std::string> audio =
        clip.audio ? adtsFrames(source, kDir + "/" + clip.name + "_audio.aac") : std::vector<std::string>();
    std::vector<Packet> sourceVideo, sourceAudio;
    for (const Packet &p : probed) (p.stream == 0 ? sourceVideo : sourceAudio).push_back(p);
    ASSERT_GT(sourceVideo.size(), 50u);
    // Both of these checks require that splitting the packets loses none of them, so indices match
    // the probed packets one to one.
    ASSERT_EQ(video.size(), sourceVideo.size());
    ASSERT_EQ(audio.size(), sourceAudio.size());
    bool reordered = false;
    // Without some pts differing from its dts, there would be no negative or reordered composition
    // offsets to test.
    for (const Packet &p : sourceVideo) reordered |= p.pts != p.dts;
    ASSERT_TRUE(reordered) << "the clip has no B-frames";

    Track vt;
    vt.codec = clip.codec;
    vt.timescale = 12800;  // ffmpeg's MP4 time base at 25 frames/s: the same ticks both ways
    vt.width = 192;
    vt.height = 108;
    // The first packet is a key frame carrying its parameter sets in front (see annexBPackets), so
    // the decoder configuration record is built from it.
    vt.config = recordOf(clip.codec == Codec::h264
                             ? video_mkv_codecPrivate_h264_get__IO(static_cast<uint32_t>(video[0].size()), video[0].data())
                             : video_mkv_codecPrivate_h265_get__IO(static_cast<uint32_t>(video[0].size()), video[0].data()));
    ASSERT_FALSE(vt.config.empty());
    std::vector<Track> tracks = {vt};
    if (clip.audio) {
        Track at;
        at.id = 2;
        at.codec = Codec::aac;
        at.timescale = 48000;
        at.sampleRate = 48000;
        at.channels = 1;
        unsigned char block[7];
        // The call fills seven bytes from the first ADTS header and returns 1. Its last two bytes
        // are taken as the 2-byte audio config.
        ASSERT_EQ(video_mkv_codecPrivate_aac_get(block, reinterpret_cast<const unsigned char *>(audio[0].data())), 1);
        at.config.assign(reinterpret_cast<const char *>(block) + 5, 2);
        tracks.push_back(at);
    }
    std::string file = kx::fmp4::initSegment(tracks);
    ASSERT_FALSE(file.empty());

    // Decode times may begin below 0 in the source; the fragments begin them at 0.
    const long long videoShift = -std::min(0LL, sourceVideo[0].dts);
    const long long audioShift = sourceAudio.empty() ? 0 : -std::min(0LL, sourceAudio[0].dts);
    std::vector<std::string> stored(video.size());
    std::vector<long long> expectedSize(video.size());
    size_t nextAudio = 0;
    uint32_t sequence = 1;
    // Each fragment holds one group of pictures: end moves forward to the next key packet or to
    // the end of the clip.
    for (size_t first = 0; first < video.size();) {
        size_t end = first + 1;
        while (end < video.size() && !sourceVideo[end].key) ++end;
        FragmentRun v{1, static_cast<uint64_t>(sourceVideo[first].dts + videoShift), {}};
        for (size_t i = first; i < end; ++i) {
            // lengthPrefixed appends to an empty string here, so stored[i] holds exactly the
            // converted packet, and its size is the one ffprobe should report later.
            ASSERT_TRUE(kx::fmp4::lengthPrefixed(video[i], &stored[i]));
            expectedSize[i] = static_cast<long long>(stored[i].size());
            const Packet &p = sourceVideo[i];
            // Each duration is the gap to the next dts, so durations add up to the next base time.
            // The last packet uses its own probed duration.
            const long long next = i + 1 < video.size() ? sourceVideo[i + 1].dts : p.dts + p.duration;
            v.samples.push_back({static_cast<uint32_t>(next - p.dts), static_cast<int32_t>(p.pts - p.dts), p.key, stored[i]});
        }
        std::vector<FragmentRun> runs = {v};
        if (clip.audio) {
            // The audio up to where the next group of pictures begins.
            const double until = end < video.size() ? sourceVideo[end].dts / 12800.0 : 1e9;
            // When no audio is left the run gets base 0 and no samples, and the fragment leaves
            // such a run out.
            FragmentRun a{2, static_cast<uint64_t>(nextAudio < audio.size() ? sourceAudio[nextAudio].dts + audioShift : 0), {}};
            for (; nextAudio < audio.size() && sourceAudio[nextAudio].dts / 48000.0 < until; ++nextAudio) {
                const std::string &frame = audio[nextAudio];
                // A set protection_absent bit means a 7-byte header; otherwise a 2-byte CRC
                // follows the header and it is 9 bytes. Only the raw frame after the header is
                // stored.
                const size_t head = (frame[1] & 1) ? 7 : 9;
                a.samples.push_back({static_cast<uint32_t>(sourceAudio[nextAudio].duration), 0, true,
                                     std::string_view(frame).substr(head)});
            }
            runs.push_back(a);
        }
        const std::string fragment = kx::fmp4::mediaFragment(sequence++, runs);
        ASSERT_FALSE(fragment.empty());
        file += fragment;
        first = end;
    }
    // Three seconds at 25 frames/s with key frames every 25 frames give at least three fragments,
    // so sequence ends above 3.
    ASSERT_GT(sequence, 3u);
    const std::string path = kDir + "/" + clip.name + "_written.mp4";
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(file.data(), 1, file.size(), f), file.size());
    fclose(f);

    // ffprobe: every packet with its times (shifted as written), size and key flag.
    const std::vector<Packet> read = probePackets(path);
    std::vector<Packet> readVideo, readAudio;
    for (const Packet &p : read) (p.stream == 0 ? readVideo : readAudio).push_back(p);
    ASSERT_EQ(readVideo.size(), sourceVideo.size());
    ASSERT_EQ(readAudio.size(), sourceAudio.size());
    for (size_t i = 0; i < readVideo.size(); ++i) {
        SCOPED_TRACE("video packet " + std::to_string(i));
        // pts gets the same shift as dts, because the composition offsets were written unchanged.
        EXPECT_EQ(readVideo[i].pts, sourceVideo[i].pts + videoShift);
        EXPECT_EQ(readVideo[i].dts, sourceVideo[i].dts + videoShift);
        // The size expected is the length-prefixed form written, not the source packet's size.
        EXPECT_EQ(readVideo[i].size, expectedSize[i]);
        EXPECT_EQ(readVideo[i].key, sourceVideo[i].key);
    }
    for (size_t i = 0; i < readAudio.size(); ++i) {
        SCOPED_TRACE("audio packet " + std::to_string(i));
        EXPECT_EQ(readAudio[i].pts, sourceAudio[i].pts + audioShift);
        // With the ADTS header removed, each audio sample is as large as its source packet.
        EXPECT_EQ(readAudio[i].size, sourceAudio[i].size);
    }

    // ffmpeg decodes the same pictures.
    const std::vector<std::string> want = framemd5(source);
    ASSERT_EQ(want.size(), sourceVideo.size());
    EXPECT_EQ(framemd5(path), want);

    // GStreamer: qtdemux hands every video sample to the parser and decoder.
    const std::string pipeline = std::string("filesrc location=") + path +
                                 " ! qtdemux name=d d.video_0 ! queue ! identity silent=false ! " + clip.gstParse +
                                 " ! " + clip.gstDecoder + " ! fakesink";
    std::vector<std::string> gst = {"/usr/bin/gst-launch-1.0", "-v"};
    std::stringstream words(pipeline);
    // The pipeline is split on whitespace, so path must contain no spaces.
    for (std::string w; words >> w;) gst.push_back(w);
    int status = -1;
    const std::string log = kxtest::tool_output(gst, 120000, &status);
    EXPECT_EQ(status, 0) << log.substr(0, 2000);
    size_t chains = 0;
    for (size_t at = log.find("chain"); at != std::string::npos; at = log.find("chain", at + 1)) ++chains;
    EXPECT_EQ(chains, sourceVideo.size());

    // mkvmerge recognizes the file and its tracks, and remuxes it.
    const std::string json = kxtest::tool_output({"/usr/bin/mkvmerge", "-J", path});
    EXPECT_NE(json.find("\"recognized\": true"), std::string::npos) << json;
    EXPECT_NE(json.find(std::string("\"codec\": \"") + clip.mkvCodec + "\""), std::string::npos) << json;
    // An AAC track must be reported exactly when the clip has audio.
    EXPECT_EQ(json.find("\"codec\": \"AAC\"") != std::string::npos, clip.audio) << json;
    const std::string remux = kDir + "/" + clip.name + "_remux.mkv";
    const int rc = kxtest::run_process({"/usr/bin/mkvmerge", "-q", "-o", remux, path}, 120000);
    EXPECT_TRUE(rc == 0 || rc == 1) << rc;  // 1: warnings only
    EXPECT_EQ(kxtest::probe_stream(remux, "codec_name"), clip.codec == Codec::h264 ? "h264" : "hevc");
    EXPECT_EQ(kxtest::probe_stream(remux, "nb_read_frames", true), std::to_string(sourceVideo.size()));
}

// Each key frame interval of 25 with scene cuts off gives one key frame per second, and the clip's
// name becomes the test's name.
INSTANTIATE_TEST_SUITE_P(
    Clips, Fmp4Readers,
    testing::Values(Clip{"h264_aac", Codec::h264,
                         {"-c:v", "libx264", "-preset", "veryfast", "-bf", "2", "-g", "25", "-keyint_min", "25",
                          "-sc_threshold", "0"},
                         true, "h264_mp4toannexb", "h264parse", "avdec_h264", "AVC/H.264/MPEG-4p10"},
                    Clip{"h265", Codec::h265,
                         {"-c:v", "libx265", "-x265-params",
                          "log-level=error:bframes=3:keyint=25:min-keyint=25:scenecut=0"},
                         false, "hevc_mp4toannexb", "h265parse", "avdec_h265", "HEVC/H.265/MPEG-H"}),
    [](const testing::TestParamInfo<Clip> &info) { return std::string(info.param.name); });

}  // namespace
