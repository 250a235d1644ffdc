// Ingest cost: N items (default 50) in one RTSP client service (one client thread) read a live
// 1280x720 2 Mb/s stream at 25 frames/s, spread over several local servers: kxserve processes
// (player/kxserve.cc) each serving the clip's Annex B form as the live path /cam, looped (one
// server per 125 streams unless --servers says otherwise), or with --source gst GStreamer's RTSP
// server playing the file clip (tests/peers). Prints the client's CPU time per stream over a fixed
// interval, how many streams delivered every frame of it and the slowest stream's count, the
// servers' CPU, then the CPU of `ffmpeg -rtsp_transport tcp -i URL -c copy -f null -` reading one
// stream from a fresh server of the same kind over the same interval, and the ratio of the two
// (target: ours at most 0.10 of ffmpeg's). With --codec h265 the clip is H.265 (libx265, same
// size, rate and bit rate, no B-frames, closed groups of pictures) in Annex B form, served as
// H.265 and read by both clients.
//
//   bench_ingest [--items N] [--seconds S] [--warmup W] [--codec h264|h265] [--source kxserve|gst]
//                [--servers K] [--shared] [--source-dir DIR] [--clip FILE]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/proc_stats.hpp"
#include "kx/h264.h"
#include "kx/rtspclient.h"
#include "tests/support/fdlimit.hpp"
#include "tests/support/kxserve_process.hpp"
#include "tests/support/rtsp_peer.hpp"

namespace {

using kxbench::cpu_of;

// Figures go to the original standard output; the library's log records to a file beside the clips.
FILE *out = stdout;

constexpr int kClipRate = 25;
// Streams one kxserve process serves unless --servers says otherwise.
constexpr int kStreamsPerServer = 125;

struct Options {
    int items = 50;
    double seconds = 10.0;
    double warmup = 3.0;
    std::string sourceDir;
    std::string clip;      // --clip: the file the servers play (MP4 for gst H.264, else Annex B)
    bool gst = false;      // --source gst
    int servers = 0;       // 0: one per kStreamsPerServer streams
    bool shared = false;   // gst: one server pipeline for all clients instead of one per client
    bool h265 = false;     // --codec h265
    std::string liveFile;  // the Annex B clip kxserve plays
};

// x265's settings for the H.265 clip over make_clip.sh's defaults (which give its size, rate,
// bit rate and one key frame per second): no B-frames, closed groups (IDR pictures), no scene
// cut key frames, no encoder banner in the stream, and the parameter sets before every key
// frame.
const char *const kX265Options =
    "-c:v libx265 -x265-params bframes=0:open-gop=0:scenecut=0:info=0:repeat-headers=1:log-level=error";

const char *codec_name(bool h265) {
    return h265 ? "H.265" : "H.264";
}

struct Counter {
    std::atomic<uint64_t> frames{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> skipped{0};  // frame indexes the callback never saw (dropped frames)
    int64_t last = -1;                 // the service thread's own
};

signed char count_frame(uint32_t *, unsigned char **, uint32_t len, double, uint32_t index, signed char, float, uint32_t,
                        uint32_t, void *externP) {
    Counter *c = static_cast<Counter *>(externP);
    if (c->last >= 0 && index > static_cast<uint32_t>(c->last) + 1)
        c->skipped.fetch_add(index - static_cast<uint32_t>(c->last) - 1, std::memory_order_relaxed);
    c->last = index;
    c->frames.fetch_add(1, std::memory_order_relaxed);
    c->bytes.fetch_add(len, std::memory_order_relaxed);
    return 1;
}

double cpu_self() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

bool file_exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

std::string dirname_of(const std::string &p) {
    size_t slash = p.rfind('/');
    return slash == std::string::npos || slash == 0 ? std::string("/") : p.substr(0, slash);
}

// The source tree: the one this program was built from, else the first ancestor of the
// executable's folder that holds the peer script.
std::string find_source_dir() {
#ifdef KX_BENCH_SOURCE_DIR
    if (file_exists(KX_BENCH_SOURCE_DIR "/tests/peers/rtsp_gst_server.py")) return KX_BENCH_SOURCE_DIR;
#endif
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return std::string();
    exe[n] = 0;
    for (std::string d = dirname_of(exe); d != "/"; d = dirname_of(d))
        if (file_exists(d + "/tests/peers/rtsp_gst_server.py")) return d;
    return std::string();
}

// The build tree: the one this program was built in, else the first ancestor of the executable's folder that holds
// CMakeCache.txt.
std::string find_build_dir() {
#ifdef KX_BENCH_BINARY_DIR
    if (file_exists(KX_BENCH_BINARY_DIR "/CMakeCache.txt")) return KX_BENCH_BINARY_DIR;
#endif
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return std::string("/tmp");
    exe[n] = 0;
    for (std::string d = dirname_of(exe); d != "/"; d = dirname_of(d))
        if (file_exists(d + "/CMakeCache.txt")) return d;
    return std::string("/tmp");
}

bool parse(int argc, char **argv, Options &o) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (a == "--items" && v) {
            o.items = atoi(v);
        } else if (a == "--seconds" && v) {
            o.seconds = atof(v);
        } else if (a == "--warmup" && v) {
            o.warmup = atof(v);
        } else if (a == "--source-dir" && v) {
            o.sourceDir = v;
        } else if (a == "--clip" && v) {
            o.clip = v;
        } else if (a == "--servers" && v) {
            o.servers = atoi(v);
            if (o.servers <= 0) return false;
        } else if (a == "--source" && v && (!strcmp(v, "kxserve") || !strcmp(v, "gst"))) {
            o.gst = !strcmp(v, "gst");
        } else if (a == "--codec" && v && (!strcmp(v, "h264") || !strcmp(v, "h265"))) {
            o.h265 = !strcmp(v, "h265");
        } else if (a == "--shared") {
            o.shared = true;
            continue;
        } else {
            fprintf(stderr,
                    "usage: %s [--items N] [--seconds S] [--warmup W] [--codec h264|h265] [--source kxserve|gst] "
                    "[--servers K] [--shared] [--source-dir DIR] [--clip FILE]\n",
                    argv[0]);
            return false;
        }
        ++i;
    }
    return o.items > 0 && o.seconds > 0 && o.warmup >= 0;
}

