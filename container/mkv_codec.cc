// Matroska codec data: codec private blocks, key data, and the sample readers that turn stored
// frames back into Annex-B H.264 or H.265 and ADTS AAC.
#include "container/mkv_codec.hpp"

#include <errno.h>
#include <limits.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "core/bytereader.hpp"
#include "core/log.hpp"
#include "kx/h264.h"
#include "kx/h265.h"
#include "kx/memory.h"
#include "kx/mkv.h"
#include "kx/objectlist.h"
#include "kx/string.h"

namespace kx::mkv {

// Turns an avcC record into key data, or gives its size when out is null. The walk runs twice: the
// first pass on a copy of the reader checks every list and sums the sizes, and only then does the
// second pass copy. Key data is a 4-byte little-endian body length, then each SPS and PPS behind
// its own 00 00 00 01, then one more start code. For example, a 20-byte SPS and a 4-byte PPS give
// total 4 + 24 + 8 + 4 = 40 and a body of 36.
long keyDataOf(const uint8_t *avcc, size_t n, uint8_t *out, size_t cap) {
    ByteReader r(avcc, n);
    uint8_t version, lengthSize, count;
    // Version must be 1. The three skipped bytes come before the length-size byte.
    if (!r.u8(&version) || version != 1 || !r.skip(3) || !r.u8(&lengthSize)) return -1;
    // Only 4-byte NAL lengths are accepted, because the sample readers rewrite exactly four length
    // bytes into a start code.
    if ((lengthSize & 3) != 3) return -3;
    // Two lists, SPS then PPS, each a count and units behind 2-byte lengths. Bytes after them
    // (the extension of the high profiles) are not needed.
    size_t total = 4;
    // The sizing pass works on a copy, so r still stands at the first count for the copying pass.
    ByteReader lists = r;
    for (int list = 0; list < 2; ++list) {
        if (!lists.u8(&count)) return -1;
        // The SPS count sits in the low five bits of its byte; the bits above it are not part of
        // the count.
        if (list == 0) count &= 0x1F;
        // Both an SPS and a PPS are required; a list with no units gives -2.
        if (count == 0) return -2;
        for (unsigned i = 0; i < count; ++i) {
            uint16_t len;
            if (!lists.be16(&len) || len == 0 || !lists.skip(len)) return -1;
            total += 4 + len;
        }
    }
    // The closing start code is counted here. In the stream readers it takes the place of the
    // first sample unit's start code.
    total += 4;
    // A null out is a size query: nothing is written and cap is not checked.
    if (out == nullptr) return static_cast<long>(total);
    if (total > cap) return -4;
    const uint32_t body = static_cast<uint32_t>(total - 4);
    // The body length is stored little-endian, the same way newBlock stores a block's payload
    // length.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(body >> (8 * i));
    size_t at = 4;
    static const uint8_t kCode[4] = {0, 0, 0, 1};
    for (int list = 0; list < 2; ++list) {
        // These reads are not checked again, because the sizing pass already proved every count
        // and length fits inside n.
        r.u8(&count);
        if (list == 0) count &= 0x1F;
        for (unsigned i = 0; i < count; ++i) {
            uint16_t len = 0;
            r.be16(&len);
            memcpy(out + at, kCode, 4);
            memcpy(out + at + 4, r.bytes(len), len);
            at += 4 + len;
        }
    }
    memcpy(out + at, kCode, 4);
    return static_cast<long>(total);
}

// Gives the byte count of the first length-prefixed unit when it is an access-unit delimiter (NAL
// type 9) and more bytes follow it, else 0. For example, a 20-byte sample starting 00 00 00 02 09
// F0 gives 6.
size_t leadingDelimiter(const uint8_t *p, size_t n) {
    ByteReader r(p, n);
    uint32_t len;
    // Reading p[4] is within bounds: fits(len) with len of at least 1 means the unit's header byte
    // exists.
    if (!r.be32(&len) || len == 0 || !r.fits(len) || (p[4] & 0x1f) != 9) return 0;
    const size_t whole = 4 + static_cast<size_t>(len);
    // A delimiter that fills the whole sample gives 0, so there is no second unit for the key data
    // to join.
    return n > whole ? whole : 0;
}

// Replaces each 4-byte big-endian length in place with the start code 00 00 00 01, walking from
// one unit to the next. When a length runs past n it returns false, and the prefixes before that
// unit have already been rewritten.
bool annexBInPlace(uint8_t *p, size_t n) {
    size_t at = 0;
    while (at < n) {
        ByteReader r(p + at, n - at);
        uint32_t len;
        if (!r.be32(&len) || !r.fits(len)) return false;
        // The length has to be read before these bytes are overwritten, since the start code
        // replaces it.
        p[at] = 0;
        p[at + 1] = 0;
        p[at + 2] = 0;
        p[at + 3] = 1;
        at += 4 + static_cast<size_t>(len);
    }
    return true;
}

namespace {

// Calls fn(unit, length) for every unit of every array of an hvcC, in record order. False
// when the record is shorter than its fixed part, of a version this reader does not know, or
// an array or unit runs past it.
template <typename Fn>
bool eachHevcUnit(const uint8_t *hvcc, size_t n, Fn &&fn) {
    // Only the version byte and the arrays count of the fixed head are read. The bytes between
    // them are skipped.
    ByteReader r(hvcc, n);
    uint8_t version, arrays;
    // Version 0 stands for 1 in files written before the record's format was settled.
    if (!r.u8(&version) || version > 1 || !r.skip(kHevcConfigHead - 2) || !r.u8(&arrays)) return false;
    for (unsigned a = 0; a < arrays; ++a) {
        uint8_t type;
        uint16_t count;
        // The array's type byte is not used; callers take each unit's kind from the unit's own
        // header instead.
        if (!r.u8(&type) || !r.be16(&count)) return false;
        for (unsigned i = 0; i < count; ++i) {
            uint16_t len;
            const uint8_t *unit;
            if (!r.be16(&len) || (unit = r.bytes(len)) == nullptr) return false;
            fn(unit, static_cast<size_t>(len));
        }
    }
    return true;
}

// NAL unit type from a unit's two-byte header; 64 (no type) for a unit too short to hold one.
unsigned hevcTypeOf(const uint8_t *unit, size_t n) { return n >= 2 ? VIDEO_H265_NAL_TYPE(unit[0]) : 64u; }

}  // namespace

// Builds HEVC key data in the same layout as keyDataOf, or gives its size when out is null. One
// walk counts and sizes the units whose type is VPS, SPS or PPS. Three more walks, one per kind,
// then copy them, so the output order holds whatever the record's order. For example, a PPS of 4,
// a VPS of 24 and an SPS of 40 give 4 + 8 + 28 + 44 + 4 = 88 bytes.
long hevcKeyDataOf(const uint8_t *hvcc, size_t n, uint8_t *out, size_t cap) {
    // The parameter sets go out by kind, in the order a decoder needs them.
    static const unsigned kSets[3] = {VIDEO_H265_NAL_VPS, VIDEO_H265_NAL_SPS, VIDEO_H265_NAL_PPS};
    size_t total = 4, found[3] = {0, 0, 0};
    // Units of any other type, such as SEI, are neither counted nor copied.
    const bool whole = eachHevcUnit(hvcc, n, [&](const uint8_t *unit, size_t len) {
        for (int k = 0; k < 3; ++k)
            if (hevcTypeOf(unit, len) == kSets[k]) {
                ++found[k];
                total += 4 + len;
            }
    });
    // -1 means the record itself is malformed; -2 means one of the three kinds is missing.
    if (!whole) return -1;
    if (found[0] == 0 || found[1] == 0 || found[2] == 0) return -2;
    total += 4;
    if (out == nullptr) return static_cast<long>(total);
    if (total > cap) return -4;
    const uint32_t body = static_cast<uint32_t>(total - 4);
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(body >> (8 * i));
    size_t at = 4;
    static const uint8_t kCode[4] = {0, 0, 0, 1};
    // The return value is ignored, because the sizing walk already succeeded on the same bytes.
    for (unsigned kind : kSets)
        eachHevcUnit(hvcc, n, [&](const uint8_t *unit, size_t len) {
            if (hevcTypeOf(unit, len) != kind) return;
            memcpy(out + at, kCode, 4);
            memcpy(out + at + 4, unit, len);
            at += 4 + len;
        });
    memcpy(out + at, kCode, 4);
    return static_cast<long>(total);
}

// The low two bits of byte 21 are lengthSizeMinusOne, so the result is 1 to 4. It is 0 when the
// record is missing or shorter than its fixed head.
unsigned hevcLengthSize(const uint8_t *hvcc, size_t n) {
    return hvcc != nullptr && n >= kHevcConfigHead ? (hvcc[21] & 3u) + 1 : 0;
}

// Converts a sample of lengthSize-prefixed units to Annex B, or gives the size when out is null.
// Each prefix becomes a 4-byte start code, so the output grows when lengthSize is under 4. For
// example, units of 10 and 20 bytes with 2-byte lengths (n = 34) give 14 + 24 = 38. With key data
// of length K, the key body replaces one start code, giving 34 + K.
long hevcAnnexB(const uint8_t *sample, size_t n, unsigned lengthSize, const uint8_t *keyData, uint8_t *out,
                size_t cap) {
    // A null sample is accepted only when it is empty.
    if (lengthSize < 1 || lengthSize > 4 || (sample == nullptr && n != 0)) return -1;
    // Reads a big-endian length of lengthSize bytes.
    auto lengthAt = [&](size_t at) {
        uint32_t len = 0;
        for (unsigned k = 0; k < lengthSize; ++k) len = (len << 8) | sample[at + k];
        return static_cast<size_t>(len);
    };
    // Sizes first: the lengths must add up, and the result must fit, before a byte is written.
    size_t total = 0, units = 0;
    bool delimiterFirst = false;
    for (size_t at = 0; at < n;) {
        if (n - at < lengthSize) return -1;
        const size_t len = lengthAt(at);
        // The check is written as a subtraction so that a huge length cannot overflow at + len.
        if (len > n - at - lengthSize) return -1;
        // Only the first unit's type is kept; it decides where the key data goes.
        if (units == 0) delimiterFirst = hevcTypeOf(sample + at + lengthSize, len) == VIDEO_H265_NAL_AUD;
        total += 4 + len;
        ++units;
        at += lengthSize + len;
    }
    size_t keyLength = 0;
    if (keyData != nullptr) {
        keyLength = VIDEO_MKV_CODECPRIVATE_LENGTH(keyData);
        // Key data needs at least one unit whose start code it can stand in for.
        if (keyLength < 4 || units == 0) return -1;
        // The key body already ends in a start code, so it adds its length less the 4 bytes of the
        // code it replaces.
        total += keyLength - 4;
    }
    // The result must be representable as a positive long, since negative values are error codes.
    if (total > static_cast<size_t>(LONG_MAX)) return -1;
    if (out == nullptr) return static_cast<long>(total);
    if (total > cap) return -4;
    // A delimiter alone has no unit to go in front of: the key data comes first then.
    const size_t keyBefore = delimiterFirst && units >= 2 ? 1 : 0;
    // The copy pass trusts the lengths that the sizing pass has already checked.
    static const uint8_t kCode[4] = {0, 0, 0, 1};
    size_t w = 0, unit = 0;
    for (size_t at = 0; at < n; ++unit) {
        const size_t len = lengthAt(at);
        // At the chosen unit, the key body is written in place of a start code, and its own
        // closing code precedes that unit.
        if (keyData != nullptr && unit == keyBefore) {
            memcpy(out + w, keyData + 4, keyLength);
            w += keyLength;
        } else {
            memcpy(out + w, kCode, 4);
            w += 4;
        }
        // A zero-length unit writes only its start code.
        if (len) memcpy(out + w, sample + at + lengthSize, len);
        w += len;
        at += lengthSize + len;
    }
    return static_cast<long>(total);
}

namespace {

// The three fields an ADTS header needs, read from the first two bytes of an AudioSpecificConfig.
struct Asc {
    unsigned objectType, rateIndex, channels;
};

// Unpacks 5 bits of object type, 4 bits of rate index and 4 bits of channel configuration. For
// example, 0x12 0x10 gives object type 2, rate index 4 and 2 channels.
bool ascOf(const uint8_t *asc, size_t n, Asc *a) {
    if (asc == nullptr || n < 2) return false;
    a->objectType = asc[0] >> 3;
    a->rateIndex = ((asc[0] & 7u) << 1) | (asc[1] >> 7);
    a->channels = (asc[1] >> 3) & 15u;
    // The limits are those ADTS can express: the profile field holds objectType - 1 in two bits,
    // and the channel field is three bits wide.
    return a->objectType >= 1 && a->objectType <= 4 && a->rateIndex <= 12 && a->channels <= 7;
}

}  // namespace

bool adtsCarries(const uint8_t *asc, size_t n) {
    Asc a;
    return ascOf(asc, n, &a);
}

// Writes a 7-byte ADTS header with no CRC. frameLength counts the header itself, and 8191 is the
// largest value its 13-bit field holds. For example, type 2, index 4, 2 channels and length 371
// give FF F1 50 80 2E 7F FC.
bool adtsHead(const uint8_t *asc, size_t n, uint32_t frameLength, uint8_t out[7]) {
    Asc a;
    if (!ascOf(asc, n, &a) || frameLength < 7 || frameLength > 8191) return false;
    out[0] = 0xFF;
    // 0xF1 means MPEG-4, layer 0, and protection absent, so no CRC follows.
    out[1] = 0xF1;
    out[2] = static_cast<uint8_t>(((a.objectType - 1) << 6) | (a.rateIndex << 2) | (a.channels >> 2));
    out[3] = static_cast<uint8_t>(((a.channels & 3) << 6) | ((frameLength >> 11) & 3));
    out[4] = static_cast<uint8_t>(frameLength >> 3);
    out[5] = static_cast<uint8_t>(((frameLength << 5) & 0xE0) | 0x1F);
    // Together with the low five bits of out[5], this sets buffer fullness to all ones, and the
    // raw-block count field to 0.
    out[6] = 0xFC;
    return true;
}

}  // namespace kx::mkv

