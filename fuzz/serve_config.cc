// Fuzzes kxserve's configuration loader: arbitrary bytes read as JSON, XML or EBML by their first
// byte. A refusal says why and leaves the settings alone; what is taken keeps the settings' rules,
// and the documents written of it in both forms read back to the same settings.
#include <stdint.h>
#include <stdio.h>

#include <set>
#include <string>

#include "fuzz/check.hpp"
#include "serve/access.hpp"
#include "serve/serve_config.hpp"

namespace sc = kx::serveconf;

static bool ranges(const std::vector<std::string> &texts) {
    kx::access::Cidr c;
    for (const std::string &t : texts)
        if (!kx::access::parseCidr(t, &c)) return false;
    return texts.size() <= 256;
}

static bool userNames(const std::vector<std::string> &texts) {
    for (const std::string &t : texts)
        if (t.empty() || t.find(':') != std::string::npos) return false;
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool quiet = [] { return freopen("/dev/null", "w", stdout) != nullptr; }();
    (void)quiet;
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    sc::Settings s{.clients = 3};
    std::string error;
    if (!sc::parse(bytes, &s, &error)) {
        kxfuzz::check(!error.empty(), "a refusal says why");
        kxfuzz::check(s == sc::Settings{.clients = 3}, "a refusal leaves the settings alone");
        return 0;
    }
    kxfuzz::check(s.clients >= 1 && s.clients <= 1048576 && s.clientsPerAddress <= 65535 && s.writeDelayMs <= 1000 &&
                      s.statsInterval <= 3600,
                  "numbers within their limits");
    kxfuzz::check(s.paths.size() <= 1024, "at most 1024 paths");
    std::set<std::string> names;
    int roots = 0;
    for (const sc::Path &p : s.paths) {
        kxfuzz::check(!p.name.empty() && p.name[0] == '/' && names.insert(p.name).second, "unique names from '/'");
        kxfuzz::check(p.fps >= 0.0 && p.fps <= 1000.0 && (p.source == "live" || p.fps == 0.0), "fps for live only");
        if (p.source == "root") {
            ++roots;
            kxfuzz::check(p.name == "/", "the root path is \"/\"");
        }
    }
    kxfuzz::check(roots <= 1, "one root path at most");
    kxfuzz::check(s.listenTls.empty() == s.tlsCert.empty() && s.listenTls.empty() == s.tlsKey.empty(),
                  "TLS files exactly with the RTSPS listener");
    kxfuzz::check(!s.realm.empty() && s.realm.find_first_of("\"\\") == std::string::npos && s.basic <= 1,
                  "realm and basic within their rules");
    std::set<std::string> users;
    for (const sc::User &u : s.users)
        kxfuzz::check(!u.name.empty() && u.name.find(':') == std::string::npos && !u.password.empty() &&
                          users.insert(u.name).second,
                      "unique user names without ':', passwords given");
    kxfuzz::check(s.users.size() <= 1024 && s.apiUsers.size() <= 1024 && userNames(s.apiUsers), "API users named");
    kxfuzz::check(ranges(s.allow) && ranges(s.deny), "door ranges parse");
    for (const sc::Path &p : s.paths)
        kxfuzz::check(ranges(p.allow) && ranges(p.deny) && userNames(p.read) && p.read.size() <= 256,
                      "path ranges parse, readers named");
    for (bool json : {false, true}) {
        sc::Settings back;
        kxfuzz::check(sc::parse(sc::document(s, json), &back, &error),
                      json ? "JSON written reads" : "XML written reads");
        kxfuzz::check(back == s, json ? "JSON reads back the same" : "XML reads back the same");
    }
    sc::Changes same = sc::compare(s, s);
    kxfuzz::check(same.unchanged.size() == s.paths.size() && same.added.empty() && same.removed.empty() &&
                      same.changed.empty() && same.globals.empty() && same.access.empty(),
                  "nothing changes against itself");
    if (!s.paths.empty()) {
        sc::Settings other = s;
        other.paths[0].read.push_back("*");
        sc::Changes access = sc::compare(s, other);
        kxfuzz::check(access.changed.empty() && access.access == std::vector<std::string>{s.paths[0].name},
                      "readers are no change of the source");
    }
    return 0;
}
