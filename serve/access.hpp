// Access control for the RTSP server and the HTTP API, apart from sockets: the
// Authorization header read strictly, stateless nonces, the users and their secrets, the
// rights per path, the challenges to send, address ranges and a limiter of failed logins.
// Everything here takes texts, addresses and times (seconds on the caller's clock, one clock
// for all calls) and says what to do; the services do the talking.
//
// Digest follows RFC 7616 with qop=auth (and RFC 2617 without qop, for old clients), MD5 and
// SHA-256; the "-sess" variants, auth-int and userhash are not offered and refused. Basic is
// RFC 7617. Nonces are not counted (no table): a captured answer can be replayed for the
// nonce's lifetime, which is why that lifetime is short.
//
// No error text or verdict reason made here carries a password or an HA1.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <list>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kx::access {

// ---- credentials ----

// Refused beyond this length of an Authorization value, and beyond this length of one
// parameter (after unquoting) or of the Basic user name and password.
inline constexpr size_t kMaxAuthorization = 4096;
inline constexpr size_t kMaxParameter = 1024;

enum class Algorithm : uint8_t { md5, sha256 };

struct Credentials {
    enum class Scheme : uint8_t { basic, digest } scheme = Scheme::basic;
    std::string username;
    std::string password;  // Basic only
    // Digest only: parameters unquoted; response in lower-case hex (32 digits for MD5, 64
    // for SHA-256); nc and cnonce are set exactly when qop (always "auth") is.
    std::string realm, nonce, uri, response, cnonce, opaque, nc;
    Algorithm algorithm = Algorithm::md5;
    bool qop = false;
};

// The value of an Authorization header: "Basic <base64 of user:password>" (the scheme
// name without regard to case, padded or unpadded canonical base64, a non-empty user name,
// no control character) or "Digest name=value, ..." with token or quoted-string values
// (backslash escapes), names without regard to case, each at most once, unknown names
// skipped. A Digest value needs username, realm, nonce, uri and response, all non-empty;
// qop "auth" with nc (8 hex digits) and cnonce, or none of the three. False, *out in an
// unspecified state, for anything else.
bool parseAuthorization(std::string_view value, Credentials *out);

// Lower-case hex digest of text (MD5 or SHA-256), and the HA1 of a user: H(user:realm:password).
std::string hashHex(Algorithm algorithm, std::string_view text);
std::string ha1Hex(Algorithm algorithm, std::string_view user, std::string_view realm, std::string_view password);

// ---- nonces ----

enum class Freshness : uint8_t { valid, stale, invalid };

// Nonces that prove themselves: base64 of the issue time (8 bytes, microseconds) and an
// HMAC-SHA-256 over that time and the realm, truncated to 16 bytes, keyed with a secret
// drawn when the keeper is made. Nothing is stored per nonce, so a keeper is safe to share
// between threads; nonces of another keeper (another process) are invalid.
class NonceKeeper {
public:
    explicit NonceKeeper(double lifetime = 60.0);
    virtual ~NonceKeeper() = default;

    // A fresh nonce for realm at now (32 base64 characters).
    std::string make(std::string_view realm, double now) const;
    // valid: made by this keeper for realm, at most lifetime seconds before now; stale:
    // genuine but older (answer with stale=true); invalid: forged, malformed, for another
    // realm or issued after now.
    virtual Freshness check(std::string_view nonce, std::string_view realm, double now) const;

    double lifetime() const { return lifetime_; }

private:
    double lifetime_;
    unsigned char secret_[32];
};

// ---- users ----

class UserBook {
public:
    struct User {
        bool hasPassword = false;
        std::string password;
        std::map<std::string, std::string, std::less<>> md5, sha256;  // realm -> HA1 hex, lower case
    };

    // A clear password (from a configuration); it answers every realm and both algorithms.
    void setPassword(const std::string &user, const std::string &password);
    // An HA1 for realm: 32 (MD5) or 64 (SHA-256) hex digits; false for anything else.
    bool setHa1(const std::string &user, const std::string &realm, Algorithm algorithm, std::string_view hex);
    // Apache htdigest text: "user:realm:HA1" lines (MD5, 32 hex digits), LF or CRLF ends,
    // blank lines and lines starting with '#' skipped. All or nothing: on the first malformed
    // line (no two colons, an empty or colon-bearing field, a bad HA1, the same user and
    // realm twice) nothing is added and *error names the line by number, not its content.
    bool loadHtdigest(const std::string &text, std::string *error);

