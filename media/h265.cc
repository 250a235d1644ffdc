// H.265 Annex B analysis: key-frame classification, parameter-set location and the sequence
// parameter set through its VUI timing information (picture size, profile, frame rate).
//
// Every scan is bounded by the caller's length; the SPS reader refuses to go past its unit and
// bounds every count it loops over by the limits the standard sets.
#include "kx/h265.h"

#include <stdint.h>
#include <string.h>

#include "core/log.hpp"
#include "kx/h264.h"
#include "media/h264_units.hpp"
#include "media/h265.hpp"
#include "media/nal_bits.hpp"

namespace {

using kx::h264::BitReader;
using kx::h264::ReadError;

// Slots are indexed by NAL type minus the VPS type, so VPS, SPS and PPS must be three consecutive
// types; complete() decides bit 2 of the key-frame code.
struct ParameterSets {
    const uint8_t *unit[3] = {};  // VPS, SPS, PPS: the first of each
    // Each length runs from the NAL header up to the next start code, so it counts the header
    // bytes but no start code.
    uint32_t length[3] = {};
    bool complete() const { return unit[0] != nullptr && unit[1] != nullptr && unit[2] != nullptr; }
};

// Size of a leading 3- or 4-byte start code, 0 when there is none.
size_t leadingCode(const uint8_t *p, size_t n) {
    if (n >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1) return 4;
    if (n >= 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) return 3;
    return 0;
}

// Used only for log records; for example, the bytes 00 00 00 01 give 0x01000000.
unsigned le32(const uint8_t *p, size_t length) {
    unsigned v = 0;
    for (size_t i = 0; i < 4 && i < length; ++i) v |= static_cast<unsigned>(p[i]) << (8 * i);
    return v;
}

// Walks the units of an access unit up to its first slice. Returns the key-frame code, and the
// first slice's type in *sliceType (-1 without one). `label` names the public function in the
// log records.
signed char classify(uint32_t length, const uint8_t *data, ParameterSets *sets, int *sliceType, const char *label) {
    *sliceType = -1;
    const size_t n = length;
    // A null buffer takes the same error path as a buffer that opens without a 3- or 4-byte start
    // code.
    const size_t lead = data == nullptr ? 0 : leadingCode(data, n);
    if (lead == 0) {
        KX_LOG_ERROR_AT(5, __LINE__, label, "Error,bufferLenth=%u,%#x.", length, data ? le32(data, n) : 0u);
        return -1;
    }
    ParameterSets found;
    size_t begin = lead;
    // Each pass finds the next start code at or after begin, and the unit lies in [begin, next);
    // with no further code the unit runs to the end of the buffer.
    while (begin < n) {
        size_t next = n, code = 0;
        if (!kx::h264::nextStartCode(data, begin, n, &next, &code)) next = n;
        const uint8_t *unit = data + begin;
        const size_t size = next - begin;
        if (size > 0) {  // adjacent start codes hold no unit
            // A unit needs both header bytes, and a set top bit (forbidden_zero_bit) rejects the
            // whole access unit.
            if (size < 2 || (unit[0] & 0x80) != 0) {
                KX_LOG_ERROR_AT(5, __LINE__, label, "Invalid nal(=%#hhx,size=%zu).", unit[0], size);
                return -1;
            }
            const unsigned type = VIDEO_H265_NAL_TYPE(unit[0]);
            // Types below 32 are slices. The walk stops at the first one, so no unit after it is
            // examined and parameter sets placed after the slice are never recorded.
            if (type < 32) {
                *sliceType = static_cast<int>(type);
                break;
            }
            if (type >= VIDEO_H265_NAL_VPS && type <= VIDEO_H265_NAL_PPS) {
                const unsigned k = type - VIDEO_H265_NAL_VPS;
                // Only the first unit of each kind is kept and repeats are ignored, so "VPS SPS
                // PPS SPS IDR" reports the first SPS.
                if (found.unit[k] == nullptr) {
                    found.unit[k] = unit;
                    found.length[k] = static_cast<uint32_t>(size);
                }
            }
        }
        if (next >= n) break;
        begin = next + code;
    }
    // Bit 2 means all three sets came before the first slice, and bit 1 means that slice is IRAP.
    // For example, VPS SPS PPS IDR gives 3, a lone IDR gives 1, and sets without a slice give 2,
    // since *sliceType stays -1. After the start-code check the only other failure is a bad unit
    // header.
    signed char key = 0;
    if (found.complete()) key |= 2;
    if (*sliceType >= 0 && VIDEO_H265_NAL_IS_IRAP(static_cast<unsigned>(*sliceType))) key |= 1;
    // The sets are copied whatever the code; the public callers read them only for codes 2 and 3.
    if (sets != nullptr) *sets = found;
    return key;
}

// ---------------------------------------------------------------------------------------------
// Sequence parameter set

bool profileTierLevel(BitReader &r, unsigned maxSubLayersMinus1, video_h265_sps &s) {
    // The general part takes 2+1+5+32+48+8 = 96 bits. The 48 constraint bits are read as 16 and 32
    // and joined with the high part first.
    uint32_t v = 0, hi = 0, lo = 0;
    if (!r.bits(2, &v)) return false;
    s.general_profile_space = static_cast<uint8_t>(v);
    if (!r.bit(&v)) return false;
    s.general_tier_flag = static_cast<uint8_t>(v);
    if (!r.bits(5, &v)) return false;
    s.general_profile_idc = static_cast<uint8_t>(v);
    if (!r.bits(32, &s.general_profile_compatibility_flags)) return false;
    if (!r.bits(16, &hi) || !r.bits(32, &lo)) return false;
    s.general_constraint_indicator_flags = (uint64_t{hi} << 32) | lo;
    if (!r.bits(8, &v)) return false;
    s.general_level_idc = static_cast<uint8_t>(v);
    // The caller bounds maxSubLayersMinus1 to 6, so the eight-entry arrays are never overrun.
    uint32_t profilePresent[8] = {}, levelPresent[8] = {};
    for (unsigned i = 0; i < maxSubLayersMinus1; ++i)
        if (!r.bit(&profilePresent[i]) || !r.bit(&levelPresent[i])) return false;
    // Reserved two-bit fields pad the flag pairs out to eight. With maxSubLayersMinus1 = 2, two
    // pairs are read and 2 x 6 = 12 bits are skipped.
    if (maxSubLayersMinus1 > 0 && !r.skip(2 * (8 - maxSubLayersMinus1))) return false;
    for (unsigned i = 0; i < maxSubLayersMinus1; ++i) {
        // A present sub-layer profile takes 88 bits and a present level takes 8.
        if (profilePresent[i] && !r.skip(88)) return false;
        if (levelPresent[i] && !r.skip(8)) return false;
    }
    return true;
}

// Every scaling list is read and discarded; nothing is stored. sizeId 3 visits only matrixId 0 and
// 3.
bool scalingListData(BitReader &r) {
    uint32_t v;
    int32_t d;
    for (unsigned sizeId = 0; sizeId < 4; ++sizeId) {
        for (unsigned matrixId = 0; matrixId < 6; matrixId += sizeId == 3 ? 3 : 1) {
            if (!r.bit(&v)) return false;  // scaling_list_pred_mode_flag
            // Prediction mode 0 copies another matrix and carries just one ue delta.
            if (!v) {
                if (!r.ue(&v)) return false;  // scaling_list_pred_matrix_id_delta
                continue;
            }
            const unsigned coefficients = sizeId == 0 ? 16 : 64;
            // The 16x16 and 32x32 sizes carry a DC coefficient in front of their 64 deltas.
            if (sizeId > 1 && !r.se(&d)) return false;  // scaling_list_dc_coef_minus8
            for (unsigned i = 0; i < coefficients; ++i)
                if (!r.se(&d)) return false;
        }
    }
    return true;
}

constexpr unsigned kMaxDeltaPocs = 32;  // a set never refers to more pictures than the DPB holds

// st_ref_pic_set(idx) as an SPS carries it; deltaPocs[] holds NumDeltaPocs of the sets so far.
bool shortTermRefPicSet(BitReader &r, unsigned idx, unsigned *deltaPocs, const char **bad) {
    // Set 0 is always coded explicitly because its prediction flag is not sent.
    uint32_t v = 0, interPredicted = 0;
    if (idx != 0 && !r.bit(&interPredicted)) return false;
    if (interPredicted) {
        if (!r.bit(&v) || !r.ue(&v)) return false;  // delta_rps_sign, abs_delta_rps_minus1
        const unsigned ref = deltaPocs[idx - 1];    // delta_idx_minus1 is 0 inside an SPS
        unsigned count = 0;
        // The reference set has ref entries plus one, and each gets a used flag. use_delta
        // defaults to 1 when not read, so an entry counts unless both flags are 0. For example,
        // ref = 3 reads 4 to 8 flags.
        for (unsigned j = 0; j <= ref; ++j) {
            uint32_t used = 0, useDelta = 1;
            if (!r.bit(&used)) return false;
            if (!used && !r.bit(&useDelta)) return false;
            if (used || useDelta) ++count;
        }
        // The count can reach ref + 1 = 33, and 33 is rejected here.
        if (count > kMaxDeltaPocs) {
            *bad = "NumDeltaPocs";
            return false;
        }
        deltaPocs[idx] = count;
        return true;
    }
    uint32_t negative = 0, positive = 0;
    // Each side is capped at 16, so an explicit set holds at most 32 pictures and stays within
    // kMaxDeltaPocs.
    if (!r.ue_max(16, &negative, bad, "num_negative_pics") || !r.ue_max(16, &positive, bad, "num_positive_pics"))
        return false;
    for (uint32_t i = 0; i < negative + positive; ++i)
        if (!r.ue(&v) || !r.bit(&v)) return false;  // delta_poc_sX_minus1, used_by_curr_pic_sX_flag
    deltaPocs[idx] = negative + positive;
    return true;
}

// The VUI up to and including its timing information.
bool vuiTiming(BitReader &r, video_h265_sps &s) {
    if (!kx::h264::skipVuiHead(r)) return false;
    uint32_t flag = 0, v = 0;
    // After the fields skipVuiHead consumes, parsing goes on with these three single-bit flags.
    if (!r.bits(3, &v)) return false;  // neutral_chroma_indication, field_seq, frame_field_info_present
    if (!r.bit(&flag)) return false;   // default_display_window_flag
    // The four default display window offsets are read and dropped.
    for (int i = 0; flag && i < 4; ++i)
        if (!r.ue(&v)) return false;
    if (!r.bit(&flag)) return false;  // vui_timing_info_present_flag
    // Without timing information both fields keep the zero from the caller's s{}, which
    // spsFrameRate rejects.
    if (flag && (!r.bits(32, &s.vui_num_units_in_tick) || !r.bits(32, &s.vui_time_scale))) return false;
    return true;
}

// Parses the SPS payload (after the two header bytes) into s. false with *bad naming a field
// that is out of range, or the reader's error.
bool parseSps(BitReader &r, video_h265_sps &s, const char **bad) {
    uint32_t v = 0;
    if (!r.bits(4, &v)) return false;
    s.sps_video_parameter_set_id = static_cast<uint8_t>(v);
    if (!r.bits(3, &v)) return false;
    // Rejecting 7 keeps profileTierLevel inside its arrays and keeps its reserved-bit skip count
    // positive.
    if (v > 6) {
        *bad = "sps_max_sub_layers_minus1";
        return false;
    }
    s.sps_max_sub_layers_minus1 = static_cast<uint8_t>(v);
    if (!r.bit(&v)) return false;
    s.sps_temporal_id_nesting_flag = static_cast<uint8_t>(v);
    if (!profileTierLevel(r, s.sps_max_sub_layers_minus1, s)) return false;
    if (!r.ue_max(15, &s.sps_seq_parameter_set_id, bad, "sps_seq_parameter_set_id") ||
        !r.ue_max(3, &s.chroma_format_idc, bad, "chroma_format_idc"))
        return false;
    if (s.chroma_format_idc == 3 && !r.bit(&s.separate_colour_plane_flag)) return false;
    // Capping both sides by VIDEO_H264_MAX_SIDE keeps the later crop arithmetic in range; zero
    // still passes here and is rejected in pictureSize.
    if (!r.ue_max(VIDEO_H264_MAX_SIDE, &s.pic_width_in_luma_samples, bad, "pic_width_in_luma_samples") ||
        !r.ue_max(VIDEO_H264_MAX_SIDE, &s.pic_height_in_luma_samples, bad, "pic_height_in_luma_samples"))
        return false;
    uint32_t window = 0;
    if (!r.bit(&window)) return false;
    if (window && (!r.ue(&s.conf_win_left_offset) || !r.ue(&s.conf_win_right_offset) ||
                   !r.ue(&s.conf_win_top_offset) || !r.ue(&s.conf_win_bottom_offset)))
        return false;
    if (!r.ue_max(8, &s.bit_depth_luma_minus8, bad, "bit_depth_luma_minus8") ||
        !r.ue_max(8, &s.bit_depth_chroma_minus8, bad, "bit_depth_chroma_minus8"))
        return false;
    // The POC lsb width is kept because it sets the size of each long-term entry further on.
    uint32_t pocLsbMinus4 = 0, orderingAll = 0;
    if (!r.ue_max(12, &pocLsbMinus4, bad, "log2_max_pic_order_cnt_lsb_minus4") || !r.bit(&orderingAll)) return false;
    s.log2_max_pic_order_cnt_lsb_minus4 = pocLsbMinus4;
    // Without the all-sub-layers flag only the top sub-layer's triple is coded. For example,
    // maxSubLayersMinus1 = 2 with the flag set reads three triples of ue values.
    for (unsigned i = orderingAll ? 0 : s.sps_max_sub_layers_minus1; i <= s.sps_max_sub_layers_minus1; ++i)
        if (!r.ue(&v) || !r.ue(&v) || !r.ue(&v)) return false;  // buffering, reorder, latency
    for (int i = 0; i < 6; ++i)  // coding and transform block sizes, hierarchy depths
        if (!r.ue(&v)) return false;
    if (!r.bit(&v)) return false;  // scaling_list_enabled_flag
    if (v) {
        if (!r.bit(&v)) return false;  // sps_scaling_list_data_present_flag
        if (v && !scalingListData(r)) return false;
    }
    if (!r.bits(2, &v)) return false;  // amp_enabled_flag, sample_adaptive_offset_enabled_flag
    if (!r.bit(&v)) return false;      // pcm_enabled_flag
    // PCM adds 4+4 bits of bit depth, two ue block sizes and the loop-filter flag.
    if (v && (!r.bits(8, &v) || !r.ue(&v) || !r.ue(&v) || !r.bit(&v))) return false;
    uint32_t sets = 0;
    if (!r.ue_max(64, &sets, bad, "num_short_term_ref_pic_sets")) return false;
    // With at most 64 sets, indices 0..63 fit, and set i reads only deltaPocs[i - 1].
    unsigned deltaPocs[64] = {};
    for (unsigned i = 0; i < sets; ++i)
        if (!shortTermRefPicSet(r, i, deltaPocs, bad)) return false;
    if (!r.bit(&v)) return false;  // long_term_ref_pics_present_flag
    if (v) {
        uint32_t count = 0;
        if (!r.ue_max(32, &count, bad, "num_long_term_ref_pics_sps")) return false;
        for (uint32_t i = 0; i < count; ++i)
            if (!r.skip(pocLsbMinus4 + 4 + 1)) return false;  // lt_ref_pic_poc_lsb_sps, used_by_curr_pic_lt
    }
    if (!r.bits(2, &v)) return false;  // sps_temporal_mvp_enabled_flag, strong_intra_smoothing_enabled_flag
    uint32_t vui = 0;
    if (!r.bit(&vui)) return false;
    // Parsing ends after the VUI timing, so everything later in the SPS is never read or checked.
    if (vui && !vuiTiming(r, s)) return false;
    return true;
}

// Sets the picture size after the conformance window; false (logged) when nothing is left.
bool pictureSize(video_h265_sps &s, const char *label) {
    // Window offsets count chroma samples: 4:2:0 doubles both directions, 4:2:2 doubles only the
    // width, and 4:4:4, monochrome or separate planes use 1.
    const unsigned unitX = (s.chroma_format_idc == 1 || s.chroma_format_idc == 2) && !s.separate_colour_plane_flag ? 2 : 1;
    const unsigned unitY = s.chroma_format_idc == 1 && !s.separate_colour_plane_flag ? 2 : 1;
    // For example, 1920x1088 in 4:2:0 with a bottom offset of 4 gives cropY = 8 and a height of
    // 1080.
    const uint64_t cropX = unitX * (uint64_t{s.conf_win_left_offset} + s.conf_win_right_offset);
    const uint64_t cropY = unitY * (uint64_t{s.conf_win_top_offset} + s.conf_win_bottom_offset);
    if (s.pic_width_in_luma_samples == 0 || s.pic_height_in_luma_samples == 0 ||
        cropX >= s.pic_width_in_luma_samples || cropY >= s.pic_height_in_luma_samples) {
        KX_LOG_ERROR_AT(5, __LINE__, label, "Invalid size(=%ux%u,crop=%llu/%llu).", s.pic_width_in_luma_samples,
                        s.pic_height_in_luma_samples, static_cast<unsigned long long>(cropX),
                        static_cast<unsigned long long>(cropY));
        return false;
    }
    // cropX is below the width, so the cast keeps its value.
    s.width = s.pic_width_in_luma_samples - static_cast<uint32_t>(cropX);
    s.height = s.pic_height_in_luma_samples - static_cast<uint32_t>(cropY);
    return true;
}

// Parses the SPS unit at data (start code optional) into *out; logs under label.
bool readSps(const void *data, uint32_t length, video_h265_sps *out, const char *label) {
    const auto *p = static_cast<const uint8_t *>(data);
    // Three bytes is the minimum: two header bytes plus at least one payload byte.
    if (p == nullptr || length < 3) {
        KX_LOG_ERROR_AT(5, __LINE__, label, "Invalid lenth(=%u).", length);
        return false;
    }
    // lead is 0 when the unit has no start code, so a bare NAL unit reads from its first byte.
    const size_t lead = leadingCode(p, length);
    if (length - lead < 3 || VIDEO_H265_NAL_TYPE(p[lead]) != VIDEO_H265_NAL_SPS || (p[lead] & 0x80) != 0) {
        // The test on length guards the case where the buffer is nothing but a 3-byte start code.
        KX_LOG_ERROR_AT(5, __LINE__, label, "Invalid tag(=%#hhx).", length > lead ? p[lead] : uint8_t{0});
        return false;
    }
    // The payload starts after the two-byte NAL header.
    BitReader r(p + lead + 2, length - lead - 2);
    video_h265_sps s{};
    const char *bad = nullptr;
    if (!parseSps(r, s, &bad)) {
        // bad is set only for an out-of-range field; otherwise the reader's own error is reported.
        if (bad != nullptr)
            KX_LOG_ERROR_AT(5, __LINE__, label, "Invalid %s.", bad);
        else
            KX_LOG_ERROR_AT(5, __LINE__, label, "Invalid %s.", r.error() == ReadError::golomb ? "golomb code" : "lenth");
        return false;
    }
    // *out is written only after both the parse and the size check succeed.
    if (!pictureSize(s, label)) return false;
    *out = s;
    return true;
}

}  // namespace

