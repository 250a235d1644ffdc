// Fuzzes the Matroska reader over a file in memory: the C constructor through fmemopen and the
// engine over the same bytes agree (the C record refuses a file that ends inside an element);
// every indexed frame lies inside the input and the segment; the index of a prefix of the input
// read on over the whole input is the whole input's index, with the prefix's frames first; the
// sample readers (H.264, H.265 of any NAL length size, AAC) take every frame of the index
// without reading or writing outside their buffers.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "container/mkv_reader.hpp"
#include "fuzz/check.hpp"
#include "kx/mkv.h"
#include "kx/objectlist.h"

using kxfuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    // One private copy backs both memory sources and the fmemopen stream, so all three readers see
    // the same bytes.
    std::vector<uint8_t> copy(data, data + size);
    kx::mkv::MemorySource src(copy.data(), copy.size());
    kx::mkv::Index ix;
    // The same limits serve the whole read, the prefix read and the reading on, so their results
    // can be compared.
    const kx::mkv::Limits limits{1u << 16, 1u << 20};
    const int rv = kx::mkv::readIndex(src, 0, &ix, limits);
    if (rv == 1) {
        for (const kx::mkv::Track &t : ix.rows)
            for (const video_mkv_frame &fr : t.frames)
                check(fr.offset <= size && fr.size <= size - fr.offset, "frame outside the input");
    }

    // A prefix cut where the input's last and middle bytes say, then read on over the whole.
    if (size > 1) {
        // For example, size 10 with last byte 1 and middle byte 2 gives 258 % 10 = 8; the modulo
        // keeps the cut strictly below size.
        const size_t cut = ((static_cast<size_t>(data[size - 1]) << 8) | data[size / 2]) % size;
        kx::mkv::MemorySource part(copy.data(), cut);
        kx::mkv::Index grown;
        if (kx::mkv::readIndex(part, 0, &grown, limits) == 1) {
            // A copy taken before reading on, to prove the prefix's frames survive unchanged at
            // the front.
            const kx::mkv::Index before = grown;
            const int on = kx::mkv::readOn(src, &grown, limits);
            check(on == rv, "reading on and reading whole disagree");
            if (on == 1) {
                check(grown.rows.size() == ix.rows.size(), "rows differ after reading on");
                for (size_t t = 0; t < ix.rows.size(); ++t) {
                    const std::vector<video_mkv_frame> &a = grown.rows[t].frames, &b = ix.rows[t].frames,
                                                       &p = before.rows[t].frames;
                    // Frames are compared as raw bytes, track by track, against the whole input's.
                    check(a.size() == b.size() && (a.empty() || memcmp(a.data(), b.data(), a.size() * sizeof a[0]) == 0),
                          "frames read on differ from the whole input's");
                    check(p.size() <= a.size() && (p.empty() || memcmp(p.data(), a.data(), p.size() * sizeof p[0]) == 0),
                          "reading on changed the frames of the prefix");
                    check(grown.rows[t].frameRate == ix.rows[t].frameRate, "frame rate differs after reading on");
                }
                check(grown.cut == ix.cut && grown.fileEnd == ix.fileEnd && grown.resumeAt == ix.resumeAt &&
                          grown.resumeFrames == ix.resumeFrames && grown.indexed == ix.indexed,
                      "where reading stopped differs after reading on");
            }
        }
    }

    FILE *f = fmemopen(copy.data(), copy.size(), "rb");
    if (f == nullptr) return 0;
    video_mkv *m = video_mkv_new_from_file__IO(f);
    // The C reader must accept exactly the inputs the engine indexed fully without stopping inside
    // an element.
    check((m != nullptr) == (rv == 1 && !ix.cut), "file reader and engine disagree");
    if (m != nullptr) {
        check(m->fileEnd <= size, "segment past the file");
        // Row 0 is not a track here: tracks are numbered from 1, so the engine holds one row more
        // than entryCount.
        check(m->entryCount + 1u == ix.rows.size(), "row count differs");
        std::vector<uint8_t> key;
        for (unsigned t = 1; t <= m->entryCount; ++t) {
            const video_mkv_track &row = m->rows[t];
            check(row.frames->count == ix.rows[t].frames.size(), "frame count differs");
            const uint32_t privLength = VIDEO_MKV_CODECPRIVATE_LENGTH(row.codecPrivate);
            const bool hevc = row.type == VIDEO_MKV_TRACK_VIDEO && row.codec == VIDEO_MKV_CODEC_H265;
            int lengthSize = 4;
            if (row.type == VIDEO_MKV_TRACK_VIDEO && row.codec == VIDEO_MKV_CODEC_H264) {
                key.assign(VIDEO_MKV_KEYDATA_MAX(privLength), 0);
                check(video_mkv_h264_get_keyData(key.data(), static_cast<uint32_t>(key.size()), row.codecPrivate) == 1,
                      "indexed H.264 track without key data");
            } else if (hevc) {
                key.assign(VIDEO_MKV_KEYDATA_MAX(privLength), 0);
                check(video_mkv_h265_get_keyData(key.data(), static_cast<uint32_t>(key.size()), row.codecPrivate) == 1,
                      "indexed H.265 track without key data");
                // The record's NAL length size decides both the sample buffer bound and how the
                // reader splits the frame.
                lengthSize = video_mkv_h265_lengthSize_get(row.codecPrivate);
                check(lengthSize >= 1 && lengthSize <= 4, "indexed H.265 track without a length size");
            }
            for (uint32_t i = 0; i < row.frames->count; ++i) {
                // The frame list is read from its start offset, not from index 0.
                const auto *fr = static_cast<const video_mkv_frame *>(row.frames->array[row.frames->start + i]);
                check(fr->offset <= m->fileEnd && fr->size <= m->fileEnd - fr->offset, "frame outside the segment");
                // Bounds are checked on every frame, but only the first 64 per track are decoded,
                // to keep each run short.
                if (i >= 64) continue;
                if (hevc) {
                    // Room for the largest sample the frame can become plus the key data put in
                    // front of key frames.
                    std::vector<uint8_t> out(VIDEO_MKV_H265_SAMPLE_MAX(fr->size, lengthSize) + key.size());
                    const uint32_t cap = static_cast<uint32_t>(out.size());
                    int n =
                        video_mkv_read_h265Stream_from_file(out.data(), cap, (fr->flags & 1) ? key.data() : nullptr,
                                                            static_cast<uint8_t>(lengthSize), f, fr->offset, fr->size);
                    check(n < 0 || static_cast<uint32_t>(n) <= cap, "H.265 sample longer than its buffer");
                    continue;
                }
                // The extra 7 bytes hold the header the AAC reader writes ahead of the frame, as
                // the check below requires exactly size plus 7.
                std::vector<uint8_t> out(fr->size + key.size() + 7);
                const uint32_t cap = static_cast<uint32_t>(out.size());
                if (row.type == VIDEO_MKV_TRACK_VIDEO && row.codec == VIDEO_MKV_CODEC_H264) {
                    int n = video_mkv_read_h264Stream_from_file(out.data(), cap, (fr->flags & 1) ? key.data() : nullptr,
                                                                f, fr->offset, fr->size);
                    check(n < 0 || static_cast<uint32_t>(n) <= cap, "H.264 sample longer than its buffer");
                } else if (row.type == VIDEO_MKV_TRACK_AUDIO) {
                    int n = video_mkv_read_aacStream_from_file(out.data(), cap, row.codecPrivate, f, fr->offset, fr->size);
                    check(n < 0 || n == static_cast<int>(fr->size + 7), "ADTS frame of the wrong length");
                }
            }
        }
        if (m->firstAudioTrack) {
            // The whole-file AAC conversion runs only to exercise it; its result is freed unread.
            kx_String *s = video_mkv_file_to_aac__IO(m, 0);
            if (s) kx_String_delete__OI(s);
        }
        // The record is deleted before fclose, while the stream it was read from is still open.
        video_mkv_delete__OI(m);
    }
    fclose(f);
    return 0;
}
