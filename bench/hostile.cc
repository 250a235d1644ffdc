// Hostile clients: what misbehaving RTSP clients cost the good ones. kxserve serves one live
// 1280x720 4 Mb/s stream (25 frames/s) at /cam on 127.0.0.1; N good clients (our RTSP client
// service in this process, RTP interleaved in TCP) play it and read everything. The run is
// made twice, each time against a fresh server: with the good clients alone, then with H
// hostile clients of each kind beside them:
//
//   flood     OPTIONS back to back as fast as the socket takes them (answers read, dropped)
//   describe  DESCRIBE back to back, answers never read
//   noread    plays and never reads; GET_PARAMETER every 3 s
//   track7    SETUP of a track the stream lacks (track7), twenty times per connection
//   nul       blocks of NUL bytes between pieces of requests
//   trickle   a request header sent one byte every 2 s
//   address   80 connections from one other address (client i binds to 127.0.0.<2+i>), more
//             than the server lets one address hold
//   control   request lines with escape sequences, line breaks inside header values
//
// A hostile client whose connection the server ends connects again shortly after, until the
// end of the run. Per run one line: the clients, how many good ones were playing when the
// measuring window began, the share of good clients that received every frame of the window
// (at least the frames the server paces out in it, less two, as bench_fanout judges), the
// server's peak resident memory over the window, its CPU time per second, and for the run
// with hostile clients the memory difference to the quiet run; then per hostile kind how
// many connections it made and how many of them the server ended. The machine's load average
// is printed at the start and the end (the hostile clients share the machine's cores).
//
// Target: every good client gets every frame, and the server's memory stays within 64 MiB of
// the run without hostile clients.
//
//   bench_hostile [--seconds 10] [--good 100] [--hostile 10] [--kxserve PATH] [--kinds LIST]
//
// --kinds: only these hostile kinds (comma-separated names from the list above; default all).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/frame_counter.hpp"
#include "bench/proc_stats.hpp"
#include "kx/rtspclient.h"
#include "tests/support/fdlimit.hpp"
#include "tests/support/kxserve_process.hpp"
#include "tests/support/rtsp_peer.hpp"
#include "tests/support/scripted_server.hpp"

namespace {

using kxbench::cpu_of;
using kxbench::rss_of;
using kxtest::ScriptedClient;

constexpr double kFps = 25.0;         // the clip's frame rate, which kxserve paces at
constexpr double kRamp = 5.0;         // seconds over which the good clients are added
constexpr double kStartWait = 60.0;   // then at most this long for all of them to play
constexpr double kHostileLead = 2.0;  // hostile clients at work before the window opens

// ---------------------------------------------------------------------------------------
// Good clients

using kxbench::count_frame;
using kxbench::Counter;

// N items of one client service, added one after another over kRamp seconds.
class GoodClients {
  public:
    GoodClients(const std::string &url, int n) {
        client_ = rtspClient_new__IO("hostile-good", nullptr, 0, nullptr);
        rtspClient_startThread(client_, -1);
        for (int i = 0; i < n; ++i) {
            counters_.push_back(std::make_unique<Counter>());
            rtspClient_item *it = rtspClient_item_new_byURL__IO(url.c_str(), count_frame, counters_.back().get());
            if (it == nullptr) break;
            rtspClient_add_item__OI_2(client_, it);
            items_.push_back(it);
            usleep(static_cast<useconds_t>(kRamp * 1e6 / n));
        }
    }
    ~GoodClients() {
        for (rtspClient_item *it : items_) rtspClient_remove_item__IO_2(client_, it);
        rtspClient_stopThread(client_);
        for (rtspClient_item *it : items_) rtspClient_item_delete__OI(it);
        rtspClient_delete__OI(client_);
    }
    GoodClients(const GoodClients &) = delete;
    GoodClients &operator=(const GoodClients &) = delete;

    int added() const { return static_cast<int>(items_.size()); }
    int playing() const {
        int k = 0;
        for (const auto &c : counters_) k += c->frames.load() > 0;
        return k;
    }
    std::vector<uint64_t> frames() const {
        std::vector<uint64_t> out;
        for (const auto &c : counters_) out.push_back(c->frames.load());
        return out;
    }

