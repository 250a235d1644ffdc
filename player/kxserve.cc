// kxserve: runs the library's RTSP server on one address and port.
//
//   kxserve --listen 127.0.0.1:8554 [--live /name=clip.h264|clip.h265[,clip.aac]] [--fps N]
//           [--relay /cam=rtsp://user:pass@host:port/path] [--cluster /path=host]
//           [--root DIR] [--clients N] [--clients-per-address N] [--write-delay MS]
//           [--api [A:]PORT] [--metrics [A:]PORT] [--hls [A:]PORT [--hls-js FILE]] [--seconds N] [--quiet]
//           [--udp-port P] [--multicast-range A.B.C.D/N:PORT [--multicast-ttl N] [--multicast-if A.B.C.D]]
//   kxserve --config FILE [flags that override it]
//   kxserve --print-config [--json]
//
// Paths: --live serves an H.264 Annex B elementary stream, or an H.265 one (a file named .h265
// or .hevc), and an ADTS file as track 1, as a live item, paced in real time (at --fps, else at
// the rate of its SPS's timing, else 25) and looped; --relay pulls a camera (H.264 or H.265)
// with the RTSP client and serves it to many viewers over one camera connection; --cluster
// redirects a path to another host; --root serves every Matroska file under DIR on demand
// (rtsp://host:port/day/cam.mkv, with the parameters from=SECONDS, fps=N and streamtype=T:
// bit 0 backward, bit 1 key frames only) to every path that no other source names.
// --write-delay lets what is queued to each client gather for MS milliseconds and go out in
// one write (a quarter less CPU per client when many watch one stream, at that much more
// latency). --clients-per-address bounds the connections one client address may hold (64
// unless given, 0 for no bound).
//
// Players may take RTP over TCP (in the RTSP connection), over UDP (from an even port and the
// next, --udp-port, else any free pair), or, for live and relayed paths given
// --multicast-range, over multicast: each such path takes the next group of the range, its
// track t on PORT+2t, sent at --multicast-ttl (1 unless given) from the --multicast-if address.
//
// A configuration file (see serve/serve_config.hpp and --print-config) holds the same settings
// and the paths; flags given beside it override it, path flags add or replace paths by name.
// SIGHUP, or POST /v1/reload on the API listener, reads the file again: paths added start,
// paths removed stop, changed paths restart, unchanged paths keep their clients; a file that
// does not pass its checks is refused with its reason and everything stays as it was. Each
// reload prints what changed. The listen address takes a restart.
//
// --hls starts the web listener: http://A:PORT/ lists the live paths and recorded files,
// /PATH/ plays one in the browser (hls.js from --hls-js, else the browser's own HLS), and
// /PATH/index.m3u8 is its HLS: live and relayed paths as Low-Latency HLS cut from the frames
// their items take, files under --root as VOD (serve/hls_site.hpp).
//
// --api starts the operations API (JSON: paths, sessions, kick, reload, threads; /metrics in
// the Prometheus text format; /livez, /readyz) on loopback at PORT, or at A:PORT; --metrics
// puts /metrics, /livez and /readyz on a listener of their own.
//
// At start the soft descriptor limit is raised to the hard one, and the client limit is held
// below it, a reserve kept back for the server's own descriptors and the relays (and, with a
// root folder, half of the rest for the clients' open files). Once the port is bound, one line
// "kxserve: listening rtsp://a.b.c.d:port" ("rtsp://[v6]:port" on IPv6) goes to standard output
// (and one "kxserve: api http://a.b.c.d:port", "kxserve: metrics http://...", "kxserve: hls http://..." per HTTP
// listener); then a stats line every few seconds (clients, Mb/s out, frames missed by slow
// clients; the first one also the descriptor limit and the client limit) unless --quiet. SIGINT and SIGTERM stop it cleanly.
// Exit status: 0 after a stop, 1 when the port could not be bound in time, 2 usage or
// configuration errors.
#include <errno.h>
#include <math.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kx/address.h"
#include "kx/ebml.h"
#include "kx/global.h"
#include "kx/json.h"
#include "kx/monitor.h"
#include "kx/objectlist.h"
#include "kx/rtspserver.h"
#include "kx/string.h"
#include "kx/time.h"
#include "kx/xml.h"
#include "player/kxserve_access.hpp"
#include "player/kxserve_sources.hpp"
#include "serve/hls_site.hpp"
#include "serve/http_service.hpp"
#include "serve/ops_api.hpp"
#include "serve/rtspserver.hpp"
#include "serve/serve_config.hpp"
#include "sys/resolve.hpp"

