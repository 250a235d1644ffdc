// Fuzzes the HEVC decoder configuration record (hvcC) both ways. As a record: the key data
// never leaves its room and is exactly the VPS, SPS and PPS units that a plain walk of the
// record finds, in that order, behind start codes; the writer takes the same sets. As an
// Annex-B access unit: a record built from it gives key data again, with 4-byte NAL lengths.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "container/mkv_codec.hpp"
#include "container/mkv_writer_layout.hpp"
#include "fuzz/check.hpp"
#include "kx/mkv.h"

using kxfuzz::check;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes block(const uint8_t *p, size_t n) {
    Bytes b(5 + n);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(n >> (8 * i));
    b[4] = 4;
    if (n) memcpy(b.data() + 5, p, n);
    return b;
}

// The key data a record should give, from a walk of its own: false when a count or length
// runs past the record or a parameter set is missing.
bool expectedKeyData(const uint8_t *p, size_t n, Bytes *out) {
    if (n < 23 || p[0] > 1) return false;
    std::vector<Bytes> sets[3];
    size_t at = 23;
    for (unsigned a = 0; a < p[22]; ++a) {
        if (n - at < 3) return false;
        const unsigned count = (p[at + 1] << 8) | p[at + 2];
        at += 3;
        for (unsigned i = 0; i < count; ++i) {
            if (n - at < 2) return false;
            const size_t len = (p[at] << 8) | p[at + 1];
            at += 2;
            if (n - at < len) return false;
            const unsigned type = len >= 2 ? (p[at] >> 1) & 0x3F : 64;
            if (type >= 32 && type <= 34) sets[type - 32].emplace_back(p + at, p + at + len);
            at += len;
        }
    }
    if (sets[0].empty() || sets[1].empty() || sets[2].empty()) return false;
    out->assign(4, 0);
    for (const std::vector<Bytes> &kind : sets)
        for (const Bytes &u : kind) {
            out->insert(out->end(), {0, 0, 0, 1});
            out->insert(out->end(), u.begin(), u.end());
        }
    out->insert(out->end(), {0, 0, 0, 1});
    const size_t body = out->size() - 4;
    for (int i = 0; i < 4; ++i) (*out)[i] = static_cast<uint8_t>(body >> (8 * i));
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    // The input as a record.
    Bytes record(data, data + size);
    Bytes want;
    const bool valid = expectedKeyData(record.data(), record.size(), &want);
    const long need = kx::mkv::hevcKeyDataOf(record.data(), record.size(), nullptr, 0);
    check((need > 0) == valid, "record taken or refused against a plain walk");
    const Bytes b = block(record.data(), record.size());
    if (valid) {
        check(static_cast<size_t>(need) == want.size(), "key data length");
        check(want.size() <= VIDEO_MKV_KEYDATA_MAX(size), "key data above its bound");
        Bytes key(want.size(), 0xEE);
        check(video_mkv_h265_get_keyData(key.data(), static_cast<uint32_t>(key.size()), b.data()) == 1,
              "measured key data not written");
        check(key == want, "key data bytes");
        check(video_mkv_h265_get_keyData(key.data(), static_cast<uint32_t>(key.size() - 1), b.data()) == -1,
              "key data written into too little room");
        check(video_mkv_h265_lengthSize_get(b.data()) == (record[21] & 3) + 1, "length size");
        kx::mkvw::Bytes sets;
        check(kx::mkvw::hevcParameterSetsOf(record, &sets), "the writer refuses a record with key data");
    } else {
        kx::mkvw::Bytes sets;
        check(!kx::mkvw::hevcParameterSetsOf(record, &sets), "the writer takes a record without key data");
    }

    // The input as an access unit.
    if (size > UINT32_MAX) return 0;
    unsigned char *made = video_mkv_codecPrivate_h265_get__IO(static_cast<uint32_t>(size), data);
    if (made != nullptr) {
        const uint32_t n = VIDEO_MKV_CODECPRIVATE_LENGTH(made);
        const uint8_t *payload = VIDEO_MKV_CODECPRIVATE_DATA(made);
        check(n >= kx::mkv::kHevcConfigHead && payload[22] == 3, "built record's arrays");
        check(kx::mkv::hevcLengthSize(payload, n) == 4, "built record's length size");
        Bytes again;
        check(expectedKeyData(payload, n, &again) && kx::mkv::hevcKeyDataOf(payload, n, nullptr, 0) ==
                                                         static_cast<long>(again.size()),
              "built record gives no key data");
        video_mkv_codecPrivate_delete__OI(made);
    }
    return 0;
}
