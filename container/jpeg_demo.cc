// The JPEG module's demonstration: a bitmap stamped into every JPEG file of a folder.
#include <dirent.h>
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "kx/jpeg.h"

namespace {

bool is_jpg(const char *name) {
    const size_t n = strlen(name);
    return n > 4 && strcmp(name + n - 4, ".jpg") == 0;
}

// The names of the folder's ".jpg" entries in name order; false when it cannot be read.
bool jpg_names(const char *folder, std::vector<std::string> *names) {
    DIR *d = opendir(folder);
    if (d == nullptr) return false;
    while (const dirent *e = readdir(d))
        if (is_jpg(e->d_name)) names->push_back(e->d_name);
    closedir(d);
    std::sort(names->begin(), names->end());
    return true;
}

// Copies stamp into picture (both YCbCr) with its top left corner at (x, y), plane by plane,
// cut at the picture's right and bottom edges.
void stamp_into(image_dib *picture, const image_dib *stamp, uint32_t x, uint32_t y) {
    if (x >= picture->width || y >= picture->height) return;
    const size_t n = std::min<size_t>(stamp->width, picture->width - x);
    const size_t rows = std::min<size_t>(stamp->height, picture->height - y);
    for (size_t p = 0; p < 3; ++p) {
        const unsigned char *from = stamp->data + p * stamp->height * size_t{stamp->lineBits};
        unsigned char *to = picture->data + p * picture->height * size_t{picture->lineBits};
        for (size_t r = 0; r < rows; ++r) memcpy(to + (y + r) * picture->lineBits + x, from + r * stamp->lineBits, n);
    }
}

// Decodes, stamps, encodes at quality 90 and writes back one file; true when it was rewritten.
bool stamp_file(const std::string &path, const image_dib *stamp, uint32_t x, uint32_t y) {
    image_jpeg *jpeg = image_jpeg_new_from_file__IO(path.c_str());
    image_dib *picture = jpeg ? image_jpeg_convert_to_dib__IO(jpeg, nullptr, IMAGE_DIB_YCbCr, 0, 0, 0, 0) : nullptr;
    image_jpeg_delete__OI(&jpeg);
    if (picture == nullptr) {
        KX_LOGE("Decode jpeg:\"%s\" failed.", path.c_str());
        return false;
    }
    stamp_into(picture, stamp, x, y);
    image_jpeg *out = image_jpeg_new_from_dib__IO(picture, 90);
    image_dib_delete__OI(&picture);
    const int rv = out ? image_jpeg_save_to_file(out, path.c_str()) : 0;
    image_jpeg_delete__OI(&out);
    if (rv != 1) KX_LOGE("Save jpeg:\"%s\" failed(=%d).", path.c_str(), rv);
    return rv == 1;
}

}  // namespace

extern "C" int image_jpeg_test(uint32_t x, uint32_t y) {
    image_dib *stamp = image_dib_new_from_file__IO(IMAGE_JPEG_TEST_BITMAP, IMAGE_DIB_YCbCr, 0);
    if (stamp == nullptr) {
        KX_LOGE("Read bitmap:\"%s\" failed.", IMAGE_JPEG_TEST_BITMAP);
        return -1;
    }
    int done = 0;
    try {
        std::vector<std::string> names;
        if (!jpg_names(IMAGE_JPEG_TEST_FOLDER, &names)) {
            KX_LOGE("Open dir:\"%s\" error:\"%s\".", IMAGE_JPEG_TEST_FOLDER, kx::errtext(errno));
            done = -2;
        }
        for (const std::string &name : names)
            done += stamp_file(std::string(IMAGE_JPEG_TEST_FOLDER "/") + name, stamp, x, y);
    } catch (const std::bad_alloc &) {
        KX_LOGE("Malloc error:\"%s\".", kx::errtext(ENOMEM));
    }
    image_dib_delete__OI(&stamp);
    return done;
}
