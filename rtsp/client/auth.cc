/*
 * Builds Basic or Digest Authorization header lines from the header block of a 401 answer.
 * fromChallenge walks each header line, parses every WWW-Authenticate value with parseChallenge
 * into a scheme and name/value pairs, keeps the first usable Digest and the first Basic, and
 * prefers Digest. For Digest it stores realm, nonce, opaque and qop and precomputes HA1 and a
 * random client nonce once. For Basic it prebuilds the whole line. header() then turns that state
 * into one line per request; with qop=auth each call raises nc_.
 */
#include "rtsp/client/auth.hpp"

#include <random>
#include <vector>

#include "core/base64.hpp"
#include "core/log.hpp"
#include "kx/string.h"
#include "rtsp/client/text.hpp"

namespace kx::rtsp {

namespace {

// get compares names without regard to case and returns the first match. The pointer points into
// params, so it is valid only while params is unchanged.
struct Challenge {
    std::string scheme;
    std::vector<std::pair<std::string, std::string>> params;
    const std::string *get(std::string_view name) const {
        for (const auto &p : params)
            if (iequals(p.first, name)) return &p.second;
        return nullptr;
    }
};

// "Scheme a=b, c="d, e" ..." -> scheme and parameters.
Challenge parseChallenge(std::string_view v) {
    Challenge c;
    size_t i = 0;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    size_t start = i;
    while (i < v.size() && v[i] != ' ' && v[i] != '\t') ++i;
    c.scheme = std::string(v.substr(start, i - start));
    // For example, Digest realm="a\"b", nonce=x gives the scheme Digest and the parameters
    // realm=a"b and nonce=x.
    while (i < v.size()) {
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == ',')) ++i;
        size_t ns = i;
        while (i < v.size() && v[i] != '=' && v[i] != ',' && v[i] != ' ' && v[i] != '\t') ++i;
        std::string name(v.substr(ns, i - ns));
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
        // A name with no '=' after it is skipped. The ++i on an empty name keeps the loop moving
        // forward.
        if (i >= v.size() || v[i] != '=') {
            if (name.empty() && i < v.size()) ++i;
            continue;
        }
        ++i;
        while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
        std::string value;
        if (i < v.size() && v[i] == '"') {
            ++i;
            bool closed = false;
            while (i < v.size()) {
                char ch = v[i++];
                // A backslash takes the next character literally. A backslash as the last
                // character falls through and is kept, and the quote then stays unclosed.
                if (ch == '\\' && i < v.size()) {
                    value += v[i++];
                } else if (ch == '"') {
                    closed = true;
                    break;
                } else {
                    value += ch;
                }
            }
            // Clearing the scheme makes fromChallenge match neither Digest nor Basic for this
            // header.
            if (!closed) {
                c.params.clear();
                c.scheme.clear();
                return c;  // unterminated quote: the challenge is unusable
            }
        } else {
            size_t vs = i;
            while (i < v.size() && v[i] != ',' && v[i] != ' ' && v[i] != '\t') ++i;
            value = std::string(v.substr(vs, i - vs));
        }
        // A parameter with an empty name, as in "=x", is dropped. Duplicate names are all kept,
        // but get only ever sees the first.
        if (!name.empty()) c.params.emplace_back(std::move(name), std::move(value));
    }
    return c;
}

// Server text that goes back into our requests must not carry a line break or another
// control character: it could end the header line and add lines of the server's choosing.
bool echoable(std::string_view v) {
    // Tab is allowed; CR, LF, the other C0 controls and DEL are rejected.
    for (unsigned char ch : v)
        if ((ch < 0x20 && ch != '\t') || ch == 0x7f) return false;
    return true;
}

// The value as the inside of a quoted-string (RFC 7616: '"' and '\\' as quoted pairs).
std::string quoted(std::string_view v) {
    // For example, a"b\c becomes a\"b\\c.
    std::string out;
    out.reserve(v.size());
    for (char ch : v) {
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
    }
    return out;
}

std::string randomHex() {
    std::random_device rd;
    // Two random_device draws are combined: the first is shifted up 32 bits and XORed with the
    // second. The result is printed as 16 zero-padded hex digits.
    uint64_t v = (static_cast<uint64_t>(rd()) << 32) ^ rd();
    return format("%016llx", static_cast<unsigned long long>(v));
}

}  // namespace

