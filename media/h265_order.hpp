// Order of an H.265 Annex B stream's pictures, for sources that send a stream as it is stored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kx::h265 {

// True when the NAL unit (header first) begins a new access unit once a picture's slices were
// seen: a delimiter, a parameter set, a prefix SEI, a unit of the types reserved for that place
// (41..44, 48..55), or a slice segment that starts a picture. Suffix SEI, end of sequence or
// bitstream and filler data stay with the picture before them.
bool beginsAccessUnit(const uint8_t *unit, size_t length);

// Presentation rank of each access unit (Annex B, in decoding order): its place when the units
// are sorted by coded video sequence and picture order count. Decoding order (0, 1, 2, ...)
// when a unit holds no slice or a slice header does not read.
std::vector<uint32_t> presentationRanks(const std::vector<std::string_view> &units);

}  // namespace kx::h265
