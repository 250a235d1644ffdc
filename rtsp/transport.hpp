// The RTSP Transport header (RFC 2326 section 12.39) as both ends use it: a client's list of
// acceptable transports and the one a server chose.
//
//   RTP/AVP/TCP;unicast;interleaved=0-1
//   RTP/AVP;unicast;client_port=5000-5001[;server_port=6970-6971][;ssrc=1234ABCD]
//   RTP/AVP;multicast[;destination=232.1.2.3][;port=5000-5001][;ttl=1]
//
// "RTP/AVP" and "RTP/AVP/UDP" are UDP. Parameters a side does not know (mode, source,
// append, layers) are passed over; a malformed known one refuses its whole alternative.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kx::rtsp {

struct Transport {
    enum Lower : uint8_t { udp, tcp } lower = udp;
    bool multicast = false;          // "multicast" (else unicast, also when neither is named)
    bool hasInterleaved = false;
    uint8_t interleaved[2] = {0, 1};  // channels 0..255; a single number n means n-(n+1)
    bool hasClientPort = false;
    uint16_t clientPort[2] = {0, 0};  // a single port p means p-(p+1)
    bool hasServerPort = false;
    uint16_t serverPort[2] = {0, 0};
    bool hasPort = false;             // multicast "port="
    uint16_t port[2] = {0, 0};
    std::string destination;          // "destination=" (an address or name, unquoted), "" none
    std::string source;               // "source=", "" none
    bool hasTtl = false;
    uint8_t ttl = 0;
    bool hasSsrc = false;
    uint32_t ssrc = 0;                // "ssrc=" up to 8 hex digits
};

// The comma-separated alternatives of a header, in the client's order of preference. Those
// that are not RTP/AVP (or are malformed) are left out, so an empty result means nothing
// usable was offered.
std::vector<Transport> parseTransports(std::string_view header);

// The header value for one alternative: the profile, "unicast" or "multicast", then the
// parameters it has, in this order: interleaved, client_port, server_port, destination,
// source, port, ttl, ssrc (a destination or source with a separator or blank in quotes).
std::string formatTransport(const Transport &t);

}  // namespace kx::rtsp
