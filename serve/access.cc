/*
 * Decides whether a request may reach a stream or the API. Guard::check runs the steps in order:
 * Policy::admits tests the client address against the CIDR rules of the longest covering path,
 * FailureLimiter refuses peers in a block, and Permissions finds the nearest guarded table. An
 * Authorization header is then parsed into Credentials and checked by verify against a UserBook,
 * with Digest nonces issued and checked by NonceKeeper as an HMAC over issue time and realm, so no
 * nonce is stored. Denials that count feed the limiter, and a failed or missing answer yields
 * fresh challenges.
 */
#include "serve/access.hpp"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <string.h>

#include <random>

#include "core/base64.hpp"
#include "core/url.hpp"
#include "kx/string.h"

namespace kx::access {

namespace {

// ---- text ----

char lower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

bool isTchar(unsigned char ch) {
    if ((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) return true;
    // strchr would find the terminator for a 0 byte, so 0 is excluded before the lookup.
    return ch != 0 && strchr("!#$%&'*+-.^_`|~", ch) != nullptr;
}

bool isHex(char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F'); }

bool allHex(std::string_view s) {
    for (char ch : s)
        if (!isHex(ch)) return false;
    return true;
}

bool hasControl(std::string_view s) {
    for (unsigned char ch : s)
        if (ch < 0x20 || ch == 0x7f) return true;
    return false;
}

std::string lowered(std::string_view s) {
    std::string out(s);
    for (char &ch : out) ch = lower(ch);
    return out;
}

std::string hex(const unsigned char *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out(2 * n, '\0');
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 15];
    }
    return out;
}

// Equal texts, in time that depends on their lengths only.
bool sameSecret(std::string_view a, std::string_view b) {
    // Only the contents are compared in constant time; unequal lengths return at once.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- base64, strictly ----

int base64Value(char ch) {
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    if (ch == '+') return 62;
    if (ch == '/') return 63;
    return -1;
}

// Standard alphabet, padded to whole groups or not padded at all, and canonical: the bits
// left over in the last character are zero, so one text stands for one byte string.
bool decodeBase64(std::string_view text, std::string *out) {
    // Padding is taken only on a whole number of groups: "QQ==" leaves "QQ" (2 mod 4) and "QUI="
    // leaves "QUI" (3 mod 4); an '=' still left, as in "Q===", fails base64Value below.
    if (!text.empty() && text.size() % 4 == 0 && text.back() == '=') {
        text.remove_suffix(1);
        if (text.back() == '=') {
            text.remove_suffix(1);
            if (text.size() % 4 != 2) return false;
        } else if (text.size() % 4 != 3) {
            return false;
        }
    }
    // One leftover character carries six bits, less than a byte, so a length of 1 mod 4 cannot be
    // valid.
    if (text.size() % 4 == 1) return false;
    out->clear();
    out->reserve(text.size() / 4 * 3 + 2);
    uint32_t acc = 0;
    int bits = 0;
    for (char ch : text) {
        int v = base64Value(ch);
        if (v < 0) return false;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out->push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    // Leftover bits must be zero: "QQ" gives "A" with four zero bits left, while "QR" leaves 0001
    // and is refused, so each byte string has one accepted text.
    return (acc & ((1u << bits) - 1)) == 0;
}

// ---- hashes ----

std::string sha256Hex(std::string_view text) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr) != 1) return {};
    return hex(md, n);
}

void randomBytes(unsigned char *p, size_t n) {
    if (RAND_bytes(p, static_cast<int>(n)) == 1) return;
    std::random_device rd;  // the kernel's generator, should OpenSSL's be unavailable
    // Only the low eight bits of each random_device draw are kept.
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(rd());
}

// ---- Authorization ----

// One "name=value" element list, as in RFC 7235's auth-param.
class ParamReader {
public:
    explicit ParamReader(std::string_view s) : s_(s) {}

    bool done() const { return i_ >= s_.size(); }

    // The next parameter; false on a syntax error.
    bool next(std::string_view *name, std::string *value) {
        // The name is a run of token characters; an empty one, as after a stray comma, is a syntax
        // error.
        size_t start = i_;
        while (i_ < s_.size() && isTchar(static_cast<unsigned char>(s_[i_]))) ++i_;
        if (i_ == start) return false;
        *name = s_.substr(start, i_ - start);
        skipSpace();
        if (i_ >= s_.size() || s_[i_] != '=') return false;
        ++i_;
        skipSpace();
        value->clear();
        // The value is a quoted string or a bare token; a quoted value may be empty, a bare one
        // may not.
        if (i_ < s_.size() && s_[i_] == '"') {
            if (!quoted(value)) return false;
        } else {
            start = i_;
            while (i_ < s_.size() && isTchar(static_cast<unsigned char>(s_[i_]))) ++i_;
            if (i_ == start) return false;
            value->assign(s_.substr(start, i_ - start));
        }
        // The cap applies to the value after unescaping.
        if (value->size() > kMaxParameter) return false;
        // Then the end, or a comma and another parameter.
        skipSpace();
        if (i_ >= s_.size()) return true;
        if (s_[i_] != ',') return false;
        ++i_;
        skipSpace();
        // A comma must be followed by another parameter, so a trailing "a=b," is refused.
        return i_ < s_.size();
    }

private:
    void skipSpace() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
    }

