// Matroska writer over the caller's open file.
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "container/mkv_writer_layout.hpp"
#include "core/log.hpp"
#include "kx/mkv_writer.h"

namespace w = kx::mkvw;

namespace {

// Per-track state kept beside the copy of the caller's description. frames drives the timestamps
// of video and audio blocks, so it must only grow when a block really reached the file.
struct Track {
    video_mkv_writer_track entry{};
    w::Bytes codecPrivate;
    // Inserted after any H.265 access-unit delimiter into key frames that carry no SPS of their
    // own.
    w::Bytes parameterSets;  // SPS and PPS (H.265: VPS too) with 4-byte lengths, for key frames without them
    // Also the track's clock: a video block's time is frames/frameRate seconds, and an audio
    // block's is frames*1024/sampleRate.
    uint64_t frames = 0;     // blocks written
    // Compared with frameRate in placeBlock, so a main-track key frame starts a new cluster once
    // about one second of blocks has gone into the open one.
    uint64_t inCluster = 0;  // blocks in the open cluster
    // In milliseconds; finish writes the largest value over all tracks as the Duration.
    double endMs = 0;        // end of the last block
};

}  // namespace

// Writer state shared by every call. end mirrors the stream position by counting the bytes put
// writes, so patch must restore it after each write-back.
struct video_mkv_writer {
    FILE *file = nullptr;
    std::vector<Track> tracks;  // tracks[0] is track 1
    // The first video track that describe accepts; cue points refer to it, and only its blocks
    // decide cluster starts and key flags.
    uint8_t main = 0;           // main video track, 0 when none
    // Numbers of video, audio and subtitle tracks accepted, in that order; they appear in the
    // creation records and in video_mkv_writer_out.
    uint8_t counts[3] = {0, 0, 0};
    uint64_t base = 0;          // file offset of the EBML header
    uint64_t end = 0;           // file offset of the next write
    bool clusterOpen = false;
    uint64_t clusterStart = 0;  // file offset of the open cluster
    uint64_t clusterTime = 0;   // ms
    bool clusterKey = false;    // the open cluster's first main-track block is a key frame
    bool clusterHasMain = false;
    // One entry per closed cluster whose first main-track block was a key frame. finish writes
    // them out as the Cues.
    std::vector<w::Cue> cues;
    // Reused for each H.264/H.265 frame after conversion to length-prefixed units, so its capacity
    // carries over between calls.
    w::Bytes scratch;
    // Once set, trackOf turns away every save call and finish returns VIDEO_MKV_ERROR_WRITE
    // without writing.
    bool broken = false;        // a write failed: the file is incomplete
    // The call in progress, for its records: the public function, track, key-frame flag, length.
    struct {
        // Starts as the creation function's name, so records written during create carry it. Each
        // save call replaces it.
        const char *label = "video_mkv_new_for_file_save__IO";
        uint8_t track = 0;
        uint8_t key = 0;
        uint32_t length = 0;
    } call;
};

