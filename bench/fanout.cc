// Fan-out cost: one live 1280x720 stream (4 Mb/s unless --bitrate) served to N clients
// (default 10, 100, 1000) by kxserve and, in the same run, by GStreamer's RTSP server with
// shared media (tests/peers), the load generated in this process. Prints, per N and server:
// how many clients were playing (had a frame) when the interval began, the share of all N
// clients that received every frame of the interval (25 frames/s), the server's CPU time per
// playing client per second (user + system), its resident memory, that memory less what it
// held before the first client per client, and this process's own CPU (the load generator's
// share of the machine). The CPU ratio is printed only where both servers held the load
// (every client playing and receiving every frame); otherwise the line says which server did
// not.
//
//   bench_fanout [--clients 10,100,1000] [--seconds S] [--ramp S] [--start-wait S]
//                [--servers kxserve,gst] [--write-delay 0,40] [--transports tcp,tls]
//                [--codec h264|h265] [--bitrate 4M] [--receiver auto|client|raw]
//
// --receiver: who plays the clients over TCP. client: our RTSP client service, N items in this
// process; raw: one epoll thread over raw sockets (OPTIONS, DESCRIBE, SETUP interleaved, PLAY,
// frames counted by the RTP marker bit), light enough for ten thousand clients on a small
// machine; auto (the default): the client service up to 1000 clients, raw beyond. The raw
// receivers also weigh idle clients: the server's memory per client with all N connected
// (OPTIONS answered) and with all N set up but not playing, printed on a line of its own.
// --bitrate: the clip's bit rate as ffmpeg takes it (512k, 4M); clips other than 4M are
// cached under names of their own. Over TLS the client service is used at any N.
//
// --codec: the stream's codec (default h264). The H.265 clip is made by libx265 at the same size,
// rate and bit rate (no B-frames, closed groups of pictures) as an Annex B file, which kxserve
// --live and GStreamer's server (--codec h265) both play.
// --ramp: the clients are added one after another over S seconds (default 5; 0 all at once);
// --start-wait: how long they then have to be playing (default 60); --write-delay: kxserve is
// measured once per value of its option of that name (default 0 and 40: every frame written
// at once, and each client's writes gathered over one frame period); --transports: tcp (RTP
// in the RTSP connection, the default), tls (the same inside RTSP over TLS, rtsps://, with a
// CA and certificate made for the run; both servers and the clients verify and encrypt), or
// both, which adds a line with kxserve's CPU per client over TLS against over TCP; udp (RTP to
// each client's UDP ports, kxserve against GStreamer's server over UDP, the clients being
// receivers in this process: an RTSP connection each and a UDP socket counting frames by
// their RTP marker); multicast (kxserve alone, every viewer joining the path's group: its CPU
// with N viewers against with one, the line "ratio ... N viewers / 1 viewer"; run in a network
// namespace of its own made with unshare, loopback with a multicast route).
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kx/h264.h"
#include "kx/rtspclient.h"
#include "tests/support/fdlimit.hpp"
#include "tests/support/kxserve_process.hpp"
#include "tests/support/rtsp_peer.hpp"
#include "tests/support/test_ca.hpp"
#include "bench/frame_counter.hpp"
#include "bench/proc_stats.hpp"

