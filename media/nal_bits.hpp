// Bit reader over the payload (RBSP) of one NAL unit of H.264 or H.265, for the parameter-set
// parsers: drops emulation-prevention bytes (00 00 03 -> 00 00) and treats 00 00 0x (x < 3),
// which cannot occur inside a unit, as its end. Never reads past the length it is given.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx::h264 {

enum class ReadError { none, length, golomb, range };

class BitReader {
public:
    BitReader(const uint8_t *p, size_t length) : p_(p), end_(length) {}

    bool bit(uint32_t *out) {
        if (bits_ == 0 && !load()) return fail(ReadError::length);
        --bits_;
        *out = (current_ >> bits_) & 1u;
        return true;
    }

    bool bits(unsigned count, uint32_t *out) {
        uint32_t v = 0;
        for (unsigned i = 0; i < count; ++i) {
            uint32_t b;
            if (!bit(&b)) return false;
            v = (v << 1) | b;
        }
        *out = v;
        return true;
    }

    // Steps over count bits.
    bool skip(unsigned count) {
        uint32_t v;
        for (; count > 32; count -= 32)
            if (!bits(32, &v)) return false;
        return bits(count, &v);
    }

    // Unsigned Exp-Golomb; more than 31 leading zero bits cannot encode a 32-bit value.
    bool ue(uint32_t *out) {
        unsigned zeros = 0;
        for (;;) {
            uint32_t b;
            if (!bit(&b)) return false;
            if (b) break;
            if (++zeros > 31) return fail(ReadError::golomb);
        }
        uint32_t suffix = 0;
        if (!bits(zeros, &suffix)) return false;
        *out = static_cast<uint32_t>((uint64_t{1} << zeros) - 1 + suffix);
        return true;
    }

    bool se(int32_t *out) {
        uint32_t k;
        if (!ue(&k)) return false;
        const int64_t magnitude = (static_cast<int64_t>(k) + 1) / 2;
        *out = static_cast<int32_t>((k & 1) ? magnitude : -magnitude);
        return true;
    }

    // ue with an upper bound taken from the standard; larger values are refused.
    bool ue_max(uint32_t limit, uint32_t *out, const char **name, const char *field) {
        if (!ue(out)) return false;
        if (*out <= limit) return true;
        *name = field;
        return fail(ReadError::range);
    }

    ReadError error() const { return error_; }

private:
    bool load() {
        if (pos_ >= end_) return false;
        if (zeros_ >= 2 && p_[pos_] == 3) {  // emulation prevention
            zeros_ = 0;
            if (++pos_ >= end_) return false;
        }
        // 00 00 0x (x < 3) cannot occur inside a unit: a start code (or garbage) ends it here.
        if (pos_ + 2 < end_ && p_[pos_] == 0 && p_[pos_ + 1] == 0 && p_[pos_ + 2] < 3) return false;
        if (zeros_ >= 2 && p_[pos_] < 3) return false;
        const uint8_t b = p_[pos_++];
        zeros_ = b == 0 ? zeros_ + 1 : 0;
        current_ = b;
        bits_ = 8;
        return true;
    }

    bool fail(ReadError e) {
        if (error_ == ReadError::none) error_ = e;
        return false;
    }

    const uint8_t *p_;
    size_t end_;
    size_t pos_ = 0;
    unsigned zeros_ = 0;
    uint8_t current_ = 0;
    unsigned bits_ = 0;
    ReadError error_ = ReadError::none;
};

// Steps over the fields both codecs' VUI opens with, through the chroma sample location:
// aspect ratio, overscan, video signal type and colour description.
inline bool skipVuiHead(BitReader &r) {
    uint32_t flag = 0, v = 0;
    if (!r.bit(&flag)) return false;  // aspect_ratio_info_present_flag
    if (flag) {
        if (!r.bits(8, &v)) return false;                // aspect_ratio_idc
        if (v == 255 && !r.bits(32, &v)) return false;  // sar_width, sar_height
    }
    if (!r.bit(&flag)) return false;  // overscan_info_present_flag
    if (flag && !r.bit(&v)) return false;
    if (!r.bit(&flag)) return false;  // video_signal_type_present_flag
    if (flag) {
        uint32_t colour = 0;
        if (!r.bits(4, &v) || !r.bit(&colour)) return false;  // video_format, full range, colour flag
        if (colour && !r.bits(24, &v)) return false;
    }
    if (!r.bit(&flag)) return false;  // chroma_loc_info_present_flag
    return !flag || (r.ue(&v) && r.ue(&v));
}

}  // namespace kx::h264
