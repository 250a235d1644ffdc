// Image frames: a reference-counted frame record whose child list owns every picture attached to it.
#include "kx/image_frame.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cstddef>

#include "core/log.hpp"
#include "kx/dib.h"
#include "kx/objectlist.h"
#include "media/picture_alloc.hpp"

namespace {

// Number of picture sizes a frame holds. Index 0 is the full size, which the conversions read, and
// make_quarter_yuv fills index 2.
constexpr unsigned kSizes = 3;
// Each size keeps at most three H.264 objects. image_frame_set__OI_2 refuses a fourth with -2.
constexpr unsigned kH264Slots = 3;

// Side of a 4:2:0 chroma plane, rounded up: 5 gives 3 and 4 gives 2.
size_t chroma_side(uint32_t n) { return (static_cast<size_t>(n) + 1) / 2; }

// A block of header + payload bytes, zeroed header, initialised as an object; null when the
// total does not fit the header's 32-bit size.
// Types aligned beyond what malloc gives (YUV pictures) come from an aligned allocation, which
// free() takes back as any other.
template <typename T>
T *new_object(uint16_t type, uint64_t payload) {
    // The sum is taken in 64 bits so the check below cannot wrap. The total becomes the object's
    // 32-bit size field.
    const uint64_t total = sizeof(T) + payload;
    if (total > UINT32_MAX) return nullptr;
    T *object = nullptr;
    // The choice is made at compile time from T's alignment, so each type always takes one of the
    // two allocation paths.
    if constexpr (alignof(T) > alignof(std::max_align_t)) {
        void *block = nullptr;
        if (posix_memalign(&block, alignof(T), static_cast<size_t>(total)) != 0) return nullptr;
        object = static_cast<T *>(block);
    } else {
        object = static_cast<T *>(kx_memery_malloc(static_cast<size_t>(total)));
    }
    if (object == nullptr) return nullptr;
    // Only the header is zeroed; the payload bytes keep whatever the allocation held.
    memset(object, 0, sizeof(T));
    kx_Object_init(&object->object, type, static_cast<uint32_t>(total));
    return object;
}

void release(kx_Object *object) { kx_Object_delete_pthreadSafety__OI(object); }

// The full-size YUV picture when present and large enough for the frame's full size.
const image_frame_raw *full_yuv(const image_frame *frame) {
    const image_frame_raw *yuv = frame->yuvData[0];
    if (!(frame->dataValidType & IMAGE_FRAME_YUV_0) || yuv == nullptr) return nullptr;
    // Requiring the block to be at least this large keeps every plane read in make_quarter_yuv and
    // make_full_rgb inside the object.
    const size_t need = image_frame_raw_size(frame->width[0], frame->height[0]);
    if (need == 0 || frame->width[0] == 0 || frame->height[0] == 0 || yuv->object.size < need) return nullptr;
    return yuv;
}

// Every fourth sample of each plane; indices past the source's last row or column are held there.
int make_quarter_yuv(image_frame *frame) {
    const image_frame_raw *src = full_yuv(frame);
    // The target size is whatever size 2 the frame was created with, not width[0] / 4. The
    // clamping below covers any mismatch.
    const uint32_t w = frame->width[2], h = frame->height[2];
    if (src == nullptr || w == 0 || h == 0) return -1;
    image_frame_raw *out = image_frame_raw_new__IO(w, h, IMAGE_FRAME_RAW_YUV420P);
    if (out == nullptr) return -1;

    struct Plane {
        const unsigned char *from;
        size_t fromW, fromH;
        unsigned char *to;
        size_t toW, toH;
    };
    // The source planes are packed Y, then U, then V. For a 6x4 picture, cW = 3 and cH = 2, so U
    // starts at byte 24 and V at byte 30.
    const size_t W = frame->width[0], H = frame->height[0];
    const size_t cW = chroma_side(frame->width[0]), cH = chroma_side(frame->height[0]);
    const size_t qW = chroma_side(w), qH = chroma_side(h);
    const Plane planes[3] = {
        {src->data, W, H, out->data, w, h},
        {src->data + W * H, cW, cH, out->data + static_cast<size_t>(w) * h, qW, qH},
        {src->data + W * H + cW * cH, cW, cH, out->data + static_cast<size_t>(w) * h + qW * qH, qW, qH},
    };
    for (const Plane &p : planes) {
        for (size_t r = 0; r < p.toH; ++r) {
            // With fromH = 10 and toH = 4, the rows read are 0, 4, 8 and 9. The last row, 12, is
            // clamped to 9.
            const unsigned char *row = p.from + std::min(4 * r, p.fromH - 1) * p.fromW;
            unsigned char *to = p.to + r * p.toW;
            for (size_t k = 0; k < p.toW; ++k) to[k] = row[std::min(4 * k, p.fromW - 1)];
        }
    }
    // Ownership of out passes to the frame here. On failure, image_frame_set__OI_2 releases it
    // itself, so this path needs no release.
    return image_frame_set__OI_2(frame, &out->object, 2) == 1 ? 1 : -1;
}

int make_full_rgb(image_frame *frame) {
    const image_frame_raw *src = full_yuv(frame);
    if (src == nullptr) return -1;
    const uint32_t w = frame->width[0], h = frame->height[0];
    image_frame_rgb *rgb = image_frame_rgb_new__IO(w, h);
    if (rgb == nullptr) return -1;
    // The source stride is w. On failure rgb is not yet attached, so it is released here.
    if (image_dib_copy(w, h, IMAGE_DIB_YUV420P, w, src->data, IMAGE_DIB_RGB, 0, rgb->data) != 1) {
        release(&rgb->object);
        return -1;
    }
    return image_frame_set__OI_2(frame, &rgb->object, 0) == 1 ? 1 : -1;
}

}  // namespace

