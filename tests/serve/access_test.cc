// Access control as texts and numbers: RFC 7616's and RFC 2617's worked examples through
// verify(), our RTSP client's answer to our own challenges, Basic, every way a login fails,
// nonces stale, forged and cut, Authorization values refused, htdigest files, rights per
// path, address ranges and the failure limiter.
#include <arpa/inet.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "rtsp/client/auth.hpp"
#include "serve/access.hpp"

namespace {

using namespace kx::access;

// A fixed clock in seconds handed to verify, the nonce keepers and the limiters; nothing here
// reads the real time, so lifetimes and blocks are tested by adding offsets to it.
constexpr double kNow = 1000.0;
const std::string kRealm = "cams@kx";

// Returns the address as inet_pton stores it in s_addr, in network byte order, the form
// AddressRules, FailureLimiter and Ask are given; a mistyped address fails the expectation and
// yields zero.
uint32_t ip(const char *text) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return a.s_addr;
}

// The pair is encoded as given, so blanks and extra colons reach the parser untouched.
std::string basicValue(const std::string &userColonPassword) {
    return "Basic " + kx::base64Padded(userColonPassword.data(), userColonPassword.size());
}

// A keeper that takes one foreign nonce as fresh: the worked examples bring their own.
class ExampleNonces : public NonceKeeper {
public:
    explicit ExampleNonces(std::string nonce) : nonce_(std::move(nonce)) {}
    // Realm and time are ignored, so the worked examples' nonces never go stale; any other nonce
    // is invalid.
    Freshness check(std::string_view nonce, std::string_view, double) const override {
        return nonce == nonce_ ? Freshness::valid : Freshness::invalid;
    }

private:
    std::string nonce_;
};

// ---- worked examples ----

TEST(AccessDigest, RfcExamplesVerifyWithEverySortOfStoredSecret) {
    // The shared parameters end in a comma and blank so each case can append its algorithm and
    // response.
    const std::string rfc7616 =
        "username=\"Mufasa\", realm=\"http-auth@example.org\", uri=\"/dir/index.html\", "
        "nonce=\"7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v\", nc=00000001, "
        "cnonce=\"f2/wE4q74E6zIJEtWaHKaf5wv/H5QzzpXusqGemxURZJ\", qop=auth, "
        "opaque=\"FQhe/qaU925kfnzjCev0ciny7QMkPqMAFRtzCUYo5tdS\", ";
    const std::string rfc2617 =
        "username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
        "uri=\"/dir/index.html\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", ";
    struct Case {
        std::string value, realm, password, nonce;
    } cases[] = {
        {"Digest " + rfc7616 + "algorithm=MD5, response=\"8ca523f5e9506fed4657c9700eebdbec\"",
         "http-auth@example.org", "Circle of Life", "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v"},
        {"Digest " + rfc7616 +
             "algorithm=SHA-256, response=\"753927fa0e85d155564e2e272a28d1802ca10daf4496794697cf8db5856cb6c1\"",
         "http-auth@example.org", "Circle of Life", "7ypf/xlj9XXwfDPEoM4URrv/xwf94BcCAzFZH4GiTo0v"},
        {"Digest " + rfc2617 + "qop=auth, nc=00000001, cnonce=\"0a4f113b\", response=\"6629fae49393a05397450978507c4ef1\"",
         "testrealm@host.com", "Circle Of Life", "dcd98b7102dd2f0e8b11d0f600bfb0c093"},
        // without qop, as old clients answer
        {"Digest " + rfc2617 + "response=\"670fd8c2df070c60b045671b8b24ff02\"", "testrealm@host.com",
         "Circle Of Life", "dcd98b7102dd2f0e8b11d0f600bfb0c093"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.value);
        Credentials cred;
        ASSERT_TRUE(parseAuthorization(c.value, &cred));
        ExampleNonces nonces(c.nonce);
        // One book keeps the clear password and the other only the HA1 for the algorithm the
        // answer names; both must grant, so verify reaches the same HA1 either way.
        UserBook clear, hashed;
        clear.setPassword("Mufasa", c.password);
        // setHa1 refuses a hex string of the wrong length for the algorithm, hence the assertion.
        ASSERT_TRUE(hashed.setHa1("Mufasa", c.realm, cred.algorithm, ha1Hex(cred.algorithm, "Mufasa", c.realm,
                                                                             c.password)));
        for (const UserBook *book : {&clear, &hashed}) {
            // After the book come the nonce keeper, the realm the server expects, whether Basic is
            // allowed, and the current time.
            Verdict v = verify(cred, "GET", *book, nonces, c.realm, false, kNow);
            EXPECT_EQ(v.kind, Verdict::granted) << v.reason;
            EXPECT_EQ(v.user, "Mufasa");
            // The response covers the method and the password.
            EXPECT_EQ(verify(cred, "POST", *book, nonces, c.realm, false, kNow).kind, Verdict::denied);
        }
        UserBook other;
        other.setPassword("Mufasa", "Circle of Death");
        // Only the password differs, and the reason is checked as a fixed string.
        EXPECT_EQ(verify(cred, "GET", other, nonces, c.realm, false, kNow).reason, "wrong response");
    }
}

