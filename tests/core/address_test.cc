// Dotted-quad and CIDR text, query-string splitting and HTTP URL splitting.
#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <string.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kx/address.h"

namespace {

using Bytes = std::vector<unsigned char>;
using Text = std::optional<std::string>;

// The address as it lies in memory: first octet first.
Bytes bytes_of(uint32_t ipv4) {
    Bytes b(4);
    memcpy(b.data(), &ipv4, 4);
    return b;
}

// An exact-size heap copy with no NUL after it, so AddressSanitizer catches a read
// past the counted length.
std::unique_ptr<char[]> exact_copy(const std::string &s) {
    std::unique_ptr<char[]> p(new char[s.size() ? s.size() : 1]);
    memcpy(p.get(), s.data(), s.size());
    return p;
}

uint32_t quad(const std::string &s) {
    auto p = exact_copy(s);
    return kx_ipv4_network_get(s.size(), p.get());
}

TEST(Address, DottedQuadTable) {
    struct Case {
        const char *text;
        std::optional<Bytes> bytes;  // nullopt: rejected
    } cases[] = {
        {"192.168.60.114", Bytes{0xC0, 0xA8, 0x3C, 0x72}},
        {"0.0.0.0", Bytes{0, 0, 0, 0}},
        {"1.2.3.4", Bytes{1, 2, 3, 4}},
        {"111.222.111.222", Bytes{111, 222, 111, 222}},
        {"010.000.001.255", Bytes{10, 0, 1, 255}},
        {"255.255.255.255", Bytes{255, 255, 255, 255}},
        {"1.2.3.", std::nullopt},
        {"1.2.3.4 ", std::nullopt},
        {" 1.2.3.4", std::nullopt},
        {"256.1.1.1", std::nullopt},
        {"1.1.1.300", std::nullopt},
        {"1.1.1.2555", std::nullopt},
        {"1.2.3", std::nullopt},
        {"1..2.3", std::nullopt},
        {"1..2.3.4", std::nullopt},
        {"1.2.3.4.5", std::nullopt},
        {"0001.2.3.4", std::nullopt},
        {"+1.2.3.4", std::nullopt},
        {"1.2.3.0x1", std::nullopt},
        {"a.b.c.d", std::nullopt},
        {"1.2.3.4/8", std::nullopt},
        {"", std::nullopt},
        {"1111111111111111", std::nullopt},
    };
    for (const Case &c : cases) {
        uint32_t v = quad(c.text);
        if (c.bytes) {
            EXPECT_EQ(bytes_of(v), *c.bytes) << c.text;
        } else {
            EXPECT_EQ(v, KX_IPV4_INVALID) << c.text;
        }
    }
    EXPECT_EQ(kx_ipv4_network_get(7, nullptr), KX_IPV4_INVALID);
}

TEST(Address, DottedQuadIsBoundedByTheCountedLength) {
    // Only the first 7 bytes count; what follows is not read as part of the text.
    EXPECT_EQ(bytes_of(kx_ipv4_network_get(7, "1.2.3.45")), (Bytes{1, 2, 3, 4}));
    EXPECT_EQ(bytes_of(kx_ipv4_network_get(9, "10.0.0.1\0" "5")), bytes_of(KX_IPV4_INVALID));
    // A long length is never cut down to a small one (263 would be 7 in 8 bits).
    std::string longText = "1.2.3.4" + std::string(256, '9');
    ASSERT_EQ(longText.size(), 263u);
    EXPECT_EQ(quad(longText), KX_IPV4_INVALID);
}

TEST(Address, ByteOrderMatchesTheSocketLayer) {
    for (const char *text : {"127.0.0.1", "192.168.60.114", "10.20.30.40", "0.0.0.1", "1.0.0.0"}) {
        in_addr expected{};
        ASSERT_EQ(inet_pton(AF_INET, text, &expected), 1) << text;
        EXPECT_EQ(quad(text), expected.s_addr) << text;
    }
    EXPECT_EQ(quad("127.0.0.1"), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(ntohl(quad("192.168.60.114")), 0xC0A83C72u);
}

TEST(Address, CidrTable) {
    struct Case {
        const char *text;
        uint32_t rv;
        const char *address;  // nullptr: KX_IPV4_INVALID
        uint8_t prefix;
    } cases[] = {
        {"10.1.0.0/16", 16, "10.1.0.0", 16},
        {"10.1.2.3/8", 8, "10.1.2.3", 8},
        {"10.1.2.3/08", 8, "10.1.2.3", 8},
        {"10.1.2.3/0", 0, "10.1.2.3", 0},
        {"10.1.2.3/29", 29, "10.1.2.3", 29},
        {"10.1.2.3/32", 32, "10.1.2.3", 32},
        {"10.1.2.3/", 32, "10.1.2.3", 32},
        {"255.255.255.255/24", 24, "255.255.255.255", 24},
        {"0.0.0.0/8", 0, "0.0.0.0", 32},
        {"10.1.2.3/33", KX_IPV4_INVALID, "0.0.0.0", 32},
        {"10.1.2.3/100", KX_IPV4_INVALID, "0.0.0.0", 32},
        {"10.1.2.3/3a", KX_IPV4_INVALID, "0.0.0.0", 32},
        {"10.1.2.3/-1", KX_IPV4_INVALID, "0.0.0.0", 32},
        {"10.1.2.3/8/9", KX_IPV4_INVALID, "0.0.0.0", 32},
        {"300.1.1.1/8", KX_IPV4_INVALID, nullptr, 32},
        {"/8", KX_IPV4_INVALID, nullptr, 32},
    };
    for (const Case &c : cases) {
        auto p = exact_copy(c.text);
        kx_ipv4Network net = {0x12345678, 99};
        uint32_t rv = kx_ipv4_get_from_string(&net, strlen(c.text), p.get());
        EXPECT_EQ(rv, c.rv) << c.text;
        EXPECT_EQ(net.ipv4, c.address ? quad(c.address) : KX_IPV4_INVALID) << c.text;
        EXPECT_EQ(net.prefix, c.prefix) << c.text;
    }
    // Without '/' the address itself is returned.
    kx_ipv4Network net{};
    EXPECT_EQ(kx_ipv4_get_from_string(&net, 8, "10.0.0.7"), quad("10.0.0.7"));
    EXPECT_EQ(net.prefix, 32);
    EXPECT_EQ(kx_ipv4_get_from_string(&net, 5, "x.y.z"), KX_IPV4_INVALID);
    EXPECT_EQ(net.ipv4, KX_IPV4_INVALID);
    EXPECT_EQ(kx_ipv4_get_from_string(nullptr, 11, "10.1.0.0/16"), 16u);
}

using Pairs = std::vector<std::pair<Text, Text>>;

Text text_of(const char *s) { return s ? Text(s) : std::nullopt; }

// Every text of the record must sit inside its single heap block.
void expect_one_block(const kx_UrlParameter *p) {
    const char *lo = reinterpret_cast<const char *>(p);
    const char *hi = lo + malloc_usable_size(const_cast<kx_UrlParameter *>(p));
    auto inside = [&](const void *q, size_t n) {
        const char *c = static_cast<const char *>(q);
        return c >= lo && c + n <= hi;
    };
    EXPECT_TRUE(inside(p->path, strlen(p->path) + 1));
    EXPECT_TRUE(inside(p->parameters, p->count * sizeof(kx_UrlParameterPair)) || p->count == 0);
    for (uint32_t i = 0; i < p->count; ++i) {
        for (const char *t : {p->parameters[i].name, p->parameters[i].value}) {
            EXPECT_TRUE(t == nullptr || inside(t, strlen(t) + 1));
        }
    }
}

TEST(Address, QueryTable) {
    struct Case {
        const char *text;
        const char *path;
        Pairs pairs;
    } cases[] = {
        {"/live?channel=1&sub", "/live", {{"channel", "1"}, {"sub", std::nullopt}}},
        {"/live", "/live", {}},
        {"", "", {}},
        {"/p?", "/p", {}},
        {"?a=1", "", {{"a", "1"}}},
        {"/p?=v&n=&=", "/p", {{std::nullopt, "v"}, {"n", std::nullopt}, {std::nullopt, std::nullopt}}},
        {"/p?a=1&a=2", "/p", {{"a", "1"}, {"a", "2"}}},
        {"/p?&a&&b&", "/p", {{"a", std::nullopt}, {"b", std::nullopt}}},
        {"/p?x=%41+b&y=a=b", "/p", {{"x", "%41+b"}, {"y", "a=b"}}},
        {"/p?q=1?2", "/p", {{"q", "1?2"}}},
        {" /p ? a = b ", " /p ", {{" a ", " b "}}},
        {"/ch1?from=2016-4-15", "/ch1", {{"from", "2016-4-15"}}},
    };
    for (const Case &c : cases) {
        auto in = exact_copy(c.text);
        kx_UrlParameter *p = kx_UrlParameter_new_IO(in.get(), strlen(c.text));
        ASSERT_NE(p, nullptr) << c.text;
        EXPECT_STREQ(p->path, c.path) << c.text;
        Pairs got;
        for (uint32_t i = 0; i < p->count; ++i)
            got.emplace_back(text_of(p->parameters[i].name), text_of(p->parameters[i].value));
        EXPECT_EQ(got, c.pairs) << c.text;
        expect_one_block(p);
        kx_UrlParameter_delete__OI(p);
    }
}

TEST(Address, QueryLookupAndEdges) {
    const char text[] = "/v?from=12.5&fps=&from=3&streamtype=2";
    kx_UrlParameter *p = kx_UrlParameter_new_IO(text, sizeof text - 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(kx_UrlParameter_indexOf(p, "from"), 0);  // the first of duplicates
    EXPECT_EQ(kx_UrlParameter_indexOf(p, "fps"), 1);
    EXPECT_EQ(p->parameters[1].value, nullptr);
    EXPECT_EQ(kx_UrlParameter_indexOf(p, "streamtype"), 3);
    EXPECT_EQ(kx_UrlParameter_indexOf(p, "stream"), -1);
    EXPECT_EQ(kx_UrlParameter_indexOf(p, nullptr), -1);
    free(p);  // one block: a plain free releases everything

    // The counted length ends the text even in the middle of a segment.
    p = kx_UrlParameter_new_IO("/a?k=value", 6);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->count, 1u);
    EXPECT_STREQ(p->parameters[0].name, "k");
    EXPECT_STREQ(p->parameters[0].value, "v");
    kx_UrlParameter_delete__OI(p);

    p = kx_UrlParameter_new_IO(nullptr, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->path, "");
    EXPECT_EQ(p->count, 0u);
    kx_UrlParameter_delete__OI(p);
    EXPECT_EQ(kx_UrlParameter_new_IO(nullptr, 4), nullptr);
    kx_UrlParameter_delete__OI(nullptr);
}

TEST(Address, QuerySplitIsLinear) {
    // 400k segments (plus a run of empty ones) must split in one pass.
    std::string text = "/big?";
    for (int i = 0; i < 400000; ++i) text += "k=v&";
    text += std::string(400000, '&') + "last=1";
    auto start = std::chrono::steady_clock::now();
    kx_UrlParameter *p = kx_UrlParameter_new_IO(text.data(), text.size());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->count, 400001u);
    EXPECT_STREQ(p->parameters[400000].name, "last");
    EXPECT_STREQ(p->parameters[400000].value, "1");
    EXPECT_LT(seconds, 2.0);
    kx_UrlParameter_delete__OI(p);
}

struct UrlCase {
    std::string text;
    bool ok;
    const char *address = nullptr;  // dotted quad, or nullptr for a host name
    const char *host = nullptr;
    uint16_t port = 0;
    const char *path = nullptr;
    const char *user = nullptr;
    const char *password = nullptr;
};

void check_url(const UrlCase &c) {
    auto in = exact_copy(c.text);
    kx_Url *url = kx_Url_new_buffer__IO(in.get(), c.text.size());
    if (!c.ok) {
        EXPECT_EQ(url, nullptr) << c.text;
        kx_Url_delete__OI(url);
        return;
    }
    ASSERT_NE(url, nullptr) << c.text;
    EXPECT_EQ(url->protocol, uint32_t{KX_URL_PROTOCOL_HTTP});
    EXPECT_EQ(url->ipv4, c.address ? quad(c.address) : KX_IPV4_INVALID) << c.text;
    EXPECT_EQ(text_of(url->hostName), text_of(c.host)) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(text_of(url->path), text_of(c.path)) << c.text;
    EXPECT_EQ(text_of(url->username), text_of(c.user)) << c.text;
    EXPECT_EQ(text_of(url->password), text_of(c.password)) << c.text;
    kx_Url_delete__OI(url);
}

TEST(Address, UrlTable) {
    const UrlCase cases[] = {
        {"http://10.0.0.2/a", true, "10.0.0.2", nullptr, 80, "/a"},
        {"rtsp://10.0.0.2/a", false},
        {"rtsp://user:pass@127.0.0.1:554/ch1?from=1", false},
        {"10.0.0.2:ab", false},
        {"10.0.0.2", true, "10.0.0.2", nullptr, 80, "/"},
        {"10.0.0.2:8080/x?y=1", true, "10.0.0.2", nullptr, 8080, "/x?y=1"},
        {"HTTP://10.0.0.2:8080", true, "10.0.0.2", nullptr, 8080, "/"},
        {"http://user:pass@10.0.0.2:8080/path?q=1", true, "10.0.0.2", nullptr, 8080, "/path?q=1", "user", "pass"},
        {"http://user@localhost/", true, nullptr, "localhost", 80, "/", "user"},
        {"http://user:@127.0.0.1/", true, "127.0.0.1", nullptr, 80, "/", "user", ""},
        {"http://a@b@127.0.0.1/x@y", true, "127.0.0.1", nullptr, 80, "/x@y", "a@b"},
        {"http://127.0.0.1?x=1", true, "127.0.0.1", nullptr, 80, "/?x=1"},
        {"http://127.0.0.1#top", true, "127.0.0.1", nullptr, 80, "/#top"},
        {"127.0.0.1/go?to=http://x", true, "127.0.0.1", nullptr, 80, "/go?to=http://x"},
        {"http://255.255.255.255/", true, "255.255.255.255", nullptr, 80, "/"},
        {"http://0.0.0.0/", true, "0.0.0.0", nullptr, 80, "/"},
        {"http://ex_ample-1.localhost:81", true, nullptr, "ex_ample-1.localhost", 81, "/"},
        // ports
        {"http://localhost:65535", true, nullptr, "localhost", 65535, "/"},
        {"http://localhost:000080/", true, nullptr, "localhost", 80, "/"},
        {"http://localhost:/", true, nullptr, "localhost", 80, "/"},
        {"http://localhost:65536", false},
        {"http://localhost:0", false},
        {"http://localhost:99999999999999999999", false},
        {"http://localhost:-1", false},
        {"http://localhost:8 0", false},
        {"http://127.0.0.1:80:81/", false},
        // hosts
        {"", false},
        {"http://", false},
        {"http:///a", false},
        {":80", false},
        {"http://user@/", false},
        {"http://1.2.3/", false},
        {"http://1.2.3.300/", false},
        {"http://1.2.3.4.5/", false},
        {"http://a b/", false},
        {"http://a..b/", false},
        {"http://.a/", false},
        {"http://[::1]/", false},
        {"http://local\x01host/", false},
        {std::string("http://local\0host/", 18), false},
        // schemes
        {"ftp://127.0.0.1/", false},
        {"httpx://127.0.0.1/", false},
        {"://127.0.0.1/", false},
    };
    for (const UrlCase &c : cases) check_url(c);
}

TEST(Address, UrlFieldLimits) {
    std::string label63(63, 'a'), label64(64, 'a');
    // 3 labels of 63 plus one of 61 and 3 dots: 253 characters.
    std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    ASSERT_EQ(name253.size(), 253u);
    std::string host63 = label63 + ".localhost", user(100000, 'u'), password(100000, 'p');
    const UrlCase cases[] = {
        {"http://" + host63 + "/", true, nullptr, host63.c_str(), 80, "/"},
        {"http://" + label64 + ".localhost/", false},
        {"http://" + name253 + "/", true, nullptr, name253.c_str(), 80, "/"},
        {"http://" + name253 + "c/", false},
        {"http://" + user + ":" + password + "@127.0.0.1/", true, "127.0.0.1", nullptr, 80, "/", user.c_str(),
         password.c_str()},
    };
    for (const UrlCase &c : cases) check_url(c);
}

TEST(Address, UrlTextIsLeftUntouched) {
    // A literal lives in read-only memory: any write while parsing would fault.
    static const char text[] = "http://u:p@127.0.0.1:8080/a/b?c=d";
    kx_Url *url = kx_Url_new__IO(text);
    ASSERT_NE(url, nullptr);
    EXPECT_STREQ(text, "http://u:p@127.0.0.1:8080/a/b?c=d");
    EXPECT_STREQ(url->path, "/a/b?c=d");
    EXPECT_NE(url->path, text + 25);  // a copy, not a pointer into the caller's text
    kx_Url_delete__OI(url);
    EXPECT_EQ(kx_Url_new__IO(nullptr), nullptr);
    EXPECT_EQ(kx_Url_new_buffer__IO(nullptr, 3), nullptr);
    // The counted length ends the URL: the port stops at "80".
    url = kx_Url_new_buffer__IO("127.0.0.1:8081/x", 12);
    ASSERT_NE(url, nullptr);
    EXPECT_EQ(url->port, 80);
    EXPECT_STREQ(url->path, "/");
    kx_Url_delete__OI(url);
    kx_Url_delete__OI(nullptr);
}

}  // namespace
