// A kx_picture_host over plain aligned blocks that counts what a decoder took, kept and gave
// back: for tests and fuzz targets of hosted decoding.
#pragma once

#include <stdint.h>
#include <stdlib.h>

#include <map>

#include "kx/codec.h"

namespace kxtest {

struct CountingHost {
    kx_picture_host host{this, take, keep, drop};
    std::map<void *, int> references;  // pictures alive and their references
    int taken = 0, takenWithTail = 0;  // pictures made; those asked for with room behind them

    // Exactly the picture's bytes and the tail, so that ASan sees any write beyond them.
    static void *take(void *opaque, uint32_t w, uint32_t h, uint32_t tail, unsigned char **data) {
        if (w == 0 || h == 0 || w > 8192 || h > 8192) return nullptr;
        auto *self = static_cast<CountingHost *>(opaque);
        void *block = nullptr;
        const size_t bytes = (size_t)w * h + 2 * (size_t)((w + 1) / 2) * ((h + 1) / 2) + tail;
        if (posix_memalign(&block, 64, bytes) != 0) return nullptr;
        self->references[block] = 1;
        ++self->taken;
        self->takenWithTail += tail > 0;
        *data = static_cast<unsigned char *>(block);
        return block;
    }
    static void keep(void *opaque, void *p) { ++static_cast<CountingHost *>(opaque)->references.at(p); }
    static void drop(void *opaque, void *p) {
        auto *self = static_cast<CountingHost *>(opaque);
        if (--self->references.at(p) == 0) {
            self->references.erase(p);
            free(p);
        }
    }
};

}  // namespace kxtest