    bool quoted(std::string *value) {
        ++i_;
        while (i_ < s_.size()) {
            unsigned char ch = static_cast<unsigned char>(s_[i_++]);
            if (ch == '"') return true;
            // A backslash takes the next character literally, so \" adds a quote; a backslash at
            // the very end is unterminated.
            if (ch == '\\') {
                if (i_ >= s_.size()) return false;
                ch = static_cast<unsigned char>(s_[i_++]);
            }
            // Control characters other than tab are refused even when escaped.
            if ((ch < 0x20 && ch != '\t') || ch == 0x7f) return false;
            value->push_back(static_cast<char>(ch));
        }
        return false;  // unterminated
    }

    std::string_view s_;
    size_t i_ = 0;
};

bool parseBasic(std::string_view rest, Credentials *out) {
    for (char ch : rest)
        if (ch != '=' && base64Value(ch) < 0) return false;
    std::string plain;
    if (rest.empty() || !decodeBase64(rest, &plain)) return false;
    size_t colon = plain.find(':');
    // colon == 0 means an empty user name; the password may be empty and may hold further colons,
    // since only the first one splits.
    if (colon == 0 || colon == std::string::npos || hasControl(plain)) return false;
    if (colon > kMaxParameter || plain.size() - colon - 1 > kMaxParameter) return false;
    out->scheme = Credentials::Scheme::basic;
    out->username = plain.substr(0, colon);
    out->password = plain.substr(colon + 1);
    return true;
}

bool parseDigest(std::string_view rest, Credentials *out) {
    static const char *const kKnown[] = {"username", "realm", "nonce", "uri", "response", "algorithm",
                                         "qop",      "nc",    "cnonce", "opaque", "userhash"};
    constexpr size_t kMaxParams = 32;
    out->scheme = Credentials::Scheme::digest;
    std::string_view seen[kMaxParams];
    size_t count = 0;
    bool haveQop = false, haveNc = false, haveCnonce = false;
    ParamReader r(rest);
    std::string_view name;
    std::string value;
    while (!r.done()) {
        // A 33rd parameter refuses the header, which keeps seen within its 32 slots.
        if (count == kMaxParams || !r.next(&name, &value)) return false;
        // A repeated name, compared without case, refuses the header; the stored views point into
        // rest, which outlives the loop.
        for (size_t k = 0; k < count; ++k)
            if (iequals(seen[k], name)) return false;
        seen[count++] = name;
        size_t which = 0;
        while (which < std::size(kKnown) && !iequals(name, kKnown[which])) ++which;
        switch (which) {
            case 0: out->username = value; break;
            case 1: out->realm = value; break;
            case 2: out->nonce = value; break;
            case 3: out->uri = value; break;
            // Lowered so that a response in upper-case hex can still equal the lower-case hash.
            case 4: out->response = lowered(value); break;
            case 5:
                if (iequals(value, "MD5")) out->algorithm = Algorithm::md5;
                else if (iequals(value, "SHA-256")) out->algorithm = Algorithm::sha256;
                else return false;
                break;
            case 6:
                // Only "auth" exactly; "auth-int" and lists such as "auth,auth-int" are refused.
                if (value != "auth") return false;
                haveQop = true;
                break;
            case 7:
                // nc must be exactly eight hex digits, e.g. "00000001".
                if (value.size() != 8 || !allHex(value)) return false;
                out->nc = value;
                haveNc = true;
                break;
            case 8:
                if (value.empty()) return false;
                out->cnonce = value;
                haveCnonce = true;
                break;
            case 9: out->opaque = value; break;
            case 10:
                // Only userhash=false is accepted; a hashed user name cannot be read.
                if (!iequals(value, "false")) return false;
                break;
            default: break;  // an extension parameter we do not use
        }
    }
    out->qop = haveQop;
    // qop, nc and cnonce come all together or not at all.
    if (haveQop != haveNc || haveQop != haveCnonce) return false;
    if (out->username.empty() || out->realm.empty() || out->nonce.empty() || out->uri.empty()) return false;
    size_t digits = out->algorithm == Algorithm::md5 ? 32 : 64;
    // The response length follows the algorithm: 32 hex digits for MD5, 64 for SHA-256.
    return out->response.size() == digits && allHex(out->response);
}

}  // namespace

