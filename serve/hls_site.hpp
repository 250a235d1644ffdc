// What an HLS listener serves (the routes of an http::Service): live paths as Low-Latency HLS
// (serve/hls_live.hpp), the Matroska files under a root folder as VOD (serve/hls_vod.hpp), a
// web page that plays them (serve/hls_page.hpp) and the hls.js script it loads.
//
//   GET /                      the page listing the paths and the recorded files
//   GET /PATH/                 the page playing one (PATH a live path, or a file under the root)
//   GET /PATH/RESOURCE         its playlists and media ("index.m3u8", "stream.m3u8", "init.mp4",
//                              "seg<M>.m4s", "part<M>.<P>.m4s")
//   GET /.kx/hls.min.js        the script
//   OPTIONS *                  CORS preflight: 204
// Every answer carries "Access-Control-Allow-Origin: *". Playlists are short-lived
// ("Cache-Control: max-age=1", a VOD one a little longer), media that never changes is
// immutable, pages are not kept ("no-cache"), so that HTTP caches in front (nginx, a CDN) hold
// the media and ask again for the playlists. A blocking playlist reload, or a request for the
// part about to come, waits (status 0, see http_service.hpp) and is answered once it exists;
// the owner calls the listener's retry() when the site says something changed.
//
// Who may reach a path is judged as for RTSP: the policy's path address rules, logins and the
// read right, on the canonical path of the request (so /cam/stream.m3u8 falls under /cam's
// rules).
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kx/base.h"
#include "serve/access.hpp"
#include "serve/file_index.hpp"
#include "serve/hls_live.hpp"
#include "serve/http_protocol.hpp"
#include "serve/http_service.hpp"

namespace kx::hls {

struct SiteOptions {
    std::string root;    // folder of the recorded files ("" none)
    std::string script;  // hls.min.js as installed ("" none: the page plays where the browser can natively)
    Settings live;       // how live paths are cut
};

// Requests answered, by what they asked for.
struct SiteCounters {
    uint64_t pages = 0, playlists = 0, blockingPlaylists = 0, inits = 0, segments = 0, parts = 0, scripts = 0;
    uint64_t refused = 0;  // 4xx: unknown paths and resources, bad queries, access refusals
};

class Site {
public:
    explicit Site(SiteOptions options);
    ~Site();
    Site(const Site &) = delete;
    Site &operator=(const Site &) = delete;

    // A live path (its name as configured, "/cam"): the context a frame tap
    // (kx::rtspserve::setFrameTap with Site::tap) feeds. Adding a name again starts it anew.
    void *addPath(const std::string &name);
    // Once its frames no longer come (the tap is gone).
    void removePath(const std::string &name);
    // The frame tap: turns the item's frames into the path's stream.
    static void tap(void *context, const kx_Object *frame);

    // Called from any thread whenever a live stream changed (a part was made): the owner
    // lets its listener ask about waiting requests again.
    void onChange(std::function<void()> changed);
    // The folder of the recorded files from now on ("" none).
    void setRoot(const std::string &root);
    // The policy requests are judged by (null: everyone may reach everything).
    void setAccess(std::function<std::shared_ptr<const kx::access::Policy>()> policy);

    // The listener's handler (its thread only).
    kx::http::Response handle(const kx::http::Request &request, const kx::http::Peer &peer);

    SiteCounters counters() const;
    // The live paths' counters, by name.
    std::map<std::string, Counters> streams() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kx::hls
