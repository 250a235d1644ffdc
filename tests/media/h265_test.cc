// H.265 analysis: classification and parameter-set location on hand-built units, SPS parsing,
// picture size and frame rate on parameter sets libx265 wrote.
#include "kx/h265.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kx/h264.h"
#include "media/h265.hpp"
#include "tests/support/stdout_capture.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

// Reads two hex digits at a time, so "4401" gives {0x44, 0x01}; an odd trailing digit is dropped
// by the i + 1 bound, and a pair that is not hex makes std::stoi throw.
Bytes fromHex(const std::string &hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Parameter sets of two libx265 streams: 1920x1080 at 25/s (4:2:0, Main) and 322x242 at
// 30000/1001 (4:2:2, coded as 328x248 with a conformance window).
const Bytes kVps1080 = fromHex("40010c01ffff016000000300900000030000030078928090");
const Bytes kSps1080 = fromHex("420101016000000300900000030000030078a003c08010e5964a924caf016808000003000800000300c840");
const Bytes kSps422 = fromHex("4201010408000003009d0800000300003cb00a480f9c93e592a4932bc05a02000007d20000ea6010");
// The PPS also serves as a unit that is not an SPS, which the size query must refuse.
const Bytes kPps = fromHex("4401c172b46240");

// Captures stdout for the scope of a test; the destructor takes the text before restoring the
// stream and prints it only if the test has already failed, so passing runs stay silent.
struct Quiet {
    kxtest::StdoutCapture capture;
    ~Quiet() {
        std::string text = capture.text();
        capture.restore();
        if (::testing::Test::HasFailure()) fputs(text.c_str(), stdout);
    }
};

// A unit behind a 4-byte start code (3-byte when short is set).
Bytes unit(const Bytes &body, bool shortCode = false) {
    // The 3-byte form lets the cases check that both start-code lengths are found.
    Bytes out = shortCode ? Bytes{0, 0, 1} : Bytes{0, 0, 0, 1};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Two-byte NAL header of a type (layer 0, TID 1) and a few payload bytes.
Bytes nal(unsigned type) { return {static_cast<uint8_t>(type << 1), 1, 0xaf, 0x10, 0x22}; }

// Joins the parts in the order given; an empty list gives an empty buffer.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Expected codes in the table: 3 when VPS, SPS and PPS come before an IDR, CRA or BLA slice; 1 for
// such a slice without all three sets; 2 for all three sets with a non-key slice or none; 0 when
// the first slice is not a key type; -1 for no start code, the forbidden bit, a one-byte unit or
// empty input.
TEST(H265KeyFrame, UnitOrders) {
    const Bytes sets = cat({unit(kVps1080), unit(kSps1080), unit(kPps)});
    struct Case {
        const char *name;
        Bytes frame;
        // Signed so that the -1 error code fits.
        signed char code;
    } cases[] = {
        {"sets + IDR", cat({sets, unit(nal(VIDEO_H265_NAL_IDR_W_RADL))}), 3},
        {"AUD, sets, SEI + CRA", cat({unit(nal(VIDEO_H265_NAL_AUD)), sets, unit(nal(VIDEO_H265_NAL_PREFIX_SEI)),
                                      unit(nal(VIDEO_H265_NAL_CRA), true)}),
         3},
        {"sets + BLA", cat({sets, unit(nal(VIDEO_H265_NAL_BLA_N_LP))}), 3},
        {"IDR_N_LP alone", unit(nal(VIDEO_H265_NAL_IDR_N_LP)), 1},
        {"CRA behind a 3-byte code", unit(nal(VIDEO_H265_NAL_CRA), true), 1},
        {"SPS + PPS without VPS, IDR", cat({unit(kSps1080), unit(kPps), unit(nal(VIDEO_H265_NAL_IDR_W_RADL))}), 1},
        {"sets + trailing picture", cat({sets, unit(nal(VIDEO_H265_NAL_TRAIL_R))}), 2},
        {"sets only", sets, 2},
        {"AUD + SEI + RASL", cat({unit(nal(VIDEO_H265_NAL_AUD)), unit(nal(VIDEO_H265_NAL_PREFIX_SEI)),
                                  unit(nal(VIDEO_H265_NAL_RASL_N))}),
         0},
        {"IDR after the first slice does not count", cat({unit(nal(VIDEO_H265_NAL_TRAIL_R)), unit(nal(19))}), 0},
        {"no start code", nal(VIDEO_H265_NAL_IDR_W_RADL), -1},
        {"forbidden bit", unit({0x80 | (19 << 1), 1, 0}), -1},
        {"one-byte unit", cat({unit({0x40}), unit(nal(19))}), -1},
        {"empty", {}, -1},
    };
    // Keeps the error prints of the -1 cases out of the log unless a check fails.
    Quiet quiet;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(video_h265_check_keyFrame(static_cast<uint32_t>(c.frame.size()), c.frame.data()), c.code);
        // Short by a byte (the last unit cut in its payload) the code stays, and nothing is read
        // past the length (ASan).
        if (c.frame.size() > 1) {
            // Cases of zero or one byte are skipped, since cutting them would leave nothing to
            // read.
            Bytes cut(c.frame.begin(), c.frame.end() - 1);
            EXPECT_EQ(video_h265_check_keyFrame(static_cast<uint32_t>(cut.size()), cut.data()), c.code);
        }
    }
}

// The frame holds a second SPS after the PPS, and a 3-byte start code before the first SPS, so
// this checks that the first SPS wins.
TEST(H265KeyFrame, LocatesTheParameterSetsAndTheFirstSlice) {
    const Bytes frame = cat({unit(nal(VIDEO_H265_NAL_AUD)), unit(kVps1080), unit(kSps1080, true), unit(kPps),
                             unit(kSps422), unit(nal(VIDEO_H265_NAL_CRA)), unit(nal(VIDEO_H265_NAL_TRAIL_R))});
    const unsigned char *vps = nullptr, *sps = nullptr, *pps = nullptr;
    uint32_t vpsLength = 0, spsLength = 0, ppsLength = 0;
    ASSERT_EQ(video_h265_check_keyFrame_and_get_parameters(static_cast<uint32_t>(frame.size()), frame.data(), &vps,
                                                           &vpsLength, &sps, &spsLength, &pps, &ppsLength),
              3);
    // The returned pointers start after the start code and the lengths stop before the next start
    // code, so each output equals the bare unit.
    EXPECT_EQ(Bytes(vps, vps + vpsLength), kVps1080);
    EXPECT_EQ(Bytes(sps, sps + spsLength), kSps1080);  // the first SPS
    EXPECT_EQ(Bytes(pps, pps + ppsLength), kPps);
    // The AUD and the parameter sets are skipped, and the CRA is returned rather than the TRAIL_R
    // behind it.
    EXPECT_EQ(kx::h265::firstSliceType(frame.data(), frame.size()), VIDEO_H265_NAL_CRA);

    // Without parameter sets the outputs stay as they were.
    const Bytes plain = unit(nal(VIDEO_H265_NAL_IDR_W_RADL));
    // Reset to null so the checks below can tell that a frame without parameter sets writes
    // nothing to them.
    vps = sps = pps = nullptr;
    EXPECT_EQ(video_h265_check_keyFrame_and_get_parameters(static_cast<uint32_t>(plain.size()), plain.data(), &vps,
                                                           &vpsLength, &sps, &spsLength, &pps, &ppsLength),
              1);
    EXPECT_EQ(vps, nullptr);
    EXPECT_EQ(sps, nullptr);
    const Bytes noSlice = cat({unit(kVps1080), unit(kSps1080)});
    // Parameter sets with no slice after them give -1.
    EXPECT_EQ(kx::h265::firstSliceType(noSlice.data(), noSlice.size()), -1);
}

TEST(H265Sps, X265ParameterSetsParseToTheirFields) {
    video_h265_sps s{};
    ASSERT_EQ(video_h265_sps_get(&s, kSps1080.data(), static_cast<uint32_t>(kSps1080.size())), 1);
    EXPECT_EQ(s.general_profile_idc, 1);  // Main
    EXPECT_EQ(s.general_tier_flag, 0);
    EXPECT_EQ(s.general_level_idc, 120);  // level 4
    EXPECT_EQ(s.general_profile_compatibility_flags, 0x60000000u);
    EXPECT_EQ(s.general_constraint_indicator_flags, 0x900000000000ull);  // progressive, frame only
    EXPECT_EQ(s.chroma_format_idc, 1u);
    EXPECT_EQ(s.pic_width_in_luma_samples, 1920u);
    EXPECT_EQ(s.pic_height_in_luma_samples, 1080u);  // a multiple of the smallest coding block
    EXPECT_EQ(s.conf_win_bottom_offset, 0u);
    EXPECT_EQ(s.width, 1920u);
    EXPECT_EQ(s.height, 1080u);
    // Integer division is exact here; the 4:2:2 stream below needs the floating-point rate
    // instead.
    EXPECT_EQ(s.vui_time_scale / s.vui_num_units_in_tick, 25u);

    // With a start code in front; 4:2:2 crops in whole luma rows vertically.
    const Bytes coded = unit(kSps422, true);
    // The same parser accepts a unit with a start code in front, here a 3-byte one.
    ASSERT_EQ(video_h265_sps_get(&s, coded.data(), static_cast<uint32_t>(coded.size())), 1);
    EXPECT_EQ(s.general_profile_idc, 4);  // range extensions
    EXPECT_EQ(s.chroma_format_idc, 2u);
    EXPECT_EQ(s.pic_width_in_luma_samples, 328u);
    EXPECT_EQ(s.pic_height_in_luma_samples, 248u);
    uint32_t w = 0, h = 0;
    ASSERT_EQ(video_h265_size_get(&w, &h, coded.data(), static_cast<uint32_t>(coded.size())), 1);
    // The coded 328x248 loses 6 luma columns and 6 luma rows to the conformance window: 328 - 6 =
    // 322 and 248 - 6 = 242.
    EXPECT_EQ(w, 322u);
    EXPECT_EQ(h, 242u);

    double fps = 0;
    // Takes the bare unit without a start code; 30000/1001 is not a whole number, so the check
    // allows a small error.
    ASSERT_TRUE(kx::h265::spsFrameRate(kSps422.data(), kSps422.size(), &fps));
    EXPECT_NEAR(fps, 30000.0 / 1001.0, 1e-9);
    ASSERT_TRUE(kx::h265::spsFrameRate(kSps1080.data(), kSps1080.size(), &fps));
    EXPECT_DOUBLE_EQ(fps, 25.0);
}

TEST(H265Sps, TruncatedAndForeignUnitsAreRefused) {
    Quiet quiet;
    video_h265_sps s{};
    // A sentinel width: if it survives every refused cut, no failed parse wrote a partial record.
    s.width = 7;
    for (size_t n = 0; n < kSps1080.size() - 2; ++n) {
        // Every cut before the timing information is refused; the record stays untouched.
        Bytes cut(kSps1080.begin(), kSps1080.begin() + static_cast<long>(n));
        // The loop runs from the empty buffer up to all but the last two bytes.
        EXPECT_EQ(video_h265_sps_get(&s, cut.data(), static_cast<uint32_t>(cut.size())), -1) << n;
        double fps = 0;
        EXPECT_FALSE(kx::h265::spsFrameRate(cut.data(), cut.size(), &fps)) << n;
    }
    EXPECT_EQ(s.width, 7u);
    // Sentinels that must survive both refusals below.
    uint32_t w = 1, h = 1;
    EXPECT_EQ(video_h265_size_get(&w, &h, kPps.data(), static_cast<uint32_t>(kPps.size())), -1);  // not an SPS
    Bytes forbidden = kSps1080;
    // Sets the forbidden bit in the first header byte of an otherwise valid SPS.
    forbidden[0] |= 0x80;
    EXPECT_EQ(video_h265_size_get(&w, &h, forbidden.data(), static_cast<uint32_t>(forbidden.size())), -1);
    EXPECT_EQ(w, 1u);
    // sps_max_sub_layers_minus1 of 7 is out of range.
    Bytes layers = kSps1080;
    layers[2] |= 0x0e;
    EXPECT_EQ(video_h265_sps_get(&s, layers.data(), static_cast<uint32_t>(layers.size())), -1);
}

TEST(H265Object, TheCodecByteDefaultsToH264) {
    video_h264_object *o = video_h264_object_new__IO(4);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->videoCodec, VIDEO_CODEC_H264);
    kx_Object_delete__OI(&o->object);
}

}  // namespace
