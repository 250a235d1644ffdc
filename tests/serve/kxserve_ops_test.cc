// Operating kxserve: started from a configuration file alone, reloaded on SIGHUP while
// clients play, asked over its HTTP API (curl), probed for health and scraped by a real
// Prometheus server. Everything on 127.0.0.1 with ports the system picks.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include "tests/support/kxserve_process.hpp"
#include "tests/support/media_tools.hpp"
#include "tests/support/rtsp_loopback_client.hpp"
#include "tests/support/wait.hpp"

namespace {

using kxtest::KxServe;
using kxtest::LoopbackClient;
using std::chrono::milliseconds;

const std::string kBin = KX_TEST_BINARY_DIR;
const std::string kServe = kBin + "/bin/kxserve";
const std::string kDir = kBin + "/peers/kxserve_ops";

// 4 s of 320x240 at 25 fps, an IDR frame every second.
const std::string &clip() {
    static const std::string path = kxtest::testsrc_h264(kDir + "/clip.h264");
    return path;
}

std::string file(const std::string &name) { return kDir + "/" + name + "." + std::to_string(getpid()); }

void write(const std::string &path, const std::string &text) {
    std::ofstream f(path, std::ios::trunc);
    f << text;
}

std::string livePath(const std::string &name) {
    return R"({"name": ")" + name + R"(", "source": "live", "target": ")" + clip() + R"("})";
}

std::string config(const std::vector<std::string> &paths, const std::string &extra = "") {
    std::string text = "{\n  \"listen\": \"127.0.0.1:0\",\n  \"statsInterval\": 0,\n" + extra + "  \"path\": [";
    for (size_t i = 0; i < paths.size(); ++i) text += (i ? ",\n    " : "\n    ") + paths[i];
    return text + "\n  ]\n}\n";
}

// The port an HTTP listener of the server last announced ("kxserve: api http://127.0.0.1:P"), 0
// until then.
uint16_t announced(const KxServe &s, const std::string &label) { return s.announced("kxserve: " + label + " http://"); }

struct HttpAnswer {
    int status = 0;
    std::string body;
};

// One request with curl; the status is the last line curl writes.
HttpAnswer http(const std::string &method, uint16_t port, const std::string &target) {
    std::string out = kxtest::tool_output({"/usr/bin/curl", "-s", "-m", "10", "-X", method, "-w", "\n%{http_code}",
                                           "http://127.0.0.1:" + std::to_string(port) + target},
                                          15000);
    HttpAnswer a;
    size_t nl = out.rfind('\n');
    if (nl == std::string::npos) return a;
    a.status = atoi(out.c_str() + nl + 1);
    a.body = out.substr(0, nl);
    return a;
}

// A client that plays path: DESCRIBE, SETUP of the video track, PLAY, and the first bytes.
bool play(LoopbackClient &c, uint16_t port, const std::string &path) {
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(port) + path;
    auto req = [&](const std::string &m, int cseq, const std::string &extra = "") {
        return m + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra + "\r\n";
    };
    return c.connect(port) && c.send(req("DESCRIBE " + url, 1)) && c.answer().find(" 200 ") != std::string::npos &&
           c.send(req("SETUP " + url + "/track0", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n")) &&
           c.answer().find(" 200 ") != std::string::npos && c.send(req("PLAY " + url, 3)) &&
           c.answer(10000).find(" 200 ") != std::string::npos && !c.interleaved(100, 10000).empty();
}

// Frame indexes of the frame trailers in an interleaved stream (the first packet of each frame).
std::vector<uint32_t> trailerIndexes(const std::string &stream) {
    std::vector<uint32_t> out;
    for (size_t at = 0; at + 16 <= stream.size();) {
        if (stream[at] != '$') {  // a stream read from the middle of a packet: find the next one
            ++at;
            continue;
        }
        size_t len = 4 + ((static_cast<uint8_t>(stream[at + 2]) << 8) | static_cast<uint8_t>(stream[at + 3]));
        if (at + len > stream.size()) break;
        if (static_cast<uint8_t>(stream[at + 4]) & 0x20) {
            uint32_t index;
            memcpy(&index, stream.data() + at + len - 31 + 16, 4);
            out.push_back(index);
        }
        at += len;
    }
    return out;
}

size_t gaps(const std::vector<uint32_t> &indexes) {
    size_t n = 0;
    for (size_t i = 1; i < indexes.size(); ++i) n += indexes[i] != indexes[i - 1] + 1;
    return n;
}

rapidjson::Document parse(const std::string &body) {
    rapidjson::Document d;
    d.Parse(body.c_str());
    return d;
}

class KxServeOps : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(clip().empty());
        struct stat st;
        ASSERT_EQ(stat(clip().c_str(), &st), 0) << "the clip could not be made";
    }
};

// From a configuration file alone; SIGHUP keeps an unchanged path playing without a lost frame,
// closes the clients of a removed path, starts a new one; a broken file changes nothing.
TEST_F(KxServeOps, ReloadKeepsUnchangedPathsPlaying) {
    const std::string cfg = file("reload.json");
    write(cfg, config({livePath("/keep"), livePath("/gone")}));
    KxServe server;
    ASSERT_TRUE(server.start(kServe, {"--config", cfg}));
    LoopbackClient keeper, leaver;
    ASSERT_TRUE(play(keeper, server.port(), "/keep"));
    ASSERT_TRUE(play(leaver, server.port(), "/gone"));
    std::string before = keeper.interleaved(20000, 5000);

    write(cfg, config({livePath("/keep"), livePath("/new")}));
    kill(server.pid(), SIGHUP);
    ASSERT_TRUE(kxtest::eventually([&] { return server.output().find("kxserve: reload: ") != std::string::npos; },
                                   milliseconds(20000)))
        << server.output();
    EXPECT_NE(server.output().find("added /new; removed /gone; changed -; unchanged 1"), std::string::npos)
        << server.output();
    EXPECT_TRUE(leaver.closedByPeer());
    LoopbackClient newcomer;
    EXPECT_TRUE(play(newcomer, server.port(), "/new"));

    // A broken file: refused with the setting it names, and everything stays.
    write(cfg, config({livePath("/keep")}, "  \"clients\": 0,\n"));
    kill(server.pid(), SIGHUP);
    ASSERT_TRUE(kxtest::eventually([&] { return server.output().find("reload refused") != std::string::npos; },
                                   milliseconds(20000)));
    EXPECT_NE(server.output().find("clients"), std::string::npos);
    EXPECT_FALSE(newcomer.interleaved(1000, 5000).empty());

    // The keeper's frames run on without a gap from before the first reload to after the second.
    std::string after = keeper.interleaved(200 * 1000, 3000);
    std::vector<uint32_t> indexes = trailerIndexes(before + after);
    EXPECT_GT(indexes.size(), 40u);
    EXPECT_EQ(gaps(indexes), 0u);
    EXPECT_EQ(server.stop(), 0);
    unlink(cfg.c_str());
}

// The API over curl: paths, sessions, kick (the kicked client goes, the other stays), threads,
// reload, and the answers to wrong methods and unknown resources.
TEST_F(KxServeOps, ApiAnswersPathsSessionsKickAndThreads) {
    const std::string cfg = file("api.json");
    write(cfg, config({livePath("/cam")}, "  \"api\": \"127.0.0.1:0\",\n"));
    KxServe server;
    ASSERT_TRUE(server.start(kServe, {"--config", cfg}));
    ASSERT_TRUE(kxtest::eventually([&] { return announced(server, "api") != 0; }, milliseconds(10000)));
    const uint16_t api = announced(server, "api");
    LoopbackClient first, second;
    ASSERT_TRUE(play(first, server.port(), "/cam"));
    ASSERT_TRUE(play(second, server.port(), "/cam"));

    HttpAnswer paths = http("GET", api, "/v1/paths");
    ASSERT_EQ(paths.status, 200) << paths.body;
    rapidjson::Document p = parse(paths.body);
    ASSERT_TRUE(p.IsObject() && p["paths"].IsArray() && p["paths"].Size() == 1) << paths.body;
    const auto &cam = p["paths"][0];
    EXPECT_STREQ(cam["name"].GetString(), "/cam");
    EXPECT_STREQ(cam["source"].GetString(), "live");
    EXPECT_STREQ(cam["state"].GetString(), "ready");
    EXPECT_EQ(cam["clients"].GetUint(), 2u);
    EXPECT_GT(cam["bytesOut"].GetUint64(), 0u);
    EXPECT_TRUE(cam["lastFrame"].IsString());

    HttpAnswer sessions = http("GET", api, "/v1/sessions");
    ASSERT_EQ(sessions.status, 200);
    rapidjson::Document s = parse(sessions.body);
    ASSERT_TRUE(s.IsObject() && s["sessions"].IsArray()) << sessions.body;
    std::vector<int> playing;
    for (const auto &e : s["sessions"].GetArray()) {
        if (std::string(e["state"].GetString()) != "playing") continue;
        EXPECT_STREQ(e["path"].GetString(), "/cam");
        EXPECT_STREQ(e["transport"].GetString(), "tcp");
        EXPECT_EQ(std::string(e["peer"].GetString()).rfind("127.0.0.1:", 0), 0u);
        EXPECT_GT(e["bytesSent"].GetUint64(), 0u);
        playing.push_back(e["id"].GetInt());
    }
    ASSERT_EQ(playing.size(), 2u) << sessions.body;

    // Sessions are listed in accept order: the first is the first client.
    EXPECT_EQ(http("POST", api, "/v1/sessions/" + std::to_string(playing[0]) + "/kick").status, 200);
    EXPECT_TRUE(first.closedByPeer());
    EXPECT_FALSE(second.interleaved(2000, 5000).empty());
    EXPECT_EQ(http("POST", api, "/v1/sessions/999999/kick").status, 404);

    HttpAnswer threads = http("GET", api, "/v1/threads");
    EXPECT_EQ(threads.status, 200);
    EXPECT_TRUE(parse(threads.body).IsObject()) << threads.body;
    EXPECT_NE(threads.body.find("kxserve"), std::string::npos);

    struct {
        const char *method, *target;
        int status;
    } table[] = {
        {"POST", "/v1/paths", 405}, {"GET", "/v1/reload", 405}, {"GET", "/v1/nothing", 404},
        {"GET", "/livez", 200},     {"GET", "/readyz", 200},    {"GET", "/metrics", 200},
    };
    for (const auto &t : table) EXPECT_EQ(http(t.method, api, t.target).status, t.status) << t.method << " " << t.target;

    // A reload through the API that moves the API itself (same place, other spelling) and gives
    // the metrics their own listener: answered by the old listener, then the new ones serve.
    write(cfg, config({livePath("/cam")}, "  \"api\": \"0\",\n  \"metrics\": \"0\",\n"));
    HttpAnswer reload = http("POST", api, "/v1/reload");
    EXPECT_EQ(reload.status, 200) << reload.body;
    EXPECT_NE(reload.body.find("\"unchanged\":[\"/cam\"]"), std::string::npos) << reload.body;
    ASSERT_TRUE(kxtest::eventually([&] { return announced(server, "metrics") != 0 && announced(server, "api") != api; },
                                   milliseconds(10000)))
        << server.output();
    EXPECT_EQ(http("GET", announced(server, "api"), "/metrics").status, 404);
    EXPECT_EQ(http("GET", announced(server, "metrics"), "/metrics").status, 200);
    EXPECT_FALSE(second.interleaved(2000, 5000).empty());
    EXPECT_EQ(server.stop(), 0);
    unlink(cfg.c_str());
}

// /readyz answers 503 while a relayed camera has not delivered and 200 once it has: the camera
// is a second kxserve that gains the path by a reload.
TEST_F(KxServeOps, ReadyzWaitsForTheRelayedSource) {
    const std::string cameraCfg = file("camera.json"), relayCfg = file("relay.json");
    write(cameraCfg, config({livePath("/other")}));
    KxServe camera;
    ASSERT_TRUE(camera.start(kServe, {"--config", cameraCfg}));
    const std::string url = "rtsp://127.0.0.1:" + std::to_string(camera.port()) + "/cam";
    write(relayCfg, config({R"({"name": "/r", "source": "relay", "target": ")" + url + R"("})"},
                           "  \"metrics\": \"127.0.0.1:0\",\n"));
    KxServe relay;
    ASSERT_TRUE(relay.start(kServe, {"--config", relayCfg}));
    ASSERT_TRUE(kxtest::eventually([&] { return announced(relay, "metrics") != 0; }, milliseconds(10000)));
    const uint16_t metrics = announced(relay, "metrics");
    EXPECT_EQ(http("GET", metrics, "/livez").status, 200);
    HttpAnswer waiting = http("GET", metrics, "/readyz");
    EXPECT_EQ(waiting.status, 503);
    EXPECT_NE(waiting.body.find("/r"), std::string::npos) << waiting.body;
    EXPECT_EQ(http("GET", metrics, "/v1/paths").status, 404);  // the API is not on this listener

    write(cameraCfg, config({livePath("/other"), livePath("/cam")}));
    kill(camera.pid(), SIGHUP);
    EXPECT_TRUE(kxtest::eventually([&] { return http("GET", metrics, "/readyz").status == 200; }, milliseconds(40000),
                                   milliseconds(250)));
    EXPECT_EQ(relay.stop(), 0);
    EXPECT_EQ(camera.stop(), 0);
    unlink(cameraCfg.c_str());
    unlink(relayCfg.c_str());
}

uint16_t freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// A real Prometheus scrapes kxserve: the target is up and a playing path's bytes are counted;
// promtool finds nothing to complain about in the exposition.
TEST_F(KxServeOps, PrometheusScrapesTheMetrics) {
    const std::string cfg = file("prom.json");
    write(cfg, config({livePath("/cam")}, "  \"api\": \"0\",\n"));
    KxServe server;
    ASSERT_TRUE(server.start(kServe, {"--config", cfg}));
    ASSERT_TRUE(kxtest::eventually([&] { return announced(server, "api") != 0; }, milliseconds(10000)));
    const uint16_t api = announced(server, "api");
    LoopbackClient viewer;
    ASSERT_TRUE(play(viewer, server.port(), "/cam"));
    viewer.interleaved(20000, 3000);

    HttpAnswer m = http("GET", api, "/metrics");
    ASSERT_EQ(m.status, 200);
    EXPECT_NE(m.body.find("kxserve_sent_bytes_total{path=\"/cam\"}"), std::string::npos) << m.body;
    const std::string exposition = file("metrics.txt");
    write(exposition, m.body);
    int status = -1;
    std::string lint = kxtest::tool_output({"/bin/sh", "-c", "/usr/bin/promtool check metrics < " + exposition + " 2>&1"},
                                           30000, &status);
    EXPECT_EQ(status, 0) << lint;
    EXPECT_EQ(lint, "") << lint;
    unlink(exposition.c_str());

    const std::string dir = file("prometheus");
    mkdir(dir.c_str(), 0755);
    write(dir + "/prometheus.yml", "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                                   "scrape_configs:\n  - job_name: kxserve\n    static_configs:\n"
                                   "      - targets: ['127.0.0.1:" + std::to_string(api) + "']\n");
    const uint16_t web = freePort();
    const std::string webAddress = "127.0.0.1:" + std::to_string(web);
    pid_t prometheus = kxtest::spawn_logged({"/usr/bin/prometheus", "--config.file=" + dir + "/prometheus.yml",
                                             "--storage.tsdb.path=" + dir + "/data", "--web.listen-address=" + webAddress},
                                            dir + "/prometheus.log");
    ASSERT_GT(prometheus, 0);
    auto query = [&](const std::string &expr) {
        std::string out = kxtest::tool_output({"/usr/bin/curl", "-s", "-m", "5", "-G", "--data-urlencode",
                                               "query=" + expr, "http://" + webAddress + "/api/v1/query"},
                                              10000);
        rapidjson::Document d = parse(out);
        if (!d.IsObject() || !d.HasMember("data") || !d["data"]["result"].IsArray() || d["data"]["result"].Empty())
            return -1.0;
        return atof(d["data"]["result"][0]["value"][1].GetString());
    };
    EXPECT_TRUE(kxtest::eventually([&] { return query("up{job=\"kxserve\"}") == 1.0; }, milliseconds(60000),
                                   milliseconds(500)));
    EXPECT_TRUE(kxtest::eventually([&] { return query("kxserve_sent_bytes_total{path=\"/cam\"}") > 0.0; },
                                   milliseconds(30000), milliseconds(500)));
    kill(prometheus, SIGTERM);
    int st = 0;
    if (!kxtest::eventually([&] { return waitpid(prometheus, &st, WNOHANG) == prometheus; }, milliseconds(15000))) {
        kill(prometheus, SIGKILL);
        waitpid(prometheus, &st, 0);
    }
    kxtest::run_process({"/bin/rm", "-rf", dir}, 10000);
    EXPECT_EQ(server.stop(), 0);
    unlink(cfg.c_str());
}

// A refused file names the setting; --print-config writes documents kxserve starts from.
TEST_F(KxServeOps, RefusedFilesAndThePrintedDefaults) {
    const std::string bad = file("bad.json");
    write(bad, config({livePath("/cam"), R"({"name": "/cam", "source": "live", "target": "x.h264"})"}));
    int status = -1;
    std::string text = kxtest::tool_output({"/bin/sh", "-c", kServe + " --config " + bad + " 2>&1"}, 10000, &status);
    EXPECT_EQ(status, 2);
    EXPECT_NE(text.find("path[2].name"), std::string::npos) << text;
    unlink(bad.c_str());

    for (bool json : {false, true}) {
        const std::string printed = file(json ? "printed.json" : "printed.xml");
        std::vector<std::string> args{kServe, "--print-config"};
        if (json) args.push_back("--json");
        const std::string text = kxtest::tool_output(args, 10000);
        write(printed, text);
        if (json) {
            // The README shows the same document, indented as a code block.
            std::ifstream readme(KX_TEST_SOURCE_DIR "/README.md");
            std::string doc((std::istreambuf_iterator<char>(readme)), std::istreambuf_iterator<char>());
            std::string block;
            for (size_t at = 0; at < text.size();) {
                size_t end = text.find('\n', at);
                std::string line = text.substr(at, end - at);
                block += (line.empty() ? "" : "    ") + line + "\n";
                at = end == std::string::npos ? text.size() : end + 1;
            }
            EXPECT_NE(doc.find(block), std::string::npos) << "README.md does not show the printed configuration";
        }
        KxServe server;
        EXPECT_TRUE(server.start(kServe, {"--config", printed, "--listen", "127.0.0.1:0"})) << server.output();
        EXPECT_EQ(server.stop(), 0);
        unlink(printed.c_str());
    }
}

}  // namespace
