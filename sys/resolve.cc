// Endpoints, host:port texts and the resolver (resolve.hpp).
#include "sys/resolve.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netdb.h>
#include <pthread.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/log.hpp"
#include "core/url.hpp"

namespace kx::net {

// ---- endpoints ----

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// An interface name or index behind '%'.
bool validZone(std::string_view zone) {
    // A zone is at most IF_NAMESIZE - 1 bytes, so it fits an interface-name buffer with its NUL;
    // an empty zone is refused, so a trailing "%" fails.
    if (zone.empty() || zone.size() >= IF_NAMESIZE) return false;
    for (char c : zone)
        if (!isAlpha(c) && !isDigit(c) && c != '.' && c != '-' && c != '_') return false;
    return true;
}

// The IPv6 address of text (zone split off into *zone); false when inet_pton refuses it.
bool parseIpv6(std::string_view text, in6_addr *address, std::string_view *zone) {
    // Without '%', substr(0, npos) keeps the whole text and the zone stays empty; "fe80::1%eth0"
    // splits into the body "fe80::1" and the zone "eth0".
    size_t percent = text.find('%');
    std::string_view body = text.substr(0, percent);
    *zone = percent == std::string_view::npos ? std::string_view() : text.substr(percent + 1);
    if (percent != std::string_view::npos && !validZone(*zone)) return false;
    // The size bound leaves room for the NUL in buffer below. The filter passes only hex digits,
    // ':' and '.' ((c | 0x20) folds letters to lower case), so an embedded NUL can never cut the
    // text short.
    if (body.empty() || body.size() >= INET6_ADDRSTRLEN) return false;
    // inet_pton reads up to a NUL: only what it may take is handed to it.
    for (char c : body)
        if (!isDigit(c) && !((c | 0x20) >= 'a' && (c | 0x20) <= 'f') && c != ':' && c != '.') return false;
    char buffer[INET6_ADDRSTRLEN];
    memcpy(buffer, body.data(), body.size());
    buffer[body.size()] = '\0';
    return inet_pton(AF_INET6, buffer, address) == 1;
}

bool validName(std::string_view s) {
    // 253 bytes is the longest DNS name in text form.
    if (s.empty() || s.size() > 253) return false;
    size_t start = 0;
    // The loop runs one step past the end, so the last label is closed and checked like the
    // others.
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i < s.size() && s[i] != '.') {
            char c = s[i];
            if (!isAlpha(c) && !isDigit(c) && c != '-' && c != '_') return false;
            continue;
        }
        std::string_view label = s.substr(start, i - start);
        // Empty labels are refused, so a leading dot, a trailing dot ("host.") and ".." all fail;
        // each label holds 1..63 bytes.
        if (label.empty() || label.size() > 63) return false;
        if (i == s.size() && std::all_of(label.begin(), label.end(), isDigit)) return false;
        start = i + 1;
    }
    return true;
}

}  // namespace

// The address is stored as given, so it must already be in network order; only the port is swapped
// with htons.
Endpoint Endpoint::ipv4(uint32_t address, uint16_t port) {
    Endpoint e;
    auto *a = reinterpret_cast<sockaddr_in *>(&e.storage);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = address;
    a->sin_port = htons(port);
    return e;
}

Endpoint Endpoint::ipv6(const in6_addr &address, uint16_t port, uint32_t scope) {
    Endpoint e;
    auto *a = reinterpret_cast<sockaddr_in6 *>(&e.storage);
    a->sin6_family = AF_INET6;
    a->sin6_addr = address;
    a->sin6_port = htons(port);
    a->sin6_scope_id = scope;
    return e;
}

// Only AF_INET and AF_INET6 are copied, and only when length covers that family's structure; null,
// other families and short lengths give the empty endpoint.
Endpoint Endpoint::of(const sockaddr *address, socklen_t length) {
    Endpoint e;
    if (address == nullptr) return e;
    if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in)))
        memcpy(&e.storage, address, sizeof(sockaddr_in));
    else if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6)))
        memcpy(&e.storage, address, sizeof(sockaddr_in6));
    return e;
}