struct Figures {
    double cpu = 0;      // seconds of CPU over the interval, all streams together
    double seconds = 0;  // length of the interval
    uint64_t frames = 0;
    uint64_t bytes = 0;
    int streams = 0;
    int streaming = 0;  // streams that delivered during the interval
    int complete = 0;   // streams that delivered every frame the interval held, none skipped
    uint64_t slowest = 0, fastest = 0;  // frames of the slowest and the fastest stream
    uint64_t skipped = 0;               // frames assembled but not delivered, all streams
    int otherCodec = 0;                 // delivering streams whose session was not of the clip's codec
    double sourceCpu = 0;               // the servers' CPU over the interval
};

// The servers streams are read from: kxserve processes serving the live path, or GStreamer's
// server playing the file. Stops them when it goes.
class Sources {
public:
    bool start(const Options &o, int count) {
        for (int i = 0; i < count; ++i) {
            std::string url;
            if (o.gst) {
                auto peer = std::make_unique<kxtest::RtspPeer>();
                std::string error;
                std::vector<std::string> args = {
                    "--source", "file", "--clip", o.clip, "--lifetime",
                    std::to_string(static_cast<int>(o.warmup + o.seconds + 120))};
                if (o.shared) args.push_back("--shared");
                if (o.h265) args.insert(args.end(), {"--codec", "h265"});
                if (!peer->start(o.sourceDir + "/tests/peers/rtsp_gst_server.py", args, &error)) {
                    fprintf(stderr, "ingest: %s\n", error.c_str());
                    return false;
                }
                url = peer->url();
                peers_.push_back(std::move(peer));
            } else {
                auto server = std::make_unique<kxtest::KxServe>();
                if (!server->start(find_build_dir() + "/bin/kxserve",
                                   {"--listen", "127.0.0.1:0", "--live", "/cam=" + o.liveFile, "--fps",
                                    std::to_string(kClipRate), "--quiet", "--clients-per-address", "0"})) {
                    fprintf(stderr, "ingest: kxserve did not start: %s\n", server->output().c_str());
                    return false;
                }
                url = "rtsp://127.0.0.1:" + std::to_string(server->port()) + "/cam";
                servers_.push_back(std::move(server));
            }
            urls_.push_back(url);
        }
        return true;
    }
    const std::string &url(size_t stream) const { return urls_[stream % urls_.size()]; }
    // The servers' CPU so far (kxserve; 0 for GStreamer's, whose processes are not counted).
    double cpu() const {
        double sum = 0;
        for (const auto &server : servers_) sum += cpu_of(server->pid());
        return sum;
    }

private:
    std::vector<std::unique_ptr<kxtest::RtspPeer>> peers_;
    std::vector<std::unique_ptr<kxtest::KxServe>> servers_;
    std::vector<std::string> urls_;
};

