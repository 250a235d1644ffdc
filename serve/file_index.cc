// File indexes of the file streamer: built once per file within the memory bound, shared by
// the clients of the file, kept a while after the last one left.
#include "serve/file_index.hpp"

#include <errno.h>
#include <math.h>
#include <sys/stat.h>

#include <algorithm>
#include <new>

#include "core/log.hpp"
#include "kx/aac.h"
#include "kx/h264.h"

namespace kx::filestream {

namespace {

// Tracks the server carries (bits 0-4 of the object's first word).
constexpr uint16_t kMaxTrackNumber = 32;

// Stream times of one track's frames, by frame index: block times less the origin, on the
// track's frame grid where the block times (rounded to whole ticks by the muxer) lie within
// a tick of it, and never below 0. Video frames lie on the grid of the frame rate counted
// from the origin; audio frames follow each other by their duration from the last frame
// that lay off the grid (a gap restarts the count there).
std::vector<double> streamTimes(const mkv::Track &t, double origin, double tick) {
    const size_t n = t.frames.size();
    std::vector<double> out(n);
    const double period = t.frameRate > 0.0f ? 1.0 / static_cast<double>(t.frameRate) : 0.0;
    const double slack = tick + 1e-9;
    const bool grid = period > 0.0 && isfinite(tick) && tick >= 0.0 && slack < period / 4;
    double anchor = 0.0;
    size_t anchorIndex = 0;
    for (size_t i = 0; i < n; ++i) {
        double time = t.frames[i].time - origin;
        if (grid && t.type == VIDEO_MKV_TRACK_VIDEO) {
            double on = nearbyint(time / period) * period;
            if (fabs(time - on) <= slack) time = on;
        } else if (grid) {
            double on = anchor + static_cast<double>(i - anchorIndex) * period;
            if (i > 0 && fabs(time - on) <= slack) {
                time = on;
            } else {
                anchor = time;
                anchorIndex = i;
            }
        }
        out[i] = time > 0.0 ? time : 0.0;
    }
    return out;
}

// The main track's origin: the earliest block time of its first group of pictures (with
// B-frames the first frame in file order need not be the first shown) or its first frame.
double originOf(const mkv::Track &t, bool video) {
    const size_t n = t.frames.size();
    double origin = n > 0 ? t.frames[0].time : 0.0;
    for (size_t i = 1; video && i < n && !(t.frames[i].flags & VIDEO_MKV_FRAME_KEY); ++i)
        origin = std::min(origin, t.frames[i].time);
    return isfinite(origin) ? origin : 0.0;
}

mkv::Limits limitsFor(uint64_t maxBytes) {
    mkv::Limits limits;
    limits.maxFrames = std::min<uint64_t>(limits.maxFrames, maxBytes / kIndexBytesPerFrame);
    return limits;
}

// What the streamer plays of the reader's index in ix->mkv (of a file read whole, or read on):
// the main and side tracks, key data, key frames, stream times and the absolute start. False
// (logged) for a file that cannot be played.
bool complete(FileIndex *ix, FILE *file, const std::string &shown) {
    const mkv::Index &m = ix->mkv;
    const uint16_t entries = static_cast<uint16_t>(m.rows.size() - 1);
    ix->video = m.first[0] != 0;
    ix->mainTrack = ix->video ? m.first[0] : m.first[1];
    if (ix->mainTrack == 0 || ix->mainTrack > kMaxTrackNumber) {
        KX_LOGE("No track to play in the file:\"%s\".", shown.c_str());
        return false;
    }
    const mkv::Track &main = m.rows[ix->mainTrack];
    if (ix->video) {
        // H.264 and H.265 are served; their parameter sets go in front of every key frame.
        const uint32_t len = static_cast<uint32_t>(main.codecPrivate.size() >= 5 ? main.codecPrivate.size() - 5 : 0);
        ix->keyData.resize(VIDEO_MKV_KEYDATA_MAX(len));
        const bool hevc = main.codec == VIDEO_MKV_CODEC_H265;
        ix->videoCodec = hevc ? VIDEO_CODEC_H265 : VIDEO_CODEC_H264;
        int got = -1;
        if (!main.codecPrivate.empty() && main.codec == VIDEO_MKV_CODEC_H264) {
            got = video_mkv_h264_get_keyData(ix->keyData.data(), static_cast<uint32_t>(ix->keyData.size()),
                                             main.codecPrivate.data());
        } else if (!main.codecPrivate.empty() && hevc) {
            got = video_mkv_h265_get_keyData(ix->keyData.data(), static_cast<uint32_t>(ix->keyData.size()),
                                             main.codecPrivate.data());
            const int size = got == 1 ? video_mkv_h265_lengthSize_get(main.codecPrivate.data()) : -1;
            if (size < 0) got = -1;
            ix->lengthSize = static_cast<uint8_t>(size);
        }
        if (got != 1) {
            KX_LOGE("Get keydata from the file:\"%s\".", shown.c_str());
            return false;
        }
    } else if (main.codec != VIDEO_MKV_CODEC_AAC || main.codecPrivate.empty()) {
        KX_LOGE("No track to play in the file:\"%s\".", shown.c_str());
        return false;
    }
    if (main.frames.empty() || !(isfinite(main.frameRate) && main.frameRate > 0.0f)) {
        KX_LOGE("No frames to play in the file:\"%s\".", shown.c_str());
        return false;
    }
    // The lists hold no more room than their frames from here on.
    uint64_t frames = 0;
    for (mkv::Track &t : ix->mkv.rows) {
        t.frames.shrink_to_fit();
        frames += t.frames.size();
    }
    ix->bytes = frames * kIndexBytesPerFrame;
    if (ix->video) {
        size_t n = 0;
        for (const video_mkv_frame &f : main.frames) n += (f.flags & VIDEO_MKV_FRAME_KEY) != 0;
        std::vector<uint32_t> keys;
        keys.reserve(n);
        for (size_t i = 0; i < main.frames.size(); ++i)
            if (main.frames[i].flags & VIDEO_MKV_FRAME_KEY) keys.push_back(static_cast<uint32_t>(i));
        ix->keys = std::make_shared<const std::vector<uint32_t>>(std::move(keys));
    } else {
        ix->keys = std::make_shared<const std::vector<uint32_t>>();
    }
    for (uint16_t t = 1; t <= entries && t <= kMaxTrackNumber; ++t) {
        const mkv::Track &row = m.rows[t];
        if (t == ix->mainTrack || row.type != VIDEO_MKV_TRACK_AUDIO || row.codec != VIDEO_MKV_CODEC_AAC ||
            row.codecPrivate.empty() || row.frames.empty() || !(row.frameRate > 0.0f))
            continue;
        ix->sideTracks.push_back(t);
        ix->side.push_back({static_cast<uint32_t>(row.frames.size()), static_cast<double>(row.frameRate)});
    }
    ix->times.resize(static_cast<size_t>(entries) + 1);
    const double origin = originOf(main, ix->video);
    const double tick = static_cast<double>(m.timecodeScale) / 1e9;
    ix->times[ix->mainTrack] = std::make_shared<const std::vector<double>>(streamTimes(main, origin, tick));
    for (uint16_t t : ix->sideTracks)
        ix->times[t] = std::make_shared<const std::vector<double>>(streamTimes(m.rows[t], origin, tick));
    // The absolute start, from the file's date or else from when it was last written.
    const std::vector<double> &mainTimes = *ix->times[ix->mainTrack];
    struct stat st;
    ix->hasDate = m.hasDate;
    if (m.hasDate) {
        ix->dateUtc = m.dateUtc + origin;
    } else if (fstat(fileno(file), &st) == 0) {
        const double written = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
        ix->dateUtc = written - *std::max_element(mainTimes.begin(), mainTimes.end());
    } else {
        ix->dateUtc = NAN;
    }
    return true;
}

std::shared_ptr<FileIndex> build(FILE *file, const std::string &shown, uint64_t maxBytes) {
    auto ix = std::make_shared<FileIndex>();
    mkv::FileSource src(file);
    const off_t start = src.ok() ? ftello(file) : -1;
    if (start < 0 || mkv::readIndex(src, static_cast<uint64_t>(start), &ix->mkv, limitsFor(maxBytes)) < 0) {
        KX_LOGE("Error new mkv from the file:\"%s\".", shown.c_str());
        return nullptr;
    }
    return complete(ix.get(), file, shown) ? ix : nullptr;
}

}  // namespace

std::shared_ptr<const FileIndex> indexFile(FILE *file, const std::string &shown, uint64_t maxBytes) {
    try {
        return build(file, shown, maxBytes);
    } catch (const std::bad_alloc &) {
        KX_LOGE("Malloc error:\"%s\",file:\"%s\".", kx::errtext(ENOMEM), shown.c_str());
        return nullptr;
    }
}

bool fileGrew(const FileIndex &ix, FILE *file) {
    struct stat st;
    return file != nullptr && fstat(fileno(file), &st) == 0 && static_cast<uint64_t>(st.st_size) > ix.mkv.indexed;
}

std::shared_ptr<const FileIndex> extendIndex(const std::shared_ptr<const FileIndex> &old, FILE *file,
                                             const std::string &shown, uint64_t maxBytes) {
    struct stat st;
    if (old == nullptr || file == nullptr || fstat(fileno(file), &st) != 0) {
        KX_LOGE("Fstat the file:\"%s\" error:\"%s\".", shown.c_str(), kx::errtext(file ? errno : EINVAL));
        return nullptr;
    }
    if (static_cast<uint64_t>(st.st_size) == old->mkv.indexed) return old;
    try {
        // The reader's index is read on; what is made of it is made anew.
        auto ix = std::make_shared<FileIndex>();
        ix->mkv = old->mkv;
        mkv::FileSource src(file);
        if (!src.ok() || mkv::readOn(src, &ix->mkv, limitsFor(maxBytes)) < 0) {
            KX_LOGE("Error extend mkv from the file:\"%s\".", shown.c_str());
            return nullptr;
        }
        if (!complete(ix.get(), file, shown)) return nullptr;
        return ix;
    } catch (const std::bad_alloc &) {
        KX_LOGE("Malloc error:\"%s\",file:\"%s\".", kx::errtext(ENOMEM), shown.c_str());
        return nullptr;
    }
}

std::shared_ptr<const FileIndex> IndexCache::get(FILE *file, const std::string &shown, double now) {
    struct stat st;
    if (file == nullptr || fstat(fileno(file), &st) != 0) {
        KX_LOGE("Fstat the file:\"%s\" error:\"%s\".", shown.c_str(), kx::errtext(errno));
        return nullptr;
    }
    Identity id;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtime = st.st_mtim;
    // Entries whose index went are dropped first.
    entries_.erase(std::remove_if(entries_.begin(), entries_.end(), [](const Entry &e) { return e.index.expired(); }),
                   entries_.end());
    std::shared_ptr<const FileIndex> found;
    Entry *slot = nullptr;
    for (Entry &e : entries_) {
        if (!e.id.sameFile(id)) continue;
        slot = &e;
        if (e.id.unchanged(id)) found = e.index.lock();
        break;
    }
    if (found == nullptr) {
        found = indexFile(file, shown);
        if (found == nullptr) return nullptr;
        // A file that changed: its clients keep the old index, new ones get this one.
        if (slot != nullptr) {
            const std::shared_ptr<const FileIndex> old = slot->index.lock();
            kept_.erase(std::remove_if(kept_.begin(), kept_.end(), [&](const Kept &k) { return k.index == old; }),
                        kept_.end());
            *slot = Entry{id, found};
        } else {
            entries_.push_back(Entry{id, found});
        }
    }
    keep(found, now);
    return found;
}

void IndexCache::keep(const std::shared_ptr<const FileIndex> &index, double now) {
    for (size_t i = 0; i < kept_.size(); ++i)
        if (kept_[i].index == index) {
            kept_.erase(kept_.begin() + static_cast<long>(i));
            break;
        }
    kept_.push_back({index, now + kIndexKeep});
    // The oldest go first while the kept ones pass the bound together.
    uint64_t total = 0;
    for (const Kept &k : kept_) total += k.index->bytes;
    while (total > kIndexLimit && kept_.size() > 1) {
        total -= kept_.front().index->bytes;
        kept_.erase(kept_.begin());
    }
}

void IndexCache::expire(double now) {
    for (size_t i = 0; i < kept_.size();)
        if (kept_[i].until <= now) kept_.erase(kept_.begin() + static_cast<long>(i));
        else ++i;
}

uint64_t frameBytes(const FileIndex &ix, uint16_t track, uint32_t index, bool withKeyData) {
    const uint64_t size = ix.frame(track, index).size;
    if (ix.track(track).type != VIDEO_MKV_TRACK_VIDEO) return size + 7;
    const uint64_t annexB = ix.videoCodec == VIDEO_CODEC_H265 ? VIDEO_MKV_H265_SAMPLE_MAX(size, ix.lengthSize) : size;
    return withKeyData ? annexB + VIDEO_MKV_CODECPRIVATE_LENGTH(ix.keyData.data()) - 4 : annexB;
}

kx_Object *readFrame(const FileIndex &ix, FILE *file, uint16_t track, uint32_t index, bool withKeyData,
                     uint32_t frameIndex, double now) {
    const mkv::Track &t = ix.track(track);
    const video_mkv_frame *f = &ix.frame(track, index);
    const double streamTime = (*ix.times[track])[index];
    const uint16_t trackIndex = static_cast<uint16_t>((track - 1) & 31);
    if (t.type == VIDEO_MKV_TRACK_VIDEO) {
        const bool hevc = ix.videoCodec == VIDEO_CODEC_H265;
        const unsigned char *key = withKeyData ? ix.keyData.data() : nullptr;
        if (key != nullptr && (VIDEO_MKV_CODECPRIVATE_LENGTH(key) < 4 || f->size < (hevc ? ix.lengthSize : 4u)))
            return nullptr;
        // H.265 samples with NAL lengths of fewer than 4 bytes grow by what their start codes
        // add: the object is made for the most they can take and cut to what they took.
        const uint64_t size = frameBytes(ix, track, index, withKeyData);
        if (size == 0 || size > kMaxFrameBytes) {
            KX_LOGE("Invalid frame size(=%llu),track=%hu,index=%u.", (unsigned long long)size, track, index);
            return nullptr;
        }
        video_h264_object *o = video_h264_object_new__IO(static_cast<uint32_t>(size));
        if (o == nullptr) return nullptr;
        int n = hevc ? video_mkv_read_h265Stream_from_file(o->data, static_cast<uint32_t>(size), key, ix.lengthSize,
                                                           file, f->offset, f->size)
                     : video_mkv_read_h264Stream_from_file(o->data, static_cast<uint32_t>(size), key, file,
                                                           f->offset, f->size);
        if (n <= 0 || (!hevc && n != static_cast<int>(size)) ||
            video_h264_object_reset_datalenth_small(o, static_cast<uint32_t>(n)) != 1) {
            kx_Object_delete__OI(&o->object);
            return nullptr;
        }
        signed char code = key != nullptr ? VIDEO_H264_KEYFRAME_PARAMETERS_IDR : VIDEO_H264_KEYFRAME_NONE;
        video_h264_object_set_data(o, 0, frameIndex, t.frameRate, t.width, t.height, code, now, streamTime, nullptr);
        o->videoCodec = ix.videoCodec;
        o->object.reserved = trackIndex;
        return &o->object;
    }
    uint64_t size = static_cast<uint64_t>(f->size) + 7;
    if (size > 8191) return nullptr;  // more than an ADTS frame can carry
    audio_aac_object *o = audio_aac_object_new__IO(static_cast<uint32_t>(size));
    if (o == nullptr) return nullptr;
    int n = video_mkv_read_aacStream_from_file(o->data, static_cast<uint32_t>(size), t.codecPrivate.data(), file,
                                               f->offset, f->size);
    if (n != static_cast<int>(size)) {
        kx_Object_delete__OI(&o->object);
        return nullptr;
    }
    const unsigned char *asc = VIDEO_MKV_CODECPRIVATE_DATA(t.codecPrivate.data());
    uint8_t objectType = static_cast<uint8_t>(asc[0] >> 3);
    uint8_t channels = static_cast<uint8_t>((asc[1] >> 3) & 15);
    audio_aac_object_set_data(o, 0, frameIndex, t.frameRate, objectType, channels, t.height, now, streamTime, nullptr);
    o->object.reserved = trackIndex;
    return &o->object;
}

}  // namespace kx::filestream