// IPv4 is tried first. IPv6 then follows, and its zone becomes the scope id: "fe80::1%2" gives
// scope 2, and "fe80::1%eth0" gives eth0's index.
Endpoint Endpoint::literal(std::string_view host, uint16_t port) {
    if (std::optional<uint32_t> quad = kx::parseIpv4(host)) return ipv4(*quad, port);
    in6_addr address;
    std::string_view zone;
    if (!parseIpv6(host, &address, &zone)) return {};
    uint32_t scope = 0;
    if (!zone.empty()) {
        if (std::all_of(zone.begin(), zone.end(), isDigit)) {
            unsigned long n = strtoul(std::string(zone).c_str(), nullptr, 10);
            // Index 0 is not an interface, and values beyond 32 bits would not fit sin6_scope_id,
            // so both give the empty endpoint.
            if (n == 0 || n > std::numeric_limits<uint32_t>::max()) return {};
            scope = static_cast<uint32_t>(n);
        } else if ((scope = if_nametoindex(std::string(zone).c_str())) == 0) {
            return {};  // no such interface here
        }
    }
    return ipv6(address, port, scope);
}

// Returns the port in host order, and 0 for an empty endpoint; setPort below leaves an empty
// endpoint alone.
uint16_t Endpoint::port() const {
    if (isIpv4()) return ntohs(reinterpret_cast<const sockaddr_in *>(&storage)->sin_port);
    if (isIpv6()) return ntohs(reinterpret_cast<const sockaddr_in6 *>(&storage)->sin6_port);
    return 0;
}

void Endpoint::setPort(uint16_t port) {
    if (isIpv4()) reinterpret_cast<sockaddr_in *>(&storage)->sin_port = htons(port);
    else if (isIpv6()) reinterpret_cast<sockaddr_in6 *>(&storage)->sin6_port = htons(port);
}

socklen_t Endpoint::length() const {
    if (isIpv4()) return sizeof(sockaddr_in);
    if (isIpv6()) return sizeof(sockaddr_in6);
    return 0;
}

bool Endpoint::toIpv4(uint32_t *ipv4) const {
    if (isIpv4()) {
        *ipv4 = reinterpret_cast<const sockaddr_in *>(&storage)->sin_addr.s_addr;
        return true;
    }
    if (!isIpv6()) return false;
    const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(&storage)->sin6_addr;
    if (!IN6_IS_ADDR_V4MAPPED(&a)) return false;
    memcpy(ipv4, a.s6_addr + 12, 4);
    return true;
}

// A mapped IPv6 endpoint becomes a plain IPv4 one with the same port; its scope id is dropped.
Endpoint Endpoint::unmapped() const {
    uint32_t v4;
    if (isIpv6() && toIpv4(&v4)) return ipv4(v4, port());
    return *this;
}

bool Endpoint::unspecified() const {
    if (isIpv4()) return reinterpret_cast<const sockaddr_in *>(&storage)->sin_addr.s_addr == 0;
    if (isIpv6()) {
        const in6_addr &a = reinterpret_cast<const sockaddr_in6 *>(&storage)->sin6_addr;
        return IN6_IS_ADDR_UNSPECIFIED(&a);
    }
    return false;
}

std::string Endpoint::host() const {
    // The buffer holds the address, '%', an interface name and the NUL.
    char text[INET6_ADDRSTRLEN + IF_NAMESIZE + 2] = "";
    if (isIpv4()) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(&storage)->sin_addr, text, sizeof text);
        return text;
    }
    if (!isIpv6()) return {};
    const auto *a = reinterpret_cast<const sockaddr_in6 *>(&storage);
    inet_ntop(AF_INET6, &a->sin6_addr, text, INET6_ADDRSTRLEN);
    std::string out = text;
    if (a->sin6_scope_id != 0) {
        char name[IF_NAMESIZE];
        out += '%';
        // The scope prints as the interface name when the index still names one, else as the
        // number, e.g. "fe80::1%eth0" or "fe80::1%7".
        out += if_indextoname(a->sin6_scope_id, name) != nullptr ? std::string(name) : std::to_string(a->sin6_scope_id);
    }
    return out;
}