namespace {

using kxbench::cpu_of;
using kxbench::rss_of;

using kxbench::count_frame;
using kxbench::Counter;

// The child of this process whose command name is name (the peer we started), 0 when none.
pid_t child_named(const char *name) {
    pid_t found = 0;
    if (DIR *d = opendir("/proc")) {
        while (dirent *e = readdir(d)) {
            pid_t pid = static_cast<pid_t>(atoi(e->d_name));
            if (pid <= 0) continue;
            std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            size_t open = text.find('('), close = text.rfind(')');
            if (open == std::string::npos || close == std::string::npos) continue;
            std::istringstream rest(text.substr(close + 2));
            std::string state;
            long ppid = 0;
            rest >> state >> ppid;
            if (ppid == getpid() && text.substr(open + 1, close - open - 1) == name) found = pid;
        }
        closedir(d);
    }
    return found;
}

// A blocking TCP connection to the server of url (rtsp[s]://127.0.0.1:port/path, as this
// program makes them); -1 when it could not be made.
int connectTo(const std::string &url) {
    const size_t hostAt = url.find("://"), portAt = url.find(':', hostAt + 3), pathAt = url.find('/', hostAt + 3);
    if (hostAt == std::string::npos || portAt == std::string::npos || pathAt == std::string::npos) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(atoi(url.c_str() + portAt + 1)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A header's value in an RTSP answer, "" when absent.
std::string headerOf(const std::string &answer, const char *name) {
    const size_t at = answer.find(std::string("\r\n") + name + ": ");
    if (at == std::string::npos) return {};
    const size_t from = at + strlen(name) + 4;
    return answer.substr(from, answer.find("\r\n", from) - from);
}

// The video track's URL in the answer to a DESCRIBE of url, "" when it has none.
std::string videoTrack(const std::string &answer, const std::string &url) {
    const size_t video = answer.find("m=video");
    const size_t control = video == std::string::npos ? video : answer.find("a=control:", video);
    if (control == std::string::npos) return {};
    const std::string name = answer.substr(control + 10, answer.find("\r\n", control) - control - 10);
    if (name.compare(0, 7, "rtsp://") == 0) return name;
    const std::string base = headerOf(answer, "Content-Base");
    return (base.empty() ? url + "/" : base) + name;
}

struct Figures {
    bool ran = false;         // the server started and the clients were set up
    int clients = 0;          // clients asked for
    int playing = 0;          // clients with a frame when the interval began
    int complete = 0;         // clients that received every frame of the interval
    double cpuPerClient = 0;  // server CPU seconds per playing client per second
    long rssKiB = 0;
    long baseRssKiB = -1;       // before the first client
    long connectedRssKiB = -1;  // all clients connected, none further (raw receivers only)
    long setUpRssKiB = -1;      // all clients set up, none playing (raw receivers only)
    double loadCpu = -1;        // this process's CPU over the interval, cores
    // Frames the playing clients received in the interval, fewest and most, against the
    // interval's length at 25 frames/s (raw receivers only; -1 unknown).
    double expected = -1;
    uint64_t fewest = 0, most = 0;
    int otherCodec = 0;  // playing clients whose session was not of the stream's codec (RTP over TCP only)
    bool held() const { return ran && playing == clients && complete == clients; }
};

// Seconds over which the clients are added, one after another. When a hundred of our clients
// come at once, GStreamer's server gets only about 20 of them playing (the others time out for
// silence and reconnect, again together), although it starts 300 plain scripted clients that
// come at once; over a few seconds it gets them all. The same ramp is used for both servers.
double g_ramp = 5.0;

// The CA file the clients trust over TLS ("" over TCP).
std::string g_ca;

// The stream's bit rate (--bitrate), as ffmpeg takes it.
std::string g_bitrate = "4M";

// Which receivers play the clients over TCP (--receiver): "client" (our RTSP client service),
// "raw" (TcpViewers) or "auto" (the client service up to kRawFrom clients, raw beyond).
std::string g_receiver = "auto";
constexpr int kRawFrom = 1001;

// The stream's codec (--codec), VIDEO_CODEC_H264 or VIDEO_CODEC_H265.
unsigned char g_codec = VIDEO_CODEC_H264;

// x265's settings for the H.265 clip over make_clip.sh's defaults (which give its size, rate,
// bit rate and one key frame per second): no B-frames, closed groups (IDR pictures), no scene
// cut key frames, no encoder banner in the stream, and the parameter sets before every key
// frame, for the clients that join the looping stream at any key frame.
const char *const kX265Options =
    "-c:v libx265 -x265-params bframes=0:open-gop=0:scenecut=0:info=0:repeat-headers=1:log-level=error";

// The measured interval of a run whose n clients were added: once every client plays (or
// startWait is over) and a warm-up second later, seconds of the server's and this process's
// CPU. frames() gives each client's frame count so far (0: not playing). Fills playing,
// complete, rssKiB, loadCpu, cpuPerClient and, with spread, the fewest and most frames a
// playing client got; false when the server's CPU could not be read.
bool playInterval(Figures &f, pid_t server, int n, double seconds, double startWait,
                  const std::function<std::vector<uint64_t>()> &frames, bool spread) {
    auto playing = [&] {
        int k = 0;
        for (uint64_t got : frames()) k += got > 0;
        return k;
    };
    kxtest::eventually([&] { return playing() == n; }, std::chrono::milliseconds(static_cast<long>(startWait * 1e3)),
                       std::chrono::milliseconds(50));
    usleep(1000000);
    const std::vector<uint64_t> start = frames();
    f.playing = playing();
    const double c0 = cpu_of(server), l0 = cpu_of(getpid()), t0 = kxtest::peer_now();
    usleep(static_cast<useconds_t>(seconds * 1e6));
    const double c1 = cpu_of(server), l1 = cpu_of(getpid()), t1 = kxtest::peer_now();
    f.rssKiB = rss_of(server);
    const std::vector<uint64_t> end = frames();
    const double expected = 25.0 * (t1 - t0);
    uint64_t fewest = UINT64_MAX, most = 0;
    for (size_t i = 0; i < end.size() && i < start.size(); ++i) {
        if (start[i] == 0) continue;
        const uint64_t got = end[i] - start[i];
        fewest = std::min(fewest, got);
        most = std::max(most, got);
        if (static_cast<double>(got) >= expected - 2.0) ++f.complete;
    }
    if (spread) {
        f.expected = expected;
        f.fewest = fewest == UINT64_MAX ? 0 : fewest;
        f.most = most;
    }
    if (f.playing > 0) f.cpuPerClient = (c1 - c0) / (t1 - t0) / f.playing;
    f.loadCpu = (l1 - l0) / (t1 - t0);
    return c0 >= 0 && c1 >= 0;
}

Figures measure(pid_t server, const std::string &url, int n, double seconds, double startWait) {
    Figures f;
    f.clients = n;
    f.baseRssKiB = rss_of(server);
    rtspClient *client = rtspClient_new__IO("fanout", nullptr, 0, nullptr);
    rtspClient_startThread(client, -1);
    std::vector<std::unique_ptr<Counter>> counters;
    std::vector<rtspClient_item *> items;
    for (int i = 0; i < n; ++i) {
        counters.push_back(std::make_unique<Counter>());
        rtspClient_item *it = rtspClient_item_new_byURL__IO(url.c_str(), count_frame, counters.back().get());
        if (it == nullptr) break;
        if (!g_ca.empty()) rtspClient_item_tls_set(it, g_ca.c_str(), 0);
        rtspClient_add_item__OI_2(client, it);
        items.push_back(it);
        if (g_ramp > 0) usleep(static_cast<useconds_t>(g_ramp * 1e6 / n));
    }
    const bool measured = playInterval(
        f, server, n, seconds, startWait,
        [&] {
            std::vector<uint64_t> got;
            for (auto &c : counters) got.push_back(c->frames.load());
            return got;
        },
        false);
    for (rtspClient_item *it : items) rtspClient_remove_item__IO_2(client, it);
    rtspClient_stopThread(client);
    // The service thread is stopped: the codec each session announced can be read here.
    for (size_t i = 0; i < items.size(); ++i)
        f.otherCodec += counters[i]->frames.load() > 0 && rtspClient_item_videoCodec_get(items[i]) != g_codec;
    for (rtspClient_item *it : items) rtspClient_item_delete__OI(it);
    rtspClient_delete__OI(client);
    f.ran = static_cast<int>(items.size()) == n && measured;
    return f;
}

// RTP over UDP receivers: one RTSP connection each (DESCRIBE, SETUP of the first video track
// over UDP unicast or multicast, PLAY, then a GET_PARAMETER every 15 s to keep the session),
// and a UDP socket whose RTP packets with the marker bit are counted as frames, all read on
// one thread.
class UdpViewers {
public:
    UdpViewers(std::string url, bool multicast) : url_(std::move(url)), multicast_(multicast) {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }
    ~UdpViewers() {
        stop_ = true;
        thread_.join();
        for (Viewer &v : viewers_)
            for (int fd : {v.control, v.rtp, v.rtcp})
                if (fd >= 0) close(fd);
        close(epoll_);
    }
    // One more viewer, playing: false when its RTSP exchange failed.
    bool add() {
        Viewer v;
        const bool ok = setUp(v);
        std::lock_guard<std::mutex> lock(mutex_);
        viewers_.push_back(v);
        if (!ok) return false;
        const size_t at = viewers_.size() - 1;
        for (int fd : {v.rtp, v.rtcp, v.control}) {
            if (fd < 0) continue;
            epoll_event e{};
            e.events = EPOLLIN;
            e.data.u64 = (static_cast<uint64_t>(at) << 2) | (fd == v.rtp ? 1 : 0);
            epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
        }
        return true;
    }
    std::vector<uint64_t> frames() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<uint64_t> out;
        for (const Viewer &v : viewers_) out.push_back(v.frames->load());
        return out;
    }

private:
    struct Viewer {
        int control = -1, rtp = -1, rtcp = -1;
        std::string session, url;
        uint32_t cseq = 1;
        double lastKeep = 0;
        std::shared_ptr<std::atomic<uint64_t>> frames = std::make_shared<std::atomic<uint64_t>>(0);
    };

    static int udp(uint32_t ipv4, uint16_t port, bool reuse, uint16_t *bound) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        const int on = 1, buffer = 1 << 20;
        if (reuse) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = ipv4;
        a.sin_port = htons(port);
        socklen_t n = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n) != 0) {
            close(fd);
            return -1;
        }
        *bound = ntohs(a.sin_port);
        return fd;
    }

    // A request and its answer (header and body) on the blocking control socket; "" when none
    // came in time.
    static std::string ask(Viewer &v, const std::string &method, const std::string &url, const std::string &extra) {
        const std::string r = method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(v.cseq++) + "\r\n" + extra +
                              (v.session.empty() ? "" : "Session: " + v.session + "\r\n") + "\r\n";
        if (send(v.control, r.data(), r.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(r.size())) return {};
        std::string got;
        char b[8192];
        for (;;) {
            const size_t head = got.find("\r\n\r\n");
            if (head != std::string::npos) {
                const size_t cl = got.find("Content-Length: ");
                const size_t body =
                    cl != std::string::npos && cl < head ? strtoul(got.c_str() + cl + 16, nullptr, 10) : 0;
                if (got.size() >= head + 4 + body) return got;
            }
            const ssize_t n = recv(v.control, b, sizeof b, 0);
            if (n <= 0) return {};
            got.append(b, static_cast<size_t>(n));
        }
    }

    bool setUp(Viewer &v) {
        v.control = connectTo(url_);
        if (v.control < 0) return false;
        const timeval limit{10, 0};
        setsockopt(v.control, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        const std::string track = videoTrack(ask(v, "DESCRIBE", url_, "Accept: application/sdp\r\n"), url_);
        if (track.empty()) return false;
        std::string transport;
        uint16_t rtpPort = 0, rtcpPort = 0;
        if (!multicast_) {
            for (int attempt = 0; attempt < 64 && v.rtcp < 0; ++attempt) {
                if (v.rtp >= 0) close(v.rtp);
                v.rtp = udp(htonl(INADDR_LOOPBACK), 0, false, &rtpPort);
                if (v.rtp >= 0 && rtpPort % 2 == 0) v.rtcp = udp(htonl(INADDR_LOOPBACK), rtpPort + 1, false, &rtcpPort);
            }
            if (v.rtcp < 0) return false;
            transport = "RTP/AVP;unicast;client_port=" + std::to_string(rtpPort) + "-" + std::to_string(rtcpPort);
        } else {
            transport = "RTP/AVP;multicast";
        }
        const std::string setup = ask(v, "SETUP", track, "Transport: " + transport + "\r\n");
        if (setup.compare(0, 15, "RTSP/1.0 200 OK") != 0) return false;
        const std::string session = headerOf(setup, "Session");
        v.session = session.substr(0, session.find(';'));
        if (multicast_) {
            const std::string t = headerOf(setup, "Transport");
            const size_t d = t.find("destination="), p = t.find("port=");
            if (d == std::string::npos || p == std::string::npos) return false;
            const std::string group = t.substr(d + 12, t.find(';', d) - d - 12);
            ip_mreq join{};
            if (inet_pton(AF_INET, group.c_str(), &join.imr_multiaddr) != 1) return false;
            join.imr_interface.s_addr = htonl(INADDR_LOOPBACK);
            v.rtp = udp(join.imr_multiaddr.s_addr, static_cast<uint16_t>(atoi(t.c_str() + p + 5)), true, &rtpPort);
            if (v.rtp < 0 || setsockopt(v.rtp, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) return false;
        }
        v.url = url_;
        if (ask(v, "PLAY", url_, "Range: npt=0.000-\r\n").compare(0, 15, "RTSP/1.0 200 OK") != 0) return false;
        v.lastKeep = kxtest::peer_now();
        fcntl(v.control, F_SETFL, O_NONBLOCK);
        return true;
    }

    void run() {
        epoll_event events[256];
        char b[65536];
        double nextKeep = kxtest::peer_now() + 1.0;
        while (!stop_) {
            const int n = epoll_wait(epoll_, events, 256, 50);
            std::lock_guard<std::mutex> lock(mutex_);
            for (int i = 0; i < n; ++i) {
                Viewer &v = viewers_[events[i].data.u64 >> 2];
                const bool rtp = (events[i].data.u64 & 1) != 0;
                const int fd = static_cast<int>(rtp ? v.rtp : -1);
                for (int k = 0; k < 64; ++k) {
                    const ssize_t got = fd >= 0 ? recv(fd, b, sizeof b, MSG_DONTWAIT) : -1;
                    if (got < 0) break;
                    if (got >= 12 && (static_cast<uint8_t>(b[1]) & 0x80))
                        v.frames->fetch_add(1, std::memory_order_relaxed);
                }
                if (!rtp) {  // RTCP and answers: read and dropped
                    while (recv(v.rtcp, b, sizeof b, MSG_DONTWAIT) > 0) {
                    }
                    while (recv(v.control, b, sizeof b, MSG_DONTWAIT) > 0) {
                    }
                }
            }
            const double now = kxtest::peer_now();
            if (now < nextKeep) continue;
            nextKeep = now + 1.0;
            for (Viewer &v : viewers_) {
                if (v.session.empty() || now - v.lastKeep < 15.0) continue;
                v.lastKeep = now;
                const std::string r = "GET_PARAMETER " + v.url + " RTSP/1.0\r\nCSeq: " + std::to_string(v.cseq++) +
                                      "\r\nSession: " + v.session + "\r\n\r\n";
                send(v.control, r.data(), r.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            }
        }
    }

    const std::string url_;
    const bool multicast_;
    int epoll_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Viewer> viewers_;
    std::thread thread_;
};

// RTP over TCP receivers for many clients, light enough that the server is what a run
// measures: one thread, one epoll set, raw sockets. Each connection goes through OPTIONS, then
// (as far as the target stage asks) DESCRIBE and SETUP of the first video track interleaved on
// channels 0-1, then PLAY; the interleaved blocks that follow are parsed as they stream by and
// RTP packets of channel 0 with the marker bit are counted as frames. Connections are opened
// by the caller's thread (blocking connects, paced by the caller) and served by the receiver's.
class TcpViewers {
public:
    enum Stage : int { kConnected = 1, kSetUp = 2, kPlaying = 3 };

    TcpViewers(std::string url, int capacity) : url_(std::move(url)) {
        viewers_.reserve(static_cast<size_t>(capacity));
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        thread_ = std::thread([this] { run(); });
    }
    ~TcpViewers() {
        stop_ = true;
        thread_.join();
        for (auto &v : viewers_)
            if (v->fd >= 0) close(v->fd);
        close(epoll_);
    }
    // The first count connections go on until they reach stage s (they never go back); the
    // caller raises count step by step to pace the requests as it paces the connects.
    void target(Stage s, int count) {
        std::lock_guard<std::mutex> lock(mutex_);
        target_.store(s);
        released_.store(count);
    }
    // One more connection, taken on to the target stage: false when it could not connect.
    bool add() {
        const int fd = connectTo(url_);
        if (fd < 0) return false;
        fcntl(fd, F_SETFL, O_NONBLOCK);
        auto v = std::make_unique<Viewer>();
        v->fd = fd;
        std::lock_guard<std::mutex> lock(mutex_);
        v->index = static_cast<int>(viewers_.size());
        Viewer *p = v.get();
        viewers_.push_back(std::move(v));
        ask(*p, "OPTIONS", url_, "");
        epoll_event e{};
        e.events = EPOLLIN | EPOLLRDHUP;
        e.data.ptr = p;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &e);
        return true;
    }
    // Connections at stage s or beyond.
    int reached(Stage s) {
        std::lock_guard<std::mutex> lock(mutex_);
        int k = 0;
        for (auto &v : viewers_) k += v->stage.load(std::memory_order_relaxed) >= s;
        return k;
    }
    std::vector<uint64_t> frames() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<uint64_t> out;
        out.reserve(viewers_.size());
        for (auto &v : viewers_) out.push_back(v->frames.load(std::memory_order_relaxed));
        return out;
    }

private:
    struct Viewer {
        int fd = -1;
        int index = 0;  // in the order added
        std::atomic<int> stage{0};
        std::atomic<uint64_t> frames{0};
        bool waiting = false;  // a request is out
        int asked = 0;         // the stage its request leads to
        uint32_t cseq = 1;
        std::string session, track, text;  // text: an answer being read
        uint8_t head[6];                  // an interleaved block's header and the RTP header's first bytes
        int have = 0, need = 0;           // of head
        size_t skip = 0;                  // bytes of the current block still to pass over
    };

    void ask(Viewer &v, const char *method, const std::string &url, const std::string &extra) {
        const std::string r = std::string(method) + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(v.cseq++) +
                              "\r\n" + extra + (v.session.empty() ? "" : "Session: " + v.session + "\r\n") + "\r\n";
        v.waiting = send(v.fd, r.data(), r.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(r.size());
    }

    // The next request for a connection whose answers so far took it to its stage.
    void advance(Viewer &v) {
        const int stage = v.stage.load(std::memory_order_relaxed);
        if (v.waiting || stage >= target_.load() || v.index >= released_.load()) return;
        if (stage == 0) return;  // OPTIONS is still out or failed
        if (stage == kConnected) {
            v.asked = 0;  // DESCRIBE, then SETUP
            ask(v, "DESCRIBE", url_, "Accept: application/sdp\r\n");
        } else if (stage == kSetUp) {
            v.asked = kPlaying;
            ask(v, "PLAY", url_, "Range: npt=0.000-\r\n");
        }
    }

    void answered(Viewer &v, const std::string &a) {
        v.waiting = false;
        if (a.compare(0, 15, "RTSP/1.0 200 OK") != 0) return;  // stays where it is
        const int stage = v.stage.load(std::memory_order_relaxed);
        if (stage == 0) {
            v.stage.store(kConnected);
        } else if (stage == kConnected && v.track.empty()) {
            v.track = videoTrack(a, url_);
            if (v.track.empty()) return;
            ask(v, "SETUP", v.track, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
            return;
        } else if (stage == kConnected) {
            const std::string session = headerOf(a, "Session");
            v.session = session.substr(0, session.find(';'));
            v.stage.store(kSetUp);
        } else if (stage == kSetUp && v.asked == kPlaying) {
            v.stage.store(kPlaying);
        }
        advance(v);
    }

    // Bytes of the connection in order: interleaved blocks counted, answers taken whole.
    void consume(Viewer &v, const char *p, const char *end) {
        while (p < end) {
            if (v.skip > 0) {
                const size_t take = std::min(v.skip, static_cast<size_t>(end - p));
                p += take;
                v.skip -= take;
                continue;
            }
            if (v.have > 0 || (v.text.empty() && *p == '$')) {
                if (v.have == 0) v.need = 4;
                while (p < end && v.have < v.need) v.head[v.have++] = static_cast<uint8_t>(*p++);
                if (v.have < v.need) return;
                const size_t length = (static_cast<size_t>(v.head[2]) << 8) | v.head[3];
                if (v.need == 4 && length >= 2) {
                    v.need = 6;
                    continue;
                }
                if (v.head[1] == 0 && v.need == 6 && (v.head[5] & 0x80))
                    v.frames.fetch_add(1, std::memory_order_relaxed);
                v.skip = length - static_cast<size_t>(v.need - 4);
                v.have = v.need = 0;
                continue;
            }
            // An answer: read up to its end (head and body), the rest goes on.
            v.text.append(p, end);
            p = end;
            const size_t head = v.text.find("\r\n\r\n");
            if (head == std::string::npos) return;
            const std::string length = headerOf(v.text.substr(0, head + 2), "Content-Length");
            const size_t whole = head + 4 + strtoul(length.c_str(), nullptr, 10);
            if (v.text.size() < whole) return;
            const std::string rest = v.text.substr(whole);
            v.text.resize(whole);
            const std::string answer = std::move(v.text);
            v.text.clear();
            answered(v, answer);
            consume(v, rest.data(), rest.data() + rest.size());
        }
    }

    void run() {
        std::vector<epoll_event> events(1024);
        std::vector<char> b(256 * 1024);
        int64_t seen = -1;
        while (!stop_) {
            const int n = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 50);
            std::lock_guard<std::mutex> lock(mutex_);
            for (int i = 0; i < n; ++i) {
                Viewer &v = *static_cast<Viewer *>(events[i].data.ptr);
                // One read per event: the level-triggered set reports what is left.
                const ssize_t got = recv(v.fd, b.data(), b.size(), 0);
                if (got > 0) {
                    consume(v, b.data(), b.data() + got);
                } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                    epoll_ctl(epoll_, EPOLL_CTL_DEL, v.fd, nullptr);
                    close(v.fd);
                    v.fd = -1;
                }
            }
            // A raised target or more connections released: those that wait for it go on.
            const int64_t now = (static_cast<int64_t>(target_.load()) << 32) | released_.load();
            if (now != seen) {
                seen = now;
                for (auto &v : viewers_)
                    if (v->fd >= 0) advance(*v);
            }
        }
    }

    const std::string url_;
    int epoll_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> target_{kConnected};
    std::atomic<int> released_{0};
    std::mutex mutex_;
    std::vector<std::unique_ptr<Viewer>> viewers_;
    std::thread thread_;
};

// Whether TcpViewers play n clients over TCP (--receiver).
bool rawFor(int n) { return g_receiver == "raw" || (g_receiver == "auto" && n >= kRawFrom); }

// measure() with TcpViewers, which also weighs idle connections: the server's resident memory
// before any client, with all n connected (OPTIONS answered), with all n set up (not
// playing), and then with all n playing.
Figures measureRaw(pid_t server, const std::string &url, int n, double seconds, double startWait) {
    Figures f;
    f.clients = n;
    const auto wait = std::chrono::milliseconds(static_cast<long>(startWait * 1e3));
    const auto step = std::chrono::milliseconds(50);
    TcpViewers viewers(url, n);
    f.baseRssKiB = rss_of(server);
    int added = 0;
    for (int i = 0; i < n; ++i) {
        added += viewers.add();
        if (g_ramp > 0) usleep(static_cast<useconds_t>(g_ramp * 1e6 / n));
    }
    if (kxtest::eventually([&] { return viewers.reached(TcpViewers::kConnected) == n; }, wait, step))
        f.connectedRssKiB = rss_of(server);
    // Each stage's requests paced as the connects were.
    auto release = [&](TcpViewers::Stage s) {
        const int steps = g_ramp > 0 ? std::min(n, 100) : 1;
        for (int k = 1; k <= steps; ++k) {
            viewers.target(s, static_cast<int>(static_cast<int64_t>(n) * k / steps));
            if (g_ramp > 0) usleep(static_cast<useconds_t>(g_ramp * 1e6 / steps));
        }
    };
    release(TcpViewers::kSetUp);
    if (kxtest::eventually([&] { return viewers.reached(TcpViewers::kSetUp) == n; }, wait, step))
        f.setUpRssKiB = rss_of(server);
    release(TcpViewers::kPlaying);
    const bool measured = playInterval(f, server, n, seconds, startWait, [&] { return viewers.frames(); }, true);
    f.ran = added == n && measured;
    return f;
}

// measure() for UDP receivers (unicast, or multicast viewers of one group).
Figures measureUdp(pid_t server, const std::string &url, int n, double seconds, double startWait, bool multicast) {
    Figures f;
    f.clients = n;
    int added = 0;
    {
        UdpViewers viewers(url, multicast);
        for (int i = 0; i < n; ++i) {
            added += viewers.add();
            if (g_ramp > 0) usleep(static_cast<useconds_t>(g_ramp * 1e6 / n));
        }
        f.ran = playInterval(f, server, n, seconds, startWait, [&] { return viewers.frames(); }, false) && added == n;
    }
    return f;
}

void print(FILE *out, const char *name, const Figures &f) {
    if (!f.ran) {
        fprintf(out, "%-14s %6d  (did not run)\n", name, f.clients);
        return;
    }
    fprintf(out, "%-14s %6d %8d %9.0f%% %16.3f %10.1f", name, f.clients, f.playing, 100.0 * f.complete / f.clients,
            f.cpuPerClient * 1e3, f.rssKiB / 1024.0);
    if (f.baseRssKiB >= 0) fprintf(out, " %15.1f", static_cast<double>(f.rssKiB - f.baseRssKiB) / f.clients);
    else fprintf(out, " %15s", "-");
    if (f.loadCpu >= 0) fprintf(out, " %9.0f%%", f.loadCpu * 100);
    if (f.connectedRssKiB >= 0 || f.setUpRssKiB >= 0) {
        auto per = [&](long kib) {
            return kib >= 0 ? std::to_string(static_cast<double>(kib - f.baseRssKiB) / f.clients).substr(0, 5) + " KiB"
                            : std::string("(not all there)");
        };
        fprintf(out, "\n%-14s %6d  idle clients, RSS per client: connected %s, set up %s", name, f.clients,
                per(f.connectedRssKiB).c_str(), per(f.setUpRssKiB).c_str());
    }
    if (f.expected > 0)
        fprintf(out, "\n%-14s %6d  frames per client in the interval: fewest %llu, most %llu, expected %.1f", name,
                f.clients, static_cast<unsigned long long>(f.fewest), static_cast<unsigned long long>(f.most),
                f.expected);
    if (f.otherCodec > 0)
        fprintf(out, "  (%d clients got %s)", f.otherCodec, g_codec == VIDEO_CODEC_H265 ? "H.264" : "H.265");
    fputc('\n', out);
}

// Why one server's figures cannot stand beside the other's, "" when they can.
std::string not_held(const char *name, const Figures &f) {
    if (!f.ran) return std::string(name) + " did not run";
    if (f.playing < f.clients)
        return std::string(name) + " had " + std::to_string(f.playing) + " of " + std::to_string(f.clients) +
               " clients playing";
    if (f.complete < f.clients)
        return std::string(name) + " gave every frame to " + std::to_string(f.complete) + " of " +
               std::to_string(f.clients) + " clients";
    if (f.otherCodec > 0)
        return std::string(name) + " served " + std::to_string(f.otherCodec) + " clients the other codec";
    return std::string();
}

// The multicast runs, in a network namespace of their own: kxserve sends the path to one group
// of its range, watched by 1 and then n viewers in this process; its CPU with n against with 1.
void multicastRuns(FILE *figures, const std::string &liveFile, int n, double seconds, double startWait) {
    std::vector<std::pair<int, Figures>> runs;
    for (int viewers : {1, n}) {
        Figures f;
        f.clients = viewers;
        kxtest::KxServe server;
        if (server.start(KX_BENCH_BINARY_DIR "/bin/kxserve",
                         {"--listen", "127.0.0.1:0", "--live", "/cam=" + liveFile, "--quiet", "--clients-per-address",
                          "0", "--multicast-range", "239.255.42.0/24:5100", "--multicast-if", "127.0.0.1"}))
            f = measureUdp(server.pid(), "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/cam", viewers,
                           seconds, startWait, true);
        server.stop();
        print(figures, "kxserve-mcast", f);
        runs.emplace_back(viewers, f);
        if (viewers == n) break;
    }
    const Figures &one = runs.front().second, &many = runs.back().second;
    if (runs.size() == 2 && not_held("1", one).empty() && not_held("n", many).empty())
        fprintf(figures, "%-14s %6d  CPU of the server, %d viewers / 1 viewer: %.2f (%.1f / %.1f ms/s)\n", "ratio", n,
                n, many.cpuPerClient * many.playing / (one.cpuPerClient * one.playing),
                many.cpuPerClient * many.playing * 1e3, one.cpuPerClient * one.playing * 1e3);
    else if (runs.size() == 2)
        fprintf(figures, "%-14s %6d  no multicast ratio: %s\n", "ratio", n,
                (not_held("1 viewer", one) + " " + not_held((std::to_string(n) + " viewers").c_str(), many)).c_str());
    fflush(figures);
}

// This program again, for the multicast runs, inside a new network namespace where loopback
// carries multicast, its figures going to out.
void multicastInNamespace(FILE *out, int n, double seconds, double startWait) {
    const std::string self = "/proc/self/exe";
    // Without a process namespace of its own: the server's process is read in /proc as it is.
    std::vector<std::string> argv = {"/usr/bin/unshare", "-rn", "/bin/sh", "-c",
                                     "ip link set lo up && ip link set lo multicast on && "
                                     "ip route add 224.0.0.0/4 dev lo && exec \"$0\" \"$@\"",
                                     self, "--transports", "multicast", "--clients", std::to_string(n), "--seconds",
                                     std::to_string(seconds), "--start-wait", std::to_string(startWait), "--ramp",
                                     std::to_string(g_ramp), "--codec",
                                     g_codec == VIDEO_CODEC_H265 ? "h265" : "h264", "--bitrate", g_bitrate};
    char exe[4096];
    const ssize_t len = readlink(self.c_str(), exe, sizeof exe - 1);
    if (len > 0) argv[5].assign(exe, static_cast<size_t>(len));
    std::vector<char *> raw;
    for (std::string &a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    fflush(out);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fileno(out), STDOUT_FILENO);
    setenv("KX_BENCH_NETNS", "1", 1);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, raw[0], &fa, nullptr, raw.data(), environ);
    unsetenv("KX_BENCH_NETNS");
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    if (rc != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fprintf(out, "%-14s %6d  (no multicast run: no network namespace with a multicast route here)\n",
                "kxserve-mcast", n);
}

}  // namespace

