// Who may watch kxserve: a protected path against ffprobe, GStreamer's rtspsrc and our own
// kxplay (right and wrong users and passwords, no credentials, a user without the path's
// right), users from an htdigest file made by Apache's htdigest, address rules from other
// loopback addresses, the failed-login block, the API's users (curl --digest), and RTSP over
// TLS to ffprobe, GStreamer and kxplay with a CA made at test time, a certificate renewed
// and read again on SIGHUP, and a client that never completes its handshake. Everything on
// 127.0.0.x with ports the system picks.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/kxserve_process.hpp"
#include "tests/support/media_tools.hpp"
#include "tests/support/rtsp_loopback_client.hpp"
#include "tests/support/rtsp_peer.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/wait.hpp"

namespace {

using kxtest::KxServe;
using kxtest::LoopbackClient;

const std::string kBin = KX_TEST_BINARY_DIR;
const std::string kServe = kBin + "/bin/kxserve";
const std::string kPlay = kBin + "/bin/kxplay";
const std::string kDir = kBin + "/peers/kxserve_access";
const std::string kGstClient = KX_TEST_SOURCE_DIR "/tests/peers/rtsp_gst_client.py";

// 4 s of 320x240 at 25 fps, an IDR frame every second.
const std::string &clip() {
    static const std::string path = kxtest::testsrc_h264(kDir + "/clip.h264");
    return path;
}

std::string file(const std::string &name) { return kDir + "/" + name + "." + std::to_string(getpid()); }

void write(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::trunc) << text; }

// An htdigest file of one user, made by Apache's own tool (it reads the password twice from
// its standard input when it has no terminal).
bool htdigest(const std::string &path, const std::string &realm, const std::string &user, const std::string &password) {
    unlink(path.c_str());
    const std::string script = "printf '%s\\n%s\\n' \"$3\" \"$3\" | /usr/bin/setsid /usr/bin/htdigest -c \"$0\" \"$1\" \"$2\"";
    return kxtest::run_process({"/bin/sh", "-c", script, path, realm, user, password}, 10000) == 0;
}

std::string url(uint16_t port, const std::string &path, const std::string &credentials = "",
                const char *scheme = "rtsp") {
    return std::string(scheme) + "://" + (credentials.empty() ? "" : credentials + "@") + "127.0.0.1:" +
           std::to_string(port) + path;
}

// What a client made of a play: played, or refused (and the text it refused with).
struct Outcome {
    bool played = false;
    std::string text;
};

Outcome ffprobe(const std::string &u, const std::vector<std::string> &extra = {}) {
    std::vector<std::string> argv = {"/usr/bin/ffprobe", "-v", "error", "-rtsp_transport", "tcp", "-rw_timeout",
                                     "10000000"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"-show_entries", "stream=codec_name", "-of", "csv=p=0", u});
    int status = 0;
    std::vector<std::string> shell = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
    shell.insert(shell.end(), argv.begin(), argv.end());
    std::string out = kxtest::tool_output(shell, 30000, &status);
    return {status == 0 && out.find("h264") != std::string::npos, out};
}

Outcome gst(const std::string &u, const std::vector<std::string> &extra = {}) {
    std::vector<std::string> argv = {kxtest::peer_python(), kGstClient, u, "--buffers", "25", "--timeout", "20"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    int status = 0;
    std::string out = kxtest::tool_output(argv, 40000, &status);
    return {status == 0 && out.find("buffers 25") != std::string::npos, out};
}

Outcome kxplay(const std::string &u, const std::vector<std::string> &extra = {}) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", kPlay, "--seconds", "3"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(u);
    int status = 0;
    std::string out = kxtest::tool_output(argv, 30000, &status);
    return {status == 0, out};  // 0: pictures were played
}