std::string Endpoint::text() const {
    // An empty endpoint gives "", not ":0".
    if (empty()) return {};
    return hostPortText(host(), port());
}

// Orders by family, then address bytes, then port. Addresses are in network order, so memcmp sorts
// them numerically. For IPv6 with equal address and port, the scope id decides last. The result is
// always -1, 0 or 1.
int Endpoint::compare(const Endpoint &other) const {
    if (family() != other.family()) return family() < other.family() ? -1 : 1;
    int c = 0;
    if (isIpv4()) {
        const auto *a = reinterpret_cast<const sockaddr_in *>(&storage);
        const auto *b = reinterpret_cast<const sockaddr_in *>(&other.storage);
        c = memcmp(&a->sin_addr, &b->sin_addr, sizeof a->sin_addr);
    } else if (isIpv6()) {
        const auto *a = reinterpret_cast<const sockaddr_in6 *>(&storage);
        const auto *b = reinterpret_cast<const sockaddr_in6 *>(&other.storage);
        c = memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr);
        if (c == 0 && port() == other.port() && a->sin6_scope_id != b->sin6_scope_id)
            return a->sin6_scope_id < b->sin6_scope_id ? -1 : 1;
    }
    if (c != 0) return c < 0 ? -1 : 1;
    if (port() != other.port()) return port() < other.port() ? -1 : 1;
    return 0;
}

std::string hostPortText(std::string_view host, uint16_t port) {
    std::string out;
    // Any ':' marks IPv6, which is bracketed so the port stays separable: ("::1", 554) gives
    // "[::1]:554".
    bool v6 = host.find(':') != std::string_view::npos;
    // Eight covers the two brackets, the colon and up to five port digits.
    out.reserve(host.size() + 8);
    if (v6) out += '[';
    out.append(host);
    if (v6) out += ']';
    out += ':';
    out += std::to_string(port);
    return out;
}

// ---- host and port texts ----

bool splitHostPort(std::string_view text, std::string_view *host, std::string_view *port, bool *hasPort) {
    // "[::1]:554" gives the host "[::1]" (brackets kept) and the port "554". After ']' only the
    // end or ':' may follow.
    size_t end;
    if (!text.empty() && text.front() == '[') {
        size_t close = text.find(']');
        if (close == std::string_view::npos) return false;
        end = close + 1;
        if (end < text.size() && text[end] != ':') return false;
    } else {
        // Without brackets the first ':' splits, so a bare "::1:554" has an empty host and is
        // refused below.
        end = std::min(text.find(':'), text.size());
    }
    if (end == 0) return false;
    *host = text.substr(0, end);
    *hasPort = end < text.size();
    *port = *hasPort ? text.substr(end + 1) : std::string_view();
    return true;
}

std::optional<HostPort> parseHost(std::string_view text, bool bare) {
    HostPort out;
    // Brackets count only around the whole text. The stored IPv6 host is the inner text, zone
    // included.
    bool bracketed = text.size() >= 2 && text.front() == '[' && text.back() == ']';
    std::string_view inner = bracketed ? text.substr(1, text.size() - 2) : text;
    in6_addr address;
    std::string_view zone;
    // An unbracketed IPv6 text is accepted only when bare is true, since otherwise its colons
    // would read as a port separator.
    if ((bracketed || bare) && parseIpv6(inner, &address, &zone)) {
        out.host = std::string(inner);
        out.kind = HostKind::ipv6;
        return out;
    }
    if (bracketed) return std::nullopt;
    if (kx::parseIpv4(text)) {
        out.host = std::string(text);
        out.kind = HostKind::ipv4;
        return out;
    }
    // A name leaves kind at its default; only validName's rules apply to it.
    if (!validName(text)) return std::nullopt;
    out.host = std::string(text);
    return out;
}

