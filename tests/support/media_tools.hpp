// The tools people check media files with (ffmpeg, ffprobe, mkvmerge), run as child processes
// for container tests: the packets of a clip one file per frame, per-picture decode hashes and
// probe output.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/rtsp_peer.hpp"

namespace kxtest {

// Standard output of argv (empty when it failed or took longer than timeout_ms).
inline std::string tool_output(const std::vector<std::string> &argv, int timeout_ms = 120000, int *status = nullptr) {
    char path[] = "/tmp/kxtoolXXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return std::string();
    close(fd);
    int rc = run_process(argv, timeout_ms, path);
    std::vector<unsigned char> bytes = read_file_bytes(path);
    unlink(path);
    if (status) *status = rc;
    if (rc != 0 && status == nullptr) return std::string();
    return std::string(bytes.begin(), bytes.end());
}

// Makes path once (kept across runs) with ffmpeg and the arguments args, the output appended,
// through a temporary name with the same extension so that a half-written file is never taken
// for a made one. The folder of path is made too. False when ffmpeg failed.
inline bool ffmpeg_once(const std::string &path, std::vector<std::string> args) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && st.st_size > 0) return true;
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        mkdir(path.substr(0, slash).c_str(), 0755);
    const size_t dot = path.rfind('.');
    const std::string extension = dot != std::string::npos && dot > path.rfind('/') ? path.substr(dot) : "";
    const std::string tmp = path + ".tmp." + std::to_string(getpid()) + extension;
    args.insert(args.begin(), {"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-y"});
    args.push_back(tmp);
    if (run_process(args, 120000) != 0 || rename(tmp.c_str(), path.c_str()) != 0) {
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

// An H.264 Annex B file at path (made once, kept): 4 s of 320x240 at 25 frames/s from
// ffmpeg's test pattern, an IDR frame every second, no B-frames. path, or "" when it could
// not be made.
inline std::string testsrc_h264(const std::string &path) {
    if (!ffmpeg_once(path, {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-t", "4", "-c:v", "libx264", "-g",
                            "25", "-bf", "0", "-pix_fmt", "yuv420p", "-f", "h264"}))
        return std::string();
    return path;
}

// An H.264 test clip (tests/peers/make_clip.sh, cached) in dir: name.mp4 of size, rate and
// length; extra are further encoder options ("-g 225"). "" when it could not be made.
inline std::string small_clip(const std::string &dir, const std::string &name, const std::string &size, int fps,
                              double seconds, const std::string &extra = "") {
    mkdir(dir.c_str(), 0755);
    const std::string path = dir + "/" + name + ".mp4";
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && st.st_size > 0) return path;
    if (run_process({"/bin/bash", KX_TEST_SOURCE_DIR "/tests/peers/make_clip.sh", path, size, std::to_string(fps),
                     std::to_string(seconds), "200k", extra},
                    300000) != 0)
        return std::string();
    return path;
}

// The frames of a video file as ffmpeg's packets, one per picture: H.264 in Annex B form with
// the parameter sets before each key frame (codec copy) or pictures re-encoded with the
// given encoder (for example "mjpeg"). Written into dir, read back in order.
inline std::vector<std::vector<unsigned char>> packets_of(const std::string &input, const std::string &dir,
                                                          const std::string &encoder = "copy") {
    // ffmpeg writes into a directory of this process's own; each file read is then renamed
    // into dir (where callers may read it again). Test processes that split the same input at
    // once never see each other's files half written.
    mkdir(dir.c_str(), 0755);
    const std::string own = dir + "/" + std::to_string(getpid());
    mkdir(own.c_str(), 0755);
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-i", input, "-an",
                                     "-c:v", encoder};
    if (encoder == "copy") {
        argv.insert(argv.end(), {"-bsf:v", "h264_mp4toannexb"});
    } else {
        argv.insert(argv.end(), {"-q:v", "3"});
    }
    argv.insert(argv.end(), {"-f", "image2", own + "/%05d.bin"});
    std::vector<std::vector<unsigned char>> out;
    const bool made = run_process(argv, 120000) == 0;
    for (int i = 1;; ++i) {
        char name[32];
        snprintf(name, sizeof name, "/%05d.bin", i);
        struct stat st;
        if (stat((own + name).c_str(), &st) != 0) break;
        if (made) out.push_back(read_file_bytes(own + name));
        if (!made || rename((own + name).c_str(), (dir + name).c_str()) != 0) unlink((own + name).c_str());
    }
    rmdir(own.c_str());
    return out;
}

// ffmpeg's decode of the first video stream as one MD5 per picture (framemd5, hashes only).
inline std::vector<std::string> decoded_hashes(const std::string &input, const std::vector<std::string> &input_options = {}) {
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error"};
    argv.insert(argv.end(), input_options.begin(), input_options.end());
    argv.insert(argv.end(), {"-i", input, "-map", "0:v:0", "-pix_fmt", "yuv420p", "-f", "framemd5", "-"});
    std::istringstream in(tool_output(argv));
    std::vector<std::string> hashes;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        size_t comma = line.rfind(',');
        if (comma == std::string::npos) continue;
        std::string h = line.substr(comma + 1);
        h.erase(std::remove(h.begin(), h.end(), ' '), h.end());
        hashes.push_back(h);
    }
    return hashes;
}

// The non-empty lines of a tool's output.
inline std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream s(text);
    std::string l;
    while (std::getline(s, l))
        if (!l.empty()) out.push_back(l);
    return out;
}

// ffmpeg's hashes of the first `frames` pictures of an input given by its ffmpeg arguments
// ({"-i", url} with any input options in front), every picture decoded: none dropped or
// repeated to a rate (-fps_mode passthrough).
inline std::vector<std::string> picture_hashes(const std::vector<std::string> &input, int frames) {
    std::vector<std::string> argv{"/usr/bin/ffmpeg", "-nostdin", "-loglevel", "error"};
    argv.insert(argv.end(), input.begin(), input.end());
    argv.insert(argv.end(), {"-map", "0:v", "-fps_mode", "passthrough", "-frames:v", std::to_string(frames),
                             "-pix_fmt", "yuv420p", "-f", "framemd5", "-"});
    std::istringstream in(tool_output(argv, 90000));
    std::vector<std::string> hashes;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::string h = line.substr(line.rfind(',') + 1);
        h.erase(std::remove(h.begin(), h.end(), ' '), h.end());
        hashes.push_back(h);
    }
    return hashes;
}

// ffprobe's value of one stream entry of the first video stream ("width", "nb_read_frames"
// with count, "r_frame_rate"), or "" when it has none.
inline std::string probe_stream(const std::string &input, const std::string &entry, bool count = false,
                                const std::string &select = "v:0") {
    std::vector<std::string> argv = {"/usr/bin/ffprobe", "-v", "error", "-select_streams", select};
    if (count) argv.push_back("-count_frames");
    argv.insert(argv.end(), {"-show_entries", "stream=" + entry, "-of", "default=noprint_wrappers=1:nokey=1", input});
    std::string out = tool_output(argv);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

}  // namespace kxtest
