// What the file streamer plays of one Matroska file, indexed once and shared read-only by every
// client of that file: the reader's index, the main track and the tracks fed beside it, the
// H.264 or H.265 key data, key-frame indexes and stream times, and the frames read from the
// file as the objects the streamer hands out. An index is bounded in memory (a file whose
// index would pass the bound is refused while it is read, before the reader allocates past
// it), and a cache hands the index of a file that did not change (same device, inode, size
// and modification time) to every client that opens it. A recording still being written is
// indexed up to its last whole block, and its index is extended as the file grows.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include "container/mkv_reader.hpp"
#include "kx/memory.h"
#include "serve/filestream_engine.hpp"

namespace kx::filestream {

// Memory one file's index may take, and what each frame of the file counts against it: its
// 32-byte record twice over, since a list of records may hold twice its size while it grows.
// The index kept (a record and a stream time a frame) stays below that, so a file has at most
// kIndexLimit / kIndexBytesPerFrame frames.
inline constexpr uint64_t kIndexLimit = 64u << 20;
inline constexpr uint64_t kIndexBytesPerFrame = 2 * sizeof(video_mkv_frame);
// An index no client uses any more is kept this long after it was last opened, as long as
// the kept ones together stay within kIndexLimit: a client that describes again, or comes
// back, does not index the file anew.
inline constexpr double kIndexKeep = 30.0;

struct FileIndex {
    mkv::Index mkv;
    uint16_t mainTrack = 0;
    bool video = false;                // the main track is H.264 or H.265 video (else AAC audio)
    uint8_t videoCodec = 0;            // main video track: VIDEO_CODEC_H264 or VIDEO_CODEC_H265
    uint8_t lengthSize = 4;            // main video track: bytes of its samples' NAL lengths
    std::vector<uint16_t> sideTracks;  // other AAC tracks fed beside the main track
    std::vector<SideTrack> side;       // their frame counts and rates, in the same order
    std::vector<unsigned char> keyData;  // main video track: 4-byte length, parameter sets
    std::shared_ptr<const std::vector<uint32_t>> keys;  // main-track key frames (video)
    // Stream times of the frames of the tracks fed, by track number (null for the others).
    std::vector<std::shared_ptr<const std::vector<double>>> times;
    uint64_t bytes = 0;  // what the index counts against the bound
    // Absolute time of stream time 0 (UTC, seconds since the Unix epoch), for clients that ask
    // by calendar time: a frame of a track fed is at dateUtc + its stream time. With the file's DateUTC (hasDate), that date plus
    // the main track's first block time; without, the file's modification time less the main
    // track's last stream time, since a recording ends when it is last written (NaN when the
    // file has no modification time).
    double dateUtc = 0.0;
    bool hasDate = false;

    const mkv::Track &track(uint16_t number) const { return mkv.rows[number]; }
    const video_mkv_frame &frame(uint16_t number, uint32_t i) const { return mkv.rows[number].frames[i]; }
    uint32_t frames(uint16_t number) const { return static_cast<uint32_t>(mkv.rows[number].frames.size()); }
};

// Indexes the Matroska file at the file's start, within maxBytes: null (logged, with shown as
// the file's name) for a file that is not one, has no H.264, H.265 or AAC track to play, or
// whose index would pass the bound.
std::shared_ptr<const FileIndex> indexFile(FILE *file, const std::string &shown, uint64_t maxBytes = kIndexLimit);

// Whether the file ix indexes has grown past what ix covers (one fstat).
bool fileGrew(const FileIndex &ix, FILE *file);

// The index of the file old indexes, grown since: old itself when the file did not grow; else
// a new index, within maxBytes, whose frames of every track begin with old's, unchanged, and
// go on with those written since. The file is read on from the cluster old stopped in, not
// from its start. Keys, times, side tracks and dateUtc are made as indexFile makes them of the
// whole file, so the old frames' times change only where old saw too little of the file for
// its origin or its frame rate (its first group of pictures, or the first frames of a track
// without DefaultDuration). Null (logged, with shown as the file's name) when the file shrank,
// what was written since is not Matroska, or the index would pass the bound.
std::shared_ptr<const FileIndex> extendIndex(const std::shared_ptr<const FileIndex> &old, FILE *file,
                                             const std::string &shown, uint64_t maxBytes = kIndexLimit);

// Largest access unit read into memory (far above any picture a camera records).
inline constexpr uint64_t kMaxFrameBytes = 64u << 20;

// Bytes the object of frame index of a track (of ix, main or side) holds at most: a video
// frame's Annex B with the key data in front (withKeyData; exact for 4-byte NAL lengths), an
// AAC frame with its ADTS header.
uint64_t frameBytes(const FileIndex &ix, uint16_t track, uint32_t index, bool withKeyData);

// Frame index of a track read from file (the file ix indexes) as the object the streamer hands
// out: video as a video_h264_object of the track's codec (videoCodec) holding the Annex B,
// with the key data in front and key-frame code 3 with withKeyData, else code 0; audio as an
// audio_aac_object holding an ADTS frame. frameIndex, the arrival time now, the track's frame
// rate and picture size and the frame's stream time are the object's fields, its reserved
// word the track's position in the file (number - 1, five bits). Null (logged) for a frame
// that cannot be read.
kx_Object *readFrame(const FileIndex &ix, FILE *file, uint16_t track, uint32_t index, bool withKeyData,
                     uint32_t frameIndex, double now);

// The indexes of the files the streamer's clients play (one thread's).
class IndexCache {
public:
    // The index of the open file: the one in use or kept for the same file unchanged, else a
    // new one (null as indexFile).
    std::shared_ptr<const FileIndex> get(FILE *file, const std::string &shown, double now);
    // Lets go of kept indexes whose time is over.
    void expire(double now);
    // Indexes the cache holds on to now (those kept for later).
    size_t kept() const { return kept_.size(); }

private:
    struct Identity {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        struct timespec mtime = {};
        bool sameFile(const Identity &o) const { return dev == o.dev && ino == o.ino; }
        bool unchanged(const Identity &o) const {
            return sameFile(o) && size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
        }
    };
    struct Entry {
        Identity id;
        std::weak_ptr<const FileIndex> index;
    };
    struct Kept {
        std::shared_ptr<const FileIndex> index;
        double until;
    };
    void keep(const std::shared_ptr<const FileIndex> &index, double now);

    std::vector<Entry> entries_;  // files indexed, while a client or the keep list holds the index
    std::vector<Kept> kept_;      // oldest first
};

}  // namespace kx::filestream