namespace {

// Allocates a codec private block of 5 + payload bytes. The first four bytes hold the payload
// length little-endian, byte 4 holds kind, and the caller fills the payload. Its size must stay as
// allocated, because the delete function frees 5 plus this stored length.
unsigned char *newBlock(uint32_t payload, uint8_t kind) {
    auto *b = static_cast<unsigned char *>(kx_memery_malloc(5 + static_cast<size_t>(payload)));
    if (b == nullptr) {
        KX_LOGE("Malloc(%u) error:\"%s\".", 5 + payload, kx::errtext(errno));
        return nullptr;
    }
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(payload >> (8 * i));
    b[4] = kind;
    return b;
}

// Writes a 7-byte block in the same layout as newBlock: payload length 2, kind 0, then the two
// AudioSpecificConfig bytes. For example, type 2, index 4 and 2 channels give 0x12 0x10, the
// inverse of ascOf.
void aacBlock(unsigned char out7[7], unsigned objectType, unsigned rateIndex, unsigned channels) {
    out7[0] = 2;
    out7[1] = out7[2] = out7[3] = 0;
    out7[4] = 0;
    out7[5] = static_cast<unsigned char>(((objectType & 31) << 3) | (rateIndex >> 1));
    out7[6] = static_cast<unsigned char>(((rateIndex & 1) << 7) | ((channels & 15) << 3));
}

// Blocks come from this library (the builders above or the reader), so their stated length
// is their own.
const uint8_t *payloadOf(const unsigned char *block, uint32_t *length) {
    *length = VIDEO_MKV_CODECPRIVATE_LENGTH(block);
    return VIDEO_MKV_CODECPRIVATE_DATA(block);
}

// Reads size bytes at offset into out: 1, -1 seek failure, -2 short read.
int readAt(FILE *file, uint64_t offset, unsigned char *out, uint32_t size) {
    // Offsets above LLONG_MAX are refused before the conversion to off_t.
    if (offset > static_cast<uint64_t>(LLONG_MAX) || fseeko(file, static_cast<off_t>(offset), SEEK_SET) != 0) {
        // EINVAL is reported when errno is zero, which is the case when the offset check failed
        // rather than fseeko.
        KX_LOGE("Fseek(%lld)  error:\"%s\",[%#llx].", static_cast<long long>(offset), kx::errtext(errno ? errno : EINVAL),
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(file)));
        return -1;
    }
    // A short read is logged as an I/O error or as end of file, depending on ferror.
    if (fread(out, 1, size, file) != size) {
        KX_LOGE("Read data(len=%u) error:\"%s\",[%#llx].", size, ferror(file) ? kx::errtext(errno) : "end of file",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(file)));
        return -2;
    }
    return 1;
}

}  // namespace

