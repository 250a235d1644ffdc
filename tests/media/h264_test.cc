// H.264 analysis: classification, parameter-set location, SPS parsing and picture size on real
// libx264 streams (made once per build tree with ffmpeg) and on hand-built units; H.264 objects.
#include "kx/h264.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "media/h264_units.hpp"
#include "tests/support/stdout_capture.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// Joins the parts in the order given into one buffer. The tests use it to build frames from start
// codes and units; an empty list gives an empty buffer.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Keeps log records out of the test output; replays everything when the test failed (gtest's
// own failure messages go to standard output too).
struct Quiet {
    // StdoutCapture's code is not shown here; the destructor below only relies on being able to
    // read the captured text and then call restore on it.
    kxtest::StdoutCapture capture;
    ~Quiet() {
        // The text is taken before restore, so the replay below still has it after output goes
        // back to the real standard output.
        std::string text = capture.text();
        capture.restore();
        // HasFailure covers the whole current test, including failures recorded before this object
        // was built, so any failed check replays every log record it held.
        if (::testing::Test::HasFailure()) fputs(text.c_str(), stdout);
    }
};

// Four-byte Annex B start code. Every frame the tests build begins with this one, because a
// leading three-byte code is refused.
const Bytes kCode4 = {0, 0, 0, 1};
// Three-byte start code, used only between units or after a delimiter.
const Bytes kCode3 = {0, 0, 1};

// ---------------------------------------------------------------------------------------------
// Real streams

struct StreamCase {
    const char *name;
    // Passed to ffmpeg's testsrc as the source size, and also the picture size the size parser
    // must report for the stream.
    unsigned width, height;
    // Appended word by word after "-c:v libx264", so each flag and its value are separate entries.
    std::vector<std::string> encoderArgs;
    unsigned profile;     // what libx264 signals for these settings
    unsigned chroma;      // chroma_format_idc of the pixel format
    // Expected frame_mbs_only_flag; only the interlaced case expects 0.
    unsigned frameMbsOnly;
};

// Lets gtest print a parameter by its name instead of dumping the struct's bytes.
void PrintTo(const StreamCase &c, std::ostream *os) { *os << c.name; }

// Index 0 (1920x1080 high) and index 1 (640x360 baseline) are also used by later tests, so their
// order matters. The 347x197 case gives a size that is not a multiple of 16, so cropping has to
// apply.
const StreamCase kStreams[] = {
    {"hd_high", 1920, 1080, {"-preset", "veryfast", "-profile:v", "high", "-pix_fmt", "yuv420p"}, 100, 1, 1},
    {"qhd_baseline", 640, 360, {"-preset", "ultrafast", "-profile:v", "baseline", "-pix_fmt", "yuv420p"}, 66, 1, 1},
    {"qcif_aud", 176, 144, {"-profile:v", "baseline", "-pix_fmt", "yuv420p", "-x264-params", "aud=1"}, 66, 1, 1},
    {"qhd_interlaced", 640, 360,
     {"-preset", "veryfast", "-pix_fmt", "yuv420p", "-flags", "+ildct+ilme", "-x264opts", "tff=1"}, 100, 1, 0},
    {"qhd_422", 640, 360, {"-preset", "ultrafast", "-pix_fmt", "yuv422p"}, 122, 2, 1},
    {"odd_444", 347, 197, {"-preset", "ultrafast", "-pix_fmt", "yuv444p"}, 244, 3, 1},
};

Bytes read_all(const std::string &path) {
    // If the file cannot be opened, the iterators below meet end of stream at once and the result
    // is empty.
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Three frames of the test pattern through libx264 as an Annex B file, cached in the build tree
// (written under a temporary name and renamed, so parallel test processes never see half a file).
Bytes stream_for(const StreamCase &c) {
    // KX_TEST_BINARY_DIR comes from the build; the streams are cached there and shared by every
    // run in that build tree.
    const std::string dir = std::string(KX_TEST_BINARY_DIR) + "/h264_streams";
    // The result is ignored: the directory usually exists already, and a real failure shows up as
    // ffmpeg failing to write.
    mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/" + c.name + ".h264";
    struct stat st;
    // The stream is made again when the file is missing or has zero bytes.
    if (stat(path.c_str(), &st) != 0 || st.st_size == 0) {
        // The process id in the temporary name keeps test processes that run at the same time from
        // writing one file.
        const std::string tmp = path + ".tmp" + std::to_string(getpid());
        // Three frames of the lavfi test pattern at 25 fps. With three frames, the first is the
        // IDR frame that carries SPS and PPS, and the other two are not key frames.
        std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=" + std::to_string(c.width) + "x" +
                          std::to_string(c.height) + ":rate=25 -frames:v 3 -c:v libx264";
        for (const std::string &a : c.encoderArgs) cmd += " " + a;
        // The h264_mp4toannexb filter makes the output use start codes, which split_nals relies
        // on. The path is single-quoted for the shell.
        cmd += " -bsf:v h264_mp4toannexb -f h264 '" + tmp + "'";
        // A failing ffmpeg gives an empty result, and the tests turn that into an assertion that
        // names the stream.
        if (std::system(cmd.c_str()) != 0) return {};
        // On POSIX, rename replaces the target in one step, so a reader sees either no file or the
        // whole file.
        rename(tmp.c_str(), path.c_str());
    }
    return read_all(path);
}

// Offsets into the buffer given to split_nals, for one NAL unit.
struct Nal {
    size_t start;   // first byte of its start code
    size_t header;  // NAL header byte
    size_t end;     // where the next start code begins
};

// Finds every 00 00 01 sequence. A zero byte just in front of it is counted as part of the code,
// so four-byte codes are covered. Each unit ends where the next code starts, and the last unit
// ends at the end of the buffer.
std::vector<Nal> split_nals(const Bytes &b) {
    std::vector<Nal> out;
    for (size_t i = 0; i + 3 <= b.size(); ++i) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            // Example: for 00 00 00 01 67, the match is found at i = 1, so start becomes 0 and
            // header becomes 4.
            size_t start = (i > 0 && b[i - 1] == 0) ? i - 1 : i;
            if (!out.empty()) out.back().end = start;
            out.push_back({start, i + 3, b.size()});
            // Together with the loop's ++i, this moves past the 01 byte, so the next search starts
            // at the header byte.
            i += 2;
        }
    }
    // A buffer with no start code gives an empty list.
    return out;
}

// Access units: a new one starts at a delimiter, at parameter sets or SEI after a slice, and at
// a slice with first_mb_in_slice 0 after a slice.
std::vector<Bytes> split_access_units(const Bytes &b) {
    std::vector<Bytes> units;
    size_t auStart = 0;
    bool haveSlice = false, open = false;
    for (const Nal &n : split_nals(b)) {
        // The low five bits of the header byte are the NAL type.
        unsigned type = b[n.header] & 0x1f;
        bool slice = type == 1 || type == 5;
        // For a slice, the top bit of the byte after the header is set only when first_mb_in_slice
        // is coded as the single-bit Exp-Golomb code for 0, that is, when a new picture starts.
        bool begins = type == 9 || (haveSlice && (type == 6 || type == 7 || type == 8)) ||
                      (haveSlice && slice && (b[n.header + 1] & 0x80));
        // A new boundary closes the open unit, which runs from auStart up to this NAL's start
        // code.
        if (open && begins) {
            units.emplace_back(b.begin() + auStart, b.begin() + n.start);
            haveSlice = false;
        }
        // The first NAL always starts the first unit. Any bytes in front of its start code are
        // dropped.
        if (!open || begins) auStart = n.start;
        open = true;
        // haveSlice stays set until a boundary, so parameter sets before the first slice of a unit
        // do not split it.
        haveSlice = haveSlice || slice;
    }
    // The last open unit runs to the end of the buffer; input with no NAL gives no units.
    if (open) units.emplace_back(b.begin() + auStart, b.end());
    return units;
}

// The unit (header to end) of the first NAL of `type` inside an access unit.
Bytes unit_of_type(const Bytes &au, unsigned type) {
    // The returned bytes exclude the start code but include everything up to the next code. An
    // empty result means no NAL of that type.
    for (const Nal &n : split_nals(au)) {
        if ((au[n.header] & 0x1f) == type) return Bytes(au.begin() + n.header, au.begin() + n.end);
    }
    return {};
}

// Parameterised over kStreams; each instance encodes or loads its own stream.
class RealStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(RealStream, KeyFramesParameterSetsAndSize) {
    const StreamCase &c = GetParam();
    // An empty result means ffmpeg or libx264 was unavailable or failed.
    Bytes stream = stream_for(c);
    ASSERT_FALSE(stream.empty()) << "ffmpeg with libx264 is needed to make " << c.name;
    std::vector<Bytes> frames = split_access_units(stream);
    ASSERT_EQ(frames.size(), 3u);
    // Made after the asserts, so only the calls under test below are captured.
    Quiet quiet;

