// Fuzzes the host:port parser and the literal addresses: whatever the text, an accepted one
// reads back the same from the text the library writes for it, a name is a name (bounded, of
// name characters, no address), an address is one the socket calls take, and the bare-host
// and split readings agree with the whole one.
#include <stdint.h>
#include <string.h>

#include <optional>
#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "sys/resolve.hpp"

namespace {

using kx::net::Endpoint;
using kx::net::HostKind;
using kx::net::HostPort;
using kxfuzz::check;

bool nameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.';
}

void checkParsed(std::string_view text, const HostPort &hp, uint16_t defaultPort) {
    check(!hp.host.empty(), "an accepted host is not empty");
    if (!hp.hasPort) check(hp.port == defaultPort, "no port written: the default");
    switch (hp.kind) {
    case HostKind::name:
        check(hp.host.size() <= 253, "a name is at most 253 bytes");
        for (char c : hp.host) check(nameChar(c), "a name holds name characters only");
        check(Endpoint::literal(hp.host, 0).empty(), "a name is no address");
        break;
    case HostKind::ipv4:
        check(Endpoint::literal(hp.host, hp.port).isIpv4(), "a dotted quad is an IPv4 address");
        break;
    case HostKind::ipv6: {
        check(hp.host.find_first_of("[]") == std::string::npos, "an IPv6 host has no brackets");
        check(text.size() >= hp.host.size() + 2 && text.front() == '[', "an IPv6 host was written in brackets");
        Endpoint e = Endpoint::literal(hp.host, hp.port);
        if (hp.host.find('%') == std::string::npos) check(e.isIpv6(), "an IPv6 host without zone is an address");
        if (e.isIpv6()) {
            // The address reads back from its own text form.
            std::optional<HostPort> again = kx::net::parseHostPort(e.text(), 0);
            check(again && again->kind == HostKind::ipv6 && again->port == hp.port, "an endpoint's text reads back");
            check(Endpoint::literal(again->host, again->port) == e, "an endpoint's text gives the same endpoint");
        }
        break;
    }
    }
    // What the library writes for host and port is read back the same.
    std::optional<HostPort> back = kx::net::parseHostPort(kx::net::hostPortText(hp.host, hp.port), 0);
    check(back.has_value(), "host:port text reads back");
    check(back->host == hp.host && back->kind == hp.kind && back->port == hp.port && back->hasPort,
          "host:port text gives the same host and port");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // A private copy sized exactly, so any read past the end is caught.
    std::string bytes(reinterpret_cast<const char *>(data), size);
    std::string_view text(bytes);
    const uint16_t defaultPort = size > 0 ? static_cast<uint16_t>(data[0] * 257u) : 554;

    std::optional<HostPort> hp = kx::net::parseHostPort(text, defaultPort);
    std::string_view host, port;
    bool hasPort = false;
    const bool split = kx::net::splitHostPort(text, &host, &port, &hasPort);
    if (hp) {
        checkParsed(text, *hp, defaultPort);
        check(split && hasPort == hp->hasPort, "an accepted text splits with the same port presence");
        std::optional<HostPort> alone = kx::net::parseHost(host);
        check(alone && alone->host == hp->host && alone->kind == hp->kind, "its host alone reads the same");
    }
    if (split) {
        check(!host.empty() && host.size() + (hasPort ? port.size() + 1 : 0) == text.size(),
              "the split parts span the text");
        check(host.data() == text.data(), "the host starts the text");
    }

    // A bare host: only an IPv6 address reads otherwise than with brackets required.
    if (std::optional<HostPort> bare = kx::net::parseHost(text, true)) {
        if (bare->kind != HostKind::ipv6) {
            std::optional<HostPort> strict = kx::net::parseHost(text);
            check(strict && strict->host == bare->host && strict->kind == bare->kind, "bare and strict agree");
        } else if (bare->host.find('%') == std::string::npos) {
            check(Endpoint::literal(bare->host, 1).isIpv6(), "a bare IPv6 address is a literal");
        }
    }

    // Any literal the endpoint takes writes a text that reads back to it.
    Endpoint e = Endpoint::literal(text, 8554);
    if (!e.empty()) {
        check(e.port() == 8554, "a literal keeps its port");
        std::optional<HostPort> back = kx::net::parseHostPort(e.text(), 0);
        check(back.has_value(), "a literal's text is a host:port");
        check(Endpoint::literal(back->host, back->port) == e, "a literal's text gives it back");
        check(e.unmapped().unmapped() == e.unmapped(), "unmapping is done once");
    }
    return 0;
}