extern "C" {

// Builds an avcC codec private block from an Annex-B key frame that carries an SPS and a PPS. The
// block's kind byte records the width of the input's first start code (3 or 4), taken before any
// widening.
unsigned char *video_mkv_codecPrivate_h264_get__IO(uint32_t length, const void *annexB) {
    const auto *p = static_cast<const unsigned char *>(annexB);
    if (p == nullptr || length < 4) {
        KX_LOGE("Invalid lenth(=%u).", length);
        return nullptr;
    }
    // The classifier wants a 4-byte start code in front; a 3-byte one gets a zero byte added.
    const uint8_t code = (p[0] == 0 && p[1] == 0 && p[2] == 1) ? 3 : 4;
    std::string widened;
    if (code == 3) {
        widened.assign(1, '\0');
        widened.append(reinterpret_cast<const char *>(p), length);
        p = reinterpret_cast<const unsigned char *>(widened.data());
        length = static_cast<uint32_t>(widened.size());
    }
    const unsigned char *sps = nullptr, *pps = nullptr;
    uint32_t spsLength = 0, ppsLength = 0;
    // A result under 2, or a missing or oversized set, is treated as failure. The SPS needs at
    // least 4 bytes because bytes 1 to 3 are copied as profile and level, and both lengths must
    // fit the 2-byte fields.
    if (video_h264_check_keyFrame_and_get_sps_pps(length, p, &sps, &spsLength, &pps, &ppsLength) < 2 ||
        sps == nullptr || pps == nullptr || spsLength < 4 || spsLength > 0xFFFF || ppsLength < 1 ||
        ppsLength > 0xFFFF) {
        KX_LOGE("Invalid data(len=%u),no SPS and PPS.", length);
        return nullptr;
    }
    // Eleven fixed bytes: 6 of header, 2 for the SPS length, 1 for the PPS count and 2 for the PPS
    // length. For example, a 25-byte SPS and a 4-byte PPS give a payload of 40.
    const uint32_t payload = 11 + spsLength + ppsLength;
    unsigned char *b = newBlock(payload, code);
    if (b == nullptr) return nullptr;
    unsigned char *d = b + 5;
    d[0] = 1;
    d[1] = sps[1];
    d[2] = sps[2];
    d[3] = sps[3];
    // The low two bits of 0xFF make lengthSizeMinusOne 3, which is the 4-byte length that
    // keyDataOf demands.
    d[4] = 0xFF;
    // Reserved high bits set, and one SPS.
    d[5] = 0xE1;
    d[6] = static_cast<unsigned char>(spsLength >> 8);
    d[7] = static_cast<unsigned char>(spsLength);
    memcpy(d + 8, sps, spsLength);
    d += 8 + spsLength;
    // One PPS.
    d[0] = 1;
    d[1] = static_cast<unsigned char>(ppsLength >> 8);
    d[2] = static_cast<unsigned char>(ppsLength);
    memcpy(d + 3, pps, ppsLength);
    return b;
}

// Builds an hvcC codec private block from an Annex-B key frame carrying a VPS, an SPS and a PPS,
// with profile fields taken from the parsed SPS. Each array holds exactly one unit.
unsigned char *video_mkv_codecPrivate_h265_get__IO(uint32_t length, const void *annexB) {
    const auto *p = static_cast<const unsigned char *>(annexB);
    if (p == nullptr || length < 4) {
        KX_LOGE("Invalid lenth(=%u).", length);
        return nullptr;
    }
    // As for H.264, the kind byte records the width of the first start code.
    const uint8_t code = (p[0] == 0 && p[1] == 0 && p[2] == 1) ? 3 : 4;
    const unsigned char *units[3] = {nullptr, nullptr, nullptr};
    uint32_t lengths[3] = {0, 0, 0};
    if (video_h265_check_keyFrame_and_get_parameters(length, p, &units[0], &lengths[0], &units[1], &lengths[1],
                                                     &units[2], &lengths[2]) < 2 ||
        units[0] == nullptr || units[1] == nullptr || units[2] == nullptr) {
        KX_LOGE("Invalid data(len=%u),no VPS, SPS and PPS.", length);
        return nullptr;
    }
    // A unit runs up to the next start code: zero bytes in front of a 4-byte one are not its own.
    for (int k = 0; k < 3; ++k) {
        while (lengths[k] > 2 && units[k][lengths[k] - 1] == 0) --lengths[k];
        // After trimming, each set must keep at least 3 bytes and fit a 2-byte length.
        if (lengths[k] < 3 || lengths[k] > 0xFFFF) {
            KX_LOGE("Invalid data(len=%u),parameter set %d of %u bytes.", length, k, lengths[k]);
            return nullptr;
        }
    }
    video_h265_sps s;
    // A failed SPS parse returns null without a log line.
    if (video_h265_sps_get(&s, units[1], lengths[1]) != 1) return nullptr;
    // Besides the fixed head, each of the three arrays takes 5 bytes (type, a 2-byte count, a
    // 2-byte length). For example, sets of 24, 40 and 6 bytes give kHevcConfigHead + 15 + 70.
    const uint32_t payload =
        static_cast<uint32_t>(kx::mkv::kHevcConfigHead) + 15 + lengths[0] + lengths[1] + lengths[2];
    unsigned char *b = newBlock(payload, code);
    if (b == nullptr) return nullptr;
    unsigned char *d = b + 5;
    d[0] = 1;  // configurationVersion
    // One byte packs a 2-bit profile space, a 1-bit tier flag and a 5-bit profile number.
    d[1] = static_cast<unsigned char>((s.general_profile_space & 3) << 6 | (s.general_tier_flag & 1) << 5 |
                                      (s.general_profile_idc & 31));
    for (int i = 0; i < 4; ++i)
        d[2 + i] = static_cast<unsigned char>(s.general_profile_compatibility_flags >> (24 - 8 * i));
    for (int i = 0; i < 6; ++i)
        d[6 + i] = static_cast<unsigned char>(s.general_constraint_indicator_flags >> (40 - 8 * i));
    d[12] = s.general_level_idc;
    d[13] = 0xF0;  // min_spatial_segmentation_idc 0: no restriction stated
    d[14] = 0x00;
    d[15] = 0xFC;  // parallelismType 0: unknown
    d[16] = static_cast<unsigned char>(0xFC | (s.chroma_format_idc & 3));
    d[17] = static_cast<unsigned char>(0xF8 | (s.bit_depth_luma_minus8 & 7));
    d[18] = static_cast<unsigned char>(0xF8 | (s.bit_depth_chroma_minus8 & 7));
    d[19] = d[20] = 0;  // avgFrameRate unknown
    // constantFrameRate 0, numTemporalLayers, temporalIdNested, lengthSizeMinusOne 3.
    d[21] = static_cast<unsigned char>(((s.sps_max_sub_layers_minus1 + 1) & 7) << 3 |
                                       (s.sps_temporal_id_nesting_flag & 1) << 2 | 3);
    // Byte 21 ends in binary 11, so hevcLengthSize reads 4 from any block this function builds.
    d[22] = 3;  // arrays: VPS, SPS, PPS, each complete
    d += kx::mkv::kHevcConfigHead;
    static const unsigned char kTypes[3] = {VIDEO_H265_NAL_VPS, VIDEO_H265_NAL_SPS, VIDEO_H265_NAL_PPS};
    for (int k = 0; k < 3; ++k) {
        // The top bit marks the array as complete, and the NAL type sits in the low bits.
        d[0] = static_cast<unsigned char>(0x80 | kTypes[k]);
        // Each array's unit count is 1, stored big-endian.
        d[1] = 0;
        d[2] = 1;
        d[3] = static_cast<unsigned char>(lengths[k] >> 8);
        d[4] = static_cast<unsigned char>(lengths[k]);
        memcpy(d + 5, units[k], lengths[k]);
        d += 5 + lengths[k];
    }
    return b;
}

// Builds a fixed 40-byte little-endian header block of kind 4, with the same values on every call.
// Bytes not set below stay zero from the memset.
unsigned char *video_mkv_codecPrivate_jpeg_get__IO(void) {
    unsigned char *b = newBlock(40, 4);
    if (b == nullptr) return nullptr;
    unsigned char *d = b + 5;
    memset(d, 0, 40);
    auto le32 = [](unsigned char *at, uint32_t v) {
        for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
    };
    le32(d, 40);
    le32(d + 4, 612);
    le32(d + 8, 512);
    d[12] = 1;   // planes
    d[14] = 24;  // bits per pixel
    memcpy(d + 16, "MJPG", 4);
    le32(d + 20, 230400);
    return b;
}

// A null block is ignored. The size handed to the free routine is recomputed from the stored
// length.
void video_mkv_codecPrivate_delete__OI(unsigned char *block) {
    if (block) kx_memery_free(block, 5 + static_cast<size_t>(VIDEO_MKV_CODECPRIVATE_LENGTH(block)));
}

// Maps a sample rate to the first index whose threshold it exceeds, so 48000 gives 3, 44100 and
// 45000 give 4, and 7350 to 7999 fall through to 12. objectType and channels are not checked;
// aacBlock keeps only their low 5 and 4 bits.
int video_mkv_codecPrivate_aac_get_byParameter(unsigned char out7[7], uint8_t objectType, uint8_t channels,
                                               uint32_t sampleRate) {
    static const uint32_t kAbove[12] = {95999, 88199, 63999, 47999, 44099, 31999,
                                        23999, 22049, 15999, 11999, 11024, 7999};
    if (sampleRate < 7350) {
        KX_LOGE("Invalid sampleRate(=%u).", sampleRate);
        return -1;
    }
    unsigned index = 12;
    for (unsigned i = 0; i < 12; ++i)
        if (sampleRate > kAbove[i]) {
            index = i;
            break;
        }
    aacBlock(out7, objectType, index, channels);
    return 1;
}

int video_mkv_codecPrivate_aac_get(unsigned char out7[7], const unsigned char adtsHeader[7]) {
    // Only the no-CRC MPEG-4 sync pattern is accepted.
    if (adtsHeader[0] != 0xFF || adtsHeader[1] != 0xF1) {
        KX_LOGE("Invalid head[%hhx,%hhx].", adtsHeader[0], adtsHeader[1]);
        return -1;
    }
    const unsigned h2 = adtsHeader[2], h3 = adtsHeader[3];
    // This is the inverse of adtsHead: profile + 1 gives the object type, and the 3-bit channel
    // configuration is split across bytes 2 and 3.
    aacBlock(out7, (h2 >> 6) + 1, (h2 >> 2) & 15, ((h2 & 1) << 2) | (h3 >> 6));
    return 1;
}

// keyDataSize is the cap. Because a null output is refused here, this entry point cannot be used
// to ask for the size.
int video_mkv_h264_get_keyData(unsigned char *keyDataOut, uint32_t keyDataSize, const unsigned char *h264Block) {
    if (keyDataOut == nullptr || h264Block == nullptr) return -1;
    uint32_t length;
    const uint8_t *avcc = payloadOf(h264Block, &length);
    long rv = kx::mkv::keyDataOf(avcc, length, keyDataOut, keyDataSize);
    if (rv < 0) {
        KX_LOGE("Invalid lenth(%u/%u),rv=%ld.", length, keyDataSize, rv);
        return -1;
    }
    return 1;
}

int video_mkv_h265_get_keyData(unsigned char *keyDataOut, uint32_t keyDataSize, const unsigned char *h265Block) {
    if (keyDataOut == nullptr || h265Block == nullptr) return -1;
    uint32_t length;
    const uint8_t *hvcc = payloadOf(h265Block, &length);
    long rv = kx::mkv::hevcKeyDataOf(hvcc, length, keyDataOut, keyDataSize);
    if (rv < 0) {
        KX_LOGE("Invalid lenth(%u/%u),rv=%ld.", length, keyDataSize, rv);
        return -1;
    }
    return 1;
}

// Returns the NAL length size of 1 to 4 bytes, or -1 when the record is too short.
int video_mkv_h265_lengthSize_get(const unsigned char *h265Block) {
    if (h265Block == nullptr) return -1;
    uint32_t length;
    const uint8_t *hvcc = payloadOf(h265Block, &length);
    const unsigned size = kx::mkv::hevcLengthSize(hvcc, length);
    if (size == 0) {
        KX_LOGE("Invalid lenth(=%u).", length);
        return -1;
    }
    return static_cast<int>(size);
}

// frameLength must include the 7-byte header.
int video_mkv_aac_get_head(unsigned char out7[7], const unsigned char *aacBlock, uint32_t frameLength) {
    uint32_t length;
    const uint8_t *asc = payloadOf(aacBlock, &length);
    if (!kx::mkv::adtsHead(asc, length, frameLength, out7)) {
        KX_LOGE("Invalid lenth(=%u),frameLength=%u.", length, frameLength);
        return -1;
    }
    return 1;
}

// Reads one sample, which is taken to carry 4-byte NAL lengths, and converts it to Annex B inside
// out. With key data the result is need = keyLength + size - 4 bytes. For example, keyLength 36
// and size 1000 give 1032, with the sample placed at out + 32.
int video_mkv_read_h264Stream_from_file(unsigned char *out, uint32_t outSize, const unsigned char *keyData,
                                        FILE *file, uint64_t offset, uint32_t size) {
    if (out == nullptr || file == nullptr) return -4;
    // With key data: its bytes, then the sample, whose first length gives way to the key data's
    // final start code (behind a leading delimiter, see below). The sample is read straight
    // into place and converted there.
    uint64_t keyLength = 0, need = size;
    // Returns are -4 for a bad buffer or size, -3 for bad lengths, and readAt's -1 or -2 for I/O.
    if (keyData != nullptr) {
        keyLength = VIDEO_MKV_CODECPRIVATE_LENGTH(keyData);
        if (keyLength < 4 || size < 4) {
            KX_LOGE("Invalid lenth(%llu/%u)", static_cast<unsigned long long>(keyLength), size);
            return -3;
        }
        need = keyLength + size - 4;
    }
    if (need > static_cast<uint64_t>(INT_MAX)) {
        KX_LOGE("Invalid lenth(%llu/%u)", static_cast<unsigned long long>(need), size);
        return -3;
    }
    if (need > outSize) {
        KX_LOGE("Invalid lenth(%llu/%u),out too small.", static_cast<unsigned long long>(need), outSize);
        return -4;
    }
    // The sample's first length field lands exactly where the key body's closing start code ends,
    // so the key copy later overwrites only those four bytes.
    unsigned char *sample = out + (keyData ? keyLength - 4 : 0);
    int rv = readAt(file, offset, sample, size);
    if (rv < 0) return rv;
    // The delimiter has to be found before conversion, because conversion erases the lengths it
    // reads.
    const size_t delimiter = keyData ? kx::mkv::leadingDelimiter(sample, size) : 0;
    if (!kx::mkv::annexBInPlace(sample, size)) {
        KX_LOGE("Invalid lenth(%u/%u)", size > 3 ? (sample[0] << 24u | sample[1] << 16u | sample[2] << 8u | sample[3]) : 0u,
                size);
        return -3;
    }
    // Without key data, the converted sample is already the whole result.
    if (keyData == nullptr) return static_cast<int>(need);
    // An access-unit delimiter stays the first unit of the access unit: it moves to the front
    // and the key data follows it, taking the start code of the sample's second unit. The
    // length is the same, and the units behind the delimiter do not move.
    if (delimiter != 0) {
        // memmove, because the delimiter's old and new places can overlap when keyLength - 4 is
        // under the delimiter's size.
        memmove(out, sample, delimiter);
        // This ends at out + delimiter + keyLength, so the key's closing start code covers the
        // second unit's start code.
        memcpy(out + delimiter, keyData + 4, static_cast<size_t>(keyLength));
    } else {
        memcpy(out, keyData + 4, static_cast<size_t>(keyLength));
    }
    return static_cast<int>(need);
}

// Unlike H.264, the sample is read into its own buffer and converted by hevcAnnexB into out.
// Lengths shorter than 4 bytes make the output larger than the sample, so conversion in place is
// not possible.
int video_mkv_read_h265Stream_from_file(unsigned char *out, uint32_t outSize, const unsigned char *keyData,
                                        uint8_t lengthSize, FILE *file, uint64_t offset, uint32_t size) {
    if (out == nullptr || file == nullptr) return -4;
    if (lengthSize < 1 || lengthSize > 4) {
        KX_LOGE("Invalid NAL length size(=%hhu).", lengthSize);
        return -3;
    }
    uint64_t keyLength = 0;
    if (keyData != nullptr) {
        keyLength = VIDEO_MKV_CODECPRIVATE_LENGTH(keyData);
        if (keyLength < 4 || size < lengthSize) {
            KX_LOGE("Invalid lenth(%llu/%u)", static_cast<unsigned long long>(keyLength), size);
            return -3;
        }
    }
    // Annex B is never shorter than the stored sample: a buffer that cannot hold the sample
    // is too small before anything is read.
    if ((keyData ? keyLength - 4 : 0) + size > outSize) {
        KX_LOGE("Invalid lenth(%llu/%u),out too small.",
                static_cast<unsigned long long>((keyData ? keyLength - 4 : 0) + size), outSize);
        return -4;
    }
    std::vector<uint8_t> sample;
    try {
        sample.resize(size);
    } catch (const std::bad_alloc &) {
        KX_LOGE("Malloc(%u) error:\"%s\".", size, kx::errtext(ENOMEM));
        return -4;
    }
    int rv = readAt(file, offset, sample.data(), size);
    if (rv < 0) return rv;
    // hevcAnnexB checks the lengths and the key data again, and gives the exact size.
    const long n = kx::mkv::hevcAnnexB(sample.data(), size, lengthSize, keyData, out, outSize);
    // The second call with a null output only measures, to report how many bytes were needed.
    if (n == -4) {
        KX_LOGE("Invalid lenth(%ld/%u),out too small.",
                kx::mkv::hevcAnnexB(sample.data(), size, lengthSize, keyData, nullptr, 0), outSize);
        return -4;
    }
    if (n < 0 || n > INT_MAX) {
        KX_LOGE("Invalid lenth(%ld/%u),NAL length size %hhu.", n, size, lengthSize);
        return -3;
    }
    return static_cast<int>(n);
}

int video_mkv_read_aacStream_from_file(unsigned char *out, uint32_t outSize, const unsigned char *aacBlock,
                                       FILE *file, uint64_t offset, uint32_t size) {
    if (out == nullptr || file == nullptr || aacBlock == nullptr) return -4;
    // This keeps size + 7 within the 13-bit ADTS frame length.
    if (size > 8191 - 7) {
        KX_LOGE("Invalid lenth(=%u).", size);
        return -3;
    }
    if (size + 7 > outSize) {
        KX_LOGE("Invalid lenth(%u/%u),out too small.", size + 7, outSize);
        return -4;
    }
    // The header is written first, and the payload is then read straight in behind it.
    if (video_mkv_aac_get_head(out, aacBlock, size + 7) < 0) return -3;
    int rv = readAt(file, offset, out + 7, size);
    return rv < 0 ? rv : static_cast<int>(size + 7);
}

// Joins every frame of an AAC track into one ADTS stream, each frame behind its own header. Track
// number 0 means the first audio track, and rows is indexed directly by track number.
kx_String *video_mkv_file_to_aac__IO(const video_mkv *mkv, uint16_t trackNumber) {
    if (mkv == nullptr) return nullptr;
    const uint16_t number = trackNumber ? trackNumber : mkv->firstAudioTrack;
    if (number == 0 || number > mkv->entryCount || mkv->rows[number].type != VIDEO_MKV_TRACK_AUDIO ||
        mkv->rows[number].codec != VIDEO_MKV_CODEC_AAC) {
        KX_LOGE("No acc sudio.");
        return nullptr;
    }
    const video_mkv_track &t = mkv->rows[number];
    const kx_ObjectList *frames = t.frames;
    uint64_t total = 0;
    // Each frame adds its size plus a 7-byte header; a track with no frames gives 0 and is
    // refused.
    for (uint32_t i = 0; i < frames->count; ++i)
        total += 7 + static_cast<const video_mkv_frame *>(frames->array[frames->start + i])->size;
    if (total == 0 || total > UINT32_MAX - 1) {
        KX_LOGE("Invalid lenth(=%llu).", static_cast<unsigned long long>(total));
        return nullptr;
    }
    kx_String *s = kx_String_new__IO(static_cast<uint32_t>(total));
    if (s == nullptr) return nullptr;
    uint32_t at = 0;
    for (uint32_t i = 0; i < frames->count; ++i) {
        const auto *f = static_cast<const video_mkv_frame *>(frames->array[frames->start + i]);
        // Each frame gets the room left in the string. A frame too large for ADTS makes the whole
        // call fail, and the string is freed.
        int rv = video_mkv_read_aacStream_from_file(reinterpret_cast<unsigned char *>(s->buffer) + at,
                                                    static_cast<uint32_t>(total) - at, t.codecPrivate, mkv->file,
                                                    f->offset, f->size);
        if (rv < 0) {
            kx_String_delete__OI(s);
            return nullptr;
        }
        at += static_cast<uint32_t>(rv);
    }
    return s;
}

}  // extern "C"