    for (size_t i = 0; i < frames.size(); ++i) {
        const Bytes &f = frames[i];  // exact-size heap copy: reading past it trips ASan
        // Expected code: 3 for the first frame, which has an IDR slice plus SPS and PPS, and 0 for
        // the P frames. The hand-built cases below show that bit 0 marks an IDR slice and bit 1
        // marks parameter sets that were located.
        const signed char want = i == 0 ? 3 : 0;
        EXPECT_EQ(video_h264_check_keyFrame(static_cast<uint32_t>(f.size()), f.data()), want) << "frame " << i;
        const unsigned char *sps = nullptr, *pps = nullptr;
        uint32_t spsLength = 0, ppsLength = 0;
        // Both classifiers must give the same code for the same frame.
        EXPECT_EQ(video_h264_check_keyFrame_and_get_sps_pps(static_cast<uint32_t>(f.size()), f.data(), &sps,
                                                            &spsLength, &pps, &ppsLength),
                  want);
        // A frame that is not key must leave the pointers at their null starting values.
        if (want != 3) {
            EXPECT_EQ(sps, nullptr);
            EXPECT_EQ(pps, nullptr);
            continue;
        }
        const Bytes spsUnit = unit_of_type(f, 7), ppsUnit = unit_of_type(f, 8);
        ASSERT_FALSE(spsUnit.empty());
        ASSERT_FALSE(ppsUnit.empty());
        // The returned pointers must point into the frame itself, so the two range checks come
        // before reading through them.
        ASSERT_TRUE(sps >= f.data() && sps + spsLength <= f.data() + f.size());
        ASSERT_TRUE(pps >= f.data() && pps + ppsLength <= f.data() + f.size());
        // The located units match the NAL from its header byte up to the next start code, without
        // the start code.
        EXPECT_EQ(Bytes(sps, sps + spsLength), spsUnit);
        EXPECT_EQ(Bytes(pps, pps + ppsLength), ppsUnit);

        video_h264_sps record;
        // The length parameter is 8 bits wide, so the unit's size is cast to uint8_t.
        ASSERT_EQ(video_h264_sps_get(&record, spsUnit.data(), static_cast<uint8_t>(spsUnit.size())), 1);
        EXPECT_EQ(record.profile_idc, c.profile);
        EXPECT_EQ(record.chroma_format_idc, c.chroma);
        EXPECT_EQ(record.frame_mbs_only_flag, c.frameMbsOnly);
        // Same unit behind a start code gives the same record.
        Bytes withCode = cat({kCode4, spsUnit});
        video_h264_sps again;
        ASSERT_EQ(video_h264_sps_get(&again, withCode.data(), static_cast<uint8_t>(withCode.size())), 1);
        EXPECT_EQ(memcmp(&record, &again, sizeof record), 0);

        uint32_t width = 0, height = 0;
        // The size parser takes an 8-bit length, so at most the first 255 bytes are passed. The
        // SPS comes first in the key frame, so it lies inside that window.
        const uint8_t len = static_cast<uint8_t>(std::min<size_t>(f.size(), 255));
        // An exact-size copy, so any read past len runs off the heap block.
        Bytes head(f.begin(), f.begin() + len);
        ASSERT_EQ(video_h264_size_get(&width, &height, head.data(), len), 1);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);
    }
}

// The name generator makes test names such as RealStream/hd_high instead of numeric indices.
INSTANTIATE_TEST_SUITE_P(Libx264, RealStream, ::testing::ValuesIn(kStreams),
                         [](const auto &info) { return std::string(info.param.name); });

// Frames rebuilt from the real units of one stream, in the orders a camera or server sends them.
TEST(H264KeyFrame, UnitOrdersFromRealStream) {
    // Uses the 1080p high-profile stream; its first access unit holds SPS, PPS, SEI and IDR, and
    // its second holds a P slice.
    Bytes stream = stream_for(kStreams[0]);
    ASSERT_FALSE(stream.empty());
    std::vector<Bytes> frames = split_access_units(stream);
    ASSERT_EQ(frames.size(), 3u);
    const Bytes sps = unit_of_type(frames[0], 7), pps = unit_of_type(frames[0], 8), sei = unit_of_type(frames[0], 6),
                idr = unit_of_type(frames[0], 5), p = unit_of_type(frames[1], 1);
    ASSERT_TRUE(!sps.empty() && !pps.empty() && !sei.empty() && !idr.empty() && !p.empty());
    // Delimiters: after the 0x09 header, the top three bits of the second byte are
    // primary_pic_type, giving 0 for 0x10, 1 for 0x30 and 2 for 0x50. Type 2 makes a following IDR
    // read as not key (code 0 below).
    const Bytes aud0 = {0x09, 0x10}, aud1 = {0x09, 0x30}, audOther = {0x09, 0x50};

    struct Case {
        const char *name;
        std::vector<Bytes> units;
        // When true, every unit after the first gets a three-byte code. The first always gets four
        // bytes, since a leading three-byte code is refused.
        bool threeByteInside;
        // Expected return of both classifiers.
        signed char code;
    } cases[] = {
        {"idr", {idr}, false, 1},
        {"aud idr", {aud0, idr}, false, 1},
        {"aud(type 1) idr", {aud1, idr}, false, 1},
        {"aud(type 2) idr", {audOther, idr}, false, 0},
        {"aud aud idr", {aud0, aud0, idr}, false, 1},
        {"sps pps idr", {sps, pps, idr}, false, 3},
        {"sps pps sei idr", {sps, pps, sei, idr}, false, 3},
        {"sps pps sei idr (3-byte codes)", {sps, pps, sei, idr}, true, 3},
        {"aud sps pps sei idr", {aud0, sps, pps, sei, idr}, false, 3},
        {"sps pps p", {sps, pps, p}, false, 2},
        {"sps pps sei p", {sps, pps, sei, p}, true, 2},
        {"sps pps sei sei idr", {sps, pps, sei, sei, idr}, true, 3},
        {"sps pps sei sei p", {sps, pps, sei, sei, p}, false, 2},
        {"aud idr (3-byte code)", {aud0, idr}, true, 1},
        {"aud sps pps idr (3-byte codes)", {aud0, sps, pps, idr}, true, 3},
        {"p", {p}, false, 0},
        {"sei idr", {sei, idr}, false, 1},
        {"sei sps pps idr", {sei, sps, pps, idr}, true, 3},
        {"sei sei p", {sei, sei, p}, false, 0},
        {"aud sei sps pps p", {aud0, sei, sps, pps, p}, false, 2},
        // Parameter sets repeated in front of the slice: a stored key frame that carries its own
        // sets, read with the track's key data in front; encoders with several PPS.
        {"sps pps sps pps sei idr", {sps, pps, sps, pps, sei, idr}, false, 3},
        {"sps pps sps pps idr (3-byte codes)", {sps, pps, sps, pps, idr}, true, 3},
        {"aud sps pps sps pps sei idr", {aud0, sps, pps, sps, pps, sei, idr}, false, 3},
        {"sps pps sei sps pps idr", {sps, pps, sei, sps, pps, idr}, true, 3},
        {"sps pps pps idr", {sps, pps, pps, idr}, false, 3},
        {"sps sps pps idr", {sps, sps, pps, idr}, false, 3},
        {"sps pps sps idr", {sps, pps, sps, idr}, false, 3},
        {"sps pps sps pps p", {sps, pps, sps, pps, p}, false, 2},
        {"sps pps sps pps sei p", {sps, pps, sps, pps, sei, p}, true, 2},
        // A delimiter behind the sets opens another access unit: not part of the run.
        {"sps pps aud idr", {sps, pps, aud0, idr}, false, 2},
    };
    Quiet quiet;
    for (const Case &c : cases) {
        Bytes frame;
        for (size_t i = 0; i < c.units.size(); ++i) {
            // The first unit always gets kCode4; later units get kCode3 only when threeByteInside
            // is set.
            const Bytes &code = (i > 0 && c.threeByteInside) ? kCode3 : kCode4;
            frame.insert(frame.end(), code.begin(), code.end());
            frame.insert(frame.end(), c.units[i].begin(), c.units[i].end());
        }
        const unsigned char *spsOut = nullptr, *ppsOut = nullptr;
        uint32_t spsLength = 0, ppsLength = 0;
        EXPECT_EQ(video_h264_check_keyFrame(static_cast<uint32_t>(frame.size()), frame.data()), c.code) << c.name;
        EXPECT_EQ(video_h264_check_keyFrame_and_get_sps_pps(static_cast<uint32_t>(frame.size()), frame.data(), &spsOut,
                                                            &spsLength, &ppsOut, &ppsLength),
                  c.code)
            << c.name;
        // When bit 1 is set, the located sets must equal the stream's own units. Repeats are
        // copies of the same units, so any one of them matches.
        if (c.code & 2) {
            EXPECT_EQ(Bytes(spsOut, spsOut + spsLength), sps) << c.name;
            EXPECT_EQ(Bytes(ppsOut, ppsOut + ppsLength), pps) << c.name;
        }
    }
    // A 3-byte code in front is refused; the same frame with a 4-byte code is fine.
    Bytes front3 = cat({kCode3, sps, kCode4, pps, kCode4, idr});
    EXPECT_EQ(video_h264_check_keyFrame(static_cast<uint32_t>(front3.size()), front3.data()), -1);
}