// A request on a scripted connection; the answer's status, 0 when none came.
int status(LoopbackClient &c, const std::string &method, const std::string &u, int cseq,
           const std::string &extra = "") {
    if (!c.send(method + " " + u + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra + "\r\n")) return 0;
    std::string a = c.answer();
    return a.size() > 12 ? atoi(a.c_str() + 9) : 0;
}

class KxServeAccess : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ca = std::make_unique<kxtest::TestCa>(); }
    static void TearDownTestSuite() { ca.reset(); }

    void SetUp() override {
        struct stat st;
        ASSERT_EQ(stat(clip().c_str(), &st), 0) << "the clip could not be made";
        ASSERT_TRUE(htdigest(file("users.htdigest"), "kxserve", "carol", "c4rol")) << "htdigest";
    }
    void TearDown() override { unlink(file("users.htdigest").c_str()); }

    // A server with /cam for alice (password in the configuration) and carol (htdigest),
    // /bob for bob only, /open for everyone, /lan for 127.0.0.1 alone, 127.0.0.4 refused at
    // the door, bob on the API; extra settings go in as they are.
    bool start(KxServe &s, const std::string &extra = "") {
        const std::string live = "\"source\": \"live\", \"target\": \"" + clip() + "\"";
        const std::string config = "{\n  \"listen\": \"127.0.0.1:0\", \"statsInterval\": 0, \"api\": \"0\",\n"
                                   "  \"htdigest\": \"" + file("users.htdigest") + "\",\n" + extra +
                                   "  \"deny\": [\"127.0.0.4\"], \"apiUsers\": [\"bob\"],\n"
                                   "  \"user\": [{\"name\": \"alice\", \"password\": \"wonder\"},\n"
                                   "           {\"name\": \"bob\", \"password\": \"builder\"}],\n"
                                   "  \"path\": [{\"name\": \"/cam\", " + live + ", \"read\": [\"alice\", \"carol\"]},\n"
                                   "           {\"name\": \"/bob\", " + live + ", \"read\": [\"bob\"]},\n"
                                   "           {\"name\": \"/open\", " + live + "},\n"
                                   "           {\"name\": \"/lan\", " + live + ", \"allow\": [\"127.0.0.1\"]}]\n}\n";
        write(file("access.json"), config);
        return s.start(kServe, {"--config", file("access.json")});
    }

    static std::unique_ptr<kxtest::TestCa> ca;
};
std::unique_ptr<kxtest::TestCa> KxServeAccess::ca;

// Every client: the right users play, every wrong login is refused, and a user who logged in
// without the path's right is refused too. A server per case: the failures of one case would
// otherwise block the address for the next.
TEST_F(KxServeAccess, ProtectedPathPlaysOnlyForItsUsers) {
    struct Case {
        const char *what, *path, *user, *password;
        bool plays;
        const char *refusal;  // what GStreamer names; what the server logs
    } cases[] = {
        {"configured user", "/cam", "alice", "wonder", true, ""},
        {"htdigest user", "/cam", "carol", "c4rol", true, ""},
        {"open path without login", "/open", nullptr, nullptr, true, ""},
        {"no credentials", "/cam", nullptr, nullptr, false, "Unauthorized"},
        // GStreamer answers every new challenge with the same wrong login until the address
        // is blocked and its connection closed: what it reports is the closed connection.
        {"wrong password", "/cam", "alice", "wonderland", false, "login refused(wrong response)"},
        {"unknown user", "/cam", "mallory", "wonder", false, "login refused(unknown user)"},
        {"user without the right", "/bob", "alice", "wonder", false, "Forbidden"},
    };
    for (const Case &c : cases) {
        KxServe s;
        ASSERT_TRUE(start(s)) << s.output();
        const uint16_t p = s.port();
        const std::string credentials = c.user ? std::string(c.user) + ":" + c.password : "";
        Outcome f = ffprobe(url(p, c.path, credentials));
        EXPECT_EQ(f.played, c.plays) << "ffprobe, " << c.what << ": " << f.text;
        std::vector<std::string> login;
        if (c.user) login = {"--user", c.user, "--password", c.password};
        Outcome g = gst(url(p, c.path), login);
        EXPECT_EQ(g.played, c.plays) << "GStreamer, " << c.what << ": " << g.text;
        if (c.user == nullptr || std::string(c.refusal) == "Forbidden")
            EXPECT_NE(g.text.find(c.refusal), std::string::npos) << c.what << ": " << g.text;
        else
            EXPECT_NE(s.output().find(c.refusal), std::string::npos) << c.what << ": " << s.output();
        Outcome k = kxplay(url(p, c.path, credentials));
        EXPECT_EQ(k.played, c.plays) << "kxplay, " << c.what << ": " << k.text;
        // Nothing secret reaches the log.
        const std::string log = s.output();
        for (const char *secret : {"wonder", "c4rol", "builder"})
            EXPECT_EQ(log.find(secret), std::string::npos) << c.what << ": " << secret;
        EXPECT_EQ(s.stop(), 0);
    }
}

