// H.265 Annex B helpers for the library's own packetizers, containers and decoders.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx::h265 {

// Frame rate the SPS unit sps (two-byte NAL header first, no start code) gives in its VUI
// timing information: vui_time_scale / vui_num_units_in_tick. False when the unit does not
// parse, has no timing information or gives a rate outside (0, 1000].
bool spsFrameRate(const uint8_t *sps, size_t length, double *fps);

// NAL unit type of the first slice (VCL unit) of an Annex B access unit; -1 when the unit
// holds none before its end or a malformed NAL header.
int firstSliceType(const uint8_t *data, size_t length);

// True when the slice NAL unit (header first) begins a picture: its
// first_slice_segment_in_pic_flag, the first bit after the two header bytes, is set.
inline bool firstSliceOfPicture(const uint8_t *unit, size_t length) {
    return length > 2 && (unit[0] >> 1 & 0x3f) < 32 && (unit[2] & 0x80) != 0;
}

}  // namespace kx::h265
