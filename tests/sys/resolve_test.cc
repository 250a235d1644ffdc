// Endpoints and host:port texts, and the resolver: real names (localhost, a name of
// /etc/hosts, a name that cannot exist), answers that reach the asker through its mailbox while
// it goes on, the time bound, the cache, shared and withdrawn asks (a stand-in lookup that
// waits until the test lets it answer).
// KX_THREADED: also runs under ThreadSanitizer (the resolver's threads against the asker).
#include "sys/resolve.hpp"

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/mailbox.hpp"
#include "tests/support/wait.hpp"

namespace {

using kx::net::Endpoint;
using kx::net::HostKind;
using kx::net::Resolution;

// ---- texts ----

TEST(HostPort, ParsesHostsPortsAndBrackets) {
    // Fields after ok have defaults, so a failing case lists only its text and false. Its host,
    // kind and port are never compared, because the loop moves past it.
    struct Case {
        const char *text;
        bool ok;
        const char *host = "";
        HostKind kind = HostKind::name;
        uint16_t port = 0;
        bool hasPort = false;
    } cases[] = {
        {"localhost", true, "localhost", HostKind::name, 554, false},
        {"Cam-1.example_net.org:8554", true, "Cam-1.example_net.org", HostKind::name, 8554, true},
        {"127.0.0.1:0", true, "127.0.0.1", HostKind::ipv4, 0, true},
        {"10.0.0.7", true, "10.0.0.7", HostKind::ipv4, 554, false},
        {"[::1]:8554", true, "::1", HostKind::ipv6, 8554, true},
        {"[::]", true, "::", HostKind::ipv6, 554, false},
        {"[::ffff:1.2.3.4]:65535", true, "::ffff:1.2.3.4", HostKind::ipv6, 65535, true},
        {"[fe80::1%lo]:1", true, "fe80::1%lo", HostKind::ipv6, 1, true},
        {"", false},
        {":554", false},
        {"host:", false},
        {"host:65536", false},
        {"host:12a", false},
        {"host:+1", false},
        {"::1", false},        // an IPv6 address needs its brackets beside a port
        {"::1:554", false},
        {"[::1", false},
        {"[::1]x", false},
        {"[::1]:", false},
        {"[1.2.3.4]", false},  // brackets hold IPv6 only
        {"[::g]", false},
        {"[fe80::1%]", false},
        {"[fe80::1%a b]", false},
        {"1.2.3", false},      // numbers that are no dotted quad are no name either
        {"1.2.3.256", false},
        {"a..b", false},
        {".a", false},
        {"bad host", false},
        {"host/x", false},
    };
    // Every text is parsed with 554 as the default port. Where hasPort is false, the expected port
    // is that default, so "localhost" yields port 554.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<kx::net::HostPort> got = kx::net::parseHostPort(c.text, 554);
        // ASSERT rather than EXPECT, so that a missing result is never dereferenced below.
        ASSERT_EQ(got.has_value(), c.ok);
        if (!c.ok) continue;
        EXPECT_EQ(got->host, c.host);
        EXPECT_EQ(got->kind, c.kind);
        EXPECT_EQ(got->port, c.port);
        EXPECT_EQ(got->hasPort, c.hasPort);
    }
    // inet_pton stops at a NUL: "[::" and a NUL is no address.
    EXPECT_FALSE(kx::net::parseHostPort(std::string_view("[::\0]:1", 7), 0));
}

// A label may hold at most 63 characters and a whole name at most 253. Three 63-character labels,
// three dots and 61 more characters make exactly 253, and one more character crosses the bound.
TEST(HostPort, NameLengthsAreBounded) {
    const std::string label63(63, 'a'), label64(64, 'a');
    std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    ASSERT_EQ(name253.size(), 253u);
    EXPECT_TRUE(kx::net::parseHostPort(label63 + ":1", 0));
    EXPECT_FALSE(kx::net::parseHostPort(label64 + ":1", 0));
    EXPECT_TRUE(kx::net::parseHostPort(name253, 0));
    EXPECT_FALSE(kx::net::parseHostPort(name253 + "b", 0));
    // A bare IPv6 address is a host only where no port can follow it.
    EXPECT_TRUE(kx::net::parseHost("::1", true));
    // Without the second argument, the same bare address is refused.
    EXPECT_FALSE(kx::net::parseHost("::1"));
}

