// The HLS listener's routes (hls_site.hpp): live channels fed by frame taps, recorded files read
// through the file streamer's index, the pages and the script.
#include "serve/hls_site.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <utility>

#include "core/log.hpp"
#include "core/printable.hpp"
#include "kx/aac.h"
#include "kx/h264.h"
#include "kx/time.h"
#include "serve/filestream_engine.hpp"
#include "serve/hls_page.hpp"
#include "serve/hls_vod.hpp"
#include "serve/ops_api.hpp"

namespace kx::hls {

namespace {

// Compared with the raw request path in serve, before canonicalPath and before judge run, so the
// script is answered whatever the access policy says.
constexpr const char *kScriptPath = "/.kx/hls.min.js";
// The read loop stops once the text grows past this, and a text longer than this is never kept, so
// an oversized script is answered as not installed.
constexpr size_t kMaxScript = 8u << 20;
// The page lists at most this many recorded files, found at most this deep under the root.
constexpr size_t kMaxListed = 2000;
// The root is depth 0, so folders down to eight levels below it are entered; a call at depth 9
// returns at once.
constexpr int kMaxDepth = 8;
// A frame's wall-clock time follows its stream time from an anchor; a stream clock that runs
// away from the wall clock by more than this is anchored anew.
constexpr double kMaxDrift = 1.0;

// Anchors and program date-times follow CLOCK_REALTIME; if it jumps by more than kMaxDrift, the
// next video frame anchors anew.
double wallNow() {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

// Every error body ends with a newline, so a plain-text client prints it as a line.
kx::http::Response plain(int status, std::string text) {
    kx::http::Response r;
    r.status = status;
    r.contentType = "text/plain; charset=utf-8";
    r.body = std::move(text);
    r.body += '\n';
    return r;
}

bool endsWith(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The recorded files under dir (relative names with a leading '/'), sorted, bounded.
void listFiles(const std::string &dir, const std::string &prefix, int depth, std::vector<std::string> *out) {
    // The bound is checked here and before each entry, so the list stops at exactly kMaxListed
    // names even partway through a folder.
    if (depth > kMaxDepth || out->size() >= kMaxListed) return;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return;
    std::vector<std::pair<std::string, bool>> entries;
    while (struct dirent *e = readdir(d)) {
        // Skipping names that begin with '.' also skips "." and "..", so the walk never climbs
        // back up.
        if (e->d_name[0] == '.') continue;
        struct stat st;
        const std::string full = dir + "/" + e->d_name;
        // stat follows symbolic links, so a link to a folder is walked like a folder, still
        // bounded by kMaxDepth.
        if (stat(full.c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) entries.emplace_back(e->d_name, true);
        else if (S_ISREG(st.st_mode) && endsWith(e->d_name, ".mkv")) entries.emplace_back(e->d_name, false);
    }
    closedir(d);
    // Pairs sort by name and then by the folder flag; files come out depth-first in byte order of
    // their names.
    std::sort(entries.begin(), entries.end());
    for (const auto &[name, isDir] : entries) {
        if (out->size() >= kMaxListed) return;
        if (isDir) listFiles(dir + "/" + name, prefix + "/" + name, depth + 1, out);
        else out->push_back(prefix + "/" + name);
    }
}

}  // namespace

// One live path: its stream, fed on the producer's thread, read on the listener's.
struct Channel {
    // Calls Impl::notify through the Impl pointer the lambda captured in addPath.
    std::function<void()> notify;  // tells the site the stream changed
    std::string name;
    // Guards live, the anchor fields and version; tap takes it on the producer's thread, media and
    // streams on others.
    mutable std::mutex mutex;
    Live live;
    bool anchored = false;
    // Together these map a stream time s to the wall time anchorWall + (s - anchorStream).
    double anchorWall = 0.0, anchorStream = 0.0;  // a stream time and the wall clock it stood for
    // The last live.version() seen, so notify runs only when the stream reports a change and not
    // on every frame.
    uint64_t version = 0;
    Channel(std::function<void()> n, std::string path, const Settings &settings)
        : notify(std::move(n)), name(std::move(path)), live(settings) {}
};

struct Site::Impl {
    SiteOptions options;
    // Also guards options.root, which setRoot may change from any thread.
    mutable std::mutex mutex;  // channels, changed, policy
    std::map<std::string, std::shared_ptr<Channel>> channels;
    std::function<void()> changed;
    std::function<std::shared_ptr<const kx::access::Policy>()> policy;
    // The listener's thread only.
    kx::access::Guard guard;
    kx::filestream::IndexCache indexes;
    // Set once a read succeeds and never cleared; scriptChecked starts far in the past so the
    // first request tries the file at once.
    std::shared_ptr<const std::string> script;
    double scriptChecked = -1e9;
    // Atomic because counters() may read them while the listener's thread counts.
    std::atomic<uint64_t> pages{0}, playlists{0}, blocking{0}, inits{0}, segments{0}, parts{0}, scripts{0}, refused{0};

    explicit Impl(SiteOptions o) : options(std::move(o)) {}

    // The callback is copied under the lock and called after releasing it: std::mutex is not
    // recursive, so a callback that calls back into the Site would otherwise deadlock.
    void notify() {
        std::function<void()> f;
        {
            std::lock_guard<std::mutex> lock(mutex);
            f = changed;
        }
        if (f) f();
    }

    std::string rootFolder() const {
        std::lock_guard<std::mutex> lock(mutex);
        return options.root;
    }

    // A shared_ptr keeps the channel alive through a request even if removePath drops it from the
    // map meanwhile.
    std::shared_ptr<Channel> channel(const std::string &name) const {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = channels.find(name);
        return it == channels.end() ? nullptr : it->second;
    }

    kx::http::Response serve(const kx::http::Request &request, const kx::http::Peer &peer);
    kx::http::Response index();
    kx::http::Response scriptFile();
    kx::http::Response media(const std::string &stream, const std::string &resource, const std::string &query,
                             bool live, const std::shared_ptr<Channel> &ch);
    std::optional<kx::http::Response> judge(const kx::http::Request &request, const kx::http::Peer &peer,
                                            const std::string &path);
    void count(const std::string &resource, const std::string &query, const Reply &reply);
};

Site::Site(SiteOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
Site::~Site() = default;

// Each call builds a fresh Live from options.live; for a name already present, the map lets go of
// the old channel, which lives on only while something still holds it.
void *Site::addPath(const std::string &name) {
    Impl *impl = impl_.get();
    auto ch = std::make_shared<Channel>([impl] { impl->notify(); }, name, impl_->options.live);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->channels[name] = ch;
    return ch.get();
}

void Site::removePath(const std::string &name) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->channels.erase(name);
}

void Site::onChange(std::function<void()> changed) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->changed = std::move(changed);
}

void Site::setRoot(const std::string &root) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->options.root = root;
}

void Site::setAccess(std::function<std::shared_ptr<const kx::access::Policy>()> policy) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->policy = std::move(policy);
}

void Site::tap(void *context, const kx_Object *frame) {
    auto *ch = static_cast<Channel *>(context);
    if (ch == nullptr || frame == nullptr) return;
    Frame f;
    double streamTime = 0.0;
    if (frame->type == KX_OBJECT_TYPE_H264) {
        const auto *v = reinterpret_cast<const video_h264_object *>(frame);
        f.codec = v->videoCodec;
        // A frame is key only when keyFrame is positive and its lowest bit is set.
        f.key = v->keyFrame > 0 && (v->keyFrame & 1) != 0;
        f.width = v->width;
        f.height = v->height;
        streamTime = v->streamTime;
        f.data = std::string_view(reinterpret_cast<const char *>(v->data), v->dataLenth);
    } else if (frame->type == KX_OBJECT_TYPE_AAC) {
        const auto *a = reinterpret_cast<const audio_aac_object *>(frame);
        f.audio = true;
        // The low four bits hold the object type and bits 4 to 6 the channel count: config 0x22
        // gives object type 2 and 2 channels.
        f.objectType = a->config & 15;
        f.channels = (a->config >> 4) & 7;
        f.sampleRate = a->sampleRate;
        streamTime = a->streamTime;
        f.data = std::string_view(reinterpret_cast<const char *>(a->data), a->dataLenth);
    } else {
        return;
    }
    // Non-finite times are dropped before the channel is touched, so NaN never reaches the anchor
    // arithmetic or the stream.
    if (!isfinite(streamTime)) return;
    f.pts = streamTime;
    bool changed;
    {
        std::lock_guard<std::mutex> lock(ch->mutex);
        // Video sets the anchor: its frames stand for the moment they are taken in.
        const double now = wallNow();
        // Only video anchors. With the anchor at wall 100.0 and stream 5.0, a frame at stream 7.0
        // arriving at wall 102.4 is predicted at 102.0, 0.4 off, and kept; arriving at 103.5 it is
        // 1.5 off and becomes the new anchor.
        if (!f.audio && (!ch->anchored || fabs(ch->anchorWall + (streamTime - ch->anchorStream) - now) > kMaxDrift)) {
            ch->anchored = true;
            ch->anchorWall = now;
            ch->anchorStream = streamTime;
        }
        // Audio that comes before the first video frame is stamped with the current wall time.
        f.wallClock = ch->anchored ? ch->anchorWall + (streamTime - ch->anchorStream) : now;
        ch->live.add(f);
        const uint64_t v = ch->live.version();
        changed = v != ch->version;
        ch->version = v;
    }
    // Called after the channel's lock is released; notify takes the site mutex, so tap never holds
    // both locks at once.
    if (changed) ch->notify();
}

// Each counter is loaded on its own, so the fields together are not one snapshot.
SiteCounters Site::counters() const {
    SiteCounters c;
    c.pages = impl_->pages.load();
    c.playlists = impl_->playlists.load();
    c.blockingPlaylists = impl_->blocking.load();
    c.inits = impl_->inits.load();
    c.segments = impl_->segments.load();
    c.parts = impl_->parts.load();
    c.scripts = impl_->scripts.load();
    c.refused = impl_->refused.load();
    return c;
}

std::map<std::string, Counters> Site::streams() const {
    std::map<std::string, Counters> out;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (const auto &[name, ch] : impl_->channels) {
        // The site mutex is taken before the channel's, and tap never takes them in the reverse
        // order, so the two cannot deadlock.
        std::lock_guard<std::mutex> inner(ch->mutex);
        out[name] = ch->live.counters();
    }
    return out;
}

kx::http::Response Site::handle(const kx::http::Request &request, const kx::http::Peer &peer) {
    kx::http::Response r = impl_->serve(request, peer);
    // Every answer from 400 up is counted here, 405 and 415 included; a waiting answer (status 0)
    // is not.
    if (r.status >= 400) impl_->refused.fetch_add(1);
    r.headers.emplace_back("Access-Control-Allow-Origin", "*");
    return r;
}

kx::http::Response Site::Impl::serve(const kx::http::Request &request, const kx::http::Peer &peer) {
    // Preflight is answered before any path lookup or access check.
    if (request.method == "OPTIONS") {
        kx::http::Response r;
        r.status = 204;
        r.headers.emplace_back("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS");
        r.headers.emplace_back("Access-Control-Allow-Headers", "Authorization, Range");
        r.headers.emplace_back("Access-Control-Max-Age", "86400");
        return r;
    }
    // Any method other than GET and OPTIONS ends here.
    if (request.method != "GET") {
        kx::http::Response r = plain(405, "method not allowed");
        r.headers.emplace_back("Allow", "GET, HEAD, OPTIONS");
        return r;
    }
    // Exact matches on the raw path: "/" and the script path are neither canonicalized nor judged.
    if (request.path == "/") return index();
    if (request.path == kScriptPath) return scriptFile();
    std::string canonical;
    if (!kx::access::canonicalPath(request.path, &canonical) || canonical == "/") return plain(404, "not found");
    // "/cam/" is the page of /cam; "/cam/stream.m3u8" a resource of it.
    std::string stream = canonical, resource;
    // "/cam/index.m3u8" splits into stream "/cam" and resource "index.m3u8"; "/cam" without its
    // slash leaves an empty stream and gets 404, so a page is reached only with the trailing
    // slash.
    if (request.path.back() != '/') {
        const size_t slash = canonical.rfind('/');
        stream = canonical.substr(0, slash);
        resource = canonical.substr(slash + 1);
        if (stream.empty()) return plain(404, "not found");
    }
    // Judged on the full canonical path, resource included.
    if (std::optional<kx::http::Response> refused = judge(request, peer, canonical)) return *refused;
    std::shared_ptr<Channel> ch = channel(stream);
    const bool live = ch != nullptr;
    // A live path wins over a file of the same name. The page of a file is made without opening
    // it; a missing file shows up only as a 404 on its playlists.
    if (!live && (rootFolder().empty() || !endsWith(stream, ".mkv"))) return plain(404, "no such path");
    if (resource.empty()) {
        pages.fetch_add(1);
        kx::http::Response r;
        r.contentType = "text/html; charset=utf-8";
        r.body = playerPage(stream, live);
        r.headers.emplace_back("Cache-Control", "no-cache");
        return r;
    }
    return media(stream, resource, request.query, live, ch);
}

std::optional<kx::http::Response> Site::Impl::judge(const kx::http::Request &request, const kx::http::Peer &peer,
                                                   const std::string &path) {
    std::shared_ptr<const kx::access::Policy> p;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The policy callback runs under the site mutex, so it must not call into the Site.
        if (policy) p = policy();
    }
    // With no policy, or a null one, every request goes through.
    if (p == nullptr) return std::nullopt;
    kx::access::Ask ask;
    ask.method = request.method;
    ask.uri = request.target;
    ask.path = path;
    ask.right = kx::access::kRead;
    ask.authorization = request.header("Authorization");
    ask.ipv4 = peer.ipv4;
    ask.peer = kx::access::peerKey(peer.ipv4, peer.address);
    return kx::ops::refusal(guard.check(*p, ask, kx_time_uptime_get()));
}