bool parseAuthorization(std::string_view value, Credentials *out) {
    // kMaxAuthorization bounds the whole header before any parsing.
    if (value.size() > kMaxAuthorization) return false;
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    size_t i = 0;
    while (i < value.size() && isTchar(static_cast<unsigned char>(value[i]))) ++i;
    std::string_view scheme = value.substr(0, i);
    // The scheme must be followed by a space; a tab there, or a scheme with nothing after it, is
    // refused.
    if (i == value.size() || value[i] != ' ') return false;
    while (i < value.size() && value[i] == ' ') ++i;
    std::string_view rest = value.substr(i);
    *out = Credentials();
    if (iequals(scheme, "Basic")) return parseBasic(rest, out);
    if (iequals(scheme, "Digest")) return parseDigest(rest, out);
    return false;
}

std::string hashHex(Algorithm algorithm, std::string_view text) {
    if (algorithm == Algorithm::sha256) return sha256Hex(text);
    // The MD5 helper takes a 32-bit length, so longer input gives an empty string.
    if (text.size() > UINT32_MAX) return {};
    std::string out(32, '\0');
    kx_String_buffer_md5sum_string(out.data(), static_cast<uint32_t>(text.size()), text.data());
    return out;
}

std::string ha1Hex(Algorithm algorithm, std::string_view user, std::string_view realm, std::string_view password) {
    std::string a1;
    a1.reserve(user.size() + realm.size() + password.size() + 2);
    // A1 is "user:realm:password", e.g. "alice:cams:secret".
    a1.append(user).append(":").append(realm).append(":").append(password);
    std::string out = hashHex(algorithm, a1);
    // A1 holds the password and is wiped before it is freed.
    OPENSSL_cleanse(a1.data(), a1.size());
    return out;
}

// ---- nonces ----

namespace {

constexpr size_t kNonceTime = 8, kNonceMac = 16, kNonceText = 32;  // 24 bytes as base64

uint64_t microseconds(double seconds) {
    // Zero, negative and NaN times all map to 0.
    if (!(seconds > 0.0)) return 0;
    // Caps the value so that seconds * 1e6 stays inside uint64_t.
    if (seconds >= 9.0e12) return 9000000000000000000ull;  // far beyond any clock
    return static_cast<uint64_t>(seconds * 1e6);
}

}  // namespace

// The secret is drawn per instance, so nonces made by another NonceKeeper, including one before a
// restart, check as invalid.
NonceKeeper::NonceKeeper(double lifetime) : lifetime_(lifetime) { randomBytes(secret_, sizeof secret_); }

namespace {

void nonceMac(const unsigned char *secret, size_t secretLength, const unsigned char *time, std::string_view realm,
              unsigned char mac[EVP_MAX_MD_SIZE]) {
    std::string message(reinterpret_cast<const char *>(time), kNonceTime);
    message.append(realm);
    unsigned int n = 0;
    // The realm is part of the message, so a nonce made for one realm fails the check for another.
    if (!HMAC(EVP_sha256(), secret, static_cast<int>(secretLength),
              reinterpret_cast<const unsigned char *>(message.data()), message.size(), mac, &n))
        memset(mac, 0, EVP_MAX_MD_SIZE);
}

}  // namespace

std::string NonceKeeper::make(std::string_view realm, double now) const {
    unsigned char raw[kNonceTime + kNonceMac];
    uint64_t us = microseconds(now);
    // Big-endian, most significant byte first; check reads it back in the same order.
    for (size_t i = 0; i < kNonceTime; ++i) raw[i] = static_cast<unsigned char>(us >> (56 - 8 * i));
    unsigned char mac[EVP_MAX_MD_SIZE];
    nonceMac(secret_, sizeof secret_, raw, realm, mac);
    // Only the first 16 of the 32 HMAC-SHA256 bytes are kept.
    memcpy(raw + kNonceTime, mac, kNonceMac);
    return base64Padded(raw, sizeof raw);
}