namespace {

using kx::serveconf::Path;
using kx::serveconf::Settings;
using kxserve::Hub;
using kxserve::Source;

// Descriptors kept back from the clients: standard streams, the listening sockets, the
// service threads' pollers and wake-up pipes, the log, live files while they load, and room to
// accept a connection beyond the limit and refuse it.
constexpr rlim_t kReservedDescriptors = 64;

void usage(FILE *f) {
    fprintf(f,
            "usage: kxserve --listen HOST:PORT [options]\n"
            "       kxserve --config FILE [options that override it]\n"
            "       kxserve --print-config [--json]\n"
            "  HOST: a.b.c.d, an IPv6 address in brackets ([::] takes IPv4 clients too) or a name\n"
            "  --config FILE                       settings and paths from a JSON, XML or EBML document;\n"
            "                                      SIGHUP reloads it\n"
            "  --print-config [--json]             write the commented default configuration (XML, or JSON)\n"
            "  --live /name=clip.h264[,clip.aac]  serve an Annex B file (and ADTS audio) live, looped;\n"
            "                                      H.264, or H.265 when it is named .h265 or .hevc\n"
            "  --fps N                             frame rate of --live video (default: the rate its SPS\n"
            "                                      gives, else 25)\n"
            "  --relay /name=rtsp://...            pull a stream (H.264 or H.265) with the RTSP client and\n"
            "                                      serve it\n"
            "  --cluster /name=HOST                redirect requests for /name to that host\n"
            "  --root DIR                          serve the Matroska files under DIR on demand\n"
            "                                      (/file.mkv?from=SECONDS&fps=N&streamtype=0..3)\n"
            "  --clients N                         client limit (503 beyond it; default 4096, held below\n"
            "                                      the descriptor limit)\n"
            "  --clients-per-address N             connections one address may hold (503 beyond it;\n"
            "                                      0..65535, default 64, 0: no limit)\n"
            "  --write-delay MS                    gather each client's frames MS ms per write (0..1000,\n"
            "                                      default 0: every frame at once)\n"
            "  --udp-port P                        even port RTP over UDP leaves from, RTCP from P+1\n"
            "                                      (default: any free pair)\n"
            "  --multicast-range A.B.C.D/N:PORT    multicast groups of live paths (in 224.0.0.0/4), one per\n"
            "                                      path, track t on PORT+2t (PORT even; default: none)\n"
            "  --multicast-ttl N                   TTL of multicast datagrams (1..255, default 1)\n"
            "  --multicast-if A.B.C.D              address of the interface multicast leaves from\n"
            "  --listen-tls HOST:PORT              also RTSP over TLS (rtsps://) there; needs --tls-cert and\n"
            "                                      --tls-key (PEM files; SIGHUP reads them again)\n"
            "  --tls-cert FILE, --tls-key FILE     the TLS listener's certificate chain and private key\n"
            "  --htdigest FILE                     users of the realm (lines user:realm:HA1, as htdigest\n"
            "                                      makes them); who may play what is in the configuration\n"
            "  --api [HOST:]PORT                   operations API over HTTP (loopback unless an address\n"
            "                                      is given): /v1/paths, /v1/sessions, /metrics, ...\n"
            "  --metrics [HOST:]PORT               /metrics, /livez and /readyz on a listener of their own\n"
            "  --hls [HOST:]PORT                   web page and HLS (loopback unless an address is given):\n"
            "                                      http://HOST:PORT/ lists the paths, /PATH/ plays one\n"
            "  --hls-js FILE                       hls.js (dist/hls.min.js) for the page (default: the one\n"
            "                                      ./run installs with npm)\n"
            "  --seconds N                         stop after N seconds (default: at SIGINT/SIGTERM)\n"
            "  --quiet                             no stats lines\n"
            "  --help                              this text\n");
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

// "host:port" (a.b.c.d, [v6] or a name) into the address to listen on; a bare port when
// loopbackDefault (the HTTP listeners, on 127.0.0.1). A name is resolved here, at start-up,
// and its first address taken. False with *error set when the text is none of these or the
// name has no address.
bool parseEndpoint(const std::string &text, bool loopbackDefault, kx::net::Endpoint *where,
                   std::string *error = nullptr) {
    std::optional<kx::net::HostPort> hp;
    uint32_t bare = 0;
    if (loopbackDefault && text.find(':') == std::string::npos && parseCount(text.c_str(), 65535, &bare))
        hp = kx::net::parseHostPort("127.0.0.1:" + text, 0);
    else
        hp = kx::net::parseHostPort(text, 0);
    if (!hp || !hp->hasPort) {
        if (error) *error = "expects host:port";
        return false;
    }
    kx::net::Resolution r = kx::net::resolveNow(hp->host, hp->port);
    if (!r.ok()) {
        if (error) *error = r.error;
        return false;
    }
    *where = r.endpoints.front();
    return true;
}

// "a.b.c.d:port", "[v6]:port".
std::string endpointText(const kx::net::Endpoint &where, uint16_t port) {
    kx::net::Endpoint e = where;
    e.setPort(port);
    return e.text();
}

// What the command line says: the file, and the settings it overrides.
struct Flags {
    std::string config;
    bool printConfig = false, json = false, quiet = false;
    double seconds = 0.0;
    std::optional<std::string> listen, api, metrics, hls, listenTls, tlsCert, tlsKey, htdigest;
    std::string hlsScript = KX_HLS_SCRIPT;
    std::optional<std::string> multicastRange, multicastInterface;
    std::optional<uint32_t> clients, perAddress, udpPort, multicastTtl;
    std::optional<double> writeDelayMs;  // fractions allowed on the command line
    std::optional<double> fps;
    std::vector<Path> paths;  // --live, --relay, --cluster, --root in order

    // The settings the file gives (or the defaults) with the flags over them.
    Settings over(Settings s) const {
        if (listen) s.listen = *listen;
        if (api) s.api = *api;
        if (metrics) s.metrics = *metrics;
        if (hls) s.hls = *hls;
        if (listenTls) s.listenTls = *listenTls;
        if (tlsCert) s.tlsCert = *tlsCert;
        if (tlsKey) s.tlsKey = *tlsKey;
        if (htdigest) s.htdigest = *htdigest;
        if (clients) s.clients = *clients;
        if (perAddress) s.clientsPerAddress = *perAddress;
        if (writeDelayMs) s.writeDelayMs = static_cast<uint32_t>(lround(*writeDelayMs));
        if (udpPort) s.udpPort = *udpPort;
        if (multicastRange) s.multicastRange = *multicastRange;
        if (multicastTtl) s.multicastTtl = *multicastTtl;
        if (multicastInterface) s.multicastInterface = *multicastInterface;
        if (quiet) s.statsInterval = 0;
        for (const Path &p : paths) {
            auto same = std::find_if(s.paths.begin(), s.paths.end(), [&](const Path &q) { return q.name == p.name; });
            if (same == s.paths.end()) {
                s.paths.push_back(p);
                continue;
            }
            // The flag names the source; who may watch stays as the file says.
            same->source = p.source;
            same->target = p.target;
            same->fps = p.fps;
        }
        if (fps)
            for (Path &p : s.paths)
                if (p.source == "live") p.fps = *fps;
        return s;
    }
};

Path pathOf(const std::string &name, const std::string &source, const std::string &target) {
    Path p;
    p.name = name;
    p.source = source;
    p.target = target;
    return p;
}

// Reads the command line: 0 to go on, else the exit status (after usage or --help).
int readFlags(int argc, char **argv, Flags *f) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        const char *v = nullptr;
        auto value = [&]() -> bool {
            if (i + 1 >= argc) {
                fprintf(stderr, "kxserve: %s needs a value\n", a.c_str());
                return false;
            }
            v = argv[++i];
            return true;
        };
        std::string p, target;
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return -1;
        } else if (a == "--print-config") {
            f->printConfig = true;
        } else if (a == "--json") {
            f->json = true;
        } else if (a == "--quiet") {
            f->quiet = true;
        } else if (!value()) {
            return 2;
        } else if (a == "--config") {
            f->config = v;
        } else if (a == "--listen") {
            f->listen = v;
        } else if (a == "--api") {
            f->api = v;
        } else if (a == "--metrics") {
            f->metrics = v;
        } else if (a == "--hls") {
            f->hls = v;
        } else if (a == "--hls-js") {
            f->hlsScript = v;
        } else if (a == "--listen-tls") {
            f->listenTls = v;
        } else if (a == "--tls-cert") {
            f->tlsCert = v;
        } else if (a == "--tls-key") {
            f->tlsKey = v;
        } else if (a == "--htdigest") {
            f->htdigest = v;
        } else if (a == "--fps") {
            char *end = nullptr;
            double fps = strtod(v, &end);
            if (end == v || *end != 0 || !(isfinite(fps) && fps > 0.0 && fps <= 1000.0)) {
                fprintf(stderr, "kxserve: --fps takes a rate above 0 up to 1000\n");
                return 2;
            }
            f->fps = fps;
        } else if (a == "--seconds") {
            f->seconds = atof(v);
        } else if (a == "--clients") {
            uint32_t n = 0;
            if (!parseCount(v, 1u << 20, &n) || n == 0) {
                fprintf(stderr, "kxserve: --clients takes 1..1048576 clients\n");
                return 2;
            }
            f->clients = n;
        } else if (a == "--clients-per-address") {
            uint32_t n = 0;
            if (!parseCount(v, 65535, &n)) {
                fprintf(stderr, "kxserve: --clients-per-address takes 0..65535 connections\n");
                return 2;
            }
            f->perAddress = n;
        } else if (a == "--write-delay") {
            char *end = nullptr;
            double ms = strtod(v, &end);
            if (end == v || *end != 0 || !(ms >= 0 && ms <= 1000)) {
                fprintf(stderr, "kxserve: --write-delay takes 0..1000 milliseconds\n");
                return 2;
            }
            f->writeDelayMs = ms;
        } else if (a == "--udp-port") {
            uint32_t n = 0;
            if (!parseCount(v, 65534, &n) || n % 2 != 0) {
                fprintf(stderr, "kxserve: --udp-port takes an even port 0..65534\n");
                return 2;
            }
            f->udpPort = n;
        } else if (a == "--multicast-range") {
            f->multicastRange = v;
        } else if (a == "--multicast-ttl") {
            uint32_t n = 0;
            if (!parseCount(v, 255, &n) || n == 0) {
                fprintf(stderr, "kxserve: --multicast-ttl takes 1..255\n");
                return 2;
            }
            f->multicastTtl = n;
        } else if (a == "--multicast-if") {
            f->multicastInterface = v;
        } else if (a == "--root") {
            f->paths.push_back(pathOf("/", "root", v));
        } else if ((a == "--live" || a == "--relay" || a == "--cluster") && splitAssignment(v, &p, &target)) {
            f->paths.push_back(pathOf(p, a.substr(2), target));
        } else {
            fprintf(stderr, "kxserve: bad argument %s\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    return 0;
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
uint32_t clientsForDescriptors(rlim_t limit, const Settings &s) {
    if (limit == RLIM_INFINITY) return s.clients;
    size_t relays = 0;
    bool files = false;
    for (const Path &p : s.paths) {
        relays += p.source == "relay";
        files |= p.source == "root";
    }
    const rlim_t reserve = kReservedDescriptors + kxserve::kDescriptorsPerRelay * relays;
    rlim_t room = limit > reserve ? limit - reserve : 0;
    if (files) room /= 2;
    if (room < 1) room = 1;
    return room < s.clients ? static_cast<uint32_t>(room) : s.clients;
}

// The settings the program runs with: the file's (when there is one) under the flags, checked.
bool settingsOf(const Flags &flags, Settings *out, std::string *error) {
    Settings s;
    if (!flags.config.empty()) {
        if (!kx::serveconf::load(flags.config, &s, error)) return false;
    } else {
        s.paths.clear();
    }
    *out = flags.over(s);
    // The flags' values go through the same checks as a file's: the settings as a document,
    // read back.
    Settings checked;
    if (!kx::serveconf::parse(kx::serveconf::document(*out, false), &checked, error)) return false;
    // A configuration may start with no path and gain them by reloads.
    if (out->paths.empty() && flags.config.empty()) {
        *error = "nothing to serve (--live, --relay, --cluster or --root, or paths in a configuration)";
        return false;
    }
    size_t roots = 0;
    for (const Path &p : out->paths) {
        if (p.source == "root") {
            struct stat st;
            if (stat(p.target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                *error = "root " + p.target + " is not a directory";
                return false;
            }
            ++roots;
        }
    }
    if (roots > 1) {
        *error = "only one root folder can be served";
        return false;
    }
    return true;
}

// The access policy and TLS context of checked settings: false with *error when a file they
// name (htdigest, certificate, key) cannot be used.
bool accessOf(const Settings &s, std::shared_ptr<const kx::access::Policy> *policy,
              std::shared_ptr<kx::tls::Context> *tls, std::string *error) {
    return kxserve::policyOf(s, policy, error) && kxserve::tlsContextOf(s, tls, error);
}

// The URL without its credentials, for the API.
std::string withoutCredentials(const std::string &url) {
    size_t scheme = url.find("://");
    size_t at = url.find('@', scheme == std::string::npos ? 0 : scheme + 3);
    size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
    if (scheme == std::string::npos || at == std::string::npos || (slash != std::string::npos && at > slash))
        return url;
    return url.substr(0, scheme + 3) + url.substr(at + 1);
}

// The running server: its sources by path, the HTTP listeners, and what the API asks of it.
class Runtime : public kx::ops::Operations {
public:
    Runtime(const Flags &flags, rlim_t descriptors) : flags_(flags), descriptors_(descriptors) {}
    ~Runtime() override { stop(); }

    // Starts everything the settings name, with the access policy and TLS context made from
    // them (accessOf). False when the server cannot be made.
    bool start(const Settings &s, std::shared_ptr<const kx::access::Policy> access,
               std::shared_ptr<kx::tls::Context> tls) {
        settings_ = s;
        // The monitor's tree: this thread at the root, every service's thread under it.
        const pthread_t self = pthread_self();
        monitor_ = monitor_new__IO("Monitor", self, nullptr, nullptr, 0, kDetectCycle, 0.5f);
        if (monitor_ != nullptr) {
            self_ = monitorItem_new_and_add(monitor_, "kxserveMain", nullptr, this, 0);
            monitor_startThread(monitor_, -1);
        }
        hub_.pMonitor = monitor_;
        hub_.parentTid = self;
        std::string why;
        if (!parseEndpoint(s.listen, false, &listen_, &why)) {
            fprintf(stderr, "kxserve: could not listen on %s: %s\n", s.listen.c_str(), why.c_str());
            return false;
        }
        uint32_t ipv4 = 0;
        listen_.toIpv4(&ipv4);
        hub_.server = rtspServer_new__IO("kxserve", monitor_, self, nullptr, ipv4, listen_.port());
        if (hub_.server == nullptr || !kx::rtspserve::listenAt(hub_.server, listen_)) return false;
        applyLimits();
        applyUdp(s);
        kx::rtspserve::setAccess(hub_.server, std::move(access));
        if (tls != nullptr) {
            if (!parseEndpoint(s.listenTls, false, &listenTls_, &why)) {
                fprintf(stderr, "kxserve: could not listen on %s: %s\n", s.listenTls.c_str(), why.c_str());
                return false;
            }
            if (!kx::rtspserve::listenTls(hub_.server, listenTls_, std::move(tls))) return false;
        }
        rtspServer_startThread(hub_.server, -1);
        // Live items feed the HLS listener's streams while it is configured.
        kx::hls::SiteOptions hls;
        hls.root = rootOf(s);
        hls.script = flags_.hlsScript;
        site_ = std::make_unique<kx::hls::Site>(hls);
        site_->setAccess([this] { return kx::rtspserve::access(hub_.server); });
        hub_.onLiveItem = [this](const std::string &name, const rtspServer_item *item) {
            if (!settings_.hls.empty()) kx::rtspserve::setFrameTap(item, kx::hls::Site::tap, site_->addPath(name));
        };
        for (const Path &p : s.paths) startPath(p);
        startListeners();
        return true;
    }

    void stop() {
        {
            // Joined without the lock: a request being answered may be waiting for it.
            std::vector<std::unique_ptr<kx::http::Service>> listeners = takeRetired();
            std::lock_guard<std::mutex> lock(mutex_);
            listeners.push_back(std::move(api_));
            listeners.push_back(std::move(metrics_));
            listeners.push_back(std::move(hls_));
            if (site_ != nullptr) site_->onChange(nullptr);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto &[name, source] : sources_) source->stop(hub_);
        sources_.clear();
        if (hub_.client != nullptr) {
            rtspClient_stopThread(hub_.client);
            rtspClient_delete__OI(hub_.client);
            hub_.client = nullptr;
        }
        if (hub_.server != nullptr) {
            rtspServer_stopThread(hub_.server);
            rtspServer_delete__OI(hub_.server);  // deletes the items it still holds
            hub_.server = nullptr;
        }
        if (monitor_ != nullptr) {
            // The monitor's own thread is registered under this one: it leaves first.
            monitor_stopThread(monitor_);
            if (self_ != nullptr) monitorItem_remove_and_delete(monitor_, self_);
            self_ = nullptr;
            monitor_delete__OI(monitor_);
            monitor_ = nullptr;
        }
    }

    // The main thread reports to the monitor: at least once per check.
    void heartbeat() {
        if (self_ != nullptr) __atomic_store_n(&self_->cycleAlive, 1, __ATOMIC_RELAXED);
    }
    static constexpr float kDetectCycle = 5.0f;

    rtspServer *server() const { return hub_.server; }
    const kx::net::Endpoint &listenAddress() const { return listen_; }
    const kx::net::Endpoint &tlsAddress() const { return listenTls_; }
    uint32_t clientLimit() const { return clientLimit_.load(); }
    uint32_t statsInterval() {
        std::lock_guard<std::mutex> lock(mutex_);
        return settings_.statsInterval;
    }

    // Announces each HTTP listener once it is bound (within the time left until deadline).
    void announceListeners(double deadline) {
        std::lock_guard<std::mutex> lock(mutex_);
        announce(deadline);
    }

    // ---- the API's questions ----

    kx::ops::ReloadResult reload() override {
        std::lock_guard<std::mutex> lock(mutex_);
        kx::ops::ReloadResult r;
        Settings next;
        std::string error;
        std::shared_ptr<const kx::access::Policy> policy;
        std::shared_ptr<kx::tls::Context> tls;
        if (flags_.config.empty()) {
            r.message = "no configuration file to reload (started without --config)";
        } else if (!settingsOf(flags_, &next, &error)) {
            r.message = flags_.config + ": " + error;
        } else if (!accessOf(next, &policy, &tls, &error)) {
            r.message = error;
        } else {
            r.ok = true;
        }
        if (!r.ok) {
            ++reloadFailures_;
            printf("kxserve: reload refused: %s; the running configuration stays\n", r.message.c_str());
            fflush(stdout);
            return r;
        }
        kx::serveconf::Changes c = kx::serveconf::compare(settings_, next);
        for (const std::string &name : c.removed) stopPath(name);
        for (const std::string &name : c.changed) stopPath(name);
        // New and changed paths start; so does an unchanged one whose source failed to start
        // before (its file may be readable now).
        for (const Path &p : next.paths)
            if (std::find(c.added.begin(), c.added.end(), p.name) != c.added.end() ||
                std::find(c.changed.begin(), c.changed.end(), p.name) != c.changed.end() ||
                sources_.count(p.name) == 0)
                startPath(p);
        std::vector<std::string> kept;
        if (next.listen != settings_.listen) {
            kept.push_back("listen (a restart takes " + next.listen + ")");
            next.listen = settings_.listen;
        }
        if (next.listenTls != settings_.listenTls) {
            kept.push_back("listenTls (a restart takes " + (next.listenTls.empty() ? "none" : next.listenTls) + ")");
            next.listenTls = settings_.listenTls;
        }
        // The certificate is read again on every reload: renewed files take effect for the
        // connections that come from now on.
        if (tls != nullptr) kx::rtspserve::setTlsContext(hub_.server, tls);
        kx::rtspserve::setAccess(hub_.server, policy);
        const bool apiChanged = next.api != settings_.api, metricsChanged = next.metrics != settings_.metrics;
        const bool hlsChanged = next.hls != settings_.hls, hlsTurned = next.hls.empty() != settings_.hls.empty();
        settings_ = next;
        applyLimits();
        site_->setRoot(rootOf(settings_));
        if (hlsTurned) tapLiveItems(!settings_.hls.empty());
        // A listener whose address changed is replaced; the old one is stopped by the main
        // thread (this may be its own thread, answering POST /v1/reload).
        if (apiChanged) retired_.push_back(std::move(api_));
        if (metricsChanged) retired_.push_back(std::move(metrics_));
        if (hlsChanged) {
            site_->onChange(nullptr);
            retired_.push_back(std::move(hls_));
        }
        startListeners();
        if (apiChanged || metricsChanged || hlsChanged) announce(kx_time_uptime_get() + 5.0);
        ++reloads_;
        r.added = c.added;
        r.removed = c.removed;
        r.changed = c.changed;
        r.unchanged = c.unchanged;
        auto join = [](const std::vector<std::string> &names) {
            std::string out;
            for (const std::string &n : names) out += (out.empty() ? "" : " ") + n;
            return out.empty() ? std::string("-") : out;
        };
        char text[64];
        snprintf(text, sizeof text, "%zu", c.unchanged.size());
        r.message = "added " + join(c.added) + "; removed " + join(c.removed) + "; changed " + join(c.changed) +
                    "; unchanged " + text + "; access " + join(c.access) + "; settings " + join(c.globals);
        if (!kept.empty()) r.message += "; kept " + join(kept);
        printf("kxserve: reload: %s\n", r.message.c_str());
        fflush(stdout);
        return r;
    }

    std::vector<kx::ops::PathState> paths() override {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<kx::ops::PathState> out;
        const double now = kx_time_uptime_get();
        for (const Path &p : settings_.paths) {
            kx::ops::PathState s;
            s.name = p.name;
            s.source = p.source;
            s.target = p.source == "relay" ? withoutCredentials(p.target) : p.target;
            auto it = sources_.find(p.name);
            Source *src = it == sources_.end() ? nullptr : it->second.get();
            s.delivers = src != nullptr && src->delivers();
            if (src == nullptr) {
                s.state = "failed";
            } else if (src->item() != nullptr) {
                kx::rtspserve::ItemCounters c = kx::rtspserve::itemCounters(src->item());
                s.clients = c.clients;
                s.bytesOut = c.bytesOut;
                s.framesOut = c.framesOut;
                s.framesIn = c.framesIn;
                s.lastFrame = c.lastFrame > 0 ? wallClock(c.lastFrame) : 0.0;
                s.state = !s.delivers ? "serving" : c.framesIn > 0 ? "ready" : "waiting";
                Rate &r = rates_[p.name];
                if (r.time == 0.0 || s.bytesOut < r.bytes) {
                    r = {now, s.bytesOut, 0.0};
                } else if (now - r.time >= 1.0) {
                    r.bitRate = static_cast<double>(s.bytesOut - r.bytes) * 8.0 / (now - r.time);
                    r.time = now;
                    r.bytes = s.bytesOut;
                }
                s.bitRate = r.bitRate;
            } else {
                s.state = "serving";
            }
            out.push_back(std::move(s));
        }
        return out;
    }

    std::vector<kx::rtspserve::SessionInfo> sessions() override { return kx::rtspserve::sessions(hub_.server); }
    bool kick(int id) override { return kx::rtspserve::kick(hub_.server, id); }

    std::string threads() override {
        kx_String *tree = monitor_ ? monitor_monitorTree_to_string__IO(monitor_, 0xFFFFFFFFu) : nullptr;
        std::string out = "{}";
        if (tree == nullptr) return out;
        std::string xml(tree->buffer, tree->lenth);
        kx_String_delete__OI(tree);
        kx_Xml *doc = kx_Xml_new_from_string__IO(xml.c_str());
        kx_Ebml *ebml = doc ? kx_Ebml_new_from_Xml__IO(doc) : nullptr;
        kx_Json *json = ebml ? kx_Ebml_convert_to_Json__IO(ebml) : nullptr;
        char *text = json ? kx_Json_to_string__IO(json, "", "\n", 2) : nullptr;
        if (text != nullptr) out = text;
        free(text);
        kx_Json_delete__OI(json);
        kx_Ebml_delete__OI(ebml);
        kx_Xml_delete__OI(doc);
        return out;
    }

    kx::ops::Totals totals() override {
        kx::ops::Totals t;
        rtspServer_stats st{};
        rtspServer_stats_get(hub_.server, &st);
        t.connections = st.clients;
        t.framesDropped = st.framesMissed;
        t.refused = st.refused;
        t.accessRefusals = kx::rtspserve::accessRefusals(hub_.server);
        const kx::rtspserve::UdpCounters udp = kx::rtspserve::udpCounters(hub_.server);
        t.udpSent = udp.sent;
        t.udpDropped = udp.dropped;
        t.udpErrors = udp.errors;
        t.requests = kx::rtspserve::requestCounts(hub_.server);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!settings_.hls.empty() && site_ != nullptr) {
                const kx::hls::SiteCounters h = site_->counters();
                t.hlsRequests = {{"page", h.pages},     {"playlist", h.playlists},
                                 {"blocking_playlist", h.blockingPlaylists},
                                 {"init", h.inits},     {"segment", h.segments},
                                 {"part", h.parts},     {"script", h.scripts},
                                 {"refused", h.refused}};
            }
            t.reloads = reloads_;
            t.reloadFailures = reloadFailures_;
        }
        kx::ops::readProcess(&t);
        return t;
    }

    // The server's thread is registered with the monitor and reported in its last check.
    bool alive() override {
        if (monitor_ == nullptr || hub_.server == nullptr || rtspServer_port_get(hub_.server) == 0) return false;
        bool found = false, reporting = false;
        pthread_mutex_lock(&monitor_->mutex);
        kx_ObjectList *list = monitor_->pThreadList;
        for (uint32_t i = 0; list != nullptr && i < list->count; ++i) {
            auto *item = static_cast<monitorItem *>(list->array[list->start + i]);
            if (strcmp(item->name, "kxserve") != 0) continue;
            found = true;
            // 1 reported since the last check, 2 reported before it; more: checks without a report.
            reporting = __atomic_load_n(&item->cycleAlive, __ATOMIC_RELAXED) <= 2;
        }
        pthread_mutex_unlock(&monitor_->mutex);
        return found && reporting;
    }

    bool ready(std::string *why) override {
        if (rtspServer_port_get(hub_.server) == 0) {
            *why = "not listening yet";
            return false;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Path &p : settings_.paths) {
            auto it = sources_.find(p.name);
            if (it == sources_.end()) {
                *why = p.name + ": its source did not start";
                return false;
            }
            const Source &s = *it->second;
            if (s.delivers() && (s.item() == nullptr || kx::rtspserve::itemCounters(s.item()).framesIn == 0)) {
                *why = p.name + ": no frame from its source yet";
                return false;
            }
        }
        return true;
    }

    double wallClock(double uptime) override {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9 - (kx_time_uptime_get() - uptime);
    }

private:
    struct Rate {
        double time = 0.0;
        uint64_t bytes = 0;
        double bitRate = 0.0;
    };

    void startPath(const Path &p) {
        std::unique_ptr<Source> s = Source::make(p);
        if (s == nullptr || !s->start(hub_)) {
            fprintf(stderr, "kxserve: %s not served\n", p.name.c_str());
            return;
        }
        sources_[p.name] = std::move(s);
    }
    void stopPath(const std::string &name) {
        auto it = sources_.find(name);
        if (it == sources_.end()) return;
        it->second->stop(hub_);  // no frame comes for the path's HLS stream after this
        sources_.erase(it);
        site_->removePath(name);
        rates_.erase(name);
    }

    // RTP over UDP and multicast as the settings say (checked when they were read); they take a
    // restart.
    void applyUdp(const Settings &s) {
        kx::rtspserve::setUdpPort(hub_.server, static_cast<uint16_t>(s.udpPort));
        kx::rtspserve::MulticastRange range;
        if (s.multicastRange.empty() ||
            !kx::serveconf::parseMulticastRange(s.multicastRange, &range.first, &range.count, &range.port))
            return;
        range.ttl = static_cast<uint8_t>(s.multicastTtl);
        if (!s.multicastInterface.empty())
            range.interfaceIpv4 = kx_ipv4_network_get(s.multicastInterface.size(), s.multicastInterface.c_str());
        kx::rtspserve::setMulticast(hub_.server, range);
    }

    void applyLimits() {
        clientLimit_ = clientsForDescriptors(descriptors_, settings_);
        rtspServer_clientLimit_set(hub_.server, clientLimit_.load());
        rtspServer_clientsPerAddress_set(hub_.server, settings_.clientsPerAddress);
        kx::rtspserve::setWriteDelay(hub_.server, flags_.writeDelayMs ? *flags_.writeDelayMs / 1000.0
                                                                      : settings_.writeDelayMs / 1000.0);
    }

    std::unique_ptr<kx::http::Service> listener(const std::string &endpoint, const char *name, unsigned scope) {
        kx::net::Endpoint where;
        std::string why;
        if (endpoint.empty()) return nullptr;
        if (!parseEndpoint(endpoint, true, &where, &why)) {
            fprintf(stderr, "kxserve: could not listen on %s for the %s listener: %s\n", endpoint.c_str(), name,
                    why.c_str());
            return nullptr;
        }
        // The API's listener serves the metrics too while they have none of their own. Each
        // listener judges logins with its own guard, on its own thread.
        auto guard = std::make_shared<kx::access::Guard>();
        auto handler = [this, scope, guard](const kx::http::Request &r, const kx::http::Peer &peer) {
            // The server's policy: the API judges by the same users.
            const std::shared_ptr<const kx::access::Policy> p = kx::rtspserve::access(hub_.server);
            if (p != nullptr)
                if (std::optional<kx::http::Response> refused = kx::ops::gate(*guard, *p, r, peer.ipv4, false, kx::access::peerKey(peer.ipv4, peer.address)))
                    return *refused;
            return kx::ops::handle(r, *this, scope == kx::ops::kApi ? apiScope_.load() : scope);
        };
        auto service = std::make_unique<kx::http::Service>(name, monitor_, hub_.parentTid, nullptr, where, handler);
        if (service->start(-1) != 1) {
            fprintf(stderr, "kxserve: cannot start the %s listener\n", name);
            return nullptr;
        }
        return service;
    }

    // The folder of the root path, "" without one.
    static std::string rootOf(const Settings &s) {
        for (const Path &p : s.paths)
            if (p.source == "root") return p.target;
        return "";
    }

    // The running live items feed the HLS streams (on), or no longer (off).
    void tapLiveItems(bool on) {
        for (auto &[name, source] : sources_) {
            const rtspServer_item *item = source->delivers() ? source->item() : nullptr;
            if (item == nullptr) continue;
            if (on) {
                kx::rtspserve::setFrameTap(item, kx::hls::Site::tap, site_->addPath(name));
            } else {
                kx::rtspserve::setFrameTap(item, nullptr, nullptr);
                site_->removePath(name);
            }
        }
    }

    std::unique_ptr<kx::http::Service> hlsListener() {
        kx::net::Endpoint where;
        std::string why;
        if (!parseEndpoint(settings_.hls, true, &where, &why)) {
            fprintf(stderr, "kxserve: could not listen on %s for the hls listener: %s\n", settings_.hls.c_str(),
                    why.c_str());
            return nullptr;
        }
        // As many viewers as RTSP ones; answers of whole segments may wait unread a while.
        kx::http::Limits limits;
        limits.maxClients = clientLimit_.load();
        limits.maxPerAddress = settings_.clientsPerAddress != 0 ? settings_.clientsPerAddress : UINT32_MAX;
        limits.maxUnreadAnswers = 64u << 20;
        kx::hls::Site *site = site_.get();
        auto service = std::make_unique<kx::http::Service>(
            "kxserveHls", monitor_, hub_.parentTid, nullptr, where,
            [site](const kx::http::Request &r, const kx::http::Peer &peer) { return site->handle(r, peer); }, limits);
        if (service->start(-1) != 1) {
            fprintf(stderr, "kxserve: cannot start the hls listener\n");
            return nullptr;
        }
        kx::http::Service *s = service.get();
        site_->onChange([s] { s->retry(); });
        return service;
    }

    // Starts the listeners the settings name and do not run yet.
    void startListeners() {
        const bool ownMetrics = !settings_.metrics.empty();
        apiScope_.store(kx::ops::kApi | (ownMetrics ? 0u : unsigned(kx::ops::kMetrics)));
        if (api_ == nullptr) api_ = listener(settings_.api, "kxserveApi", kx::ops::kApi);
        if (metrics_ == nullptr && ownMetrics) metrics_ = listener(settings_.metrics, "kxserveMetrics", kx::ops::kMetrics);
        if (hls_ == nullptr && !settings_.hls.empty()) hls_ = hlsListener();
    }

    std::vector<std::unique_ptr<kx::http::Service>> takeRetired() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(retired_, {});
    }

public:
    // Stops the listeners a reload replaced (the main thread, without the lock).
    void reapRetired() { takeRetired().clear(); }

private:

    void announce(double deadline) {
        for (auto [service, endpoint, label] :
             {std::tuple{api_.get(), settings_.api, "api"}, std::tuple{metrics_.get(), settings_.metrics, "metrics"},
              std::tuple{hls_.get(), settings_.hls, "hls"}}) {
            if (service == nullptr) continue;
            kx::net::Endpoint where;
            parseEndpoint(endpoint, true, &where);  // answered from the resolver's cache
            while (service->port() == 0 && kx_time_uptime_get() < deadline) usleep(5000);
            if (service->port() == 0) {
                fprintf(stderr, "kxserve: could not listen on %s for the %s\n", endpoint.c_str(), label);
                continue;
            }
            printf("kxserve: %s http://%s\n", label, endpointText(where, service->port()).c_str());
        }
        fflush(stdout);
    }

    const Flags &flags_;
    const rlim_t descriptors_;
    std::mutex mutex_;  // the sources, the settings and the listeners: reloads come from two threads
    Settings settings_;
    Hub hub_;
    monitor *monitor_ = nullptr;
    monitorItem *self_ = nullptr;  // the main thread's entry
    kx::net::Endpoint listen_, listenTls_;  // where the RTSP listeners are
    std::atomic<uint32_t> clientLimit_{0};  // set by reloads, read by the stats line
    std::map<std::string, std::unique_ptr<Source>> sources_;
    std::map<std::string, Rate> rates_;
    std::unique_ptr<kx::hls::Site> site_;  // made at the start, kept over reloads
    std::unique_ptr<kx::http::Service> api_, metrics_, hls_;
    std::vector<std::unique_ptr<kx::http::Service>> retired_;  // replaced, to be stopped
    std::atomic<unsigned> apiScope_{kx::ops::kApi};
    uint64_t reloads_ = 0, reloadFailures_ = 0;
};

// SIGINT, SIGTERM and SIGHUP are blocked in every thread and taken by the main thread here,
// which sleeps until a signal or its next duty instead of polling. The signal, or 0.
int waitForSignal(const sigset_t &signals, double seconds) {
    seconds = std::max(seconds, 0.0);
    timespec ts;
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    int s = sigtimedwait(&signals, nullptr, &ts);
    return s > 0 ? s : 0;
}

}  // namespace