// Every request of a connection is judged, not only its first, and by the path it names
// however it is spelled.
TEST_F(KxServeAccess, EveryRequestCarriesItsOwnLogin) {
    KxServe s;
    ASSERT_TRUE(start(s)) << s.output();
    const uint16_t p = s.port();
    LoopbackClient c;
    ASSERT_TRUE(c.connect(p));
    const std::string cam = url(p, "/cam");
    ASSERT_TRUE(c.send("DESCRIBE " + cam + " RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
    const std::string challenge = c.answer();
    ASSERT_NE(challenge.find("RTSP/1.0 401 Unauthorized"), std::string::npos) << challenge;
    EXPECT_NE(challenge.find("algorithm=SHA-256"), std::string::npos);
    EXPECT_NE(challenge.find("algorithm=MD5"), std::string::npos);
    EXPECT_EQ(challenge.find("Basic"), std::string::npos) << "Basic offered without being allowed";
    EXPECT_EQ(status(c, "OPTIONS", cam, 2), 200);
    EXPECT_EQ(status(c, "SETUP", cam + "/track0", 3, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"), 401);
    EXPECT_EQ(status(c, "GET_PARAMETER", cam, 4), 401);
    EXPECT_EQ(status(c, "DESCRIBE", url(p, "/open"), 5), 200);
    EXPECT_EQ(status(c, "DESCRIBE", url(p, "/%63am"), 6), 401) << "an escaped spelling of the path";
    EXPECT_EQ(status(c, "DESCRIBE", url(p, "//cam"), 7), 401) << "a doubled slash";
    EXPECT_EQ(status(c, "DESCRIBE", url(p, "/cam/../open"), 8), 400);
    EXPECT_EQ(s.stop(), 0);
}

// Address rules: a range denied at the door gets no byte; a path that admits only
// 127.0.0.1 refuses 127.0.0.2 and 127.0.0.3 with 403 and closes them, plays for 127.0.0.1.
TEST_F(KxServeAccess, AddressRulesAtTheDoorAndPerPath) {
    KxServe s;
    ASSERT_TRUE(start(s)) << s.output();
    const uint16_t p = s.port();
    LoopbackClient door;
    ASSERT_TRUE(door.connect(p, 0, "127.0.0.4"));
    EXPECT_TRUE(door.closedByPeer(5000));
    for (const char *from : {"127.0.0.2", "127.0.0.3"}) {
        LoopbackClient c;
        ASSERT_TRUE(c.connect(p, 0, from));
        EXPECT_EQ(status(c, "DESCRIBE", url(p, "/lan"), 1), 403) << from;
        EXPECT_TRUE(c.closedByPeer(15000)) << from;
        LoopbackClient open;
        ASSERT_TRUE(open.connect(p, 0, from));
        EXPECT_EQ(status(open, "DESCRIBE", url(p, "/open"), 1), 200) << from;
    }
    EXPECT_TRUE(ffprobe(url(p, "/lan")).played);
    EXPECT_EQ(s.stop(), 0);
}

// Five wrong logins in a row block the address: its next connection is closed at the door,
// once logged; another address logs in meanwhile.
TEST_F(KxServeAccess, FailedLoginsBlockTheirAddressOnly) {
    KxServe s;
    ASSERT_TRUE(start(s, "  \"basic\": 1,\n")) << s.output();
    const uint16_t p = s.port();
    const std::string wrong = "Authorization: Basic YWxpY2U6Z3Vlc3M=\r\n";   // alice:guess
    const std::string right = "Authorization: Basic YWxpY2U6d29uZGVy\r\n";   // alice:wonder
    LoopbackClient c;
    ASSERT_TRUE(c.connect(p, 0, "127.0.0.2"));
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(status(c, "DESCRIBE", url(p, "/cam"), i, wrong), 401) << i;
    EXPECT_EQ(status(c, "DESCRIBE", url(p, "/cam"), 5, wrong), 0) << "the fifth failure closes the connection";
    LoopbackClient again;
    ASSERT_TRUE(again.connect(p, 0, "127.0.0.2"));
    EXPECT_TRUE(again.closedByPeer(5000)) << "blocked at the door";
    LoopbackClient other;
    ASSERT_TRUE(other.connect(p, 0, "127.0.0.3"));
    EXPECT_EQ(status(other, "DESCRIBE", url(p, "/cam"), 1, right), 200);
    const std::string log = s.output();
    size_t first = log.find("blocked for failed logins");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("blocked for failed logins", first + 1), std::string::npos) << "logged once";
    EXPECT_EQ(s.stop(), 0);
}

// The API asks its users to log in with Digest; the probes stay open.
TEST_F(KxServeAccess, ApiListenerTakesTheSameUsers) {
    KxServe s;
    ASSERT_TRUE(start(s)) << s.output();
    uint16_t api = 0;
    ASSERT_TRUE(kxtest::eventually([&] { return (api = s.announced("kxserve: api http://")) != 0; }));
    auto code = [&](const std::vector<std::string> &extra, const std::string &target) {
        std::vector<std::string> argv = {"/usr/bin/curl", "-s", "-o", "/dev/null", "-m", "10", "-w", "%{http_code}"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back("http://127.0.0.1:" + std::to_string(api) + target);
        return kxtest::tool_output(argv, 15000);
    };
    EXPECT_EQ(code({}, "/v1/paths"), "401");
    EXPECT_EQ(code({"--digest", "-u", "bob:builder"}, "/v1/paths"), "200");
    EXPECT_EQ(code({"--digest", "-u", "bob:wrong"}, "/v1/paths"), "401");
    EXPECT_EQ(code({"--digest", "-u", "alice:wonder"}, "/metrics"), "403");
    EXPECT_EQ(code({"--basic", "-u", "bob:builder"}, "/v1/paths"), "401") << "Basic over plain HTTP";
    EXPECT_EQ(code({}, "/livez"), "200");
    EXPECT_EQ(s.stop(), 0);
}

// ---- RTSP over TLS ----

class KxServeTls : public KxServeAccess {
protected:
    bool startTls(KxServe &s, uint16_t *tlsPort, const std::string &cert = ca->certFile(),
                  const std::string &key = ca->keyFile()) {
        if (!ca->problem().empty()) return false;
        const std::string tls = "  \"listenTls\": \"127.0.0.1:0\", \"tlsCert\": \"" + cert + "\", \"tlsKey\": \"" +
                                key + "\",\n";
        if (!start(s, tls)) return false;
        return kxtest::eventually([&] { return (*tlsPort = s.announced("listening rtsps://")) != 0; });
    }
};

TEST_F(KxServeTls, PlaysToEveryClientWithTheTestCa) {
    if (!ca->problem().empty()) GTEST_SKIP() << ca->problem();
    KxServe s;
    uint16_t tp = 0;
    ASSERT_TRUE(startTls(s, &tp)) << s.output();
    const std::string open = url(tp, "/open", "", "rtsps");
    Outcome f = ffprobe(open, {"-tls_verify", "1", "-ca_file", ca->caFile()});
    EXPECT_TRUE(f.played) << f.text;
    Outcome g = gst(open, {"--ca", ca->caFile()});
    EXPECT_TRUE(g.played) << g.text;
    Outcome k = kxplay(open, {"--ca", ca->caFile()});
    EXPECT_TRUE(k.played) << k.text;
    // Logins inside TLS.
    Outcome login = gst(url(tp, "/cam", "", "rtsps"), {"--ca", ca->caFile(), "--user", "alice", "--password", "wonder"});
    EXPECT_TRUE(login.played) << login.text;
    // An unknown CA is refused unless the client is told to trust anything.
    Outcome strange = kxplay(open, {"--ca", ca->otherCaFile()});
    EXPECT_FALSE(strange.played) << strange.text;
    Outcome insecure = kxplay(open, {"--insecure"});
    EXPECT_TRUE(insecure.played) << insecure.text;
    EXPECT_EQ(s.stop(), 0);
}

// SIGHUP reads the certificate and key again: a server started with a certificate for another
// name is refused, and after its files were renewed and the signal sent, the same client plays.
TEST_F(KxServeTls, SighupReadsTheCertificateAgain) {
    if (!ca->problem().empty()) GTEST_SKIP() << ca->problem();
    const std::string cert = file("renewed.pem"), key = file("renewed.key");
    auto copy = [](const std::string &from, const std::string &to) {
        std::ifstream in(from, std::ios::binary);
        std::ofstream(to, std::ios::binary | std::ios::trunc) << in.rdbuf();
    };
    copy(ca->wrongNameCertFile(), cert);
    copy(ca->wrongNameKeyFile(), key);
    KxServe s;
    uint16_t tp = 0;
    ASSERT_TRUE(startTls(s, &tp, cert, key)) << s.output();
    const std::string open = url(tp, "/open", "", "rtsps");
    Outcome before = kxplay(open, {"--ca", ca->caFile()});
    EXPECT_FALSE(before.played) << before.text;
    copy(ca->certFile(), cert);
    copy(ca->keyFile(), key);
    ASSERT_EQ(kill(s.pid(), SIGHUP), 0);
    ASSERT_TRUE(kxtest::eventually([&] { return s.output().find("kxserve: reload: ") != std::string::npos; }))
        << s.output();
    Outcome after = kxplay(open, {"--ca", ca->caFile()});
    EXPECT_TRUE(after.played) << after.text;
    EXPECT_EQ(s.stop(), 0);
    unlink(cert.c_str());
    unlink(key.c_str());
}

// A client that opens a TLS connection and says nothing is closed at the handshake deadline;
// a client playing meanwhile misses no frame.
TEST_F(KxServeTls, SilentHandshakeIsClosedAndCostsOthersNothing) {
    if (!ca->problem().empty()) GTEST_SKIP() << ca->problem();
    KxServe s;
    uint16_t tp = 0;
    ASSERT_TRUE(startTls(s, &tp)) << s.output();
    LoopbackClient silent;
    ASSERT_TRUE(silent.connect(tp));
    Outcome g = gst(url(tp, "/open", "", "rtsps"), {"--ca", ca->caFile()});
    EXPECT_TRUE(g.played) << g.text;
    EXPECT_TRUE(silent.closedByPeer(30000)) << "still open past the handshake deadline";
    EXPECT_NE(s.output().find("TLS handshake"), std::string::npos) << s.output();
    EXPECT_EQ(s.stop(), 0);
}

}  // namespace