    const User *find(std::string_view name) const;
    size_t size() const { return users_.size(); }

private:
    std::map<std::string, User, std::less<>> users_;
};

// ---- rights ----

enum Right : uint32_t { kRead = 1, kPublish = 2, kApi = 4 };

// Which users have which rights on which paths. A table set for a path governs that path
// and every path under it ("/live" covers "/live" and "/live/cam/track1", not "/lively");
// the longest covering path wins. A path no table covers is open to everyone. The user "*"
// stands for every authenticated user.
class Permissions {
public:
    // Adds rights for user on path (which starts with '/'; a trailing '/' is ignored).
    // False for a path that does not start with '/' or an empty user.
    bool grant(std::string_view path, std::string_view user, uint32_t rights);
    // Whether a table covers path, that is whether a request for it needs credentials.
    bool guarded(std::string_view path) const;
    // Whether user may do right on path: always on an open path.
    bool permits(std::string_view path, std::string_view user, Right right) const;

private:
    using Table = std::map<std::string, uint32_t, std::less<>>;
    const Table *cover(std::string_view path) const;
    std::map<std::string, Table, std::less<>> tables_;
};

// ---- verification ----

struct Verdict {
    enum Kind : uint8_t { granted, stale, denied } kind = denied;
    std::string user;    // granted: who
    std::string reason;  // denied: a short text for the log, without secrets
    // denied: whether it counts as a failed login (a guessed user or secret, a malformed or
    // refused scheme). A nonce we cannot have made (one of an earlier process, a forged one)
    // or another realm does not: nothing was guessed, no secret was compared.
    bool counts = true;
};

// Checks credentials for a request with this method. Digest: the realm must be ours, the
// nonce valid (a correct answer on a stale nonce gives stale, answer with a new nonce and
// stale=true), the uri given (the caller compares it with the request's), the response
// right for the user's clear password or stored HA1 of that algorithm and realm. Basic:
// only when allowBasic, against the clear password or, lacking one, a stored HA1 of the
// realm. Secrets are compared in constant time.
Verdict verify(const Credentials &c, std::string_view method, const UserBook &users, const NonceKeeper &nonces,
               std::string_view realm, bool allowBasic, double now);

// WWW-Authenticate values for a 401: Digest SHA-256, Digest MD5 (both qop="auth", with
// stale=true when asked), then Basic when allowed. Control characters in realm and nonce are
// left out so that nothing can break the header line.
std::vector<std::string> challenges(std::string_view realm, const std::string &nonce, bool stale, bool allowBasic);

// ---- paths ----

// Whether base covers path: equal, or path continues base at a '/' ("/live" covers "/live"
// and "/live/cam", not "/lively"; "/" covers every path). Trailing '/' are ignored.
bool covers(std::string_view base, std::string_view path);

// The path a request names, as the services that serve it understand it: percent-escapes
// decoded, empty and "." segments dropped, one '/' between segments ("/a//./b%2Fc" is
// "/a/b/c"). Rights and rules are judged on it, so that no spelling of a path escapes them.
// False for a ".." segment, an escaped NUL or a path that does not begin with '/'.
bool canonicalPath(std::string_view raw, std::string *out);

// ---- addresses ----

struct Cidr {
    uint32_t network = 0;  // host byte order, host bits clear
    uint8_t prefix = 0;    // 0..32
    bool contains(uint32_t ipv4) const;  // ipv4 in network byte order
};

// "a.b.c.d/n" or "a.b.c.d" (/32): decimal octets without leading zeros, n 0..32; host bits
// set in the address are cleared ("10.1.2.3/8" is 10.0.0.0/8).
bool parseCidr(std::string_view text, Cidr *out);

// A denied range wins; with an allow list only its ranges are admitted; with neither,
// every address is.
//
// The ranges are IPv4 ones. An IPv6 client (one on a "::" listener that is no IPv4 client in
// IPv4-mapped form, which is judged as the IPv4 address it is) falls in no range: a deny rule
// never catches it, and an allow list refuses it (admitsIpv6). Where an IPv6 client is judged
// by its ipv4 field instead, that field is 0 (0.0.0.0) for it.
class AddressRules {
public:
    std::vector<Cidr> allow, deny;
    bool admits(uint32_t ipv4 /* network byte order */) const;
    bool admitsIpv6() const { return allow.empty(); }
};

