// H.265 analysis on arbitrary bytes: the key-frame code of the whole input as an access unit
// (located parameter sets inside the input, of the NAL types they claim), the first slice's type,
// and the SPS parser, size and frame rate on the input as one unit. A parsed record must be in
// range and give the size the size function gives.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kx/h264.h"
#include "kx/h265.h"
#include "media/h265.hpp"

namespace {

bool inside(const unsigned char *p, uint32_t n, const uint8_t *data, size_t size) {
    return p >= data && n >= 2 && p + n <= data + size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t size) {
    static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    auto *data = static_cast<uint8_t *>(malloc(size ? size : 1));  // exactly size bytes
    if (size) memcpy(data, input, size);
    const uint32_t n = static_cast<uint32_t>(size);

    const unsigned char *vps = nullptr, *sps = nullptr, *pps = nullptr;
    uint32_t vpsLength = 0, spsLength = 0, ppsLength = 0;
    const signed char code = video_h265_check_keyFrame_and_get_parameters(n, data, &vps, &vpsLength, &sps, &spsLength,
                                                                         &pps, &ppsLength);
    if (code < -1 || code > 3 || code != video_h265_check_keyFrame(n, data)) abort();
    if (code >= 2) {
        if (!inside(vps, vpsLength, data, size) || !inside(sps, spsLength, data, size) ||
            !inside(pps, ppsLength, data, size))
            abort();
        if (VIDEO_H265_NAL_TYPE(vps[0]) != VIDEO_H265_NAL_VPS || VIDEO_H265_NAL_TYPE(sps[0]) != VIDEO_H265_NAL_SPS ||
            VIDEO_H265_NAL_TYPE(pps[0]) != VIDEO_H265_NAL_PPS)
            abort();
    } else if (vps != nullptr || sps != nullptr || pps != nullptr) {
        abort();
    }
    const int slice = kx::h265::firstSliceType(data, size);
    if (slice >= 32 || (code >= 0 && (code & 1) != 0 && !VIDEO_H265_NAL_IS_IRAP(static_cast<unsigned>(slice)))) abort();

    video_h265_sps record;
    memset(&record, 0xee, sizeof record);
    const int parsed = video_h265_sps_get(&record, data, n);
    uint32_t width = 0, height = 0;
    const int sized = video_h265_size_get(&width, &height, data, n);
    if ((parsed != 1 && parsed != -1) || parsed != sized) abort();
    if (sized == 1) {
        if (width == 0 || height == 0 || width > VIDEO_H264_MAX_SIDE || height > VIDEO_H264_MAX_SIDE) abort();
        if (record.width != width || record.height != height || record.chroma_format_idc > 3 ||
            record.sps_max_sub_layers_minus1 > 6 || record.bit_depth_luma_minus8 > 8)
            abort();
    } else if (width != 0 || height != 0) {
        abort();
    }
    double fps = -1.0;
    const size_t lead = size >= 4 && data[0] == 0 && data[1] == 0 && data[2] == 0 && data[3] == 1 ? 4 : 0;
    const bool found = kx::h265::spsFrameRate(data + lead, size - lead, &fps);
    if (found ? !(fps > 0.0 && fps <= 1000.0) : fps != -1.0) abort();
    free(data);
    return 0;
}