int server_count(const Options &o) {
    if (o.servers > 0) return o.servers;
    return (o.items + kStreamsPerServer - 1) / kStreamsPerServer;
}

Figures run_ours(const Options &o) {
    Figures f;
    Sources sources;
    if (!sources.start(o, server_count(o))) return f;

    std::vector<std::unique_ptr<Counter>> counters;
    rtspClient *client = rtspClient_new__IO("ingest", nullptr, pthread_self(), nullptr);
    rtspClient_startThread(client, -1);
    std::vector<rtspClient_item *> items;
    for (int i = 0; i < o.items; ++i) {
        counters.push_back(std::make_unique<Counter>());
        rtspClient_item *item =
            rtspClient_item_new_byURL__IO(sources.url(static_cast<size_t>(i)).c_str(), count_frame, counters.back().get());
        if (!item) break;
        items.push_back(item);
        rtspClient_add_item__OI_2(client, item);
    }

    // Warm-up: every stream delivers, then the interval starts.
    double deadline = kxtest::peer_now() + o.warmup + 20.0;
    for (;;) {
        int live = 0;
        for (auto &c : counters) live += c->frames.load() > 0;
        if (live == o.items || kxtest::peer_now() > deadline) break;
        usleep(50000);
    }
    usleep(static_cast<useconds_t>(o.warmup * 1e6));

    std::vector<uint64_t> frames0, bytes0, skipped0;
    for (auto &c : counters) {
        frames0.push_back(c->frames.load());
        bytes0.push_back(c->bytes.load());
        skipped0.push_back(c->skipped.load());
    }
    double t0 = kxtest::peer_now(), c0 = cpu_self(), s0 = sources.cpu();
    usleep(static_cast<useconds_t>(o.seconds * 1e6));
    double c1 = cpu_self(), s1 = sources.cpu(), t1 = kxtest::peer_now();
    f.cpu = c1 - c0;
    f.sourceCpu = s1 - s0;
    f.seconds = t1 - t0;
    f.streams = static_cast<int>(items.size());
    // A stream delivers every frame when it skipped none and kept the clip's rate; one frame
    // either way is the interval's edges.
    const uint64_t whole = static_cast<uint64_t>(f.seconds * kClipRate);
    for (size_t i = 0; i < counters.size(); ++i) {
        uint64_t df = counters[i]->frames.load() - frames0[i];
        uint64_t ds = counters[i]->skipped.load() - skipped0[i];
        f.slowest = i == 0 ? df : std::min(f.slowest, df);
        f.fastest = std::max(f.fastest, df);
        f.frames += df;
        f.skipped += ds;
        f.bytes += counters[i]->bytes.load() - bytes0[i];
        f.streaming += df > 0;
        f.complete += ds == 0 && df + 1 >= whole;
    }

    for (rtspClient_item *item : items) rtspClient_remove_item__IO_2(client, item);
    rtspClient_stopThread(client);
    // The service thread is stopped: the codec each session announced can be read here.
    const unsigned char codec = o.h265 ? VIDEO_CODEC_H265 : VIDEO_CODEC_H264;
    for (size_t i = 0; i < items.size(); ++i)
        f.otherCodec += counters[i]->frames.load() > 0 && rtspClient_item_videoCodec_get(items[i]) != codec;
    for (rtspClient_item *item : items) rtspClient_item_delete__OI(item);
    rtspClient_delete__OI(client);
    return f;
}