// Two different sets in one frame (the track's key data, then the frame's own sets of a new
// picture size): the last PPS and the last SPS in front of it are the ones given.
TEST(H264KeyFrame, RepeatedParameterSetsGiveTheLastPair) {
    // Two different streams are needed so that their parameter sets differ and the choice between
    // them can be seen.
    Bytes a = stream_for(kStreams[0]), b = stream_for(kStreams[1]);
    ASSERT_FALSE(a.empty() || b.empty());
    const Bytes first = split_access_units(a)[0], second = split_access_units(b)[0];
    const Bytes spsA = unit_of_type(first, 7), ppsA = unit_of_type(first, 8), idrA = unit_of_type(first, 5);
    const Bytes spsB = unit_of_type(second, 7), ppsB = unit_of_type(second, 8), sei = unit_of_type(second, 6);
    ASSERT_TRUE(!spsA.empty() && !ppsA.empty() && !idrA.empty() && !spsB.empty() && !ppsB.empty() && !sei.empty());
    // Without distinct units the cases below could not tell which set was returned.
    ASSERT_NE(spsA, spsB);
    ASSERT_NE(ppsA, ppsB);
    struct Case {
        const char *name;
        std::vector<Bytes> units;
        Bytes sps, pps;
        // Worked case "SPS after the last PPS": the last PPS is ppsA at position 1, and the last
        // SPS before it is spsA, so the trailing spsB is ignored and the size is 1920x1080.
        unsigned width, height;  // picture size of the SPS given
    } cases[] = {
        {"key data A, own sets B", {spsA, ppsA, spsB, ppsB, sei, idrA}, spsB, ppsB, 640, 360},
        {"own sets B, then A", {spsB, ppsB, spsA, ppsA, idrA}, spsA, ppsA, 1920, 1080},
        {"two SPS, one PPS", {spsA, spsB, ppsB, idrA}, spsB, ppsB, 640, 360},
        {"SPS after the last PPS", {spsA, ppsA, spsB, idrA}, spsA, ppsA, 1920, 1080},
        {"second PPS only", {spsA, ppsA, ppsB, idrA}, spsA, ppsB, 1920, 1080},
    };
    Quiet quiet;
    for (const Case &c : cases) {
        Bytes frame;
        // Every unit gets a four-byte code; each pass copies the frame built so far.
        for (const Bytes &u : c.units) frame = cat({frame, kCode4, u});
        const unsigned char *sps = nullptr, *pps = nullptr;
        uint32_t spsLength = 0, ppsLength = 0;
        ASSERT_EQ(video_h264_check_keyFrame_and_get_sps_pps(static_cast<uint32_t>(frame.size()), frame.data(), &sps,
                                                            &spsLength, &pps, &ppsLength),
                  3)
            << c.name;
        EXPECT_EQ(Bytes(sps, sps + spsLength), c.sps) << c.name;
        EXPECT_EQ(Bytes(pps, pps + ppsLength), c.pps) << c.name;
        uint32_t width = 0, height = 0;
        // The returned SPS pointer is passed straight to the size parser, without a start code, so
        // the reported size follows whichever SPS was chosen.
        ASSERT_EQ(video_h264_size_get(&width, &height, sps, static_cast<uint8_t>(std::min<uint32_t>(spsLength, 255))), 1)
            << c.name;
        EXPECT_EQ(width, c.width) << c.name;
        EXPECT_EQ(height, c.height) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Malformed frames for the classifiers

TEST(H264KeyFrame, MalformedAndShortFrames) {
    // Small hand-made units, each starting with its NAL header byte; only their types and lengths
    // matter to the cases below.
    const Bytes sps = {0x67, 0x42, 0xc0, 0x1e, 0xda, 0x02, 0x80, 0xbf, 0xe5, 0xc0, 0x44};
    const Bytes pps = {0x68, 0xce, 0x0f, 0xc8};
    const Bytes slice = {0x65, 0x88, 0x84, 0x00, 0x33, 0xff};
    const Bytes sei = {0x06, 0x05, 0xff, 0xff, 0x50};
    struct Case {
        const char *name;
        Bytes frame;
        signed char code;
        // Logged lengths are whole-frame sizes. For example, "sps then slice" is 4 + 11 + 4 + 6 =
        // 25 bytes.
        const char *log;  // expected record text, or null for none
    } cases[] = {
        {"empty", {}, -1, "Error,bufferLenth=0,0."},
        {"three bytes", {0, 0, 0}, -1, "Error,bufferLenth=3,0."},
        {"ten bytes", cat({kCode4, {0x65, 1, 2, 3, 4, 5}}), -1, "Error,bufferLenth=10,0x1000000."},
        {"eleven bytes", cat({kCode4, {0x65, 1, 2, 3, 4, 5, 6}}), 0, nullptr},
        {"fifteen bytes, no code", Bytes(15, 0x41), -1, "Error,bufferLenth=15,0x41414141."},
        {"3-byte code first", cat({kCode3, sps, kCode4, pps, kCode4, slice}), -1, "Error,bufferLenth="},
        {"sps without end", cat({kCode4, sps, {1, 2, 3, 4, 5, 6}}), -1, "Can't find 0x67 end,flag=0x6050403."},
        {"sps then slice", cat({kCode4, sps, kCode4, slice}), -1, "Error tag=0x65,bufferLenth=25."},
        {"sps then bare code", cat({kCode4, sps, {0x11, 0x22}, kCode4}), -1, "Can't find data."},
        {"pps without end", cat({kCode4, sps, kCode4, pps}), -1, "Can't find data."},
        {"pps then bare code", cat({kCode4, sps, kCode4, pps, kCode3}), -1, "Can't find data."},
        {"sei without end", cat({kCode4, sps, kCode4, pps, kCode4, sei}), -1, "Can't find data."},
        {"sei then bare code", cat({kCode4, sps, kCode4, pps, kCode3, sei, kCode4}), -1, "Can't find data."},
        {"aud then 3-byte code", cat({kCode4, {0x09, 0x10}, kCode3, slice, slice}), 0, nullptr},
        {"aud then no code", cat({kCode4, {0x09, 0x10}, {0x07}, slice, slice, slice}), -1, "Error,bufferLenth=19,0x84886507."},
        {"aud then 3-byte code, ten bytes", cat({kCode4, {0x09, 0x10}, kCode3, {0x41, 1, 2, 3, 4, 5, 6}}), -1, "Error,bufferLenth=10,0x41010000."},
        {"second sps without end", cat({kCode4, sps, kCode4, sps, {1, 2, 3, 4, 5, 6}}), -1, "Can't find 0x67 end,flag=0x6050403."},
        {"two sps then slice", cat({kCode4, sps, kCode4, sps, kCode4, slice}), -1, "Error tag=0x65,bufferLenth=40."},
        {"repeated pps without end", cat({kCode4, sps, kCode4, pps, kCode4, pps}), -1, "Can't find data."},
        {"repeated sps then bare code", cat({kCode4, sps, kCode4, pps, kCode4, sps, kCode3}), -1, "Can't find data."},
    };
    // Each case runs through both classifiers, and both must return the same code and write the
    // same log record.
    for (const Case &c : cases) {
        // Non-null and 77 are sentinels: the loop's last checks require that neither classifier
        // writes its outputs, whether it refuses the frame or finds no key frame.
        const unsigned char *marker = reinterpret_cast<const unsigned char *>("x");
        const unsigned char *spsOut = marker, *ppsOut = marker;
        uint32_t spsLength = 77, ppsLength = 77;
        for (int withSets = 0; withSets < 2; ++withSets) {
            kxtest::StdoutCapture capture;
            // A fresh exact-size heap copy for each call, so a read past the frame goes outside
            // the block.
            Bytes f = c.frame;  // exact-size copy
            signed char got = withSets ? video_h264_check_keyFrame_and_get_sps_pps(
                                             static_cast<uint32_t>(f.size()), f.data(), &spsOut, &spsLength, &ppsOut,
                                             &ppsLength)
                                       : video_h264_check_keyFrame(static_cast<uint32_t>(f.size()), f.data());
            // strip_colours removes terminal colour codes so the plain record text can be
            // searched.
            std::string text = kxtest::strip_colours(capture.text());
            capture.restore();
            EXPECT_EQ(got, c.code) << c.name;
            if (c.log) {
                EXPECT_NE(text.find(c.log), std::string::npos) << c.name << ": " << text;
            } else {
                // Cases without an expected record must produce no output at all.
                EXPECT_EQ(text, "") << c.name;
            }
        }
        EXPECT_EQ(spsOut, marker) << c.name;
        EXPECT_EQ(ppsOut, marker) << c.name;
        EXPECT_EQ(spsLength, 77u) << c.name;
        EXPECT_EQ(ppsLength, 77u) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// Hand-built sequence parameter sets

class BitWriter {
public:
    // Bits are written most significant first; a new zero byte is added each time a byte boundary
    // is reached.
    void bit(unsigned b) {
        if (used_ % 8 == 0) rbsp_.push_back(0);
        if (b) rbsp_.back() |= static_cast<uint8_t>(0x80 >> (used_ % 8));
        ++used_;
    }
    // Writes the low n bits of v, highest first.
    void bits(uint64_t v, unsigned n) {
        for (unsigned i = n; i > 0; --i) bit((v >> (i - 1)) & 1);
    }
    // Unsigned Exp-Golomb: x = v + 1 is written in n + 1 bits after n zero bits. For v = 3, x = 4
    // = 100b and n = 2, giving 00100. For v = 0xfffffffe, n = 31.
    void ue(uint32_t v) {
        // 64 bits keep v = 0xffffffff from wrapping x to 0.
        const uint64_t x = uint64_t{v} + 1;
        const unsigned n = static_cast<unsigned>(std::bit_width(x)) - 1;
        bits(0, n);
        bits(x, n + 1);
    }
    // Signed mapping: positive v goes to 2v - 1 and the rest to -2v, so 1 gives 1, -1 gives 2, and
    // 2147483647 gives 4294967293. The int64 arithmetic keeps the products from overflowing int32.
    void se(int32_t v) { ue(v > 0 ? static_cast<uint32_t>(2 * int64_t{v} - 1) : static_cast<uint32_t>(-2 * int64_t{v})); }
    size_t bit_count() const { return used_; }
    // NAL unit: header, RBSP with its stop bit, emulation-prevention bytes inserted.
    Bytes nal(uint8_t header) const {
        // Works on a copy, so the writer keeps its state and bit_count still reports the unpadded
        // position.
        BitWriter w = *this;
        // The RBSP stop bit, then zero bits up to the next byte boundary.
        w.bit(1);
        while (w.used_ % 8) w.bit(0);
        Bytes out = {header};
        unsigned zeros = 0;
        for (uint8_t b : w.rbsp_) {
            // After two zero bytes, any byte from 0 to 3 gets a 03 put in front of it. For
            // example, RBSP 00 00 01 becomes 00 00 03 01. The inserted 03 resets the zero count.
            if (zeros >= 2 && b <= 3) {
                out.push_back(3);
                zeros = 0;
            }
            out.push_back(b);
            // The header byte is never counted in the zero run.
            zeros = b == 0 ? zeros + 1 : 0;
        }
        return out;
    }

private:
    Bytes rbsp_;
    size_t used_ = 0;
};

// Profiles whose SPS carries chroma_format_idc, bit depths and scaling matrices; for the rest,
// write_sps skips those fields.
bool has_chroma_info(unsigned profile) {
    for (unsigned p : {100u, 110u, 122u, 244u, 44u, 83u, 86u, 118u, 128u, 138u, 139u, 134u, 135u, 144u}) {
        if (p == profile) return true;
    }
    return false;
}

// Writes the delta coding that starts from 8. Each delta is reduced mod 256 into -128..127. At
// `stop`, a delta that takes the next value to 0 is written, and the list ends there.
void write_scaling_list(BitWriter &w, const int32_t *list, unsigned size) {
    // Entries from the first index whose value repeats to the end are sent as "delta to 0".
    unsigned stop = size;
    while (stop > 1 && list[stop - 1] == list[stop - 2]) --stop;
    // Worked example with ScalingList4x4[3] = 200, 170, 140, 110, 80, 80...: stop = 5. The first
    // delta is (200 - 8) & 0xff = 192, sent as -64. At j = 5, (0 - 80) & 0xff = 176 is sent as
    // -80.
    int32_t last = 8;
    for (unsigned j = 0; j < size; ++j) {
        if (j == stop) {
            int32_t d = (0 - last) & 0xff;
            // The return ends the list at the zero delta, so the repeated tail is not written.
            w.se(d > 127 ? d - 256 : d);
            return;
        }
        // The & 0xff and the fold above 127 let differences past 127 wrap. For example, going from
        // 1 to 255 sends -2.
        int32_t d = (list[j] - last) & 0xff;
        w.se(d > 127 ? d - 256 : d);
        last = list[j];
    }
}

// Writes the syntax of `s` up to and including vui_parameters_present_flag; `vuiBit` receives the
// index of that bit in the RBSP.
Bytes write_sps(const video_h264_sps &s, size_t *vuiBit = nullptr) {
    // Follows the standard's SPS syntax order, and writes conditional fields only when their
    // condition holds, so the parser has to apply the same conditions.
    BitWriter w;
    w.bits(s.profile_idc, 8);
    w.bits(s.constraint_set0_flag, 1);
    // The field's value shifted right by one fills the seven bits after constraint_set0_flag. The
    // field's low bit is not written, so round-trip cases keep it at zero (base_sps sets 0xa0).
    w.bits(s.constraint_set1to5_flags >> 1, 7);
    w.bits(s.level_idc, 8);
    w.ue(s.seq_parameter_set_id);
    if (has_chroma_info(s.profile_idc)) {
        w.ue(s.chroma_format_idc);
        if (s.chroma_format_idc == 3) w.bit(s.separate_colour_plane_flag);
        w.ue(s.bit_depth_luma_minus8);
        w.ue(s.bit_depth_chroma_minus8);
        w.bit(s.qpprime_y_zero_transform_bypass_flag);
        w.bit(s.seq_scaling_matrix_present_flag);
        if (s.seq_scaling_matrix_present_flag) {
            // Twelve lists for 4:4:4, otherwise eight. The first six are 4x4 with 16 entries; the
            // rest are 8x8 with 64 entries.
            for (unsigned i = 0; i < (s.chroma_format_idc == 3 ? 12u : 8u); ++i) {
                w.bit(s.seq_scaling_list_present_flag[i]);
                if (!s.seq_scaling_list_present_flag[i]) continue;
                if (i < 6) write_scaling_list(w, s.ScalingList4x4[i], 16);
                else write_scaling_list(w, s.ScalingList8x8[i - 6], 64);
            }
        }
    }
    w.ue(s.log2_max_frame_num_minus4);
    w.ue(s.pic_order_cnt_type);
    if (s.pic_order_cnt_type == 0) {
        w.ue(s.log2_max_pic_order_cnt_lsb_minus4);
    } else if (s.pic_order_cnt_type == 1) {
        w.bit(s.delta_pic_order_always_zero_flag);
        w.se(s.offset_for_non_ref_pic);
        w.se(s.offset_for_top_to_bottom_field);
        w.ue(s.num_ref_frames_in_pic_order_cnt_cycle);
        // The count is written as given, but at most 256 offsets follow. For the huge count in the
        // out-of-range test, this keeps the unit small, and the parser must refuse it at the count
        // itself.
        for (uint32_t i = 0; i < s.num_ref_frames_in_pic_order_cnt_cycle && i < 256; ++i) w.se(s.offset_for_ref_frame[i]);
    }
    w.ue(s.max_num_ref_frames);
    w.bit(s.gaps_in_frame_num_value_allowed_flag);
    w.ue(s.pic_width_in_mbs_minus1);
    w.ue(s.pic_height_in_map_units_minus1);
    w.bit(s.frame_mbs_only_flag);
    if (!s.frame_mbs_only_flag) w.bit(s.mb_adaptive_frame_field_flag);
    w.bit(s.direct_8x8_inference_flag);
    w.bit(s.frame_cropping_flag);
    if (s.frame_cropping_flag) {
        w.ue(s.frame_crop_left_offset);
        w.ue(s.frame_crop_right_offset);
        w.ue(s.frame_crop_top_offset);
        w.ue(s.frame_crop_bottom_offset);
    }
    // Recorded before the flag is written, so vuiBit is the flag's own bit index.
    if (vuiBit) *vuiBit = w.bit_count();
    w.bit(s.vui_parameters_present_flag);
    // Nothing of the VUI follows the flag, apart from the stop bit that nal() adds.
    return w.nal(0x67);
}

video_h264_sps base_sps(unsigned profile, uint32_t widthMbsMinus1, uint32_t heightUnitsMinus1) {
    // Value-initialised, so every field not set below is zero, which the memcmp round trips depend
    // on.
    video_h264_sps s{};
    s.profile_idc = static_cast<uint8_t>(profile);
    s.constraint_set1to5_flags = 0xa0;
    s.level_idc = 40;
    // For profiles 66 and 77, chroma_format_idc is not written. The round trip still expects 1, so
    // the parser must fill in 1 when the field is absent.
    s.chroma_format_idc = 1;
    s.log2_max_frame_num_minus4 = 2;
    s.log2_max_pic_order_cnt_lsb_minus4 = 3;
    s.max_num_ref_frames = 4;
    s.pic_width_in_mbs_minus1 = widthMbsMinus1;
    s.pic_height_in_map_units_minus1 = heightUnitsMinus1;
    s.frame_mbs_only_flag = 1;
    s.direct_8x8_inference_flag = 1;
    // Set to 1 although no VUI follows, so truncation tests must keep the flag bit but nothing
    // after it.
    s.vui_parameters_present_flag = 1;
    return s;
}

void crop(video_h264_sps &s, uint32_t left, uint32_t right, uint32_t top, uint32_t bottom) {
    // Setting the flag is needed; otherwise write_sps skips the four offsets.
    s.frame_cropping_flag = 1;
    s.frame_crop_left_offset = left;
    s.frame_crop_right_offset = right;
    s.frame_crop_top_offset = top;
    s.frame_crop_bottom_offset = bottom;
}

struct SpsCase {
    const char *name;
    video_h264_sps sps;
    // Expected return of video_h264_size_get; on -1, width and height must stay untouched.
    int sizeResult;
    uint32_t width, height;  // worked out by hand from the standard's crop units
};

std::vector<SpsCase> sps_cases() {
    std::vector<SpsCase> out;
    auto add = [&](const char *name, video_h264_sps s, int result, uint32_t w, uint32_t h) {
        out.push_back({name, s, result, w, h});
    };
    // Width (119 + 1) x 16 = 1920 and height 68 x 16 = 1088. For 4:2:0 frames the crop unit is 2
    // lines, so a bottom crop of 4 removes 8 lines, giving 1080.
    video_h264_sps s = base_sps(66, 119, 67);
    crop(s, 0, 0, 0, 4);
    add("1080p baseline, 2-line crop units", s, 1, 1920, 1080);

    s = base_sps(100, 119, 33);  // 34 field map units = 68 macroblock rows
    s.frame_mbs_only_flag = 0;
    s.mb_adaptive_frame_field_flag = 1;
    crop(s, 0, 0, 0, 2);  // 4-line units in field coding
    add("1080i 4:2:0", s, 1, 1920, 1080);

    // 4:2:2 with 22 x 23 macroblocks is 352 x 368. The crop is (1 + 2) x 2 columns and (3 + 5) x 1
    // lines.
    s = base_sps(122, 21, 22);
    s.chroma_format_idc = 2;
    crop(s, 1, 2, 3, 5);  // 4:2:2: 2 columns, 1 line per unit
    add("4:2:2 progressive", s, 1, 352 - 6, 368 - 8);

    // The height is 12 map units x 2 fields x 16 = 384. The crop is 1 x 2 columns and 3 x 2 lines.
    s = base_sps(122, 21, 11);
    s.chroma_format_idc = 2;
    s.frame_mbs_only_flag = 0;
    crop(s, 0, 1, 0, 3);  // 4:2:2 interlaced: 2 lines per unit
    add("4:2:2 interlaced", s, 1, 352 - 2, 384 - 6);

    // 22 x 13 macroblocks is 352 x 208. The crop is 2 + 3 columns and 1 + 10 lines.
    s = base_sps(244, 21, 12);
    s.chroma_format_idc = 3;
    crop(s, 2, 3, 1, 10);  // 4:4:4: 1 sample per unit
    add("4:4:4 odd size", s, 1, 352 - 5, 208 - 11);

    // 10 x 10 map units in field coding is 160 x 320.
    s = base_sps(244, 9, 9);
    s.chroma_format_idc = 3;
    s.separate_colour_plane_flag = 1;
    s.frame_mbs_only_flag = 0;
    crop(s, 1, 0, 1, 0);  // colour planes coded apart: 1 column, 2 lines in field coding
    add("separate colour planes", s, 1, 160 - 1, 320 - 2);

    // 5 x 5 map units in field coding is 80 x 160. The crop is 3 columns and 1 x 2 lines.
    s = base_sps(100, 4, 4);
    s.chroma_format_idc = 0;
    s.frame_mbs_only_flag = 0;
    crop(s, 3, 0, 0, 1);  // monochrome, field coding
    add("monochrome interlaced", s, 1, 80 - 3, 160 - 2);

    // 300 x 16 = 4800 and 270 x 16 = 4320; the width needs more than eight bits of macroblock
    // count.
    s = base_sps(100, 299, 269);
    add("wider than 256 macroblocks", s, 1, 4800, 4320);

    // 1024 macroblocks = 16384 is accepted, while 1025 (16400) in the next case is refused, so the
    // limit falls between them.
    s = base_sps(77, 1023, 0);
    add("16384 wide", s, 1, 16384, 16);

    s = base_sps(77, 1024, 0);
    add("16400 wide", s, -1, 0, 0);

    // 1024 map units x 2 x 16 = 32768 lines, which is refused.
    s = base_sps(77, 0, 1023);
    s.frame_mbs_only_flag = 0;
    add("32768 high in field coding", s, -1, 0, 0);

    s = base_sps(77, 0xfffffffeu, 0);  // 31 leading zero bits: the longest valid code
    add("largest width code", s, -1, 0, 0);

    // 11 macroblocks = 176 columns. With (3 + 85) x 2 = 176 columns cropped, the width would be
    // zero, so the unit is refused.
    s = base_sps(66, 10, 10);
    crop(s, 3, 85, 0, 0);  // (3 + 85) x 2 columns = all 176
    add("crop eats the picture", s, -1, 0, 0);

    // pic_order_cnt_type 1 skips the lsb field, so it is set to 0 to match what the parser leaves
    // in it.
    s = base_sps(66, 10, 10);
    s.pic_order_cnt_type = 1;
    s.log2_max_pic_order_cnt_lsb_minus4 = 0;
    s.delta_pic_order_always_zero_flag = 1;
    s.offset_for_non_ref_pic = -(1 << 24);  // long codes with zero runs that need escaping
    s.offset_for_top_to_bottom_field = 1 << 28;
    s.num_ref_frames_in_pic_order_cnt_cycle = 3;
    s.offset_for_ref_frame[0] = 0;
    // Signed values at the edge of int32: their codes are 63 bits long and carry long zero runs.
    s.offset_for_ref_frame[1] = -2147483647;
    s.offset_for_ref_frame[2] = 2147483647;
    // Flag set with all offsets zero: four zero crop values are written, and the size stays 176 x
    // 176.
    crop(s, 0, 0, 0, 0);
    add("picture order type 1, escaped", s, 1, 176, 176);

    // 255 is the largest count accepted; OutOfRangeCountsAreRefused shows 256 refused.
    s = base_sps(66, 10, 10);
    s.pic_order_cnt_type = 1;
    s.log2_max_pic_order_cnt_lsb_minus4 = 0;
    s.num_ref_frames_in_pic_order_cnt_cycle = 255;
    // Offsets cycle through -3..3.
    for (int i = 0; i < 255; ++i) s.offset_for_ref_frame[i] = (i % 7) - 3;
    add("255 reference offsets", s, 1, 176, 176);

    // 20 x 15 macroblocks is 320 x 240.
    s = base_sps(244, 19, 14);
    s.chroma_format_idc = 3;
    s.seq_scaling_matrix_present_flag = 1;
    // Indices 0, 3 and 5 are 4x4 lists. Indices 6, 9 and 11 are the 8x8 lists 0, 3 and 5; 9 and 11
    // exist only for 4:4:4.
    for (int i : {0, 3, 5, 6, 9, 11}) s.seq_scaling_list_present_flag[i] = 1;
    for (int j = 0; j < 16; ++j) {
        s.ScalingList4x4[0][j] = 16 + j;
        s.ScalingList4x4[3][j] = j < 5 ? 200 - 30 * j : 80;  // ends in a repeat: sent as delta to 0
        s.ScalingList4x4[5][j] = j % 2 ? 255 : 1;            // wraps around 256 both ways
    }
    for (int j = 0; j < 64; ++j) {
        s.ScalingList8x8[0][j] = 6 + j;
        // All equal, so stop = 1: a delta of 0 keeps 8, then -8 ends the list.
        s.ScalingList8x8[3][j] = 8;  // first delta 0 keeps 8, rest repeats
        // All values differ, so no terminating delta is written and all 64 deltas are sent.
        s.ScalingList8x8[5][j] = 255 - j;
    }
    // Nonzero bit depths and the bypass flag check that the parser reads the fields in between.
    s.bit_depth_luma_minus8 = 2;
    s.bit_depth_chroma_minus8 = 2;
    s.qpprime_y_zero_transform_bypass_flag = 1;
    add("4:4:4 with twelve scaling lists", s, 1, 320, 240);
    return out;
}

// The start-code scan, fast over long runs without 01 bytes, against a byte-by-byte scan on
// buffers dense in 00 and 01 from every starting offset (three- and four-byte codes, codes at
// the very start and end, runs of zeros, a code that begins before the offset).
TEST(H264StartCode, FindsTheCodeAByteScanFinds) {
    // Byte-by-byte model: at each i, it tests for 00 00 01 first, then for 00 00 00 01. In a zero
    // run such as 00 00 00 00 00 01, the match is found at i = 2 with size 4, that is, the four
    // bytes that end at the 01.
    auto reference = [](const Bytes &b, size_t from, size_t *at, size_t *size) {
        for (size_t i = from; i + 3 <= b.size(); ++i) {
            if (b[i] != 0 || b[i + 1] != 0) continue;
            if (b[i + 2] == 1) return *at = i, *size = 3, true;
            if (b[i + 2] == 0 && i + 4 <= b.size() && b[i + 3] == 1) return *at = i, *size = 4, true;
        }
        return false;
    };
    // Edge cases: empty input, two bytes, codes at the very start and end, a trailing partial
    // code, and a 00 00 02 that is not a code.
    std::vector<Bytes> cases = {{}, {0, 0}, {0, 0, 1}, {0, 0, 0, 1}, {0, 0, 0, 0, 0, 1, 7}, {1, 1, 0, 0, 1, 0, 0, 0, 1},
                                {9, 0, 0, 0}, {0, 0, 2, 0, 0, 1}};
    uint32_t seed = 12345;
    // 300 random buffers of 1 to 64 bytes.
    for (int n = 0; n < 300; ++n) {
        Bytes b(1 + n % 64);
        for (uint8_t &x : b) {
            // A fixed linear congruential generator, so the inputs are the same on every run.
            seed = seed * 1103515245u + 12345u;
            uint32_t r = (seed >> 16) % 8;
            // Half the bytes are zero and a quarter are 01, so codes and near-codes are dense.
            x = r < 4 ? 0 : r < 6 ? 1 : static_cast<uint8_t>(seed >> 8);
        }
        cases.push_back(b);
    }
    // A long run without 00 or 01 bytes, with a four-byte code at offset 4000; this exercises the
    // fast skip.
    Bytes longRun(5000, 0x55);
    longRun[4000] = 0, longRun[4001] = 0, longRun[4002] = 0, longRun[4003] = 1;
    cases.push_back(longRun);
    for (const Bytes &b : cases)
        for (size_t from = 0; from <= b.size() + 1; ++from) {
            // Out and expected values start at 99, so results are compared only when a code was
            // found.
            size_t wantAt = 99, wantSize = 99, at = 99, size = 99;
            bool want = reference(b, from, &wantAt, &wantSize);
            // nextStartCode(data, from, size, &at, &size) searches from `from` and reports the
            // code's offset and its length, 3 or 4.
            ASSERT_EQ(kx::h264::nextStartCode(b.data(), from, b.size(), &at, &size), want) << "from " << from;
            if (want) {
                EXPECT_EQ(at, wantAt) << "from " << from;
                EXPECT_EQ(size, wantSize) << "from " << from;
            }
        }
}

TEST(H264Sps, HandBuiltUnitsParseToTheirFields) {
    bool sawEscape = false;
    Quiet quiet;
    for (const SpsCase &c : sps_cases()) {
        size_t vuiBit = 0;
        Bytes nal = write_sps(c.sps, &vuiBit);
        // At most 250 bytes, so that even with a four-byte code in front, the unit still fits the
        // 8-bit length parameter.
        ASSERT_LE(nal.size(), 250u) << c.name;
        // Without escapes, the unit is the header plus ceil((vuiBit + flag + stop bit) / 8) RBSP
        // bytes; for example, vuiBit = 0 gives 2 bytes. Anything longer means 03 bytes were
        // inserted.
        sawEscape = sawEscape || nal.size() > 1 + (vuiBit + 2 + 7) / 8;  // header + RBSP with stop bit
        // A bare unit, a three-byte code and a four-byte code must all parse the same.
        for (const Bytes &code : {Bytes{}, kCode3, kCode4}) {
            Bytes unit = cat({code, nal});
            video_h264_sps got;
            // The 0xab fill makes any field the parser leaves unwritten show up in the memcmp
            // against the source struct.
            memset(&got, 0xab, sizeof got);
            ASSERT_EQ(video_h264_sps_get(&got, unit.data(), static_cast<uint8_t>(unit.size())), 1) << c.name;
            EXPECT_EQ(memcmp(&got, &c.sps, sizeof got), 0) << c.name;

            // The 7 sentinels must survive when size_get is expected to fail.
            uint32_t width = 7, height = 7;
            EXPECT_EQ(video_h264_size_get(&width, &height, unit.data(), static_cast<uint8_t>(unit.size())),
                      c.sizeResult)
                << c.name;
            EXPECT_EQ(width, c.sizeResult == 1 ? c.width : 7u) << c.name;
            EXPECT_EQ(height, c.sizeResult == 1 ? c.height : 7u) << c.name;
        }
    }
    // Guards the coverage of the case list: at least one case must contain an escape byte.
    EXPECT_TRUE(sawEscape) << "no case exercised emulation-prevention bytes";
}

// Every prefix that stops before the last bit the parser needs is refused, reading nothing
// beyond it: not even the next unit when one follows.
TEST(H264Sps, TruncatedUnitsAreRefused) {
    // One capture for the whole test; the two log texts at the end must each appear somewhere
    // among the cuts.
    kxtest::StdoutCapture capture;
    for (const SpsCase &c : sps_cases()) {
        size_t vuiBit = 0;
        Bytes nal = write_sps(c.sps, &vuiBit);
        // Bytes up to the one that holds the flag, counting inserted escape bytes.
        size_t need = 1, rbspBytes = 0, zeros = 0;
        // Stops once rbspBytes x 8 > vuiBit. For example, vuiBit = 20 needs three RBSP bytes, so
        // need = 4 plus any escapes.
        while (rbspBytes * 8 <= vuiBit) {
            uint8_t b = nal[need++];
            if (zeros >= 2 && b == 3) {
                zeros = 0;
                continue;
            }
            zeros = b == 0 ? zeros + 1 : 0;
            ++rbspBytes;
        }
        // Every prefix from 0 bytes to the full unit.
        for (size_t k = 0; k <= nal.size(); ++k) {
            Bytes cut(nal.begin(), nal.begin() + k);
            video_h264_sps got;
            memset(&got, 0x5a, sizeof got);
            // A copy of the 0x5a fill, used to check that a refused parse changes nothing.
            video_h264_sps untouched = got;
            int r = video_h264_sps_get(&got, cut.data(), static_cast<uint8_t>(cut.size()));
            // The parser needs no bits past the VUI flag: cuts that drop the stop bit and padding
            // still succeed.
            EXPECT_EQ(r, k >= need ? 1 : -1) << c.name << " cut at " << k << " of " << nal.size();
            if (r != 1) {
                EXPECT_EQ(memcmp(&got, &untouched, sizeof got), 0) << c.name;
            }
            // The same prefix followed by a PPS: the start code ends the SPS.
            if (k >= 5 && k < need) {
                Bytes followed = cat({cut, kCode3, {0x68, 0xce, 0x3c, 0x80, 0xff, 0xff, 0xff}});
                EXPECT_EQ(video_h264_sps_get(&got, followed.data(), static_cast<uint8_t>(followed.size())), -1)
                    << c.name << " cut at " << k;
            }
        }
    }
    std::string text = kxtest::strip_colours(capture.text());
    EXPECT_NE(text.find("Invalid lenth(=4)."), std::string::npos);
    EXPECT_NE(text.find("Invalid lenth."), std::string::npos);
}

TEST(H264Sps, MalformedUnits) {
    const Bytes head = {0x67, 0x42, 0x00, 0x1e};  // header, baseline, constraints, level
    struct Case {
        const char *name;
        Bytes unit;
        const char *log;
    } cases[] = {
        {"four bytes", {0x67, 0x42, 0x00, 0x1e}, "Invalid lenth(=4)."},
        {"picture parameter set", {0x00, 0x00, 0x01, 0x68, 0xce, 0x3c, 0x80}, "Invalid tag(=0x68)."},
        {"slice behind a 4-byte code", {0x00, 0x00, 0x00, 0x01, 0x65, 0x88, 0x80}, "Invalid tag(=0x65)."},
        // 40 zero bits (escaped as 00 00 03 00 00 03 00) before the marker bit of one code.
        {"exp-Golomb prefix over 31 zeros", cat({head, {0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0xff, 0xff}}),
         "Invalid Exp-Golomb code"},
        // Unescaped 00 00 00 inside the unit: the unit ends there.
        {"zero run without escapes", cat({head, {0x00, 0x00, 0x00, 0xff, 0xff, 0xff}}), "Invalid lenth."},
        {"stream ends inside a code", cat({head, {0x00, 0x00}}), "Invalid lenth."},
    };
    // Every malformed unit must be refused by both parsers, with no output changed and the given
    // record logged.
    for (const Case &c : cases) {
        kxtest::StdoutCapture capture;
        video_h264_sps got;
        memset(&got, 0x33, sizeof got);
        video_h264_sps untouched = got;
        uint32_t width = 9, height = 9;
        EXPECT_EQ(video_h264_sps_get(&got, c.unit.data(), static_cast<uint8_t>(c.unit.size())), -1) << c.name;
        EXPECT_EQ(video_h264_size_get(&width, &height, c.unit.data(), static_cast<uint8_t>(c.unit.size())), -1)
            << c.name;
        EXPECT_EQ(memcmp(&got, &untouched, sizeof got), 0) << c.name;
        // Both sentinels were 9, so a sum of 18 means neither output was written.
        EXPECT_EQ(width + height, 18u) << c.name;
        std::string text = kxtest::strip_colours(capture.text());
        EXPECT_NE(text.find(c.log), std::string::npos) << c.name << ": " << text;
    }
}

// Values beyond the standard's range are refused before they select lists or index arrays.
TEST(H264Sps, OutOfRangeCountsAreRefused) {
    struct Case {
        const char *name;
        void (*change)(video_h264_sps &);
        const char *log;
    } cases[] = {
        {"256 reference offsets",
         [](video_h264_sps &s) {
             s.pic_order_cnt_type = 1;
             s.num_ref_frames_in_pic_order_cnt_cycle = 256;
         },
         "Invalid num_ref_frames_in_pic_order_cnt_cycle."},
        {"huge reference offset count",
         [](video_h264_sps &s) {
             s.pic_order_cnt_type = 1;
             s.num_ref_frames_in_pic_order_cnt_cycle = 0xfffffffeu;
         },
         "Invalid num_ref_frames_in_pic_order_cnt_cycle."},
        {"chroma format 4", [](video_h264_sps &s) { s.chroma_format_idc = 4; }, "Invalid chroma_format_idc."},
        {"picture order type 3", [](video_h264_sps &s) { s.pic_order_cnt_type = 3; }, "Invalid pic_order_cnt_type."},
        {"parameter set id 32", [](video_h264_sps &s) { s.seq_parameter_set_id = 32; }, "Invalid seq_parameter_set_id."},
        {"bit depth 15", [](video_h264_sps &s) { s.bit_depth_luma_minus8 = 7; }, "Invalid bit_depth_luma_minus8."},
    };
    for (const Case &c : cases) {
        // Profile 100 makes write_sps emit chroma format and bit depths, so those fields can be
        // set out of range.
        video_h264_sps s = base_sps(100, 10, 10);
        c.change(s);
        Bytes unit = write_sps(s);
        kxtest::StdoutCapture capture;
        video_h264_sps got;
        uint32_t width = 0, height = 0;
        EXPECT_EQ(video_h264_sps_get(&got, unit.data(), static_cast<uint8_t>(unit.size())), -1) << c.name;
        EXPECT_EQ(video_h264_size_get(&width, &height, unit.data(), static_cast<uint8_t>(unit.size())), -1) << c.name;
        std::string text = kxtest::strip_colours(capture.text());
        EXPECT_NE(text.find(c.log), std::string::npos) << c.name << ": " << text;
    }
}

// base_sps(66, 39, 29) is 40 x 30 macroblocks, that is, 640 x 480. The cases check which
// delimiters may come before the SPS.
TEST(H264Size, DelimitersBeforeTheSequenceParameterSet) {
    video_h264_sps s = base_sps(66, 39, 29);
    const Bytes sps = write_sps(s);
    struct Case {
        const char *name;
        Bytes frame;
        int result;
    } cases[] = {
        {"delimiter type 0", cat({kCode4, {0x09, 0x10}, kCode4, sps}), 1},
        {"delimiter type 1, 3-byte codes", cat({kCode3, {0x09, 0x30}, kCode3, sps}), 1},
        {"two delimiters", cat({kCode4, {0x09, 0x10}, kCode4, {0x09, 0x30}, kCode4, sps}), 1},
        {"delimiter type 2", cat({kCode4, {0x09, 0x50}, kCode4, sps}), -1},
        {"delimiter at the end", cat({kCode4, {0x09, 0x10}, {0, 0}}), -1},
        {"slice first", cat({kCode4, {0x65, 0x88}, kCode4, sps}), -1},
        {"delimiter then slice", cat({kCode4, {0x09, 0x10}, kCode4, {0x41, 0x9a, 0x02, 0x04}}), -1},
    };
    Quiet quiet;
    for (const Case &c : cases) {
        // The 1 sentinels must stay unchanged when the call is expected to fail.
        uint32_t width = 1, height = 1;
        EXPECT_EQ(video_h264_size_get(&width, &height, c.frame.data(), static_cast<uint8_t>(c.frame.size())), c.result)
            << c.name;
        EXPECT_EQ(width, c.result == 1 ? 640u : 1u) << c.name;
        EXPECT_EQ(height, c.result == 1 ? 480u : 1u) << c.name;
    }
}

// ---------------------------------------------------------------------------------------------
// H.264 objects

TEST(H264Object, NewAndSetData) {
    // A new object with 100 data bytes; every other field starts at zero.
    video_h264_object *o = video_h264_object_new__IO(100);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->object.type, KX_OBJECT_TYPE_H264);
    EXPECT_EQ(o->object.referCount, 1u);
    // At least the struct plus its data, so the data is stored with the object.
    EXPECT_GE(o->object.size, sizeof(video_h264_object) + 100);
    EXPECT_EQ(o->object.childList, nullptr);
    EXPECT_EQ(o->object.releaseList, nullptr);
    EXPECT_EQ(o->dataLenth, 100u);
    // The OR is zero only if all four fields are zero.
    EXPECT_EQ(o->classIndex | o->frameIndex | o->width | o->height, 0u);
    EXPECT_EQ(o->keyFrame, 0);
    EXPECT_EQ(o->frameRate, 0.0f);
    EXPECT_EQ(o->arrivalTime, 0.0);
    EXPECT_EQ(o->streamTime, 0.0);

    Bytes payload(100);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + 1);
    // Argument order, as the checks show: classIndex, frameIndex, frameRate, width, height,
    // keyFrame, arrivalTime, streamTime, data. The number of bytes copied is the object's own
    // dataLenth, so data must hold at least that many.
    video_h264_object_set_data(o, 3, 41, 25.0f, 640, 360, 2, 1.5, 2.5, payload.data());
    EXPECT_EQ(o->classIndex, 3);
    EXPECT_EQ(o->frameIndex, 41u);
    EXPECT_EQ(o->frameRate, 25.0f);
    EXPECT_EQ(o->width, 640u);
    EXPECT_EQ(o->height, 360u);
    EXPECT_EQ(o->keyFrame, 2);
    EXPECT_EQ(o->arrivalTime, 1.5);
    EXPECT_EQ(o->streamTime, 2.5);
    EXPECT_EQ(Bytes(o->data, o->data + o->dataLenth), payload);
    // Null data sets the fields only.
    video_h264_object_set_data(o, 4, 42, 30.0f, 1, 2, 0, 3.0, 4.0, nullptr);
    EXPECT_EQ(o->frameIndex, 42u);
    EXPECT_EQ(Bytes(o->data, o->data + o->dataLenth), payload);
    kx_Object_delete__OI(&o->object);

    // Like set_data, but the data length (100) comes before the data pointer, and the object is
    // created to that size.
    video_h264_object *w = video_h264_object_new_with_data__IO(7, 9, 12.5f, 176, 144, 3, 10.0, 20.0, 100, payload.data());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->object.type, KX_OBJECT_TYPE_H264);
    EXPECT_EQ(w->classIndex, 7);
    EXPECT_EQ(w->frameIndex, 9u);
    EXPECT_EQ(w->frameRate, 12.5f);
    EXPECT_EQ(w->width, 176u);
    EXPECT_EQ(w->height, 144u);
    EXPECT_EQ(w->keyFrame, 3);
    EXPECT_EQ(w->arrivalTime, 10.0);
    EXPECT_EQ(w->streamTime, 20.0);
    EXPECT_EQ(Bytes(w->data, w->data + w->dataLenth), payload);
    // Each added reference must be matched by a delete; after one add and one delete, the count is
    // back to 1.
    kx_Object_addRefer_pthreadSafety_(&w->object);
    kx_Object_delete_pthreadSafety__OI(&w->object);
    EXPECT_EQ(w->object.referCount, 1u);
    kx_Object_delete__OI(&w->object);

    // A zero-length object with null data is allowed, and keyFrame -1 is stored as given.
    video_h264_object *empty = video_h264_object_new_with_data__IO(0, 0, 0, 0, 0, -1, -1, -1, 0, nullptr);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->dataLenth, 0u);
    EXPECT_EQ(empty->keyFrame, -1);
    kx_Object_delete__OI(&empty->object);
}

