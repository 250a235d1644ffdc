// Where to connect or listen: an IPv4 or IPv6 endpoint, the one parser of "host[:port]"
// texts, and resolution of host names that never blocks a service thread.
//
// Resolution runs getaddrinfo on the resolver's own helper threads (a few at most, started
// when first needed). An asker gets a Lookup and, once the answer is there or its time is up,
// an event in its mailbox (core/mailbox.hpp): the service thread goes on serving meanwhile
// and takes the answer when the event comes. Answers are kept a short while (30 s, failures
// 5 s) for whoever asks again. A lookup that outlives its time bound gives its asker an error
// at once; its late answer only fills the cache. Literals (dotted quads, IPv6 addresses) are
// answered without a thread. Nothing here logs: askers name the host in their own records.
#pragma once

#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/mailbox.hpp"

namespace kx::net {

// ---- endpoints ----

// An IPv4 or IPv6 address with a port, as the socket calls take it (a sockaddr_in or
// sockaddr_in6 in the storage). Default-made it is empty (family AF_UNSPEC).
struct Endpoint {
    sockaddr_storage storage{};

    // address in network order, port in host order.
    static Endpoint ipv4(uint32_t address, uint16_t port);
    static Endpoint ipv6(const in6_addr &address, uint16_t port, uint32_t scope = 0);
    // From what accept, getpeername or getaddrinfo give; empty for another family or a
    // length too short for its family.
    static Endpoint of(const sockaddr *address, socklen_t length);
    // A literal address: a dotted quad, or an IPv6 address without brackets (a zone "%lo" or
    // "%2" allowed); empty for anything else, names included.
    static Endpoint literal(std::string_view host, uint16_t port);

    int family() const { return storage.ss_family; }
    bool empty() const { return family() != AF_INET && family() != AF_INET6; }
    bool isIpv4() const { return family() == AF_INET; }
    bool isIpv6() const { return family() == AF_INET6; }
    uint16_t port() const;
    void setPort(uint16_t port);
    const sockaddr *address() const { return reinterpret_cast<const sockaddr *>(&storage); }
    socklen_t length() const;

    // The IPv4 address (network order) of an IPv4 endpoint, or of an IPv4-mapped IPv6 one
    // (::ffff:a.b.c.d, how a dual-stack socket shows an IPv4 peer); false for any other.
    bool toIpv4(uint32_t *ipv4) const;
    // An IPv4-mapped endpoint as the plain IPv4 one it stands for; any other unchanged.
    Endpoint unmapped() const;
    // 0.0.0.0 or ::
    bool unspecified() const;

    // "1.2.3.4", "::1", "fe80::1%lo" ("" when empty).
    std::string host() const;
    // "1.2.3.4:554", "[::1]:554" ("" when empty).
    std::string text() const;