Figures run_ffmpeg(const Options &o) {
    Figures f;
    Sources sources;
    if (!sources.start(o, 1)) return f;

    std::string dir = find_build_dir() + "/peers";
    mkdir(dir.c_str(), 0755);
    std::string progress = dir + "/ingest_ffmpeg_progress." + std::to_string(getpid()) + ".txt";
    std::vector<std::string> argv = {"/usr/bin/ffmpeg",
                                     "-nostdin",
                                     "-loglevel",
                                     "error",
                                     "-rtsp_transport",
                                     "tcp",
                                     "-i",
                                     sources.url(0),
                                     "-c",
                                     "copy",
                                     "-f",
                                     "null",
                                     "-progress",
                                     progress,
                                     "-"};
    std::vector<char *> args;
    for (std::string &a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        fprintf(stderr, "ingest: cannot run ffmpeg: %s\n", strerror(rc));
        return f;
    }
    // Same warm-up as ours: first output, then the warm-up time.
    auto frames_done = [&]() -> uint64_t {
        std::ifstream in(progress);
        std::string line;
        uint64_t last = 0;
        while (std::getline(in, line))
            if (line.compare(0, 6, "frame=") == 0) last = strtoull(line.c_str() + 6, nullptr, 10);
        return last;
    };
    double deadline = kxtest::peer_now() + o.warmup + 10.0;
    while (frames_done() == 0 && kxtest::peer_now() < deadline) usleep(50000);
    usleep(static_cast<useconds_t>(o.warmup * 1e6));

    uint64_t frames0 = frames_done();
    double t0 = kxtest::peer_now(), c0 = cpu_of(pid);
    usleep(static_cast<useconds_t>(o.seconds * 1e6));
    double c1 = cpu_of(pid), t1 = kxtest::peer_now();
    uint64_t frames1 = frames_done();  // progress is written about twice a second

    kill(pid, SIGKILL);
    int status;
    rusage ru;
    wait4(pid, &status, 0, &ru);
    unlink(progress.c_str());
    f.cpu = c1 - c0;
    f.seconds = t1 - t0;
    f.frames = frames1 - frames0;
    f.streams = 1;
    f.streaming = f.frames > 0;
    double total = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                   static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
    fprintf(out, "ffmpeg  : whole run including start-up and probing: %.2f s CPU (rusage)\n", total);
    return f;
}