std::optional<HostPort> parseHostPort(std::string_view text, uint16_t defaultPort) {
    std::string_view host, port;
    bool hasPort = false;
    if (!splitHostPort(text, &host, &port, &hasPort)) return std::nullopt;
    std::optional<HostPort> out = parseHost(host);
    if (!out) return std::nullopt;
    out->port = defaultPort;
    out->hasPort = hasPort;
    if (hasPort) {
        // At most five digits, so value cannot overflow before the check: "cam:99999" reaches
        // 99999 and is refused, while "cam:0" is accepted.
        if (port.empty() || port.size() > 5) return std::nullopt;
        uint32_t value = 0;
        for (char c : port) {
            if (!isDigit(c)) return std::nullopt;
            value = value * 10 + static_cast<uint32_t>(c - '0');
        }
        if (value > 65535) return std::nullopt;
        out->port = static_cast<uint16_t>(value);
    }
    return out;
}

// ---- resolution ----

namespace {

constexpr size_t kMaxThreads = 4;    // lookups at once
constexpr size_t kMaxCached = 256;   // hosts the cache keeps

// Seconds on the steady clock, so deadlines and cache expiry ignore changes to the wall clock.
double clockNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Cache and job key: "Cam.Local" and "cam.local" share one lookup and one cache entry.
std::string lowered(std::string_view host) {
    std::string out(host);
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// No service is asked, so the ports come out as zero; answer() sets the caller's port. SOCK_STREAM
// keeps getaddrinfo from listing each address once per socket type, and the std::find skips any
// address still repeated.
int systemLookup(const char *host, std::vector<Endpoint> *addresses, std::string *error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *list = nullptr;
    int rc = getaddrinfo(host, nullptr, &hints, &list);
    if (rc != 0) {
        *error = rc == EAI_SYSTEM ? kx::errtext(errno) : gai_strerror(rc);
        return rc;
    }
    for (addrinfo *p = list; p != nullptr; p = p->ai_next) {
        Endpoint e = Endpoint::of(p->ai_addr, p->ai_addrlen);
        if (!e.empty() && std::find(addresses->begin(), addresses->end(), e) == addresses->end())
            addresses->push_back(e);
    }
    freeaddrinfo(list);
    // A success with no usable IPv4 or IPv6 entry counts as a failure, so the caller always gets
    // addresses or an error.
    if (addresses->empty()) {
        *error = "no address";
        return EAI_NODATA;
    }
    return 0;
}

}  // namespace

namespace detail {

struct Core;

// One caller's request. It holds the Core so the lock outlives the resolver object. state goes
// from waiting to answered (answer) or withdrawn (cancel), never back.
struct Ask {
    std::shared_ptr<Core> core;  // its lock guards the fields below
    // Not owned: the caller keeps the mailbox alive while the ask can still be answered.
    Mailbox *mailbox = nullptr;
    Event event;
    uint16_t port = 0;
    // deadline is absolute clockNow seconds; timeout is kept only for the text of a timeout
    // answer.
    double deadline = 0.0;
    double timeout = 0.0;
    enum State : uint8_t { waiting, answered, withdrawn } state = waiting;
    Resolution result;
};

// What the resolver's threads share. Kept alive by each of them, so that a thread still in
// getaddrinfo when the process ends finds it.
struct Core {
    struct Cached {
        std::vector<Endpoint> addresses;
        std::string error;
        // Absolute expiry time. Failures are cached too, with their error, for failureTime.
        double until = 0.0;
    };
    struct Job {
        // Every ask waiting for one host. running is set once a worker has taken the host, so a
        // second queue entry for it is skipped.
        std::vector<std::shared_ptr<Ask>> asks;
        bool running = false;
    };