Freshness NonceKeeper::check(std::string_view nonce, std::string_view realm, double now) const {
    std::string raw;
    // 24 bytes encode to exactly 32 characters without padding, so any other length or decoded
    // size is invalid.
    if (nonce.size() != kNonceText || !decodeBase64(nonce, &raw) || raw.size() != kNonceTime + kNonceMac)
        return Freshness::invalid;
    const auto *bytes = reinterpret_cast<const unsigned char *>(raw.data());
    unsigned char mac[EVP_MAX_MD_SIZE];
    nonceMac(secret_, sizeof secret_, bytes, realm, mac);
    // The tag is recomputed from the carried time and compared in constant time; an altered time
    // or a different realm fails here.
    if (CRYPTO_memcmp(mac, bytes + kNonceTime, kNonceMac) != 0) return Freshness::invalid;
    uint64_t issued = 0;
    for (size_t i = 0; i < kNonceTime; ++i) issued = issued << 8 | bytes[i];
    uint64_t current = microseconds(now);
    // A time ahead of now is invalid rather than fresh.
    if (issued > current) return Freshness::invalid;
    // With a 30 s lifetime, a nonce issued 31 000 000 µs ago is stale and one from 29 s ago valid;
    // a stale nonce still carries a good tag.
    return static_cast<double>(current - issued) > lifetime_ * 1e6 ? Freshness::stale : Freshness::valid;
}

// ---- users ----

void UserBook::setPassword(const std::string &user, const std::string &password) {
    // Creates the user if needed; a plain password then takes precedence over any stored HA1 in
    // verification.
    User &u = users_[user];
    u.hasPassword = true;
    u.password = password;
}

bool UserBook::setHa1(const std::string &user, const std::string &realm, Algorithm algorithm, std::string_view hex) {
    size_t digits = algorithm == Algorithm::md5 ? 32 : 64;
    if (hex.size() != digits || !allHex(hex)) return false;
    User &u = users_[user];
    (algorithm == Algorithm::md5 ? u.md5 : u.sha256)[realm] = lowered(hex);
    return true;
}

bool UserBook::loadHtdigest(const std::string &text, std::string *error) {
    struct Line {
        std::string_view user, realm, ha1;
        size_t number;
    };
    std::vector<Line> lines;
    auto refuse = [error](size_t number, const char *why) {
        if (error) *error = "line " + std::to_string(number) + ": " + why;
        return false;
    };
    std::string_view all(text);
    size_t number = 0;
    // Every line is checked before users_ changes, so a refused file leaves the book as it was.
    while (!all.empty()) {
        // Counts every line, skipped ones included, so error numbers match the file.
        ++number;
        size_t eol = all.find('\n');
        std::string_view line = all.substr(0, eol);
        all = eol == std::string_view::npos ? std::string_view() : all.substr(eol + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Blank lines and '#' comments are skipped; front() has a character here because blank
        // lines were caught first.
        if (line.find_first_not_of(" \t") == std::string_view::npos || line.front() == '#') continue;
        size_t first = line.find(':');
        // Splits at the first two colons; a further colon stays in the HA1 and fails its hex
        // check.
        size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) return refuse(number, "expected user:realm:HA1");
        Line l{line.substr(0, first), line.substr(first + 1, second - first - 1), line.substr(second + 1), number};
        if (l.user.empty() || l.realm.empty()) return refuse(number, "empty user or realm");
        if (hasControl(l.user) || hasControl(l.realm)) return refuse(number, "control character in user or realm");
        // This format gives MD5 HA1s only.
        if (l.ha1.size() != 32 || !allHex(l.ha1)) return refuse(number, "HA1 is not 32 hex digits");
        // A repeat of user and realm within the file is refused, naming the earlier line.
        for (const Line &before : lines)
            if (before.user == l.user && before.realm == l.realm)
                return refuse(number, ("user and realm already on line " + std::to_string(before.number)).c_str());
        lines.push_back(l);
    }
    // Entries merge into users_: other users and realms stay, and a matching user and realm is
    // replaced.
    for (const Line &l : lines) users_[std::string(l.user)].md5[std::string(l.realm)] = lowered(l.ha1);
    return true;
}

const UserBook::User *UserBook::find(std::string_view name) const {
    auto it = users_.find(name);
    return it == users_.end() ? nullptr : &it->second;
}

// ---- rights ----

namespace {

std::string_view trimmedPath(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}

}  // namespace

// ---- paths ----

bool covers(std::string_view base, std::string_view path) {
    base = trimmedPath(base);
    path = trimmedPath(path);
    // The root covers every absolute path.
    if (base == "/") return !path.empty() && path.front() == '/';
    // The match must end at a segment boundary: "/cam" covers "/cam" and "/cam/1" but not
    // "/camera".
    return path.size() >= base.size() && path.compare(0, base.size(), base) == 0 &&
           (path.size() == base.size() || path[base.size()] == '/');
}