TEST(Endpoint, TextFormsMappedAddressesAndOrder) {
    const Endpoint v4 = Endpoint::ipv4(htonl(0x01020304), 554);
    EXPECT_EQ(v4.text(), "1.2.3.4:554");
    EXPECT_EQ(Endpoint::literal("::1", 554).text(), "[::1]:554");
    // literal accepts only numeric addresses. The dotted quad equals the endpoint built from the
    // number, while a name such as localhost gives an empty endpoint.
    EXPECT_EQ(Endpoint::literal("1.2.3.4", 554), v4);
    EXPECT_TRUE(Endpoint::literal("localhost", 1).empty());
    EXPECT_TRUE(Endpoint().text().empty());

    const Endpoint mapped = Endpoint::literal("::ffff:10.0.0.7", 9);
    ASSERT_TRUE(mapped.isIpv6());
    uint32_t ip = 0;
    ASSERT_TRUE(mapped.toIpv4(&ip));
    EXPECT_EQ(ip, htonl(0x0A000007));
    EXPECT_EQ(mapped.unmapped(), Endpoint::ipv4(htonl(0x0A000007), 9));
    EXPECT_EQ(mapped.unmapped().text(), "10.0.0.7:9");
    EXPECT_FALSE(Endpoint::literal("::1", 9).toIpv4(&ip));
    EXPECT_EQ(Endpoint::literal("::1", 9).unmapped(), Endpoint::literal("::1", 9));

    EXPECT_TRUE(Endpoint::literal("::", 0).unspecified());
    EXPECT_TRUE(Endpoint::literal("0.0.0.0", 0).unspecified());
    EXPECT_FALSE(Endpoint::literal("::1", 0).unspecified());

    EXPECT_LT(Endpoint::literal("10.0.0.1", 80), Endpoint::literal("10.0.0.2", 1));
    EXPECT_LT(Endpoint::literal("10.0.0.1", 80), Endpoint::literal("10.0.0.1", 81));
    EXPECT_NE(Endpoint::literal("::1", 80), Endpoint::literal("::1", 81));
    EXPECT_EQ(kx::net::hostPortText("cam", 554), "cam:554");
    // A host with colons gets brackets, so the port separator stays unambiguous, the zone
    // included.
    EXPECT_EQ(kx::net::hostPortText("fe80::1%lo", 1), "[fe80::1%lo]:1");
}

// ---- real names ----

bool loopback(const Endpoint &e) {
    // IPv4 endpoints, mapped ones included, count as loopback when their first octet is 127, as in
    // 127.0.1.1. Otherwise only ::1 qualifies, and it is compared with the same port because
    // equality includes the port.
    uint32_t ip = 0;
    if (e.toIpv4(&ip)) return (ntohl(ip) >> 24) == 127;
    return e == Endpoint::literal("::1", e.port());
}

TEST(Resolve, LocalhostIsLoopback) {
    // resolveNow blocks until an answer arrives. Each returned address must carry the asked port,
    // 8554 here.
    Resolution r = kx::net::resolveNow("localhost", 8554);
    ASSERT_TRUE(r.ok()) << r.error;
    for (const Endpoint &e : r.endpoints) {
        EXPECT_TRUE(loopback(e)) << e.text();
        EXPECT_EQ(e.port(), 8554);
    }
}

// A name /etc/hosts gives, with every address the file lists for it.
struct HostsEntry {
    std::string name;
    std::set<std::string> addresses;
};

