// Single-thread H.264 and H.265 decoding through libkxlib's decoder wrappers against the ffmpeg
// program decoding the same clip on one thread. Prints frames per second of both and their ratio.
//   bench_decode [clip.mkv]   (default: 1080p30 8 Mbit/s clips of 5 s of each codec made in the
//                              build tree)
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kx/codec.h"
#include "kx/h265.h"
#include "tests/media/codec_clips.hpp"

namespace {

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

// Decodes every unit of the clip through the codec's wrapper and the same clip with the ffmpeg
// program, alternating, and prints both rates; false when nothing could be decoded.
bool compare(const kxclip::Clip &clip, bool hevc) {
    std::vector<uint8_t> stream = kxclip::read_file(clip.stream);
    auto units = kxclip::split_units(stream, hevc);
    if (units.empty()) {
        fprintf(stderr, "no access units in %s\n", clip.stream.c_str());
        return false;
    }
    void *(*create)(uint32_t, uint32_t) = hevc ? video_h265_decode_new : video_h264_decode_new;
    void (*destroy)(void *) = hevc ? video_h265_decode_delete : video_h264_decode_delete;
    int (*decode)(void *, unsigned char *, uint32_t, unsigned char, uint32_t *, uint32_t *, uint32_t,
                  const unsigned char *) = hevc ? video_h265_decode : video_h264_decode;

    const uint32_t width = 1920, height = 1080;
    uint32_t w = width, h = height;
    std::vector<unsigned char> picture((size_t)width * height * 3 / 2);
    const std::string ffmpeg = "ffmpeg -nostdin -v error -threads 1 -i '" + clip.stream + "' -f null - ";
    double best = 1e30, ffmpegSeconds = 1e30;
    size_t pictures = 0;
    // Rounds alternate between the two so both see the same machine load; best of 3 each.
    for (int round = 0; round < 3; ++round) {
        double t0 = now();
        if (system(ffmpeg.c_str()) != 0) {
            fprintf(stderr, "ffmpeg failed\n");
            return false;
        }
        ffmpegSeconds = std::min(ffmpegSeconds, now() - t0);

        void *d = create(width, height);
        if (d == nullptr) return false;
        pictures = 0;
        t0 = now();
        for (auto [off, len] : units) {
            w = width;
            h = height;
            int rv = decode(d, picture.data(), w, 2, &w, &h, (uint32_t)len, stream.data() + off);
            if (rv == 1) ++pictures;
            else if (rv != 0) fprintf(stderr, "unit at %zu: %d\n", off, rv);
        }
        while (decode(d, picture.data(), w, 2, &w, &h, 0, nullptr) == 1) ++pictures;
        best = std::min(best, now() - t0);
        destroy(d);
    }
    double ours = (double)pictures / best, theirs = (double)units.size() / ffmpegSeconds;
    const char *name = hevc ? "video_h265_decode" : "video_h264_decode";
    printf("clip: %s (%zu access units, %zu pictures, %ux%u)\n", clip.stream.c_str(), units.size(), pictures, w, h);
    printf("%s, 1 thread, layout 2: %.1f fps (best of 3, picture copied out)\n", name, ours);
    printf("ffmpeg -threads 1 -f null:             %.1f fps (best of 3, whole process)\n", theirs);
    printf("ratio: %.3f\n", ours / theirs);
    return pictures > 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc > 1) {
        const std::vector<std::string> codec = kxclip::lines(
            "ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 '" +
            std::string(argv[1]) + "'");
        const bool hevc = !codec.empty() && codec[0] == "hevc";
        const char *format = hevc ? "hevc" : "h264";
        kxclip::Clip clip{argv[1], std::string(argv[1]) + "." + format};
        std::string cmd = "ffmpeg -nostdin -v error -y -i '" + clip.container + "' -c copy -bsf:v " + format +
                          "_mp4toannexb -f " + format + " '" + clip.stream + "'";
        if (system(cmd.c_str()) != 0) {
            fprintf(stderr, "no clip\n");
            return 1;
        }
        return compare(clip, hevc) ? 0 : 1;
    }
    const std::string dir = std::string(KX_BENCH_BINARY_DIR) + "/testdata/bench";
    kxclip::Clip avc = kxclip::make(dir, "h264_1080p30_8M", "-f lavfi -i testsrc2=size=1920x1080:rate=30 -t 5",
                                    "-c:v libx264 -preset fast -b:v 8M -maxrate 8M -bufsize 8M -pix_fmt yuv420p", false);
    kxclip::Clip hevc = kxclip::make(dir, "h265_1080p30_8M", "-f lavfi -i testsrc2=size=1920x1080:rate=30 -t 5",
                                     "-c:v libx265 -preset fast -b:v 8M -maxrate 8M -bufsize 8M "
                                     "-x265-params log-level=error -pix_fmt yuv420p",
                                     true);
    if (avc.stream.empty() || hevc.stream.empty()) {
        fprintf(stderr, "no clip\n");
        return 1;
    }
    const bool ok = compare(avc, false);
    return compare(hevc, true) && ok ? 0 : 1;
}