std::vector<std::string> list(const char *text) {
    std::vector<std::string> out;
    std::string word;
    for (const char *p = text;; ++p) {
        if (*p == ',' || *p == 0) {
            if (!word.empty()) out.push_back(word);
            word.clear();
            if (*p == 0) break;
        } else {
            word += *p;
        }
    }
    return out;
}

int main(int argc, char **argv) {
    std::vector<int> ns{10, 100, 1000};
    double seconds = 10.0, startWait = 60.0;
    std::vector<std::string> writeDelays{"0", "40"};
    bool runOurs = true, runGst = true;
    std::vector<std::string> transports{"tcp"};
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--seconds")) seconds = atof(argv[i + 1]);
        if (!strcmp(argv[i], "--start-wait")) startWait = atof(argv[i + 1]);
        if (!strcmp(argv[i], "--ramp")) g_ramp = atof(argv[i + 1]);
        if (!strcmp(argv[i], "--write-delay")) writeDelays = list(argv[i + 1]);
        if (!strcmp(argv[i], "--transports")) transports = list(argv[i + 1]);
        if (!strcmp(argv[i], "--bitrate")) g_bitrate = argv[i + 1];
        if (!strcmp(argv[i], "--receiver")) {
            g_receiver = argv[i + 1];
            if (g_receiver != "auto" && g_receiver != "client" && g_receiver != "raw") {
                fprintf(stderr, "bench_fanout: --receiver auto, client or raw\n");
                return 2;
            }
        }
        if (!strcmp(argv[i], "--codec")) {
            if (strcmp(argv[i + 1], "h264") != 0 && strcmp(argv[i + 1], "h265") != 0) {
                fprintf(stderr, "bench_fanout: --codec h264 or h265\n");
                return 2;
            }
            g_codec = !strcmp(argv[i + 1], "h265") ? VIDEO_CODEC_H265 : VIDEO_CODEC_H264;
        }
        if (!strcmp(argv[i], "--clients")) {
            ns.clear();
            for (const std::string &w : list(argv[i + 1])) ns.push_back(atoi(w.c_str()));
        }
        if (!strcmp(argv[i], "--servers")) {
            runOurs = runGst = false;
            for (const std::string &w : list(argv[i + 1])) {
                runOurs = runOurs || w == "kxserve";
                runGst = runGst || w == "gst";
            }
        }
    }
    // A descriptor per client and the peers' own, up to the hard limit.
    int most = 0;
    for (int n : ns) most = std::max(most, n);
    kxtest::raise_fd_limit(static_cast<rlim_t>(std::max(8192, most + 1024)));
    // Library records of the clients go to a file, the figures to the terminal.
    const std::string dir = KX_BENCH_BINARY_DIR "/peers";
    FILE *figures = fdopen(dup(1), "w");
    freopen((dir + "/fanout.log").c_str(), "w", stdout);
    // H.264: an MP4 clip for GStreamer's server and its Annex B form for kxserve; H.265: one
    // Annex B file for both.
    const bool h265 = g_codec == VIDEO_CODEC_H265;
    std::string clip, liveFile;
    const std::string rateTag = g_bitrate == "4M" ? "" : "_" + g_bitrate;
    if (!h265) {
        clip = kxtest::make_clip(KX_BENCH_SOURCE_DIR "/tests/peers/make_clip.sh",
                                 dir + "/fanout_1280x720_25fps_60s" + rateTag + ".mp4", "1280x720", 25, 60, g_bitrate,
                                 true);
        liveFile = clip.empty() ? clip : clip + ".h264";
    } else {
        const std::string path = dir + "/fanout_h265_1280x720_25fps_60s" + rateTag + ".h265";
        if (kxtest::run_process({"/bin/bash", KX_BENCH_SOURCE_DIR "/tests/peers/make_clip.sh", path, "1280x720", "25",
                                 "60", g_bitrate, kX265Options},
                                600000) == 0)
            clip = liveFile = path;
    }
    if (clip.empty()) {
        fprintf(stderr, "bench_fanout: could not make the clip\n");
        return 1;
    }
    const bool inNamespace = getenv("KX_BENCH_NETNS") != nullptr;
    if (inNamespace) {
        for (int n : ns) multicastRuns(figures, liveFile, n, seconds, startWait);
        return 0;
    }
    fprintf(figures,
            "fan-out of one 1280x720 %sb/s %s stream, %.0f s per run, clients added over %.0f s and given %.0f s "
            "more to start; kxserve+D: kxserve --write-delay D (ms); load-gen: this process's CPU\n",
            g_bitrate.c_str(), h265 ? "H.265" : "H.264", seconds, g_ramp, startWait);
    kxtest::TestCa ca;
    fprintf(figures, "%-14s %6s %8s %10s %16s %10s %15s %10s\n", "server", "N", "playing", "all-frames",
            "CPU/client(ms/s)", "RSS(MiB)", "RSS/client(KiB)", "load-gen");
    for (int n : ns) {
        std::map<std::string, Figures> ourPlain;  // kxserve's figures over TCP, by write delay
        for (const std::string &transport : transports) {
            if (transport == "multicast") {
                if (runOurs) multicastInNamespace(figures, n, seconds, startWait);
                continue;
            }
            const bool tls = transport == "tls";
            const bool udp = transport == "udp";
            if (tls && !ca.problem().empty()) {
                fprintf(figures, "no TLS runs: %s\n", ca.problem().c_str());
                continue;
            }
            g_ca = tls ? ca.caFile() : "";
            const std::string suffix = tls ? "-tls" : udp ? "-udp" : "";
            std::vector<std::pair<std::string, Figures>> ours;  // per write delay
            std::vector<std::string> tlsRatios;
            Figures gst;
            gst.clients = n;
            // Over UDP nothing is written to the connections: the write delay has nothing to gather.
            const std::vector<std::string> delays = udp ? std::vector<std::string>{"0"} : writeDelays;
            for (const std::string &delay : runOurs ? delays : std::vector<std::string>{}) {
                Figures f;
                f.clients = n;
                kxtest::KxServe server;
                // Every client comes from 127.0.0.1: the limit per address is lifted.
                std::vector<std::string> args = {
                    "--listen", "127.0.0.1:0",           "--live", "/cam=" + liveFile, "--write-delay", delay,
                    "--quiet",  "--clients-per-address", "0", "--clients", std::to_string(std::max(4096, n + 64))};
                if (tls)
                    args.insert(args.end(), {"--listen-tls", "127.0.0.1:0", "--tls-cert", ca.certFile(), "--tls-key",
                                             ca.keyFile()});
                uint16_t port = 0;
                if (server.start(KX_BENCH_BINARY_DIR "/bin/kxserve", args)) {
                    port = server.port();
                    if (tls)
                        kxtest::eventually([&] { return (port = server.announced("listening rtsps://")) != 0; },
                                           std::chrono::milliseconds(10000), std::chrono::milliseconds(10));
                }
                if (port != 0 && udp)
                    f = measureUdp(server.pid(), "rtsp://127.0.0.1:" + std::to_string(port) + "/cam", n, seconds,
                                   startWait, false);
                else if (port != 0)
                    f = (rawFor(n) && !tls ? measureRaw : measure)(
                        server.pid(),
                        std::string(tls ? "rtsps" : "rtsp") + "://127.0.0.1:" + std::to_string(port) + "/cam", n,
                        seconds, startWait);
                server.stop();
                ours.emplace_back((delay == "0" ? std::string("kxserve") : "kxserve+" + delay) + suffix, f);
                if (!tls)
                    ourPlain[delay] = f;
                else if (ourPlain.count(delay) && not_held("tcp", ourPlain[delay]).empty() &&
                         not_held("tls", f).empty())
                    tlsRatios.push_back("CPU per client, " + ours.back().first + " / over TCP: " +
                                        std::to_string(f.cpuPerClient / ourPlain[delay].cpuPerClient).substr(0, 4));
            }
            if (runGst) {
                kxtest::RtspPeer peer;
                std::string error;
                std::vector<std::string> args = {"--source", "file", "--clip", clip, "--shared"};
                if (h265) args.insert(args.end(), {"--codec", "h265"});
                if (tls) args.insert(args.end(), {"--tls-cert", ca.certFile(), "--tls-key", ca.keyFile()});
                if (udp) args.insert(args.end(), {"--lower", "udp"});
                if (peer.start(KX_BENCH_SOURCE_DIR "/tests/peers/rtsp_gst_server.py", args, &error)) {
                    pid_t pid = child_named("python3");
                    if (pid > 0 && udp) gst = measureUdp(pid, peer.url(), n, seconds, startWait, false);
                    else if (pid > 0) gst = (rawFor(n) && !tls ? measureRaw : measure)(pid, peer.url(), n, seconds, startWait);
                }
            }
            const std::string gstName = "gst-rtsp" + suffix;
            for (const auto &[name, f] : ours) print(figures, name.c_str(), f);
            if (runGst) print(figures, gstName.c_str(), gst);
            for (const auto &[name, f] : runGst ? ours : decltype(ours){}) {
                std::string why = not_held(name.c_str(), f);
                if (why.empty()) why = not_held(gstName.c_str(), gst);
                if (why.empty())
                    fprintf(figures, "%-14s %6d  CPU per client, %s / %s: %.2f\n", "ratio", n, name.c_str(),
                            gstName.c_str(), f.cpuPerClient / gst.cpuPerClient);
                else
                    fprintf(figures, "%-14s %6d  no ratio for %s: %s\n", "ratio", n, name.c_str(), why.c_str());
            }
            for (const std::string &r : tlsRatios) fprintf(figures, "%-14s %6d  %s\n", "ratio", n, r.c_str());
            fflush(figures);
        }
    }
    return 0;
}
