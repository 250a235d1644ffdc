// Fuzzes the Authorization value: Basic and Digest in any spelling, and what verify() says
// about what parses, against a small user book with every sort of stored secret.
#include <stdint.h>

#include <string>
#include <string_view>

#include "fuzz/check.hpp"
#include "serve/access.hpp"

using namespace kx::access;
using kxfuzz::check;

namespace {

const char kRealm[] = "cams@kx";
const char kPassword[] = "s3cret";

// Takes every nonce as fresh, so that answers reach the response comparison.
class AnyNonce : public NonceKeeper {
public:
    Freshness check(std::string_view nonce, std::string_view, double) const override {
        // Even-length nonces count as valid and odd-length ones as stale, so verify sees both
        // outcomes; a 7-character nonce gives 7 % 2 = 1, stale.
        return nonce.size() % 2 ? Freshness::stale : Freshness::valid;
    }
};

bool secretIn(std::string_view text, const std::string &secret) { return text.find(secret) != std::string_view::npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // Built once on the first call and shared by every later input: admin holds a plain password,
    // and viewer holds MD5 and SHA-256 HA1 digests of the same password in kRealm.
    static UserBook users = [] {
        UserBook b;
        b.setPassword("admin", kPassword);
        b.setHa1("viewer", kRealm, Algorithm::md5, ha1Hex(Algorithm::md5, "viewer", kRealm, kPassword));
        b.setHa1("viewer", kRealm, Algorithm::sha256, ha1Hex(Algorithm::sha256, "viewer", kRealm, kPassword));
        return b;
    }();
    static const AnyNonce nonces;
    // Lets the checks prove that no denial reason echoes viewer's stored MD5 digest.
    static const std::string md5Ha1 = ha1Hex(Algorithm::md5, "viewer", kRealm, kPassword);

    std::string_view value(reinterpret_cast<const char *>(data), size);
    Credentials c;
    // Input that does not parse is not a failure; only parsed credentials go on to the checks.
    if (!parseAuthorization(value, &c)) return 0;
    check(size <= kMaxAuthorization, "a value beyond the bound parsed");
    check(!c.username.empty(), "no user name");
    if (c.scheme == Credentials::Scheme::digest) {
        // A digest response must be lowercase hex of the algorithm's width: 32 digits for MD5, 64
        // for anything else.
        size_t digits = c.algorithm == Algorithm::md5 ? 32 : 64;
        check(c.response.size() == digits, "response length");
        for (char ch : c.response) check((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'), "response digit");
        // With qop there must be an 8-character nc and a non-empty cnonce; without qop, neither.
        check(c.qop == (c.nc.size() == 8) && c.qop == !c.cnonce.empty(), "qop without nc and cnonce");
        check(!c.realm.empty() && !c.nonce.empty() && !c.uri.empty(), "missing parameter");
    }
    // Each credential is judged twice, first with Basic refused and then with it allowed, at a
    // fixed time of 1000.0.
    for (bool allowBasic : {false, true}) {
        Verdict v = verify(c, "DESCRIBE", users, nonces, kRealm, allowBasic, 1000.0);
        if (v.kind == Verdict::denied) {
            check(!v.reason.empty() && v.user.empty(), "denied without a reason");
            check(!secretIn(v.reason, kPassword) && !secretIn(v.reason, md5Ha1), "a secret in the reason");
        } else {
            // A grant must name the parsed user, and the book must know that user.
            check(v.user == c.username && users.find(v.user), "granted to someone unknown");
        }
        // Basic may succeed only when it is allowed and the exact password was given.
        if (c.scheme == Credentials::Scheme::basic && v.kind != Verdict::denied)
            check(allowBasic && c.password == kPassword, "basic granted on a wrong password");
    }
    return 0;
}
