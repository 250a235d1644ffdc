// Order of an H.265 stream's pictures: where access units begin, and the presentation rank of
// each unit from the picture order counts (POC) of its first slice, read with what its PPS and
// SPS say about the slice-header fields in front of it.
#include "media/h265_order.hpp"

#include <algorithm>

#include "kx/h265.h"
#include "media/h264_units.hpp"
#include "media/h265.hpp"
#include "media/nal_bits.hpp"

bool kx::h265::beginsAccessUnit(const uint8_t *unit, size_t length) {
    if (length < 2) return false;
    const unsigned type = VIDEO_H265_NAL_TYPE(unit[0]);
    const bool front = (type >= VIDEO_H265_NAL_VPS && type <= VIDEO_H265_NAL_AUD) ||
                       type == VIDEO_H265_NAL_PREFIX_SEI || (type >= 41 && type <= 44) || (type >= 48 && type <= 55);
    return front || firstSliceOfPicture(unit, length);
}

namespace {

struct HevcSps {
    bool known = false;
    bool separateColourPlane = false;
    unsigned lsbBits = 0;  // log2_max_pic_order_cnt_lsb
};

struct HevcPps {
    bool known = false;
    unsigned sps = 0;
    bool outputFlag = false;  // output_flag_present_flag
    unsigned extraBits = 0;   // num_extra_slice_header_bits
};

// What the slice headers need of an SPS.
bool readHevcSps(const uint8_t *u, size_t n, HevcSps (&table)[16]) {
    video_h265_sps s;
    if (n > UINT32_MAX || video_h265_sps_get(&s, u, static_cast<uint32_t>(n)) != 1) return false;
    table[s.sps_seq_parameter_set_id] = {true, s.separate_colour_plane_flag != 0, s.log2_max_pic_order_cnt_lsb_minus4 + 4};
    return true;
}

// PPS fields up to num_extra_slice_header_bits.
bool readHevcPps(const uint8_t *u, size_t n, HevcPps (&table)[64]) {
    if (n < 3) return false;
    kx::h264::BitReader r(u + 2, n - 2);
    uint32_t id, sps, dependent, output, extra;
    if (!r.ue(&id) || id > 63 || !r.ue(&sps) || sps > 15 || !r.bit(&dependent) || !r.bit(&output) ||
        !r.bits(3, &extra))
        return false;
    table[id] = {true, sps, output != 0, extra};
    return true;
}

// Picture order count of each access unit, and the coded video sequence it belongs to (a new
// one at the first picture, at every IDR or BLA picture and at the picture after an end of
// sequence unit). False when a unit has no slice or a slice header does not read.
bool hevcOrder(const std::vector<std::string_view> &units, std::vector<std::pair<uint32_t, int64_t>> *order) {
    HevcSps sps[16];
    HevcPps pps[64];
    uint32_t sequence = 0;
    int64_t prevPoc = 0;  // of the previous picture of TemporalId 0 that is no leading or sub-layer
                          // non-reference picture
    bool first = true, endOfSequence = false;  // the next picture begins a sequence after an end of one
    order->clear();
    for (const std::string_view &a : units) {
        const uint8_t *data = reinterpret_cast<const uint8_t *>(a.data());
        bool ok = true, sliced = false;
        int64_t poc = 0;
        kx::h264::forEachUnit(data, a.size(), [&](const uint8_t *u, size_t n) {
            const unsigned type = VIDEO_H265_NAL_TYPE(u[0]);
            if (type == VIDEO_H265_NAL_EOS) endOfSequence = true;
            if (!ok || sliced || n < 3) return;
            if (type == VIDEO_H265_NAL_SPS) ok = readHevcSps(u, n, sps);
            if (type == VIDEO_H265_NAL_PPS) ok = readHevcPps(u, n, pps);
            if (type >= 32) return;
            sliced = true;
            kx::h264::BitReader r(u + 2, n - 2);
            uint32_t v, id, lsb = 0;
            if (!r.bit(&v) || !v || (VIDEO_H265_NAL_IS_IRAP(type) && !r.bit(&v)) || !r.ue(&id) || id > 63 ||
                !pps[id].known || !sps[pps[id].sps].known) {
                ok = false;
                return;
            }
            const HevcPps &p = pps[id];
            const HevcSps &s = sps[p.sps];
            const bool idr = type == VIDEO_H265_NAL_IDR_W_RADL || type == VIDEO_H265_NAL_IDR_N_LP;
            ok = r.skip(p.extraBits) && r.ue(&v) && (!p.outputFlag || r.bit(&v)) &&
                 (!s.separateColourPlane || r.bits(2, &v)) && (idr || r.bits(s.lsbBits, &lsb));
            if (!ok) return;
            const bool reset = first || endOfSequence || idr ||
                               (type >= VIDEO_H265_NAL_BLA_W_LP && type <= VIDEO_H265_NAL_BLA_N_LP);
            if (reset && !first) ++sequence;
            endOfSequence = false;
            const int64_t max = int64_t{1} << s.lsbBits;
            const int64_t prevLsb = prevPoc & (max - 1), prevMsb = prevPoc - prevLsb;
            int64_t msb = reset ? 0 : prevMsb;
            if (!reset && lsb < prevLsb && prevLsb - lsb >= max / 2) msb += max;
            if (!reset && lsb > prevLsb && lsb - prevLsb > max / 2) msb -= max;
            poc = msb + lsb;
            // Sub-layer non-reference pictures are the even types below 16; 6..9 are leading.
            const bool tid0 = (u[1] & 7) == 1;
            if (tid0 && !(type < 16 && type % 2 == 0) && !(type >= 6 && type <= 9)) prevPoc = poc;
            first = false;
        });
        if (!ok || !sliced) return false;
        order->emplace_back(sequence, poc);
    }
    return true;
}

}  // namespace

// Presentation rank of each access unit of a clip: its place when the units are sorted by
// sequence and order count. Decoding order when the order counts cannot be read.
std::vector<uint32_t> kx::h265::presentationRanks(const std::vector<std::string_view> &units) {
    std::vector<uint32_t> rank(units.size());
    std::vector<std::pair<uint32_t, int64_t>> order;
    std::vector<uint32_t> byTime(units.size());
    for (uint32_t i = 0; i < units.size(); ++i) rank[i] = byTime[i] = i;
    if (!hevcOrder(units, &order)) return rank;
    std::stable_sort(byTime.begin(), byTime.end(), [&](uint32_t a, uint32_t b) { return order[a] < order[b]; });
    for (uint32_t r = 0; r < byTime.size(); ++r) rank[byTime[r]] = r;
    return rank;
}