bool canonicalPath(std::string_view raw, std::string *out) {
    if (raw.empty() || raw.front() != '/') return false;
    std::string decoded;
    decoded.reserve(raw.size());
    auto hex = [](char ch) {
        return ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10 : -1;
    };
    for (size_t i = 0; i < raw.size(); ++i) {
        int hi, lo;
        // Decodes once; a '%' not followed by two hex digits stays as it is, and %2F becomes a
        // real separator below.
        if (raw[i] == '%' && i + 2 < raw.size() && (hi = hex(raw[i + 1])) >= 0 && (lo = hex(raw[i + 2])) >= 0) {
            char ch = static_cast<char>(hi * 16 + lo);
            // An encoded NUL refuses the path.
            if (ch == '\0') return false;
            decoded += ch;
            i += 2;
        } else {
            decoded += raw[i];
        }
    }
    std::string path;
    size_t at = 0;
    while (at <= decoded.size()) {
        size_t slash = decoded.find('/', at);
        if (slash == std::string::npos) slash = decoded.size();
        std::string_view segment(decoded.data() + at, slash - at);
        // ".." is refused anywhere, including one spelled %2e%2e, since decoding comes first.
        if (segment == "..") return false;
        // Empty and "." segments are dropped: "/a/./b//c" becomes "/a/b/c".
        if (!segment.empty() && segment != ".") path.append("/").append(segment);
        at = slash + 1;
    }
    *out = path.empty() ? "/" : std::move(path);
    return true;
}

bool Permissions::grant(std::string_view path, std::string_view user, uint32_t rights) {
    if (path.empty() || path.front() != '/' || user.empty()) return false;
    auto table = tables_.find(trimmedPath(path));
    // Tables are keyed by the trimmed path, so "/cam/" and "/cam" share one.
    if (table == tables_.end()) table = tables_.emplace(std::string(trimmedPath(path)), Table()).first;
    auto entry = table->second.find(user);
    if (entry == table->second.end()) entry = table->second.emplace(std::string(user), 0u).first;
    // Rights are ORed into what the user already holds; a grant never removes any.
    entry->second |= rights;
    return true;
}

const Permissions::Table *Permissions::cover(std::string_view path) const {
    // A relative or empty path is looked up as the root.
    if (path.empty() || path.front() != '/') path = "/";
    path = trimmedPath(path);
    for (;;) {
        auto it = tables_.find(path);
        if (it != tables_.end()) return &it->second;
        if (path == "/") return nullptr;
        size_t slash = path.rfind('/');
        // Steps to the parent: "/a/b" to "/a", then "/" (a slash at 0 gives the root); nullptr
        // once the root has no table either.
        path = trimmedPath(path.substr(0, slash == 0 ? 1 : slash));
    }
}

bool Permissions::guarded(std::string_view path) const { return cover(path) != nullptr; }

bool Permissions::permits(std::string_view path, std::string_view user, Right right) const {
    const Table *t = cover(path);
    // A path under no table is open to everyone, the anonymous user included.
    if (!t) return true;
    if (user.empty()) return false;
    uint32_t rights = 0;
    if (auto it = t->find(user); it != t->end()) rights |= it->second;
    // A "*" entry adds its rights to every named user; only the nearest table counts, and tables
    // above it add nothing.
    if (auto it = t->find(std::string_view("*")); it != t->end()) rights |= it->second;
    return (rights & right) != 0;
}

// ---- verification ----

