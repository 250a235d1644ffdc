// kxserve: runs the library's RTSP server on one address and port.
//
//   kxserve --listen 127.0.0.1:8554 [--live /name=clip.h264[,clip.aac]] [--fps N]
//           [--relay /cam=rtsp://user:pass@a.b.c.d:port/path] [--cluster /path=a.b.c.d]
//           [--root DIR] [--clients N] [--clients-per-address N] [--write-delay MS]
//           [--seconds N] [--quiet]
//
// --live serves an H.264 Annex B elementary stream (and an ADTS file, as track 1) as a live
// item, paced in real time (at --fps, else at the rate of its SPS's timing, else 25) and
// looped; --relay pulls a camera with the RTSP client and serves it to many viewers over one
// camera connection; --cluster redirects a path to another host;
// --root serves every Matroska file under DIR on demand (rtsp://host:port/day/cam.mkv, with
// the parameters from=SECONDS, fps=N and streamtype=T: bit 0 backward, bit 1 key frames
// only) to every path that no live, relay or cluster item names. --write-delay lets what is
// queued to each client gather for MS milliseconds and go out in one write: with a delay of at
// least one frame period, a quarter less CPU per client when many watch one stream, at that
// much more latency (0, the default, sends every frame at once). --clients-per-address
// bounds the connections one client address may hold (64 unless given, 0 for no bound).
// At start the soft descriptor limit is raised to the hard one, and the client limit is held
// below it, a reserve kept back for the server's own descriptors and the relays (and, with
// --root, half of the rest for the clients' open files).
// Once the port is bound, one line "kxserve: listening rtsp://a.b.c.d:port" goes to standard
// output; then a stats line every few seconds (clients, Mb/s out, frames missed by slow
// clients; the first one also the descriptor limit and the client limit) unless --quiet.
// SIGINT and SIGTERM stop it cleanly. Exit status: 0 after a stop, 1 when the port could not
// be bound in time, 2 usage errors.
#include <errno.h>
#include <math.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kx/aac.h"
#include "kx/address.h"
#include "kx/filestream.h"
#include "kx/global.h"
#include "kx/h264.h"
#include "kx/memory.h"
#include "kx/objectlist.h"
#include "kx/rtspclient.h"
#include "kx/rtspserver.h"
#include "kx/time.h"
#include "media/h264_units.hpp"
#include "serve/rtspserver.hpp"