// The clip: the MP4 GStreamer's server plays and its Annex B form for kxserve (H.264), or one
// Annex B file for both (H.265). Made once and cached in the build tree. A live path loops its
// file, so kxserve's clip is of a fixed length; GStreamer's server plays the file once, so its
// clip outlasts the run.
bool make_clips(Options &o) {
    const int clipSeconds = o.gst ? std::max(30, static_cast<int>(o.warmup + o.seconds) + 30) : 30;
    if (!o.clip.empty()) {
        o.liveFile = o.clip;
        return true;
    }
    const std::string stem = find_build_dir() + "/peers/ingest_" + (o.h265 ? "h265_" : "") + "1280x720_25fps_2M_" +
                             std::to_string(clipSeconds) + "s";
    const std::string path = stem + (o.h265 ? ".h265" : ".mp4");
    if (!file_exists(path)) fprintf(out, "ingest: making the clip %s (once)\n", path.c_str());
    fflush(out);
    if (!o.h265) {
        o.clip = kxtest::make_clip(o.sourceDir + "/tests/peers/make_clip.sh", path, "1280x720", kClipRate,
                                   clipSeconds, "2M", true);
        o.liveFile = o.clip.empty() ? o.clip : o.clip + ".h264";
    } else if (kxtest::run_process({"/bin/bash", o.sourceDir + "/tests/peers/make_clip.sh", path, "1280x720",
                                    std::to_string(kClipRate), std::to_string(clipSeconds), "2M", kX265Options},
                                   600000) == 0) {
        o.clip = o.liveFile = path;
    }
    return !o.clip.empty();
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, o)) return 2;
    if (o.sourceDir.empty()) o.sourceDir = find_source_dir();
    if (o.sourceDir.empty()) {
        fprintf(stderr, "ingest: cannot find tests/peers/rtsp_gst_server.py; pass --source-dir\n");
        return 2;
    }
    if (o.gst) {
        std::string why = kxtest::gst_peer_unavailable();
        if (!why.empty()) {
            fprintf(stderr, "ingest: %s\n", why.c_str());
            return 2;
        }
    } else if (!file_exists(find_build_dir() + "/bin/kxserve")) {
        fprintf(stderr, "ingest: %s/bin/kxserve is not built\n", find_build_dir().c_str());
        return 2;
    }
    // Each stream holds a socket here (and one in its server, which inherits the limit).
    kxtest::raise_fd_limit(static_cast<rlim_t>(o.items) * 2 + 1024);
    {
        std::string dir = find_build_dir() + "/peers";
        mkdir(dir.c_str(), 0755);
        std::string log = dir + "/ingest.log";
        fflush(out);
        int keep = dup(STDOUT_FILENO);
        int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (keep >= 0 && fd >= 0) {
            dup2(fd, STDOUT_FILENO);
            out = fdopen(keep, "w");
            fprintf(out, "ingest: log records go to %s\n", log.c_str());
        }
        if (fd >= 0) close(fd);
    }
    if (!make_clips(o)) {
        fprintf(stderr, "ingest: cannot make the clip\n");
        return 2;
    }
    struct stat st;
    const std::string served = o.gst ? o.clip : o.liveFile;
    stat(served.c_str(), &st);
    fprintf(out, "ingest: %s clip %s, %.1f MB; %d streams from %d %s server(s), %.0f s warm-up, %.0f s measured\n",
            codec_name(o.h265), served.c_str(), static_cast<double>(st.st_size) / 1e6, o.items, server_count(o),
            o.gst ? "GStreamer" : "kxserve", o.warmup, o.seconds);
    fflush(out);

    Figures ours = run_ours(o);
    if (ours.streams == 0 || ours.seconds <= 0) return 2;
    double oursPerStream = ours.cpu / ours.seconds / ours.streams;
    fprintf(out,
            "kxlib   : %d streams (%d delivering), %.2f s CPU in %.2f s = %.3f %% of a core per stream; "
            "%.1f frames/s and %.2f Mb/s per stream\n",
            ours.streams, ours.streaming, ours.cpu, ours.seconds, 100 * oursPerStream,
            static_cast<double>(ours.frames) / ours.seconds / ours.streams,
            static_cast<double>(ours.bytes) * 8 / ours.seconds / ours.streams / 1e6);
    fprintf(out,
            "kxlib   : %d of %d streams delivered every frame; slowest stream %llu frames (%.1f/s), fastest %.1f/s "
            "(the clip: %d); %llu frames skipped\n",
            ours.complete, ours.streams, static_cast<unsigned long long>(ours.slowest),
            static_cast<double>(ours.slowest) / ours.seconds, static_cast<double>(ours.fastest) / ours.seconds,
            kClipRate, static_cast<unsigned long long>(ours.skipped));
    if (!o.gst)
        fprintf(out, "servers : %.2f s CPU in %.2f s = %.1f %% of a core for %d streams\n", ours.sourceCpu,
                ours.seconds, 100 * ours.sourceCpu / ours.seconds, ours.streams);
    if (ours.otherCodec > 0) {
        fprintf(out, "kxlib   : %d streams were not %s: no comparison with ffmpeg\n", ours.otherCodec,
                codec_name(o.h265));
        return 2;
    }
    fflush(out);

    Figures ff = run_ffmpeg(o);
    if (ff.seconds <= 0) return 2;
    double ffPerStream = ff.cpu / ff.seconds;
    fprintf(out, "ffmpeg  : 1 stream, %.2f s CPU in %.2f s = %.3f %% of a core; %.1f frames/s\n", ff.cpu, ff.seconds,
            100 * ffPerStream, static_cast<double>(ff.frames) / ff.seconds);
    if (ffPerStream <= 0) {
        fprintf(out, "ratio   : ffmpeg used no measurable CPU\n");
        return 0;
    }
    double ratio = oursPerStream / ffPerStream;
    fprintf(out, "ratio   : ours/ffmpeg CPU per stream = %.3f (target <= 0.10: %s)\n", ratio,
            ratio <= 0.10 ? "met" : "NOT met");
    return 0;
}