namespace {

Verdict deny(const char *reason, bool counts = true) {
    Verdict v;
    v.kind = Verdict::denied;
    v.reason = reason;
    // counts false marks a denial the failure limiter does not record.
    v.counts = counts;
    return v;
}

Verdict grant(const std::string &user) {
    Verdict v;
    v.kind = Verdict::granted;
    v.user = user;
    return v;
}

Verdict verifyBasic(const Credentials &c, const UserBook &users, std::string_view realm) {
    const UserBook::User *u = users.find(c.username);
    if (!u) return deny("unknown user");
    bool match;
    // Plain password first, then an MD5 HA1 for the realm, then a SHA-256 one.
    if (u->hasPassword) {
        // Hashes first, so that the comparison does not tell the stored password's length.
        match = sameSecret(sha256Hex(c.password), sha256Hex(u->password));
    } else if (auto it = u->md5.find(realm); it != u->md5.end()) {
        // Against a stored HA1, Basic rebuilds the HA1 from the given password and compares the
        // hex texts.
        match = sameSecret(ha1Hex(Algorithm::md5, c.username, realm, c.password), it->second);
    } else if (auto it2 = u->sha256.find(realm); it2 != u->sha256.end()) {
        match = sameSecret(ha1Hex(Algorithm::sha256, c.username, realm, c.password), it2->second);
    } else {
        return deny("no secret for the realm");
    }
    return match ? grant(c.username) : deny("wrong password");
}

Verdict verifyDigest(const Credentials &c, std::string_view method, const UserBook &users,
                     const NonceKeeper &nonces, std::string_view realm, double now) {
    // This denial and the invalid-nonce one carry counts=false, so Guard::check re-challenges
    // without recording a failure.
    if (c.realm != realm) return deny("wrong realm", false);
    if (c.uri.empty()) return deny("no uri");
    if (c.qop && (c.nc.empty() || c.cnonce.empty())) return deny("qop without nc or cnonce");
    Freshness fresh = nonces.check(c.nonce, realm, now);
    if (fresh == Freshness::invalid) return deny("invalid nonce", false);
    const UserBook::User *u = users.find(c.username);
    if (!u) return deny("unknown user");
    std::string ha1;
    // A plain password lets either algorithm work; otherwise only an HA1 stored for the requested
    // algorithm and realm does.
    if (u->hasPassword) {
        ha1 = ha1Hex(c.algorithm, c.username, realm, u->password);
    } else {
        const auto &stored = c.algorithm == Algorithm::md5 ? u->md5 : u->sha256;
        auto it = stored.find(realm);
        if (it == stored.end()) return deny("no secret for the realm and algorithm");
        ha1 = it->second;
    }
    std::string a2;
    a2.append(method).append(":").append(c.uri);
    std::string ha2 = hashHex(c.algorithm, a2);
    // response = H(HA1:nonce:nc:cnonce:auth:HA2) with qop and H(HA1:nonce:HA2) without, H being
    // MD5 or SHA-256 as chosen.
    std::string kd = ha1 + ":" + c.nonce + ":";
    if (c.qop) kd += c.nc + ":" + c.cnonce + ":auth:";
    kd += ha2;
    std::string expected = hashHex(c.algorithm, kd);
    OPENSSL_cleanse(ha1.data(), ha1.size());
    OPENSSL_cleanse(kd.data(), kd.size());
    // expected is lower-case hex from hashHex, so the response is lowered before the constant-time
    // compare.
    if (!sameSecret(lowered(c.response), expected)) return deny("wrong response");
    // Staleness is reported only after the response matched, so a stale nonce with a wrong answer
    // is a plain denial.
    if (fresh == Freshness::stale) {
        Verdict v;
        v.kind = Verdict::stale;
        v.user = c.username;
        return v;
    }
    return grant(c.username);
}

// Text for inside a quoted-string: '"' and '\' escaped, control characters left out.
std::string quotedText(std::string_view v) {
    std::string out;
    out.reserve(v.size());
    for (char ch : v) {
        unsigned char u = static_cast<unsigned char>(ch);
        if (u < 0x20 || u == 0x7f) continue;
        // With '"' and '\' escaped, the value cannot close the quoted string early.
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
    }
    return out;
}

}  // namespace

Verdict verify(const Credentials &c, std::string_view method, const UserBook &users, const NonceKeeper &nonces,
               std::string_view realm, bool allowBasic, double now) {
    // An empty user name is denied and counts as a failure, whatever the scheme.
    if (c.username.empty()) return deny("no user");
    if (c.scheme == Credentials::Scheme::basic) {
        if (!allowBasic) return deny("basic not allowed");
        return verifyBasic(c, users, realm);
    }
    return verifyDigest(c, method, users, nonces, realm, now);
}

std::vector<std::string> challenges(std::string_view realm, const std::string &nonce, bool stale, bool allowBasic) {
    std::string r = quotedText(realm), n = quotedText(nonce);
    std::vector<std::string> out;
    // SHA-256 is offered first, then MD5, both with the same nonce and qop auth.
    for (const char *algorithm : {"SHA-256", "MD5"}) {
        std::string c = "Digest realm=\"" + r + "\", qop=\"auth\", algorithm=" + algorithm + ", nonce=\"" + n + "\"";
        if (stale) c += ", stale=true";
        out.push_back(std::move(c));
    }
    // Basic comes last, and only when allowed.
    if (allowBasic) out.push_back("Basic realm=\"" + r + "\"");
    return out;
}

// ---- addresses ----

bool Cidr::contains(uint32_t ipv4) const {
    uint32_t mask = prefix == 0 ? 0 : ~0u << (32 - prefix);
    return (ntohl(ipv4) & mask) == network;
}

