// Routes of the operations API (see ops_api.hpp). JSON is written with rapidjson's writer,
// which escapes every text it is given: paths, URLs and thread names are the operator's.
#include "serve/ops_api.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <map>
#include <string_view>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "kx/time.h"
#include "sys/resolve.hpp"

namespace kx::ops {

namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;
using kx::http::Request;
using kx::http::Response;

// RFC 3339 in UTC with milliseconds, "" for 0.
std::string timeText(double unixSeconds) {
    if (!(unixSeconds > 0)) return {};
    time_t whole = static_cast<time_t>(unixSeconds);
    // The fraction is truncated to whole milliseconds: 1700000000.1237 gives 123. The clamp keeps
    // the field at three digits.
    int millis = static_cast<int>((unixSeconds - static_cast<double>(whole)) * 1000.0);
    if (millis > 999) millis = 999;
    struct tm tm;
    // A negative, zero or NaN time fails the test and yields "", which textOrNull writes as JSON
    // null.
    gmtime_r(&whole, &tm);
    char text[80];
    // A value of 1700000000.5 comes out as "2023-11-14T22:13:20.500Z".
    snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
             tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    return text;
}

void key(Writer &w, const char *k) { w.Key(k); }
void text(Writer &w, const char *k, const std::string &v) {
    w.Key(k);
    w.String(v.data(), static_cast<rapidjson::SizeType>(v.size()));
}
// An empty text is written as null, not "". Absent paths, users and times therefore read as null
// in the API's JSON.
void textOrNull(Writer &w, const char *k, const std::string &v) {
    w.Key(k);
    if (v.empty()) w.Null();
    else w.String(v.data(), static_cast<rapidjson::SizeType>(v.size()));
}

// Every JSON answer gets a trailing line feed and "Cache-Control: no-store", so no cache keeps a
// copy of the server's live state.
Response json(int status, const std::string &body) {
    Response r;
    r.status = status;
    r.contentType = "application/json";
    r.body = body;
    r.body += '\n';
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

// The message goes through rapidjson's writer, so quotes or control characters in it are escaped.
// The body is {"error":"..."}.
Response error(int status, const std::string &message) {
    rapidjson::StringBuffer out;
    Writer w(out);
    w.StartObject();
    text(w, "error", message);
    w.EndObject();
    return json(status, out.GetString());
}

Response plain(int status, const std::string &body) {
    Response r;
    r.status = status;
    r.contentType = "text/plain; charset=utf-8";
    // Plain text answers end with a line feed, like the JSON ones.
    r.body = body + "\n";
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

// A 405 carries an Allow header naming the methods the route does take, as a client needs it to
// retry correctly.
Response notAllowed(const char *allow) {
    Response r = error(405, "method not allowed");
    r.headers.emplace_back("Allow", allow);
    return r;
}

// Builds {"paths":[...]} with one object per path in the order the vector holds them.
std::string pathsJson(const std::vector<PathState> &paths) {
    rapidjson::StringBuffer out;
    Writer w(out);
    w.StartObject();
    key(w, "paths");
    w.StartArray();
    for (const PathState &p : paths) {
        w.StartObject();
        text(w, "name", p.name);
        text(w, "source", p.source);
        text(w, "target", p.target);
        text(w, "state", p.state);
        key(w, "clients");
        w.Uint(p.clients);
        key(w, "bytesOut");
        w.Uint64(p.bytesOut);
        key(w, "framesOut");
        w.Uint64(p.framesOut);
        key(w, "framesIn");
        w.Uint64(p.framesIn);
        key(w, "bitRate");
        // A negative rate is written as 0 before the cast, because converting a negative double to
        // an unsigned integer is undefined.
        w.Uint64(static_cast<uint64_t>(p.bitRate > 0 ? p.bitRate : 0));
        textOrNull(w, "lastFrame", timeText(p.lastFrame));
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    return out.GetString();
}

// Session times are uptime values. "since" is turned into wall-clock text through ops.wallClock,
// and "seconds" is the session's age measured on the same uptime clock as nowUptime.
std::string sessionsJson(const std::vector<kx::rtspserve::SessionInfo> &sessions, Operations &ops, double nowUptime) {
    rapidjson::StringBuffer out;
    Writer w(out);
    w.StartObject();
    key(w, "sessions");
    w.StartArray();
    for (const kx::rtspserve::SessionInfo &s : sessions) {
        w.StartObject();
        key(w, "id");
        w.Int(s.id);
        text(w, "peer", kx::net::hostPortText(s.address, s.port));
        textOrNull(w, "path", s.path);
        text(w, "transport", s.transport);
        textOrNull(w, "user", s.user);
        text(w, "state", s.state);
        key(w, "bytesSent");
        w.Uint64(s.bytesSent);
        key(w, "framesSent");
        w.Uint64(s.framesSent);
        key(w, "framesDropped");
        w.Uint64(s.framesDropped);
        // What the client's receiver reports said last (RTCP): zeros until one came.
        key(w, "rtcpReports");
        w.Uint64(s.rtcpReports);
        key(w, "packetsLost");
        w.Int64(s.packetsLost);
        key(w, "fractionLost");
        w.Double(s.fractionLost);
        key(w, "jitter");
        w.Double(s.jitter);
        text(w, "since", timeText(ops.wallClock(s.since)));
        key(w, "seconds");
        // The age is clamped at 0 in case since lies after nowUptime.
        w.Double(std::max(0.0, nowUptime - s.since));
        w.EndObject();
    }
    w.EndArray();
    w.EndObject();
    return out.GetString();
}

// All four name lists are written on every call, as empty arrays when nothing fell into them, so a
// reader can rely on the keys being present.
std::string reloadJson(const ReloadResult &r) {
    rapidjson::StringBuffer out;
    Writer w(out);
    w.StartObject();
    key(w, "reloaded");
    w.Bool(r.ok);
    text(w, "message", r.message);
    auto list = [&](const char *k, const std::vector<std::string> &names) {
        key(w, k);
        w.StartArray();
        for (const std::string &n : names) w.String(n.data(), static_cast<rapidjson::SizeType>(n.size()));
        w.EndArray();
    };
    list("added", r.added);
    list("removed", r.removed);
    list("changed", r.changed);
    list("unchanged", r.unchanged);
    w.EndObject();
    return out.GetString();
}

// "/v1/sessions/{id}/kick": the id, or false when the path is not that form.
bool kickId(std::string_view path, int *id) {
    // The size test needs at least one character between head and tail: "/v1/sessions//kick" is
    // refused, while "/v1/sessions/42/kick" yields digits "42".
    constexpr std::string_view head = "/v1/sessions/", tail = "/kick";
    if (path.size() <= head.size() + tail.size() || path.substr(0, head.size()) != head ||
        path.substr(path.size() - tail.size()) != tail)
        return false;
    std::string_view digits = path.substr(head.size(), path.size() - head.size() - tail.size());
    // At most nine digits keeps v at or below 999999999, under INT_MAX, so the loop cannot
    // overflow. Leading zeros pass ("007" gives 7), and signs or spaces fail the digit test.
    if (digits.empty() || digits.size() > 9) return false;
    int v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    *id = v;
    return true;
}

// Label values of the exposition format: backslash, double quote and line feed escaped.
std::string label(std::string_view v) {
    // Only the three characters the format reserves are escaped. Every other byte, including
    // UTF-8, is copied as it is.
    std::string out;
    out.reserve(v.size());
    for (char c : v) {
        if (c == '\\') out += "\\\\";
        else if (c == '"') out += "\\\"";
        else if (c == '\n') out += "\\n";
        else out += c;
    }
    return out;
}

// Accumulates the Prometheus text exposition in one string. Call family once before a metric's
// samples, sample for each labelled value, then take once at the end.
class Exposition {
public:
    void family(const char *name, const char *type, const char *help) {
        out_ += "# HELP ";
        out_ += name;
        out_ += ' ';
        out_ += help;
        out_ += "\n# TYPE ";
        out_ += name;
        out_ += ' ';
        out_ += type;
        out_ += '\n';
    }
    // Labels are written in the order given, comma-separated inside braces. With no labels the
    // name is followed directly by the value.
    void sample(const char *name, const std::vector<std::pair<const char *, std::string>> &labels, double value) {
        out_ += name;
        if (!labels.empty()) {
            out_ += '{';
            bool first = true;
            for (const auto &[k, v] : labels) {
                if (!first) out_ += ',';
                first = false;
                out_ += k;
                out_ += "=\"";
                out_ += label(v);
                out_ += '"';
            }
            out_ += '}';
        }
        char number[48];
        // Whole values from 0 up to 1e18 are printed as integers, so 3.0 becomes " 3". Anything
        // else, such as 0.25, a negative loss count like -2, or NaN, uses %.17g, which keeps every
        // digit of a double.
        if (value >= 0 && value < 1e18 && value == static_cast<double>(static_cast<uint64_t>(value)))
            snprintf(number, sizeof number, " %llu\n", static_cast<unsigned long long>(value));
        else
            snprintf(number, sizeof number, " %.17g\n", value);
        out_ += number;
    }
    // Moves the text out instead of copying it. Call it once, after the last sample.
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

}  // namespace

// Renders the totals, paths and sessions as exposition text, one family per metric in a fixed
// order. Each family is followed by its samples.
std::string metricsText(const std::vector<PathState> &paths, const std::vector<kx::rtspserve::SessionInfo> &sessions,
                        const Totals &t) {
    Exposition e;
    // Clients per path counted from the sessions, so that a client that asked for a path no
    // configured source names (a recorded file) is counted under its own path too.
    std::map<std::pair<std::string, std::string>, uint32_t> clients;
    // Every configured path is seeded with a tcp count of 0, so a path without clients still shows
    // a sample.
    for (const PathState &p : paths) clients[{p.name, "tcp"}] = 0;
    // Only sessions in the "playing" state count as clients.
    for (const kx::rtspserve::SessionInfo &s : sessions)
        if (s.state == "playing") {
            bool configured = false;
            // A session's path counts as configured only if it equals some path's name exactly.
            for (const PathState &p : paths) configured |= p.name == s.path;
            // Files under a root are many: they are counted under the root's path.
            ++clients[{configured ? s.path : std::string("/"), s.transport}];
        }
    e.family("kxserve_connections", "gauge", "RTSP connections held now.");
    e.sample("kxserve_connections", {}, t.connections);
    e.family("kxserve_clients", "gauge", "Clients playing, by path and transport.");
    // The std::map orders its keys by path, then transport, so the samples come out sorted and an
    // unchanged set gives the same text on every scrape.
    for (const auto &[key, n] : clients)
        e.sample("kxserve_clients", {{"path", key.first}, {"transport", key.second}}, n);
    e.family("kxserve_sent_bytes_total", "counter", "RTP bytes queued to clients, by path.");
    for (const PathState &p : paths)
        e.sample("kxserve_sent_bytes_total", {{"path", p.name}}, static_cast<double>(p.bytesOut));
    e.family("kxserve_sent_frames_total", "counter", "Frames queued to clients, by path.");
    for (const PathState &p : paths) e.sample("kxserve_sent_frames_total", {{"path", p.name}}, static_cast<double>(p.framesOut));
    e.family("kxserve_client_packets_lost", "gauge",
             "Packets a client reported lost (RTCP receiver reports), by client id, path and transport.");
    // Sessions with no RTCP report yet are left out, so their zero placeholders are not exported
    // as real loss figures. The jitter family below follows the same rule.
    for (const kx::rtspserve::SessionInfo &s : sessions)
        if (s.rtcpReports != 0)
            e.sample("kxserve_client_packets_lost",
                     {{"id", std::to_string(s.id)}, {"path", s.path}, {"transport", s.transport}},
                     static_cast<double>(s.packetsLost));
    e.family("kxserve_client_jitter_seconds", "gauge",
             "Interarrival jitter a client reported (RTCP receiver reports), by client id, path and transport.");
    for (const kx::rtspserve::SessionInfo &s : sessions)
        if (s.rtcpReports != 0)
            e.sample("kxserve_client_jitter_seconds",
                     {{"id", std::to_string(s.id)}, {"path", s.path}, {"transport", s.transport}}, s.jitter);
    e.family("kxserve_udp_datagrams_total", "counter", "RTP and RTCP datagrams sent over UDP and multicast.");
    e.sample("kxserve_udp_datagrams_total", {}, static_cast<double>(t.udpSent));
    e.family("kxserve_udp_dropped_total", "counter", "Datagrams dropped from full per-client UDP queues.");
    e.sample("kxserve_udp_dropped_total", {}, static_cast<double>(t.udpDropped));
    e.family("kxserve_udp_send_errors_total", "counter", "UDP sends the system refused.");
    e.sample("kxserve_udp_send_errors_total", {}, static_cast<double>(t.udpErrors));
    e.family("kxserve_access_refusals_total", "counter",
             "Connections refused at the door and requests refused (400, 403, blocked) by the access rules.");
    e.sample("kxserve_access_refusals_total", {}, static_cast<double>(t.accessRefusals));
    e.family("kxserve_source_frames_total", "counter", "Frames the path's source delivered.");
    for (const PathState &p : paths)
        if (p.delivers) e.sample("kxserve_source_frames_total", {{"path", p.name}}, static_cast<double>(p.framesIn));
    e.family("kxserve_source_up", "gauge", "1 when the path's source has delivered a frame (or needs none).");
    for (const PathState &p : paths)
        e.sample("kxserve_source_up", {{"path", p.name}, {"source", p.source}}, p.state == "waiting" ? 0 : 1);
    e.family("kxserve_dropped_frames_total", "counter", "Frames clients missed because they read too slowly.");
    e.sample("kxserve_dropped_frames_total", {}, static_cast<double>(t.framesDropped));
    e.family("kxserve_refused_connections_total", "counter", "Connections refused at the door (client limits).");
    e.sample("kxserve_refused_connections_total", {}, static_cast<double>(t.refused));
    e.family("kxserve_rtsp_requests_total", "counter", "RTSP requests answered, by method and status.");
    for (const kx::rtspserve::RequestCount &r : t.requests)
        e.sample("kxserve_rtsp_requests_total", {{"method", r.method}, {"status", std::to_string(r.status)}},
                 static_cast<double>(r.count));
    e.family("kxserve_hls_requests_total", "counter",
             "HLS listener requests answered, by kind (page, playlist, init, segment, part, script, refused; "
             "blocking_playlist counts the playlists among them that waited on _HLS_msn).");
    for (const auto &[kind, count] : t.hlsRequests)
        e.sample("kxserve_hls_requests_total", {{"kind", kind}}, static_cast<double>(count));
    e.family("kxserve_reloads_total", "counter", "Configuration reloads applied.");
    e.sample("kxserve_reloads_total", {}, static_cast<double>(t.reloads));
    e.family("kxserve_reload_failures_total", "counter", "Configuration reloads refused.");
    e.sample("kxserve_reload_failures_total", {}, static_cast<double>(t.reloadFailures));
    e.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    e.sample("process_resident_memory_bytes", {}, static_cast<double>(t.residentBytes));
    e.family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    e.sample("process_virtual_memory_bytes", {}, static_cast<double>(t.virtualBytes));
    e.family("process_open_fds", "gauge", "Open file descriptors.");
    e.sample("process_open_fds", {}, static_cast<double>(t.openFds));
    e.family("process_max_fds", "gauge", "Limit of open file descriptors.");
    e.sample("process_max_fds", {}, static_cast<double>(t.maxFds));
    e.family("process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.");
    e.sample("process_cpu_seconds_total", {}, t.cpuSeconds);
    e.family("process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch in seconds.");
    e.sample("process_start_time_seconds", {}, t.startTime);
    return e.take();
}

// Each figure is read on its own. When a source cannot be opened or parsed, its field in *t is
// left as the caller set it.
void readProcess(Totals *t) {
    long page = sysconf(_SC_PAGESIZE);
    if (FILE *f = fopen("/proc/self/statm", "r")) {
        unsigned long long size = 0, resident = 0;
        if (fscanf(f, "%llu %llu", &size, &resident) == 2) {
            // statm gives sizes in pages. With 4096-byte pages, 1000 resident pages become 4096000
            // bytes.
            t->virtualBytes = size * static_cast<unsigned long long>(page);
            t->residentBytes = resident * static_cast<unsigned long long>(page);
        }
        fclose(f);
    }
    if (DIR *d = opendir("/proc/self/fd")) {
        uint64_t n = 0;
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
        // The directory stream opened here holds a descriptor of its own while the folder is read,
        // so one is subtracted.
        t->openFds = n > 0 ? n - 1 : 0;  // less the one reading the folder
    }
    rlimit r{};
    // An unlimited descriptor limit is reported as 0.
    if (getrlimit(RLIMIT_NOFILE, &r) == 0) t->maxFds = r.rlim_cur == RLIM_INFINITY ? 0 : r.rlim_cur;
    rusage u{};
    // User and system times are added. A microsecond sum of 1e6 or more is still right, because it
    // is divided into seconds rather than carried.
    if (getrusage(RUSAGE_SELF, &u) == 0)
        t->cpuSeconds = static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                        static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    // The start time: field 22 of /proc/self/stat in clock ticks after boot.
    if (FILE *f = fopen("/proc/self/stat", "r")) {
        char line[1024];
        if (fgets(line, sizeof line, f) != nullptr) {
            // The search starts from the last ')' because the command name in parentheses may
            // itself hold spaces or parentheses.
            const char *p = strrchr(line, ')');
            unsigned long long ticks = 0;
            // Fields after the command: state is field 3, start time field 22.
            for (int field = 3; p != nullptr && field <= 22; ++field) {
                p = strchr(p + 1, ' ');
                if (p != nullptr && field == 22) ticks = strtoull(p + 1, nullptr, 10);
            }
            struct timespec boot, now;
            clock_gettime(CLOCK_BOOTTIME, &boot);
            clock_gettime(CLOCK_REALTIME, &now);
            // Real time minus time since boot gives the wall-clock moment of boot.
            double bootAt = static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9 -
                            (static_cast<double>(boot.tv_sec) + boot.tv_nsec / 1e9);
            long hz = sysconf(_SC_CLK_TCK);
            // The start time is the boot moment plus ticks divided by the tick rate: 12345 ticks
            // at 100 Hz put the start 123.45 s after boot. startTime is left unchanged when no
            // ticks were read.
            if (ticks > 0 && hz > 0) t->startTime = bootAt + static_cast<double>(ticks) / static_cast<double>(hz);
        }
        fclose(f);
    }
}

// The scope bits choose which route groups answer. Probes and metrics need kMetrics, the /v1
// routes need kApi, and every path outside the granted groups falls through to 404. HEAD is
// accepted wherever GET is.
Response handle(const Request &request, Operations &ops, unsigned scope) {
    const std::string &m = request.method;
    const std::string &path = request.path;
    const bool get = m == "GET" || m == "HEAD", post = m == "POST";
    if (scope & kMetrics) {
        if (path == "/metrics") {
            if (!get) return notAllowed("GET, HEAD");
            Totals t = ops.totals();
            std::vector<PathState> paths = ops.paths();
            std::vector<kx::rtspserve::SessionInfo> sessions = ops.sessions();
            // plain supplies the status and no-store header. Content type and body are then
            // replaced; the metrics body already ends each line with a line feed.
            Response r = plain(200, "");
            r.contentType = "text/plain; version=0.0.4; charset=utf-8";
            r.body = metricsText(paths, sessions, t);
            return r;
        }
        if (path == "/livez") {
            if (!get) return notAllowed("GET, HEAD");
            // The 503 text tells the probe why it failed.
            return ops.alive() ? plain(200, "alive") : plain(503, "the server thread does not report");
        }
        if (path == "/readyz") {
            if (!get) return notAllowed("GET, HEAD");
            std::string why;
            // ops.ready may leave why empty, in which case a generic reason is sent.
            return ops.ready(&why) ? plain(200, "ready") : plain(503, why.empty() ? "not ready" : why);
        }
    }
    if (scope & kApi) {
        if (path == "/v1/paths") {
            if (!get) return notAllowed("GET, HEAD");
            return json(200, pathsJson(ops.paths()));
        }
        if (path == "/v1/sessions") {
            if (!get) return notAllowed("GET, HEAD");
            return json(200, sessionsJson(ops.sessions(), ops, kx_time_uptime_get()));
        }
        int id = 0;
        // A kick path that fails kickId (for example a non-numeric id) is not matched here and
        // ends in the general 404.
        if (kickId(path, &id)) {
            if (!post) return notAllowed("POST");
            if (!ops.kick(id)) return error(404, "no session " + std::to_string(id));
            rapidjson::StringBuffer out;
            Writer w(out);
            w.StartObject();
            key(w, "kicked");
            w.Int(id);
            w.EndObject();
            return json(200, out.GetString());
        }
        if (path == "/v1/reload") {
            if (!post) return notAllowed("POST");
            ReloadResult r = ops.reload();
            // A refused reload answers 409 with the same body shape, so the message and name lists
            // explain the refusal.
            return json(r.ok ? 200 : 409, reloadJson(r));
        }
        if (path == "/v1/threads") {
            if (!get) return notAllowed("GET, HEAD");
            // ops.threads returns ready JSON text, which is passed to json as it is.
            return json(200, ops.threads());
        }
    }
    return error(404, "no such resource");
}

// Returns nothing to let the request through to handle, or the answer to send instead.
std::optional<Response> gate(kx::access::Guard &guard, const kx::access::Policy &policy, const Request &request,
                             uint32_t ipv4, bool secure, uint64_t peer) {
    // Probes tell only whether the process lives: orchestrators ask them without credentials.
    if (request.path == "/livez" || request.path == "/readyz") return std::nullopt;
    // The rights are the API's table's; the path only ties a Digest answer to this request.
    // It is made from the target as sent, as the answer's uri is (request.path is decoded
    // already, and canonicalPath decodes again).
    std::string path = "/";
    const std::string_view target(request.target);
    // The query and fragment are cut before canonicalisation: "/v1/paths?x=1" gives "/v1/paths". A
    // target canonicalPath refuses falls back to "/".
    if (!kx::access::canonicalPath(target.substr(0, target.find_first_of("?#")), &path)) path = "/";
    kx::access::Ask ask;
    ask.method = request.method;
    ask.uri = request.target;
    ask.path = path;
    ask.right = kx::access::kApi;
    ask.authorization = request.header("Authorization");
    ask.ipv4 = ipv4;
    ask.peer = peer;
    ask.api = true;
    ask.secure = secure;
    // The guard is given the uptime clock, the same clock the access checks use elsewhere in this
    // file.
    return refusal(guard.check(policy, ask, kx_time_uptime_get()));
}

// Maps the guard's decision to an HTTP answer, or to nothing on pass.
std::optional<Response> refusal(const kx::access::Decision &d) {
    switch (d.kind) {
    case kx::access::Decision::pass:
        return std::nullopt;
    case kx::access::Decision::challenge: {
        Response r = error(401, "login required");
        for (const std::string &c : d.challenges) r.headers.emplace_back("WWW-Authenticate", c);
        return r;
    }
    case kx::access::Decision::forbidden:
        return error(403, "forbidden");
    case kx::access::Decision::blocked: {
        Response r = error(403, "blocked after failed logins");
        // "Connection: close" makes the service close the connection once this answer is written,
        // so a blocked client cannot keep trying on it.
        r.headers.emplace_back("Connection", "close");
        return r;
    }
    }
    // Reached only when d.kind holds a value outside the listed cases, and lets such a request
    // through.
    return std::nullopt;
}

}  // namespace kx::ops
