// Protocol engines of the RTSP client: URL splitting, request texts, answer completion,
// session descriptions, authorization and the interleaved stream reassembly.
#include <algorithm>
#include <cmath>
#include <limits>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kx/memory.h"
#include "kx/string.h"
#include "rtsp/client/answer.hpp"
#include "rtsp/client/auth.hpp"
#include "rtsp/client/interleaved.hpp"
#include "rtsp/client/request.hpp"
#include "rtsp/client/sdp.hpp"
#include "rtsp/client/text.hpp"
#include "rtsp/client/url.hpp"
#include "tests/support/stdout_capture.hpp"

using namespace kx::rtsp;
using Bytes = std::vector<uint8_t>;

namespace {

std::string b64(const Bytes &b) {
    std::string out(4 * (b.size() / 3) + 8, '\0');
    long n = kx_String_buffer_encode_by_base64(out.data(), static_cast<uint32_t>(b.size()), b.data());
    out.resize(static_cast<size_t>(n));
    while (out.size() % 4) out += '=';
    return out;
}

uint32_t ip(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
    uint8_t bytes[4] = {a, b, c, d};
    uint32_t v;
    memcpy(&v, bytes, 4);
    return v;
}

// ---- URL ----

TEST(RtspUrl, SplitsAndRejects) {
    struct Case {
        const char *url;
        UrlError error;
        uint32_t ipv4;
        uint16_t port;
        const char *user, *password, *path;  // null: absent
        bool tls = false;
    } cases[] = {
        {"rtsp://10.0.0.7/1", UrlError::none, ip(10, 0, 0, 7), 554, nullptr, nullptr, "/1"},
        {"RTSP://admin:secret@192.168.1.64:8554/a?b=c", UrlError::none, ip(192, 168, 1, 64), 8554, "admin", "secret",
         "/a?b=c"},
        {"rtsp://127.0.0.1:9000", UrlError::none, ip(127, 0, 0, 1), 9000, nullptr, nullptr, nullptr},
        {"rtsp://@10.0.0.7:554/x", UrlError::none, ip(10, 0, 0, 7), 554, nullptr, nullptr, "/x"},
        {"rtsp://admin@10.0.0.7/1", UrlError::username, 0, 0, nullptr, nullptr, nullptr},
        {"rtsp://admin:@10.0.0.7/1", UrlError::password, 0, 0, nullptr, nullptr, nullptr},
        // Host names and bracketed IPv6 literals are taken; only a dotted quad fills ipv4.
        {"rtsp://camera.local/1", UrlError::none, 0, 554, nullptr, nullptr, "/1"},
        {"rtsp://admin:pw@[::1]:8554/x", UrlError::none, 0, 8554, "admin", "pw", "/x"},
        {"rtsp://[fe80::1/x", UrlError::ip, 0, 0, nullptr, nullptr, nullptr},
        {"rtsp://bad_host!/x", UrlError::ip, 0, 0, nullptr, nullptr, nullptr},
        {"rtsp://1.2.3.4", UrlError::none, ip(1, 2, 3, 4), 554, nullptr, nullptr, nullptr},
        {"rtsp://1.2.3.", UrlError::ip, 0, 0, nullptr, nullptr, nullptr},
        {"rtsp://", UrlError::length, 0, 0, nullptr, nullptr, nullptr},
        {"http://1.2.3.4/x", UrlError::head, 0, 0, nullptr, nullptr, nullptr},
        {"rtsp://1.2.3.4:70000/x", UrlError::port, 0, 0, nullptr, nullptr, nullptr},
        {"rtsp://1.2.3.4:80a/x", UrlError::port, 0, 0, nullptr, nullptr, nullptr},
        {"rtsp://1.2.3.256/x", UrlError::ip, 0, 0, nullptr, nullptr, nullptr},
        // '@' belongs to the user info only before the path, and the last one ends it.
        {"rtsp://127.0.0.1/live@main", UrlError::none, ip(127, 0, 0, 1), 554, nullptr, nullptr, "/live@main"},
        {"rtsp://admin:p@ss@127.0.0.1/x", UrlError::none, ip(127, 0, 0, 1), 554, "admin", "p@ss", "/x"},
        {"rtsp://admin:pa:ss@10.0.0.7:8554/a@b", UrlError::none, ip(10, 0, 0, 7), 8554, "admin", "pa:ss", "/a@b"},
        {"rtsp://10.0.0.7/user:pw@x", UrlError::none, ip(10, 0, 0, 7), 554, nullptr, nullptr, "/user:pw@x"},
        {"rtsp://admin@x@10.0.0.7/1", UrlError::username, 0, 0, nullptr, nullptr, nullptr},
        // RTSP over TLS: port 322 unless named.
        {"rtsps://10.0.0.7/1", UrlError::none, ip(10, 0, 0, 7), 322, nullptr, nullptr, "/1", true},
        {"rtsps://1.2.3.4", UrlError::none, ip(1, 2, 3, 4), 322, nullptr, nullptr, nullptr, true},
        {"RTSPS://admin:p@ss@127.0.0.1:8322/x", UrlError::none, ip(127, 0, 0, 1), 8322, "admin", "p@ss", "/x", true},
        {"rtsps://127.0.0.1:554/x", UrlError::none, ip(127, 0, 0, 1), 554, nullptr, nullptr, "/x", true},
        {"rtspss://1.2.3.4/x", UrlError::head, 0, 0, nullptr, nullptr, nullptr},
        {"rtsps://1.2.3.4:0/x", UrlError::port, 0, 0, nullptr, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        RtspUrl u;
        ASSERT_EQ(parseRtspUrl(c.url, u), c.error);
        if (c.error != UrlError::none) continue;
        EXPECT_EQ(u.tls, c.tls);
        EXPECT_EQ(u.ipv4, c.ipv4);
        EXPECT_EQ(u.port, c.port);
        EXPECT_EQ(u.hasUser, c.user != nullptr);
        if (c.user != nullptr) {
            EXPECT_EQ(u.username, c.user);
            EXPECT_EQ(u.password, c.password);
        }
        EXPECT_EQ(u.hasPath, c.path != nullptr);
        if (c.path != nullptr) {
            EXPECT_EQ(u.path, c.path);
        }
    }
}

// ---- requests ----

TEST(RtspRequest, Texts) {
    const std::string url = baseUrl(ip(10, 1, 2, 3), 554, "/1");
    const std::string ctl = "rtsp://10.1.2.3:554/1";
    const std::string auth = "Authorization: Basic YTpi\r\n";
    struct Case {
        std::string got, want;
    } cases[] = {
        {url, "rtsp://10.1.2.3:554/1"},
        {baseUrl(ip(10, 1, 2, 3), 322, "/1", true), "rtsps://10.1.2.3:322/1"},
        {optionsRequest(url, 1, ""), "OPTIONS rtsp://10.1.2.3:554/1 RTSP/1.0\r\nCSeq: 1\r\n\r\n"},
        {optionsRequest(url, 2, auth), "OPTIONS rtsp://10.1.2.3:554/1 RTSP/1.0\r\nCSeq: 2\r\n" + auth + "\r\n"},
        {describeRequest(url, 3, ""),
         "DESCRIBE rtsp://10.1.2.3:554/1 RTSP/1.0\r\nAccept: application/sdp\r\nCSeq: 3\r\n\r\n"},
        {setupRequest(ctl + "/trackID=1", "0-1", 4, "", ""),
         "SETUP rtsp://10.1.2.3:554/1/trackID=1 RTSP/1.0\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"
         "CSeq: 4\r\n\r\n"},
        {setupRequest(ctl + "/trackID=2", "2-3", 5, "AB12", auth),
         "SETUP rtsp://10.1.2.3:554/1/trackID=2 RTSP/1.0\r\nTransport: RTP/AVP/TCP;unicast;interleaved=2-3\r\n"
         "CSeq: 5\r\nSession: AB12\r\n" + auth + "\r\n"},
        {playRequest(ctl, 6, "AB12", ""),
         "PLAY rtsp://10.1.2.3:554/1 RTSP/1.0\r\nRange: npt=0.000-\r\nCSeq: 6\r\nSession: AB12\r\n\r\n"},
        {keepAliveRequest(true, ctl, "AB12", 7, ""),
         "GET_PARAMETER rtsp://10.1.2.3:554/1 RTSP/1.0\r\nSession: AB12\r\nCSeq: 7\r\n\r\n"},
        {keepAliveRequest(false, ctl, "AB12", 8, auth), "OPTIONS * RTSP/1.0\r\nSession: AB12\r\n" + auth + "CSeq: 8\r\n\r\n"},
        {streamTypeRequest(ctl, "AB12", 9, 1, ""),
         "SET_PARAMETER rtsp://10.1.2.3:554/1 RTSP/1.0\r\nSession: AB12\r\nCSeq: 9\r\nContent-type: text/parameters\r\n"
         "Content-Length: 15\r\n\r\nstreamtype: 1\r\n"},
        {streamTypeRequest(ctl, "AB12", 10, 200, ""),
         "SET_PARAMETER rtsp://10.1.2.3:554/1 RTSP/1.0\r\nSession: AB12\r\nCSeq: 10\r\nContent-type: text/parameters\r\n"
         "Content-Length: 17\r\n\r\nstreamtype: 200\r\n"},
    };
    for (const Case &c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(RtspRequest, JumpPositions) {
    struct Case {
        double position;
        bool accepted;
    } cases[] = {{0.0, true}, {12.5, true}, {1e9, true}, {1e9 * 2, false}, {-1.0, false},
                 {std::numeric_limits<double>::infinity(), false}, {std::nan(""), false}, {1e300, false}};
    for (const Case &c : cases) {
        std::string out = "untouched";
        EXPECT_EQ(jumpRequest(out, "rtsp://1.2.3.4:554/x", "S", 3, c.position, ""), c.accepted) << c.position;
        if (c.accepted) {
            std::string range = format("Range: npt=%lf-\r\n", c.position);
            EXPECT_NE(out.find(range), std::string::npos) << out;
            EXPECT_EQ(out.rfind("PLAY rtsp://1.2.3.4:554/x RTSP/1.0\r\nSession: S\r\nCSeq: 3\r\n", 0), 0u);
        } else {
            EXPECT_EQ(out, "untouched");
        }
    }
}

// ---- answers ----

TEST(RtspAnswer, CompletedAcrossPieces) {
    const std::string body = "v=0\r\nm=video 0 RTP/AVP 96\r\n";
    const std::string answer = "RTSP/1.0 200 OK\r\nCSeq: 2\r\ncontent-LENGTH:  " + std::to_string(body.size()) +
                               "\r\nContent-Type: application/sdp\r\n\r\n" + body;
    const size_t headerLength = answer.size() - body.size();
    for (size_t cut = 0; cut < answer.size(); ++cut) {
        AnswerScan s = scanAnswer(std::string_view(answer).substr(0, cut));
        ASSERT_EQ(s.state, AnswerScan::incomplete) << cut;
    }
    AnswerScan s = scanAnswer(answer + "RTSP/1.0 200 OK\r\n");  // bytes of a next answer stay outside
    ASSERT_EQ(s.state, AnswerScan::complete);
    EXPECT_EQ(s.headerLength, headerLength);
    EXPECT_EQ(s.total(), answer.size());
}

TEST(RtspAnswer, Judgements) {
    struct Case {
        std::string data;
        AnswerScan::State state;
    } cases[] = {
        {"RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n", AnswerScan::complete},
        {"RTSP/1.0 200 OK\r\nContent-Length: 70000\r\n\r\n", AnswerScan::tooLarge},
        {"RTSP/1.0 200 OK\r\nContent-Length: 99999999999999999999\r\n\r\n", AnswerScan::tooLarge},
        {"RTSP/1.0 200 OK\r\nContent-Length: -5\r\n\r\n", AnswerScan::malformed},
        {"RTSP/1.0 200 OK\r\nContent-Length: 12x\r\n\r\n", AnswerScan::malformed},
        {std::string(kAnswerCap, 'a'), AnswerScan::tooLarge},
        {"RTSP/1.0 200 OK\r\nContent-Length: 4\r\n\r\nab", AnswerScan::incomplete},
    };
    for (const Case &c : cases) EXPECT_EQ(scanAnswer(c.data).state, c.state) << c.data.substr(0, 60);
}

TEST(RtspAnswer, FieldValues) {
    EXPECT_EQ(answerStatus("RTSP/1.0 401 Unauthorized\r\n"), 401);
    EXPECT_EQ(answerStatus("RTSP/1.0 200 OK\r\n"), 200);
    EXPECT_EQ(answerStatus("HTTP/1.0 200 OK\r\n"), -1);
    EXPECT_EQ(answerStatus("RTSP/1.0 2x0 OK\r\n"), -1);
    struct Case {
        const char *value, *id;
        long timeout;
    } sessions[] = {{"12345678;timeout=60", "12345678", 60},
                    {"abc def", "abc", -1},
                    {"XyZ\r\nCSeq: 3", "XyZ", -1},
                    {"s1;Timeout=30", "s1", 30}};
    for (const Case &c : sessions) {
        EXPECT_EQ(sessionId(c.value), c.id);
        EXPECT_EQ(sessionTimeout(c.value), c.timeout);
    }
    std::string head = "RTSP/1.0 200 OK\r\ncseq: 4\r\nsession:  77 \r\nTRANSPORT: RTP/AVP/TCP;interleaved=4-5\r\n\r\n";
    bool found = false;
    EXPECT_EQ(sessionId(headerValue(head, "Session", &found)), "77");
    EXPECT_TRUE(found);
    unsigned ch = 0;
    EXPECT_TRUE(transportChannel(headerValue(head, "Transport", &found), &ch));
    EXPECT_EQ(ch, 4u);
    headerValue(head, "Location", &found);
    EXPECT_FALSE(found);
}

// ---- session descriptions ----

TEST(RtspSdp, SectionsAndParameterSets) {
    const Bytes sps = {0x67, 0x42, 0xc0, 0x1e, 0xd9, 0x00, 0xa0, 0x47, 0xfe, 0xc8};
    const Bytes pps = {0x68, 0xce, 0x3c, 0x80};
    std::string sdp = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=x\r\na=control:*\r\n"
                      "m=video 5000 RTP/AVP 97\r\na=rtpmap:97 H264/90000\r\na=rtpmap:98 H264/45000\r\n"
                      "a=fmtp:97 packetization-mode=1;SPROP-parameter-sets=" +
                      b64(sps) + "," + b64(pps) +
                      ";profile-level-id=42c01e\r\na=control:trackID=1 extra\r\n"
                      "m=audio 0 RTP/AVP 8\r\na=rtpmap:8 PCMA/8000/1\r\na=control:rtsp://1.2.3.4/a/track2\r\n"
                      "m=application 0 RTP/AVP 107\r\na=control:trackID=3\r\n";
    std::vector<MediaSection> s = parseSdp(sdp);
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(s[0].media, "video");
    EXPECT_EQ(s[0].payloadType, 97);
    EXPECT_EQ(s[0].control, "trackID=1");
    EXPECT_EQ(s[1].media, "audio");
    EXPECT_EQ(s[1].payloadType, 8);
    EXPECT_EQ(s[2].media, "application");
    // The clock of each section's own format; another format's line does not count.
    EXPECT_EQ(s[0].clockRate, 90000u);
    EXPECT_EQ(s[1].clockRate, 8000u);
    EXPECT_EQ(s[2].clockRate, 0u);
    EXPECT_EQ(setupUrl("rtsp://1.2.3.4/a", s[0].control), "rtsp://1.2.3.4/a/trackID=1");
    EXPECT_EQ(setupUrl("rtsp://1.2.3.4/a", s[1].control), "rtsp://1.2.3.4/a/track2");
    EXPECT_EQ(setupUrl("rtsp://1.2.3.4/a", "*"), "rtsp://1.2.3.4/a");

    std::string code;
    ASSERT_TRUE(spropParameterSets(s[0].text, code));
    std::string want = std::string("\0\0\0\1", 4) + std::string(sps.begin(), sps.end()) + std::string("\0\0\0\1", 4) +
                       std::string(pps.begin(), pps.end());
    EXPECT_EQ(code, want);
    // The audio section has no parameter sets of its own.
    EXPECT_FALSE(spropParameterSets(s[1].text, code));

    // Each possible end of the PPS text.
    for (const char *end : {"", ";x=1", " ", "\r\n", "\n"}) {
        std::string text = "a=fmtp:96 sprop-parameter-sets=" + b64(sps) + "," + b64(pps) + end;
        ASSERT_TRUE(spropParameterSets(text, code)) << end;
        EXPECT_EQ(code, want);
    }
    for (const char *bad : {"sprop-parameter-sets=", "sprop-parameter-sets=Z0LAHtkAoEf+yA==",
                            "sprop-parameter-sets=Z0*A,aM48gA=="}) {
        EXPECT_FALSE(spropParameterSets(bad, code)) << bad;
    }
}

// ---- authorization ----

TEST(RtspAuth, BasicPadding) {
    struct Case {
        const char *user, *password;
        size_t encoded;  // characters before padding
        const char *pad;
    } cases[] = {{"abc", "de", 8, ""}, {"a", "bc", 6, "=="}, {"ab", "cd", 7, "="}};
    for (const Case &c : cases) {
        auto a = Authorization::fromChallenge("RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n\r\n",
                                              c.user, c.password);
        ASSERT_TRUE(a);
        std::string joined = std::string(c.user) + ":" + c.password;
        std::string h = a->header("DESCRIBE", "rtsp://x");
        std::string prefix = "Authorization: Basic ";
        ASSERT_EQ(h.rfind(prefix, 0), 0u);
        std::string enc = h.substr(prefix.size(), h.size() - prefix.size() - 2);
        EXPECT_EQ(enc.size(), c.encoded + strlen(c.pad));
        EXPECT_EQ(enc.substr(c.encoded), c.pad);
        std::string dec(16, '\0');
        long n = kx_String_buffer_decode_from_base64(dec.data(), static_cast<uint32_t>(enc.size()), enc.data());
        EXPECT_EQ(std::string(dec.data(), static_cast<size_t>(n)), joined);
        EXPECT_EQ(h.substr(h.size() - 2), "\r\n");
    }
}

TEST(RtspAuth, DigestWithoutQop) {
    // Parameters in another order and spacing than the usual one.
    std::string answer = "RTSP/1.0 401 Unauthorized\r\nCSeq: 2\r\n"
                         "www-authenticate: Basic realm=\"cam\"\r\n"
                         "WWW-Authenticate: Digest  nonce = \"n0nce42\" ,realm=\"IP Camera\", stale=FALSE\r\n\r\n";
    auto a = Authorization::fromChallenge(answer, "admin", "12345");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->scheme(), Authorization::Scheme::digest);
    EXPECT_EQ(a->realm(), "IP Camera");
    EXPECT_EQ(a->nonce(), "n0nce42");
    const std::string uri = "rtsp://10.0.0.2:554/ch1";
    std::string ha1 = md5hex("admin:IP Camera:12345");
    for (const char *method : {"DESCRIBE", "SETUP", "GET_PARAMETER"}) {
        std::string ha2 = md5hex(std::string(method) + ":" + uri);
        std::string want = "Authorization: Digest username=\"admin\",realm=\"IP Camera\",nonce=\"n0nce42\",uri=\"" +
                           uri + "\",response=\"" + md5hex(ha1 + ":n0nce42:" + ha2) + "\"\r\n";
        EXPECT_EQ(a->header(method, uri), want) << method;
    }
    EXPECT_EQ(a->header("AVERYLONGMETHODNAME", uri), "");
}

TEST(RtspAuth, DigestWithQopAuth) {
    // The worked example of RFC 2617, section 3.5.
    std::string answer = "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"testrealm@host.com\", "
                         "qop=\"auth,auth-int\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
                         "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"\r\n\r\n";
    auto a = Authorization::fromChallenge(answer, "Mufasa", "Circle Of Life");
    ASSERT_TRUE(a);
    ASSERT_TRUE(a->qopAuth());
    a->setClientNonce("0a4f113b");
    std::string h = a->header("GET", "/dir/index.html");
    std::string ha1 = md5hex("Mufasa:testrealm@host.com:Circle Of Life");
    std::string ha2 = md5hex("GET:/dir/index.html");
    std::string response = md5hex(ha1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:00000001:0a4f113b:auth:" + ha2);
    EXPECT_EQ(response, "6629fae49393a05397450978507c4ef1");  // the value the RFC publishes
    EXPECT_NE(h.find("response=\"" + response + "\""), std::string::npos) << h;
    EXPECT_NE(h.find("qop=auth,nc=00000001,cnonce=\"0a4f113b\""), std::string::npos) << h;
    EXPECT_NE(h.find("opaque=\"5ccc069c403ebaf9f0171e9517f40e41\""), std::string::npos) << h;
    // The next request counts the nonce again.
    std::string h2 = a->header("GET", "/dir/index.html");
    EXPECT_NE(h2.find("nc=00000002"), std::string::npos);
    EXPECT_NE(h2.find(md5hex(ha1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:00000002:0a4f113b:auth:" + ha2)),
              std::string::npos);
}

TEST(RtspAuth, UnusableChallenges) {
    for (const char *answer : {"RTSP/1.0 401 Unauthorized\r\n\r\n",
                               "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"x\r\n\r\n",
                               "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"x\"\r\n\r\n",
                               "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"x\",nonce=\"y\","
                               "algorithm=SHA-256\r\n\r\n",
                               "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Bearer x\r\n\r\n",
                               // Line breaks and other control characters would end our header line.
                               "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"x\",nonce=\"a\rSession: 1\"\r\n\r\n",
                               "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"x\nCSeq: 9\",nonce=\"n\"\r\n\r\n",
                               "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"x\",nonce=\"n\",opaque=\"o\\\r\"\r\n\r\n",
                               "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"x\",nonce=\"n\x01\"\r\n\r\n"}) {
        EXPECT_FALSE(Authorization::fromChallenge(answer, "u", "p")) << answer;
    }
}

// Quotes and backslashes that the server sent as quoted pairs go back as quoted pairs; the
// hash is over the values themselves.
TEST(RtspAuth, DigestEchoesQuotedPairsEscaped) {
    std::string answer = "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"a\\\"b\", "
                         "nonce=\"n\\\\1\", opaque=\"o\\\"\"\r\n\r\n";
    auto a = Authorization::fromChallenge(answer, "us\"er", "pw");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->realm(), "a\"b");
    EXPECT_EQ(a->nonce(), "n\\1");
    const std::string uri = "rtsp://10.0.0.2:554/x";
    std::string ha1 = md5hex("us\"er:a\"b:pw"), ha2 = md5hex("PLAY:" + uri);
    std::string want = "Authorization: Digest username=\"us\\\"er\",realm=\"a\\\"b\",nonce=\"n\\\\1\",uri=\"" + uri +
                       "\",response=\"" + md5hex(ha1 + ":n\\1:" + ha2) + "\",opaque=\"o\\\"\"\r\n";
    EXPECT_EQ(a->header("PLAY", uri), want);
}

// ---- interleaved reassembly ----

struct Packet {
    uint8_t channel = 0, payloadType = 96;
    uint16_t seq = 0;
    uint32_t timestamp = 0, ssrc = 0x11223344;
    Bytes payload;
    int csrc = 0;          // CSRC entries
    int extension = -1;    // header extension words, -1 none
    Bytes padding;         // padding bytes before the count byte
    bool marker = false;
};

Bytes wire(const Packet &p) {
    Bytes rtp;
    bool pad = !p.padding.empty();
    rtp.push_back(static_cast<uint8_t>(0x80 | (pad ? 0x20 : 0) | (p.extension >= 0 ? 0x10 : 0) | p.csrc));
    rtp.push_back(static_cast<uint8_t>((p.marker ? 0x80 : 0) | p.payloadType));
    rtp.push_back(static_cast<uint8_t>(p.seq >> 8));
    rtp.push_back(static_cast<uint8_t>(p.seq));
    for (int s = 24; s >= 0; s -= 8) rtp.push_back(static_cast<uint8_t>(p.timestamp >> s));
    for (int s = 24; s >= 0; s -= 8) rtp.push_back(static_cast<uint8_t>(p.ssrc >> s));
    for (int i = 0; i < p.csrc * 4; ++i) rtp.push_back(static_cast<uint8_t>(0xC0 + i));
    if (p.extension >= 0) {
        rtp.insert(rtp.end(), {0xBE, 0xDE, 0, static_cast<uint8_t>(p.extension)});
        for (int i = 0; i < p.extension * 4; ++i) rtp.push_back('$');  // must not be taken for framing
    }
    rtp.insert(rtp.end(), p.payload.begin(), p.payload.end());
    if (pad) {
        rtp.insert(rtp.end(), p.padding.begin(), p.padding.end());
        rtp.push_back(static_cast<uint8_t>(p.padding.size() + 1));
    }
    Bytes out = {'$', p.channel, static_cast<uint8_t>(rtp.size() >> 8), static_cast<uint8_t>(rtp.size())};
    out.insert(out.end(), rtp.begin(), rtp.end());
    return out;
}

Bytes nal(uint8_t header, size_t size, uint8_t seed) {
    Bytes n = {header};
    for (size_t i = 1; i < size; ++i) n.push_back(static_cast<uint8_t>(seed + i * 7));
    return n;
}

// Payloads of one NAL unit as FU-A fragments of at most `chunk` content bytes.
std::vector<Bytes> fuA(const Bytes &unit, size_t chunk) {
    std::vector<Bytes> out;
    for (size_t pos = 1; pos < unit.size(); pos += chunk) {
        size_t end = std::min(unit.size(), pos + chunk);
        uint8_t fh = unit[0] & 0x1f;
        if (pos == 1) fh |= 0x80;
        if (end == unit.size()) fh |= 0x40;
        Bytes p = {static_cast<uint8_t>((unit[0] & 0xe0) | 28), fh};
        p.insert(p.end(), unit.begin() + static_cast<long>(pos), unit.begin() + static_cast<long>(end));
        out.push_back(p);
    }
    return out;
}

Bytes stapA(const std::vector<Bytes> &units) {
    Bytes p = {0x78};
    for (const Bytes &u : units) {
        p.push_back(static_cast<uint8_t>(u.size() >> 8));
        p.push_back(static_cast<uint8_t>(u.size()));
        p.insert(p.end(), u.begin(), u.end());
    }
    return p;
}

Bytes annexB(const std::vector<Bytes> &units) {
    Bytes out;
    for (const Bytes &u : units) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), u.begin(), u.end());
    }
    return out;
}

struct FeedResult {
    std::vector<Bytes> frames;
    std::vector<uint32_t> indexes;
    std::vector<rtspClient_frameInfo> infos;
    std::vector<double> times;
    int result = 0;
    std::string videoCode;
};

enum class Mode { pull, memory };

// Runs the stream through r in random chunks of 1..maxChunk bytes: pulled (the reassembler
// names where each read goes) or handed over from memory.
void drain(Reassembler &r, unsigned char *const &buffer, const Bytes &stream, uint32_t seed, size_t maxChunk,
           Mode mode, FeedResult &run) {
    std::mt19937 rng(seed);
    auto chunk = [&] { return static_cast<size_t>(std::uniform_int_distribution<size_t>(1, maxChunk)(rng)); };
    auto deliver = [&] {
        run.frames.emplace_back(buffer, buffer + r.frameLength());
        run.indexes.push_back(r.frameIndex());
        run.infos.push_back(r.frameInfo());
        run.times.push_back(r.frameTime());
        return r.frameDone();
    };
    size_t pos = 0;
    for (;;) {
        int v = 0;
        if (r.frameReady()) {
            v = deliver();
        } else if (pos == stream.size()) {
            break;
        } else if (mode == Mode::memory) {
            pos += r.feed(stream.data() + pos, std::min(stream.size() - pos, chunk()), &v);
            if (v == Reassembler::kFrame) v = 0;
        } else {
            Reassembler::Span span = r.want();
            if (span.size == 0) break;
            size_t k = std::min({span.size, stream.size() - pos, chunk()});
            memcpy(span.data, stream.data() + pos, k);
            pos += k;
            v = r.commit(k);
        }
        if (v < 0) {
            run.result = v;
            return;
        }
    }
}

FeedResult feed(const Bytes &stream, uint32_t seed, size_t maxChunk, const std::string &code = "", size_t maxFrame = 0,
                Mode mode = Mode::pull, unsigned char codec = VIDEO_CODEC_H264) {
    FeedResult run;
    uint32_t size = 64;
    auto *buffer = static_cast<unsigned char *>(kx_memery_malloc(size));
    {
        Reassembler r(&buffer, &size);
        r.reset(0, 96, 0, codec);
        r.setVideoCode(code);
        if (maxFrame) r.setMaxFrame(maxFrame);
        drain(r, buffer, stream, seed, maxChunk, mode, run);
        run.videoCode = r.videoCode();
    }
    kx_memery_free(buffer, size);
    return run;
}

// A stream builder that numbers packets and frames.
struct Stream {
    Bytes bytes;
    uint16_t seq = 100;
    uint32_t ts = 9000;
    void packet(Packet p) {
        p.seq = seq++;
        p.timestamp = ts;
        Bytes w = wire(p);
        bytes.insert(bytes.end(), w.begin(), w.end());
    }
    void payload(const Bytes &pl) {
        Packet p;
        p.payload = pl;
        packet(p);
    }
    void nextFrame() { ts += 3600; }
    void raw(const std::string &s) { bytes.insert(bytes.end(), s.begin(), s.end()); }
    void raw(const Bytes &b) { bytes.insert(bytes.end(), b.begin(), b.end()); }
};

TEST(RtspInterleaved, FramesIndependentOfChunking) {
    kxtest::StdoutCapture quiet;
    const Bytes sps = nal(0x67, 12, 1), pps = nal(0x68, 5, 2), sei = nal(0x06, 9, 3);
    const Bytes idr = nal(0x65, 5000, 4), slice1 = nal(0x41, 700, 5), slice2 = nal(0x41, 1800, 6);
    const Bytes sliceA = nal(0x41, 40, 7), sliceB = nal(0x41, 50, 8);
    Stream s;
    std::vector<Bytes> want;
    // Frame 0: SPS + PPS in one aggregate, SEI single, IDR in fragments.
    s.payload(stapA({sps, pps}));
    s.payload(sei);
    for (const Bytes &f : fuA(idr, 1400)) s.payload(f);
    want.push_back(annexB({sps, pps, sei, idr}));
    s.nextFrame();
    // An RTSP answer, audio on its own channel with the video payload type, RTCP.
    s.raw("RTSP/1.0 200 OK\r\nCSeq: 9\r\nContent-Length: 6\r\n\r\n$$$$$$");
    Packet audio;
    audio.channel = 2;
    audio.payload = Bytes(300, 0x24);
    s.raw(wire(audio));
    s.raw(Bytes{'$', 1, 0, 8, 0x80, 0xc8, 0, 1, 0, 0, 0, 0});
    // Frame 1: one slice with CSRC list, header extension and padding.
    Packet p;
    p.payload = slice1;
    p.csrc = 2;
    p.extension = 3;
    p.padding = Bytes(6, 0);
    s.packet(p);
    want.push_back(annexB({slice1}));
    s.nextFrame();
    // Frame 2: fragments with small chunks, then two units in an aggregate.
    for (const Bytes &f : fuA(slice2, 333)) s.payload(f);
    s.payload(stapA({sliceA, sliceB}));
    want.push_back(annexB({slice2, sliceA, sliceB}));
    s.nextFrame();
    // Frame 3: an IDR without parameter sets gets the learned ones in front.
    s.payload(idr);
    want.push_back(annexB({sps, pps, idr}));
    s.nextFrame();
    s.payload(sliceA);  // starts frame 4, which ends frame 3

    FeedResult reference = feed(s.bytes, 1, 1 << 16);
    ASSERT_EQ(reference.result, 0);
    ASSERT_EQ(reference.frames.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(reference.frames[i], want[i]) << "frame " << i;
        EXPECT_EQ(reference.indexes[i], i);
    }
    EXPECT_EQ(reference.videoCode, std::string(reinterpret_cast<const char *>(annexB({sps, pps}).data()),
                                               annexB({sps, pps}).size()));
    for (uint32_t seed = 2; seed < 40; ++seed) {
        for (Mode mode : {Mode::pull, Mode::memory}) {
            FeedResult r = feed(s.bytes, seed, seed % 3 == 0 ? 3 : seed % 3 == 1 ? 97 : 1 << 16, "", 0, mode);
            ASSERT_EQ(r.result, 0) << seed;
            ASSERT_EQ(r.frames, reference.frames) << seed;
            ASSERT_EQ(r.indexes, reference.indexes) << seed;
        }
    }
}

// Stray bytes and packets of other channels are passed over from memory without being read
// piece by piece; the frames around them are not disturbed.
TEST(RtspInterleaved, MemoryFeedSkipsGarbageInOneStep) {
    kxtest::StdoutCapture quiet;
    const Bytes a = nal(0x41, 900, 1), b = nal(0x41, 40, 2);
    Stream s;
    s.payload(a);
    s.nextFrame();
    s.raw(Bytes(100000, 0x17));  // no '$' or 'R' in it
    Packet other;
    other.channel = 3;
    other.payload = Bytes(30000, 0x24);
    s.raw(wire(other));
    s.payload(b);
    s.nextFrame();
    s.payload(b);
    uint32_t size = 64;
    auto *buffer = static_cast<unsigned char *>(kx_memery_malloc(size));
    {
        Reassembler r(&buffer, &size);
        r.reset(0, 96);
        int v = 0;
        // Everything up to the first packet of frame 1 is taken in one call: frame 0 is then ready.
        size_t used = r.feed(s.bytes.data(), s.bytes.size(), &v);
        EXPECT_EQ(v, Reassembler::kFrame);
        EXPECT_GT(used, 130000u);
        ASSERT_TRUE(r.frameReady());
        EXPECT_EQ(Bytes(buffer, buffer + r.frameLength()), annexB({a}));
        ASSERT_EQ(r.frameDone(), Reassembler::kMore);
        size_t rest = r.feed(s.bytes.data() + used, s.bytes.size() - used, &v);
        EXPECT_EQ(v, Reassembler::kFrame);
        EXPECT_EQ(Bytes(buffer, buffer + r.frameLength()), annexB({b}));
        EXPECT_LT(used + rest, s.bytes.size());  // the last packet waits behind the ready frame
    }
    kx_memery_free(buffer, size);
}

// A new stream (a reconnection, a redirect) starts without the frame description of the
// one before.
TEST(RtspInterleaved, ResetForgetsTheFrameDescription) {
    kxtest::StdoutCapture quiet;
    Bytes trailer = {'T', 'I', '.', 'k', 'x', 'l', 'i', 'b'};
    trailer.resize(30, 0);
    trailer[20] = 1;  // video
    trailer[21] = 1;  // key frame
    trailer[22] = 0x40;  // width 320
    trailer[23] = 0x01;
    const Bytes u = nal(0x41, 60, 1);
    Stream described, plain;
    for (Stream *s : {&described, &plain}) {
        for (int f = 0; f < 3; ++f) {
            Packet p;
            p.payload = u;
            if (s == &described) p.padding = trailer;
            s->packet(p);
            s->nextFrame();
        }
    }
    uint32_t size = 64;
    auto *buffer = static_cast<unsigned char *>(kx_memery_malloc(size));
    {
        Reassembler r(&buffer, &size);
        r.reset(0, 96);
        FeedResult first;
        drain(r, buffer, described.bytes, 1, 1 << 16, Mode::memory, first);
        ASSERT_EQ(first.infos.size(), 2u);
        EXPECT_EQ(first.infos[0].kind, 1);
        EXPECT_EQ(first.infos[0].width, 320);
        r.reset(0, 96);
        FeedResult second;
        drain(r, buffer, plain.bytes, 1, 1 << 16, Mode::memory, second);
        ASSERT_EQ(second.infos.size(), 2u);
        for (const rtspClient_frameInfo &info : second.infos) {
            EXPECT_EQ(info.kind, 0);
            EXPECT_EQ(info.width, 0);
        }
        EXPECT_EQ(second.indexes, (std::vector<uint32_t>{0, 1}));
    }
    kx_memery_free(buffer, size);
}

// Wall clock of the stream-time tests: every reading is the next whole thousand, so a time
// tells which anchor it was counted from.
int gWallReadings = 0;
double countedWall() { return 1000.0 * ++gWallReadings; }

// Without a frame description, a frame's stream time is its RTP timestamp on the track's
// clock, unwrapped, counted from the wall-clock time at which the session's first frame came.
TEST(RtspInterleaved, StreamTimesFromRtpTimestamps) {
    kxtest::CaptureShownOnFailure quiet;
    constexpr uint32_t kWrap = 0xFFFFFFFFu;
    struct Pic {
        uint32_t ts, ssrc;
        int anchor;     // which wall-clock reading the time counts from (1: the first)
        double offset;  // seconds after that anchor
    };
    struct Case {
        const char *name;
        uint32_t clockRate;  // as the description gives it, 0 when it names none
        std::vector<Pic> pics;
    } cases[] = {
        {"rising", 90000, {{9000, 7, 1, 0}, {12600, 7, 1, 0.04}, {16200, 7, 1, 0.08}, {19800, 7, 1, 0.12}}},
        {"default clock", 0, {{0, 7, 1, 0}, {3600, 7, 1, 0.04}, {7200, 7, 1, 0.08}}},
        {"described clock", 1000, {{500, 7, 1, 0}, {540, 7, 1, 0.04}, {580, 7, 1, 0.08}}},
        {"wrap at 2^32", 90000,
         {{kWrap - 3599, 7, 1, 0}, {kWrap - 1799, 7, 1, 0.02}, {0, 7, 1, 0.04}, {3600, 7, 1, 0.08}}},
        // Decoding order I0 P3 B1 B2 P6 B4 B5: the times are the display times.
        {"B-frames", 90000,
         {{1000, 7, 1, 0}, {11800, 7, 1, 0.12}, {4600, 7, 1, 0.04}, {8200, 7, 1, 0.08}, {22600, 7, 1, 0.24},
          {15400, 7, 1, 0.16}, {19000, 7, 1, 0.20}}},
        {"B-frames across the wrap", 90000,
         {{kWrap - 3599, 7, 1, 0}, {7200, 7, 1, 0.12}, {0, 7, 1, 0.04}, {3600, 7, 1, 0.08}}},
        {"SSRC change re-anchors", 90000,
         {{9000, 7, 1, 0}, {12600, 7, 1, 0.04}, {500, 8, 2, 0}, {4100, 8, 2, 0.04}, {7700, 8, 2, 0.08}}},
        {"jumps beyond ten minutes re-anchor", 90000,
         {{0, 7, 1, 0}, {9u * 60 * 90000, 7, 1, 540}, {9u * 60 * 90000 + 601u * 90000, 7, 2, 0},
          {9u * 60 * 90000 + 601u * 90000 + 3600, 7, 2, 0.04}, {9u * 60 * 90000 + 3600, 7, 3, 0}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes stream;
        uint16_t seq = 1;
        std::vector<Pic> pics = c.pics;
        pics.push_back({pics.back().ts + 3600, pics.back().ssrc, 0, 0});  // ends the last frame
        for (const Pic &pic : pics) {
            Packet p;
            p.seq = seq++;
            p.timestamp = pic.ts;
            p.ssrc = pic.ssrc;
            p.payload = nal(0x41, 30, static_cast<uint8_t>(seq));
            Bytes w = wire(p);
            stream.insert(stream.end(), w.begin(), w.end());
        }
        uint32_t size = 64;
        auto *buffer = static_cast<unsigned char *>(kx_memery_malloc(size));
        {
            Reassembler r(&buffer, &size);
            r.setWallClock(countedWall);
            // A session before this one, anchored elsewhere: its anchor does not carry over.
            gWallReadings = 100;
            r.reset(0, 96, c.clockRate);
            FeedResult before;
            drain(r, buffer, stream, 1, 1 << 16, Mode::memory, before);
            gWallReadings = 0;
            r.reset(0, 96, c.clockRate);
            FeedResult run;
            drain(r, buffer, stream, 2, 61, Mode::pull, run);
            ASSERT_EQ(run.result, 0);
            ASSERT_EQ(run.times.size(), c.pics.size());
            for (size_t i = 0; i < c.pics.size(); ++i)
                EXPECT_NEAR(run.times[i], 1000.0 * c.pics[i].anchor + c.pics[i].offset, 1e-9) << "frame " << i;
        }
        kx_memery_free(buffer, size);
    }
}

TEST(RtspInterleaved, VideoCodeFromDescription) {
    kxtest::StdoutCapture quiet;
    const Bytes sps = nal(0x67, 10, 1), pps = nal(0x68, 4, 2), idr = nal(0x65, 300, 3), p1 = nal(0x41, 30, 4);
    const Bytes codeBytes = annexB({sps, pps});
    const std::string code(codeBytes.begin(), codeBytes.end());
    Stream s;
    s.payload(idr);
    s.nextFrame();
    s.payload(p1);
    s.nextFrame();
    s.payload(p1);
    FeedResult withCode = feed(s.bytes, 5, 50, code);
    ASSERT_EQ(withCode.result, 0);
    ASSERT_EQ(withCode.frames.size(), 2u);
    EXPECT_EQ(withCode.frames[0], annexB({sps, pps, idr}));
    EXPECT_EQ(withCode.frames[1], annexB({p1}));
    // Without any parameter sets the IDR frame cannot be completed.
    FeedResult without = feed(s.bytes, 5, 50);
    EXPECT_EQ(without.result, Reassembler::kNoVideoCode);
    EXPECT_TRUE(without.frames.empty());
}

TEST(RtspInterleaved, DamagedFramesAreDropped) {
    const Bytes a = nal(0x41, 3000, 1), b = nal(0x41, 100, 2), c = nal(0x41, 200, 3);
    struct Case {
        const char *name;
        void (*build)(Stream &, const Bytes &);
    } cases[] = {
        {"sequence gap", [](Stream &s, const Bytes &u) {
             auto f = fuA(u, 1000);
             s.payload(f[0]);
             ++s.seq;
             s.payload(f[1]);
             s.payload(f[2]);
         }},
        {"fragment without start", [](Stream &s, const Bytes &u) {
             auto f = fuA(u, 1000);
             s.payload(f[1]);
             s.payload(f[2]);
         }},
        {"truncated fragment", [](Stream &s, const Bytes &u) {
             auto f = fuA(u, 1000);
             s.payload(f[0]);
             s.payload(f[1]);
         }},
        {"bad aggregate", [](Stream &s, const Bytes &u) {
             Bytes p = stapA({u});
             p[1] = 0xff;  // unit size beyond the packet
             s.payload(p);
         }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        kxtest::StdoutCapture log;
        Stream s;
        s.payload(b);
        s.nextFrame();
        k.build(s, a);
        s.nextFrame();
        s.payload(c);
        s.nextFrame();
        s.payload(b);
        FeedResult r = feed(s.bytes, 3, 200);
        ASSERT_EQ(r.result, 0);
        ASSERT_EQ(r.frames.size(), 2u);
        EXPECT_EQ(r.frames[0], annexB({b}));
        EXPECT_EQ(r.frames[1], annexB({c}));
        EXPECT_EQ(r.indexes[1], 2u);  // the dropped frame still counts
        EXPECT_NE(kxtest::strip_colours(log.text()).find("Error frame recv"), std::string::npos);
    }
}

// Packets lost where one frame meets the next leave no trace inside either frame: a frame
// whose last unit is gone and the frame after the gap (its first units may be gone too) are
// both dropped, and the stream goes on with the next frame.
TEST(RtspInterleaved, GapsBetweenFramesDropBothSides) {
    kxtest::StdoutCapture log;
    const Bytes x = nal(0x41, 100, 1), y1 = nal(0x41, 200, 2), y2 = nal(0x41, 300, 3), z = nal(0x41, 150, 4);
    Stream s;
    s.payload(x);
    s.nextFrame();
    s.payload(y1);
    ++s.seq;  // y2, the frame's last unit, is lost
    s.nextFrame();
    s.payload(z);
    s.nextFrame();
    s.payload(x);
    s.nextFrame();
    s.payload(y2);
    FeedResult r = feed(s.bytes, 7, 300);
    ASSERT_EQ(r.result, 0);
    ASSERT_EQ(r.frames.size(), 2u);
    EXPECT_EQ(r.frames[0], annexB({x}));
    EXPECT_EQ(r.frames[1], annexB({x}));
    EXPECT_EQ(r.indexes[1], 3u);  // the two dropped frames still count
}

TEST(RtspInterleaved, FatalStreams) {
    struct Case {
        const char *name;
        Bytes bytes;
    } cases[] = {
        {"short video packet", Bytes{'$', 0, 0, 8, 0x80, 96, 0, 1, 0, 0, 0, 0}},
        {"wrong RTP version", [] {
             Packet p;
             p.payload = nal(0x41, 20, 1);
             Bytes w = wire(p);
             w[4] = 0x40;
             return w;
         }()},
        {"padding beyond the packet", [] {
             Packet p;
             p.payload = nal(0x41, 20, 1);
             p.padding = Bytes(2, 0);
             Bytes w = wire(p);
             w.back() = 200;
             return w;
         }()},
        {"CSRC list beyond the packet", [] {
             Packet p;
             p.payload = nal(0x41, 2, 1);
             Bytes w = wire(p);
             w[4] |= 0x0f;
             return w;
         }()},
    };
    for (const Case &c : cases) {
        kxtest::StdoutCapture quiet;
        EXPECT_EQ(feed(c.bytes, 1, 7).result, Reassembler::kFatal) << c.name;
    }
}

TEST(RtspInterleaved, FrameTrailerAndSizeCap) {
    kxtest::StdoutCapture quiet;
    // The frame description travels as padding of the frame's first packet.
    Bytes trailer = {'T', 'I', '.', 'k', 'x', 'l', 'i', 'b'};
    double t = 1234.5;
    uint64_t tb;
    memcpy(&tb, &t, 8);
    for (int i = 0; i < 8; ++i) trailer.push_back(static_cast<uint8_t>(tb >> (8 * i)));
    for (uint32_t v : {777u}) for (int i = 0; i < 4; ++i) trailer.push_back(static_cast<uint8_t>(v >> (8 * i)));
    trailer.insert(trailer.end(), {1, 1, 0x80, 0x07, 0x38, 0x04});  // video, key, 1920, 1080
    float rate = 25.0f;
    uint32_t rb;
    memcpy(&rb, &rate, 4);
    for (int i = 0; i < 4; ++i) trailer.push_back(static_cast<uint8_t>(rb >> (8 * i)));
    const Bytes u = nal(0x41, 2500, 1), v = nal(0x41, 40, 2);
    Stream s;
    auto f = fuA(u, 1200);
    Packet first;
    first.payload = f[0];
    first.padding = trailer;
    s.packet(first);
    for (size_t i = 1; i < f.size(); ++i) s.payload(f[i]);
    s.nextFrame();
    s.payload(v);
    s.nextFrame();
    s.payload(v);
    FeedResult r = feed(s.bytes, 9, 64);
    ASSERT_EQ(r.result, 0);
    ASSERT_EQ(r.frames.size(), 2u);
    EXPECT_EQ(r.frames[0], annexB({u}));
    EXPECT_EQ(r.indexes[0], 777u);
    EXPECT_EQ(r.indexes[1], 778u);
    EXPECT_EQ(r.infos[0].kind, 1);
    EXPECT_EQ(r.infos[0].frameTime, t);
    EXPECT_EQ(r.times[0], t);  // the description's time, not the RTP timestamp's
    EXPECT_EQ(r.infos[0].isKeyFrame, 1);
    EXPECT_EQ(r.infos[0].width, 1920);
    EXPECT_EQ(r.infos[0].height, 1080);
    EXPECT_EQ(r.infos[0].frameRate, rate);

    // The same stream with a cap below the first frame: it is dropped, the rest goes on.
    kxtest::StdoutCapture log;
    FeedResult capped = feed(s.bytes, 9, 64, "", 1000);
    ASSERT_EQ(capped.result, 0);
    ASSERT_EQ(capped.frames.size(), 1u);
    EXPECT_EQ(capped.frames[0], annexB({v}));
    EXPECT_NE(log.text().find("Frame larger than 1000 bytes"), std::string::npos);
}

// ---- frame ends at the marker bit ----

// One packet of a marker case.
struct Pkt {
    Bytes payload;
    bool marker;
    bool next = false;  // the first packet of the next access unit (the timestamp steps)
    bool lost = false;  // takes its sequence number but never arrives
};

struct Expected {
    std::vector<Bytes> units;
    size_t at;      // the packet whose bytes complete it: nothing after it was fed yet
    uint32_t index;
    int unit;       // access unit it belongs to (its stream time: 0.04 s per unit)
};

// Frames end at the marker once the stream has shown that its markers end access units (a
// timestamp change right after a marked packet), and no slice is lost with a peer that marks
// more than the last packet of an access unit.
TEST(RtspInterleaved, FramesEndAtTheMarkerBit) {
    kxtest::CaptureShownOnFailure quiet;
    const Bytes sps = nal(0x67, 12, 1), pps = nal(0x68, 5, 2), idr = nal(0x65, 1000, 3);
    const Bytes a = nal(0x41, 40, 4), b = nal(0x41, 700, 5), c = nal(0x41, 50, 6), d = nal(0x41, 60, 7);
    const Bytes e = nal(0x41, 30, 8), f = nal(0x41, 35, 9), g = nal(0x41, 45, 10);
    const std::vector<Bytes> idrFrags = fuA(idr, 400), bFrags = fuA(b, 300), cFrags = fuA(c, 20);
    ASSERT_EQ(idrFrags.size(), 3u);
    ASSERT_EQ(bFrags.size(), 3u);
    ASSERT_EQ(cFrags.size(), 3u);
    // Parameter sets aggregated, an IDR in fragments, a frame of two slices (the second in
    // fragments), an aggregate of two slices, an IDR without parameter sets, a last frame.
    const std::vector<Pkt> honest = {
        {stapA({sps, pps}), false},   {idrFrags[0], false},        {idrFrags[1], false},
        {idrFrags[2], true},          {a, false, true},            {bFrags[0], false},
        {bFrags[1], false},           {bFrags[2], true},           {stapA({c, d}), true, true},
        {idr, true, true},            {e, true, true},
    };
    std::vector<Pkt> unmarked = honest;
    for (Pkt &p : unmarked) p.marker = false;
    struct Case {
        const char *name;
        std::vector<Pkt> packets;
        std::vector<Expected> frames;
        std::vector<size_t> drops = {};  // packets whose bytes make a frame dropped
    } cases[] = {
        // The first frame waits for the proof; from then on each frame is out at its last
        // packet, the last frame of the stream too.
        {"honest",
         honest,
         {{{sps, pps, idr}, 4, 0, 0}, {{a, b}, 7, 1, 1}, {{c, d}, 8, 2, 2}, {{sps, pps, idr}, 9, 3, 3}, {{e}, 10, 4, 4}}},
        // Without markers a frame ends when the next one starts, and the last one never ends.
        {"no markers",
         unmarked,
         {{{sps, pps, idr}, 4, 0, 0}, {{a, b}, 8, 1, 1}, {{c, d}, 9, 2, 2}, {{sps, pps, idr}, 10, 3, 3}}},
        // Markers on every unit, the parameter sets too: found out before any frame ended.
        {"marks every unit",
         {{sps, true}, {pps, true}, {idr, true}, {a, true, true}, {b, true}, {c, true, true}},
         {{{sps, pps, idr}, 3, 0, 0}, {{a, b}, 5, 1, 1}}},
        // Honest for two frames, then markers on every slice: one picture comes in two frames,
        // no slice is lost, and the frames after it end at timestamp changes.
        {"marks every slice once trusted",
         {{a, true}, {b, true, true}, {c, true, true}, {d, true}, {e, true, true}, {f, true}, {g, true, true}},
         {{{a}, 1, 0, 0}, {{b}, 1, 1, 1}, {{c}, 2, 2, 2}, {{d}, 4, 3, 2}, {{e, f}, 6, 4, 3}}},
        // A frame that lost its first fragment is dropped at its marker and still counts.
        {"damaged frame",
         {{a, true}, {b, true, true}, {cFrags[0], false, true, true}, {cFrags[1], false}, {cFrags[2], true},
          {d, true, true}},
         {{{a}, 1, 0, 0}, {{b}, 1, 1, 1}, {{d}, 5, 3, 3}},
         {4}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Stream s;
        std::vector<size_t> ends;  // end of each packet's bytes in the stream
        for (const Pkt &p : k.packets) {
            if (p.next) s.nextFrame();
            if (p.lost) {
                ++s.seq;
            } else {
                Packet w;
                w.payload = p.payload;
                w.marker = p.marker;
                s.packet(w);
            }
            ends.push_back(s.bytes.size());
        }
        struct Got {
            Bytes data;
            size_t at;
            uint32_t index;
            double time;
        };
        std::vector<Got> got;
        std::vector<size_t> drops;
        uint32_t size = 64;
        auto *buffer = static_cast<unsigned char *>(kx_memery_malloc(size));
        {
            Reassembler r(&buffer, &size);
            r.setWallClock(countedWall);
            gWallReadings = 0;
            r.reset(0, 96);
            size_t pos = 0;
            for (size_t i = 0; i < ends.size(); ++i) {
                // Up to the end of packet i and no further.
                for (;;) {
                    int v = 0;
                    if (r.frameReady()) {
                        got.push_back({Bytes(buffer, buffer + r.frameLength()), i, r.frameIndex(), r.frameTime()});
                        v = r.frameDone();
                    } else if (pos < ends[i]) {
                        pos += r.feed(s.bytes.data() + pos, ends[i] - pos, &v);
                    } else {
                        break;
                    }
                    ASSERT_GE(v, 0);
                }
                if (r.framesDropped() > drops.size()) drops.push_back(i);
            }
        }
        kx_memery_free(buffer, size);
        EXPECT_EQ(drops, k.drops);
        ASSERT_EQ(got.size(), k.frames.size());
        for (size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].data, annexB(k.frames[i].units));
            EXPECT_EQ(got[i].at, k.frames[i].at);
            EXPECT_EQ(got[i].index, k.frames[i].index);
            EXPECT_NEAR(got[i].time, 1000.0 + 0.04 * k.frames[i].unit, 1e-9);
        }
        // The same frames however the bytes are cut.
        for (uint32_t seed = 1; seed < 7; ++seed) {
            FeedResult run = feed(s.bytes, seed, seed % 2 ? 5 : 333, "", 0, seed % 3 ? Mode::pull : Mode::memory);
            ASSERT_EQ(run.result, 0);
            ASSERT_EQ(run.frames.size(), got.size()) << seed;
            for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(run.frames[i], got[i].data) << seed;
        }
    }
}

// ---- H.265 payloads ----

// An H.265 NAL unit of size bytes: the two-byte header (type, layer id 0, temporal id + 1 = tid)
// and its content.
Bytes hevc(uint8_t type, size_t size, uint8_t seed, uint8_t tid = 1) {
    Bytes n = {static_cast<uint8_t>(type << 1), tid};
    for (size_t i = 2; i < size; ++i) n.push_back(static_cast<uint8_t>(seed + i * 13));
    return n;
}

// Payloads of one unit as fragmentation units of at most chunk content bytes: the unit's header
// with type 49, then the FU header (S, E, the unit's type).
std::vector<Bytes> hevcFu(const Bytes &unit, size_t chunk) {
    std::vector<Bytes> out;
    for (size_t pos = 2; pos < unit.size(); pos += chunk) {
        size_t end = std::min(unit.size(), pos + chunk);
        uint8_t fh = static_cast<uint8_t>((unit[0] >> 1) & 0x3f);
        if (pos == 2) fh |= 0x80;
        if (end == unit.size()) fh |= 0x40;
        Bytes p = {static_cast<uint8_t>((unit[0] & 0x81) | (49 << 1)), unit[1], fh};
        p.insert(p.end(), unit.begin() + static_cast<long>(pos), unit.begin() + static_cast<long>(end));
        out.push_back(p);
    }
    return out;
}

// An aggregation packet: payload header of type 48, then each unit behind its 16-bit size.
Bytes hevcAp(const std::vector<Bytes> &units) {
    Bytes p = {48 << 1, 1};
    for (const Bytes &u : units) {
        p.push_back(static_cast<uint8_t>(u.size() >> 8));
        p.push_back(static_cast<uint8_t>(u.size()));
        p.insert(p.end(), u.begin(), u.end());
    }
    return p;
}

TEST(RtspInterleavedH265, PayloadsBecomeAccessUnits) {
    const Bytes vps = hevc(32, 24, 1), sps = hevc(33, 40, 2), pps = hevc(34, 7, 3), sei = hevc(39, 12, 4);
    const Bytes idr = hevc(19, 2600, 5), cra = hevc(21, 2100, 6), trail = hevc(1, 1500, 7, 3), tiny = hevc(0, 30, 8, 2);
    Bytes upper = hevc(1, 900, 9, 4);
    upper[0] |= 0x01;  // the high bit of the layer id, which the rebuilt header must keep
    const std::vector<Bytes> idrFu = hevcFu(idr, 1000), trailFu = hevcFu(trail, 600), upperFu = hevcFu(upper, 400);
    ASSERT_EQ(idrFu.size(), 3u);
    ASSERT_EQ(trailFu.size(), 3u);
    Bytes longSize = hevcAp({tiny, sei});
    longSize[2 + 2 + tiny.size() + 1] += 1;  // the second unit's size runs one byte past the packet
    Bytes dangling = hevcAp({tiny});
    dangling.push_back(0);  // half a size field
    const Bytes lost;       // a packet that never comes (its sequence number is skipped)
    struct Out {
        uint32_t index;
        std::vector<Bytes> units;
    };
    struct Case {
        const char *name;
        std::vector<std::vector<Bytes>> units;  // the payloads of each access unit
        std::vector<Out> frames;                // what is handed on
        bool described = false;                 // the description gave VPS, SPS and PPS
        int result = 0;
    } cases[] = {
        {"single units", {{vps, sps, pps, sei, idr}, {tiny}, {trail}},
         {{0, {vps, sps, pps, sei, idr}}, {1, {tiny}}, {2, {trail}}}},
        {"aggregation packets", {{hevcAp({vps, sps, pps}), idr}, {hevcAp({tiny, sei}), trail}},
         {{0, {vps, sps, pps, idr}}, {1, {tiny, sei, trail}}}},
        {"fragmentation units", {{idrFu[0], idrFu[1], idrFu[2]}, {trailFu[0], trailFu[1], trailFu[2], tiny}, upperFu},
         {{0, {vps, sps, pps, idr}}, {1, {trail, tiny}}, {2, {upper}}}, true},
        // The sets of the first frame go in front of the next random access picture (a CRA).
        {"parameter sets learned in-band", {{hevcAp({vps, sps, pps}), idr}, {cra}, {trail}},
         {{0, {vps, sps, pps, idr}}, {1, {vps, sps, pps, cra}}, {2, {trail}}}},
        // A frame without all three gets the whole code in front of its picture.
        {"VPS missing in-band", {{sps, pps, idr}}, {{0, {sps, pps, vps, sps, pps, idr}}}, true},
        {"no parameter sets anywhere", {{tiny}, {idr}}, {{0, {tiny}}}, false, Reassembler::kNoVideoCode},
        {"lost middle fragment", {{tiny}, {trailFu[0], lost, trailFu[2]}, {sei, tiny}}, {{0, {tiny}}, {2, {sei, tiny}}}},
        {"fragment without its start", {{tiny}, {trailFu[1], trailFu[2]}, {sei}}, {{0, {tiny}}, {2, {sei}}}},
        {"fragment without its end", {{tiny}, {trailFu[0], trailFu[1]}, {sei}}, {{0, {tiny}}, {2, {sei}}}},
        {"aggregated size beyond the packet", {{tiny}, {longSize}, {sei}}, {{0, {tiny}}, {2, {sei}}}},
        {"aggregated unit shorter than its header", {{tiny}, {hevcAp({tiny, Bytes{0x02}})}, {sei}},
         {{0, {tiny}}, {2, {sei}}}},
        {"half a size field", {{tiny}, {dangling}, {sei}}, {{0, {tiny}}, {2, {sei}}}},
        // Not even a payload header: the packet is passed over, its frame goes on.
        {"one-byte payload", {{tiny, Bytes{0x02}, sei}}, {{0, {tiny, sei}}}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        kxtest::CaptureShownOnFailure quiet;
        Stream s;
        for (const std::vector<Bytes> &unit : k.units) {
            for (const Bytes &payload : unit) {
                if (payload.empty()) {
                    ++s.seq;
                } else {
                    s.payload(payload);
                }
            }
            s.nextFrame();
        }
        s.payload(hevc(1, 20, 99));  // starts an access unit that ends the last one
        const Bytes codeBytes = annexB({vps, sps, pps});
        const std::string code = k.described ? std::string(codeBytes.begin(), codeBytes.end()) : std::string();
        for (uint32_t seed = 1; seed < 5; ++seed) {
            FeedResult r = feed(s.bytes, seed, seed % 2 ? 7 : 1 << 16, code, 0, seed < 3 ? Mode::pull : Mode::memory,
                                VIDEO_CODEC_H265);
            ASSERT_EQ(r.result, k.result) << seed;
            ASSERT_EQ(r.frames.size(), k.frames.size()) << seed;
            for (size_t i = 0; i < k.frames.size(); ++i) {
                EXPECT_EQ(r.frames[i], annexB(k.frames[i].units)) << "frame " << i << ", seed " << seed;
                EXPECT_EQ(r.indexes[i], k.frames[i].index) << "frame " << i;
            }
            // In-band sets replace the described ones.
            if (k.result == 0 && !k.described && k.units[0][0] == hevcAp({vps, sps, pps})) {
                EXPECT_EQ(r.videoCode, std::string(codeBytes.begin(), codeBytes.end()));
            }
        }
    }
}

// The same bytes in the other codec's payload format are other units: what sets the format is
// the codec, not the bytes.
TEST(RtspInterleavedH265, CodecDecidesTheFormat) {
    kxtest::CaptureShownOnFailure quiet;
    const Bytes unit = hevc(1, 600, 3, 2);  // read as H.264: a single unit of type 2
    const std::vector<Bytes> fu = hevcFu(unit, 250);
    ASSERT_EQ(fu.size(), 3u);
    Stream s;
    for (const Bytes &p : fu) s.payload(p);  // as H.264: single units of type 2 (header 0x62)
    s.nextFrame();
    s.payload(unit);
    s.nextFrame();
    s.payload(unit);
    FeedResult h265 = feed(s.bytes, 1, 1 << 16, "", 0, Mode::memory, VIDEO_CODEC_H265);
    ASSERT_EQ(h265.result, 0);
    ASSERT_EQ(h265.frames.size(), 2u);
    EXPECT_EQ(h265.frames[0], annexB({unit}));
    EXPECT_EQ(h265.frames[1], annexB({unit}));
    FeedResult h264 = feed(s.bytes, 1, 1 << 16, "", 0, Mode::memory, VIDEO_CODEC_H264);
    ASSERT_EQ(h264.result, 0);
    ASSERT_EQ(h264.frames.size(), 2u);
    EXPECT_EQ(h264.frames[0], annexB(fu));
    EXPECT_EQ(h264.frames[1], annexB({unit}));
}

TEST(RtspSdp, H265SectionsAndParameterSets) {
    const Bytes vps = hevc(32, 23, 1), sps = hevc(33, 41, 2), sps2 = hevc(33, 38, 3), pps = hevc(34, 7, 4);
    const std::string sdp = "v=0\r\ns=x\r\nm=video 0 RTP/AVP 98\r\na=rtpmap:98 h265/90000\r\n"
                            "a=fmtp:98 profile-id=1;sprop-vps=" + b64(vps) + ";sprop-sps=" + b64(sps) + "," +
                            b64(sps2) + "; sprop-pps=" + b64(pps) + "\r\na=control:trackID=0\r\n"
                            "m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:trackID=1\r\n";
    std::vector<MediaSection> s = parseSdp(sdp);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[0].encoding, "h265");
    EXPECT_EQ(s[0].clockRate, 90000u);
    EXPECT_EQ(s[0].payloadType, 98);
    EXPECT_EQ(s[1].encoding, "H264");
    std::string code;
    ASSERT_TRUE(spropH265ParameterSets(s[0].text, code));
    const Bytes want = annexB({vps, sps, sps2, pps});
    EXPECT_EQ(code, std::string(want.begin(), want.end()));
    EXPECT_FALSE(spropH265ParameterSets(s[1].text, code));
    EXPECT_TRUE(code.empty());

    const std::string v = "sprop-vps=" + b64(vps), p = "sprop-pps=" + b64(pps);
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {"a=fmtp:96 " + v + ";sprop-sps=" + b64(sps) + ";" + p, true},
        {"a=fmtp:96 " + v + ";" + p, false},                                   // no SPS
        {"a=fmtp:96 " + v + ";sprop-sps=" + b64(sps) + ";sprop-pps=", false},  // empty PPS list
        {"a=fmtp:96 " + v + ";sprop-sps=Z0*A;" + p, false},                    // not base64
        {"a=fmtp:96 x" + v + ";sprop-sps=" + b64(sps) + ";" + p, false},       // another parameter's name
    };
    for (const Case &c : cases) {
        EXPECT_EQ(spropH265ParameterSets(c.text, code), c.ok) << c.text;
        EXPECT_EQ(code.empty(), !c.ok) << c.text;
    }

    struct Don {
        const char *text;
        long value;
    } dons[] = {{"a=fmtp:96 sprop-sps=AAAA", 0},
                {"a=fmtp:96 sprop-max-don-diff=0;sprop-sps=AAAA", 0},
                {"a=fmtp:96 sprop-sps=AAAA; SPROP-MAX-DON-DIFF=2\r\n", 2},
                {"a=fmtp:96 sprop-max-don-diff=two", -1}};
    for (const Don &d : dons) EXPECT_EQ(spropMaxDonDiff(d.text), d.value) << d.text;
}

}  // namespace
