// rtsp:// and rtsps:// URLs: rtsp[s]://[user:password@]host[:port][/path], split by the
// library's one URL splitter (core/url.hpp); the user info ends at the last '@' before the
// path. The host is a name, a dotted quad or an IPv6 address in brackets ("[::1]", a zone
// written "%25lo" or "%lo"), read by the one host parser (sys/resolve.hpp). rtsps:// is RTSP
// over TLS, on port 322 unless the URL names one (rtsp:// on 554).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kx::rtsp {

inline constexpr uint16_t kRtspPort = 554, kRtspsPort = 322;

struct RtspUrl {
    bool tls = false;   // rtsps://
    std::string host;   // a name as written, a dotted quad, or an IPv6 address without brackets
    bool literal = false;  // the host is an address (needs no resolution)
    uint32_t ipv4 = 0;  // network byte order, for a dotted quad (0 otherwise)
    uint16_t port = kRtspPort;
    bool hasPort = false;
    bool hasUser = false;
    std::string username, password;
    bool hasPath = false;
    std::string path;  // from the first '/' on, query included
};

enum class UrlError { none, length, head, username, password, ip, port };

// Splits url into out. Host names are not resolved here. UrlError::ip for a host that is
// neither a name nor an address.
UrlError parseRtspUrl(std::string_view url, RtspUrl &out);

// The record text for a rejection (format arguments: the length, then the URL), e.g.
// "Invalid IP of the url:\"%s\"".
const char *urlErrorFormat(UrlError e);

}  // namespace kx::rtsp