    std::mutex mutex;
    std::condition_variable work;   // a host was queued, or the resolver stops
    std::condition_variable timer;  // an ask with a deadline came, or the resolver stops
    bool stopping = false;
    std::deque<std::string> queue;  // hosts waiting for a thread
    std::unordered_map<std::string, Job> jobs;
    std::unordered_map<std::string, Cached> cache;
    // Indexed by the worker's index. The destructor detaches the workers marked here and joins the
    // rest.
    std::vector<bool> inLookup;  // per helper thread: inside the lookup now
    // serve() starts a new worker only when this is zero.
    size_t idle = 0;             // helper threads waiting for work
    bool timerRunning = false;
    ResolverStats stats;
    testing::LookupFn lookup = nullptr;
    // Seconds an answer or a failure stays cached; zero or less keeps nothing.
    double answerTime = 30.0, failureTime = 5.0;

    // Under the lock: fills the ask's answer and posts its event.
    void answer(Ask &a, const std::vector<Endpoint> &addresses, const std::string &error) {
        a.result.endpoints = addresses;
        // The port is set here because lookups and the cache are per host, so each ask can carry
        // its own port.
        for (Endpoint &e : a.result.endpoints) e.setPort(a.port);
        // The error is empty exactly when endpoints exist; without endpoints and without an error
        // text, "no address" is used.
        a.result.error = a.result.endpoints.empty() ? (error.empty() ? std::string("no address") : error) : "";
        a.state = Ask::answered;
        a.mailbox->post(a.event);
    }

    void remember(const std::string &host, const std::vector<Endpoint> &addresses, const std::string &error,
                  double now) {
        double keep = addresses.empty() ? failureTime : answerTime;
        if (keep <= 0) return;
        // At 256 hosts, adding a new host evicts the entry that expires first (it may be expired
        // already). A host already cached is overwritten in place, so nothing is evicted.
        if (cache.size() >= kMaxCached && cache.find(host) == cache.end()) {
            auto soonest = std::min_element(cache.begin(), cache.end(),
                                            [](const auto &a, const auto &b) { return a.second.until < b.second.until; });
            cache.erase(soonest);
        }
        cache[host] = Cached{addresses, error, now + keep};
    }
};

}  // namespace detail

namespace {

using detail::Ask;
using detail::Core;

void workerLoop(std::shared_ptr<Core> core, size_t index);
void timerLoop(std::shared_ptr<Core> core);

// The resolver of the process: its threads are joined when the process ends, except one still
// inside a lookup, which is left to finish on its own (it holds the shared state).
class Resolver {
public:
    // Built on first use and destroyed at process exit.
    static Resolver &instance() {
        static Resolver resolver;
        return resolver;
    }
    ~Resolver() {
        std::vector<std::thread> join, leave;
        {
            std::lock_guard<std::mutex> lock(core->mutex);
            // Set under the lock, so no waiting thread misses the wake-up. Idle workers then leave
            // their loop.
            core->stopping = true;
            core->work.notify_all();
            core->timer.notify_all();
            for (size_t i = 0; i < workers_.size(); ++i)
                (core->inLookup[i] ? leave : join).push_back(std::move(workers_[i]));
            workers_.clear();
        }
        for (std::thread &t : join) t.join();
        for (std::thread &t : leave) t.detach();
        if (timer_.joinable()) timer_.join();
    }

    // Under the lock: a thread for the queued host when none waits, up to the bound; the
    // timer thread when it does not run. False when no thread at all can serve the queue.
    bool serve() {
        try {
            if (!core->timerRunning) {
                timer_ = std::thread(timerLoop, core);
                core->timerRunning = true;
            }
            if (core->idle == 0 && workers_.size() < kMaxThreads) {
                // The slot is added before the thread starts, so its index is valid when the
                // worker first reads it. A failed start removes the slot again.
                core->inLookup.push_back(false);
                try {
                    workers_.emplace_back(workerLoop, core, workers_.size());
                } catch (...) {
                    core->inLookup.pop_back();
                    throw;
                }
                core->stats.threads = workers_.size();
            }
        } catch (...) {
            // Threads that run serve the queue in their turn.
        }
        // True when at least one worker and the timer exist, even if adding a thread failed just
        // now.
        return !workers_.empty() && core->timerRunning;
    }