namespace {

// The FILE pointer's value serves only as an identifier in records.
unsigned long long fileHandle(const video_mkv_writer *m) { return (unsigned long long)(uintptr_t)m->file; }

// Callers clear errno before the library call, so 0 here means the call set none and the fallback
// code is reported instead.
int errnoOr(int fallback) { return errno ? errno : fallback; }

// Prints the writer summary line after a failure, so the record is followed by the track setup and
// byte count.
void state(const video_mkv_writer *m) {
    video_mkv_writer_out(m, stdout);
    fputs("\n", stdout);
    fflush(stdout);
}

// Records of the writer's helpers carry the name of the public function they work for.
#define MKV_LOGE(m, fmt, ...) KX_LOG_ERROR_AT(5, __LINE__, (m)->call.label, fmt __VA_OPT__(, ) __VA_ARGS__)
// The block records of the save call in progress end in "(track,key,length,file),".
#define MKV_CALL(m) (m)->call.track, (m)->call.key, int((m)->call.length), fileHandle(m)

// Every failed write or seek passes through here. It marks the file incomplete, which blocks later
// save calls.
int writeFailed(video_mkv_writer *m) {
    state(m);
    m->broken = true;
    return VIDEO_MKV_ERROR_WRITE;
}

// Appends at the end of the file; a block's head fails with its own record.
int put(video_mkv_writer *m, const void *p, size_t n, bool blockHead = false) {
    errno = 0;
    // A short fwrite counts as a failure even when errno stays 0; errnoOr then reports EIO.
    if (n != 0 && fwrite(p, 1, n, m->file) != n) {
        if (blockHead)
            MKV_LOGE(m, "Write head error:\"%s\",(%hhu,%hhu,%u,%llx),", kx::errtext(errnoOr(EIO)), m->call.track,
                     m->call.key, m->call.length, fileHandle(m));
        else
            MKV_LOGE(m, "Write data error:\"%s\",(%hhu,%hhu,%d,%llx),", kx::errtext(errnoOr(EIO)), MKV_CALL(m));
        return writeFailed(m);
    }
    m->end += n;
    return 1;
}

// Returns 1 on success, VIDEO_MKV_ERROR_WRITE when the flush fails, and VIDEO_MKV_ERROR_SEEK when
// fseeko fails.
int seekTo(video_mkv_writer *m, uint64_t at) {
    // What the stream still buffers goes out first, so a failed write is told from a failed seek.
    errno = 0;
    if (fflush(m->file) != 0) {
        MKV_LOGE(m, "Write data error:\"%s\",(%hhu,%hhu,%d,%llx),", kx::errtext(errnoOr(EIO)), MKV_CALL(m));
        return writeFailed(m);
    }
    if (fseeko(m->file, off_t(at), SEEK_SET) != 0) {
        MKV_LOGE(m, "Fseek error:\"%s\",(%hhu,%hhu,%d,%llx),", kx::errtext(errnoOr(EINVAL)), MKV_CALL(m));
        // Called for its record and for the broken flag; its return value is replaced by the seek
        // error.
        writeFailed(m);
        return VIDEO_MKV_ERROR_SEEK;
    }
    return 1;
}

// Writes n bytes at an earlier position and comes back to the end.
int patch(video_mkv_writer *m, uint64_t at, const uint8_t *p, size_t n) {
    // Used for the size and position fields written as placeholders earlier. For example, with end
    // 1000, patching 5 bytes at 100 lets put move end to 105; end is then reset to 1000 and the
    // stream is sought back to 1000.
    int rv = seekTo(m, at);
    if (rv != 1) return rv;
    const uint64_t end = m->end;
    // put adds n to end, so end is pointed at the patch position for the write and restored
    // afterwards, keeping later appends counted from the true end.
    m->end = at;
    rv = put(m, p, n);
    m->end = end;
    if (rv != 1) return rv;
    return seekTo(m, end);
}

// The cluster is written with a 5-byte size placeholder, and its real size is known only now. If
// the patch fails, the cluster stays open and gets no cue.
int closeCluster(video_mkv_writer *m) {
    if (!m->clusterOpen) return 1;
    uint8_t size[5];
    w::clusterSize(m->end - m->clusterStart - w::kClusterHeadSize, size);
    int rv = patch(m, m->clusterStart + w::kClusterSizeAt, size, sizeof size);
    if (rv != 1) return rv;
    // A cue's cluster position counts from the start of the Segment's data, not from the start of
    // the file.
    if (m->clusterKey) m->cues.push_back({m->clusterTime, m->clusterStart - (m->base + w::kSegmentDataAt)});
    m->clusterOpen = false;
    return 1;
}

// Any open cluster is closed first, so each cluster's size and cue are settled before the next one
// begins. The per-track counters restart for the new cluster.
int openCluster(video_mkv_writer *m, uint64_t timeMs) {
    int rv = closeCluster(m);
    if (rv != 1) return rv;
    const w::Bytes head = w::clusterHead(timeMs);
    const uint64_t at = m->end;
    rv = put(m, head.data(), head.size());
    if (rv != 1) return rv;
    m->clusterOpen = true;
    m->clusterStart = at;
    m->clusterTime = timeMs;
    m->clusterKey = false;
    m->clusterHasMain = false;
    for (Track &t : m->tracks) t.inCluster = 0;
    return 1;
}

// Opens a cluster where the block at timeMs needs one and gives the block's relative time.
int placeBlock(video_mkv_writer *m, uint8_t track, uint64_t timeMs, bool key, uint64_t blockBytes, int16_t *rel) {
    const bool mainBlock = track == m->main;
    bool open = !m->clusterOpen;
    if (!open && mainBlock && key && m->tracks[track - 1].inCluster >= double(m->tracks[track - 1].entry.frameRate))
        open = true;
    // A block's time relative to its cluster is a signed 16-bit number of milliseconds.
    if (!open && int64_t(timeMs) - int64_t(m->clusterTime) > 32767) open = true;
    if (!open && m->end - m->clusterStart + blockBytes > w::kMaxClusterSize) open = true;
    if (open) {
        int rv = openCluster(m, timeMs);
        if (rv != 1) return rv;
    }
    // Can be negative when another track's block, such as a subtitle, lies before the cluster's
    // time. Anything below -32768 cannot be stored and is rejected without writing.
    const int64_t r = int64_t(timeMs) - int64_t(m->clusterTime);
    if (r < -32768) {
        MKV_LOGE(m, "Block time %llu ms lies before its cluster (%llu ms),(%hhu,%llx),", (unsigned long long)timeMs,
                 (unsigned long long)m->clusterTime, track, fileHandle(m));
        return VIDEO_MKV_ERROR_TIME;
    }
    // Only the first main-track block of a cluster decides whether the cluster gets a cue.
    if (mainBlock && !m->clusterHasMain) {
        m->clusterHasMain = true;
        m->clusterKey = key;
    }
    *rel = int16_t(r);
    return 1;
}

// Writes one SimpleBlock. zeros adds up to 4 zero bytes of padding after the payload, and the size
// in the head already counts them.
int writeBlock(video_mkv_writer *m, uint8_t track, uint64_t timeMs, bool key, const uint8_t *payload, size_t n,
               size_t zeros) {
    int16_t rel = 0;
    // The 16 bytes are room for the block's own head in the cluster-size check.
    int rv = placeBlock(m, track, timeMs, key, n + zeros + 16, &rel);
    if (rv != 1) return rv;
    static const uint8_t kZeros[4] = {0, 0, 0, 0};
    // 0x80 in the flags byte marks a key frame.
    const w::Bytes head = w::simpleBlockHead(track, rel, key ? 0x80 : 0, n + zeros);
    // The head, payload and padding are written in that order; the first failure's code is
    // returned. The frame counters move only after all three succeed, so a failed block never
    // shifts later timestamps.
    if ((rv = put(m, head.data(), head.size(), true)) != 1 || (rv = put(m, payload, n)) != 1 ||
        (rv = put(m, kZeros, zeros)) != 1)
        return rv;
    Track &t = m->tracks[track - 1];
    ++t.frames;
    ++t.inCluster;
    return 1;
}

// The track a save call names, when it exists and the file is still whole.
Track *trackOf(video_mkv_writer *m, uint8_t track, uint8_t type, const char *label) {
    if (m == nullptr || track == 0 || track > m->tracks.size()) {
        KX_LOG_ERROR_AT(5, __LINE__, label, "Invalid track(=%hhu,%hhu).", track, type);
        return nullptr;
    }
    if (m->broken) {
        MKV_LOGE(m, "The file is incomplete after a failed write,(%hhu,%llx),", track, fileHandle(m));
        return nullptr;
    }
    return &m->tracks[track - 1];
}

// Reads the little-endian 4-byte length at the start of a configuration block handed in by the
// caller.
uint32_t blockLength(const uint8_t *block) {
    return uint32_t(block[0]) | uint32_t(block[1]) << 8 | uint32_t(block[2]) << 16 | uint32_t(block[3]) << 24;
}

// The creation records end in ",trackCount,videoTracks,audioTracks,subtitleTracks,file" (the
// tracks counted so far).
#define MKV_TRACKS(m) (unsigned char)(m)->tracks.size(), (m)->counts[0], (m)->counts[1], (m)->counts[2], fileHandle(m)

// Checks a track and fills its Tracks entry.
bool describe(video_mkv_writer *m, uint8_t number, const video_mkv_writer_track &s, w::TrackEntry *entry, Track *t) {
    entry->number = number;
    entry->type = s.type;
    t->entry = s;
    if (s.type == VIDEO_MKV_TRACK_VIDEO) {
        // The rate must be positive, finite and at most 1e9 frames per second, so the default
        // duration is at least 1 ns. A NaN fails the first test.
        if (!(s.frameRate > 0) || !isfinite(s.frameRate) || 1e9 / s.frameRate < 1) {
            MKV_LOGE(m, "Invalid frameRate(=%f).", double(s.frameRate));
            return false;
        }
        entry->width = s.width;
        entry->height = s.height;
        // For example, 25 fps gives 40000000 ns, and 29.97 fps gives llround(33366700.03) =
        // 33366700 ns.
        entry->defaultDurationNs = uint64_t(llround(1e9 / double(s.frameRate)));
        if (s.codec == VIDEO_MKV_CODEC_H264 && s.codecPrivate != nullptr && s.width && s.height) {
            entry->codecId = "V_MPEG4/ISO/AVC";
            // The configuration begins 5 bytes into the caller's block, after the 4-byte length
            // and one more byte. A block starting 0x10,0,0,0 yields 16 bytes from offset 5.
            entry->codecPrivate.assign(s.codecPrivate + 5, s.codecPrivate + 5 + blockLength(s.codecPrivate));
            // The SPS and PPS are copied out of the record with 4-byte lengths, so key frames
            // without them can be completed later.
            if (!w::parameterSetsOf(entry->codecPrivate, &t->parameterSets)) {
                MKV_LOGE(m, "Invalid AVC configuration(len=%zu),%hhu.", entry->codecPrivate.size(), number);
                return false;
            }
        } else if (s.codec == VIDEO_MKV_CODEC_H265 && s.codecPrivate != nullptr && s.width && s.height) {
            entry->codecId = "V_MPEGH/ISO/HEVC";
            entry->codecPrivate.assign(s.codecPrivate + 5, s.codecPrivate + 5 + blockLength(s.codecPrivate));
            if (!w::hevcParameterSetsOf(entry->codecPrivate, &t->parameterSets)) {
                MKV_LOGE(m, "Invalid HEVC configuration(len=%zu),%hhu.", entry->codecPrivate.size(), number);
                return false;
            }
            // The samples are written with 4-byte lengths, whatever the record came with.
            entry->codecPrivate[21] |= 3;
        } else if (s.codec == VIDEO_MKV_CODEC_MJPEG && s.width && s.height) {
            entry->codecId = "V_MS/VFW/FOURCC";
            // The bitmap header describes the pictures' real size.
        entry->codecPrivate = w::bitmapHeader(s.width, s.height);
        } else {
            MKV_LOGE(m, "Invalid encodeType(=%hhu,%u,%u,%hhu,%f),%#hhx,%hhu,%hhu,%hhu,%hhu,%hhu,%#llx.", s.codec,
                     s.width, s.height, (unsigned char)(s.codecPrivate != nullptr), double(s.frameRate), s.type, number,
                     MKV_TRACKS(m));
            return false;
        }
        // Only the first accepted video track becomes the main track; later video tracks never
        // open clusters or get cues.
        if (m->main == 0) m->main = number;
        ++m->counts[0];
    } else if (s.type == VIDEO_MKV_TRACK_AUDIO) {
        // AAC only, 7350 to 96000 Hz, and 1 to 7 channels.
        if (s.codec != VIDEO_MKV_CODEC_AAC || s.sampleRate < 7350 || s.sampleRate > 96000 || s.channels < 1 ||
            s.channels > 7) {
            // An audio track's channels and sample rate stand where a picture's size would.
            MKV_LOGE(m, "Invalid encodeType(=%hhu,%u,%u,%hhu,%f),%#hhx,%hhu,%hhu,%hhu,%hhu,%hhu,%#llx.", s.codec,
                     unsigned{s.channels}, s.sampleRate, (unsigned char)(s.codecPrivate != nullptr),
                     double(s.frameRate), s.type, number, MKV_TRACKS(m));
            return false;
        }
        entry->codecId = "A_AAC";
        entry->sampleRate = float(s.sampleRate);
        entry->channels = s.channels;
        unsigned char made[7];
        const unsigned char *block = s.codecPrivate;
        // Without a caller block, a configuration is built from the channels and sample rate into
        // made, in the same layout as a caller's block, so the same offset-5 copy applies.
        if (block == nullptr && video_mkv_codecPrivate_aac_get_byParameter(made, 2, s.channels, s.sampleRate) == 1)
            block = made;
        if (block != nullptr) entry->codecPrivate.assign(block + 5, block + 5 + blockLength(block));
        // Also catches the case where no configuration block could be found or built, since
        // codecPrivate then stays empty.
        if (entry->codecPrivate.size() < 2) {
            MKV_LOGE(m, "Invalid AudioSpecificConfig(len=%zu),%hhu.", entry->codecPrivate.size(), number);
            return false;
        }
        ++m->counts[1];
    } else if (s.type == VIDEO_MKV_TRACK_SUBTITLE && s.codec == VIDEO_MKV_CODEC_SSA) {
        entry->codecId = "S_TEXT/SSA";
        const std::string text =
            w::ssaHeader(s.width, s.height, s.fontName ? s.fontName : "Arial", s.fontSize ? s.fontSize : 20);
        entry->codecPrivate.assign(text.begin(), text.end());
        ++m->counts[2];
    } else {
        MKV_LOGE(m, "Invalid type(=%#hhx,%#hhx,%hhu),%hhu,%hhu,%hhu,%hhu,%#llx.", s.type, s.codec, number,
                 MKV_TRACKS(m));
        return false;
    }
    // Kept with the track, and the caller's pointers are cleared from the copied entry.
    t->codecPrivate = entry->codecPrivate;
    // The caller's blocks and texts are copied; nothing keeps pointing at them.
    t->entry.codecPrivate = nullptr;
    t->entry.fontName = nullptr;
    return true;
}

// Writes all of b at the end of the file; false with errno set when that fails.
bool putCreated(video_mkv_writer *m, const w::Bytes &b) {
    errno = 0;
    if (fwrite(b.data(), 1, b.size(), m->file) != b.size()) {
        errno = errnoOr(EIO);
        return false;
    }
    m->end += b.size();
    return true;
}

// Checks arguments, describes every track, then writes the fixed head and the Tracks element at
// the stream's current position. On any failure the writer is deleted and nullptr returned; the
// FILE is never closed here, since the writer declares no destructor that would close it.
video_mkv_writer *create(FILE *file, uint8_t trackCount, const video_mkv_writer_track *tracks) {
    auto *m = new video_mkv_writer;
    m->file = file;
    // Sized before the checks, so the failure record shows the requested track count.
    m->tracks.resize(trackCount);
    // A track number is written as a one-byte size field, 0x80|track, where 127 would give the
    // all-ones value; 126 is therefore the largest track count allowed.
    if (file == nullptr || tracks == nullptr || trackCount == 0 || trackCount > 126) {
        MKV_LOGE(m, "Invalid type(=%#hhx,%#hhx,%hhu),%hhu,%hhu,%hhu,%hhu,%#llx.", (unsigned char)0, (unsigned char)0,
                 (unsigned char)0, MKV_TRACKS(m));
        delete m;
        return nullptr;
    }
    std::vector<w::TrackEntry> specs(trackCount);
    for (uint8_t i = 0; i < trackCount; ++i) {
        if (!describe(m, uint8_t(i + 1), tracks[i], &specs[i], &m->tracks[i])) {
            delete m;
            return nullptr;
        }
    }
    errno = 0;
    // Writing starts wherever the stream already stands. base records that position, and every
    // later patch offset is taken from it.
    const off_t at = ftello(file);
    m->base = m->end = uint64_t(at < 0 ? 0 : at);
    const w::Bytes entries = w::tracks(specs);
    // The Tracks element is written in two parts, its ID and size and then its content, so each
    // failure gets its own record.
    const size_t entriesAt = w::elementHeadSize(entries);
    if (at < 0 || !putCreated(m, w::head())) {
        MKV_LOGE(m, "Write head error:\"%s\",%hhu,%hhu,%hhu,%hhu,%#llx.", kx::errtext(errnoOr(EINVAL)), MKV_TRACKS(m));
    } else if (!putCreated(m, w::Bytes(entries.begin(), entries.begin() + entriesAt))) {
        MKV_LOGE(m, "Write tracks head error:\"%s\",%hhu,%hhu,%hhu,%hhu,%#llx.", kx::errtext(errno), MKV_TRACKS(m));
    } else if (!putCreated(m, w::Bytes(entries.begin() + entriesAt, entries.end()))) {
        MKV_LOGE(m, "Write tracks failed,%hhu,%hhu,%hhu,%hhu,%#llx.", MKV_TRACKS(m));
    } else {
        return m;
    }
    state(m);
    delete m;
    return nullptr;
}

// 0 when no block has been written to any track.
double endOfRecording(const video_mkv_writer *m) {
    double end = 0;
    for (const Track &t : m->tracks) end = t.endMs > end ? t.endMs : end;
    return end;
}

}  // namespace