// Only shrinking or keeping the length is allowed. A larger value is refused, the length stays
// unchanged, and the record shows "requested/current".
TEST(H264Object, ResetLengthOnlyShrinks) {
    struct Case {
        uint32_t length;
        int result;
        uint32_t after;
        const char *log;
    } cases[] = {
        {40, 1, 40, nullptr},
        {100, 1, 100, nullptr},
        {0, 1, 0, nullptr},
        {101, -1, 100, "Invalid datalenth(=101/100)."},
        {0xffffffffu, -1, 100, "Invalid datalenth(=4294967295/100)."},
    };
    for (const Case &c : cases) {
        video_h264_object *o = video_h264_object_new__IO(100);
        ASSERT_NE(o, nullptr);
        kxtest::StdoutCapture capture;
        EXPECT_EQ(video_h264_object_reset_datalenth_small(o, c.length), c.result) << c.length;
        std::string text = kxtest::strip_colours(capture.text());
        capture.restore();
        EXPECT_EQ(o->dataLenth, c.after) << c.length;
        if (c.log) {
            EXPECT_NE(text.find(c.log), std::string::npos) << text;
        } else {
            EXPECT_EQ(text, "");
        }
        kx_Object_delete__OI(&o->object);
    }
}

// Reads dataLenth bytes from a FILE into the object. A keyFrame of -1 means the classifier result
// is stored; any other value is stored as given.
TEST(H264Object, DataFromFile) {
    Bytes stream = stream_for(kStreams[1]);
    ASSERT_FALSE(stream.empty());
    std::vector<Bytes> frames = split_access_units(stream);
    ASSERT_EQ(frames.size(), 3u);
    // 64 bytes with no start code, which the classifier refuses.
    const Bytes garbage(64, 0x5a);
    struct Case {
        const char *name;
        Bytes file;
        uint32_t objectLength;
        signed char keyFrame;
        int result;
        signed char storedKey;
        const char *log;
    } cases[] = {
        {"key frame found", frames[0], static_cast<uint32_t>(frames[0].size()), -1, 1, 3, nullptr},
        {"other frame found", frames[1], static_cast<uint32_t>(frames[1].size()), -1, 1, 0, nullptr},
        {"given code kept", frames[1], static_cast<uint32_t>(frames[1].size()), 2, 1, 2, nullptr},
        {"unreadable frame", garbage, 64, -1, 1, 0, "Check keyFrame failed,rv=-1,classIndex=5,width=320,height=240,keyFrame=-1,fd=0x"},
        {"short file", garbage, 65, -1, -1, 9, "Read data error:"},
    };
    for (const Case &c : cases) {
        // tmpfile gives a file that is removed when closed.
        FILE *f = tmpfile();
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(c.file.data(), 1, c.file.size(), f), c.file.size());
        // Rewind so the read starts at the first byte that was written.
        rewind(f);
        video_h264_object *o = video_h264_object_new__IO(c.objectLength);
        ASSERT_NE(o, nullptr);
        // Preset values let the failing case show the fields untouched. frameRate is not an
        // argument of the call, so it stays 25 in every case.
        video_h264_object_set_data(o, 1, 2, 25.0f, 3, 4, 9, 5.0, 6.0, nullptr);
        kxtest::StdoutCapture capture;
        EXPECT_EQ(video_h264_object_set_data_from_file(o, 5, 77, 320, 240, c.keyFrame, 7.0, 8.0, f), c.result)
            << c.name;
        std::string text = kxtest::strip_colours(capture.text());
        capture.restore();
        EXPECT_EQ(o->keyFrame, c.storedKey) << c.name;
        EXPECT_EQ(o->frameRate, 25.0f) << c.name;
        if (c.result == 1) {
            EXPECT_EQ(Bytes(o->data, o->data + o->dataLenth), c.file) << c.name;
            EXPECT_EQ(o->classIndex, 5) << c.name;
            EXPECT_EQ(o->frameIndex, 77u) << c.name;
            EXPECT_EQ(o->width, 320u) << c.name;
            EXPECT_EQ(o->arrivalTime, 7.0) << c.name;
            EXPECT_EQ(o->streamTime, 8.0) << c.name;
        } else {
            EXPECT_EQ(o->classIndex, 1) << c.name;
            EXPECT_EQ(o->frameIndex, 2u) << c.name;
            EXPECT_EQ(o->width, 3u) << c.name;
            EXPECT_EQ(o->streamTime, 6.0) << c.name;
        }
        if (c.log) {
            EXPECT_NE(text.find(c.log), std::string::npos) << c.name << ": " << text;
        } else {
            EXPECT_EQ(text, "") << c.name;
        }
        kx_Object_delete__OI(&o->object);
        fclose(f);
    }
}

}  // namespace