// Channel names are copied under the lock and the folder is walked without it, so setRoot, addPath
// and notify are not held up by the walk.
kx::http::Response Site::Impl::index() {
    pages.fetch_add(1);
    std::vector<std::string> live, files;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto &[name, ch] : channels) live.push_back(name);
    }
    if (std::string root = rootFolder(); !root.empty()) {
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        listFiles(root, "", 0, &files);
    }
    kx::http::Response r;
    r.contentType = "text/html; charset=utf-8";
    r.body = indexPage(live, files);
    r.headers.emplace_back("Cache-Control", "no-cache");
    return r;
}

// Read once; looked for again every minute while it is missing (npm may install it later).
kx::http::Response Site::Impl::scriptFile() {
    const double now = kx_time_uptime_get();
    // Retried at most once a minute of uptime: a miss at 10 s is tried again only from 70 s. An
    // empty options.script is never tried.
    if (script == nullptr && !options.script.empty() && now - scriptChecked >= 60.0) {
        scriptChecked = now;
        if (FILE *f = fopen(options.script.c_str(), "rb")) {
            std::string text;
            char chunk[65536];
            size_t n;
            while ((n = fread(chunk, 1, sizeof chunk, f)) > 0 && text.size() <= kMaxScript) text.append(chunk, n);
            fclose(f);
            // An empty file is not kept either, so it too is looked for again after the minute.
            if (!text.empty() && text.size() <= kMaxScript) script = std::make_shared<const std::string>(std::move(text));
        } else {
            KX_LOGE("Open the script:\"%s\" error:\"%s\".", kx::printable(options.script, 512).c_str(), strerror(errno));
        }
    }
    if (script == nullptr) return plain(404, "hls.js is not installed");
    scripts.fetch_add(1);
    kx::http::Response r;
    r.contentType = "text/javascript; charset=utf-8";
    // The cached text is copied into every response body.
    r.body = *script;
    r.headers.emplace_back("Cache-Control", "public, max-age=86400");
    return r;
}