namespace {

// Clients unless --clients says otherwise.
constexpr uint32_t kDefaultClients = 4096;
// Connections one address may hold unless --clients-per-address says otherwise.
constexpr uint32_t kDefaultClientsPerAddress = 64;
// Descriptors kept back from the clients: standard streams, the listening socket, the
// service threads' pollers and wake-up pipes, the log, --live files while they load, and
// room to accept a connection beyond the limit and refuse it.
constexpr rlim_t kReservedDescriptors = 64;
// A relay's camera connection and the socket its media may take besides.
constexpr rlim_t kDescriptorsPerRelay = 2;

std::atomic<bool> g_stop{false};
// SIGINT and SIGTERM are blocked in every thread and taken by the main thread here, which
// sleeps until a signal or its next duty instead of polling. True when one came (g_stop set).
bool wait_for_signal(const sigset_t &stops, double seconds) {
    seconds = std::max(seconds, 0.0);
    timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    if (sigtimedwait(&stops, nullptr, &ts) <= 0) return false;
    g_stop.store(true);
    return true;
}

void usage(FILE *f) {
    fprintf(f,
            "usage: kxserve --listen a.b.c.d:port [options]\n"
            "  --live /name=clip.h264[,clip.aac]  serve an Annex B file (and ADTS audio) live, looped\n"
            "  --fps N                             frame rate of --live video (default: the rate its SPS\n"
            "                                      gives, else 25)\n"
            "  --relay /name=rtsp://...            pull a stream with the RTSP client and serve it\n"
            "  --cluster /name=a.b.c.d             redirect requests for /name to that host\n"
            "  --root DIR                          serve the Matroska files under DIR on demand\n"
            "                                      (/file.mkv?from=SECONDS&fps=N&streamtype=0..3)\n"
            "  --clients N                         client limit (503 beyond it; default 4096, held below\n"
            "                                      the descriptor limit)\n"
            "  --clients-per-address N             connections one address may hold (503 beyond it;\n"
            "                                      0..65535, default 64, 0: no limit)\n"
            "  --write-delay MS                    gather each client's frames MS ms per write (0..1000,\n"
            "                                      default 0: every frame at once)\n"
            "  --seconds N                         stop after N seconds (default: at SIGINT/SIGTERM)\n"
            "  --quiet                             no stats lines\n"
            "  --help                              this text\n");
}

// ---- --live sources ----

struct AccessUnit {
    std::string data;  // Annex B, 4-byte start codes
    signed char key = 0;
};

// Cuts an Annex B stream into access units: a unit of type 9, 7, 8 or 6 after a slice, or a
// slice starting a new picture (first_mb_in_slice 0) after a slice, begins the next one.
// The first SPS gives the picture size and, when its VUI has timing, the frame rate (*fps,
// else left as it is).
std::vector<AccessUnit> accessUnits(const std::vector<uint8_t> &bytes, uint32_t *width, uint32_t *height,
                                    double *fps) {
    std::vector<AccessUnit> out;
    std::string current;
    bool sawSlice = false;
    kx::h264::forEachUnit(bytes.data(), bytes.size(), [&](const uint8_t *u, size_t n) {
        uint8_t type = u[0] & 0x1F;
        bool slice = type == 1 || type == 5;
        bool starts = sawSlice && ((type >= 6 && type <= 9) || (slice && n > 1 && (u[1] & 0x80)));
        if (starts) {
            out.push_back({current, 0});
            current.clear();
            sawSlice = false;
        }
        if (type == 7 && *width == 0 && n < 256) {
            video_h264_size_get(width, height, u, static_cast<uint8_t>(n));
            kx::h264::spsFrameRate(u, n, fps);
        }
        current.append("\0\0\0\1", 4);
        current.append(reinterpret_cast<const char *>(u), n);
        sawSlice |= slice;
    });
    if (!current.empty()) out.push_back({current, 0});
    for (AccessUnit &a : out)
        a.key = video_h264_check_keyFrame(static_cast<uint32_t>(a.data.size()), a.data.data());
    return out;
}

struct LiveSource {
    std::string path;
    rtspServer_item *item = nullptr;
    std::vector<AccessUnit> video;
    uint32_t width = 0, height = 0;
    double fps = 0.0;  // --fps, else the stream's own rate, else 25
    std::vector<std::string> audio;
    uint8_t audioType = 2, audioChannels = 0;
    uint32_t audioRate = 0;
    std::thread thread;
};

bool loadLive(LiveSource &s, const std::string &files, double fps) {
    std::string videoFile = files, audioFile;
    size_t comma = files.find(',');
    if (comma != std::string::npos) {
        videoFile = files.substr(0, comma);
        audioFile = files.substr(comma + 1);
    }
    FILE *f = fopen(videoFile.c_str(), "rb");
    if (f == nullptr) {
        fprintf(stderr, "kxserve: cannot read %s: %s\n", videoFile.c_str(), strerror(errno));
        return false;
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    fclose(f);
    double own = 0.0;
    s.video = accessUnits(bytes, &s.width, &s.height, &own);
    s.fps = fps > 0.0 ? fps : own > 0.0 ? own : 25.0;
    bool anyKey = false;
    for (const AccessUnit &a : s.video) anyKey |= a.key == 3;
    if (s.video.empty() || !anyKey) {
        fprintf(stderr, "kxserve: %s holds no H.264 access unit with parameter sets\n", videoFile.c_str());
        return false;
    }
    if (!audioFile.empty()) {
        kx_ObjectList *list = audio_aac_object_get_from_file__IO(audioFile.c_str(), 0, 0, 0.0, 0.0);
        if (list == nullptr) {
            fprintf(stderr, "kxserve: %s holds no ADTS AAC frame\n", audioFile.c_str());
            return false;
        }
        for (uint32_t i = 0; i < list->count; ++i) {
            audio_aac_object *a = static_cast<audio_aac_object *>(list->array[list->start + i]);
            if (i == 0) {
                s.audioType = a->config & 15;
                s.audioChannels = (a->config >> 4) & 7;
                s.audioRate = a->sampleRate;
            }
            s.audio.emplace_back(reinterpret_cast<const char *>(a->data), a->dataLenth);
            kx_Object_delete__OI(&a->object);
        }
        kx_ObjectList_delete__OI(list);
    }
    return true;
}

// Feeds the item in real time: video frame i is due at i / fps, audio frame j at
// j * 1024 / rate; both loop over their files and their times keep growing.
void runLive(LiveSource *s) {
    const double fps = s->fps;
    const double start = kx_time_uptime_get();
    uint64_t vi = 0, ai = 0;
    while (!g_stop.load()) {
        double vDue = static_cast<double>(vi) / fps;
        double aDue = s->audio.empty() ? INFINITY : static_cast<double>(ai) * 1024.0 / s->audioRate;
        double due = std::min(vDue, aDue);
        double wait = start + due - kx_time_uptime_get();
        if (wait > 0) {
            usleep(static_cast<useconds_t>(std::min(wait, 0.1) * 1e6));
            continue;
        }
        if (vDue <= aDue) {
            const AccessUnit &a = s->video[vi % s->video.size()];
            video_h264_object *o = video_h264_object_new_with_data__IO(
                0, static_cast<uint32_t>(vi), static_cast<float>(fps), s->width, s->height, a.key,
                kx_time_uptime_get(), vDue, static_cast<uint32_t>(a.data.size()), a.data.data());
            if (o != nullptr) rtspServer_item_add_frame__OI_2(s->item, &o->object);
            ++vi;
        } else {
            const std::string &d = s->audio[ai % s->audio.size()];
            audio_aac_object *o = audio_aac_object_new_with_data__IO(
                0, static_cast<uint32_t>(ai), static_cast<float>(s->audioRate / 1024.0), s->audioType,
                s->audioChannels, s->audioRate, kx_time_uptime_get(), aDue, static_cast<uint32_t>(d.size()),
                d.data());
            if (o != nullptr) {
                o->object.reserved = 1;  // track 1
                rtspServer_item_add_frame__OI_2(s->item, &o->object);
            }
            ++ai;
        }
    }
}

// ---- --relay sources ----

struct Relay {
    std::string path, url;
    rtspServer_item *item = nullptr;
    rtspClient_item *client = nullptr;
    double firstTime = -1.0;
};

signed char on_relay_frame(uint32_t *, unsigned char **buffer, uint32_t length, double frameTime,
                           uint32_t frameIndex, signed char isKeyFrame, float frameRate, uint32_t width,
                           uint32_t height, void *externP) {
    Relay *r = static_cast<Relay *>(externP);
    if (length == 0 || *buffer == nullptr) return 1;
    signed char key = video_h264_check_keyFrame(length, *buffer);
    if (key < 0) key = isKeyFrame;
    double now = kx_time_uptime_get();
    // Without the server's own frame description the stream time is the arrival time.
    double t = frameTime >= 0.0 && isfinite(frameTime) ? frameTime : now;
    if (r->firstTime < 0.0) r->firstTime = t;
    video_h264_object *o = video_h264_object_new_with_data__IO(0, frameIndex, frameRate, width, height, key, now,
                                                               t - r->firstTime, length, *buffer);
    if (o != nullptr) rtspServer_item_add_frame__OI_2(r->item, &o->object);
    return 1;
}

// Raises the soft descriptor limit to the hard one; the limit now in force (RLIM_INFINITY
// when there is none).
rlim_t raiseDescriptorLimit() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return RLIM_INFINITY;
    if (r.rlim_cur != r.rlim_max) {
        rlimit raised = r;
        raised.rlim_cur = r.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) r = raised;
    }
    return r.rlim_cur;
}

