// Hosted decoding (the decoder plug-ins' core) on arbitrary access units of H.264 or H.265:
// whatever the units hold (sizes that change, field pictures, damage the decoder conceals),
// pictures are written only inside what the host gave, each picture handed out has the size
// it is said to have, and every reference the decoder took on the host's pictures is given
// back once it is deleted.
// Input: a codec byte (bit 0: H.265), then units, each a 2-byte little-endian length and the
// unit; a length of 0 drains the decoder.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "avcsink/picture_sink.hpp"
#include "tests/support/picture_host.hpp"

volatile uint8_t g_seen;  // what was read of the pictures, kept so the reads stay

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    av_log_set_level(AV_LOG_QUIET);
    if (size < 1) return 0;
    kxtest::CountingHost host;
    {
        kxsink::Decoder decoder;
        if (!decoder.open((data[0] & 1) ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264, "fuzz")) abort();
        size_t at = 1;
        int64_t tag = 0;
        auto handOut = [&](void *picture, uint32_t w, uint32_t h) {
            // The whole picture is readable (ASan checks), and it is the host's.
            uint8_t sum = 0;
            const uint8_t *p = static_cast<const uint8_t *>(picture);
            const size_t bytes = (size_t)w * h * 3 / 2;
            for (size_t i = 0; i < bytes; i += 61) sum ^= p[i];
            g_seen = sum ^ p[bytes - 1];
            if (host.references.count(picture) == 0) abort();
            kxtest::CountingHost::drop(&host, picture);
        };
        while (at + 2 <= size) {
            const size_t n = data[at] | (size_t)data[at + 1] << 8;
            at += 2;
            if (n > size - at) break;
            for (int guard = 0; guard < 64; ++guard) {
                uint32_t w = 16, h = 16;
                int64_t pictureTag = -1;
                void *picture = nullptr;
                const int rv = decoder.decodeHosted("fuzz", &host.host, &w, &h, (uint32_t)n, n ? data + at : nullptr,
                                                    tag++, &pictureTag, &picture);
                if (rv == 1) handOut(picture, w, h);
                if (rv != 1 || n > 0) break;  // a drain goes on while pictures come
            }
            at += n;
        }
    }
    if (!host.references.empty()) abort();  // the decoder kept a reference after it was deleted
    return 0;
}