void Site::Impl::count(const std::string &resource, const std::string &query, const Reply &reply) {
    // Only ready replies are counted; waiting, bad and not-found ones are not.
    if (reply.kind != Reply::ready) return;
    if (endsWith(resource, ".m3u8")) {
        playlists.fetch_add(1);
        if (query.find("_HLS_msn=") != std::string::npos) blocking.fetch_add(1);
    } else if (resource.rfind("init", 0) == 0) {
        inits.fetch_add(1);
    } else if (resource.rfind("part", 0) == 0) {
        parts.fetch_add(1);
    } else {
        // Everything not matched above, "seg<M>.m4s" included, counts as a segment.
        segments.fetch_add(1);
    }
}

kx::http::Response Site::Impl::media(const std::string &stream, const std::string &resource,
                                     const std::string &query, bool live, const std::shared_ptr<Channel> &ch) {
    Reply reply;
    if (live) {
        // The channel's lock is held while Live builds the reply, so tap waits for it.
        std::lock_guard<std::mutex> lock(ch->mutex);
        reply = ch->live.get(resource, query);
    } else {
        const std::string root = rootFolder();
        // The root is resolved again on every request, so setRoot takes effect at once; a root
        // that no longer resolves answers 404.
        char *real = realpath(root.c_str(), nullptr);
        const int fd = real != nullptr ? kx::filestream::openUnderRoot(real, stream) : -1;
        free(real);
        FILE *file = fd >= 0 ? fdopen(fd, "rb") : nullptr;
        if (file == nullptr) {
            // If fdopen fails, the descriptor is still open and is closed here.
            if (fd >= 0) close(fd);
            return plain(404, "no such file");
        }
        const double now = kx_time_uptime_get();
        // Stale indexes are expired before the lookup, on every request for a file.
        indexes.expire(now);
        const std::string shown = kx::printable(root + stream, 512);
        std::shared_ptr<const kx::filestream::FileIndex> ix = indexes.get(file, shown, now);
        if (ix == nullptr) {
            fclose(file);
            return plain(415, "not a playable Matroska file");
        }
        reply = vodGet(*ix, file, resource, options.live.segmentSeconds);
        // vodGet has read everything it needs into the reply, so the file can be closed before the
        // response goes out.
        fclose(file);
    }
    count(resource, query, reply);
    kx::http::Response r;
    switch (reply.kind) {
    case Reply::ready:
        r.contentType = reply.contentType;
        r.shared = reply.body;
        // Immutable media is cached for a year, file playlists for 10 s, live playlists for 1 s.
        if (reply.immutable) r.headers.emplace_back("Cache-Control", "public, max-age=31536000, immutable");
        else if (!live) r.headers.emplace_back("Cache-Control", "public, max-age=10");
        else r.headers.emplace_back("Cache-Control", "public, max-age=1");
        return r;
    case Reply::wait:
        // Asked again at every change; a stream that does not come in three segments' time is 503.
        r.status = 0;
        // At least six seconds: segmentSeconds 1 waits max(3, 6) = 6 s, and 4 waits 12 s.
        r.waitSeconds = std::max(3.0 * options.live.segmentSeconds, 6.0);
        return r;
    case Reply::bad:
        return plain(400, "bad request");
    // notFound, and any kind the switch does not list, fall through to a 404.
    case Reply::notFound:
        break;
    }
    return plain(404, "not found");
}

}  // namespace kx::hls
