// The HTML pages of the HLS listener: the index of what the server offers and a player page
// per live path or recorded file. A player page plays "index.m3u8" beside it (the page of
// "cam" is served as /cam/, its playlist as /cam/index.m3u8) with hls.js, served by the
// listener as /.kx/hls.min.js, or with the browser's own HLS where hls.js cannot run.
//
// The pages load nothing from elsewhere (no CDN, no fonts). A player page keeps what it
// shows in window.kxState ({path, live, engine: "hls.js" | "native", playing, currentTime,
// latency: ms behind the program date-time or null, errors: [{kind, detail, fatal}]}) and
// writes it as JSON into <pre id="kx-state">, so a harness (or a person with DevTools) can
// read how playback goes.
//
// Names are the server's: any bytes. They go into the pages HTML-escaped as text, percent-
// escaped in links and as escaped JSON string literals in the script, so no name can end an
// element, an attribute or the script.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kx::hls {

// Text for HTML element content and quoted attribute values: & < > " ' as references.
std::string htmlEscape(std::string_view text);

// A path for a URL: every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~) and '/' as %XX.
std::string urlEscape(std::string_view path);

// text as a JSON string literal (quotes included) that is also safe inside an HTML <script>
// element: < > & as \u003c \u003e \u0026, control characters, U+2028 and U+2029 as \uXXXX.
std::string scriptString(std::string_view text);

// The link of a path's player page: "/" + the path without its leading slashes, escaped,
// + "/". Empty for a path no page can be reached by (empty, or with an empty, "." or ".."
// segment: a browser would fold those away).
std::string pageLink(std::string_view path);

// The index page: links to the player pages of the live paths and, apart, of the recorded
// files (paths relative to the root, "day/cam.mkv"), in the order given. Paths without a
// page link are left out.
std::string indexPage(const std::vector<std::string> &livePaths, const std::vector<std::string> &files);

// The player page of path (live: a live path, played in low-latency mode and showing its
// latency; else a recorded file).
std::string playerPage(std::string_view path, bool live);

}  // namespace kx::hls