  private:
    rtspClient *client_ = nullptr;
    std::vector<std::unique_ptr<Counter>> counters_;
    std::vector<rtspClient_item *> items_;
};

// ---------------------------------------------------------------------------------------
// Hostile clients

enum Kind { kFlood, kDescribe, kNoRead, kTrack7, kNul, kTrickle, kAddress, kControl, kKinds };
const char *const kKindNames[kKinds] = {"flood", "describe", "noread",  "track7",
                                        "nul",   "trickle",  "address", "control"};

// The server's limit of connections per address: its default, or room for every good client
// and every hostile client of the other kinds (they all come from 127.0.0.1), so that only
// the address flood, from an address of its own, meets it.
constexpr int kDefaultPerAddress = 64;
int perAddressLimit(int good, int hostile) {
    const int local = good + hostile * (kKinds - 1) + 8;
    return local > kDefaultPerAddress ? local : kDefaultPerAddress;
}
int g_addressConnections = kDefaultPerAddress + 16;


struct Tally {
    std::atomic<long> connections{0};
    std::atomic<long> endedByServer{0};
};

struct Target {
    uint16_t port = 0;
    std::string url;  // rtsp://127.0.0.1:port/cam
    const std::atomic<bool> *stop = nullptr;
    Tally *tally = nullptr;  // one per kind
};

using Clock = std::chrono::steady_clock;

// Sleeps up to ms in short steps; false when the stop came first.
bool pause_ms(const Target &t, int ms) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (!t.stop->load()) {
        if (Clock::now() >= end) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(20, ms)));
    }
    return false;
}