namespace kx::media {

image_frame_raw *newPicture(uint32_t width, uint32_t height, uint32_t tail) {
    const size_t size = image_frame_raw_size(width, height);
    // A size of 0 means image_frame_raw_size found the picture too large. tail adds bytes after
    // the planes, and the whole block must still fit 32 bits.
    if (size == 0 || size + static_cast<uint64_t>(tail) > UINT32_MAX) return nullptr;
    // The computed size already counts the header, so only the part beyond it is payload.
    auto *picture = new_object<image_frame_raw>(KX_OBJECT_TYPE_RAW_IMAGE_FRAME, size - sizeof(image_frame_raw) + tail);
    if (picture != nullptr) picture->format = IMAGE_FRAME_RAW_YUV420P;
    return picture;
}

}  // namespace kx::media

extern "C" {

size_t image_frame_raw_size(uint32_t width, uint32_t height) {
    // This is the luma plane plus two chroma planes. For 5x3 it gives 15 + 2 * 3 * 2 = 27 bytes.
    const uint64_t pixels = static_cast<uint64_t>(width) * height + 2 * chroma_side(width) * chroma_side(height);
    const uint64_t total = sizeof(image_frame_raw) + pixels;
    return total > UINT32_MAX ? 0 : static_cast<size_t>(total);
}

image_frame *image_frame_new__IO(uint32_t width0, uint32_t height0, uint32_t width1, uint32_t height1,
                                 uint32_t width2, uint32_t height2, const uint32_t *pixelCounts, uint32_t frameIndex,
                                 float frameRate, double arrivalTime, double streamTime) {
    const uint32_t widths[kSizes] = {width0, width1, width2}, heights[kSizes] = {height0, height1, height2};
    uint32_t counts[kSizes];
    for (unsigned s = 0; s < kSizes; ++s) {
        // When given, caller counts replace width * height. Either way, each count must fit 32
        // bits or the frame is not created.
        const uint64_t n = pixelCounts ? pixelCounts[s] : static_cast<uint64_t>(widths[s]) * heights[s];
        if (n > UINT32_MAX) {
            KX_LOGE("Invalid size(=%u),width=%u,height=%u.", s, widths[s], heights[s]);
            return nullptr;
        }
        counts[s] = static_cast<uint32_t>(n);
    }
    auto *frame = new_object<image_frame>(KX_OBJECT_TYPE_IMAGE_FRAME, 0);
    if (frame == nullptr) return nullptr;
    // If the list cannot be made, the frame is released so no half-built frame is returned.
    frame->object.childList = kx_ObjectList_new__IO(2);  // room for 4
    if (frame->object.childList == nullptr) {
        release(&frame->object);
        return nullptr;
    }
    for (unsigned s = 0; s < kSizes; ++s) {
        frame->width[s] = widths[s];
        frame->height[s] = heights[s];
        frame->pixelCount[s] = counts[s];
    }
    frame->frameIndex = frameIndex;
    frame->frameRate = frameRate;
    frame->arrivalTime = arrivalTime;
    frame->streamTime = streamTime;
    return frame;
}

// Takes ownership of a non-null object on every path: it is either attached to the child list or
// released. Returns -1 for a null object (nothing released), a null frame or a bad index; -2 when
// the H.264 slots are full; -3 for an unknown type; 1 on success.
int image_frame_set__OI_2(image_frame *frame, kx_Object *object, unsigned char sizeIndex) {
    if (object == nullptr) return -1;
    if (frame == nullptr || sizeIndex >= kSizes) {
        release(object);
        return -1;
    }
    switch (object->type) {
        case KX_OBJECT_TYPE_RAW_IMAGE_FRAME:
            frame->yuvData[sizeIndex] = reinterpret_cast<image_frame_raw *>(object);
            // Each kind uses consecutive bits per size: YUV_0, then YUV_0 << 1, then YUV_0 << 2.
            frame->dataValidType |= IMAGE_FRAME_YUV_0 << sizeIndex;
            break;
        case KX_OBJECT_TYPE_RGB_IMAGE_FRAME:
            frame->rgbData[sizeIndex] = reinterpret_cast<image_frame_rgb *>(object);
            frame->dataValidType |= IMAGE_FRAME_RGB_0 << sizeIndex;
            break;
        case KX_OBJECT_TYPE_H264: {
            video_h264_object **slots = frame->h264Data[sizeIndex];
            unsigned k = 0;
            while (k < kH264Slots && slots[k] != nullptr) ++k;
            if (k == kH264Slots) {
                KX_LOGE("Error,dataValidType=%#lx,sizetype=%hhu.", (unsigned long)frame->dataValidType, sizeIndex);
                release(object);
                return -2;
            }
            slots[k] = reinterpret_cast<video_h264_object *>(object);
            frame->dataValidType |= IMAGE_FRAME_H264_0 << sizeIndex;
            break;
        }
        default:
            KX_LOGE("Invalid type(=%hu),sizetype=%hhu.", object->type, sizeIndex);
            release(object);
            return -3;
    }
    // The child list holds every attached object, alongside the typed pointer set above.
    kx_ObjectList_insert_tail(frame->object.childList, object);
    return 1;
}

int image_frame_clear_data(image_frame *frame, uint32_t type) {
    if (frame == nullptr) return -1;
    // Only the full-size H.264 objects can be cleared. Any other mask is refused without changing
    // the frame.
    if (type != IMAGE_FRAME_H264_0) {
        KX_LOGE("Invalid type(=%#lx/%#lx).", (unsigned long)type, (unsigned long)frame->dataValidType);
        return -1;
    }
    video_h264_object **slots = frame->h264Data[0];
    for (unsigned k = 0; k < kH264Slots && slots[k] != nullptr; ++k) {
        // The object is removed from the child list before release, so the list never keeps a
        // pointer to a released object.
        kx_ObjectList_remove(frame->object.childList, slots[k]);
        release(&slots[k]->object);
        slots[k] = nullptr;
    }
    frame->dataValidType &= ~static_cast<uint32_t>(IMAGE_FRAME_H264_0);
    return 1;
}

image_frame_raw *image_frame_raw_new__IO(uint32_t width, uint32_t height, unsigned char format) {
    // Only planar 4:2:0 is built. Any other format is logged and yields null.
    if (format != IMAGE_FRAME_RAW_YUV420P) {
        KX_LOGE("Invalid type(=%hhu),width=%u,height=%u.", format, width, height);
        return nullptr;
    }
    image_frame_raw *picture = kx::media::newPicture(width, height, 0);
    if (picture == nullptr) KX_LOGE("Invalid size,width=%u,height=%u.", width, height);
    return picture;
}

image_frame_rgb *image_frame_rgb_new__IO(uint32_t width, uint32_t height) {
    // This allows three bytes per pixel. The product is taken in 64 bits, and new_object refuses
    // totals beyond 32 bits.
    auto *picture = new_object<image_frame_rgb>(KX_OBJECT_TYPE_RGB_IMAGE_FRAME, static_cast<uint64_t>(width) * height * 3);
    if (picture == nullptr) KX_LOGE("Invalid size,width=%u,height=%u.", width, height);
    return picture;
}

int image_frame_prapare(image_frame *frame, uint32_t type) {
    if (frame == nullptr) return -1;
    // single holds when type is exactly one bit, no higher than RGB_2. If that picture is already
    // valid, the call returns 1 without converting. Masks with several bits always reach the
    // switch, where only YUV_2 and RGB_0 are built.
    const bool single = type != 0 && (type & (type - 1)) == 0 && type <= IMAGE_FRAME_RGB_2;
    if (single && (frame->dataValidType & type)) return 1;
    switch (type) {
        case IMAGE_FRAME_YUV_2:
            return make_quarter_yuv(frame);
        case IMAGE_FRAME_RGB_0:
            return make_full_rgb(frame);
        default:
            KX_LOGE("Invalid type(=%#lx).", (unsigned long)type);
            return -1;
    }
}

}  // extern "C"