    // Family, then address bytes, then port, then scope.
    bool operator==(const Endpoint &other) const { return compare(other) == 0; }
    bool operator!=(const Endpoint &other) const { return compare(other) != 0; }
    bool operator<(const Endpoint &other) const { return compare(other) < 0; }
    int compare(const Endpoint &other) const;
};

// host and port as URLs and records write them: "name:554", "1.2.3.4:554", "[::1]:554" (a
// host holding ':' is an IPv6 address and goes in brackets).
std::string hostPortText(std::string_view host, uint16_t port);

// ---- host and port texts ----

enum class HostKind : uint8_t { name, ipv4, ipv6 };

struct HostPort {
    std::string host;  // a name as written, a dotted quad, or an IPv6 address without brackets
    HostKind kind = HostKind::name;
    uint16_t port = 0;
    bool hasPort = false;
    bool literal() const { return kind != HostKind::name; }
};

// Splits "host", "host:port", "[v6]" and "[v6]:port" without judging the parts: host is
// what stands before the port (brackets kept), port what follows the ':' (empty when there is
// none or nothing follows it). False when the text is none of these forms (a bracket that is
// not closed, text after ']' other than ":port", an empty host).
bool splitHostPort(std::string_view text, std::string_view *host, std::string_view *port, bool *hasPort);

// A host alone: a name, a dotted quad, or an IPv6 address in brackets (without them too
// when bare is set). A name is 1..253 bytes of dot-separated labels of 1..63 letters,
// digits, '-' and '_', the last label not all digits (so "1.2.3" or "1.2.3.256", which some
// resolvers read as numbers, is no name); an IPv6 address is what inet_pton takes, with an
// optional zone ("%lo", letters, digits, '.', '-', '_'). The host of the result has no
// brackets; port fields stay unset.
std::optional<HostPort> parseHost(std::string_view text, bool bare = false);

// "host", "host:port", "[v6]" or "[v6]:port" with the host as parseHost takes it (brackets
// required around an IPv6 address) and a decimal port 0..65535 (defaultPort when none is
// written). nullopt for anything else.
std::optional<HostPort> parseHostPort(std::string_view text, uint16_t defaultPort);

// ---- resolution ----

inline constexpr double kResolveTimeout = 5.0;  // seconds an asker waits at most

struct Resolution {
    std::vector<Endpoint> endpoints;  // in the order to try them, each with the asked port
    std::string error;                // why there are none ("" when there are)
    bool ok() const { return !endpoints.empty(); }
};

namespace detail {
struct Ask;
}

// One asker's wait for a host's addresses (resolveAsync). Destroying it, or cancel(),
// withdraws the ask: once that returned nothing more is posted for it. Owned and used by one
// thread, the asker's.
class Lookup {
public:
    Lookup();
    ~Lookup();
    Lookup(Lookup &&other) noexcept;
    Lookup &operator=(Lookup &&other) noexcept;
    Lookup(const Lookup &) = delete;
    Lookup &operator=(const Lookup &) = delete;

    // Asked and neither answered nor withdrawn.
    bool pending() const;
    // Asked and answered (the event was posted).
    bool answered() const;
    // The answer once it came (moved out: a second take finds an error); before that, or
    // without an ask, a resolution whose error says so.
    Resolution take();
    void cancel();

private:
    friend Lookup resolveAsync(std::string_view, uint16_t, Mailbox &, const Event &, double);
    std::shared_ptr<detail::Ask> ask_;
};

// Resolves host (a name, or a literal as parseHost takes it without brackets) for port. When
// the answer is there, or timeout seconds passed without one, event is posted to mailbox:
// from a resolver thread, or before this returns for a literal, a cached answer or a host
// that is no name at all. The mailbox must outlive the lookup's pending time: cancel (or
// destroy) the lookup before it goes.
Lookup resolveAsync(std::string_view host, uint16_t port, Mailbox &mailbox, const Event &event,
                    double timeout = kResolveTimeout);

// The same, waiting for the answer: for start-up code (a program reading its settings), never
// on a service thread.
Resolution resolveNow(std::string_view host, uint16_t port, double timeout = kResolveTimeout);

struct ResolverStats {
    uint64_t lookups = 0;    // getaddrinfo calls made
    uint64_t cacheHits = 0;  // asks answered from the cache
    uint64_t timeouts = 0;   // asks that ran out of time
    size_t cached = 0;       // hosts in the cache now
    size_t threads = 0;      // helper threads running
};
ResolverStats resolverStats();

namespace testing {
// Replaces getaddrinfo (null restores it): fn fills the addresses of host (ports unset) and
// returns 0, or returns non-zero with *error set. Runs on a resolver thread.
using LookupFn = int (*)(const char *host, std::vector<Endpoint> *addresses, std::string *error);
void setLookup(LookupFn fn);
// How long answers and failures are kept (seconds; 0 keeps none). Defaults 30 and 5.
void setCacheTimes(double answers, double failures);
void clearCache();
}  // namespace testing

}  // namespace kx::net
