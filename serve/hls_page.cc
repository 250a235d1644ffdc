// The HLS listener's HTML pages: the index and the player pages, names escaped for where
// they go.
#include "serve/hls_page.hpp"

#include <stdint.h>

namespace kx::hls {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

// The RFC 3986 unreserved characters; urlEscape lets these, and '/', through unchanged.
bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// path without its leading slashes; empty when a segment is empty, "." or "..".
std::string_view pagePath(std::string_view path) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    // A path of only slashes, or none, is empty here and returned as is.
    if (path.empty()) return path;
    size_t from = 0;
    while (true) {
        const size_t slash = path.find('/', from);
        // For the last segment slash is npos, and substr with npos takes the rest. Example "a/b":
        // from 0, slash 1, segment "a"; then from 2, npos, segment "b", and "a/b" is returned.
        const std::string_view segment = path.substr(from, slash == std::string_view::npos ? slash : slash - from);
        // A trailing slash ("a/") gives an empty last segment and "a//b" an empty middle one, so
        // both are refused along with "." and "..", which a browser would resolve away in the
        // link.
        if (segment.empty() || segment == "." || segment == "..") return std::string_view();
        // The view points into the caller's text, trimmed only of its leading slashes.
        if (slash == std::string_view::npos) return path;
        from = slash + 1;
    }
}

// The list of one kind of path, or a line saying there is none.
void appendList(std::string &out, const char *heading, const std::vector<std::string> &paths) {
    // The heading goes in unescaped; both callers here pass fixed text.
    out += "<h2>";
    out += heading;
    out += "</h2>\n";
    std::string items;
    for (const std::string &p : paths) {
        const std::string link = pageLink(p);
        // Paths pageLink refuses are left out, so a list holding only such paths shows "none".
        if (link.empty()) continue;
        // The href is percent-escaped by pageLink and then HTML-escaped for the attribute; the
        // link text is the path without leading slashes.
        items += "<li><a href=\"" + htmlEscape(link) + "\">" + htmlEscape(pagePath(p)) + "</a></li>\n";
    }
    out += items.empty() ? std::string("<p>none</p>\n") : "<ul>\n" + items + "</ul>\n";
}

// Shared by the index and the player page, placed inside each page's head.
constexpr std::string_view kStyle =
    "<style>\n"
    "body{font-family:sans-serif;margin:1em;background:#fafafa;color:#222}\n"
    ".kx-player{display:flex;flex-wrap:wrap;gap:1em;align-items:flex-start}\n"
    "video{max-width:100%;width:640px;background:#000}\n"
    "dl{display:grid;grid-template-columns:auto auto;gap:.2em 1em;margin:0}\n"
    "dd{margin:0;font-family:monospace}\n"
    "pre{font-size:small;white-space:pre-wrap;word-break:break-all;max-width:640px}\n"
    "</style>\n";

// The player. Everything it learns goes into window.kxState and, as JSON, into #kx-state; it
// is refreshed four times a second. Errors (the last 100) are what stops or breaks playback; a
// harness judges a run by them and by the time advancing. hls.js's non-fatal reports are kept
// apart as recovered. With hls.js a fatal media error is recovered once and a fatal
// network error reloads; anything else fatal ends playback.
constexpr std::string_view kScript = R"js(
  var video = document.getElementById("kx-video");
  var timeText = document.getElementById("kx-time");
  var latencyText = document.getElementById("kx-latency");
  var stateText = document.getElementById("kx-state");
  var state = window.kxState = {path: path, live: live, engine: null, playing: false,
                                currentTime: 0, latency: null, errors: [], recovered: []};
  var hls = null;
  var mediaRecovered = false;

  // Errors stop or break playback; what hls.js reports as non-fatal (a stall it nudges past, a
  // hole it seeks over) it recovers from by itself, and is kept apart.
  function record(kind, detail, fatal) {
    var list = fatal ? state.errors : state.recovered;
    list.push({kind: kind, detail: String(detail), fatal: !!fatal});
    if (list.length > 100) list.shift();
    show();
  }

  // The program date-time of what is on screen, or null when the stream carries none.
  function playingDate() {
    if (hls) return hls.playingDate || null;
    if (typeof video.getStartDate === "function") {
      var start = video.getStartDate();
      if (start && !isNaN(start.getTime())) return new Date(start.getTime() + video.currentTime * 1000);
    }
    return null;
  }

  function show() {
    state.playing = !video.paused && !video.ended && video.readyState >= 3;
    state.currentTime = video.currentTime;
    var date = live ? playingDate() : null;
    state.latency = date ? Date.now() - date.getTime() : null;
    timeText.textContent = video.currentTime.toFixed(2) + " s";
    if (latencyText) latencyText.textContent = state.latency === null ? "-" : Math.round(state.latency) + " ms";
    stateText.textContent = JSON.stringify(state, null, 1);
  }

  function play() {
    var started = video.play();
    if (started && typeof started.catch === "function") {
      started.catch(function (e) {
        // A load that replaces the current one aborts the pending play(): not an error.
        if (!e || e.name !== "AbortError") record("play", e && e.name ? e.name + ": " + e.message : e, true);
      });
    }
  }

  video.addEventListener("error", function () {
    var e = video.error;
    record("video", e ? "code " + e.code + (e.message ? ": " + e.message : "") : "unknown", true);
  });

  if (typeof Hls !== "undefined" && Hls.isSupported()) {
    state.engine = "hls.js";
    // Live: low-latency mode, and playing up to 1.5 times as fast while behind the target (a
    // playlist from an HTTP cache can be up to its max-age old when the player joins).
    hls = new Hls({lowLatencyMode: live, maxLiveSyncPlaybackRate: live ? 1.5 : 1});
    hls.on(Hls.Events.ERROR, function (event, data) {
      record("hls.js", data.type + ": " + data.details, data.fatal);
      if (!data.fatal) return;
      if (data.type === Hls.ErrorTypes.NETWORK_ERROR) {
        hls.startLoad();
      } else if (data.type === Hls.ErrorTypes.MEDIA_ERROR && !mediaRecovered) {
        mediaRecovered = true;
        hls.recoverMediaError();
      } else {
        hls.destroy();
        hls = null;
      }
    });
    hls.on(Hls.Events.MANIFEST_PARSED, play);
    hls.loadSource(playlist);
    hls.attachMedia(video);
  } else if (video.canPlayType("application/vnd.apple.mpegurl")) {
    state.engine = "native";
    video.src = playlist;
    video.addEventListener("loadedmetadata", play);
  } else {
    record("page", "this browser plays no HLS (no Media Source Extensions, no native HLS)", true);
  }
  show();
  setInterval(show, 250);
})();
)js";

}  // namespace