// The bytes of a literal, embedded zeros included.
template <size_t N>
Bytes bytes(const char (&text)[N]) {
    // N - 1 drops the literal's terminating NUL while keeping any embedded zero bytes.
    return Bytes(text, text + N - 1);
}

// The frame rate of an SPS's VUI timing (x264's units, with and without aspect ratio, colour
// and chroma location in front of the timing); units without timing, cut short or of another
// type give none.
TEST(H264Sps, FrameRateFromTheVuiTiming) {
    const Bytes fps25 = bytes("\x67\x64\x00\x0a\xac\xd9\x44\x7b\x01\x10\x00\x00\x03\x00\x10\x00\x00\x03\x03\x20\xf1\x22\x59\x60");
    // The same kind of SPS but with the VUI flag cleared, so no timing can follow.
    video_h264_sps plain = base_sps(66, 119, 67);
    plain.vui_parameters_present_flag = 0;
    const Bytes noVui = write_sps(plain);
    struct Case {
        const char *name;
        Bytes unit;
        bool found;
        double fps;
    } cases[] = {
        {"25 fps", fps25, true, 25.0},
        {"30000/1001 fps", bytes("\x67\x64\x00\x0a\xac\xd9\x44\x7b\x01\x10\x00\x00\x3e\x90\x00\x0e\xa6\x00\xf1\x22\x59\x60"),
         true, 30000.0 / 1001.0},
        {"50 fps, SAR 5:3, colour, chroma location",
         bytes("\x67\x64\x00\x0a\xac\xd9\x44\x7b\xff\x00\x05\x00\x03\x6a\x02\x02\x02\x80\x00\x00\x03\x00\x80\x00\x00\x32"
               "\x07\x89\x12\xcb"),
         true, 50.0},
        {"60 fps", bytes("\x67\x64\x00\x0a\xac\xd9\x44\x7b\x01\x10\x00\x00\x03\x00\x10\x00\x00\x07\x80\xf1\x22\x59\x60"),
         true, 60.0},
        {"12 fps, SAR 4:3 by index",
         bytes("\x67\x64\x00\x0a\xac\xd9\x44\x7b\x0e\x10\x00\x00\x03\x00\x10\x00\x00\x03\x01\x80\xf1\x22\x59\x60"), true,
         12.0},
        {"no VUI", noVui, false, 0.0},
        {"cut inside the timing", Bytes(fps25.begin(), fps25.begin() + 14), false, 0.0},
        {"a PPS", bytes("\x68\xce\x3c\x80"), false, 0.0},
        {"header only", bytes("\x67"), false, 0.0},
    };
    for (const Case &c : cases) {
        // The -1 sentinel must survive every case where no rate is found.
        double fps = -1.0;
        // spsFrameRate(data, size, &fps) takes the unit without a start code and returns whether a
        // rate was found.
        EXPECT_EQ(kx::h264::spsFrameRate(c.unit.data(), c.unit.size(), &fps), c.found) << c.name;
        if (c.found) {
            // Within 1e-9, so 30000/1001 can be compared as computed doubles.
            EXPECT_NEAR(fps, c.fps, 1e-9) << c.name;
        } else {
            EXPECT_EQ(fps, -1.0) << c.name << ": the rate was written";
        }
    }
}
