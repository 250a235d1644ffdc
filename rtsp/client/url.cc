#include "rtsp/client/url.hpp"

#include "core/url.hpp"
#include "rtsp/client/text.hpp"
#include "sys/resolve.hpp"

namespace kx::rtsp {

namespace {

// The authority's host and port as written: splitUrl cuts host[:port] at its first ':', which
// an IPv6 address holds itself, so the text they span is split again here.
bool hostAndPort(const UrlParts &parts, std::string_view *host, std::string_view *port, bool *hasPort) {
    const char *end = parts.hasPort ? parts.port.data() + parts.port.size() : parts.host.data() + parts.host.size();
    std::string_view authority(parts.host.data(), static_cast<size_t>(end - parts.host.data()));
    return net::splitHostPort(authority, host, port, hasPort);
}

}  // namespace

UrlError parseRtspUrl(std::string_view url, RtspUrl &out) {
    out = RtspUrl{};
    // "rtsp://" and a host of one character at least.
    if (url.size() < 8) return UrlError::length;
    UrlParts parts = splitUrl(url);
    if (!parts.hasScheme) return UrlError::head;
    if (iequals(parts.scheme, "rtsps")) {
        out.tls = true;
        out.port = kRtspsPort;
    } else if (!iequals(parts.scheme, "rtsp")) {
        return UrlError::head;
    }
    if (parts.hasUser && !parts.userinfo.empty()) {
        std::string_view user = parts.userinfo;
        if (user.size() > 0xFFFF) return UrlError::username;
        size_t colon = user.find(':');
        if (colon == std::string_view::npos) return UrlError::username;
        if (colon + 1 == user.size()) return UrlError::password;
        out.hasUser = true;
        out.username = std::string(user.substr(0, colon));
        out.password = std::string(user.substr(colon + 1));
    }
    if (!parts.rest.empty()) {
        out.hasPath = true;
        // "host?query" still names the resource below the root.
        out.path = parts.rest.front() == '/' ? std::string(parts.rest) : "/" + std::string(parts.rest);
    }
    std::string_view hostText, portText;
    bool hasPort = false;
    if (!hostAndPort(parts, &hostText, &portText, &hasPort)) return UrlError::ip;
    if (hasPort) {
        std::optional<uint16_t> port = parsePort(portText);
        if (!port) return UrlError::port;
        out.port = *port;
        out.hasPort = true;
    }
    // A zone of an IPv6 address is written "%25name" in a URL.
    std::string host(hostText);
    size_t zone = host.find("%25");
    if (!host.empty() && host.front() == '[' && zone != std::string::npos) host.erase(zone + 1, 2);
    std::optional<net::HostPort> parsed = net::parseHost(host);
    if (!parsed) return UrlError::ip;
    out.host = std::move(parsed->host);
    out.literal = parsed->literal();
    if (parsed->kind == net::HostKind::ipv4) net::Endpoint::literal(out.host, 0).toIpv4(&out.ipv4);
    return UrlError::none;
}

const char *urlErrorFormat(UrlError e) {
    switch (e) {
    case UrlError::length: return "Invalid lenth(=%ld) of the url:\"%s\"";
    case UrlError::head: return "Invalid head of the url:\"%s\"";
    case UrlError::username: return "Invalid username of the url:\"%s\"";
    case UrlError::password: return "Invalid  password of the url:\"%s\"";
    case UrlError::ip: return "Invalid IP of the url:\"%s\"";
    case UrlError::port: return "Invalid port of the url:\"%s\"";
    case UrlError::none: break;
    }
    return "";
}

}  // namespace kx::rtsp
