/*
 * Reads and writes Transport header values. parseTransports splits the header at commas outside
 * quotes, and parseOne splits each alternative at semicolons. parseOne takes the first piece as
 * the profile and hands every later piece to parameter, which fills a Transport through the small
 * number, pair, hex32 and address readers. An alternative is kept only when its profile is known
 * and every known parameter reads cleanly. It is built in a local Transport and copied out only
 * then. formatTransport writes one Transport back in a fixed order, quoting addresses that hold
 * separators or blanks.
 */
#include "rtsp/transport.hpp"

#include <strings.h>

#include <cstdio>

namespace kx::rtsp {

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Lengths must match first, so a prefix such as "RTP/AVP" against "RTP/AVP/TCP" never matches; the
// rest compares without case.
bool same(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Splits text at sep outside double quotes; the pieces come untrimmed. An unterminated
// quote runs to the end (the piece is refused later, where its value is read).
template <typename F>
void split(std::string_view text, char sep, F &&each) {
    size_t start = 0;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        // A quote toggles the state, so in `destination="a;b";ttl=1` the ';' inside the quotes
        // stays in the first piece.
        if (text[i] == '"') quoted = !quoted;
        else if (text[i] == sep && !quoted) {
            each(text.substr(start, i - start));
            start = i + 1;
        }
    }
    // The last piece is always handed over, so an empty text or a trailing separator yields one
    // empty piece.
    each(text.substr(start));
}

// A decimal number of 1..5 digits no larger than max.
bool number(std::string_view s, unsigned max, unsigned *out) {
    s = trim(s);
    // At most five digits keeps v below 100000, so the arithmetic cannot overflow before the max
    // check.
    if (s.empty() || s.size() > 5) return false;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v > max) return false;
    *out = v;
    return true;
}

// "a-b" or "a" (meaning a-(a+1)), each of min..max.
bool pair(std::string_view s, unsigned min, unsigned max, unsigned out[2]) {
    size_t dash = s.find('-');
    if (dash == std::string_view::npos) {
        // A lone n needs n+1 to stay in range, so n equal to max is refused: "5000" gives
        // 5000-5001, "65535" fails.
        if (!number(s, max, &out[0]) || out[0] < min || out[0] == max) return false;
        out[1] = out[0] + 1;
        return true;
    }
    // Each half goes through number, which trims it, so "5000 - 5001" is read like "5000-5001".
    return number(s.substr(0, dash), max, &out[0]) && out[0] >= min && number(s.substr(dash + 1), max, &out[1]) &&
           out[1] >= min;
}

bool ports(std::string_view s, uint16_t out[2]) {
    unsigned v[2];
    // Port 0 is below min 1 and refused; the casts below are exact since both values are at most
    // 65535.
    if (!pair(s, 1, 65535, v)) return false;
    out[0] = static_cast<uint16_t>(v[0]);
    out[1] = static_cast<uint16_t>(v[1]);
    return true;
}

bool hex32(std::string_view s, uint32_t *out) {
    s = trim(s);
    // Eight digits fill exactly 32 bits, so the shift below loses nothing; "ssrc=" with no digits
    // is refused.
    if (s.empty() || s.size() > 8) return false;
    uint32_t v = 0;
    for (char c : s) {
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<unsigned>(c - 'A' + 10);
        else return false;
        v = (v << 4) | d;
    }
    *out = v;
    return true;
}

// An address or name, bare or in double quotes. Control characters and stray quotes are
// refused: the value may be written back into a header.
bool address(std::string_view s, std::string *out) {
    s = trim(s);
    // A value that opens with a quote must also close with one; a lone '"' fails the size check.
    if (!s.empty() && s.front() == '"') {
        if (s.size() < 2 || s.back() != '"') return false;
        s = s.substr(1, s.size() - 2);
    }
    for (char c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        // A '"' still inside after stripping is refused, as are bytes below 0x20 and 0x7f.
        if (u < 0x20 || u == 0x7f || c == '"') return false;
    }
    out->assign(s);
    return true;
}