bool parseCidr(std::string_view text, Cidr *out) {
    size_t i = 0;
    // A decimal number of at most maxDigits digits, no leading zero, at most max.
    auto number = [&](size_t maxDigits, uint32_t max, uint32_t *v) {
        size_t start = i;
        uint32_t n = 0;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < maxDigits)
            n = n * 10 + static_cast<uint32_t>(text[i++] - '0');
        // No leading zeros ("01" refused, "0" accepted) and no value above max.
        if (i == start || (i - start > 1 && text[start] == '0') || n > max) return false;
        // A digit left after maxDigits means too many digits, as in "1234".
        if (i < text.size() && text[i] >= '0' && text[i] <= '9') return false;
        *v = n;
        return true;
    };
    uint32_t address = 0;
    for (int k = 0; k < 4; ++k) {
        uint32_t octet;
        // Exactly four octets separated by dots.
        if (k > 0 && (i >= text.size() || text[i++] != '.')) return false;
        if (!number(3, 255, &octet)) return false;
        address = address << 8 | octet;
    }
    // Without "/n" the prefix is 32, a single host.
    uint32_t prefix = 32;
    if (i < text.size()) {
        if (text[i++] != '/' || !number(2, 32, &prefix)) return false;
    }
    if (i != text.size()) return false;
    out->prefix = static_cast<uint8_t>(prefix);
    out->network = address & (prefix == 0 ? 0 : ~0u << (32 - prefix));
    return true;
}

bool AddressRules::admits(uint32_t ipv4) const {
    // Deny rules win over allow rules.
    for (const Cidr &c : deny)
        if (c.contains(ipv4)) return false;
    // An empty allow list admits every address not denied.
    if (allow.empty()) return true;
    for (const Cidr &c : allow)
        if (c.contains(ipv4)) return true;
    return false;
}

// ---- failed logins ----

FailureLimiter::FailureLimiter(size_t threshold, double window, double block, size_t capacity)
    : threshold_(threshold ? threshold : 1), window_(window), block_(block), capacity_(capacity ? capacity : 1) {}

bool FailureLimiter::blocked(uint64_t key, double now) const {
    auto it = entries_.find(key);
    // Blocked only while now is before blockedUntil; an expired block needs no cleanup.
    return it != entries_.end() && now < it->second.blockedUntil;
}

bool FailureLimiter::failed(uint64_t key, double now) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        // A new key at capacity evicts the key that failed least recently; ages_ runs oldest first
        // and each entry keeps its own position in it.
        if (entries_.size() >= capacity_) {
            entries_.erase(ages_.front());
            ages_.pop_front();
        }
        ages_.push_back(key);
        it = entries_.emplace(key, Entry()).first;
        it->second.age = std::prev(ages_.end());
    } else {
        // A known key moves to the back; splice keeps the stored iterator valid.
        ages_.splice(ages_.end(), ages_, it->second.age);
    }
    Entry &e = it->second;
    // Failures during a block are neither counted nor extend it, so true reports only the start of
    // a block.
    if (now < e.blockedUntil) return false;
    size_t drop = 0;
    while (drop < e.failures.size() && e.failures[drop] < now - window_) ++drop;
    e.failures.erase(e.failures.begin(), e.failures.begin() + static_cast<std::ptrdiff_t>(drop));
    e.failures.push_back(now);
    // With threshold 3 and a 60 s window, failures at 0, 10 and 20 start a block at 20 lasting
    // block seconds; the history is cleared so counting starts afresh.
    if (e.failures.size() < threshold_) return false;
    e.failures.clear();
    e.blockedUntil = now + block_;
    return true;
}

void FailureLimiter::forget(uint64_t key, double now) {
    auto it = entries_.find(key);
    // A running block is kept; otherwise the key's history and its place in ages_ are removed.
    if (it == entries_.end() || now < it->second.blockedUntil) return;
    ages_.erase(it->second.age);
    entries_.erase(it);
}

uint64_t peerKey(uint32_t ipv4) { return ipv4; }

uint64_t peerKey(const unsigned char ipv6[16]) {
    uint64_t prefix = 0;
    for (int i = 0; i < 8; ++i) prefix = prefix << 8 | ipv6[i];
    // IPv6 peers are keyed by their /64 prefix; IPv4 keys are below 2^32, so a prefix with zero
    // top 32 bits gets bit 63 set, e.g. ::ffff:a.b.c.d gives 1 << 63.
    return prefix >> 32 != 0 ? prefix : prefix | 1ull << 63;
}

uint64_t peerKey(uint32_t ipv4, std::string_view address) {
    unsigned char a[16];
    char text[INET6_ADDRSTRLEN];
    // A nonzero IPv4 address is used as is; empty text or text too long for the buffer falls back
    // to ipv4.
    if (ipv4 != 0 || address.empty() || address.size() >= sizeof text) return ipv4;
    // inet_pton needs a NUL-terminated string.
    memcpy(text, address.data(), address.size());
    text[address.size()] = '\0';
    // Text that is not IPv6 keeps ipv4.
    return inet_pton(AF_INET6, text, a) == 1 ? peerKey(a) : ipv4;
}

