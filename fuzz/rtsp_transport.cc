// Fuzzes the Transport header. Every alternative read is written again and must read back
// as one alternative with the same fields; what is written never breaks out of its header.
#include <stdint.h>
#include <string.h>

#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "rtsp/transport.hpp"

using namespace kx::rtsp;
using kxfuzz::check;

namespace {

bool same(const Transport &a, const Transport &b) {
    return a.lower == b.lower && a.multicast == b.multicast && a.hasInterleaved == b.hasInterleaved &&
           (!a.hasInterleaved || memcmp(a.interleaved, b.interleaved, sizeof a.interleaved) == 0) &&
           a.hasClientPort == b.hasClientPort &&
           (!a.hasClientPort || memcmp(a.clientPort, b.clientPort, sizeof a.clientPort) == 0) &&
           a.hasServerPort == b.hasServerPort &&
           (!a.hasServerPort || memcmp(a.serverPort, b.serverPort, sizeof a.serverPort) == 0) &&
           a.hasPort == b.hasPort && (!a.hasPort || memcmp(a.port, b.port, sizeof a.port) == 0) &&
           a.destination == b.destination && a.source == b.source && a.hasTtl == b.hasTtl &&
           (!a.hasTtl || a.ttl == b.ttl) && a.hasSsrc == b.hasSsrc && (!a.hasSsrc || a.ssrc == b.ssrc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view header(reinterpret_cast<const char *>(data), size);
    for (const Transport &t : parseTransports(header)) {
        check(!t.hasClientPort || (t.clientPort[0] != 0 && t.clientPort[1] != 0), "client port 0");
        check(!t.hasServerPort || (t.serverPort[0] != 0 && t.serverPort[1] != 0), "server port 0");
        check(!t.hasPort || (t.port[0] != 0 && t.port[1] != 0), "port 0");
        std::string text = formatTransport(t);
        for (char c : text) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, "control character written");
        auto again = parseTransports(text);
        check(again.size() == 1, "a written alternative not read back as one");
        check(same(again[0], t), "fields changed on the way back");
    }
    return 0;
}