// Makes two passes. The first keeps each line's address and names, skipping lines whose first word
// is no numeric address. The second picks the first name parseHost accepts and collects every
// address any line lists for it, because a name may appear on several lines.
HostsEntry firstHostsName() {
    std::ifstream f("/etc/hosts");
    std::string line;
    std::vector<std::pair<std::string, std::vector<std::string>>> lines;
    while (std::getline(f, line)) {
        // Everything from # onwards is a comment. When there is no #, find gives npos and the
        // whole line stays.
        line = line.substr(0, line.find('#'));
        std::istringstream words(line);
        std::string address, name;
        std::vector<std::string> names;
        if (!(words >> address) || Endpoint::literal(address, 0).empty()) continue;
        while (words >> name) names.push_back(name);
        if (!names.empty()) lines.push_back({address, names});
    }
    HostsEntry out;
    for (const auto &[address, names] : lines)
        for (const std::string &name : names)
            if (out.name.empty() && kx::net::parseHost(name)) out.name = name;
    for (const auto &[address, names] : lines)
        for (const std::string &name : names)
            if (name == out.name) out.addresses.insert(Endpoint::literal(address, 0).host());
    return out;
}

TEST(Resolve, NameFromTheHostsFile) {
    HostsEntry entry = firstHostsName();
    if (entry.name.empty()) GTEST_SKIP() << "/etc/hosts names no host";
    Resolution r = kx::net::resolveNow(entry.name, 80);
    ASSERT_TRUE(r.ok()) << entry.name << ": " << r.error;
    bool listed = false;
    // The resolver may answer with a different set than the file lists, so one listed address is
    // enough.
    for (const Endpoint &e : r.endpoints) listed = listed || entry.addresses.count(e.host()) > 0;
    EXPECT_TRUE(listed) << entry.name << " resolved to " << r.endpoints.front().text();
}

TEST(Resolve, NameThatCannotExistFailsWithinTheBound) {
    const auto start = std::chrono::steady_clock::now();
    // The third argument bounds the wait in seconds. The check allows 4.5 seconds, which leaves
    // 1.5 seconds of slack over the bound for threads and scheduling.
    Resolution r = kx::net::resolveNow("name.invalid", 554, 3.0);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(r.error.empty());
    EXPECT_LT(took, 4.5);
}

TEST(Resolve, LiteralsAndNonNamesAreAnsweredAtOnce) {
    // A bare ::1 is accepted here, unlike in parseHostPort, because the port is passed separately.
    Resolution v6 = kx::net::resolveNow("::1", 9);
    ASSERT_TRUE(v6.ok());
    EXPECT_EQ(v6.endpoints.front().text(), "[::1]:9");
    Resolution v4 = kx::net::resolveNow("127.0.0.2", 9);
    ASSERT_TRUE(v4.ok());
    EXPECT_EQ(v4.endpoints.front().text(), "127.0.0.2:9");
    // Texts that parseHost rejects, such as one with a space or the non-quad 1.2.3, fail.
    EXPECT_FALSE(kx::net::resolveNow("bad host", 9).ok());
    EXPECT_FALSE(kx::net::resolveNow("1.2.3", 9).ok());
}

// ---- a lookup the test controls ----

// Answers "192.0.2.1" and "2001:db8::1" for any name but "fails.test", once the test lets it.
struct Stand {
    // mutex guards every field; changed is signalled both when a call arrives and when open
    // changes.
    std::mutex mutex;
    std::condition_variable changed;
    bool open = true;
    // Counts entries into standLookup, including calls still blocked on the gate.
    int calls = 0;
};
// A global, because standLookup is handed over as a plain function and can reach its state only
// this way.
Stand stand;

// Counts the call and notifies first, so a test can see that the lookup has started. It then
// blocks until open is set or 20 seconds pass. It fails with an error for fails.test; otherwise it
// returns two addresses with port 0, which the resolver must replace with the asked port.
int standLookup(const char *host, std::vector<Endpoint> *addresses, std::string *error) {
    std::unique_lock<std::mutex> lock(stand.mutex);
    ++stand.calls;
    stand.changed.notify_all();
    // wait_for with a predicate returns on time-out too, so a gate left shut delays an answer but
    // never blocks for ever.
    stand.changed.wait_for(lock, std::chrono::seconds(20), [] { return stand.open; });
    if (std::string(host) == "fails.test") {
        *error = "no such name";
        return 1;
    }
    addresses->push_back(Endpoint::literal("192.0.2.1", 0));
    addresses->push_back(Endpoint::literal("2001:db8::1", 0));
    return 0;
}

