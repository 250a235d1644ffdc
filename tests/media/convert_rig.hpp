// A running frame conversion service with one item, for tests and benchmarks: everything is
// stopped and freed at the end; and taking frames out of an item.
#pragma once

#include <stdint.h>

#include <chrono>
#include <vector>

#include "kx/frameconvert.h"
#include "kx/image_frame.h"
#include "tests/support/wait.hpp"

namespace kxclip {

struct Rig {
    frameConvert *service;
    frameConvert_item *item;
    Rig(uint16_t threads, uint16_t slots, uint32_t convertType = IMAGE_FRAME_YUV_0) {
        service = frameConvert_new__IO("FrameConvert", nullptr, 0, nullptr, threads);
        item = frameConvert_item_new__OI(convertType, slots);
        frameConvert_add_item__OI_2(service, item);
        frameConvert_startThread(service, -1);
    }
    ~Rig() {
        frameConvert_remove_item__IO_2(service, item);
        frameConvert_stopThread(service);
        frameConvert_item_delete__IO(item);
        frameConvert_delete__IO(service);
    }
    Rig(const Rig &) = delete;
    Rig &operator=(const Rig &) = delete;
};

// Takes frames until `count` have come out or nothing came for two seconds.
inline std::vector<image_frame *> take(frameConvert_item *item, size_t count) {
    std::vector<image_frame *> out;
    while (out.size() < count) {
        image_frame *f = nullptr;
        if (!kxtest::eventually([&] { return (f = frameConvert_item_frame_out_pthreadSafety_IO(item)) != nullptr; },
                                std::chrono::milliseconds(2000)))
            break;
        out.push_back(f);
    }
    return out;
}

// Takes frames until the item's queue is empty (frames may fail and leave it unseen).
inline std::vector<image_frame *> take_until_empty(frameConvert_item *item) {
    std::vector<image_frame *> out;
    kxtest::eventually([&] {
        while (image_frame *f = frameConvert_item_frame_out_pthreadSafety_IO(item)) out.push_back(f);
        return frameConvert_item_bufferCount(item) == 0;
    });
    return out;
}

inline void release_all(std::vector<image_frame *> &frames) {
    for (image_frame *f : frames) kx_Object_delete_pthreadSafety__OI(&f->object);
    frames.clear();
}

}  // namespace kxclip
