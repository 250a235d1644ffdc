// picpress: baseline JPEG to and from 24-bit DIB pixels over libjpeg-turbo.
//
//   int Decompress(const uint8_t *jpeg, uint32_t jpegLength, uint8_t *out, size_t outSize,
//                  uint32_t *width, uint32_t *height, int layout);
//       0 on success: out holds the picture in the layout of a YCbCr DIB (three planes Y, Cb,
//       Cr of width * height samples each, 4:4:4), *width and *height the picture size.
//       -1 bad arguments, -2 the data does not decode, -3 the picture does not fit in outSize
//       bytes (nothing written; the size is reported).
//   int Compress(const uint8_t *pixels, size_t pixelSize, uint32_t width, uint32_t height,
//                uint8_t *out, size_t outSize, int quality, int layout);
//       the length of the JPEG written (4:4:4, quality 0-100) from pixels in that same planar
//       layout; 0 or negative on failure, also when out is too small.
//
// layout is 1, the value every caller of the codec contract passes; 3, the format code of a
// YCbCr DIB, names the same layout. Anything else is refused.
//
// Decoding uses libjpeg's defaults (integer slow DCT, fancy upsampling), the same as djpeg.
#include <setjmp.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <jpeglib.h>

#include "plugin_log.hpp"

namespace {

void on_error(j_common_ptr cinfo);
void quiet(j_common_ptr, int) {}

// libjpeg reports fatal errors through error_exit: jump back to the caller's frame. The frames
// between setjmp and the jump hold only trivially destructible locals.
struct Error {
    jpeg_error_mgr mgr;
    jmp_buf back;
    // Standard handlers, fatal errors logged and jumped out of, warnings dropped.
    jpeg_error_mgr *install() {
        jpeg_std_error(&mgr);
        mgr.error_exit = on_error;
        mgr.emit_message = quiet;
        return &mgr;
    }
};

void on_error(j_common_ptr cinfo) {
    Error *e = reinterpret_cast<Error *>(cinfo->err);
    char text[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, text);
    KX_PLUGIN_LOG("picpress", "libjpeg: %s", text);
    longjmp(e->back, 1);
}

// The one pixel layout the plug-in knows, under the two values that name it.
bool is_planar(int layout) {
    return layout == 1 || layout == 3;
}

// Output into the caller's buffer only; running out of room is an error.
struct FixedDest {
    jpeg_destination_mgr mgr;
    size_t size;
};

void dest_init(j_compress_ptr) {}
boolean dest_full(j_compress_ptr cinfo) {
    KX_PLUGIN_LOG("Compress", "Output buffer too small.");
    longjmp(reinterpret_cast<Error *>(cinfo->err)->back, 1);
}
void dest_term(j_compress_ptr) {}

}  // namespace

KX_PLUGIN_EXPORT int Decompress(const uint8_t *jpeg, uint32_t jpegLength, uint8_t *out, size_t outSize, uint32_t *width,
                                uint32_t *height, int layout) {
    if (jpeg == nullptr || jpegLength == 0 || out == nullptr || width == nullptr || height == nullptr ||
        !is_planar(layout))
        return -1;
    jpeg_decompress_struct cinfo;
    Error err;
    cinfo.err = err.install();
    if (setjmp(err.back)) {
        jpeg_destroy_decompress(&cinfo);
        return -2;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpeg, jpegLength);
    if (jpeg_read_header(&cinfo, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&cinfo);
        return -2;
    }
    cinfo.out_color_space = JCS_YCbCr;
    *width = cinfo.image_width;
    *height = cinfo.image_height;
    const size_t w = cinfo.image_width, h = cinfo.image_height;
    const size_t rowBytes = w * 3;
    if (w == 0 || h == 0 || h > outSize / rowBytes) {
        jpeg_destroy_decompress(&cinfo);
        return -3;
    }
    jpeg_start_decompress(&cinfo);
    if (cinfo.output_width != w || cinfo.output_height != h || cinfo.output_components != 3) {
        jpeg_destroy_decompress(&cinfo);
        return -2;
    }
    // One interleaved YCbCr row, from libjpeg's pool, spread over the three planes.
    JSAMPARRAY row = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                                static_cast<JDIMENSION>(rowBytes), 1);
    const size_t plane = w * h;
    while (cinfo.output_scanline < cinfo.output_height) {
        const size_t r = cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, row, 1);
        uint8_t *y = out + r * w, *cb = y + plane, *cr = cb + plane;
        const JSAMPLE *s = row[0];
        for (size_t i = 0; i < w; ++i, s += 3) {
            y[i] = s[0];
            cb[i] = s[1];
            cr[i] = s[2];
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return 0;
}

KX_PLUGIN_EXPORT int Compress(const uint8_t *pixels, size_t pixelSize, uint32_t width, uint32_t height, uint8_t *out,
                              size_t outSize, int quality, int layout) {
    if (pixels == nullptr || out == nullptr || width == 0 || height == 0 || !is_planar(layout) ||
        width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION)
        return -1;
    const size_t w = width, h = height, rowBytes = w * 3;
    if (pixelSize / rowBytes < h) return -1;
    if (quality < 0) quality = 0;
    if (quality > 100) quality = 100;
    jpeg_compress_struct cinfo;
    Error err;
    FixedDest dest;
    cinfo.err = err.install();
    if (setjmp(err.back)) {
        jpeg_destroy_compress(&cinfo);
        return -2;
    }
    jpeg_create_compress(&cinfo);
    dest.mgr.next_output_byte = out;
    dest.mgr.free_in_buffer = outSize;
    dest.mgr.init_destination = dest_init;
    dest.mgr.empty_output_buffer = dest_full;
    dest.mgr.term_destination = dest_term;
    dest.size = outSize;
    cinfo.dest = &dest.mgr;
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&cinfo);  // YCbCr
    // 4:4:4: snapshots keep their colour edges (4:2:0 costs some 12 dB on sharp ones).
    cinfo.comp_info[0].h_samp_factor = 1;
    cinfo.comp_info[0].v_samp_factor = 1;
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    // The three planes interleaved into one row at a time, from libjpeg's pool.
    JSAMPARRAY row = (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                                static_cast<JDIMENSION>(rowBytes), 1);
    const size_t plane = w * h;
    while (cinfo.next_scanline < cinfo.image_height) {
        const size_t r = cinfo.next_scanline;
        const uint8_t *y = pixels + r * w, *cb = y + plane, *cr = cb + plane;
        JSAMPLE *d = row[0];
        for (size_t i = 0; i < w; ++i, d += 3) {
            d[0] = y[i];
            d[1] = cb[i];
            d[2] = cr[i];
        }
        jpeg_write_scanlines(&cinfo, row, 1);
    }
    jpeg_finish_compress(&cinfo);
    const size_t written = dest.size - dest.mgr.free_in_buffer;
    jpeg_destroy_compress(&cinfo);
    return written > INT32_MAX ? -3 : static_cast<int>(written);
}
