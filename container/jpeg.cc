// JPEG images: checking and trimming, marker analysis with table preparation, the embedded
// document segment chain at byte level, files with and without it, and pixel coding through
// the picpress plug-in.
#include "kx/jpeg.h"

#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <new>

#include "container/jpeg_internal.hpp"
#include "core/bytereader.hpp"
#include "core/log.hpp"
#include "kx/ebml.h"
#include "kx/memory.h"
#include "kx/string.h"
#include "media/plugin_loader.hpp"

namespace {

// ---- the plug-in ----

using DecompressFn = int (*)(const uint8_t *, uint32_t, uint8_t *, size_t, uint32_t *, uint32_t *, int);
using CompressFn = int (*)(const uint8_t *, size_t, uint32_t, uint32_t, uint8_t *, size_t, int, int);

// Unloads the plug-in through the exported unload entry, which releases g_plugin; the pointer
// argument is not used.
void release_plugin(void *) { image_jpeg_private_unload_lib(); }

const char *const kCandidates[] = {"../bin/picpress.so", "picpress.so", nullptr};
const char *const kFolderNames[] = {"picpress.so", "libpicpress.so", nullptr};
// Order matters: below, fn[0] is called as DecompressFn and fn[1] as CompressFn, so this list has
// to stay in step with those casts.
const char *const kSymbols[] = {"Decompress", "Compress", nullptr};
const kx::plugin::Kind kPicpress = {"picpress", "image_jpeg_private_load_lib", kCandidates, kFolderNames, kSymbols,
                                    nullptr, "image_jpeg_private_unload_lib", release_plugin,
                                    kx::plugin::Messages::Jpeg, false, true};
// One slot shared by decoding and encoding; both callers treat a null get() as failure, and
// image_jpeg_private_unload_lib releases it.
kx::plugin::Slot g_plugin(kPicpress);

// ---- objects ----

constexpr uint32_t kMinLength = 20;

// A prepared Huffman table: the counts and symbols as stored, and per code length (1-16) the
// first and last canonical code and the index of its first symbol (last < first: no codes).
struct Huffman {
    // counts[l - 1] is the number of codes of length l, and symbols holds their values in code
    // order.
    uint8_t counts[16];
    uint8_t symbols[256];
    uint16_t symbolCount;
    // Indexed by code length 1-16; entry 0 stays at the zero from value-initialisation.
    int32_t firstCode[17];
    int32_t lastCode[17];
    uint16_t firstSymbol[17];
};

// Quantisation tables come from new[] and Huffman tables from new; each slot is nulled so a later
// analysis or delete finds nothing left to free.
void free_tables(image_jpeg *j) {
    for (float *&q : j->quantTables) {
        delete[] q;
        q = nullptr;
    }
    for (void *&t : j->dcTables) {
        delete static_cast<Huffman *>(t);
        t = nullptr;
    }
    for (void *&t : j->acTables) {
        delete static_cast<Huffman *>(t);
        t = nullptr;
    }
}

// Clears everything an analysis fills in.
void reset_analysis(image_jpeg *j) {
    free_tables(j);
    // comment() grows this array with realloc from whatever pointer is here, so it must be freed
    // and nulled to start from an empty list.
    free(j->comments);
    j->comments = nullptr;
    j->commentCount = 0;
    j->width = j->height = j->paddedWidth = j->paddedHeight = 0;
    // bitCount 0 is what ensure_analysed and image_jpeg_analyseTag_base read as not yet analysed.
    j->precision = j->bitCount = 0;
    j->jfifVersion = 0;
    j->densityUnits = 0;
    // These point into data, so they are only cleared, never freed.
    j->dqtSegment = nullptr;
    j->dqtLength = 0;
    memset(j->sampling, 0, sizeof j->sampling);
    memset(j->appSegments, 0, sizeof j->appSegments);
    memset(j->appLengths, 0, sizeof j->appLengths);
    j->restartInterval = 0;
    j->scanData = nullptr;
}

// Takes a memory-accounted block of length bytes: checked and trimmed, or released and null.
image_jpeg *adopt(unsigned char *data, uint32_t length) {
    // data must be a kx_memery_malloc block of exactly length bytes; it is owned from here on and
    // freed on every failure path.
    if (data == nullptr) return nullptr;
    // The file must start with SOI (FF D8) and hold at least kMinLength bytes.
    if (length < kMinLength || data[0] != 0xFF || data[1] != 0xD8) {
        kx_memery_free(data, length);
        return nullptr;
    }
    uint32_t keep = length;
    if (!(data[length - 2] == 0xFF && data[length - 1] == 0xD9)) {
        // Bytes after the last EOI (FF D9) are cut: a 100-byte file ending FF D9 00 00 stops at
        // keep 98, when data[96], data[97] are FF D9.
        keep = length - 1;
        while (keep >= kMinLength && !(data[keep - 2] == 0xFF && data[keep - 1] == 0xD9)) --keep;
        if (keep < kMinLength) {
            kx_memery_free(data, length);
            return nullptr;
        }
        // The kept bytes go to a block of exactly keep bytes, because image_jpeg_delete__OI later
        // frees data with j->length.
        auto *cut = static_cast<unsigned char *>(kx_memery_malloc(keep));
        if (cut == nullptr) {
            kx_memery_free(data, length);
            return nullptr;
        }
        memcpy(cut, data, keep);
        kx_memery_free(data, length);
        data = cut;
    }
    // calloc leaves every table null and bitCount 0, so the new object counts as not analysed.
    auto *j = static_cast<image_jpeg *>(calloc(1, sizeof(image_jpeg)));
    if (j == nullptr) {
        kx_memery_free(data, keep);
        return nullptr;
    }
    j->data = data;
    j->length = keep;
    return j;
}

// ---- analysis ----

const uint8_t kZigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,
                             12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6,  7,  14, 21, 28,
                             35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
                             58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Builds the canonical codes; false when the counts exceed the code space (an all-ones code
// included, which no decoder accepts).
bool build_codes(Huffman *h) {
    int32_t code = 0;
    uint16_t symbol = 0;
    int maxLength = 0;
    for (int l = 1; l <= 16; ++l)
        if (h->counts[l - 1] != 0) maxLength = l;
    // Canonical codes: counts 1 at length 1 and 1 at length 2 give first codes 0 and 2 (binary 0
    // and 10); counts 2 at length 1 reach code 2 = 1 << 1 and fail, since 1 would be all ones.
    for (int l = 1; l <= 16; ++l) {
        const int n = h->counts[l - 1];
        h->firstCode[l] = code;
        h->firstSymbol[l] = symbol;
        code += n;
        symbol = static_cast<uint16_t>(symbol + n);
        h->lastCode[l] = code - 1;
        // Past the longest used length code keeps doubling, so the check stops there; lengths
        // without codes get lastCode = firstCode - 1.
        if (l <= maxLength && code >= (int32_t{1} << l)) return false;
        code <<= 1;
    }
    return true;
}

// One pass over the markers from SOI to SOS, filling j's fields; full mode also builds
// quantisation and Huffman tables and makes SOS name only tables that exist. The flags reject a
// second SOF0, APP0 or DRI, so an object serves one run.
class Analysis {
public:
    Analysis(image_jpeg *j, bool full) : j_(j), full_(full) {
        // Log lines carry the name of the public entry that asked for this mode.
        label_ = full ? "image_jpeg_analyseTag_all" : "image_jpeg_analyseTag_base";
    }
    bool run();

private:
    bool sof0(kx::ByteReader s, uint32_t len);
    bool app0(kx::ByteReader s, uint32_t len);
    bool dqt(kx::ByteReader s);
    bool dht(kx::ByteReader s);
    bool sos(kx::ByteReader s, uint32_t len);
    bool comment(const unsigned char *marker, uint32_t len);

    image_jpeg *j_;
    bool full_;
    const char *label_;
    // Set when the segment has been seen; dht_ is set in both modes but only full mode checks it.
    bool sof_ = false, app0_ = false, dri_ = false, dht_ = false;
    uint8_t ids_[3] = {};  // component identifiers of Y, Cb, Cr
};

#define JLOGE(fmt, ...) KX_LOG_ERROR_AT(5, __LINE__, label_, fmt __VA_OPT__(, ) __VA_ARGS__)
#define JLOGI(fmt, ...) KX_LOG_INFO_AT(5, __LINE__, label_, fmt __VA_OPT__(, ) __VA_ARGS__)

// Returns true only on reaching SOS with every segment before it accepted; EOI, a missing FF or
// the end of data first is an error.
bool Analysis::run() {
    kx::ByteReader r(j_->data, j_->length);
    r.skip(2);  // FF D8, checked by every constructor
    for (;;) {
        uint8_t b = 0;
        if (!r.u8(&b) || b != 0xFF) {
            if (r.empty()) JLOGE("Error,SOS(FFDA) not fount.");
            else JLOGE("Error,no flag.");
            return false;
        }
        // Any number of FF fill bytes may precede the marker code.
        do {
            if (!r.u8(&b)) {
                JLOGE("Error,SOS(FFDA) not fount.");
                return false;
            }
        } while (b == 0xFF);
        // marker points at the last FF before the code byte, the form stored in dqtSegment,
        // appSegments and comments.
        const unsigned char *marker = r.cur() - 2;
        if (b == 0xD9) {
            JLOGE("Error,SOS(FFDA) not fount.");
            return false;
        }
        if (b == 0x01 || b == 0xD8 || (b >= 0xD0 && b <= 0xD7)) {  // markers without a length
            JLOGI("Waring,unknown flag %#x.", b);
            continue;
        }
        uint16_t len = 0;
        // Each segment must leave at least six bytes after it: a segment at offset 2 with len 16
        // ends at 20, so the file needs at least 26 bytes.
        if (!r.be16(&len) || len < 2 || static_cast<size_t>(marker - j_->data) + 2u + len + 6u > j_->length) {
            JLOGE("Error,invalid segment lenth(%u) of flag %#x.", len, b);
            return false;
        }
        // s holds just the payload, len minus its own two length bytes.
        kx::ByteReader s = r.sub(len - 2u);
        bool ok = true;
        switch (b) {
            case 0xC0: ok = sof0(s, len); break;
            case 0xE0: ok = app0(s, len); break;
            case 0xFE: ok = comment(marker, len); break;
            // DRI carries only the two-byte restart interval, hence len 4.
            case 0xDD:
                if (len != 4) {
                    JLOGE("Error,invalid DRT Lenth,len=%d.", len);
                    return false;
                }
                if (dri_) {
                    JLOGE("Error,find second DRT(FFDD).");
                    return false;
                }
                dri_ = true;
                s.be16(&j_->restartInterval);
                break;
            case 0xDB:
                // Each 8-bit table takes 65 bytes (one Pq/Tq byte and 64 values): one table is len
                // 67, two are 132.
                if (len < 67 || (len - 2) % 65 != 0) {
                    JLOGE("Error,DQT(FFDB) lenth(%u) error.", len);
                    return false;
                }
                // When several DQT segments occur the last one is kept; file_with_chain places the
                // document chain right before it.
                j_->dqtSegment = marker;
                j_->dqtLength = len;
                if (full_) ok = dqt(s);
                break;
            case 0xC4:
                dht_ = true;
                if (full_) ok = dht(s);
                break;
            case 0xDA:
                if (!sos(s, len)) return false;
                // scanData is the first byte after the SOS header; bitCount 24 (three 8-bit
                // components) marks the analysis as done.
                j_->scanData = r.cur();
                j_->bitCount = 24;
                return true;
            default:
                // APP1-APP15 are kept by their low nibble; a later segment of the same number
                // replaces the earlier.
                if (b >= 0xE1 && b <= 0xEF) {
                    if (j_->appSegments[b & 0x0F] != nullptr) JLOGI("Waring,find second FFE%X.", b & 0x0F);
                    j_->appSegments[b & 0x0F] = marker;
                    j_->appLengths[b & 0x0F] = len;
                } else {
                    JLOGI("Waring,unknown flag %#x.", b);
                }
                break;
        }
        if (!ok) return false;
    }
}

// Baseline only: 8-bit precision, three components, and len 17 = 2 length bytes + 6 header bytes +
// 3 components of 3 bytes.
bool Analysis::sof0(kx::ByteReader s, uint32_t len) {
    if (sof_) {
        JLOGE("Error,find second FFC0.");
        return false;
    }
    uint8_t precision = 0, count = 0;
    uint16_t height = 0, width = 0;
    s.u8(&precision);
    s.be16(&height);
    s.be16(&width);
    s.u8(&count);
    if (!s.ok()) {
        JLOGE("Error,invalide FFC0 lenth:%u.", len);
        return false;
    }
    if (precision != 8) {
        JLOGE("Error,only 8 bit precision supported,bitPrecision=%d.", precision);
        return false;
    }
    if (count != 3) {
        JLOGE("Error,only 24 bit count supported.");
        return false;
    }
    if (len != 17) {
        JLOGE("Error,invalide FFC0 lenth:%u.", len);
        return false;
    }
    uint8_t comp[3][3];
    for (auto &c : comp) s.copy(c, 3);
    if (!s.ok()) return false;
    // The ids must be three consecutive values with the largest at most 3, so {0,1,2} or {1,2,3};
    // the lowest is taken as Y.
    uint8_t sorted[3] = {comp[0][0], comp[1][0], comp[2][0]};
    std::sort(sorted, sorted + 3);
    if (sorted[1] != sorted[0] + 1 || sorted[2] != sorted[1] + 1 || sorted[2] > 3) {
        JLOGE("Error,only YCbCr format supported,yn=%d,cbn=%d,crn=%d.", comp[0][0], comp[1][0], comp[2][0]);
        return false;
    }
    for (auto &c : comp) {
        const int k = c[0] - sorted[0];  // 0 Y, 1 Cb, 2 Cr
        const int h = c[1] >> 4, v = c[1] & 0x0F;
        // Sampling factors 1-4 and quantisation table indexes 0-3 are the ranges JPEG allows.
        if (h < 1 || h > 4 || v < 1 || v > 4) {
            JLOGE("Error,invalid sampling factors,id=%d,h=%d,v=%d.", c[0], h, v);
            return false;
        }
        if (c[2] > 3) {
            JLOGE("Error,DQT(FFDB) index=%d not fount.", c[2]);
            return false;
        }
        // sampling holds per component horizontal factor, vertical factor and table index: Y at
        // 0-2, Cb at 3-5, Cr at 6-8.
        j_->sampling[3 * k] = static_cast<uint8_t>(h);
        j_->sampling[3 * k + 1] = static_cast<uint8_t>(v);
        j_->sampling[3 * k + 2] = c[2];
        ids_[k] = c[0];
    }
    if (width == 0 || height == 0) {
        JLOGE("Error,invalid picture size %ux%u.", width, height);
        return false;
    }
    j_->precision = precision;
    j_->width = width;
    j_->height = height;
    // Padding to whole MCUs of the luma size: width 1921 with Y h=2 gives bw 16 and pw 1936.
    const uint32_t bw = 8u * j_->sampling[0], bh = 8u * j_->sampling[1];
    const uint32_t pw = (width + bw - 1) / bw * bw, ph = (height + bh - 1) / bh * bh;
    // Padded sizes above 65535 are held at 65535 to fit the 16-bit fields.
    j_->paddedWidth = static_cast<uint16_t>(std::min<uint32_t>(pw, UINT16_MAX));
    j_->paddedHeight = static_cast<uint16_t>(std::min<uint32_t>(ph, UINT16_MAX));
    sof_ = true;
    return true;
}

bool Analysis::app0(kx::ByteReader s, uint32_t len) {
    if (app0_) {
        JLOGE("Error,find second APP0(FFE0).");
        return false;
    }
    // len 16 is the smallest JFIF APP0: 2 length, 5 identifier, 2 version, 1 units, 2+2 density
    // and 1+1 thumbnail size bytes.
    if (len < 16) {
        JLOGE("Error,APP0(FFE0) lenth(%u) error.", len);
        return false;
    }
    // Comparing 5 bytes includes the literal's terminating zero, so the identifier must be JFIF
    // followed by a zero byte.
    const uint8_t *id = s.bytes(5);
    if (id == nullptr || memcmp(id, "JFIF", 5) != 0) {
        JLOGE("Error,APP0(FFE0) not start with \"JFIF\".");
        return false;
    }
    uint16_t version = 0;
    uint8_t units = 0;
    s.be16(&version);
    s.u8(&units);
    // Version 1.00 to 1.02: every JFIF revision has the same APP0 fields.
    if ((version >> 8) != 1 || (version & 0xFF) > 2) {
        JLOGE("Error,JFIF version(%#x) not supported.", version);
        return false;
    }
    // Units 0, 1 and 2 are the values JFIF defines.
    if (units > 2) {
        JLOGE("Error,JPEG units(%d) format not supported.", units);
        return false;
    }
    j_->jfifVersion = version;
    j_->densityUnits = units;
    j_->appSegments[0] = s.data() - 4;
    j_->appLengths[0] = static_cast<uint16_t>(len);
    app0_ = true;
    return true;
}

bool Analysis::comment(const unsigned char *marker, uint32_t len) {
    // The count is 16-bit, so at most 65535 comments are recorded; when realloc fails the old
    // array stays in place and the analysis fails.
    if (j_->commentCount == UINT16_MAX) {
        JLOGE("Error,too many COM(FFFE) segments.");
        return false;
    }
    auto *grown = static_cast<image_jpeg_comment *>(
        realloc(j_->comments, (static_cast<size_t>(j_->commentCount) + 1) * sizeof(image_jpeg_comment)));
    if (grown == nullptr) return false;
    j_->comments = grown;
    // Only a pointer to the marker and the segment's length are kept; the bytes stay in j->data.
    j_->comments[j_->commentCount].segment = marker;
    j_->comments[j_->commentCount].length = static_cast<uint16_t>(len);
    ++j_->commentCount;
    return true;
}

bool Analysis::dqt(kx::ByteReader s) {
    static const double kPi = 3.14159265358979323846;
    double scale[8];
    scale[0] = 1.0;
    // scale[k] = sqrt(2) * cos(k * pi / 16), with scale[0] = 1, applied by row and by column to
    // each stored value.
    for (int k = 1; k < 8; ++k) scale[k] = sqrt(2.0) * cos(k * kPi / 16.0);
    while (!s.empty()) {
        uint8_t pq = 0;
        s.u8(&pq);
        const uint8_t *values = s.bytes(64);
        if (values == nullptr) return false;  // the length check keeps whole tables
        // A high nibble other than 0 means 16-bit values, which the 65-byte length check in run
        // cannot hold either.
        if ((pq >> 4) != 0) {
            JLOGE("Error,16 bit quantization table not supported.");
            return false;
        }
        const int index = pq & 0x0F;
        if (index > 3) {
            JLOGE("Error,invalid QT index=%d.", index);
            return false;
        }
        if (j_->quantTables[index] != nullptr) {
            JLOGE("Error,find second QT[%d].", index);
            return false;
        }
        float *t = new (std::nothrow) float[64];
        if (t == nullptr) return false;
        // Values arrive in zigzag order and are stored row-major: the second value goes to at 1
        // (row 0, column 1) times scale[0] * scale[1].
        for (int k = 0; k < 64; ++k) {
            const int at = kZigzag[k];
            t[at] = static_cast<float>(values[k] * scale[at / 8] * scale[at % 8]);
        }
        j_->quantTables[index] = t;
    }
    return true;
}

// Each table is one class/index byte, 16 counts and as many symbols as the counts add up to (at
// most 256); class 0 is DC and 1 is AC, indexes 0-3.
bool Analysis::dht(kx::ByteReader s) {
    while (!s.empty()) {
        uint8_t tc = 0;
        s.u8(&tc);
        const int cls = tc >> 4, index = tc & 0x0F;
        if (cls > 1 || index > 3) {
            JLOGE("Error,invalid Hiffman,value:%d.", tc);
            return false;
        }
        Huffman h{};
        if (!s.copy(h.counts, 16)) {
            JLOGE("Error,invalid Hiffman,value:%d.", tc);
            return false;
        }
        unsigned total = 0;
        for (uint8_t c : h.counts) total += c;
        if (total > 256 || !s.copy(h.symbols, total) || !build_codes(&h)) {
            JLOGE("Error,invalid Hiffman,value:%d.", tc);
            return false;
        }
        h.symbolCount = static_cast<uint16_t>(total);
        void **slot = cls == 0 ? &j_->dcTables[index] : &j_->acTables[index];
        // A second table for the same class and index fails rather than replacing the first.
        if (*slot != nullptr) {
            if (cls == 0) JLOGE("Error,find second DCHT[%d].", index);
            else JLOGE("Error,find second ACHT[%d].", index);
            return false;
        }
        auto *kept = new (std::nothrow) Huffman(h);
        if (kept == nullptr) return false;
        *slot = kept;
    }
    return true;
}

bool Analysis::sos(kx::ByteReader s, uint32_t len) {
    // len 12 = 2 length bytes + 1 count + 3 selectors of 2 bytes + 3 spectral bytes.
    if (len != 12) {
        JLOGE("Error,SOS(FFDA) lenth(%u) error.", len);
        return false;
    }
    uint8_t count = 0;
    s.u8(&count);
    if (count != 3) {
        JLOGE("Error,invalid SOS marker,value=%d.", count);
        return false;
    }
    if (!sof_) {
        JLOGE("Error,SOF0(FFC0) not fount.");
        return false;
    }
    // Both chroma components share one sampling that divides the luma sampling: 4:4:4 may
    // be written with equal factors above 1 (ffmpeg writes 1x2 for every component).
    const uint8_t *sp = j_->sampling;
    // Cb and Cr must match each other and divide Y: Y 2x2 with chroma 1x1 passes, as does 1x2 for
    // every component; Y 2x1 with chroma 1x2 does not.
    if (sp[3] != sp[6] || sp[4] != sp[7] || sp[0] % sp[3] != 0 || sp[1] % sp[4] != 0) {
        JLOGE("Error,CbH=%d,CbV=%d,CrH=%d,CrV=%d,YH=%d,YV=%d,.", sp[3], sp[4], sp[6], sp[7], sp[0], sp[1]);
        return false;
    }
    // Base mode stops before reading the component selectors, so tables are neither built nor
    // checked.
    if (!full_) return true;
    if (!dht_) {
        JLOGE("Error,DHT(FFC4) not fount.");
        return false;
    }
    for (int c = 0; c < 3; ++c) {
        uint8_t id = 0, tables = 0;
        s.u8(&id);
        s.u8(&tables);
        // Selectors are matched to the ids SOF0 recorded; the quantisation table comes from that
        // component's sampling entry.
        const uint8_t *k = std::find(ids_, ids_ + 3, id);
        if (k == ids_ + 3) {
            JLOGE("Error,invalid SOS marker,value=%d.", id);
            return false;
        }
        const int q = sp[3 * (k - ids_) + 2], dc = tables >> 4, ac = tables & 0x0F;
        if (j_->quantTables[q] == nullptr) {
            JLOGE("Error,DQT(FFDB) index=%d not fount.", q);
            return false;
        }
        if (dc > 3 || j_->dcTables[dc] == nullptr) {
            JLOGE("Error,DHT(FFC4) DC index=%d not fount.", dc);
            return false;
        }
        if (ac > 3 || j_->acTables[ac] == nullptr) {
            JLOGE("Error,DHT(FFC4) AC index=%d not fount.", ac);
            return false;
        }
    }
    // False when any selector read ran past the payload.
    return s.ok();
}

#undef JLOGE
#undef JLOGI

// A failed run is reset again so no half-built tables or pointers remain; 1 on success, -1 on
// failure.
int analyse(image_jpeg *j, bool full) {
    reset_analysis(j);
    if (Analysis(j, full).run()) return 1;
    reset_analysis(j);
    return -1;
}

// ---- output ----

bool write_all(FILE *stream, const void *data, size_t length, const char *label) {
    // An empty write counts as done without touching the stream.
    if (length == 0 || fwrite(data, 1, length, stream) == length) return true;
    KX_LOG_ERROR_AT(5, __LINE__, label, "Write error:\"%s\".", kx::errtext(errno));
    return false;
}

// Size of libjpeg-turbo's tjBufSize for the worst subsampling (4:4:4): what a compressed
// picture of w x h can take at any quality.
size_t worst_jpeg_size(uint32_t w, uint32_t h) {
    // Each size rounded up to a multiple of 8: 100x50 becomes 104x56, giving 104 * 56 * 6 + 2048 =
    // 36992 bytes.
    const size_t pw = (static_cast<size_t>(w) + 7) / 8 * 8, ph = (static_cast<size_t>(h) + 7) / 8 * 8;
    return pw * ph * 6 + 2048;
}

}  // namespace

// ---- the segment chain ----

namespace kx::jpeg {

// seg points at FF FE and len is the length field; 8 covers the two length bytes, the four
// signature bytes at seg + 4 and the two sequence bytes.
bool is_chain_segment(const unsigned char *seg, uint32_t len) {
    // Signature and sequence number present: even a chain's short last piece is one.
    return len >= 8 && seg[0] == 0xFF && seg[1] == 0xFE && memcmp(seg + 4, kChainSignature, 4) == 0;
}

bool append_chain(std::vector<uint8_t> *out, const uint8_t *document, size_t length) {
    // At most 65536 pieces, so sequence numbers 0-65535 fit their two bytes; an empty document is
    // refused.
    if (length == 0 || (length + kChainPayload - 1) / kChainPayload > 65536) return false;
    try {
        for (size_t at = 0, seq = 0; at < length; at += kChainPayload, ++seq) {
            const size_t n = std::min(kChainPayload, length - at);
            // Length big-endian as n + 8 (length, signature and sequence bytes included), sequence
            // number little-endian.
            const uint8_t head[10] = {0xFF,
                                      0xFE,
                                      static_cast<uint8_t>((n + 8) >> 8),
                                      static_cast<uint8_t>(n + 8),
                                      kChainSignature[0],
                                      kChainSignature[1],
                                      kChainSignature[2],
                                      kChainSignature[3],
                                      static_cast<uint8_t>(seq),
                                      static_cast<uint8_t>(seq >> 8)};
            out->insert(out->end(), head, head + 10);
            out->insert(out->end(), document + at, document + at + n);
        }
    } catch (...) {
        // out may already hold some pieces when allocation fails.
        return false;
    }
    return true;
}

// Copies the file dropping every COM that is a chain piece and inserts chain right before the kept
// DQT segment; with an empty chain it only strips, and a non-empty chain needs a DQT to go before.
bool file_with_chain(const image_jpeg *jpeg, const std::vector<uint8_t> &chain, std::vector<uint8_t> *out) {
    if (jpeg->dqtSegment == nullptr && !chain.empty()) return false;
    try {
        out->clear();
        out->reserve(jpeg->length + chain.size());
        const unsigned char *from = jpeg->data;
        bool placed = chain.empty();
        auto copy_to = [&](const unsigned char *to) {
            out->insert(out->end(), from, to);
            from = to;
        };
        auto place_before = [&](const unsigned char *next) {
            // The chain goes in once, when the DQT marker lies in the stretch about to be copied,
            // [from, next).
            if (placed || jpeg->dqtSegment < from || jpeg->dqtSegment >= next) return;
            copy_to(jpeg->dqtSegment);
            out->insert(out->end(), chain.begin(), chain.end());
            placed = true;
        };
        // Comments were recorded in file order, so each chain piece is reached in turn and from
        // jumps past it (two marker bytes plus its length).
        for (uint16_t k = 0; k < jpeg->commentCount; ++k) {
            const image_jpeg_comment &c = jpeg->comments[k];
            if (!is_chain_segment(c.segment, c.length)) continue;
            place_before(c.segment);
            copy_to(c.segment);
            from = c.segment + 2 + c.length;
        }
        // Covers a DQT that lies after the last chain piece, and then copies the rest of the file.
        place_before(jpeg->data + jpeg->length);
        copy_to(jpeg->data + jpeg->length);
    } catch (...) {
        return false;
    }
    return true;
}

// Rebuilds the document from chain pieces in sequence order; its size is what lengthOf reads from
// the first piece's payload, and the last piece is cut to fit.
bool extract_chain(const image_jpeg *jpeg, DocumentLength lengthOf, std::vector<uint8_t> *document) {
    struct Piece {
        uint16_t seq;
        const uint8_t *payload;
        size_t length;
    };
    std::vector<Piece> pieces;
    try {
        for (uint16_t k = 0; k < jpeg->commentCount; ++k) {
            const image_jpeg_comment &c = jpeg->comments[k];
            // Only pieces with at least two payload bytes are read; payload length is the field
            // minus 8.
            if (!is_chain_segment(c.segment, c.length) || c.length < 10) continue;
            pieces.push_back({static_cast<uint16_t>(c.segment[8] | (c.segment[9] << 8)), c.segment + 10,
                              static_cast<size_t>(c.length) - 8});
        }
        // stable_sort keeps file order among equal numbers, so a repeated number breaks the seq ==
        // k test below.
        std::stable_sort(pieces.begin(), pieces.end(), [](const Piece &a, const Piece &b) { return a.seq < b.seq; });
        if (pieces.empty() || pieces[0].seq != 0) return false;
        const long total = lengthOf(pieces[0].length, pieces[0].payload);
        // Fewer than 8 bytes (including a negative result) is taken as an unreadable length.
        if (total < 8) {
            KX_LOG_ERROR_AT(5, __LINE__, "image_jpeg_get_ebml__IO", "Invalid len=%d.", static_cast<int>(total));
            return false;
        }
        const size_t want = static_cast<size_t>(total);
        document->clear();
        for (size_t k = 0; k < pieces.size() && document->size() < want; ++k) {
            // Pieces must run 0, 1, 2 with no gap or repeat until the wanted size is reached;
            // anything after that is ignored.
            if (pieces[k].seq != k) {
                KX_LOG_ERROR_AT(5, __LINE__, "image_jpeg_get_ebml__IO", "Error thisLen=%d/%d,%hu/%hu.",
                                static_cast<int>(document->size()), static_cast<int>(total), pieces[k].seq,
                                static_cast<unsigned short>(k));
                return false;
            }
            const size_t n = std::min(pieces[k].length, want - document->size());
            document->insert(document->end(), pieces[k].payload, pieces[k].payload + n);
        }
        if (document->size() < want) {
            KX_LOG_ERROR_AT(5, __LINE__, "image_jpeg_get_ebml__IO", "Data has damaged.");
            return false;
        }
    } catch (...) {
        return false;
    }
    return true;
}

// Base analysis runs at most once: any successful analysis leaves bitCount non-zero.
bool ensure_analysed(image_jpeg *jpeg) { return jpeg->bitCount != 0 || analyse(jpeg, false) == 1; }

}  // namespace kx::jpeg

extern "C" {

image_jpeg *image_jpeg_new_from_string__IO(const void *data, uint32_t length) {
    // The bytes are copied, so the caller keeps data; adopt checks and trims the copy.
    if (data == nullptr || length < kMinLength) return nullptr;
    auto *copy = static_cast<unsigned char *>(kx_memery_malloc(length));
    if (copy == nullptr) return nullptr;
    memcpy(copy, data, length);
    return adopt(copy, length);
}

image_jpeg *image_jpeg_new_from_String__IO__OI(kx_String *string) {
    if (string == nullptr) return nullptr;
    image_jpeg *j = image_jpeg_new_from_string__IO(string->buffer, string->lenth);
    // The string is consumed whether or not a JPEG comes of it.
    kx_String_delete__OI(string);
    return j;
}

image_jpeg *image_jpeg_new_from_file__IO(const char *path) {
    if (path == nullptr) return nullptr;
    return image_jpeg_new_from_String__IO__OI(kx_String_new_form_file__IO(path));
}

image_jpeg *image_jpeg_new_from_jpeg_without_ebml__IO(image_jpeg *jpeg) {
    if (jpeg == nullptr) return nullptr;
    std::vector<uint8_t> bytes;
    // The new object is built from a rebuilt, chain-free copy and owns its own bytes; jpeg is
    // unchanged apart from its analysis.
    if (!kx::jpeg::ensure_analysed(jpeg) || !kx::jpeg::file_with_chain(jpeg, {}, &bytes)) {
        KX_LOGE("Analyse jpeg failed.");
        return nullptr;
    }
    return image_jpeg_new_from_string__IO(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

void image_jpeg_delete__OI(image_jpeg **jpeg) {
    if (jpeg == nullptr || *jpeg == nullptr) return;
    image_jpeg *j = *jpeg;
    *jpeg = nullptr;
    free_tables(j);
    free(j->comments);
    kx_memery_free(j->data, j->length);
    free(j);
}

int image_jpeg_analyseTag_base(image_jpeg *jpeg) {
    if (jpeg == nullptr) return -1;
    // 2 means an earlier analysis is kept; the full analysis below always runs again.
    if (jpeg->bitCount != 0) return 2;
    return analyse(jpeg, false);
}

int image_jpeg_analyseTag_all(image_jpeg *jpeg) {
    if (jpeg == nullptr) return -1;
    return analyse(jpeg, true);
}

image_dib *image_jpeg_convert_to_dib__IO(image_jpeg *jpeg, void *reserved, int32_t dibType, uint32_t dibHeight,
                                         uint32_t extraHeight, uint32_t expectedHeight,
                                         uint32_t conversionParameter) {
    (void)reserved;
    if (jpeg == nullptr || dibType < 0 || dibType > IMAGE_DIB_Gray) return nullptr;
    kx::plugin::Binding *b = g_plugin.get();
    if (b == nullptr || !kx::jpeg::ensure_analysed(jpeg)) return nullptr;
    // expectedHeight 0 accepts any height.
    if (expectedHeight != 0 && expectedHeight != jpeg->height) return nullptr;
    const int32_t format = dibType == 0 ? IMAGE_DIB_YCbCr : dibType;
    // dibHeight 0 means picture height plus extraHeight: 480 with 16 extra gives 496.
    const uint64_t wantHeight = dibHeight != 0 ? dibHeight : uint64_t{jpeg->height} + extraHeight;
    if (wantHeight == 0 || wantHeight > UINT32_MAX) return nullptr;
    // The plug-in decodes into a YCbCr DIB; other formats are made from that.
    image_dib *dib = image_dib_new__IO(jpeg->width, jpeg->height, IMAGE_DIB_YCbCr, 0);
    if (dib == nullptr) return nullptr;
    uint32_t w = 0, h = 0;
    int rv = reinterpret_cast<DecompressFn>(b->fn[0])(jpeg->data, jpeg->length, dib->data, dib->dataLenth, &w, &h,
                                                      kx::jpeg::kCodecLayout);
    // The decoded size must match what SOF0 declared.
    if (rv != 0 || w != jpeg->width || h != jpeg->height) {
        KX_LOGE("Decompress failed(=%d),%ux%u.", rv, w, h);
        image_dib_delete__OI(&dib);
        return nullptr;
    }
    dib = kx::jpeg::from_codec_pixels__IO__OI(dib, format);
    if (dib == nullptr) return nullptr;
    if (wantHeight != dib->height) {
        // Rows beyond the picture are 0; a shorter DIB keeps the top rows, plane by plane.
        image_dib *sized = image_dib_new__IO(dib->width, static_cast<uint32_t>(wantHeight), format, 0);
        if (sized == nullptr) {
            image_dib_delete__OI(&dib);
            return nullptr;
        }
        memset(sized->data, 0, sized->dataLenth);
        // A YCbCr DIB is three planes of height * lineBits bytes each, so every plane is copied to
        // its own offset.
        const int planes = format == IMAGE_DIB_YCbCr ? 3 : 1;
        const size_t rows = std::min<size_t>(dib->height, sized->height);
        for (int p = 0; p < planes; ++p)
            memcpy(sized->data + p * size_t{sized->height} * sized->lineBits,
                   dib->data + p * size_t{dib->height} * dib->lineBits, rows * dib->lineBits);
        image_dib_delete__OI(&dib);
        dib = sized;
    }
    // A non-zero conversionParameter other than the current stride remakes the DIB with that
    // stride.
    if (conversionParameter != 0 && conversionParameter != dib->lineBits) {
        image_dib *strided = image_dib_new_from_dib__IO(dib, format, conversionParameter);
        image_dib_delete__OI(&dib);
        dib = strided;
    }
    return dib;
}

image_jpeg *image_jpeg_new_from_dib__IO(const image_dib *dib, int quality) {
    if (dib == nullptr || dib->data == nullptr) return nullptr;
    kx::plugin::Binding *b = g_plugin.get();
    if (b == nullptr) {
        KX_LOGE("Load jpeg lib failed.");
        return nullptr;
    }
    // The plug-in takes the pixels of a YCbCr DIB at the default stride.
    image_dib *copy = nullptr;
    const image_dib *src = dib;
    if (dib->format != IMAGE_DIB_YCbCr || dib->lineBits != dib->width) {
        copy = kx::jpeg::codec_pixels__IO(dib);
        if (copy == nullptr) return nullptr;
        src = copy;
    }
    image_jpeg *j = nullptr;
    // The output buffer takes the largest size any quality can produce, so one call suffices.
    const size_t size = worst_jpeg_size(src->width, src->height);
    auto *out = static_cast<uint8_t *>(malloc(size));
    if (out != nullptr) {
        int n = reinterpret_cast<CompressFn>(b->fn[1])(src->data, src->dataLenth, src->width, src->height, out, size,
                                                       quality, kx::jpeg::kCodecLayout);
        // Results of 19 bytes or fewer, negative codes and sizes past the buffer are failures; a
        // good result is copied, checked and trimmed.
        if (n > 19 && static_cast<size_t>(n) <= size) j = image_jpeg_new_from_string__IO(out, static_cast<uint32_t>(n));
        else KX_LOGE("Compress failed(=%d),%ux%u.", n, src->width, src->height);
        free(out);
    }
    image_dib_delete__OI(&copy);
    return j;
}

int image_jpeg_save_to_file(const image_jpeg *jpeg, const char *path) {
    // 0 for nothing to save; otherwise the saver's result.
    if (jpeg == nullptr || jpeg->data == nullptr || jpeg->length == 0) return 0;
    return kx_String_buffer_save_to_file(jpeg->length, reinterpret_cast<const char *>(jpeg->data), path);
}

int image_jpeg_out_without_ebml(image_jpeg *jpeg, FILE *stream) {
    // -2 for bad arguments or a failed build or write, -3 when analysis fails, 1 on success.
    if (jpeg == nullptr || stream == nullptr) return -2;
    std::vector<uint8_t> bytes;
    if (!kx::jpeg::ensure_analysed(jpeg)) {
        KX_LOGE("Analyse jpeg failed.");
        return -3;
    }
    if (!kx::jpeg::file_with_chain(jpeg, {}, &bytes)) return -2;
    return write_all(stream, bytes.data(), bytes.size(), __func__) ? 1 : -2;
}

int image_jpeg_save_to_file_without_ebml(image_jpeg *jpeg, const char *path) {
    FILE *f = path ? fopen(path, "wb") : nullptr;
    if (f == nullptr) {
        KX_LOGE("Open the file:\"%s\"failed.", path ? path : "");
        return -1;
    }
    int rv = image_jpeg_out_without_ebml(jpeg, f);
    // A failed close turns success into -2, as buffered bytes may not have reached the file.
    if (fclose(f) != 0 && rv == 1) rv = -2;
    return rv;
}

int image_jpeg_out_with_ebml(image_jpeg *jpeg, kx_Ebml *document, FILE *stream) {
    if (jpeg == nullptr || stream == nullptr) return -2;
    if (!kx::jpeg::ensure_analysed(jpeg)) {
        KX_LOGE("Analyse jpeg failed.");
        return -3;
    }
    // The document is serialised, split into chain pieces and placed before DQT; a missing
    // document or any failing step gives -2.
    kx_String *bytes = document ? kx_Ebml_to_String__IO(document, 0, 0, nullptr) : nullptr;
    std::vector<uint8_t> chain, out;
    const bool made = bytes != nullptr &&
                      kx::jpeg::append_chain(&chain, reinterpret_cast<const uint8_t *>(bytes->buffer), bytes->lenth) &&
                      kx::jpeg::file_with_chain(jpeg, chain, &out);
    kx_String_delete__OI(bytes);
    if (!made) {
        KX_LOGE("Write error:\"%s\".", "the document cannot be embedded");
        return -2;
    }
    return write_all(stream, out.data(), out.size(), __func__) ? 1 : -2;
}

int image_jpeg_save_to_file_with_ebml(image_jpeg *jpeg, kx_Ebml *document, const char *path) {
    FILE *f = path ? fopen(path, "wb") : nullptr;
    if (f == nullptr) {
        KX_LOGE("Open the file:\"%s\"failed.", path ? path : "");
        return -1;
    }
    int rv = image_jpeg_out_with_ebml(jpeg, document, f);
    if (fclose(f) != 0 && rv == 1) rv = -2;
    return rv;
}

kx_Ebml *image_jpeg_get_ebml__IO(image_jpeg *jpeg) {
    if (jpeg == nullptr || !kx::jpeg::ensure_analysed(jpeg)) return nullptr;
    std::vector<uint8_t> document;
    // The chain's length comes from kx_Ebml_get_lenth on the first piece's payload.
    if (!kx::jpeg::extract_chain(jpeg, kx_Ebml_get_lenth, &document)) return nullptr;
    return kx_Ebml_new_from_String__IO(document.size(), document.data(), nullptr);
}

int image_jpeg_compress(void) { return 0; }

// Releases the slot; g_plugin.get() binds it again when the next conversion needs it.
void image_jpeg_private_unload_lib(void) { g_plugin.release(); }

}  // extern "C"
