// Fuzzes what a request brings to the guard: its path (made canonical) and its URI and
// Authorization value, against a policy with a guarded path, path address rules and the
// API's table. The first byte picks the address and the method, then a NUL splits the path
// from the authorization.
#include <arpa/inet.h>
#include <stdint.h>

#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "serve/access.hpp"

using namespace kx::access;
using kxfuzz::check;

namespace {

const char kPassword[] = "s3cret";

Policy makePolicy() {
    Policy p;
    p.allowBasic = true;
    p.users.setPassword("admin", kPassword);
    p.streams.grant("/cam", "admin", kRead);
    p.api.grant("/", "admin", kApi);
    AddressRules lan;
    parseCidr("127.0.0.0/8", &lan.allow.emplace_back());
    parseCidr("127.0.0.3", &lan.deny.emplace_back());
    p.pathRules.emplace_back("/lan", lan);
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const Policy policy = makePolicy();
    static Guard guard;
    if (size < 1) return 0;
    const uint8_t pick = data[0];
    std::string_view rest(reinterpret_cast<const char *>(data + 1), size - 1);
    const size_t nul = rest.find('\0');
    std::string_view raw = rest.substr(0, nul);
    const std::string authorization(nul == std::string_view::npos ? std::string_view() : rest.substr(nul + 1));

    std::string path;
    if (canonicalPath(raw, &path)) {
        check(!path.empty() && path.front() == '/', "a canonical path without its '/'");
        check(path.find("//") == std::string::npos, "an empty segment left");
        check(path == "/" || path.back() != '/', "a trailing '/' left");
        check(path.find("/./") == std::string::npos && path.find("/../") == std::string::npos &&
                  (path.size() < 3 || path.compare(path.size() - 3, 3, "/..") != 0),
              "a dot segment left");
        // Escapes are decoded once, as the services that resolve paths decode them: "%2541"
        // is "%41", and "%0%30" is "%00", which a second decoding would refuse. Only paths
        // without '%' must come back as they went.
        std::string again;
        if (path.find('%') == std::string::npos)
            check(canonicalPath(path, &again) && again == path, "not idempotent");
        check(covers(path, path) && covers("/", path), "a path that does not cover itself");
    } else {
        path = "/";
    }

    Ask ask;
    ask.method = pick & 1 ? "DESCRIBE" : "GET";
    ask.uri = raw;
    ask.path = path;
    ask.right = pick & 2 ? kApi : kRead;
    ask.api = (pick & 2) != 0;
    ask.secure = (pick & 4) != 0;
    ask.authorization = pick & 8 ? &authorization : nullptr;
    in_addr a{};
    inet_pton(AF_INET, pick & 16 ? "127.0.0.3" : "127.0.0.1", &a);
    ask.ipv4 = a.s_addr;
    Decision d = guard.check(policy, ask, 1000.0 + pick);
    check(d.reason.find(kPassword) == std::string::npos, "the password in a reason");
    if (d.kind == Decision::pass) {
        check(d.user.empty() || d.user == "admin", "passed as someone unknown");
        if (!ask.api && covers("/cam", path)) check(d.user == "admin", "a guarded path passed without its user");
        if (ask.api) check(d.user == "admin", "the API passed without its user");
    }
    if (d.kind == Decision::challenge) check(!d.challenges.empty(), "a challenge without challenges");
    if (d.kind != Decision::blocked) check(!d.blockStarted, "a block started without blocking");
    return 0;
}
