// The order of an H.265 stream's pictures on arbitrary bytes: the input cut into access units
// where the order engine says units begin, then their presentation ranks, which must be a
// permutation of the units' places.
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <string_view>
#include <vector>

#include "media/h264_units.hpp"
#include "media/h265_order.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    std::vector<std::string> units;
    std::string current;
    bool slice = false;
    kx::h264::forEachUnit(data, size, [&](const uint8_t *u, size_t n) {
        if (slice && kx::h265::beginsAccessUnit(u, n)) {
            units.push_back(current);
            current.clear();
            slice = false;
        }
        current.append("\0\0\0\1", 4);
        current.append(reinterpret_cast<const char *>(u), n);
        slice |= n >= 1 && ((u[0] >> 1) & 0x3f) < 32;
    });
    if (!current.empty()) units.push_back(current);
    std::vector<std::string_view> views(units.begin(), units.end());
    const std::vector<uint32_t> ranks = kx::h265::presentationRanks(views);
    if (ranks.size() != units.size()) abort();
    std::vector<bool> seen(ranks.size());
    for (uint32_t r : ranks) {
        if (r >= ranks.size() || seen[r]) abort();
        seen[r] = true;
    }
    return 0;
}
