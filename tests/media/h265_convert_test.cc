// The frame conversion service over H.265 clips made by x265 (KX_LINK_SHARED: the HEVC plug-in
// is found next to libkxlib), against ffmpeg's own decoding of the same clips: frames leave in
// display order, bit-exact, each with its own unit and time, with two workers; groups start
// where a decoder can start them (IDR pictures, CRA pictures without RASL pictures after them);
// reverse play; a stream that changes codec; a plug-in without the tagged symbol.
// KX_THREADED: also runs under ThreadSanitizer.
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kx/codec.h"
#include "kx/frameconvert.h"
#include "kx/h264.h"
#include "kx/h265.h"
#include "kx/image_frame.h"
#include "kx/string.h"
#include "kx/time.h"
#include "tests/media/codec_clips.hpp"
#include "tests/media/convert_rig.hpp"
#include "tests/support/stdout_capture.hpp"

namespace {

constexpr uint32_t kW = 320, kH = 240;
constexpr size_t kPictureBytes = kW * kH * 3 / 2;
const std::string kDir = std::string(KX_TEST_BINARY_DIR) + "/testdata/convert";
const std::string kSource = "-f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 30";

using kxclip::release_all;
using kxclip::Rig;
using kxclip::take;

struct Clip {
    bool hevc = true;
    std::vector<uint8_t> stream;
    std::vector<std::pair<size_t, size_t>> units;
    std::vector<int> sliceType;  // NAL type of each unit's first slice
    kxclip::Reference ref;
};

// Clips of 30 frames with a key frame every 10 (x265 makes open groups unless told not to):
// without B-frames (CRA pictures, nothing leading them), with three B-frames (CRA pictures
// followed by RASL pictures that reference the group before), closed groups with three B-frames
// (IDR pictures), and four slices per picture with two B-frames (open groups).
enum Kind { kBf0, kBf3Open, kBf3Closed, kSlices, kAvc, kKinds };
struct KindInfo {
    const char *name;
    const char *encoder;
};
const KindInfo kKindInfo[kKinds] = {
    {"hevc_g10_bf0", "-c:v libx265 -x265-params keyint=10:min-keyint=10:scenecut=0:log-level=error:bframes=0"},
    {"hevc_g10_bf3_open", "-c:v libx265 -x265-params keyint=10:min-keyint=10:scenecut=0:log-level=error:bframes=3"},
    {"hevc_g10_bf3_closed",
     "-c:v libx265 -x265-params keyint=10:min-keyint=10:scenecut=0:log-level=error:bframes=3:open-gop=0"},
    {"hevc_g10_bf2_slices4",
     "-c:v libx265 -x265-params keyint=10:min-keyint=10:scenecut=0:log-level=error:bframes=2:slices=4"},
    {"avc_g10_bf2", "-c:v libx264 -preset fast -g 10 -keyint_min 10 -sc_threshold 0 -bf 2"},
};

int first_slice_type(const uint8_t *s, size_t len, bool hevc) {
    for (size_t k = 0; k + 5 <= len; ++k) {
        if (s[k] != 0 || s[k + 1] != 0 || s[k + 2] != 1) continue;
        const int type = hevc ? (s[k + 3] >> 1) & 0x3f : s[k + 3] & 0x1f;
        if (hevc ? type < 32 : type >= 1 && type <= 5) return type;
    }
    return -1;
}

const Clip &clip(Kind kind) {
    static Clip clips[kKinds];
    Clip &c = clips[kind];
    if (!c.units.empty()) return c;
    c.hevc = kind != kAvc;
    auto made = kxclip::make(kDir, kKindInfo[kind].name, kSource,
                             std::string(kKindInfo[kind].encoder) + " -pix_fmt yuv420p", c.hevc);
    if (made.stream.empty()) return c;
    c.stream = kxclip::read_file(made.stream);
    c.units = kxclip::split_units(c.stream, c.hevc);
    for (auto [off, len] : c.units) c.sliceType.push_back(first_slice_type(c.stream.data() + off, len, c.hevc));
    c.ref = kxclip::reference(made.container);
    return c;
}

bool is_rasl(int type) { return type == VIDEO_H265_NAL_RASL_N || type == VIDEO_H265_NAL_RASL_R; }

// A received frame: only its unit, marked with its codec, the key-frame code left for frame
// conversion to find, and the given declared size. index numbers it in the stream fed.
image_frame *unit_frame(const Clip &c, size_t i, uint32_t index, double time, uint32_t w = kW, uint32_t h = kH) {
    auto [off, len] = c.units[i];
    image_frame *f = image_frame_new__IO(w, h, w / 2, h / 2, w / 4, h / 4, nullptr, index, 25.0f,
                                         kx_time_uptime_get(), time);
    video_h264_object *u = video_h264_object_new_with_data__IO(0, index, 25.0f, w, h, -1, kx_time_uptime_get(), time,
                                                               (uint32_t)len, c.stream.data() + off);
    u->videoCodec = c.hevc ? VIDEO_CODEC_H265 : VIDEO_CODEC_H264;
    image_frame_set__OI_2(f, &u->object, 0);
    return f;
}

// Stream time of unit i: its picture's presentation time.
double time_of(const Clip &c, size_t i) { return (double)c.ref.displayRank[i] / 25.0; }
image_frame *unit_frame(const Clip &c, size_t i, uint32_t w = kW, uint32_t h = kH) {
    return unit_frame(c, i, (uint32_t)i, time_of(c, i), w, h);
}

std::string picture_md5(const image_frame *f) {
    if (f->yuvData[0] == nullptr) return "none";
    char out[33] = {0};
    kx_String_buffer_md5sum_string(out, (uint32_t)kPictureBytes, f->yuvData[0]->data);
    return std::string(out, 32);
}

// Empty when out shows, one after the other, the clip's pictures of display positions `want`,
// each bit-exact, on the frame of its own unit (frame index = unit index + base), at that
// unit's time, of the stream's size; otherwise what is wrong at the first output that is not.
std::string order_fault(const Clip &c, const std::vector<image_frame *> &out, const std::vector<size_t> &want,
                        uint32_t base = 0) {
    for (size_t k = 0; k < out.size() || k < want.size(); ++k) {
        const std::string at = "output " + std::to_string(k);
        if (k >= out.size()) return at + " missing: picture " + std::to_string(want[k]);
        if (k >= want.size()) return at + " is one too many";
        const std::string md5 = picture_md5(out[k]);
        if (md5 != c.ref.displayMd5[want[k]]) {
            auto p = std::find(c.ref.displayMd5.begin(), c.ref.displayMd5.end(), md5);
            return at + " shows source picture " +
                   (p == c.ref.displayMd5.end() ? std::string("none") : std::to_string(p - c.ref.displayMd5.begin())) +
                   ", expected " + std::to_string(want[k]);
        }
        const uint32_t unit = out[k]->frameIndex - base;
        if (unit >= c.units.size() || c.ref.displayRank[unit] != want[k])
            return at + " carries unit " + std::to_string(unit) + " for picture " + std::to_string(want[k]);
        if (out[k]->streamTime != time_of(c, unit) + (double)base / 25.0) return at + " changed its time";
        if (out[k]->width[0] != kW || out[k]->height[0] != kH || out[k]->width[2] != kW / 4)
            return at + " has the size " + std::to_string(out[k]->width[0]) + "x" + std::to_string(out[k]->height[0]);
    }
    return std::string();
}

std::vector<size_t> positions(size_t from, size_t to) {
    std::vector<size_t> v;
    for (size_t p = from; p < to; ++p) v.push_back(p);
    return v;
}

struct ClipCase {
    Kind kind;
    bool sizeUnknown;  // frames declare 0 x 0: each group's size comes from its unit's SPS
};

void PrintTo(const ClipCase &c, std::ostream *os) { *os << kKindInfo[c.kind].name; }

class H265Convert : public ::testing::TestWithParam<ClipCase> {};

// Frames are taken while they are still fed, and let go at once: their pictures are reused.
TEST_P(H265Convert, FramesLeaveInDisplayOrderBitExactWithTwoWorkers) {
    const Clip &c = clip(GetParam().kind);
    ASSERT_EQ(c.units.size(), 30u);
    ASSERT_EQ(c.ref.displayMd5.size(), 30u);
    const uint32_t declared = GetParam().sizeUnknown ? 0 : kW;
    kxtest::CaptureShownOnFailure cap;
    Rig rig(2, 2);
    std::vector<image_frame *> out;
    std::thread consumer([&] {
        for (std::vector<image_frame *> one; out.size() < c.units.size();) {
            one = take(rig.item, 1);
            if (one.empty()) break;
            out.push_back(one[0]);
        }
    });
    for (size_t i = 0; i < c.units.size(); ++i)
        EXPECT_EQ(frameConvert_item_frame_in_pthreadSafety_OI(rig.item, unit_frame(c, i, declared, declared * kH / kW)),
                  1);
    frameConvert_item_flush(rig.item);
    consumer.join();
    EXPECT_EQ(order_fault(c, out, positions(0, 30)), "");
    EXPECT_EQ(frameConvert_item_bufferCount(rig.item), 0u);
    release_all(out);
}

INSTANTIATE_TEST_SUITE_P(Clips, H265Convert,
                         ::testing::Values(ClipCase{kBf0, true}, ClipCase{kBf3Open, false},
                                           ClipCase{kBf3Closed, false}, ClipCase{kSlices, false}),
                         [](const ::testing::TestParamInfo<ClipCase> &i) {
                             return std::string(kKindInfo[i.param.kind].name);
                         });

// Where groups start, seen as the item's decode slot moving on (the frames are queued before any
// worker runs, in an item with a slot for every group): at an IDR picture when it comes, at a
// CRA picture once the frame after it shows no RASL picture, never at a CRA picture whose RASL
// pictures need the group before it. Then every picture decodes exactly.
TEST(H265ConvertGroups, GroupsStartWhereADecoderCanStartThem) {
    for (Kind kind : {kBf0, kBf3Open, kBf3Closed}) {
        SCOPED_TRACE(kKindInfo[kind].name);
        const Clip &c = clip(kind);
        ASSERT_EQ(c.units.size(), 30u);
        // Frame-ins after which a group has started.
        std::vector<size_t> expected;
        bool craWithRasl = false, craAlone = false;
        for (size_t i = 0; i < c.units.size(); ++i) {
            const int t = c.sliceType[i];
            if (i == 0 || t == VIDEO_H265_NAL_IDR_W_RADL || t == VIDEO_H265_NAL_IDR_N_LP) expected.push_back(i);
            if (i == 0 || t != VIDEO_H265_NAL_CRA) continue;
            ASSERT_LT(i + 1, c.units.size());
            if (is_rasl(c.sliceType[i + 1])) {
                craWithRasl = true;
            } else {
                craAlone = true;
                expected.push_back(i + 1);
            }
        }
        // The clips show what they are meant to.
        EXPECT_EQ(craAlone, kind == kBf0);
        EXPECT_EQ(craWithRasl, kind == kBf3Open);
        EXPECT_EQ(expected.size(), kind == kBf3Open ? 1u : 3u);

        kxtest::CaptureShownOnFailure cap;
        frameConvert *service = frameConvert_new__IO("FrameConvert", nullptr, 0, nullptr, 2);
        frameConvert_item *item = frameConvert_item_new__OI(IMAGE_FRAME_YUV_0, 4);
        ASSERT_EQ(frameConvert_add_item__OI_2(service, item), 1);
        std::vector<size_t> started;
        for (size_t i = 0; i < c.units.size(); ++i) {
            const uint16_t before = item->decodeSlot;
            ASSERT_EQ(frameConvert_item_frame_in_pthreadSafety_OI(item, unit_frame(c, i)), 1);
            if (item->decodeSlot != before) started.push_back(i);
        }
        EXPECT_EQ(started, expected);
        frameConvert_item_flush(item);
        ASSERT_EQ(frameConvert_startThread(service, -1), 1);
        std::vector<image_frame *> out = take(item, c.units.size());
        EXPECT_EQ(order_fault(c, out, positions(0, 30)), "");
        release_all(out);
        frameConvert_remove_item__IO_2(service, item);
        frameConvert_item_delete__IO(item);
        frameConvert_delete__IO(service);
    }
}

// A CRA picture held back for the frame after it goes to decoding when the stream is flushed:
// a stream that ends on it loses nothing.
TEST(H265ConvertGroups, FlushDecodesTheCraHeldBack) {
    const Clip &c = clip(kBf0);
    ASSERT_EQ(c.units.size(), 30u);
    ASSERT_EQ(c.sliceType[10], VIDEO_H265_NAL_CRA);
    kxtest::CaptureShownOnFailure cap;
    Rig rig(2, 2);
    for (size_t i = 0; i <= 10; ++i) frameConvert_item_frame_in_pthreadSafety_OI(rig.item, unit_frame(c, i));
    std::vector<image_frame *> out = take(rig.item, 10);
    EXPECT_EQ(order_fault(c, out, positions(0, 10)), "");
    frameConvert_item_flush(rig.item);
    std::vector<image_frame *> last = take(rig.item, 1);
    EXPECT_EQ(order_fault(c, last, {10}), "");
    release_all(out);
    release_all(last);
}

// A reverse-play stream sends each group newest unit first, the groups newest first. Closed
// groups leave as the exact reverse of the display order; in open groups a decoder starts at
// each CRA picture, so its RASL pictures are lost (a known limit) and nothing else.
TEST(H265ConvertReverse, GroupsLeaveInReverseDisplayOrder) {
    for (Kind kind : {kBf3Closed, kBf3Open}) {
        SCOPED_TRACE(kKindInfo[kind].name);
        const Clip &c = clip(kind);
        ASSERT_EQ(c.units.size(), 30u);
        std::vector<size_t> want;
        for (size_t p = c.units.size(); p-- > 0;) {
            const size_t unit = (size_t)(std::find(c.ref.displayRank.begin(), c.ref.displayRank.end(), p) -
                                         c.ref.displayRank.begin());
            ASSERT_LT(unit, c.units.size());
            if (!is_rasl(c.sliceType[unit])) want.push_back(p);
        }
        EXPECT_EQ(want.size() < c.units.size(), kind == kBf3Open);
        kxtest::CaptureShownOnFailure cap;
        Rig rig(2, 2);
        frameConvert_item_set_reverse(rig.item, 1);
        for (size_t i = c.units.size(); i-- > 0;) frameConvert_item_frame_in_pthreadSafety_OI(rig.item, unit_frame(c, i));
        std::vector<image_frame *> out = kxclip::take_until_empty(rig.item);
        EXPECT_EQ(order_fault(c, out, want), "");
        release_all(out);
    }
}

// An item whose stream changes codec between groups (a relayed camera switched): each slot's
// decoder is made anew for the codec of the frames it gets, and every picture stays exact.
TEST(H265ConvertCodecs, StreamThatChangesCodecDecodesExactly) {
    const Clip &hevc = clip(kBf3Closed), &avc = clip(kAvc);
    ASSERT_EQ(hevc.units.size(), 30u);
    ASSERT_EQ(avc.units.size(), 30u);
    for (uint16_t workers : {1, 2}) {
        SCOPED_TRACE("workers=" + std::to_string(workers));
        kxtest::CaptureShownOnFailure cap;
        Rig rig(workers, workers);
        // H.265, H.264, H.265 again: 30 frames each, numbered on.
        const Clip *parts[] = {&hevc, &avc, &hevc};
        for (uint32_t p = 0; p < 3; ++p)
            for (size_t i = 0; i < 30; ++i)
                frameConvert_item_frame_in_pthreadSafety_OI(
                    rig.item, unit_frame(*parts[p], i, p * 30 + (uint32_t)i, time_of(*parts[p], i) + p * 30 / 25.0));
        frameConvert_item_flush(rig.item);
        std::vector<image_frame *> out = take(rig.item, 90);
        ASSERT_EQ(out.size(), 90u);
        for (uint32_t p = 0; p < 3; ++p) {
            std::vector<image_frame *> part(out.begin() + p * 30, out.begin() + (p + 1) * 30);
            EXPECT_EQ(order_fault(*parts[p], part, positions(0, 30), p * 30), "") << "part " << p;
        }
        release_all(out);
    }
}

// Bound in a child process (a fresh binding): the HEVC plug-in built with only the three
// symbols every decoder plug-in has, so pictures come without tags. They still leave in display
// order, bit-exact; without B-frames every frame also keeps its own picture.
[[noreturn]] void decode_with_required_symbols_only() {
    video_h265_private_decode_unload_lib();
    video_h264_private_plugin_folder_set(KX_TEST_BINARY_DIR "/lib/required");
    int failures = 0;
    {
        // The wrapper says it does not know whose picture it wrote.
        const Clip &c = clip(kBf0);
        void *d = video_h265_decode_new(kW, kH);
        std::vector<uint8_t> pic(kPictureBytes);
        uint32_t w = kW, h = kH;
        int64_t pictureTag = 7;
        const int rv = d == nullptr ? -9
                                    : video_h265_decode_tagged(d, pic.data(), kW, 2, &w, &h, (uint32_t)c.units[0].second,
                                                               c.stream.data() + c.units[0].first, 5, &pictureTag);
        if (rv != 1 || pictureTag != INT64_MIN) ++failures, fprintf(stderr, "untagged decode: %d, tag %lld\n", rv, (long long)pictureTag);
        video_h265_decode_delete(d);
    }
    for (Kind kind : {kBf0, kBf3Closed}) {
        const Clip &c = clip(kind);
        Rig rig(2, 2);
        for (size_t i = 0; i < c.units.size(); ++i) frameConvert_item_frame_in_pthreadSafety_OI(rig.item, unit_frame(c, i));
        frameConvert_item_flush(rig.item);
        std::vector<image_frame *> out = take(rig.item, c.units.size());
        std::vector<std::string> md5s;
        for (const image_frame *f : out) md5s.push_back(picture_md5(f));
        if (md5s != c.ref.displayMd5) ++failures, fprintf(stderr, "%s: pictures out of order\n", kKindInfo[kind].name);
        if (kind == kBf0 && order_fault(c, out, positions(0, 30)) != "") ++failures;
        release_all(out);
    }
    const std::vector<std::string> maps = kxclip::lines("cat /proc/" + std::to_string(getpid()) + "/maps");
    if (std::none_of(maps.begin(), maps.end(), [](const std::string &l) {
            return l.find("/lib/required/libhevcsink.so") != std::string::npos;
        }))
        ++failures, fprintf(stderr, "the plug-in without tags was not the one bound\n");
    fflush(stdout);
    _exit(failures == 0 ? 0 : 1);
}

TEST(H265ConvertPlugin, PluginWithOnlyTheRequiredSymbolsKeepsDisplayOrder) {
    ASSERT_EQ(clip(kBf0).units.size(), 30u);
    ASSERT_EQ(clip(kBf3Closed).units.size(), 30u);
    EXPECT_EXIT(decode_with_required_symbols_only(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
