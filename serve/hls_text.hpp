// Texts the HLS playlists and resource names share: printf-style appending, program
// date-times, and the decimal numbers of names and queries.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>

namespace kx::hls {

inline constexpr const char *kPlaylistType = "application/vnd.apple.mpegurl";

// Appends the formatted text (at most 511 bytes of it).
void appendf(std::string *out, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// ISO 8601 in UTC with milliseconds ("2026-12-14T13:49:31.204Z"), held within years 1970..9999.
std::string dateTime(double unixSeconds);

// A decimal number of at most maxDigits digits, without sign or leading zeros.
bool parseNumber(std::string_view s, size_t maxDigits, uint64_t *out);

}  // namespace kx::hls
