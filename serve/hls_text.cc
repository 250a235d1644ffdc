// Texts the HLS playlists and resource names share (hls_text.hpp).
#include "serve/hls_text.hpp"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <time.h>

#include <algorithm>

namespace kx::hls {

void appendf(std::string *out, const char *fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    const int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the full text would need; longer output is cut to the 511 bytes
    // that fit before the terminator, and a negative result appends nothing.
    if (n > 0) out->append(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
}

std::string dateTime(double unixSeconds) {
    // Written as a negated comparison so that NaN, which fails every comparison, also becomes 0.
    if (!(unixSeconds >= 0)) unixSeconds = 0;
    if (unixSeconds > 253402300799.0) unixSeconds = 253402300799.0;  // the end of year 9999
    // Rounding to whole milliseconds before the split keeps the fraction below 1000: 1.9996 s
    // becomes 2000 ms, "…:02.000Z".
    const int64_t ms = llround(unixSeconds * 1000.0);
    const time_t secs = static_cast<time_t>(ms / 1000);
    struct tm t {};
    gmtime_r(&secs, &t);
    char buf[64];
    snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
             t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(ms % 1000));
    return buf;
}

bool parseNumber(std::string_view s, size_t maxDigits, uint64_t *out) {
    // Leading zeros are refused so each number has one spelling; 19 digits stay below 10^19, less
    // than 2^64, so v cannot overflow.
    if (s.empty() || s.size() > maxDigits || s.size() > 19 || (s.size() > 1 && s[0] == '0')) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    *out = v;
    return true;
}

}  // namespace kx::hls