    const std::shared_ptr<Core> core = std::make_shared<Core>();

private:
    Resolver() = default;
    std::vector<std::thread> workers_;
    std::thread timer_;
};

void nameThread(const char *name) { pthread_setname_np(pthread_self(), name); }

void workerLoop(std::shared_ptr<Core> core, size_t index) {
    nameThread("kxResolve");
    std::unique_lock<std::mutex> lock(core->mutex);
    // The lock is held throughout, except during the lookup itself.
    while (!core->stopping) {
        if (core->queue.empty()) {
            ++core->idle;
            core->work.wait(lock);
            // A spurious wake or a stolen host just loops back to recheck the queue.
            --core->idle;
            continue;
        }
        std::string host = std::move(core->queue.front());
        core->queue.pop_front();
        auto job = core->jobs.find(host);
        // Every ask of it ran out of time or was withdrawn, or another thread runs it already.
        if (job == core->jobs.end() || job->second.running) continue;
        job->second.running = true;
        core->inLookup[index] = true;
        ++core->stats.lookups;
        // The lookup function is copied under the lock, so setLookup during a lookup does not
        // affect it.
        testing::LookupFn fn = core->lookup;
        lock.unlock();
        std::vector<Endpoint> addresses;
        std::string error;
        int rc = -1;
        try {
            rc = fn != nullptr ? fn(host.c_str(), &addresses, &error) : systemLookup(host.c_str(), &addresses, &error);
        } catch (...) {
            error = "out of memory";
        }
        // A failed lookup never passes partial addresses on, and always carries an error.
        if (rc != 0) addresses.clear();
        if (rc != 0 && error.empty()) error = "no address";
        lock.lock();
        core->inLookup[index] = false;
        // At shutdown nothing is answered or cached, since the caller side may already be gone.
        if (core->stopping) break;
        // The result is cached even when every ask timed out or was withdrawn, so the next ask for
        // the host hits the cache.
        core->remember(host, addresses, error, clockNow());
        // Looked up again because the map may have changed while the lock was released.
        job = core->jobs.find(host);
        if (job == core->jobs.end()) continue;
        for (const std::shared_ptr<Ask> &a : job->second.asks) core->answer(*a, addresses, error);
        core->jobs.erase(job);
    }
}

// Each wake rescans every ask: expired ones are answered with a timeout, and the earliest
// remaining deadline sets the next sleep.
void timerLoop(std::shared_ptr<Core> core) {
    nameThread("kxResolveTimer");
    std::unique_lock<std::mutex> lock(core->mutex);
    while (!core->stopping) {
        const double now = clockNow();
        double next = std::numeric_limits<double>::infinity();
        for (auto job = core->jobs.begin(); job != core->jobs.end();) {
            auto &asks = job->second.asks;
            for (auto a = asks.begin(); a != asks.end();) {
                if ((*a)->deadline <= now) {
                    char text[64];
                    // The timeout prints with %g: a 2-second timeout gives "no answer within 2 s".
                    snprintf(text, sizeof text, "no answer within %g s", (*a)->timeout);
                    core->answer(**a, {}, text);
                    ++core->stats.timeouts;
                    a = asks.erase(a);
                } else {
                    next = std::min(next, (*a)->deadline);
                    ++a;
                }
            }
            // A host nobody waits for any more stays queued only while its lookup runs.
            if (asks.empty() && !job->second.running) job = core->jobs.erase(job);
            else ++job;
        }
        // With no deadlines pending, the timer sleeps until resolveAsync or the destructor
        // notifies it.
        if (next == std::numeric_limits<double>::infinity()) core->timer.wait(lock);
        else core->timer.wait_for(lock, std::chrono::duration<double>(next - now));
    }
}

// A fresh ask in the waiting state, not yet in any job.
std::shared_ptr<Ask> answeredAsk(std::shared_ptr<Core> core, Mailbox &mailbox, const Event &event, uint16_t port) {
    auto a = std::make_shared<Ask>();
    a->core = std::move(core);
    a->mailbox = &mailbox;
    a->event = event;
    a->port = port;
    return a;
}

}  // namespace

Lookup::Lookup() = default;
Lookup::~Lookup() { cancel(); }
Lookup::Lookup(Lookup &&other) noexcept : ask_(std::move(other.ask_)) {}
Lookup &Lookup::operator=(Lookup &&other) noexcept {
    if (this != &other) {
        // The ask held before is withdrawn first, so its answer is not left pending.
        cancel();
        ask_ = std::move(other.ask_);
    }
    return *this;
}

// False for an empty Lookup; true only while no answer has come and nothing was withdrawn.
bool Lookup::pending() const {
    if (!ask_) return false;
    std::lock_guard<std::mutex> lock(ask_->core->mutex);
    return ask_->state == Ask::waiting;
}

bool Lookup::answered() const {
    if (!ask_) return false;
    std::lock_guard<std::mutex> lock(ask_->core->mutex);
    return ask_->state == Ask::answered;
}

// The answer can be taken once. A second take gets no endpoints and "answer taken". Before the
// answer it gives "no answer yet", which resolveNow relies on.
Resolution Lookup::take() {
    Resolution out;
    if (!ask_) {
        out.error = "nothing asked";
        return out;
    }
    std::lock_guard<std::mutex> lock(ask_->core->mutex);
    if (ask_->state != Ask::answered) {
        out.error = "no answer yet";
        return out;
    }
    out = std::move(ask_->result);
    ask_->result = Resolution{{}, "answer taken"};
    return out;
}

// Only a waiting ask is withdrawn. The job keeps running for any other asks, and the timer erases
// it once no ask remains and no lookup runs.
void Lookup::cancel() {
    if (!ask_) return;
    {
        std::lock_guard<std::mutex> lock(ask_->core->mutex);
        if (ask_->state == Ask::waiting) {
            ask_->state = Ask::withdrawn;
            // The job may go on for others; this ask is out of it.
            for (auto &[host, job] : ask_->core->jobs) {
                auto &asks = job.asks;
                asks.erase(std::remove(asks.begin(), asks.end(), ask_), asks.end());
            }
        }
    }
    ask_.reset();
}

// Every outcome comes back through the mailbox. Parse errors, literals and cache hits are answered
// inside this call, the rest later by a worker or the timer.
Lookup resolveAsync(std::string_view host, uint16_t port, Mailbox &mailbox, const Event &event, double timeout) {
    Resolver &resolver = Resolver::instance();
    std::shared_ptr<Core> core = resolver.core;
    Lookup out;
    out.ask_ = answeredAsk(core, mailbox, event, port);
    Ask &a = *out.ask_;
    std::lock_guard<std::mutex> lock(core->mutex);
    // bare is true, so "fe80::1" needs no brackets here.
    std::optional<HostPort> parsed = parseHost(host, true);
    if (!parsed) {
        core->answer(a, {}, "not a host name");
        return out;
    }
    if (parsed->literal()) {
        Endpoint e = Endpoint::literal(parsed->host, port);
        // A literal needs no lookup. It yields no endpoint only when its zone does not resolve to
        // a scope, that is, an unknown interface name or index 0.
        core->answer(a, e.empty() ? std::vector<Endpoint>{} : std::vector<Endpoint>{e},
                     e.empty() ? "unknown interface" : "");
        return out;
    }
    const double now = clockNow();
    std::string key = lowered(parsed->host);
    auto cached = core->cache.find(key);
    if (cached != core->cache.end()) {
        if (now < cached->second.until) {
            ++core->stats.cacheHits;
            core->answer(a, cached->second.addresses, cached->second.error);
            return out;
        }
        // An expired entry is dropped so that a fresh lookup runs.
        core->cache.erase(cached);
    }
    if (core->stopping) {
        core->answer(a, {}, "the resolver stopped");
        return out;
    }
    // A timeout of zero or less means kResolveTimeout.
    a.timeout = timeout > 0 ? timeout : kResolveTimeout;
    a.deadline = now + a.timeout;
    try {
        // A host already being looked up gains one more ask. Only a new job is queued, so each
        // host has at most one lookup at a time.
        auto [job, fresh] = core->jobs.try_emplace(key);
        job->second.asks.push_back(out.ask_);
        if (fresh) core->queue.push_back(key);
    } catch (...) {
        core->answer(a, {}, "out of memory");
        return out;
    }
    if (!resolver.serve()) {
        core->jobs.erase(key);
        core->queue.erase(std::remove(core->queue.begin(), core->queue.end(), key), core->queue.end());
        core->answer(a, {}, "no resolver thread");
        return out;
    }
    // The timer is notified as well, so it takes the new deadline into its sleep.
    core->work.notify_one();
    core->timer.notify_one();
    return out;
}

namespace {
// posted covers a post that arrives before the wait begins, and spurious wakes.
struct Waiter {
    std::mutex mutex;
    std::condition_variable woken;
    bool posted = false;
};
// The function handed to the mailbox in resolveNow: it records the post and wakes the waiting
// thread.
void wakeWaiter(void *context) {
    auto *w = static_cast<Waiter *>(context);
    std::lock_guard<std::mutex> lock(w->mutex);
    w->posted = true;
    w->woken.notify_all();
}
}  // namespace

// The blocking form of resolveAsync. lookup is declared after box, so it is destroyed first; its
// withdrawal then keeps any later answer from reaching a mailbox that is gone.
Resolution resolveNow(std::string_view host, uint16_t port, double timeout) {
    if (timeout <= 0) timeout = kResolveTimeout;
    Waiter waiter;
    Mailbox box(wakeWaiter, &waiter);
    Lookup lookup = resolveAsync(host, port, box, Event{nullptr, 1, 0}, timeout);
    {
        // The resolver's own bound answers first; this one only guards against a lost post.
        std::unique_lock<std::mutex> lock(waiter.mutex);
        waiter.woken.wait_for(lock, std::chrono::duration<double>(timeout + 1.0), [&] { return waiter.posted; });
    }
    Resolution out = lookup.take();
    // If the answer has not come in time, the error matches the timer's: a timeout of 2 gives "no
    // answer within 2 s".
    if (!out.ok() && out.error == "no answer yet") {
        char text[64];
        snprintf(text, sizeof text, "no answer within %g s", timeout);
        out.error = text;
    }
    return out;
}

ResolverStats resolverStats() {
    std::shared_ptr<Core> core = Resolver::instance().core;
    std::lock_guard<std::mutex> lock(core->mutex);
    ResolverStats s = core->stats;
    // The size is read at this moment and may include entries that have expired but are not yet
    // removed.
    s.cached = core->cache.size();
    return s;
}

namespace testing {

// Applies to lookups that start afterwards; a running lookup keeps the function it copied.
void setLookup(LookupFn fn) {
    std::shared_ptr<Core> core = Resolver::instance().core;
    std::lock_guard<std::mutex> lock(core->mutex);
    core->lookup = fn;
}

// Applies to results remembered afterwards; entries already cached keep their expiry.
void setCacheTimes(double answers, double failures) {
    std::shared_ptr<Core> core = Resolver::instance().core;
    std::lock_guard<std::mutex> lock(core->mutex);
    core->answerTime = answers;
    core->failureTime = failures;
}

// Running lookups are unaffected and cache their results when they finish.
void clearCache() {
    std::shared_ptr<Core> core = Resolver::instance().core;
    std::lock_guard<std::mutex> lock(core->mutex);
    core->cache.clear();
}

}  // namespace testing

}  // namespace kx::net
