// Fuzzes the stateless nonces: only what make() issued is ever taken, fresh within its
// lifetime and stale after it; a changed character, another realm, another keeper or any
// other text is invalid.
#include <stdint.h>
#include <string.h>

#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "serve/access.hpp"

using namespace kx::access;
using kxfuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Both keepers are static, so they last across inputs, and they share the 60-second lifetime,
    // so the check against other turns only on which keeper issued the nonce.
    static const NonceKeeper keeper(60.0), other(60.0);
    // The head is ten bytes: issue time in ms, a signed delta in ms, a position byte and a
    // replacement byte.
    if (size < 10) return 0;
    uint32_t issueMs;
    int32_t deltaMs;
    memcpy(&issueMs, data, 4);
    memcpy(&deltaMs, data + 4, 4);
    size_t position = data[8];
    char replacement = static_cast<char>(data[9]);
    std::string_view rest(reinterpret_cast<const char *>(data + 10), size - 10);
    std::string realm(rest.substr(0, 64));

    // Times are in seconds: issueMs 5000 and deltaMs -250 give issue 5.0 and at 4.75.
    double issue = issueMs / 1000.0, at = issue + deltaMs / 1000.0;
    std::string made = keeper.make(realm, issue);
    check(made.size() == 32, "nonce length");
    Freshness f = keeper.check(made, realm, at);
    if (deltaMs < 0 && issueMs > 0) check(f == Freshness::invalid, "a nonce from the future taken");
    if (deltaMs >= 0 && deltaMs < 60000) check(f == Freshness::valid, "a fresh nonce refused");
    // A delta of exactly 60000, the lifetime's edge, is held to neither answer.
    if (deltaMs > 60000) check(f == Freshness::stale, "an old nonce not stale");

    std::string changed = made;
    // The position wraps over the 32 characters; a replacement equal to the old character leaves
    // made unchanged, and the check below is skipped.
    changed[position % changed.size()] = replacement;
    if (changed != made) check(keeper.check(changed, realm, at) == Freshness::invalid, "a changed nonce taken");
    check(keeper.check(made, realm + "x", at) == Freshness::invalid, "a nonce of another realm taken");
    check(other.check(made, realm, at) == Freshness::invalid, "another keeper's nonce taken");
    if (rest != made) check(keeper.check(rest, realm, at) == Freshness::invalid, "an arbitrary text taken");
    return 0;
}
