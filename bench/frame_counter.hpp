// Frames a benchmark's RTSP client items receive, counted per item from the client's frame
// callback (count_frame with the item's Counter as its external pointer).
#pragma once

#include <stdint.h>

#include <atomic>

namespace kxbench {

struct Counter {
    std::atomic<uint64_t> frames{0};
};

inline signed char count_frame(uint32_t *, unsigned char **, uint32_t, double, uint32_t, signed char, float, uint32_t,
                               uint32_t, void *externP) {
    static_cast<Counter *>(externP)->frames.fetch_add(1, std::memory_order_relaxed);
    return 1;
}

}  // namespace kxbench