int main(int argc, char **argv) {
    Flags flags;
    if (int rc = readFlags(argc, argv, &flags); rc != 0) return rc < 0 ? 0 : rc;
    if (flags.printConfig) {
        std::string text = kx::serveconf::defaultDocument(flags.json);
        fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    }
    if (flags.config.empty() && !flags.listen) {
        usage(stderr);
        return 2;
    }
    Settings settings;
    std::string error;
    if (!settingsOf(flags, &settings, &error)) {
        fprintf(stderr, "kxserve: %s%s%s\n", flags.config.empty() ? "" : flags.config.c_str(),
                flags.config.empty() ? "" : ": ", error.c_str());
        return 2;
    }
    std::shared_ptr<const kx::access::Policy> policy;
    std::shared_ptr<kx::tls::Context> tls;
    if (!accessOf(settings, &policy, &tls, &error)) {
        fprintf(stderr, "kxserve: %s\n", error.c_str());
        return 2;
    }

    // Before any thread starts, so that every thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const rlim_t descriptors = raiseDescriptorLimit();
    globalInit(0, nullptr, nullptr, nullptr, 0);

    int status = 0;
    {
        Runtime runtime(flags, descriptors);
        if (!runtime.start(settings, std::move(policy), std::move(tls))) {
            runtime.stop();
            globalRelease();
            return 1;
        }
        bool stop = false;
        auto onSignal = [&](int s) {
            if (s == SIGHUP) runtime.reload();
            else if (s != 0) stop = true;
        };
        const double begin = kx_time_uptime_get();
        uint16_t bound = 0;
        while (!stop && (bound = rtspServer_port_get(runtime.server())) == 0 && kx_time_uptime_get() - begin < 10.0)
            onSignal(waitForSignal(signals, 0.01));
        if (bound == 0) {
            if (!stop) fprintf(stderr, "kxserve: could not listen on %s\n", settings.listen.c_str());
            status = stop ? 0 : 1;
            stop = true;
        } else {
            printf("kxserve: listening rtsp://%s\n", endpointText(runtime.listenAddress(), bound).c_str());
            if (!settings.listenTls.empty()) {
                uint16_t tlsBound = 0;
                while (!stop && (tlsBound = kx::rtspserve::tlsPort(runtime.server())) == 0 &&
                       kx_time_uptime_get() - begin < 10.0)
                    onSignal(waitForSignal(signals, 0.01));
                if (tlsBound != 0)
                    printf("kxserve: listening rtsps://%s\n", endpointText(runtime.tlsAddress(), tlsBound).c_str());
                else fprintf(stderr, "kxserve: could not listen on %s\n", settings.listenTls.c_str());
            }
            fflush(stdout);
            runtime.announceListeners(kx_time_uptime_get() + 10.0);
        }

        double lastStats = kx_time_uptime_get();
        uint64_t lastBytes = 0;
        bool firstStats = true;
        while (!stop) {
            const uint32_t interval = runtime.statsInterval();
            double wake = interval == 0 ? kx_time_uptime_get() + 3600.0 : lastStats + interval;
            if (flags.seconds > 0) wake = std::min(wake, begin + flags.seconds);
            // Awake at least twice per monitor check to report.
            wake = std::min(wake, kx_time_uptime_get() + Runtime::kDetectCycle / 2);
            runtime.heartbeat();
            onSignal(waitForSignal(signals, wake - kx_time_uptime_get()));
            runtime.reapRetired();
            if (stop) break;
            double now = kx_time_uptime_get();
            if (flags.seconds > 0 && now - begin >= flags.seconds) break;
            if (interval > 0 && now - lastStats >= interval) {
                rtspServer_stats st{};
                rtspServer_stats_get(runtime.server(), &st);
                printf("kxserve: clients=%u playing=%u out=%.2f Mb/s missed=%llu refused=%llu", st.clients, st.playing,
                       (st.bytesQueued - lastBytes) * 8.0 / 1e6 / (now - lastStats),
                       (unsigned long long)st.framesMissed, (unsigned long long)st.refused);
                if (firstStats) {
                    if (descriptors == RLIM_INFINITY) printf(" descriptors=unlimited");
                    else printf(" descriptors=%llu", (unsigned long long)descriptors);
                    printf(" client-limit=%u", runtime.clientLimit());
                    firstStats = false;
                }
                printf("\n");
                fflush(stdout);
                lastBytes = st.bytesQueued;
                lastStats = now;
            }
        }
        runtime.stop();
    }
    printf("kxserve: stopped\n");
    fflush(stdout);
    globalRelease();
    return status;
}