TEST(AccessDigest, OurRtspClientAnswersOurChallengesAcrossTheNonceLifetime) {
    NonceKeeper nonces;
    UserBook users;
    // A quote and a colon in the password check that the client's quoting and the colons joining
    // the HA1 input do not shift fields.
    users.setPassword("admin", "se\"cret:1");
    std::string answer = "RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\n";
    // challenges takes the realm, a nonce, whether to mark it stale and whether to offer Basic;
    // the client is handed all three challenges and must still choose Digest.
    for (const std::string &c : challenges(kRealm, nonces.make(kRealm, kNow), false, true))
        answer += "WWW-Authenticate: " + c + "\r\n";
    answer += "\r\n";
    auto client = kx::rtsp::Authorization::fromChallenge(answer, "admin", "se\"cret:1");
    ASSERT_TRUE(client);
    ASSERT_EQ(client->scheme(), kx::rtsp::Authorization::Scheme::digest);
    // The same client, on the same nonce, answers at the nonce's making and 60 s later; the
    // default keeper takes both, and calls it stale at 60.5 s below.
    for (double at : {kNow, kNow + 60.0}) {
        std::string header = client->header("DESCRIBE", "rtsp://127.0.0.1:8554/live/cam");
        ASSERT_EQ(header.compare(0, 15, "Authorization: "), 0) << header;
        Credentials cred;
        // header returns a whole line; dropping the 15 characters of the name prefix and the final
        // CRLF leaves the value parseAuthorization takes.
        ASSERT_TRUE(parseAuthorization(header.substr(15, header.size() - 17), &cred)) << header;
        EXPECT_EQ(cred.uri, "rtsp://127.0.0.1:8554/live/cam");
        Verdict v = verify(cred, "DESCRIBE", users, nonces, kRealm, false, at);
        EXPECT_EQ(v.kind, Verdict::granted) << v.reason;
        EXPECT_EQ(v.user, "admin");
    }
    // Past the lifetime the same answer is genuine but stale; a wrong one on it is denied.
    std::string header = client->header("PLAY", "rtsp://127.0.0.1:8554/live/cam");
    Credentials cred;
    ASSERT_TRUE(parseAuthorization(header.substr(15, header.size() - 17), &cred));
    EXPECT_EQ(verify(cred, "PLAY", users, nonces, kRealm, false, kNow + 60.5).kind, Verdict::stale);
    // Another method changes HA2, so the response no longer matches and the verdict is denied
    // rather than stale.
    EXPECT_EQ(verify(cred, "PAUSE", users, nonces, kRealm, false, kNow + 60.5).kind, Verdict::denied);
}

// A Digest SHA-256 answer made here as a client would, on one of our nonces.
Credentials sha256Answer(const NonceKeeper &nonces, const std::string &user, const std::string &password,
                         const std::string &realm, const std::string &uri) {
    // Follows the qop=auth form: the response hashes HA1, nonce, nc, cnonce, qop and HA2, with HA2
    // over the method DESCRIBE and the uri, so it can grant only a DESCRIBE. The nonce comes from
    // the keeper passed in, which lets a case bring a nonce its verifier never made.
    Credentials c;
    c.scheme = Credentials::Scheme::digest;
    c.algorithm = Algorithm::sha256;
    c.username = user;
    c.realm = realm;
    c.nonce = nonces.make(realm, kNow);
    c.uri = uri;
    c.qop = true;
    c.nc = "00000001";
    c.cnonce = "abcdef";
    std::string ha2 = hashHex(Algorithm::sha256, "DESCRIBE:" + uri);
    c.response = hashHex(Algorithm::sha256, ha1Hex(Algorithm::sha256, user, realm, password) + ":" + c.nonce +
                                                ":00000001:abcdef:auth:" + ha2);
    return c;
}

