// Matroska codec data without I/O: AVC and HEVC configuration records to key data, stored
// H.264 and H.265 samples to Annex B, AudioSpecificConfig to ADTS headers.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace kx::mkv {

// Key data of an AVC decoder configuration record (see video_mkv_h264_get_keyData): its total
// size, written to out when out is not null and cap is enough. Negative when the record is
// malformed (-1), lacks an SPS or a PPS (-2), does not use 4-byte NAL lengths (-3), or the key
// data does not fit in cap (-4).
long keyDataOf(const uint8_t *avcc, size_t n, uint8_t *out, size_t cap);

// Bytes of a stored sample's leading access-unit delimiter with its 4-byte length, when another
// unit follows it; else 0.
size_t leadingDelimiter(const uint8_t *p, size_t n);

// Replaces the 4-byte big-endian lengths of a stored sample by 00 00 00 01, in place. False,
// with the sample possibly half converted, when the lengths do not add up exactly to n.
bool annexBInPlace(uint8_t *p, size_t n);

// Bytes of the fixed part of an HEVC decoder configuration record (hvcC), up to and with its
// count of arrays.
constexpr size_t kHevcConfigHead = 23;

// Key data of an HEVC decoder configuration record (see video_mkv_h265_get_keyData), as
// keyDataOf: every VPS, then every SPS, then every PPS of the record (by the units' own NAL
// headers, whatever the order and types of its arrays), other units (SEI) left out. Negative
// when the record is malformed: shorter than its fixed part, or an array or unit that runs
// past it (-1); lacks a VPS, an SPS or a PPS (-2); or the key data does not fit in cap (-4).
long hevcKeyDataOf(const uint8_t *hvcc, size_t n, uint8_t *out, size_t cap);

// NAL length size (1 to 4 bytes) of the samples an hvcC stands for; 0 when it is shorter than
// its fixed part.
unsigned hevcLengthSize(const uint8_t *hvcc, size_t n);

// Annex B of a stored HEVC sample of n bytes (NAL units behind lengthSize-byte big-endian
// lengths, 1 to 4): every unit behind 00 00 00 01. With key data (as video_mkv_h265_get_keyData
// makes it; null for none) its units come first, or right behind an access-unit delimiter that
// begins the sample when another unit follows it, and its final start code serves the unit
// after them. The bytes it takes, written to out when out is not null and they fit in cap;
// -1 when the lengths do not add up exactly to n (or with key data the sample holds no unit),
// -4 when it does not fit in cap.
long hevcAnnexB(const uint8_t *sample, size_t n, unsigned lengthSize, const uint8_t *keyData, uint8_t *out,
                size_t cap);

// An AudioSpecificConfig (at least 2 bytes) that ADTS can carry: object type 1-4, a
// frequency index of the table and a channel configuration of 0-7.
bool adtsCarries(const uint8_t *asc, size_t n);
// The 7-byte ADTS header (no CRC) for a frame of frameLength bytes, header included; false
// when adtsCarries fails or frameLength is not 7..8191.
bool adtsHead(const uint8_t *asc, size_t n, uint32_t frameLength, uint8_t out[7]);

}  // namespace kx::mkv