// ---- policy ----

bool Policy::admits(std::string_view path, uint32_t ipv4) const {
    const AddressRules *best = nullptr;
    size_t bestLength = 0;
    for (const auto &[base, rules] : pathRules) {
        if (!covers(base, path)) continue;
        size_t length = trimmedPath(base).size();
        // The longest covering base wins, and with equal lengths the first found stays; with no
        // covering base any address is admitted.
        if (best == nullptr || length > bestLength) {
            best = &rules;
            bestLength = length;
        }
    }
    return best == nullptr || best->admits(ipv4);
}

Guard::Guard(double nonceLifetime, FailureLimiter limiter) : nonces_(nonceLifetime), limiter_(std::move(limiter)) {}

namespace {

// The path part of a Digest uri: an absolute path or scheme://authority/path, without query.
bool uriPath(std::string_view uri, std::string *path) {
    std::string_view rest = uri;
    if (uri.empty()) return false;
    // A uri not starting with '/' must carry a scheme; "cam/1" is refused.
    if (uri.front() != '/') {
        kx::UrlParts parts = kx::splitUrl(uri);
        if (!parts.hasScheme) return false;
        rest = parts.rest;
    }
    rest = rest.substr(0, rest.find_first_of("?#"));
    // Query and fragment are cut before canonicalizing, and an empty remainder names the root.
    if (rest.empty()) rest = "/";
    return canonicalPath(rest, path);
}

}  // namespace

Decision Guard::check(const Policy &policy, const Ask &ask, double now) {
    Decision d;
    // API requests skip the per-path address rules.
    if (!ask.api && !policy.admits(ask.path, ask.ipv4)) {
        d.kind = Decision::forbidden;
        d.reason = "address not allowed for the path";
        return d;
    }
    // Uses the peer key when one is given, else the IPv4 address, the same key failed() records
    // below.
    if (limiter_.blocked(ask.peer ? ask.peer : ask.ipv4, now)) {
        d.kind = Decision::blocked;
        d.reason = "address blocked after failed logins";
        return d;
    }
    const Permissions &table = ask.api ? policy.api : policy.streams;
    // An API request is checked against the API table's root; an unguarded path returns the
    // default Decision without asking for credentials.
    if (!table.guarded(ask.api ? std::string_view("/") : ask.path)) return d;
    // Basic is offered on the API only over a secure connection.
    const bool basic = policy.allowBasic && (!ask.api || ask.secure);
    auto challenge = [&](bool stale, std::string reason) {
        d.kind = Decision::challenge;
        // Each challenge carries a freshly made nonce.
        d.challenges = challenges(policy.realm, nonces_.make(policy.realm, now), stale, basic);
        d.reason = std::move(reason);
        return d;
    };
    // A missing header is challenged without counting as a failure.
    if (ask.authorization == nullptr) return challenge(false, "no credentials");
    Credentials c;
    Verdict v;
    if (!parseAuthorization(*ask.authorization, &c)) {
        // Malformed credentials count as a failure.
        v = deny("malformed credentials");
    } else {
        v = verify(c, ask.method, policy.users, nonces_, policy.realm, basic, now);
        std::string named;
        // A Digest answer speaks for the resource its uri names: one for another path (or
        // none we can read) is not an answer to this request.
        if (v.kind != Verdict::denied && c.scheme == Credentials::Scheme::digest &&
            (!uriPath(c.uri, &named) || !covers(named, ask.path)))
            v = deny("uri of another path");
    }
    // A stale but correct Digest answer gets a new challenge with stale=true and no failure
    // recorded.
    if (v.kind == Verdict::stale) return challenge(true, "stale nonce");
    if (v.kind == Verdict::denied) {
        // Only the failure that starts a block answers blocked; other counted failures fall
        // through to a challenge.
        if (v.counts && limiter_.failed(ask.peer ? ask.peer : ask.ipv4, now)) {
            d.kind = Decision::blocked;
            d.blockStarted = true;
            d.reason = v.reason;
            return d;
        }
        // Denials with counts false, and counted ones below the threshold, are re-challenged.
        return challenge(false, v.reason);
    }
    // The user is recorded even when the right below is missing.
    d.user = v.user;
    if (!table.permits(ask.api ? std::string_view("/") : ask.path, v.user, ask.right)) {
        d.kind = Decision::forbidden;
        d.reason = "no right on the path";
    }
    return d;
}

}  // namespace kx::access