// The clients that descriptors allow: the limit less the reserve and the relays' share, every
// client holding its socket and, when files are served, the file it plays. At least one.
uint32_t clientsForDescriptors(rlim_t limit, size_t relays, bool files, uint32_t wanted) {
    if (limit == RLIM_INFINITY) return wanted;
    const rlim_t reserve = kReservedDescriptors + kDescriptorsPerRelay * relays;
    rlim_t room = limit > reserve ? limit - reserve : 0;
    if (files) room /= 2;
    if (room < 1) room = 1;
    return room < wanted ? static_cast<uint32_t>(room) : wanted;
}

// A decimal number within 0..max, nothing else.
bool parseCount(const char *text, unsigned long max, uint32_t *value) {
    if (text[0] < '0' || text[0] > '9') return false;
    errno = 0;
    char *end = nullptr;
    unsigned long v = strtoul(text, &end, 10);
    if (*end != 0 || errno != 0 || v > max) return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

bool splitAssignment(const char *text, std::string *path, std::string *value) {
    const char *eq = strchr(text, '=');
    if (text[0] != '/' || eq == nullptr || eq[1] == '\0') return false;
    path->assign(text, static_cast<size_t>(eq - text));
    value->assign(eq + 1);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    std::string listen, root;
    double fps = 0.0, seconds = 0.0, writeDelayMs = 0.0;  // fps 0: each stream's own
    bool fpsGiven = false;
    uint32_t clients = 0, perAddress = kDefaultClientsPerAddress;
    bool quiet = false;
    std::vector<std::pair<std::string, std::string>> lives, relays, clusters;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) {
                fprintf(stderr, "kxserve: %s needs a value\n", a.c_str());
                exit(2);
            }
            return argv[++i];
        };
        std::string p, v;
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (a == "--listen") {
            listen = value();
        } else if (a == "--fps") {
            fps = atof(value());
            fpsGiven = true;
        } else if (a == "--seconds") {
            seconds = atof(value());
        } else if (a == "--clients") {
            clients = static_cast<uint32_t>(strtoul(value(), nullptr, 10));
        } else if (a == "--clients-per-address") {
            if (!parseCount(value(), 65535, &perAddress)) {
                fprintf(stderr, "kxserve: --clients-per-address takes 0..65535 connections\n");
                return 2;
            }
        } else if (a == "--write-delay") {
            char *end = nullptr;
            const char *text = value();
            writeDelayMs = strtod(text, &end);
            if (end == text || *end != 0 || !(writeDelayMs >= 0 && writeDelayMs <= 1000)) {
                fprintf(stderr, "kxserve: --write-delay takes 0..1000 milliseconds\n");
                return 2;
            }
        } else if (a == "--root") {
            root = value();
        } else if (a == "--quiet") {
            quiet = true;
        } else if ((a == "--live" || a == "--relay" || a == "--cluster") && splitAssignment(value(), &p, &v)) {
            (a == "--live" ? lives : a == "--relay" ? relays : clusters).emplace_back(p, v);
        } else {
            fprintf(stderr, "kxserve: bad argument %s\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    size_t colon = listen.rfind(':');
    uint32_t ipv4 = colon == std::string::npos ? KX_IPV4_INVALID : kx_ipv4_network_get(colon, listen.c_str());
    long port = colon == std::string::npos ? -1 : strtol(listen.c_str() + colon + 1, nullptr, 10);
    if (ipv4 == KX_IPV4_INVALID || port < 0 || port > 65535 ||
        (fpsGiven && !(isfinite(fps) && fps > 0.0 && fps <= 1000.0))) {
        usage(stderr);
        return 2;
    }
    if (lives.empty() && relays.empty() && clusters.empty() && root.empty()) {
        fprintf(stderr, "kxserve: nothing to serve (--live, --relay, --cluster or --root)\n");
        return 2;
    }
    struct stat rootStat;
    if (!root.empty() && (stat(root.c_str(), &rootStat) != 0 || !S_ISDIR(rootStat.st_mode))) {
        fprintf(stderr, "kxserve: --root %s is not a directory\n", root.c_str());
        return 2;
    }

    // Before any thread starts, so that every thread inherits the mask.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const rlim_t descriptors = raiseDescriptorLimit();
    const uint32_t clientLimit =
        clientsForDescriptors(descriptors, relays.size(), !root.empty(), clients > 0 ? clients : kDefaultClients);
    globalInit(0, nullptr, nullptr, nullptr, 0);

    std::vector<std::unique_ptr<LiveSource>> liveSources;
    for (auto &[path, files] : lives) {
        auto s = std::make_unique<LiveSource>();
        s->path = path;
        if (!loadLive(*s, files, fps)) {
            globalRelease();
            return 2;
        }
        liveSources.push_back(std::move(s));
    }

    rtspServer *server = rtspServer_new__IO("kxserve", nullptr, 0, nullptr, ipv4, static_cast<uint16_t>(port));
    if (server == nullptr) {
        globalRelease();
        return 1;
    }
    rtspServer_clientLimit_set(server, clientLimit);
    rtspServer_clientsPerAddress_set(server, perAddress);
    kx::rtspserve::setWriteDelay(server, writeDelayMs / 1000.0);
    rtspServer_startThread(server, -1);
    for (auto &s : liveSources) {
        s->item = rtspServer_item_new__IO(s->path.c_str(), 0, RTSPSERVER_MODEL_LIVE, 0, 0, 0, 0, 0, 0);
        rtspServer_item_trackMask_set(s->item, s->audio.empty() ? 1u : 3u);
        rtspServer_add_item__OI_2(server, s->item);
    }
    for (auto &[path, host] : clusters) {
        uint32_t ip = kx_ipv4_network_get(host.size(), host.c_str());
        if (ip == KX_IPV4_INVALID || ip == 0) {
            fprintf(stderr, "kxserve: bad cluster host %s\n", host.c_str());
            continue;
        }
        rtspServer_add_item__OI_2(server, rtspServer_item_new__IO(path.c_str(), ip, RTSPSERVER_MODEL_LIVE, 0, 0, 0,
                                                                   0, 0, 0));
    }
    // The recorded files take every path that the items above do not name.
    rtspFileStream *files = nullptr;
    if (!root.empty()) {
        files = rtspFileStream_new__IO("kxserveFiles", nullptr, 0, nullptr, root.c_str(), server);
        if (files == nullptr || rtspFileStream_startThread(files, -1) < 0) {
            fprintf(stderr, "kxserve: cannot serve %s\n", root.c_str());
            rtspFileStream_delete__OI(files);
            rtspServer_stopThread(server);
            rtspServer_delete__OI(server);
            globalRelease();
            return 1;
        }
    }
    rtspClient *client = nullptr;
    std::vector<std::unique_ptr<Relay>> relaySources;
    if (!relays.empty()) {
        client = rtspClient_new__IO("kxserveRelay", nullptr, 0, nullptr);
        rtspClient_startThread(client, -1);
        for (auto &[path, url] : relays) {
            auto r = std::make_unique<Relay>();
            r->path = path;
            r->url = url;
            r->item = rtspServer_item_new__IO(path.c_str(), 0, RTSPSERVER_MODEL_LIVE, 0, 0, 0, 0, 0, 0);
            r->client = rtspClient_item_new_byURL__IO(url.c_str(), on_relay_frame, r.get());
            if (r->client == nullptr) {
                fprintf(stderr, "kxserve: bad relay URL %s\n", url.c_str());
                rtspServer_item_delete__OI(r->item);
                continue;
            }
            rtspServer_add_item__OI_2(server, r->item);
            rtspClient_add_item__OI_2(client, r->client);
            relaySources.push_back(std::move(r));
        }
    }

    int status = 0;
    double begin = kx_time_uptime_get();
    uint16_t bound = 0;
    while (!g_stop.load() && (bound = rtspServer_port_get(server)) == 0 && kx_time_uptime_get() - begin < 10.0)
        wait_for_signal(stops, 0.01);
    if (bound == 0) {
        if (!g_stop.load()) fprintf(stderr, "kxserve: could not listen on %s\n", listen.c_str());
        status = g_stop.load() ? 0 : 1;
        g_stop.store(true);
    } else {
        const unsigned char *a = reinterpret_cast<const unsigned char *>(&ipv4);
        printf("kxserve: listening rtsp://%hhu.%hhu.%hhu.%hhu:%hu\n", a[0], a[1], a[2], a[3], bound);
        fflush(stdout);
    }
    for (auto &s : liveSources) s->thread = std::thread(runLive, s.get());

    double lastStats = kx_time_uptime_get();
    uint64_t lastBytes = 0;
    bool firstStats = true;
    while (!g_stop.load()) {
        double wake = quiet ? kx_time_uptime_get() + 3600.0 : lastStats + 5.0;
        if (seconds > 0) wake = std::min(wake, begin + seconds);
        if (wait_for_signal(stops, wake - kx_time_uptime_get())) break;
        double now = kx_time_uptime_get();
        if (seconds > 0 && now - begin >= seconds) break;
        if (!quiet && now - lastStats >= 5.0) {
            rtspServer_stats st{};
            rtspServer_stats_get(server, &st);
            printf("kxserve: clients=%u playing=%u out=%.2f Mb/s missed=%llu refused=%llu", st.clients, st.playing,
                   (st.bytesQueued - lastBytes) * 8.0 / 1e6 / (now - lastStats), (unsigned long long)st.framesMissed,
                   (unsigned long long)st.refused);
            if (firstStats) {
                if (descriptors == RLIM_INFINITY) printf(" descriptors=unlimited");
                else printf(" descriptors=%llu", (unsigned long long)descriptors);
                printf(" client-limit=%u", clientLimit);
                firstStats = false;
            }
            printf("\n");
            fflush(stdout);
            lastBytes = st.bytesQueued;
            lastStats = now;
        }
    }
    g_stop.store(true);
    for (auto &s : liveSources)
        if (s->thread.joinable()) s->thread.join();
    if (client != nullptr) {
        for (auto &r : relaySources) rtspClient_remove_item__IO_2(client, r->client);
        rtspClient_stopThread(client);
        for (auto &r : relaySources) rtspClient_item_delete__OI(r->client);
        rtspClient_delete__OI(client);
    }
    rtspFileStream_delete__OI(files);  // stops it; its item leaves the server
    rtspServer_stopThread(server);
    rtspServer_delete__OI(server);  // deletes the items it holds
    printf("kxserve: stopped\n");
    fflush(stdout);
    globalRelease();
    return status;
}