// sps is a bare unit that begins with its NAL header, with no start code.
bool kx::h265::spsFrameRate(const uint8_t *sps, size_t length, double *fps) {
    if (sps == nullptr || length < 3 || length > UINT32_MAX || VIDEO_H265_NAL_TYPE(sps[0]) != VIDEO_H265_NAL_SPS)
        return false;
    BitReader r(sps + 2, length - 2);
    video_h265_sps s{};
    const char *bad = nullptr;
    if (!parseSps(r, s, &bad) || s.vui_num_units_in_tick == 0 || s.vui_time_scale == 0) return false;
    // Unlike the H.264 rate there is no division by two; for example, 30000 / 1001 gives about
    // 29.97.
    const double rate = static_cast<double>(s.vui_time_scale) / s.vui_num_units_in_tick;
    if (!(rate > 0.0 && rate <= 1000.0)) return false;
    *fps = rate;
    return true;
}

// Returns the NAL type of the first slice, or -1 when the buffer is rejected or holds no slice.
int kx::h265::firstSliceType(const uint8_t *data, size_t length) {
    if (length > UINT32_MAX) return -1;
    int type = -1;
    if (classify(static_cast<uint32_t>(length), data, nullptr, &type, __func__) < 0) return -1;
    return type;
}

extern "C" {

signed char video_h265_check_keyFrame(uint32_t length, const void *data) {
    int type;
    // The slice type is filled but discarded; the result is the key-frame code 0 to 3, or -1.
    return classify(length, static_cast<const uint8_t *>(data), nullptr, &type, __func__);
}

signed char video_h265_check_keyFrame_and_get_parameters(uint32_t length, const void *data, const unsigned char **vps,
                                                         uint32_t *vpsLength, const unsigned char **sps,
                                                         uint32_t *spsLength, const unsigned char **pps,
                                                         uint32_t *ppsLength) {
    ParameterSets sets;
    int type;
    const signed char code = classify(length, static_cast<const uint8_t *>(data), &sets, &type, __func__);
    // Outputs are written only when all three sets were found, and each output may be null. The
    // pointers point into the caller's buffer, so they stay valid only while it lives.
    if (code == 2 || code == 3) {
        if (vps) *vps = sets.unit[0];
        if (vpsLength) *vpsLength = sets.length[0];
        if (sps) *sps = sets.unit[1];
        if (spsLength) *spsLength = sets.length[1];
        if (pps) *pps = sets.unit[2];
        if (ppsLength) *ppsLength = sets.length[2];
    }
    return code;
}

int video_h265_sps_get(video_h265_sps *record, const void *data, uint32_t length) {
    video_h265_sps s;
    // record is left untouched on any failure.
    if (record == nullptr || !readSps(data, length, &s, __func__)) return -1;
    *record = s;
    return 1;
}

int video_h265_size_get(uint32_t *width, uint32_t *height, const void *data, uint32_t length) {
    video_h265_sps s;
    // The size reported is after the conformance window.
    if (width == nullptr || height == nullptr || !readSps(data, length, &s, __func__)) return -1;
    *width = s.width;
    *height = s.height;
    return 1;
}

}  // extern "C"