// Per address, threshold failures within window seconds block it for block seconds. The
// table keeps at most capacity addresses: when full, the one touched longest ago goes, so a
// spray of addresses costs memory no more than that. Not synchronized.
class FailureLimiter {
public:
    explicit FailureLimiter(size_t threshold = 5, double window = 10.0, double block = 30.0, size_t capacity = 4096);

    // Addresses are keyed by peerKey (an IPv4 address as its value).
    bool blocked(uint64_t key, double now) const;
    // Counts a failure; true exactly when it starts a block (log it then). Failures while
    // blocked are not counted and do not lengthen the block.
    bool failed(uint64_t key, double now);
    // Forgets the address's failures (after a success); a block runs its course.
    void forget(uint64_t key, double now);
    size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::vector<double> failures;  // times within the window, oldest first
        double blockedUntil = 0.0;
        std::list<uint64_t>::iterator age;
    };
    size_t threshold_;
    double window_, block_;
    size_t capacity_;
    std::unordered_map<uint64_t, Entry> entries_;
    std::list<uint64_t> ages_;  // least recently touched first
};

// The limiter's key of a peer: an IPv4 address (network order) as its value; an IPv6 one by
// its /64 prefix, the block a single host is usually given (so one host cannot dodge its block
// by changing its interface id, and IPv6 clients are not all judged as one), set apart from
// the IPv4 values.
uint64_t peerKey(uint32_t ipv4);
uint64_t peerKey(const unsigned char ipv6[16]);
// Of a peer as the services keep it: its IPv4 address, or 0 and its address text.
uint64_t peerKey(uint32_t ipv4, std::string_view address);

// ---- policy ----

// Everything a service needs to decide who may do what, made once from the configuration and
// shared read-only by the threads that judge requests (a reload makes a new one).
struct Policy {
    std::string realm = "kxserve";
    bool allowBasic = false;  // offer and accept Basic (its password crosses the wire: use it over TLS)
    UserBook users;
    Permissions streams;      // rights on the server's paths
    Permissions api;          // kApi on "/" for the API's users; no table: the API is open
    AddressRules door;        // every connection, before its first byte is read
    // Per path, the longest covering path's rules apply (besides the door's).
    std::vector<std::pair<std::string, AddressRules>> pathRules;

    // Whether ipv4 may reach path (canonical) by the path rules.
    bool admits(std::string_view path, uint32_t ipv4) const;
};

// One request as the guard judges it.
struct Ask {
    std::string_view method;         // Digest's HA2 takes it as sent
    std::string_view uri;            // the request's URI as sent (Digest's uri must name its path)
    std::string_view path;           // canonical path the rights and rules are looked up by; for the
                                     // API only what a Digest uri must name (its rights are on "/")
    Right right = kRead;
    const std::string *authorization = nullptr;  // the Authorization value, null when absent
    uint32_t ipv4 = 0;               // network order (0 for an IPv6 peer: it falls in no IPv4 range)
    uint64_t peer = 0;               // the failure limiter's key (peerKey); 0 takes ipv4's
    bool api = false;                // judged by the API's table instead of the streams'
    bool secure = false;             // over TLS: Basic may be offered where the policy allows it
};

struct Decision {
    enum Kind : uint8_t {
        pass,       // go on (user: who, empty on an open path)
        challenge,  // answer 401 with the challenges
        forbidden,  // answer 403: the address may not reach the path, or the user has not the right
        blocked,    // the address is blocked: close without an answer
    } kind = pass;
    std::vector<std::string> challenges;  // challenge: WWW-Authenticate values
    std::string user;                     // pass, forbidden: the user who logged in
    std::string reason;                   // for the log; never a secret
    bool blockStarted = false;            // this failure started the address's block: log it, close
};

// Judges requests against a policy: its own nonces and failure limiter, so one guard per
// thread that judges (not synchronized). Nonces of one guard are not valid at another.
class Guard {
public:
    explicit Guard(double nonceLifetime = 60.0, FailureLimiter limiter = FailureLimiter());

    // Order: the path's address rules (403), the address's block, an open path (pass), the
    // credentials (401 without or with wrong ones, stale on a correct answer to an old nonce),
    // the user's right (403). A counted failure may start a block.
    Decision check(const Policy &policy, const Ask &ask, double now);
    // The address is blocked now: refuse its connections at the door.
    bool blocked(uint64_t key, double now) const { return limiter_.blocked(key, now); }
    const NonceKeeper &nonces() const { return nonces_; }

private:
    NonceKeeper nonces_;
    FailureLimiter limiter_;
};

}  // namespace kx::access
