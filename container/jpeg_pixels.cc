// The pixels the JPEG codec plug-in works on: a YCbCr DIB at the default stride (three planes
// of width * height samples, 4:4:4). Every DIB the module is given or asked for passes
// through that layout. RGB and BGR convert with the JFIF colour equations in libjpeg's own
// fixed-point arithmetic (16 fraction bits, same rounding), so a picture decoded to RGB here
// equals what libjpeg itself gives for that file; grey and other strides go through the DIB
// module (grey is the Y plane, Y = grey with Cb = Cr = 128 the other way).
#include <stdint.h>

#include "container/jpeg_internal.hpp"

namespace kx::jpeg {
namespace {

constexpr int kBits = 16;
constexpr int32_t kHalf = int32_t{1} << (kBits - 1);
constexpr int32_t fix(double x) {
    return static_cast<int32_t>(x * (1 << kBits) + 0.5);
}

inline uint8_t clamp(int32_t v) {
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

bool packed(int32_t format) {
    return format == IMAGE_DIB_RGB || format == IMAGE_DIB_BGR;
}

// Packed RGB or BGR rows (any stride) into the three planes of ycc.
void to_planes(const image_dib *dib, image_dib *ycc) {
    const size_t w = dib->width, plane = w * dib->height;
    const int r = dib->format == IMAGE_DIB_RGB ? 0 : 2, b = 2 - r;
    for (size_t row = 0; row < dib->height; ++row) {
        const uint8_t *s = dib->data + row * dib->lineBits;
        uint8_t *y = ycc->data + row * w, *cb = y + plane, *cr = cb + plane;
        for (size_t i = 0; i < w; ++i, s += 3) {
            const int32_t R = s[r], G = s[1], B = s[b];
            y[i] = static_cast<uint8_t>((fix(0.29900) * R + fix(0.58700) * G + fix(0.11400) * B + kHalf) >> kBits);
            // A rounding of one half less an epsilon keeps 255 from rounding up to 256.
            cb[i] = static_cast<uint8_t>(
                (-fix(0.16874) * R - fix(0.33126) * G + fix(0.50000) * B + (128 << kBits) + kHalf - 1) >> kBits);
            cr[i] = static_cast<uint8_t>(
                (fix(0.50000) * R - fix(0.41869) * G - fix(0.08131) * B + (128 << kBits) + kHalf - 1) >> kBits);
        }
    }
}

// The three planes of ycc into packed RGB or BGR rows of out (default stride).
void from_planes(const image_dib *ycc, image_dib *out) {
    const size_t w = ycc->width, plane = w * ycc->height;
    const int r = out->format == IMAGE_DIB_RGB ? 0 : 2, b = 2 - r;
    for (size_t row = 0; row < ycc->height; ++row) {
        const uint8_t *y = ycc->data + row * w, *cb = y + plane, *cr = cb + plane;
        uint8_t *d = out->data + row * out->lineBits;
        for (size_t i = 0; i < w; ++i, d += 3) {
            const int32_t Y = y[i], Cb = cb[i] - 128, Cr = cr[i] - 128;
            d[r] = clamp(Y + ((fix(1.40200) * Cr + kHalf) >> kBits));
            d[1] = clamp(Y + ((-fix(0.34414) * Cb + kHalf - fix(0.71414) * Cr) >> kBits));
            d[b] = clamp(Y + ((fix(1.77200) * Cb + kHalf) >> kBits));
        }
    }
}

}  // namespace

image_dib *codec_pixels__IO(const image_dib *dib) {
    if (dib == nullptr || dib->data == nullptr) return nullptr;
    if (!packed(dib->format)) return image_dib_new_from_dib__IO(dib, IMAGE_DIB_YCbCr, 0);
    image_dib *ycc = image_dib_new__IO(dib->width, dib->height, IMAGE_DIB_YCbCr, 0);
    if (ycc != nullptr) to_planes(dib, ycc);
    return ycc;
}

image_dib *from_codec_pixels__IO__OI(image_dib *ycc, int32_t format) {
    if (ycc == nullptr || format == IMAGE_DIB_YCbCr) return ycc;
    image_dib *out = nullptr;
    if (!packed(format)) {
        out = image_dib_new_from_dib__IO(ycc, format, 0);
    } else if ((out = image_dib_new__IO(ycc->width, ycc->height, format, 0)) != nullptr) {
        from_planes(ycc, out);
    }
    image_dib_delete__OI(&ycc);
    return out;
}

}  // namespace kx::jpeg