int standCalls() {
    std::lock_guard<std::mutex> lock(stand.mutex);
    return stand.calls;
}

// notify_all releases every lookup blocked in standLookup at once.
void setOpen(bool open) {
    std::lock_guard<std::mutex> lock(stand.mutex);
    stand.open = open;
    stand.changed.notify_all();
}

// A mailbox whose wake-ups are counted, as a service thread's would wake it.
struct Box {
    std::atomic<int> wakes{0};
    // The mailbox calls back with this Box as its context, and the callback counts wakes. wakes is
    // declared first, so it is initialised before the mailbox that may call it.
    kx::Mailbox mailbox{[](void *c) { static_cast<Box *>(c)->wakes.fetch_add(1); }, this};
    std::vector<kx::Event> take() {
        std::vector<kx::Event> out;
        mailbox.take(out);
        return out;
    }
};

class ResolveStand : public ::testing::Test {
protected:
    // Starts every test from an open gate, zero calls, an empty cache and fixed cache times, with
    // lookups routed to standLookup.
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lock(stand.mutex);
            stand.calls = 0;
            stand.open = true;
        }
        kx::net::testing::clearCache();
        kx::net::testing::setCacheTimes(30.0, 5.0);
        kx::net::testing::setLookup(standLookup);
    }
    void TearDown() override {
        // Each test waits for the answers of its lookups, so none is left inside the stand.
        setOpen(true);
        kx::net::testing::setLookup(nullptr);
        kx::net::testing::setCacheTimes(30.0, 5.0);
        kx::net::testing::clearCache();
    }
};

TEST_F(ResolveStand, AnswerReachesTheAskerThroughItsMailboxWhileItGoesOn) {
    setOpen(false);
    Box box;
    int token = 0;
    // The last argument is the event posted on completion. Its source, kind and value (&token, 7
    // and 42) come back unchanged below.
    kx::net::Lookup lookup = kx::net::resolveAsync("cam.test", 8554, box.mailbox, {&token, 7, 42});
    // The asker is back at once, with nothing posted while the lookup runs.
    ASSERT_TRUE(kxtest::eventually([] { return standCalls() == 1; }));
    EXPECT_TRUE(lookup.pending());
    EXPECT_EQ(box.mailbox.waiting(), 0u);
    EXPECT_EQ(box.wakes.load(), 0);

    setOpen(true);
    // Opening the gate lets the lookup finish: it posts exactly one event and wakes the mailbox
    // exactly once.
    ASSERT_TRUE(kxtest::eventually([&] { return box.mailbox.waiting() == 1; }));
    EXPECT_EQ(box.wakes.load(), 1);
    std::vector<kx::Event> events = box.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].source, &token);
    EXPECT_EQ(events[0].kind, 7u);
    EXPECT_EQ(events[0].value, 42u);
    EXPECT_FALSE(lookup.pending());
    Resolution r = lookup.take();
    // Both addresses come back in the lookup's order, each given the asked port 8554.
    ASSERT_EQ(r.endpoints.size(), 2u) << r.error;
    EXPECT_EQ(r.endpoints[0].text(), "192.0.2.1:8554");
    EXPECT_EQ(r.endpoints[1].text(), "[2001:db8::1]:8554");
}