extern "C" {

// C entry point. Allocation failure anywhere in create is caught here and turned into nullptr.
video_mkv_writer *video_mkv_new_for_file_save__IO(FILE *file, uint8_t trackCount,
                                                  const video_mkv_writer_track *tracks) {
    try {
        return create(file, trackCount, tracks);
    } catch (const std::bad_alloc &) {
        KX_LOGE("Malloc error:\"%s\".", kx::errtext(ENOMEM));
        return nullptr;
    }
}

// *length is read as the frame's size. For MJPEG it is replaced by the padded size that was
// actually written.
int video_mkv_file_save_frame(video_mkv_writer *m, uint8_t track, signed char isKeyFrame, uint32_t *length,
                              const void *data) {
    Track *t = trackOf(m, track, VIDEO_MKV_TRACK_VIDEO, __func__);
    if (t == nullptr) return VIDEO_MKV_ERROR_INVALID;
    m->call = {__func__, track, (uint8_t)isKeyFrame, length ? *length : 0u};
    if (t->entry.type != VIDEO_MKV_TRACK_VIDEO) {
        KX_LOGE("Error encodeType(=%hhu),(%hhu,%hhu,%d,%llx),", t->entry.codec, MKV_CALL(m));
        return VIDEO_MKV_ERROR_INVALID;
    }
    if (length == nullptr || *length == 0 || data == nullptr) {
        KX_LOGE("Error len(=%llu),(%hhu,%hhu,%d,%llx),", (unsigned long long)m->call.length, MKV_CALL(m));
        return VIDEO_MKV_ERROR_INVALID;
    }
    // Only a positive isKeyFrame counts as a key frame.
    const bool key = isKeyFrame > 0;
    // The time comes from the count of blocks already written, not from any time the caller holds.
    // At 25 fps the 51st frame (frames 50) is placed at 2000 ms.
    const uint64_t timeMs = uint64_t(llround(double(t->frames) * 1000.0 / double(t->entry.frameRate)));
    try {
        int rv;
        if (t->entry.codec == VIDEO_MKV_CODEC_MJPEG) {
            // Padding to a multiple of 4 is zero bytes of ours, never bytes past the caller's data.
            const uint32_t padded = uint32_t((uint64_t(*length) + 3) & ~uint64_t(3));
            if (padded < *length) {
                KX_LOGE("Error len(=%llu),(%hhu,%hhu,%d,%llx),", (unsigned long long)*length, MKV_CALL(m));
                return VIDEO_MKV_ERROR_INVALID;
            }
            rv = writeBlock(m, track, timeMs, key, static_cast<const uint8_t *>(data), *length, padded - *length);
            if (rv == 1) *length = padded;
        } else {
            m->scratch.clear();
            const auto *p = static_cast<const uint8_t *>(data);
            bool hasSps = false;
            // Start-code units are rewritten as 4-byte-length units into scratch; a frame with no
            // unit is rejected.
            if (!w::lengthPrefixed(p, *length, &m->scratch)) {
                KX_LOGE("Error data(%llu,%#x),(%hhu,%hhu,%d,%llx),", (unsigned long long)*length, unsigned{p[0]},
                        MKV_CALL(m));
                return VIDEO_MKV_ERROR_INVALID;
            }
            const bool hevc = t->entry.codec == VIDEO_MKV_CODEC_H265;
            size_t delimiter = 0;  // H.265: a leading access-unit delimiter, with its length
            // The loop stops before any unit whose type byte would lie past the buffer. Each
            // unit's 4-byte length is read to find the next one.
            for (size_t at = 0; at + 4 < m->scratch.size();) {
                const size_t n = size_t(m->scratch[at]) << 24 | size_t(m->scratch[at + 1]) << 16 |
                                 size_t(m->scratch[at + 2]) << 8 | m->scratch[at + 3];
                const uint8_t head = m->scratch[at + 4];
                // H.265 type 35 is an access-unit delimiter, remembered only when it is the first
                // unit.
                if (hevc && at == 0 && ((head >> 1) & 0x3F) == 35) delimiter = 4 + n;
                // The frame already has its SPS if any unit is H.265 type 33 or H.264 type 7.
                hasSps = hasSps || (hevc ? ((head >> 1) & 0x3F) == 33 : (head & 31) == 7);
                at += 4 + n;
            }
            // An H.265 access-unit delimiter stays the first unit: the parameter sets go behind it.
            if (key && !hasSps)
                m->scratch.insert(m->scratch.begin() + long(delimiter), t->parameterSets.begin(),
                                  t->parameterSets.end());
            rv = writeBlock(m, track, timeMs, key, m->scratch.data(), m->scratch.size(), 0);
        }
        // frames was incremented by writeBlock, so this is the end of the frame just written; at
        // 25 fps the first frame ends at 40 ms.
        if (rv == 1) t->endMs = double(t->frames) * 1000.0 / double(t->entry.frameRate);
        return rv;
    } catch (const std::bad_alloc &) {
        KX_LOGE("Malloc error:\"%s\".", kx::errtext(ENOMEM));
        return VIDEO_MKV_ERROR_WRITE;
    }
}

int video_mkv_file_save_audio(video_mkv_writer *m, uint8_t track, uint32_t length, const void *data) {
    Track *t = trackOf(m, track, VIDEO_MKV_TRACK_AUDIO, __func__);
    if (t == nullptr) return VIDEO_MKV_ERROR_INVALID;
    m->call = {__func__, track, 1, length};
    if (t->entry.type != VIDEO_MKV_TRACK_AUDIO) {
        KX_LOGE("Error encodeType(=%hhu),(%hhu,%llx),", t->entry.codec, track, fileHandle(m));
        return VIDEO_MKV_ERROR_INVALID;
    }
    if (length == 0 || data == nullptr) {
        KX_LOGE("Error len(=%u),(%hhu,%llx),", length, track, fileHandle(m));
        return VIDEO_MKV_ERROR_INVALID;
    }
    const double rate = double(t->entry.sampleRate);
    // Each AAC block is taken as 1024 samples. At 48000 Hz, the third block (frames 2) gets
    // llround(42.67) = 43 ms.
    const uint64_t timeMs = uint64_t(llround(double(t->frames) * 1024000.0 / rate));
    try {
        // Every audio block is written as a key frame.
        int rv = writeBlock(m, track, timeMs, true, static_cast<const uint8_t *>(data), length, 0);
        if (rv == 1) t->endMs = double(t->frames) * 1024000.0 / rate;
        return rv;
    } catch (const std::bad_alloc &) {
        return VIDEO_MKV_ERROR_WRITE;
    }
}

int video_mkv_file_save_subtitle(video_mkv_writer *m, uint8_t track, double startSeconds, double durationSeconds,
                                 uint32_t length, const char *text) {
    Track *t = trackOf(m, track, VIDEO_MKV_TRACK_SUBTITLE, __func__);
    if (t == nullptr) return VIDEO_MKV_ERROR_INVALID;
    m->call = {__func__, track, 0, length};
    if (t->entry.type != VIDEO_MKV_TRACK_SUBTITLE) {
        KX_LOGE("Error encodeType(=%hhu),(%hhu,%f,%f,%llx),", t->entry.codec, track, startSeconds, durationSeconds,
                fileHandle(m));
        return VIDEO_MKV_ERROR_INVALID;
    }
    // The 1e9-second ceiling keeps the millisecond values well inside what llround can return. A
    // NaN fails the >= 0 tests.
    if (text == nullptr || length == 0 || !(startSeconds >= 0) || !(durationSeconds >= 0) || startSeconds > 1e9 ||
        durationSeconds > 1e9) {
        KX_LOGE("Error len(=%u),(%hhu,%f,%f,%llx),", length, track, startSeconds, durationSeconds, fileHandle(m));
        return VIDEO_MKV_ERROR_INVALID;
    }
    try {
        const uint64_t timeMs = uint64_t(llround(startSeconds * 1000)), durationMs = uint64_t(llround(durationSeconds * 1000));
        int16_t rel = 0;
        // The 32 bytes are room for the BlockGroup's own heads in the cluster-size check.
        int rv = placeBlock(m, track, timeMs, false, uint64_t(length) + 32, &rel);
        if (rv != 1) return rv;
        // A BlockGroup is used instead of a SimpleBlock because it can carry the duration.
        const w::Bytes group = w::blockGroup(track, rel, durationMs, reinterpret_cast<const uint8_t *>(text), length);
        if ((rv = put(m, group.data(), group.size())) != 1) return rv;
        ++t->frames;
        ++t->inCluster;
        // Subtitles can overlap or arrive out of order, so endMs only ever moves forward.
        const double end = double(timeMs + durationMs);
        if (end > t->endMs) t->endMs = end;
        return 1;
    } catch (const std::bad_alloc &) {
        return VIDEO_MKV_ERROR_WRITE;
    }
}

// Closes the last cluster, appends the Cues, then writes back the Segment size, the Cues position
// and the Duration, and flushes. Each step runs only if the previous ones returned 1.
int video_mkv_file_save_finish(video_mkv_writer *m) {
    if (m == nullptr) return VIDEO_MKV_ERROR_INVALID;
    if (m->broken) {
        KX_LOGE("Save index failed,%#llx.", fileHandle(m));
        return VIDEO_MKV_ERROR_WRITE;
    }
    m->call = {__func__, 0, 0, 0};
    try {
        int rv = closeCluster(m);
        const uint64_t segmentData = m->base + w::kSegmentDataAt;
        // Taken before the Cues are appended, relative to the Segment's data as the SeekHead
        // requires.
        const uint64_t cuesAt = m->end - segmentData;
        // Cue points refer to the main track, or to track 1 when there is no video track.
        w::Bytes cues = w::cues(m->cues, m->main ? m->main : 1);
        if (rv == 1) rv = put(m, cues.data(), cues.size());
        // 0x01 as the first byte marks an 8-byte size field, which leaves 7 bytes for the value.
        // The cue position also fills 7 bytes.
        uint8_t segSize[8] = {0x01}, cuePos[7];
        w::putBig(segSize + 1, m->end - segmentData, 7);
        w::putBig(cuePos, cuesAt, 7);
        // The duration is stored as a big-endian 32-bit float in milliseconds.
        const float durationMs = float(endOfRecording(m));
        uint32_t u;
        memcpy(&u, &durationMs, 4);
        uint8_t duration[4];
        w::putBig(duration, u, 4);
        if (rv == 1) rv = patch(m, m->base + w::kSegmentSizeAt, segSize, sizeof segSize);
        if (rv == 1) rv = patch(m, m->base + w::kCuesPositionAt, cuePos, sizeof cuePos);
        if (rv == 1) rv = patch(m, m->base + w::kDurationAt, duration, sizeof duration);
        // Without this flush, a failure to write the last buffered bytes would go unreported.
        if (rv == 1 && fflush(m->file) != 0) {
            KX_LOGE("Write data error:\"%s\",(%hhu,%hhu,%d,%llx),", kx::errtext(errnoOr(EIO)), MKV_CALL(m));
            rv = writeFailed(m);
        }
        if (rv != 1) KX_LOGE("Save index failed,%#llx.", fileHandle(m));
        return rv;
    } catch (const std::bad_alloc &) {
        return VIDEO_MKV_ERROR_WRITE;
    }
}

// Frees the writer only. It neither finishes the file nor closes the FILE.
void video_mkv_writer_delete__OI(video_mkv_writer *m) { delete m; }

// Prints one summary line: the main video track's width, height, codec and rate (zeros when there
// is none), then the bytes written since base, the three track counts and the file identifier.
void video_mkv_writer_out(const video_mkv_writer *m, FILE *stream) {
    if (m == nullptr || stream == nullptr) return;
    const video_mkv_writer_track *v = m->main ? &m->tracks[m->main - 1].entry : nullptr;
    fprintf(stream, "%u,%u,%hhu,%f,%llu,(%hhu,%hhu,%hhu),%#llx", v ? v->width : 0u, v ? v->height : 0u,
            v ? v->codec : (unsigned char)0, v ? double(v->frameRate) : 0.0,
            (unsigned long long)(m->end - m->base), m->counts[0], m->counts[1], m->counts[2], fileHandle(m));
}

}  // extern "C"