std::unique_ptr<Authorization> Authorization::fromChallenge(std::string_view answer, std::string_view username,
                                                            std::string_view password) {
    size_t end = answer.find("\r\n\r\n");
    // Cutting at end + 2 keeps the CRLF of the last header line, so that line is still found.
    // Without a blank line the whole answer is scanned.
    std::string_view head = end == std::string_view::npos ? answer : answer.substr(0, end + 2);
    Challenge digest, basic;
    bool haveDigest = false, haveBasic = false;
    // Walk every WWW-Authenticate line.
    size_t pos = 0;
    // The search starts at the first '\n', so the status line is never tested as a header.
    while ((pos = head.find('\n', pos)) != std::string_view::npos) {
        ++pos;
        std::string_view rest = head.substr(pos);
        size_t eol = rest.find('\n');
        std::string_view line = rest.substr(0, eol == std::string_view::npos ? rest.size() : eol);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!istartsWith(line, "WWW-Authenticate")) continue;
        size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        Challenge c = parseChallenge(line.substr(colon + 1));
        // Only the first Digest that passes the checks is kept. A Digest with algorithm=SHA-256,
        // for example, is passed over, and a later Digest can still be taken.
        if (!haveDigest && iequals(c.scheme, "Digest")) {
            const std::string *alg = c.get("algorithm");
            const std::string *opaque = c.get("opaque");
            if (c.get("realm") && c.get("nonce") && (!alg || iequals(*alg, "MD5")) && echoable(*c.get("realm")) &&
                echoable(*c.get("nonce")) && (!opaque || echoable(*opaque))) {
                digest = std::move(c);
                haveDigest = true;
            }
        } else if (!haveBasic && iequals(c.scheme, "Basic")) {
            basic = std::move(c);
            haveBasic = true;
        }
    }
    if (!haveDigest && !haveBasic) return nullptr;
    auto a = std::make_unique<Authorization>();
    a->username_ = std::string(username);
    if (haveDigest) {
        a->scheme_ = Scheme::digest;
        a->realm_ = *digest.get("realm");
        a->nonce_ = *digest.get("nonce");
        if (const std::string *op = digest.get("opaque")) {
            a->opaque_ = *op;
            a->hasOpaque_ = true;
        }
        // The qop value is split on commas with spaces trimmed. For example, "auth-int, auth" sets
        // qopAuth_, while "auth-int" alone does not.
        if (const std::string *qop = digest.get("qop")) {
            std::string_view list(*qop);
            while (!list.empty()) {
                size_t comma = list.find(',');
                std::string_view one = list.substr(0, comma);
                while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
                while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
                if (iequals(one, "auth")) a->qopAuth_ = true;
                list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
            }
        }
        // HA1 = MD5(username:realm:password) is computed once, so header() never needs the
        // password.
        std::string a1;
        a1.append(username).append(":").append(a->realm_).append(":").append(password);
        a->ha1_ = md5hex(a1);
        a->cnonce_ = randomHex();
    } else {
        a->scheme_ = Scheme::basic;
        std::string joined;
        joined.append(username).append(":").append(password);
        std::string enc = kx::base64Padded(joined.data(), joined.size());
        // An empty encoding is treated as failure, so no Authorization is returned.
        if (enc.empty()) return nullptr;
        a->basic_ = "Authorization: Basic " + enc + "\r\n";
    }
    return a;
}

std::string Authorization::header(std::string_view method, std::string_view uri) {
    if (scheme_ == Scheme::basic) return basic_;
    if (method.size() > 14) {
        KX_LOG_ERROR_AT(5, __LINE__, "rtspClient_private_item_getAuthorization_digest", "Invalid method:\"%s\".",
                        std::string(method).c_str());
        return {};
    }
    std::string a2;
    a2.append(method).append(":").append(uri);
    std::string ha2 = md5hex(a2);
    std::string out = format("Authorization: Digest username=\"%s\",realm=\"%s\",nonce=\"%s\",uri=\"",
                             quoted(username_).c_str(), quoted(realm_).c_str(), quoted(nonce_).c_str());
    out.append(uri);
    if (qopAuth_) {
        // The count is raised before it is formatted, so the first header carries nc=00000001 and
        // the next 00000002.
        ++nc_;
        std::string nc = format("%08x", nc_);
        std::string r = ha1_ + ":" + nonce_ + ":" + nc + ":" + cnonce_ + ":auth:" + ha2;
        out += "\",response=\"" + md5hex(r) + "\",qop=auth,nc=" + nc + ",cnonce=\"" + cnonce_ + "\"";
    } else {
        // Without qop, the response is MD5(HA1:nonce:HA2), with no nc or cnonce.
        out += "\",response=\"" + md5hex(ha1_ + ":" + nonce_ + ":" + ha2) + "\"";
    }
    if (hasOpaque_) out += ",opaque=\"" + quoted(opaque_) + "\"";
    out += "\r\n";
    return out;
}

}  // namespace kx::rtsp