TEST_F(ResolveStand, SlowLookupGivesUpAtTheBoundAndItsLateAnswerOnlyFillsTheCache) {
    setOpen(false);
    Box box;
    // The trailing 0.2 is the bound in seconds. With the gate shut, the single event that arrives
    // is the time-out's.
    kx::net::Lookup lookup = kx::net::resolveAsync("slow.test", 554, box.mailbox, {nullptr, 1, 0}, 0.2);
    ASSERT_TRUE(kxtest::eventually([&] { return box.mailbox.waiting() == 1; }));
    EXPECT_EQ(box.take().size(), 1u);
    Resolution r = lookup.take();
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error.find("no answer within 0.2 s"), std::string::npos) << r.error;
    EXPECT_GE(kx::net::resolverStats().timeouts, 1u);

    // The late answer posts nothing more; the next asker finds it cached.
    setOpen(true);
    // cached reaching 1 shows that the late answer was stored. The empty box shows that it posted
    // nothing more.
    ASSERT_TRUE(kxtest::eventually([] { return kx::net::resolverStats().cached == 1; }));
    EXPECT_EQ(box.mailbox.waiting(), 0u);
    // Port 1 differs from the first ask, yet the call count stays 1: the cache serves the name
    // whatever the port.
    Resolution again = kx::net::resolveNow("slow.test", 1);
    ASSERT_TRUE(again.ok()) << again.error;
    EXPECT_EQ(standCalls(), 1);
}

TEST_F(ResolveStand, CacheKeepsAnswersAndFailuresForTheirTime) {
    // A baseline, because only the increase in hits is checked.
    const uint64_t hits = kx::net::resolverStats().cacheHits;
    ASSERT_TRUE(kx::net::resolveNow("Cached.Test", 1).ok());
    ASSERT_TRUE(kx::net::resolveNow("cached.test", 2).ok());  // names are alike in any case
    EXPECT_FALSE(kx::net::resolveNow("fails.test", 1).ok());
    Resolution failed = kx::net::resolveNow("fails.test", 1);
    EXPECT_EQ(failed.error, "no such name");
    // Two calls, one for cached.test in either case and one for fails.test. Each second ask was a
    // cache hit, hence hits + 2, and the cached failure keeps its error text.
    EXPECT_EQ(standCalls(), 2);
    EXPECT_EQ(kx::net::resolverStats().cacheHits, hits + 2);

    // Kept for no time, every ask looks up again.
    kx::net::testing::setCacheTimes(0.0, 0.0);
    kx::net::testing::clearCache();
    ASSERT_TRUE(kx::net::resolveNow("cached.test", 1).ok());
    ASSERT_TRUE(kx::net::resolveNow("cached.test", 1).ok());
    // 2 earlier calls plus 2 now make 4, because nothing is kept.
    EXPECT_EQ(standCalls(), 4);
}

TEST_F(ResolveStand, AsksForOneNameShareALookupAndAWithdrawnOneGetsNothing) {
    setOpen(false);
    Box first, second, third;
    // Three asks for one name, differing in case and port, each with its own mailbox.
    kx::net::Lookup a = kx::net::resolveAsync("shared.test", 1, first.mailbox, {nullptr, 1, 0});
    kx::net::Lookup b = kx::net::resolveAsync("SHARED.test", 2, second.mailbox, {nullptr, 1, 0});
    kx::net::Lookup c = kx::net::resolveAsync("shared.test", 3, third.mailbox, {nullptr, 1, 0});
    // Exactly one call for three asks: asks for the same name in any case join a single lookup.
    ASSERT_TRUE(kxtest::eventually([] { return standCalls() == 1; }));
    // Withdrawn while the shared lookup is still blocked, so its mailbox must stay empty after the
    // answer.
    c.cancel();
    EXPECT_FALSE(c.pending());
    setOpen(true);
    ASSERT_TRUE(kxtest::eventually([&] { return first.mailbox.waiting() == 1 && second.mailbox.waiting() == 1; }));
    // Each sharer gets the answer with its own port.
    EXPECT_EQ(a.take().endpoints.at(0).port(), 1);
    EXPECT_EQ(b.take().endpoints.at(0).port(), 2);
    EXPECT_EQ(standCalls(), 1);
    EXPECT_EQ(third.mailbox.waiting(), 0u);
    EXPECT_FALSE(c.take().ok());
}

}  // namespace