TEST(AccessDigest, EveryWayALoginFailsIsDeniedWithoutSecretsInTheReason) {
    NonceKeeper nonces, otherKeeper;
    UserBook users;
    users.setPassword("admin", "s3cret-pass");
    std::string ha1 = ha1Hex(Algorithm::md5, "viewer", kRealm, "viewpass");
    ASSERT_TRUE(users.setHa1("viewer", kRealm, Algorithm::md5, ha1));  // no SHA-256 HA1
    Credentials good = sha256Answer(nonces, "admin", "s3cret-pass", kRealm, "/live");
    // The untouched answer is granted first, so each case below fails for its one changed input.
    ASSERT_EQ(verify(good, "DESCRIBE", users, nonces, kRealm, false, kNow).kind, Verdict::granted);

    struct Case {
        const char *name;
        Credentials c;
        std::string reason;
    } cases[] = {
        {"wrong user", sha256Answer(nonces, "nobody", "s3cret-pass", kRealm, "/live"), "unknown user"},
        {"wrong password", sha256Answer(nonces, "admin", "s3cret-pasS", kRealm, "/live"), "wrong response"},
        {"wrong realm", sha256Answer(nonces, "admin", "s3cret-pass", "other", "/live"), "wrong realm"},
        {"missing uri", sha256Answer(nonces, "admin", "s3cret-pass", kRealm, ""), "no uri"},
        {"another keeper's nonce", sha256Answer(otherKeeper, "admin", "s3cret-pass", kRealm, "/live"),
         "invalid nonce"},
        {"no HA1 of that algorithm", sha256Answer(nonces, "viewer", "viewpass", kRealm, "/live"),
         "no secret for the realm and algorithm"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Each denial leaves the user empty and gives a fixed reason holding neither password nor
        // hash.
        Verdict v = verify(c.c, "DESCRIBE", users, nonces, kRealm, true, kNow);
        EXPECT_EQ(v.kind, Verdict::denied);
        EXPECT_EQ(v.reason, c.reason);
        EXPECT_EQ(v.user, "");
    }
    // A forged response of the right form.
    Credentials forged = good;
    // Changes one hex digit to another, keeping the length and form so parsing succeeds and only
    // the comparison fails.
    forged.response[10] = forged.response[10] == '0' ? '1' : '0';
    EXPECT_EQ(verify(forged, "DESCRIBE", users, nonces, kRealm, false, kNow).reason, "wrong response");
}

TEST(AccessBasic, CheckedAgainstPasswordOrHa1OnlyWhenAllowed) {
    NonceKeeper nonces;
    UserBook users;
    users.setPassword("admin", "pa:ss word");
    std::string error;
    // viewer has only an MD5 HA1 for kRealm, so a Basic password for viewer is checked by hashing
    // it into an HA1 and comparing.
    ASSERT_TRUE(users.loadHtdigest("viewer:" + kRealm + ":" + ha1Hex(Algorithm::md5, "viewer", kRealm, "view") + "\n",
                                   &error))
        << error;
    // The first colon ends the user name; every later colon and blank belongs to the password, a
    // trailing blank makes another password, user names are compared with case, and Basic is
    // refused outright when not allowed.
    struct Case {
        std::string userColonPassword;
        bool allowBasic;
        Verdict::Kind kind;
        std::string reason;
    } cases[] = {
        {"admin:pa:ss word", true, Verdict::granted, ""},
        {"viewer:view", true, Verdict::granted, ""},
        {"admin:pa:ss word", false, Verdict::denied, "basic not allowed"},
        {"admin:pa:ss wor", true, Verdict::denied, "wrong password"},
        {"admin:pa:ss word ", true, Verdict::denied, "wrong password"},
        {"admin:", true, Verdict::denied, "wrong password"},
        {"viewer:View", true, Verdict::denied, "wrong password"},
        {"Admin:pa:ss word", true, Verdict::denied, "unknown user"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.userColonPassword);
        Credentials cred;
        ASSERT_TRUE(parseAuthorization(basicValue(c.userColonPassword), &cred));
        Verdict v = verify(cred, "GET", users, nonces, kRealm, c.allowBasic, kNow);
        EXPECT_EQ(v.kind, c.kind);
        EXPECT_EQ(v.reason, c.reason);
        // The user is set only on a grant.
        if (c.kind == Verdict::granted) {
            EXPECT_EQ(v.user, cred.username);
        }
    }
    // A stored HA1 answers its own realm only.
    Credentials cred;
    ASSERT_TRUE(parseAuthorization(basicValue("viewer:view"), &cred));
    // The stored HA1 was made with kRealm, so under another realm verify has no secret to compare.
    EXPECT_EQ(verify(cred, "GET", users, nonces, "elsewhere", true, kNow).reason, "no secret for the realm");
}

// ---- nonces ----

TEST(AccessNonce, FreshUntilItsLifetimeThenStaleAndNeverForgeable) {
    // Both keepers take 60 s lifetimes; a nonce from one is invalid to the other, so it is bound
    // to the keeper that made it.
    NonceKeeper keeper(60.0), other(60.0);
    std::string n = keeper.make(kRealm, kNow);
    ASSERT_EQ(n.size(), 32u);
    EXPECT_EQ(keeper.check(n, kRealm, kNow), Freshness::valid);
    // The lifetime includes its end: at exactly 60 s the nonce is valid, a millisecond later
    // stale, and it stays stale however late.
    EXPECT_EQ(keeper.check(n, kRealm, kNow + 60.0), Freshness::valid);
    EXPECT_EQ(keeper.check(n, kRealm, kNow + 60.001), Freshness::stale);
    EXPECT_EQ(keeper.check(n, kRealm, kNow + 1e6), Freshness::stale);
    EXPECT_EQ(keeper.check(n, kRealm, kNow - 0.001), Freshness::invalid);  // from the future
    // A nonce made for one realm is invalid in another.
    EXPECT_EQ(keeper.check(n, "other realm", kNow), Freshness::invalid);
    EXPECT_EQ(other.check(n, kRealm, kNow), Freshness::invalid);
    // Nonces made at different times differ.
    EXPECT_NE(keeper.make(kRealm, kNow + 0.5), n);

    // Truncated, padded, lengthened, shifted by one and uniform strings must all read as invalid,
    // never as stale.
    std::vector<std::string> bad = {"", n.substr(0, 31), n.substr(0, 28), n + "=", n + "A", n.substr(1) + "=",
                                    std::string(32, 'A')};
    // Every single character changed, and the time moved back without a new signature.
    for (size_t i = 0; i < n.size(); ++i) {
        std::string flipped = n;
        // Puts A in each place, or B where A already stands, so every position really changes.
        flipped[i] = flipped[i] == 'A' ? 'B' : 'A';
        bad.push_back(flipped);
    }
    std::string older = keeper.make(kRealm, kNow - 30.0);
    // Joins the first 11 characters of a nonce made 30 s earlier to the rest of n; the result must
    // pass neither as valid nor as stale.
    bad.push_back(older.substr(0, 11) + n.substr(11));
    for (const std::string &b : bad) EXPECT_EQ(keeper.check(b, kRealm, kNow), Freshness::invalid) << b;
}

// ---- Authorization values ----

TEST(AccessAuthorization, AcceptedFormsAndTheirFields) {
    Credentials c;
    // Scheme and parameter names are taken without regard to case; blanks and a tab around
    // separators are skipped; a backslash keeps the next character, so \z gives z; unquoted values
    // are taken as tokens; the response is stored in lower case; and an unknown parameter such as
    // ext is passed over.
    ASSERT_TRUE(parseAuthorization("  digest  USERNAME=\"a\\\"b\\\\c\",realm=r ,\tnonce = \"n\" , uri=\"/x?y=\\z\", "
                                   "Response=\"0123456789ABCDEF0123456789abcdef\", algorithm=md5, ext=\"?\"  ",
                                   &c));
    EXPECT_EQ(c.scheme, Credentials::Scheme::digest);
    EXPECT_EQ(c.username, "a\"b\\c");
    EXPECT_EQ(c.realm, "r");
    EXPECT_EQ(c.nonce, "n");
    EXPECT_EQ(c.uri, "/x?y=z");
    EXPECT_EQ(c.response, "0123456789abcdef0123456789abcdef");
    EXPECT_EQ(c.algorithm, Algorithm::md5);
    // Without qop the answer is of the older form.
    EXPECT_FALSE(c.qop);

    // Basic: padded or not, a colon in the password, an empty password.
    struct Case {
        // Padding is optional, the password keeps every colon after the first, and an empty
        // password is allowed.
        std::string value, user, password;
    } basics[] = {
        {"Basic YWxhZGRpbjpvcGVuc2VzYW1l", "aladdin", "opensesame"},
        {"BASIC dTpwOnE=", "u", "p:q"},
        {"Basic dTpwOnE", "u", "p:q"},
        {"Basic dTo=", "u", ""},
    };
    for (const Case &b : basics) {
        SCOPED_TRACE(b.value);
        // c is reused, so each parse must set the fields the case checks.
        ASSERT_TRUE(parseAuthorization(b.value, &c));
        EXPECT_EQ(c.scheme, Credentials::Scheme::basic);
        EXPECT_EQ(c.username, b.user);
        EXPECT_EQ(c.password, b.password);
    }
}

TEST(AccessAuthorization, MalformedValuesRefused) {
    // base holds every field a Digest value needs but the response; md5 is a response of the 32
    // hex digits MD5 requires; qop adds qop with its nc and cnonce, which must come together.
    const std::string base = "username=\"u\", realm=\"r\", nonce=\"n\", uri=\"/\", ";
    const std::string md5 = "response=\"0123456789abcdef0123456789abcdef\"";
    const std::string qop = ", qop=auth, nc=00000001, cnonce=\"c\"";
    // Each value must be refused: among them a missing blank after the scheme, duplicate names
    // even in another case, a response of the wrong length or with a non-hex digit, qop other than
    // auth, nc not eight hex digits, userhash=true, an empty user or uri, control characters
    // inside quotes, an unterminated quote, and values past kMaxParameter or kMaxAuthorization.
    std::vector<std::string> cases = {
        "",
        "Digest",
        "Digest ",
        "Bearer abc",
        "Digest" + base + md5,  // no space after the scheme
        "Basic",
        "Basic ",
        "Basic dXNlcg==",        // no colon
        "Basic OnBhc3M=",        // empty user
        "Basic dTpw\x01",        // not base64
        "Basic dTpwOnE==",       // wrong padding
        "Basic dTpwOnF=",        // bits left over
        "Basic dTpwOnE= x",
        "Basic " + kx::base64Padded("u:p\nq", 5),  // control character
        "Digest " + base,                                      // no response
        "Digest " + base + md5 + ",",                          // trailing comma
        "Digest " + base + md5 + ",, a=b",                     // empty element
        "Digest " + base + md5 + ", username=\"v\"",           // duplicate
        "Digest " + base + md5 + ", USERNAME=\"u\"",           // duplicate without regard to case
        "Digest " + base + "response=\"0123\"",                // short response
        "Digest " + base + "response=\"0123456789abcdef0123456789abcdeg\"",
        "Digest " + base + md5 + ", algorithm=SHA-256",        // 32 digits for SHA-256
        "Digest " + base + md5 + ", algorithm=MD5-sess",
        "Digest " + base + md5 + ", qop=auth-int, nc=00000001, cnonce=\"c\"",
        "Digest " + base + md5 + ", qop=auth",                 // qop without nc and cnonce
        "Digest " + base + md5 + ", nc=00000001, cnonce=\"c\"",  // nc and cnonce without qop
        "Digest " + base + md5 + ", qop=auth, nc=0001, cnonce=\"c\"",
        "Digest " + base + md5 + ", qop=auth, nc=0000000g, cnonce=\"c\"",
        "Digest " + base + md5 + qop + ", userhash=true",
        "Digest username=\"\", realm=\"r\", nonce=\"n\", uri=\"/\", " + md5,
        "Digest username=\"u\", realm=\"r\", nonce=\"n\", " + md5,  // no uri
        "Digest username=\"u\", realm=\"r\", nonce=\"n\", uri=\"\", " + md5,
        "Digest " + base + md5 + ", opaque=\"unterminated",
        "Digest " + base + md5 + ", opaque=\"a\rb\"",
        "Digest " + base + md5 + ", opaque=\"a\\\nb\"",
        "Digest " + base + md5 + ", opaque=\"a\x7f\"",
        "Digest " + base + md5 + ", opaque=a b",
        "Digest " + base + md5 + ", opaque=",
        "Digest " + base + md5 + ", =x",
        "Digest " + base + md5 + ", op\"aque=x",
        "Digest " + base + md5 + ", opaque=\"" + std::string(kMaxParameter + 1, 'x') + "\"",
        "Digest " + base + md5 + std::string(kMaxAuthorization, ' '),
    };
    std::string many = "Digest " + base + md5;
    // Forty extra parameters, each valid on its own, bring the count to 45; the value must still
    // be refused, so the cap on parameters lies below that count.
    for (int i = 0; i < 40; ++i) many += ", x" + std::to_string(i) + "=1";
    cases.push_back(many);
    for (const std::string &value : cases) {
        Credentials c;
        EXPECT_FALSE(parseAuthorization(value, &c)) << value;
    }
    // The base itself is good, so each case above fails for its own fault.
    Credentials c;
    EXPECT_TRUE(parseAuthorization("Digest " + base + md5, &c));
    // userhash=false is accepted where userhash=true was refused.
    EXPECT_TRUE(parseAuthorization("Digest " + base + md5 + qop + ", userhash=false", &c));
}

// ---- users ----

TEST(AccessUsers, HtdigestLinesGoodAndBad) {
    const std::string ha1 = ha1Hex(Algorithm::md5, "bob", "Cams Home", "pw");
    UserBook book;
    std::string error;
    // The text mixes a comment line, CRLF endings, an empty and a blank-only line, an upper-case
    // HA1 and bob in two realms; all of it loads.
    ASSERT_TRUE(book.loadHtdigest("# users\r\n\r\nbob:Cams Home:" + ha1 + "\r\n   \nann:other:" +
                                      std::string(32, 'A') + "\nbob:other:" + ha1,
                                  &error))
        << error;
    ASSERT_NE(book.find("bob"), nullptr);
    EXPECT_EQ(book.find("bob")->md5.at("Cams Home"), ha1);
    // One user may hold an HA1 per realm.
    EXPECT_EQ(book.find("bob")->md5.size(), 2u);
    // HA1 digits are stored in lower case.
    EXPECT_EQ(book.find("ann")->md5.at("other"), std::string(32, 'a'));
    // A user loaded from htdigest has no clear password.
    EXPECT_FALSE(book.find("bob")->hasPassword);

    struct Case {
        std::string line2;
        std::string error;
    } cases[] = {
        {"carl", "line 2: expected user:realm:HA1"},
        {"carl:realm" + ha1, "line 2: expected user:realm:HA1"},
        {":realm:" + ha1, "line 2: empty user or realm"},
        {"carl::" + ha1, "line 2: empty user or realm"},
        {"carl:realm:" + ha1.substr(1), "line 2: HA1 is not 32 hex digits"},
        {"carl:realm:" + ha1 + " ", "line 2: HA1 is not 32 hex digits"},
        {"carl:realm:" + ha1.substr(1) + "x", "line 2: HA1 is not 32 hex digits"},
        {"carl:real:m:" + ha1, "line 2: HA1 is not 32 hex digits"},
        {"carl:re\tal:" + ha1, "line 2: control character in user or realm"},
        {"dora:r:" + ha1, "line 2: user and realm already on line 1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line2);
        UserBook fresh;
        std::string e;
        // The first line of the text is good and the second carries the fault, so the error must
        // name the second; a realm with an extra colon reads as realm real with a bad HA1, since
        // the split takes the first two colons.
        EXPECT_FALSE(fresh.loadHtdigest("dora:r:" + ha1 + "\n" + c.line2 + "\n", &e));
        EXPECT_EQ(e, c.error);
        // The error never quotes the HA1.
        EXPECT_EQ(e.find(ha1.substr(0, 8)), std::string::npos);
        // A failed load keeps nothing, not even the good first line.
        EXPECT_EQ(fresh.size(), 0u);  // all or nothing
    }
    // A SHA-256 HA1 must be 64 hex digits, so 32 are refused and the doubled MD5 hash is accepted.
    EXPECT_FALSE(book.setHa1("x", "r", Algorithm::sha256, ha1));  // 32 digits are no SHA-256 HA1
    EXPECT_TRUE(book.setHa1("x", "r", Algorithm::sha256, ha1 + ha1));
}

// ---- rights, challenges, addresses ----

TEST(AccessRights, TablesCoverTheirPathAndWhatIsUnderIt) {
    Permissions p;
    // Grants on /live/ and /live both apply under /live, as the ann and zed cases show; * admits
    // any named user but not an anonymous one.
    ASSERT_TRUE(p.grant("/live/", "ann", kRead | kPublish));
    ASSERT_TRUE(p.grant("/live", "*", kRead));
    ASSERT_TRUE(p.grant("/live/private", "bob", kRead));
    ASSERT_TRUE(p.grant("/api", "ops", kApi));
    // A path without a leading slash or an empty user is refused.
    EXPECT_FALSE(p.grant("api", "ops", kApi));
    EXPECT_FALSE(p.grant("/api", "", kApi));
    // A path under no table is open even to anonymous users; a table covers whole segments only,
    // so /lively is not under /live; where tables nest the longest decides, so ann loses read
    // under /live/private; repeated and trailing slashes are ignored.
    struct Case {
        const char *path, *user;
        Right right;
        bool permitted;
    } cases[] = {
        {"/files/a.mkv", "", kRead, true},      // open
        {"/lively", "", kPublish, true},        // not under /live
        {"/live", "", kRead, false},            // anonymous on a guarded path
        {"/live/cam1/track0", "zed", kRead, true},  // any user
        {"/live/cam1", "zed", kPublish, false},
        {"/live/cam1", "ann", kPublish, true},
        {"/live/private/x", "ann", kRead, false},  // the longest table wins
        {"/live/private/x", "bob", kRead, true},
        {"/live/private//", "bob", kRead, true},
        {"/api/streams", "ops", kApi, true},
        {"/api/streams", "ann", kApi, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.user);
        EXPECT_EQ(p.permits(c.path, c.user, c.right), c.permitted);
    }
    // guarded asks only whether some table covers the path, whatever its right: a grant of kApi on
    // / guards every path.
    EXPECT_TRUE(p.guarded("/live/cam1"));
    EXPECT_FALSE(p.guarded("/lively"));
    EXPECT_FALSE(p.guarded("/"));
    p.grant("/", "root", kApi);
    EXPECT_TRUE(p.guarded("/lively"));
}

TEST(AccessChallenges, DigestSha256ThenMd5ThenBasic) {
    // The quote in the realm is escaped with a backslash and the CR LF is dropped; SHA-256 is
    // offered before MD5, and Basic last.
    auto c = challenges("cam \"one\"\r\n", "NONCE", false, true);
    ASSERT_EQ(c.size(), 3u);
    EXPECT_EQ(c[0], "Digest realm=\"cam \\\"one\\\"\", qop=\"auth\", algorithm=SHA-256, nonce=\"NONCE\"");
    EXPECT_EQ(c[1], "Digest realm=\"cam \\\"one\\\"\", qop=\"auth\", algorithm=MD5, nonce=\"NONCE\"");
    EXPECT_EQ(c[2], "Basic realm=\"cam \\\"one\\\"\"");
    // With stale set and Basic off only the two Digest challenges remain, and the MD5 one ends in
    // stale=true.
    c = challenges("r", "N", true, false);
    ASSERT_EQ(c.size(), 2u);
    EXPECT_EQ(c[1], "Digest realm=\"r\", qop=\"auth\", algorithm=MD5, nonce=\"N\", stale=true");
}

TEST(AccessAddresses, CidrParsing) {
    struct Case {
        const char *text;
        bool ok;
        uint32_t network;
        int prefix;
    } cases[] = {
        {"127.0.0.1", true, 0x7f000001, 32},     {"10.1.2.3/8", true, 0x0a000000, 8},
        {"0.0.0.0/0", true, 0, 0},               {"192.168.1.0/24", true, 0xc0a80100, 24},
        {"255.255.255.255/32", true, 0xffffffff, 32},
        {"", false, 0, 0},        {"1.2.3", false, 0, 0},       {"1.2.3.4.5", false, 0, 0},
        {"1.2.3.256", false, 0, 0}, {"01.2.3.4", false, 0, 0},  {"1.2.3.4/33", false, 0, 0},
        {"1.2.3.4/", false, 0, 0},  {"1.2.3.4/08", false, 0, 0}, {"1.2.3.4/8 ", false, 0, 0},
        {" 1.2.3.4", false, 0, 0},  {"1.2.3.-4", false, 0, 0},  {"1..3.4", false, 0, 0},
        {"1.2.3.0004", false, 0, 0}, {"::1", false, 0, 0},      {"1.2.3.4/24/8", false, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        Cidr cidr;
        ASSERT_EQ(parseCidr(c.text, &cidr), c.ok);
        // Fields of a refused text are not checked.
        if (!c.ok) continue;
        EXPECT_EQ(cidr.network, c.network);
        EXPECT_EQ(cidr.prefix, c.prefix);
    }
}

TEST(AccessAddresses, DenyWinsAndAnAllowListAdmitsOnlyItsRanges) {
    auto cidr = [](const char *t) {
        Cidr c;
        EXPECT_TRUE(parseCidr(t, &c)) << t;
        return c;
    };
    AddressRules rules;
    // With no rules every address is admitted; a deny list alone removes only its ranges.
    EXPECT_TRUE(rules.admits(ip("203.0.113.9")));  // no rules: everyone
    rules.deny.push_back(cidr("127.0.0.66"));
    EXPECT_FALSE(rules.admits(ip("127.0.0.66")));
    EXPECT_TRUE(rules.admits(ip("203.0.113.9")));
    rules.allow.push_back(cidr("127.0.0.0/8"));
    rules.allow.push_back(cidr("192.168.7.0/25"));
    struct Case {
        const char *address;
        bool admitted;
    } cases[] = {
        {"127.0.0.1", true},     {"127.255.0.9", true},  {"127.0.0.66", false}, {"192.168.7.127", true},
        {"192.168.7.128", false}, {"128.0.0.1", false},  {"203.0.113.9", false},
    };
    for (const Case &c : cases) EXPECT_EQ(rules.admits(ip(c.address)), c.admitted) << c.address;
    // Even an allow-all range does not override a deny.
    rules.allow.push_back(cidr("0.0.0.0/0"));
    EXPECT_TRUE(rules.admits(ip("203.0.113.9")));
    EXPECT_FALSE(rules.admits(ip("127.0.0.66")));
}

// ---- failed logins ----

TEST(AccessLimiter, FiveFailuresBlockForThirtySeconds) {
    // The default limiter blocks on the fifth failure; failed returns true only for the failure
    // that starts a block, and blocked reports the block.
    FailureLimiter limiter;
    const uint32_t a = ip("127.0.0.2"), b = ip("127.0.0.3");
    for (int i = 0; i < 4; ++i) {
        EXPECT_FALSE(limiter.failed(a, kNow + i));
        EXPECT_FALSE(limiter.blocked(a, kNow + i));
    }
    EXPECT_TRUE(limiter.failed(a, kNow + 4));  // the fifth starts the block, once
    EXPECT_TRUE(limiter.blocked(a, kNow + 4.5));
    EXPECT_FALSE(limiter.failed(a, kNow + 5));  // a sixth while blocked
    EXPECT_FALSE(limiter.blocked(b, kNow + 5));
    limiter.forget(a, kNow + 6);  // a success cannot lift a block
    // The block started at kNow+4 and lasts 30 s, so it holds at kNow+33.9 and is gone at kNow+34,
    // the end itself not included.
    EXPECT_TRUE(limiter.blocked(a, kNow + 33.9));
    EXPECT_FALSE(limiter.blocked(a, kNow + 34));
    EXPECT_FALSE(limiter.failed(a, kNow + 34));  // counting starts afresh

    // Failures spread wider than the window never block.
    FailureLimiter slow;
    // Five failures 2.6 s apart span 10.4 s; that none of them blocks shows the counting window is
    // shorter.
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(slow.failed(a, kNow + 2.6 * i));
    // A success clears what was counted.
    for (int i = 0; i < 4; ++i) slow.failed(b, kNow);
    // After four failures a success clears the count, so a fifth does not start a block.
    slow.forget(b, kNow);
    EXPECT_FALSE(slow.failed(b, kNow));
}

// IPv6 peers are counted by their /64, each apart from the others and from every IPv4 address.
TEST(AccessLimiter, Ipv6PeersByTheirPrefix) {
    auto v6 = [](const char *text) {
        unsigned char a[16];
        EXPECT_EQ(inet_pton(AF_INET6, text, a), 1) << text;
        // peerKey folds the 16 bytes into 64 bits; the cases show addresses sharing their first 64
        // bits share a key.
        return peerKey(a);
    };
    const uint64_t host = v6("2001:db8:1:2::10"), sameNet = v6("2001:db8:1:2:ffff::1"), otherNet = v6("2001:db8:1:3::10");
    const uint64_t low = v6("::10");  // a prefix of zeros would look like an IPv4 value
    EXPECT_EQ(host, sameNet);
    EXPECT_NE(host, otherNet);
    // An IPv6 key stays above every 32-bit value even when its prefix is zero, so it cannot equal
    // an IPv4 key, which is the s_addr value unchanged.
    EXPECT_GT(low, 0xFFFFFFFFull);
    EXPECT_EQ(peerKey(ip("127.0.0.2")), ip("127.0.0.2"));
    FailureLimiter limiter;
    // Five failures from one host block its whole /64 but not the next /64, the zero-prefix
    // address or an IPv4 key.
    for (int i = 0; i < 5; ++i) limiter.failed(host, kNow);
    EXPECT_TRUE(limiter.blocked(sameNet, kNow));
    EXPECT_FALSE(limiter.blocked(otherNet, kNow));
    EXPECT_FALSE(limiter.blocked(low, kNow));
    EXPECT_FALSE(limiter.blocked(peerKey(0u), kNow));
}

TEST(AccessLimiter, TableStaysBoundedUnderASprayOfAddresses) {
    // The fourth argument caps the table at 64 entries; the blocked address fills one and 63
    // others fill the rest.
    FailureLimiter limiter(5, 10.0, 30.0, 64);
    const uint32_t a = ip("127.0.0.2");
    for (int i = 0; i < 5; ++i) limiter.failed(a, kNow);
    ASSERT_TRUE(limiter.blocked(a, kNow));
    // htonl turns the counter into the network byte order ip() returns.
    for (uint32_t i = 0; i < 63; ++i) limiter.failed(htonl(0x7f010000 + i), kNow);
    EXPECT_EQ(limiter.size(), 64u);
    EXPECT_TRUE(limiter.blocked(a, kNow));
    // Ten thousand more addresses keep the size at 64 by pushing out the oldest entries, the
    // blocked one among them, so its block is lost.
    for (uint32_t i = 0; i < 10000; ++i) limiter.failed(htonl(0x7f020000 + i), kNow);
    EXPECT_EQ(limiter.size(), 64u);
    EXPECT_FALSE(limiter.blocked(a, kNow));  // the oldest went

    FailureLimiter big;
    for (uint32_t i = 0; i < 10000; ++i) big.failed(htonl(0x7f000000 + i), kNow);
    // The default cap is 4096 entries.
    EXPECT_EQ(big.size(), 4096u);
}

}  // namespace

// ---- paths ----

TEST(AccessPaths, CanonicalFormOfEverySpelling) {
    // Percent-escapes are decoded, repeated slashes and . segments dropped and a trailing slash
    // trimmed except on the root; an escape that is not two hex digits stays literal; .. in any
    // spelling, an encoded NUL, and an empty or relative path are refused; an encoded slash is
    // decoded and then merged like any other.
    struct Case {
        const char *raw;
        const char *canonical;  // null: refused
    } cases[] = {
        {"/cam", "/cam"},           {"/cam/", "/cam"},         {"//cam", "/cam"},
        {"/./cam", "/cam"},         {"/%63am", "/cam"},        {"/day/%2Fcam.mkv", "/day/cam.mkv"},
        {"/a//b/./c/", "/a/b/c"},   {"/", "/"},                {"/%", "/%"},
        {"/%zz", "/%zz"},           {"/../etc", nullptr},      {"/a/%2e%2e/b", nullptr},
        {"/a%00b", nullptr},        {"cam", nullptr},          {"", nullptr},
    };
    for (const Case &c : cases) {
        std::string out;
        bool ok = canonicalPath(c.raw, &out);
        EXPECT_EQ(ok, c.canonical != nullptr) << c.raw;
        // The output is compared only for accepted paths.
        if (ok && c.canonical) {
            EXPECT_EQ(out, c.canonical) << c.raw;
        }
    }
    // covers matches whole segments: / covers everything, a table written with a trailing slash
    // covers paths under it, /live does not cover /lively, and a table never covers a path shorter
    // than itself.
    EXPECT_TRUE(covers("/", "/x"));
    EXPECT_TRUE(covers("/live/", "/live/cam"));
    EXPECT_FALSE(covers("/live", "/lively"));
    EXPECT_FALSE(covers("/live/cam", "/live"));
}

// ---- the guard ----

// A policy of two users on /cam (alice may read, bob is a user without the right), /open
// without a table, and /lan for 127.0.0.0/8 only with 127.0.0.3 denied.
Policy testPolicy(bool basic) {
    // allowBasic decides whether Basic is offered and accepted.
    Policy p;
    p.realm = kRealm;
    p.allowBasic = basic;
    p.users.setPassword("alice", "wonder");
    p.users.setPassword("bob", "builder");
    p.streams.grant("/cam", "alice", kRead);
    AddressRules lan;
    // emplace_back returns the new element, which parseCidr fills in place.
    EXPECT_TRUE(parseCidr("127.0.0.0/8", &lan.allow.emplace_back()));
    EXPECT_TRUE(parseCidr("127.0.0.3", &lan.deny.emplace_back()));
    // The /lan rules apply to /lan and to paths under it, as the guard test checks with /lan/x.
    p.pathRules.emplace_back("/lan", lan);
    return p;
}

// What our RTSP client answers to the guard's challenge with that user and password.
std::string clientAnswer(const Decision &challenge, const char *user, const char *password, const char *method,
                         const char *uri) {
    // Builds a 401 from the decision's challenges so our client picks a scheme as it would from a
    // server; the header line is cut to its value as above, and an empty string comes back when no
    // client can be built.
    std::string answer = "RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\n";
    for (const std::string &c : challenge.challenges) answer += "WWW-Authenticate: " + c + "\r\n";
    auto client = kx::rtsp::Authorization::fromChallenge(answer + "\r\n", user, password);
    EXPECT_TRUE(client);
    if (!client) return "";
    std::string header = client->header(method, uri);
    return header.substr(15, header.size() - 17);
}

TEST(AccessGuard, DecidesEachRequestInOrder) {
    const Policy policy = testPolicy(false);
    Guard guard;
    const uint32_t here = ip("127.0.0.1");
    auto ask = [&](const char *path, const std::string *authorization, uint32_t from = 0, const char *method = "DESCRIBE",
                   const char *uri = "rtsp://127.0.0.1:8554/cam") {
        Ask a;
        a.method = method;
        a.uri = uri;
        a.path = path;
        a.authorization = authorization;
        a.ipv4 = from ? from : here;
        return guard.check(policy, a, kNow);
    };
    // Address rules are settled without credentials: /open has no table, /lan admits loopback, and
    // a denied address or one outside the allow range is forbidden outright rather than
    // challenged.
    EXPECT_EQ(ask("/open", nullptr).kind, Decision::pass);
    EXPECT_EQ(ask("/lan", nullptr).kind, Decision::pass);
    EXPECT_EQ(ask("/lan/x", nullptr, ip("127.0.0.3")).kind, Decision::forbidden);
    EXPECT_EQ(ask("/lan", nullptr, ip("10.0.0.1")).kind, Decision::forbidden);

    Decision first = ask("/cam", nullptr);
    ASSERT_EQ(first.kind, Decision::challenge);
    // Only the two Digest challenges, since this policy disallows Basic.
    ASSERT_EQ(first.challenges.size(), 2u) << "Basic offered without being allowed";
    const std::string good = clientAnswer(first, "alice", "wonder", "DESCRIBE", "rtsp://127.0.0.1:8554/cam");
    Decision d = ask("/cam", &good);
    EXPECT_EQ(d.kind, Decision::pass) << d.reason;
    EXPECT_EQ(d.user, "alice");
    // The answer names /cam: it also speaks for a track under it, not for another path.
    const std::string track = clientAnswer(first, "alice", "wonder", "SETUP", "rtsp://127.0.0.1:8554/cam");
    EXPECT_EQ(ask("/cam/track1", &track, 0, "SETUP", "rtsp://127.0.0.1:8554/cam/track1").kind, Decision::pass);
    const std::string other = clientAnswer(first, "alice", "wonder", "DESCRIBE", "rtsp://127.0.0.1:8554/open");
    // Refused answers come from their own addresses, so any failure counted for them stays off
    // 127.0.0.1.
    EXPECT_EQ(ask("/cam", &other, ip("127.0.0.9")).kind, Decision::challenge);
    // A user without the right logs in and is refused the path.
    const std::string bob = clientAnswer(first, "bob", "builder", "DESCRIBE", "rtsp://127.0.0.1:8554/cam");
    // bob's login succeeds, so the decision names him, but the /cam table grants only alice:
    // forbidden, not another challenge.
    d = ask("/cam", &bob);
    EXPECT_EQ(d.kind, Decision::forbidden);
    EXPECT_EQ(d.user, "bob");
    // Basic is refused where it was not offered, and counted.
    const std::string basic = basicValue("alice:wonder");
    // Basic on a policy without it gets a challenge even with the right password.
    EXPECT_EQ(ask("/cam", &basic, ip("127.0.0.8")).kind, Decision::challenge);
}

TEST(AccessGuard, StaleNonceAndForeignNoncesAreChallengedWithoutCounting) {
    const Policy policy = testPolicy(true);
    Guard guard, otherProcess;
    Ask a;
    a.method = "DESCRIBE";
    // A relative uri equal to the path.
    a.uri = "/cam";
    a.path = "/cam";
    a.ipv4 = ip("127.0.0.1");
    Decision first = guard.check(policy, a, kNow);
    ASSERT_EQ(first.challenges.size(), 3u);
    EXPECT_NE(first.challenges.back().find("Basic"), std::string::npos);
    const std::string answer = clientAnswer(first, "alice", "wonder", "DESCRIBE", "/cam");
    a.authorization = &answer;
    // The answer was made on a nonce from kNow and arrives 61 s later; the guard challenges again
    // with stale=true on the first challenge.
    Decision later = guard.check(policy, a, kNow + 61.0);
    ASSERT_EQ(later.kind, Decision::challenge);
    EXPECT_NE(later.challenges[0].find("stale=true"), std::string::npos);
    // Nonces of another guard (a restarted server) are answered with a challenge as often as
    // they come, never a block.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(otherProcess.check(policy, a, kNow).kind, Decision::challenge);
    // Ten foreign answers are more than the five failures that block, yet the address stays
    // unblocked.
    EXPECT_FALSE(otherProcess.blocked(a.ipv4, kNow));
}

TEST(AccessGuard, WrongPasswordsBlockTheAddressOnceAndOnlyIt) {
    const Policy policy = testPolicy(true);
    Guard guard;
    const std::string wrong = basicValue("alice:guess");
    const std::string right = basicValue("alice:wonder");
    Ask a;
    a.method = "DESCRIBE";
    a.uri = "/cam";
    a.path = "/cam";
    a.ipv4 = ip("127.0.0.2");
    a.authorization = &wrong;
    int starts = 0;
    // Four wrong passwords give challenges and the fifth a block; blockStarted is summed to show
    // exactly one decision starts it, and no reason holds the guessed password.
    for (int i = 0; i < 5; ++i) {
        Decision d = guard.check(policy, a, kNow + i);
        starts += d.blockStarted;
        EXPECT_EQ(d.kind, i < 4 ? Decision::challenge : Decision::blocked) << i;
        EXPECT_EQ(d.reason.find("guess"), std::string::npos);
    }
    a.authorization = &right;
    // The right password during the block is still blocked and does not start another.
    Decision d = guard.check(policy, a, kNow + 6);
    EXPECT_EQ(d.kind, Decision::blocked) << "the right password during the block";
    EXPECT_FALSE(d.blockStarted);
    EXPECT_EQ(starts, 1);
    EXPECT_TRUE(guard.blocked(a.ipv4, kNow + 6));
    Ask elsewhere = a;
    elsewhere.ipv4 = ip("127.0.0.3");
    // Only the failing address is blocked.
    EXPECT_EQ(guard.check(policy, elsewhere, kNow + 6).kind, Decision::pass);
    // The block began at kNow+4; 30.5 s later it is over and the right password passes.
    EXPECT_EQ(guard.check(policy, a, kNow + 4 + 30.5).kind, Decision::pass) << "the block ends";
}

TEST(AccessGuard, ApiUsersAreJudgedByTheirOwnTableAndBasicOnlyOverTls) {
    Policy policy = testPolicy(true);
    Guard guard;
    Ask a;
    a.method = "GET";
    a.uri = "/v1/paths";
    a.path = "/";
    // API requests are judged by policy.api, not the stream tables; with that table empty the API
    // is open.
    a.right = kApi;
    a.api = true;
    a.ipv4 = ip("127.0.0.1");
    EXPECT_EQ(guard.check(policy, a, kNow).kind, Decision::pass) << "no API users: open";
    policy.api.grant("/", "bob", kApi);
    Decision first = guard.check(policy, a, kNow);
    ASSERT_EQ(first.kind, Decision::challenge);
    // On a listener without TLS Basic is not offered though the policy allows it; with secure set,
    // bob's Basic login passes.
    EXPECT_EQ(first.challenges.size(), 2u) << "Basic offered on a plain listener";
    const std::string basic = basicValue("bob:builder");
    a.authorization = &basic;
    a.secure = true;
    EXPECT_EQ(guard.check(policy, a, kNow).kind, Decision::pass);
    const std::string alice = basicValue("alice:wonder");
    a.authorization = &alice;
    // alice holds a stream right but none in the API table, so her login is forbidden.
    EXPECT_EQ(guard.check(policy, a, kNow).kind, Decision::forbidden);
}