// Replaces the five characters that can end text or a quoted attribute in HTML, so the result fits
// element text and attribute values in either quote; all other bytes, UTF-8 included, pass
// through.
std::string htmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// Works byte by byte, so a multi-byte UTF-8 character becomes several escapes: a space gives
// "%20", the two bytes C3 A9 give "%C3%A9". Slashes stay, so a nested path keeps its levels in the
// link.
std::string urlEscape(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (char ch : path) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (unreserved(c) || c == '/') {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Builds a double-quoted JavaScript string literal that can stand inside an inline script element.
std::string scriptString(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // U+2028 and U+2029 (E2 80 A8, E2 80 A9): line ends to older JavaScript.
        if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
            out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
            continue;
        }
        // Quote and backslash get a backslash in front.
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHexLower[c >> 4];
            out += kHexLower[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

// Empty when pagePath refuses the path, which appendList uses to skip it; otherwise "//live/cam 1"
// gives "/live/cam%201/". With the trailing slash, a relative name in a page served at that link
// resolves under the path.
std::string pageLink(std::string_view path) {
    const std::string_view p = pagePath(path);
    return p.empty() ? std::string() : "/" + urlEscape(p) + "/";
}

// Live paths and recordings are linked the same way; each list drops the paths pageLink refuses.
std::string indexPage(const std::vector<std::string> &livePaths, const std::vector<std::string> &files) {
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>kxserve</title>\n";
    out += kStyle;
    out += "</head>\n<body>\n<h1>kxserve</h1>\n";
    appendList(out, "Live", livePaths);
    appendList(out, "Recordings", files);
    out += "</body>\n</html>\n";
    return out;
}

std::string playerPage(std::string_view path, bool live) {
    // A path pagePath refuses still gets a title: the path as given, escaped like any other.
    const std::string_view name = pagePath(path).empty() ? path : pagePath(path);
    const std::string title = htmlEscape(name);
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n<title>";
    out += title;
    out += live ? " (live)" : "";
    out += " - kxserve</title>\n";
    out += kStyle;
    out += "</head>\n<body>\n<p><a href=\"/\">kxserve</a></p>\n<h1>";
    out += title;
    out += "</h1>\n<div class=\"kx-player\">\n"
           "<video id=\"kx-video\" muted autoplay playsinline controls></video>\n"
           "<div>\n<dl>\n<dt>stream time</dt><dd id=\"kx-time\">-</dd>\n";
    // The latency row exists only on live pages; the script checks latencyText before writing to
    // it.
    if (live) out += "<dt>latency</dt><dd id=\"kx-latency\">-</dd>\n";
    out += "</dl>\n<pre id=\"kx-state\"></pre>\n</div>\n</div>\n"
           "<script src=\"/.kx/hls.min.js\"></script>\n<script>\n(function () {\n  \"use strict\";\n"
           "  var path = ";
    // The name enters the script through scriptString, not htmlEscape, since script text is not
    // HTML-decoded.
    out += scriptString(name);
    out += ";\n  var live = ";
    out += live ? "true" : "false";
    // A relative name, so the playlist is looked up against the page's own URL.
    out += ";\n  var playlist = \"index.m3u8\";";
    // kScript holds the rest of the function opened above and its closing "})();"; it reads the
    // path, live and playlist variables written just before it.
    out += kScript;
    out += "</script>\n</body>\n</html>\n";
    return out;
}

}  // namespace kx::hls