// One parameter into t; false when a known one is malformed.
bool parameter(std::string_view p, Transport &t) {
    size_t eq = p.find('=');
    std::string_view name = trim(p.substr(0, eq));
    bool hasValue = eq != std::string_view::npos;
    std::string_view value = hasValue ? p.substr(eq + 1) : std::string_view();
    // An empty piece, as from a trailing ';', is passed over; "=x" with no name refuses the
    // alternative.
    if (name.empty()) return !hasValue;
    if (same(name, "unicast") || same(name, "multicast")) {
        // "unicast=..." is refused; when both words appear, the later one wins.
        if (hasValue) return false;
        t.multicast = same(name, "multicast");
        return true;
    }
    if (same(name, "interleaved")) {
        unsigned v[2];
        if (!pair(value, 0, 255, v)) return false;
        t.hasInterleaved = true;
        t.interleaved[0] = static_cast<uint8_t>(v[0]);
        t.interleaved[1] = static_cast<uint8_t>(v[1]);
        return true;
    }
    // The flag takes the reader's result; on failure the whole alternative is dropped, so the
    // half-set field is never seen.
    if (same(name, "client_port")) return t.hasClientPort = ports(value, t.clientPort);
    if (same(name, "server_port")) return t.hasServerPort = ports(value, t.serverPort);
    if (same(name, "port")) return t.hasPort = ports(value, t.port);
    if (same(name, "ttl")) {
        unsigned v;
        if (!number(value, 255, &v)) return false;
        t.hasTtl = true;
        t.ttl = static_cast<uint8_t>(v);
        return true;
    }
    if (same(name, "ssrc")) return t.hasSsrc = hex32(value, &t.ssrc);
    // A bare "destination" asks for the default one.
    if (same(name, "destination")) return !hasValue || address(value, &t.destination);
    if (same(name, "source")) return !hasValue || address(value, &t.source);
    // Any other name, such as mode, is passed over with or without a value.
    return true;
}

bool parseOne(std::string_view alternative, Transport *out) {
    Transport t;
    bool first = true, ok = true;
    split(alternative, ';', [&](std::string_view piece) {
        // After one refusal the remaining pieces are skipped.
        if (!ok) return;
        if (first) {
            first = false;
            std::string_view profile = trim(piece);
            // "RTP/AVP/UDP" is read as UDP, but formatTransport writes UDP back as "RTP/AVP".
            if (same(profile, "RTP/AVP") || same(profile, "RTP/AVP/UDP")) t.lower = Transport::udp;
            else if (same(profile, "RTP/AVP/TCP")) t.lower = Transport::tcp;
            else ok = false;
            return;
        }
        ok = parameter(piece, t);
    });
    // *out changes only on success.
    if (ok) *out = std::move(t);
    return ok;
}

void appendPair(std::string &out, const char *name, unsigned a, unsigned b) {
    char text[48];
    // 48 bytes hold the longest output, ";client_port=65535-65535" (25 characters), with the
    // terminator.
    snprintf(text, sizeof text, ";%s=%u-%u", name, a, b);
    out += text;
}

// Quoted when it holds a separator or a blank, which a bare value cannot carry.
void appendAddress(std::string &out, const char *name, const std::string &value) {
    out += ';';
    out += name;
    out += '=';
    // address() refuses '"' inside a value, so a value quoted here reads back unchanged through
    // split and address.
    bool quote = value.find_first_of(";,= \t") != std::string::npos;
    if (quote) out += '"';
    out += value;
    if (quote) out += '"';
}

}  // namespace

std::vector<Transport> parseTransports(std::string_view header) {
    std::vector<Transport> found;
    split(header, ',', [&](std::string_view alternative) {
        Transport t;
        // Refused alternatives are dropped, and the accepted ones keep the header's order.
        if (parseOne(alternative, &t)) found.push_back(std::move(t));
    });
    return found;
}

std::string formatTransport(const Transport &t) {
    std::string out = t.lower == Transport::tcp ? "RTP/AVP/TCP" : "RTP/AVP";
    out += t.multicast ? ";multicast" : ";unicast";
    if (t.hasInterleaved) appendPair(out, "interleaved", t.interleaved[0], t.interleaved[1]);
    if (t.hasClientPort) appendPair(out, "client_port", t.clientPort[0], t.clientPort[1]);
    if (t.hasServerPort) appendPair(out, "server_port", t.serverPort[0], t.serverPort[1]);
    // destination and source have no flag: an empty string is simply not written.
    if (!t.destination.empty()) appendAddress(out, "destination", t.destination);
    if (!t.source.empty()) appendAddress(out, "source", t.source);
    if (t.hasPort) appendPair(out, "port", t.port[0], t.port[1]);
    // 24 bytes fit ";ssrc=" plus eight hex digits, or ";ttl=255", with the terminator.
    char text[24];
    if (t.hasTtl) {
        snprintf(text, sizeof text, ";ttl=%u", static_cast<unsigned>(t.ttl));
        out += text;
    }
    if (t.hasSsrc) {
        snprintf(text, sizeof text, ";ssrc=%08X", static_cast<unsigned>(t.ssrc));
        out += text;
    }
    return out;
}

}  // namespace kx::rtsp