// Connects c (non-blocking socket) to 127.0.0.1:port from the address `from` (any port),
// within a second: a full accept queue drops the handshake, and a blocking connect would
// wait out its retries.
bool open_from(ScriptedClient &c, const Target &t, const char *from = nullptr) {
    c.disconnect();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    if (from != nullptr) {
        inet_pton(AF_INET, from, &a.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            close(fd);
            return false;
        }
    }
    a.sin_port = htons(t.port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    if (rc != 0 && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (poll(&p, 1, 1000) == 1 && getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) rc = 0;
    }
    if (rc != 0) {
        close(fd);
        return false;
    }
    c.fd = fd;
    c.stop = t.stop;
    t.tally->connections.fetch_add(1);
    return true;
}

// True when the server closed or reset the connection (looked at without reading).
bool ended(int fd) {
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// Reads and drops what has arrived; false once the server closed the connection.
bool drain(int fd) {
    char buf[65536];
    for (int i = 0; i < 64; ++i) {
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
    return true;
}

// Sends what the socket takes now of bytes from *at on; false on a broken connection.
bool push(int fd, const std::string &bytes, size_t *at) {
    while (*at < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + *at, bytes.size() - *at, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            *at += static_cast<size_t>(n);
            continue;
        }
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
    }
    return true;
}

std::string request(const std::string &method, const std::string &url, int cseq, const std::string &more = "") {
    return method + " " + url + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + more + "\r\n";
}

// The kinds below play their part on one connection until the stop or the end of their
// script; each returns true when the server ended the connection.

// Back-to-back requests written whenever the socket takes them; answers dropped (read) or
// left in the socket (!read).
bool pipeline(ScriptedClient &c, const Target &t, const std::string &method, bool read) {
    std::string batch;
    for (int i = 1; i <= 32; ++i)
        batch += request(method, t.url, i, method == "DESCRIBE" ? "Accept: application/sdp\r\n" : "");
    size_t at = 0;
    while (!t.stop->load()) {
        pollfd p{c.fd, static_cast<short>(POLLOUT | POLLRDHUP | (read ? POLLIN : 0)), 0};
        if (poll(&p, 1, 20) <= 0) continue;
        if (read && (p.revents & POLLIN) && !drain(c.fd)) return true;
        if (!read && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return true;
        if (p.revents & POLLOUT) {
            if (!push(c.fd, batch, &at)) return true;
            if (at == batch.size()) at = 0;
        }
    }
    return false;
}

// The control URL of the video track in an SDP answer, made absolute.
std::string video_control(const std::string &answer, const std::string &url) {
    size_t m = answer.find("m=video");
    size_t a = m == std::string::npos ? std::string::npos : answer.find("a=control:", m);
    if (a == std::string::npos) return url + "/track0";
    a += 10;
    std::string control = answer.substr(a, answer.find_first_of("\r\n", a) - a);
    return control.compare(0, 7, "rtsp://") == 0 ? control : url + "/" + control;
}

// "Session: id\r\n" for the session an answer names, "" when it names none.
std::string session_header(const std::string &answer) {
    size_t s = answer.find("Session:");
    if (s == std::string::npos) return std::string();
    s += 8;
    while (s < answer.size() && answer[s] == ' ') ++s;
    return "Session: " + answer.substr(s, answer.find_first_of(";\r\n", s) - s) + "\r\n";
}

// DESCRIBE, SETUP and PLAY of the video track; then nothing is read any more.
bool play_no_read(ScriptedClient &c, const Target &t) {
    int cseq = 1;
    const std::string describe = request("DESCRIBE", t.url, cseq++, "Accept: application/sdp\r\n");
    if (!c.sendBytes(describe.data(), describe.size(), 2.0)) return ended(c.fd);
    std::string sdp = c.message(3.0);
    if (sdp.empty()) return c.closed;
    std::string setup =
        request("SETUP", video_control(sdp, t.url), cseq++, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
    if (!c.sendBytes(setup.data(), setup.size(), 2.0)) return ended(c.fd);
    const std::string session = session_header(c.message(3.0));
    if (session.empty()) return c.closed;
    std::string play = request("PLAY", t.url, cseq++, session + "Range: npt=0.000-\r\n");
    if (!c.sendBytes(play.data(), play.size(), 2.0)) return ended(c.fd);
    // From here on nothing is read: the media piles up in the socket and then at the server.
    for (;;) {
        for (int i = 0; i < 150; ++i) {  // 3 s
            if (ended(c.fd)) return true;
            if (!pause_ms(t, 20)) return false;
        }
        std::string keep = request("GET_PARAMETER", t.url, cseq++, session);
        size_t at = 0;
        if (!push(c.fd, keep, &at)) return true;
    }
}

// DESCRIBE (so that the server has the stream at hand), then SETUP of track7, which the
// stream lacks, twenty times, in the session the server gives when it gives one.
bool missing_track(ScriptedClient &c, const Target &t) {
    const std::string describe = request("DESCRIBE", t.url, 1, "Accept: application/sdp\r\n");
    if (!c.sendBytes(describe.data(), describe.size(), 2.0)) return ended(c.fd);
    if (c.message(3.0).empty()) return c.closed;
    std::string session;
    for (int i = 2; i <= 21 && !t.stop->load(); ++i) {
        std::string setup =
            request("SETUP", t.url + "/track7", i, session + "Transport: RTP/AVP/TCP;unicast;interleaved=14-15\r\n");
        if (!c.sendBytes(setup.data(), setup.size(), 2.0)) return ended(c.fd);
        const std::string answer = c.message(3.0);
        if (answer.empty()) return c.closed;
        if (session.empty()) session = session_header(answer);
    }
    return false;
}

bool nul_runs(ScriptedClient &c, const Target &t) {
    const std::string zeros(4096, '\0');
    for (int cseq = 1; !t.stop->load(); ++cseq) {
        const std::string r = request("OPTIONS", t.url, cseq);
        const size_t third = r.size() / 3;
        const std::string round =
            zeros + r.substr(0, third) + zeros + r.substr(third, third) + zeros + r.substr(2 * third);
        if (!c.sendBytes(round.data(), round.size(), 1.0) && ended(c.fd)) return true;
        if (!drain(c.fd)) return true;
        if (!pause_ms(t, 10)) return false;
    }
    return false;
}

bool trickle(ScriptedClient &c, const Target &t) {
    for (int cseq = 1; !t.stop->load(); ++cseq) {
        const std::string r = request("OPTIONS", t.url, cseq, "User-Agent: trickle/1.0\r\n");
        for (char byte : r) {
            size_t at = 0;
            if (!push(c.fd, std::string(1, byte), &at)) return true;
            for (int i = 0; i < 100; ++i) {  // 2 s
                if (!drain(c.fd)) return true;
                if (!pause_ms(t, 20)) return false;
            }
        }
    }
    return false;
}

bool control_bytes(ScriptedClient &c, const Target &t) {
    const std::string variants[] = {
        "OPTIONS " + t.url + "\x1b[2J\x1b]0;owned\x07 RTSP/1.0\r\nCSeq: 1\r\n\r\n",
        "DESCRIBE " + t.url + " RTSP/1.0\r\nCSeq: 2\r\nUser-Agent: a\nInjected: yes\r\n\r\n",
        "OPTIONS " + t.url + " RTSP/1.0\r\nCSeq: 3\r\nX-Note: \x1b[31mred\x1b[0m\rSession: 1\n\n\r\n\r\n",
        "\x1b[1;1H\x1b[?25lSETUP " + t.url +
            "/track0 RTSP/1.0\r\nCSeq: 4\r\nTransport: RTP/AVP/TCP;\x7f\x08\x1b"
            "interleaved=0-1\r\n\r\n",
    };
    for (int i = 0; !t.stop->load(); ++i) {
        const std::string &v = variants[i % 4];
        if (!c.sendBytes(v.data(), v.size(), 2.0)) return ended(c.fd);
        if (c.message(1.0).empty() && c.closed) return true;
        if (!pause_ms(t, 100)) return false;
    }
    return false;
}

// g_addressConnections connections from one address, each asking OPTIONS once and then idle;
// those the server ends are made again every second.
void address_flood(const Target &t, int index) {
    const std::string from = "127.0.0." + std::to_string(2 + index % 250);
    std::vector<std::unique_ptr<ScriptedClient>> conns;
    for (int i = 0; i < g_addressConnections; ++i) conns.push_back(std::make_unique<ScriptedClient>());
    const std::string options = request("OPTIONS", t.url, 1);
    while (!t.stop->load()) {
        for (auto &c : conns) {
            if (t.stop->load()) break;
            if (c->fd >= 0) continue;
            if (open_from(*c, t, from.c_str())) {
                size_t at = 0;
                push(c->fd, options, &at);
            }
        }
        for (int step = 0; step < 20 && pause_ms(t, 50); ++step)
            for (auto &c : conns)
                if (c->fd >= 0 && !drain(c->fd)) {
                    t.tally->endedByServer.fetch_add(1);
                    c->disconnect();
                }
    }
}

void hostile(Kind kind, int index, Target t) {
    if (kind == kAddress) return address_flood(t, index);
    ScriptedClient c;
    while (!t.stop->load()) {
        if (!open_from(c, t)) {
            pause_ms(t, 100);
            continue;
        }
        bool byServer = false;
        switch (kind) {
            case kFlood:
                byServer = pipeline(c, t, "OPTIONS", true);
                break;
            case kDescribe:
                byServer = pipeline(c, t, "DESCRIBE", false);
                break;
            case kNoRead:
                byServer = play_no_read(c, t);
                break;
            case kTrack7:
                byServer = missing_track(c, t);
                break;
            case kNul:
                byServer = nul_runs(c, t);
                break;
            case kTrickle:
                byServer = trickle(c, t);
                break;
            case kControl:
                byServer = control_bytes(c, t);
                break;
            default:
                break;
        }
        if (byServer) t.tally->endedByServer.fetch_add(1);
        c.disconnect();
        pause_ms(t, kind == kTrack7 ? 500 : 100);
    }
}

// ---------------------------------------------------------------------------------------
// Runs

struct Options {
    double seconds = 10;
    int good = 100;
    int hostile = 10;
    std::string kxserve = KX_BENCH_BINARY_DIR "/bin/kxserve";
    bool kinds[kKinds] = {true, true, true, true, true, true, true, true};
};

struct Figures {
    bool measured = false;  // the server started and the window was measured
    std::string failure;    // what went wrong, "" when nothing did
    int playing = 0;        // good clients with a frame when the window began
    int complete = 0;       // good clients that received every frame of the window
    long rssKiB = 0;        // peak over the window
    double cpuMsPerS = 0;
    bool serverAlive = true;  // still running at the end of the window
    Tally tally[kKinds];
};

void run(const Options &o, const std::string &clip, bool withHostile, Figures *f) {
    kxtest::KxServe server;
    const int perAddress = perAddressLimit(o.good, o.hostile);
    if (!server.start(o.kxserve, {"--listen", "127.0.0.1:0", "--live", "/cam=" + clip + ".h264", "--quiet",
                                  "--clients-per-address", std::to_string(perAddress)})) {
        f->failure = "kxserve did not start";
        return;
    }
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(server.port()) + "/cam";
    {
        GoodClients good(url, o.good);
        kxtest::eventually([&] { return good.playing() == good.added(); },
                           std::chrono::milliseconds(static_cast<long>(kStartWait * 1e3)),
                           std::chrono::milliseconds(50));
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        if (withHostile) {
            for (int k = 0; k < kKinds; ++k)
                for (int i = 0; i < (o.kinds[k] ? o.hostile : 0); ++i)
                    threads.emplace_back(hostile, static_cast<Kind>(k), i,
                                         Target{server.port(), url, &stop, &f->tally[k]});
            usleep(static_cast<useconds_t>(kHostileLead * 1e6));
        }
        usleep(1000000);  // warm-up
        f->measured = true;
        const std::vector<uint64_t> start = good.frames();
        f->playing = good.playing();
        const double c0 = cpu_of(server.pid()), t0 = kxtest::peer_now();
        while (kxtest::peer_now() - t0 < o.seconds && server.running()) {
            f->rssKiB = std::max(f->rssKiB, rss_of(server.pid()));
            usleep(200000);
        }
        const double c1 = cpu_of(server.pid()), t1 = kxtest::peer_now();
        f->serverAlive = server.running();
        const std::vector<uint64_t> end = good.frames();
        stop = true;
        for (std::thread &th : threads) th.join();
        const double expected = kFps * (t1 - t0);
        for (size_t i = 0; i < start.size(); ++i)
            if (start[i] > 0 && static_cast<double>(end[i] - start[i]) >= expected - 2.0) ++f->complete;
        if (c0 >= 0 && c1 >= 0) f->cpuMsPerS = (c1 - c0) / (t1 - t0) * 1e3;
        if (good.added() < o.good) f->failure = "only " + std::to_string(good.added()) + " good clients were made";
    }
    if (!f->serverAlive) f->failure = "kxserve ended during the window";
    server.stop();
}

void print_load(FILE *out, const char *when) {
    double load[3] = {0, 0, 0};
    if (getloadavg(load, 3) == 3) fprintf(out, "load average at %s: %.2f %.2f %.2f\n", when, load[0], load[1], load[2]);
}

void print(FILE *out, const char *name, const Options &o, int hostileClients, const Figures &f, const Figures *quiet) {
    if (!f.measured) {
        fprintf(out, "%-8s %5d %8d  (%s)\n", name, o.good, hostileClients, f.failure.c_str());
        return;
    }
    fprintf(out, "%-8s %5d %8d %8d %9.0f%% %9.1f %10.1f", name, o.good, hostileClients, f.playing,
            o.good > 0 ? 100.0 * f.complete / o.good : 0.0, f.rssKiB / 1024.0, f.cpuMsPerS);
    if (quiet != nullptr && quiet->measured) fprintf(out, " %+10.1f", (f.rssKiB - quiet->rssKiB) / 1024.0);
    if (!f.failure.empty()) fprintf(out, "  (%s)", f.failure.c_str());
    fprintf(out, "\n");
}

int usage(FILE *f) {
    fprintf(f,
            "usage: bench_hostile [--seconds S] [--good N] [--hostile N] [--kxserve PATH]\n"
            "  --seconds S     measuring window per run (default 10)\n"
            "  --good N        good clients (default 100)\n"
            "  --hostile N     hostile clients of each kind (default 10)\n"
            "  --kxserve PATH  the server (default: the build's bin/kxserve)\n"
            "  --kinds LIST    only these hostile kinds: flood,describe,noread,track7,nul,trickle,\n"
            "                  address,control (default all)\n");
    return f == stdout ? 0 : 2;
}

}  // namespace

int main(int argc, char **argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") return usage(stdout);
        if (i + 1 >= argc) return usage(stderr);
        const char *v = argv[++i];
        if (a == "--seconds")
            o.seconds = atof(v);
        else if (a == "--good")
            o.good = atoi(v);
        else if (a == "--hostile")
            o.hostile = atoi(v);
        else if (a == "--kxserve")
            o.kxserve = v;
        else if (a == "--kinds") {
            std::fill(o.kinds, o.kinds + kKinds, false);
            for (const char *p = v; *p != 0;) {
                const size_t n = strcspn(p, ",");
                const auto *k = std::find_if(kKindNames, kKindNames + kKinds, [&](const char *name) {
                    return strlen(name) == n && strncmp(name, p, n) == 0;
                });
                if (k == kKindNames + kKinds) return usage(stderr);
                o.kinds[k - kKindNames] = true;
                p += n + (p[n] == ',');
            }
        } else
            return usage(stderr);
    }
    if (o.seconds <= 0 || o.good < 1 || o.hostile < 0) return usage(stderr);
    signal(SIGPIPE, SIG_IGN);
    // Ours and the server's (it inherits the limit): good clients, hostile connections and
    g_addressConnections = perAddressLimit(o.good, o.hostile) + 16;
    // the address floods' g_addressConnections each, on both ends.
    const rlim_t need = static_cast<rlim_t>(o.good + o.hostile * (kKinds - 1 + g_addressConnections)) + 256;
    if (!kxtest::raise_fd_limit(std::max<rlim_t>(need, 8192)))
        fprintf(stderr, "bench_hostile: could not raise the descriptor limit to %lu\n",
                static_cast<unsigned long>(need));
    // The client service's log records go to a file, the figures to the terminal.
    const std::string dir = KX_BENCH_BINARY_DIR "/peers";
    mkdir(dir.c_str(), 0755);
    FILE *figures = fdopen(dup(1), "w");
    freopen((dir + "/hostile.log").c_str(), "w", stdout);
    const std::string clip = kxtest::make_clip(KX_BENCH_SOURCE_DIR "/tests/peers/make_clip.sh",
                                               dir + "/fanout_1280x720_25fps_60s.mp4", "1280x720", 25, 60, "4M", true);
    if (clip.empty()) {
        fprintf(stderr, "bench_hostile: could not make the clip\n");
        return 1;
    }
    const int kinds = static_cast<int>(std::count(o.kinds, o.kinds + kKinds, true));
    const int hostileClients = o.hostile * kinds;
    fprintf(figures,
            "hostile clients against one live 1280x720 4 Mb/s stream from kxserve, %.0f s window per run; "
            "%d hostile of each of %d kinds (address: %d connections each)\n",
            o.seconds, o.hostile, kinds, g_addressConnections);
    print_load(figures, "start");
    fflush(figures);
    Figures quiet, loud;
    run(o, clip, false, &quiet);
    run(o, clip, true, &loud);
    fprintf(figures, "%-8s %5s %8s %8s %10s %9s %10s %10s\n", "run", "good", "hostile", "playing", "all-frames",
            "RSS(MiB)", "CPU(ms/s)", "dRSS(MiB)");
    print(figures, "quiet", o, 0, quiet, nullptr);
    print(figures, "hostile", o, hostileClients, loud, &quiet);
    fprintf(figures, "hostile connections made / ended by the server:");
    for (int k = 0; k < kKinds; ++k)
        if (o.kinds[k])
            fprintf(figures, " %s %ld/%ld", kKindNames[k], loud.tally[k].connections.load(),
                    loud.tally[k].endedByServer.load());
    fprintf(figures, "\n");
    print_load(figures, "end");
    fflush(figures);
    return 0;
}
