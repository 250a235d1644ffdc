// YUV 4:2:0 pictures with room behind their pixels, for decoders that read past a plane's end.
#pragma once

#include <stdint.h>

#include "kx/image_frame.h"

namespace kx::media {

// A width x height picture (image_frame_raw layout, pixels 64-byte aligned) with `tail` more
// bytes after the Cr plane, one reference; null for a size that does not fit 32 bits.
image_frame_raw *newPicture(uint32_t width, uint32_t height, uint32_t tail);

}  // namespace kx::media
