// A file-streaming request's text on arbitrary bytes: the three parameters must come out as
// finite numbers in range (or their defaults), and a request path must be accepted only when
// its decoded form stays below the root (no "." or ".." name, no NUL, no encoded "/"); the
// bytes then play a small file in the library's modes and as replays.
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "serve/filestream_engine.hpp"

namespace fs = kx::filestream;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = freopen("/dev/null", "w", stdout) != nullptr;
    (void)quiet;
    std::string s(reinterpret_cast<const char *>(data), size);

    // Parameters: the text up to its first NUL, as the request's decoded value would be.
    std::string z = s.substr(0, s.find('\0'));
    fs::Params p = fs::parseParams(z.c_str(), z.c_str(), z.c_str());
    if (!(p.from == -1.0 || (isfinite(p.from) && p.from >= 0.0))) __builtin_trap();
    if (!(p.fps == -1.0 || (isfinite(p.fps) && p.fps > 0.0 && p.fps <= fs::kMaxFps))) __builtin_trap();
    if (p.streamType > 3) __builtin_trap();

    // Paths.
    std::string decoded;
    if (fs::percentDecode(s, &decoded)) {
        if (decoded.size() > s.size() || decoded.find('\0') != std::string::npos) __builtin_trap();
        if (fs::pathAcceptable(decoded)) {
            if (decoded[0] != '/' || decoded.back() == '/') __builtin_trap();
            std::string wrapped = decoded + "/";
            if (wrapped.find("/../") != std::string::npos || wrapped.find("/./") != std::string::npos)
                __builtin_trap();
        }
    }

    // A cursor over a small file (stream times from the bytes, in or out of order), positioned,
    // turned and replayed by the bytes and walked: every frame named lies in the file, the
    // record bound holds, and every stretch's clocks lie above every clock given before it.
    if (size >= 4) {
        uint32_t frames = 1 + data[0];
        std::vector<uint32_t> keys;
        for (uint32_t i = 0; i < frames; i += 1 + (data[1] & 15)) keys.push_back(i);
        std::vector<double> times(frames);
        for (uint32_t i = 0; i < frames; ++i) times[i] = (i + (data[(3 + i) % size] & 7) * 0.5) / 25.0;
        fs::Cursor cur(frames, 25.0, p.fps, keys, true, {{frames * 2, 50.0}},
                       (data[1] & 16) ? times : std::vector<double>{});
        const double date = (data[1] & 32) ? 1.7e9 : 0.0;
        cur.setDate(date);
        cur.start(data[2], p.from, 0.0);
        double now = 0.0, top = -INFINITY, floor = -INFINITY;
        for (size_t i = 3; i < size && !cur.finished(); ++i) {
            if (data[i] < 16) {
                cur.update(data[i] & 3, p.from, now);
                floor = top;
            } else if (data[i] < 48 && i + 2 < size) {
                kx::rtspserve::Replay r;
                const int8_t scale = static_cast<int8_t>(data[i + 1]);
                r.scale = scale == 0 ? 1.0 : scale / 16.0;
                r.frames = static_cast<kx::rtspserve::Replay::Frames>(data[i] % 3);
                r.intraInterval = (data[i] & 4) ? data[i + 2] / 100.0 : 0.0;
                r.rateControl = (data[i] & 8) != 0;
                r.range = static_cast<kx::rtspserve::Replay::Range>((data[i] >> 4) % 3);
                r.start = data[i + 2] / 25.0 + (r.range == kx::rtspserve::Replay::Range::clock ? date : 0.0);
                r.end = (data[i] & 1) ? r.start + (scale < 0 ? -1.0 : 1.0) * (data[i] & 6) / 4.0 : NAN;
                if (cur.replay(r, now)) floor = top;
                i += 2;
            }
            now += data[i] / 100.0;
            uint32_t waiting = data[i] & 31;
            std::vector<fs::Feed> b = cur.batch(now, waiting);
            if (waiting + b.size() > fs::kFramesPerTrack * cur.trackCount() && !b.empty()) __builtin_trap();
            for (const fs::Feed &f : b) {
                if ((f.track == 0 && f.index >= frames) || (f.track == 1 && f.index >= frames * 2) || f.track > 1)
                    __builtin_trap();
                if (!(f.stamp.clock > floor) || !isfinite(f.stamp.clock)) __builtin_trap();
                if (f.track == 0 && date > 0.0 && f.stamp.utc != date + cur.timeOf(f.index)) __builtin_trap();
                if (date == 0.0 && !isnan(f.stamp.utc)) __builtin_trap();
                top = std::max(top, f.stamp.clock);
            }
        }
    }
    return 0;
}
