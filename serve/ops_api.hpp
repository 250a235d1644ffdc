// The operations API of a server program: routes of its HTTP listener, their JSON bodies,
// the Prometheus text exposition and the health probes. The program answers the questions
// (Operations); this file only turns requests into those questions and the answers into
// responses, so it can be driven from byte tables and fuzzed without sockets.
//
//   GET  /v1/paths                 every path: source kind and state, clients, bytes and frames
//                                  out, bit rate, when its source last delivered
//   GET  /v1/sessions              every client: id, peer, path, transport, state, counters, since
//   POST /v1/sessions/{id}/kick    closes that client (404 when there is none)
//   POST /v1/reload                reloads the configuration (409 with the reason when refused)
//   GET  /v1/threads               the monitor tree
//   GET  /metrics                  Prometheus text format 0.0.4
//   GET  /livez, /readyz           200 or 503, with a one-line text body
// With users for the API (gate), every route but the probes asks for a login.
// HEAD is answered as GET without the body; another method on a known route is 405 with Allow.
#pragma once

#include <stdint.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "serve/access.hpp"
#include "serve/http_protocol.hpp"
#include "serve/rtspserver.hpp"

namespace kx::ops {

struct PathState {
    std::string name;        // "/cam"
    std::string source;      // "live", "relay", "cluster", "root"
    std::string target;      // the source as configured, credentials removed from URLs
    std::string state;       // "ready" (delivering), "waiting" (no frame yet), "serving" (root, cluster)
    uint32_t clients = 0;
    uint64_t bytesOut = 0, framesOut = 0, framesIn = 0;
    double bitRate = 0.0;     // bits per second out over the last measured interval
    double lastFrame = 0.0;   // wall-clock seconds (Unix time) of the source's last frame, 0 never
    bool delivers = false;    // the source produces frames (live, relay) as opposed to root, cluster
};

struct ReloadResult {
    bool ok = false;
    std::string message;  // the refusal, or a summary of what changed
    std::vector<std::string> added, removed, changed, unchanged;
};

// Totals the metrics report besides the paths.
struct Totals {
    uint32_t connections = 0;
    uint64_t framesDropped = 0;
    uint64_t refused = 0;
    uint64_t accessRefusals = 0;
    uint64_t udpSent = 0, udpDropped = 0, udpErrors = 0;  // RTP and RTCP datagrams (unicast and multicast)
    uint64_t reloads = 0, reloadFailures = 0;
    std::vector<kx::rtspserve::RequestCount> requests;
    std::vector<std::pair<std::string, uint64_t>> hlsRequests;  // by kind, none without an HLS listener
    // The process.
    uint64_t residentBytes = 0, virtualBytes = 0;
    uint64_t openFds = 0, maxFds = 0;
    double cpuSeconds = 0.0, startTime = 0.0;
};

// What the program answers. Called on the HTTP service's thread.
class Operations {
public:
    virtual ~Operations() = default;
    virtual std::vector<PathState> paths() = 0;
    virtual std::vector<kx::rtspserve::SessionInfo> sessions() = 0;
    virtual bool kick(int id) = 0;
    virtual ReloadResult reload() = 0;
    // The monitor tree as a JSON object text.
    virtual std::string threads() = 0;
    virtual Totals totals() = 0;
    // The server thread runs and reports to its monitor.
    virtual bool alive() = 0;
    // Every configured source delivered a frame; otherwise *why names one that did not.
    virtual bool ready(std::string *why) = 0;
    // Wall clock (Unix seconds) of an uptime value.
    virtual double wallClock(double uptime) = 0;
};

// Which routes a listener serves.
enum Scope : unsigned {
    kApi = 1,      // /v1/...
    kMetrics = 2,  // /metrics, /livez, /readyz
};

kx::http::Response handle(const kx::http::Request &request, Operations &ops, unsigned scope);

// Whether a request may reach the routes under the policy's API users: nothing when it may
// (or the API has no users); else the answer (401 with the challenges, 403). /livez and
// /readyz are always open. Basic is offered only over TLS (secure) and when the policy
// allows it. guard is the listener's own (not synchronized). Failed logins are counted by
// peer (kx::access::peerKey; 0 takes ipv4's).
std::optional<kx::http::Response> gate(kx::access::Guard &guard, const kx::access::Policy &policy,
                                       const kx::http::Request &request, uint32_t ipv4, bool secure,
                                       uint64_t peer = 0);

// The answer to a request the access guard did not let pass: 401 with the challenges, 403, or
// 403 and a close for a blocked address; nothing for a pass.
std::optional<kx::http::Response> refusal(const kx::access::Decision &decision);

// The exposition text of /metrics.
std::string metricsText(const std::vector<PathState> &paths, const std::vector<kx::rtspserve::SessionInfo> &sessions,
                        const Totals &totals);

// The process's own figures for Totals (resident and virtual memory, descriptors, CPU time,
// start time), read from /proc.
void readProcess(Totals *totals);

}  // namespace kx::ops
