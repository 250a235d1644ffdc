// A JPEG codec plug-in that has nothing but the codec contract: "Decompress" and "Compress"
// exchange the pixels of a YCbCr DIB at the default stride (planes Y, Cb, Cr of width *
// height samples) and take 1 as their last argument; any other value there is refused. Built
// over TurboJPEG's planar functions, apart from the library's own plug-in, and loaded by the
// tests in its place.
#include <stddef.h>
#include <stdint.h>
#include <turbojpeg.h>

#include <vector>

#define CONTRACT_EXPORT extern "C" __attribute__((visibility("default")))

CONTRACT_EXPORT int Decompress(const uint8_t *jpeg, uint32_t jpegLength, uint8_t *out, size_t outSize, uint32_t *width,
                               uint32_t *height, int one) {
    if (one != 1 || jpeg == nullptr || out == nullptr || width == nullptr || height == nullptr) return -1;
    tjhandle h = tjInitDecompress();
    if (h == nullptr) return -1;
    int w = 0, hh = 0, sub = 0, space = 0, rv = -1;
    if (tjDecompressHeader3(h, jpeg, jpegLength, &w, &hh, &sub, &space) == 0 && sub != TJSAMP_GRAY) {
        *width = static_cast<uint32_t>(w);
        *height = static_cast<uint32_t>(hh);
        const size_t plane = size_t(w) * size_t(hh);
        // The planes at the file's own sampling, each chroma sample then repeated over its block.
        std::vector<unsigned char> planes[3];
        unsigned char *at[3];
        int pw[3], ph[3];
        for (int c = 0; c < 3; ++c) {
            pw[c] = tjPlaneWidth(c, w, sub);
            ph[c] = tjPlaneHeight(c, hh, sub);
            planes[c].resize(size_t(pw[c]) * size_t(ph[c]));
            at[c] = planes[c].data();
        }
        if (outSize / 3 >= plane && tjDecompressToYUVPlanes(h, jpeg, jpegLength, at, w, pw, hh, 0) == 0) {
            for (int c = 0; c < 3; ++c)
                for (int r = 0; r < hh; ++r)
                    for (int i = 0; i < w; ++i)
                        out[c * plane + size_t(r) * w + i] = at[c][size_t(r * ph[c] / hh) * pw[c] + i * pw[c] / w];
            rv = 0;
        }
    }
    tjDestroy(h);
    return rv;
}

CONTRACT_EXPORT int Compress(const uint8_t *pixels, size_t pixelSize, uint32_t width, uint32_t height, uint8_t *out,
                             size_t outSize, int quality, int one) {
    if (one != 1 || pixels == nullptr || out == nullptr || width == 0 || height == 0 || pixelSize / 3 / width < height)
        return -1;
    tjhandle h = tjInitCompress();
    if (h == nullptr) return -1;
    const size_t plane = size_t(width) * height;
    const unsigned char *planes[3] = {pixels, pixels + plane, pixels + 2 * plane};
    int strides[3] = {int(width), int(width), int(width)};
    unsigned char *written = out;
    unsigned long size = outSize;
    const int rv = tjCompressFromYUVPlanes(h, planes, int(width), strides, int(height), TJSAMP_444, &written, &size,
                                           quality, TJFLAG_NOREALLOC);
    tjDestroy(h);
    return rv == 0 && written == out ? int(size) : -1;
}
