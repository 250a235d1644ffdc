// Fragmented MP4 (ISO BMFF as CMAF and HLS use it) as bytes, without I/O: an initialization
// segment (ftyp, moov with one trak per track and mvex) and media fragments (moof with one
// traf per track, then one mdat holding their samples in the same order).
//
// Video is H.264 (avc1 with the avcC record) or H.265 (hvc1 with the hvcC record); audio is
// AAC (mp4a with an esds carrying the AudioSpecificConfig). Samples are stored as the records
// say: video as NAL units behind big-endian lengths of the size the record gives (4 bytes as
// lengthPrefixed makes them), AAC as raw frames without ADTS headers. Decode times come from each fragment's base and the samples' durations; a
// sample's presentation time is its decode time plus its composition offset, which may be
// negative (trun version 1).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace kx::fmp4 {

enum class Codec : uint8_t { h264, h265, aac };

struct Track {
    uint32_t id = 1;             // track_ID, 1.., unique in the file
    Codec codec = Codec::h264;
    uint32_t timescale = 90000;  // ticks per second (video 90000, audio its sample rate)
    // Video: the picture size and the configuration record (avcC or hvcC payload, as
    // video_mkv_codecPrivate_h264_get__IO/_h265_get__IO make them behind their 5-byte head).
    uint32_t width = 0, height = 0;
    std::string config;
    // Audio: the AudioSpecificConfig in config, and these.
    uint32_t sampleRate = 0;
    uint16_t channels = 0;
};

// ftyp (iso6, cmfc, with the codec's brand) and moov. Empty when a track cannot be described:
// no tracks, two with one id, an id or a timescale of 0, a video track without its size (at
// most 65535 each) or its record (version 1, at least the fixed head: 7 bytes for avcC, 23 for
// hvcC), an audio track without a 2-byte AudioSpecificConfig, a sample rate or channels, or a
// record too long for its box (65535 bytes).
std::string initSegment(const std::vector<Track> &tracks);

struct Sample {
    uint32_t duration = 0;          // in the track's timescale
    int32_t compositionOffset = 0;  // presentation minus decode time
    bool key = false;               // a sync sample (random access point)
    std::string_view data;          // as stored (see above); must outlive the call
};

struct Run {
    uint32_t trackId = 1;
    uint64_t baseDecodeTime = 0;  // decode time of the first sample, in the track's timescale
    std::vector<Sample> samples;
};

// moof (mfhd with the sequence number, one traf per run with tfhd, tfdt and trun) and one
// mdat. Runs without samples are left out; empty when no run has a sample, a run names track
// id 0, the fragment would pass 4 GiB, or a run would begin 2 GiB or more past the moof's start
// (trun's data offset is a signed 32-bit number).
std::string mediaFragment(uint32_t sequence, const std::vector<Run> &runs);

// Annex B (start codes of 3 or 4 bytes) to units behind 4-byte lengths, appended to out,
// leaving out access-unit delimiters (a track's samples carry none in MP4) of either codec:
// H.264's (09 and at most two more bytes) and H.265's (46 01 and at most two more bytes).
// Bytes before the first start code and zero bytes before a start code are dropped; parameter
// sets stay where they are. False when there is no unit left.
bool lengthPrefixed(std::string_view annexB, std::string *out);

// The RFC 6381 codecs value of a track ("avc1.64001f", "hvc1.1.6.L93.B0", "mp4a.40.2") for
// playlists and MediaSource; empty when the track's record is too short to tell.
std::string codecsValue(const Track &track);

}  // namespace kx::fmp4
