// kxserve's configuration files: JSON and XML documents read back to settings, every kind of
// refusal naming the setting (and never quoting a password), the EBML forms (converted XML,
// settings at the root, the configuration serial form), the commented documents the template
// gives (defaults, the examples, any settings) read back, and what a reload changes.
#include "serve/serve_config.hpp"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kx/ebml.h"
#include "kx/objectlist.h"
#include "kx/string.h"
#include "kx/xml.h"
#include "tests/support/stdout_capture.hpp"

namespace {

namespace sc = kx::serveconf;

struct DocFree {
    void operator()(kx_Ebml *d) const { kx_Ebml_delete__OI(d); }
};
using Doc = std::unique_ptr<kx_Ebml, DocFree>;

const char kJsonExample[] =
    R"({ "listen": "127.0.0.1:8554", "clients": 4096,
         "path": [ { "name": "/cam", "source": "live", "target": "/data/cam.h264,/data/cam.aac" },
                   { "name": "/door", "source": "relay", "target": "rtsp://10.0.0.5:554/stream" } ] })";
const char kXmlExample[] =
    "<kxserve><listen>127.0.0.1:8554</listen><clients>4096</clients><deny>10.9.0.0/16</deny><deny>10.8.0.1</deny>\n"
    "  <user><name>alice</name><password>pw</password></user>\n"
    "  <path><name>/cam</name><source>live</source><target>/data/cam.h264</target><read>alice</read><read>*</read>"
    "</path></kxserve>";

// The defaults with what f changes.
sc::Settings settings(const std::function<void(sc::Settings &)> &f) {
    sc::Settings s;
    f(s);
    return s;
}

// A path without access rules, and one with them.
sc::Path path(const std::string &name, const std::string &source, const std::string &target, double fps = 0.0) {
    sc::Path p;
    p.name = name;
    p.source = source;
    p.target = target;
    p.fps = fps;
    return p;
}

sc::Path guarded(sc::Path p, std::vector<std::string> read, std::vector<std::string> allow,
                 std::vector<std::string> deny) {
    p.read = std::move(read);
    p.allow = std::move(allow);
    p.deny = std::move(deny);
    return p;
}

sc::Settings xmlExampleSettings() {
    return settings([](sc::Settings &s) {
        s.deny = {"10.9.0.0/16", "10.8.0.1"};
        s.users = {{"alice", "pw"}};
        s.paths = {guarded(path("/cam", "live", "/data/cam.h264"), {"alice", "*"}, {}, {})};
    });
}

std::string join(const std::vector<std::string> &v) {
    std::string out;
    for (const std::string &t : v) out += (out.empty() ? "" : ",") + t;
    return "[" + out + "]";
}

std::string show(const sc::Settings &s) {
    std::ostringstream o;
    o << s.listen << " clients=" << s.clients << " perAddress=" << s.clientsPerAddress
      << " writeDelay=" << s.writeDelayMs << " stats=" << s.statsInterval << " api=" << s.api
      << " metrics=" << s.metrics << " tls=" << s.listenTls << " " << s.tlsCert << " " << s.tlsKey
      << " realm=" << s.realm << " basic=" << s.basic << " htdigest=" << s.htdigest << " allow=" << join(s.allow)
      << " deny=" << join(s.deny) << " apiUsers=" << join(s.apiUsers);
    for (const sc::User &u : s.users) o << "\n  user " << u.name << " (" << u.password.size() << " bytes)";
    for (const sc::Path &p : s.paths)
        o << "\n  " << p.name << " " << p.source << " " << p.target << " " << p.fps << " read=" << join(p.read)
          << " allow=" << join(p.allow) << " deny=" << join(p.deny);
    return o.str();
}

std::string ebmlBytes(kx_Ebml *d, const char *password = nullptr) {
    kx_String *s = kx_Ebml_to_String__IO(d, 0, 0, password);
    if (s == nullptr) return "";
    std::string out(s->buffer, s->lenth);
    kx_String_delete__OI(s);
    return out;
}

Doc xmlToEbml(const char *text) {
    kx_Xml *x = kx_Xml_new_from_string__IO(text);
    Doc d(kx_Ebml_new_from_Xml__IO(x));
    kx_Xml_delete__OI(x);
    return d;
}

TEST(ServeConfig, DocumentsReadBackToSettings) {
    struct Case {
        const char *text;
        sc::Settings want;
    };
    const Case cases[] = {
        {kJsonExample, settings([](sc::Settings &s) {
             s.paths = {path("/cam", "live", "/data/cam.h264,/data/cam.aac"),
                        path("/door", "relay", "rtsp://10.0.0.5:554/stream")};
         })},
        {kXmlExample, xmlExampleSettings()},
        {"{}", {}},
        {R"({"path": [], "clients": [], "api": []})", {}},
        {"<kxserve/>", {}},
        // Comments, a trailing comma, numbers as texts, fractions for fps, a single object for
        // the one-element array, every listener form.
        {R"({ // the server
              "listen": "10.1.2.3:0", "clients": "2048", "clientsPerAddress": 0, /* unbounded */
              "writeDelayMs": 40, "statsInterval": 0, "api": "9000", "metrics": "127.0.0.2:9100",
              "path": { "name": "/cam", "source": "live", "target": "a.h264", "fps": 29.97 }, })",
         settings([](sc::Settings &s) {
             s.listen = "10.1.2.3:0";
             s.clients = 2048;
             s.clientsPerAddress = 0;
             s.writeDelayMs = 40;
             s.statsInterval = 0;
             s.api = "9000";
             s.metrics = "127.0.0.2:9100";
             s.paths = {path("/cam", "live", "a.h264", 29.97)};
         })},
        // Indentation, attributes, comments and entities; the root path and a cluster path.
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- head -->\n<kxserve version=\"1\">\n"
         "  <clients>\n    12\n  </clients>\n  <!-- paths -->\n"
         "  <path><name>/door</name><source>relay</source>\n"
         "    <target>rtsp://u:p%40@10.0.0.5/s?a=1&amp;b=&#50;&#x33;</target></path>\n"
         "  <path><name>/</name><source>root</source><target> /data/rec</target></path>\n"
         "  <path><name>/far</name><source>cluster</source><target>10.0.0.7</target><fps>0</fps></path>\n"
         "</kxserve>\n",
         settings([](sc::Settings &s) {
             s.clients = 12;
             s.paths = {path("/door", "relay", "rtsp://u:p%40@10.0.0.5/s?a=1&b=23"), path("/", "root", "/data/rec"),
                        path("/far", "cluster", "10.0.0.7")};
         })},
        // Access and TLS: lists as arrays, a single value for a one-value list, users.
        {R"({ "listenTls": "0.0.0.0:8322", "tlsCert": "/etc/kx/cert.pem", "tlsKey": "/etc/kx/key.pem",
              "realm": "cams", "basic": 1, "htdigest": "/etc/kx/htdigest",
              "user": [ { "name": "alice", "password": "s3cret" }, { "name": "bob", "password": "x y" } ],
              "allow": ["10.0.0.0/8", "192.168.1.7"], "deny": "10.9.0.0/16", "apiUsers": ["alice"],
              "path": [ { "name": "/cam", "source": "live", "target": "a.h264", "read": ["alice", "*"],
                          "allow": ["10.1.0.0/16"], "deny": ["10.1.2.3", "10.1.3.0/24"] },
                        { "name": "/open", "source": "live", "target": "b.h264", "read": [], "allow": [] } ] })",
         settings([](sc::Settings &s) {
             s.listenTls = "0.0.0.0:8322";
             s.tlsCert = "/etc/kx/cert.pem";
             s.tlsKey = "/etc/kx/key.pem";
             s.realm = "cams";
             s.basic = 1;
             s.htdigest = "/etc/kx/htdigest";
             s.users = {{"alice", "s3cret"}, {"bob", "x y"}};
             s.allow = {"10.0.0.0/8", "192.168.1.7"};
             s.deny = {"10.9.0.0/16"};
             s.apiUsers = {"alice"};
             s.paths = {guarded(path("/cam", "live", "a.h264"), {"alice", "*"}, {"10.1.0.0/16"},
                                {"10.1.2.3", "10.1.3.0/24"}),
                        path("/open", "live", "b.h264")};
         })},
        // The same in XML: lists and users as repeated elements, entities in a password.
        {"<kxserve><realm>cams</realm><allow>10.0.0.0/8</allow><deny>10.9.0.0/16</deny><allow>192.168.1.7</allow>"
         "<user><name>alice</name><password>a&amp;b&lt;c</password></user><apiUsers>*</apiUsers>"
         "<path><name>/cam</name><source>live</source><target>a.h264</target><read>alice</read>"
         "<deny>10.1.2.3</deny><read>bob</read></path></kxserve>",
         settings([](sc::Settings &s) {
             s.realm = "cams";
             s.users = {{"alice", "a&b<c"}};
             s.allow = {"10.0.0.0/8", "192.168.1.7"};
             s.deny = {"10.9.0.0/16"};
             s.apiUsers = {"*"};
             s.paths = {guarded(path("/cam", "live", "a.h264"), {"alice", "bob"}, {}, {"10.1.2.3"})};
         })},
    };
    for (const Case &c : cases) {
        sc::Settings got = settings([](sc::Settings &s) { s.clients = 1; });
        std::string error = "untouched";
        ASSERT_TRUE(sc::parse(c.text, &got, &error)) << c.text << "\n" << error;
        EXPECT_EQ(error, "untouched");
        EXPECT_EQ(got, c.want) << show(got) << "\nwanted\n" << show(c.want);
    }
}

TEST(ServeConfig, RefusalsNameTheSetting) {
    const std::string live = R"("source": "live", "target": "a.h264")";
    struct Case {
        std::string text;
        const char *error;
    };
    const Case cases[] = {
        // unknown settings
        {R"({"listn": "1.2.3.4:5"})", "listn: unknown setting"},
        {R"({"path": [{"name": "/a", "zoom": []}], "paths": []})", "path[1].zoom: unknown setting"},
        {R"({"paths": []})", "paths: unknown setting"},
        {"<kxserve><path><name>/a</name><sorce>live</sorce></path></kxserve>", "path[1].sorce: unknown setting"},
        // limits of the template
        {R"({"clients": 0})", "clients: out of range 1..1048576"},
        {R"({"writeDelayMs": 1001})", "writeDelayMs: out of range 0..1000"},
        {"<kxserve><clientsPerAddress>65536</clientsPerAddress></kxserve>", "clientsPerAddress: out of range 0..65535"},
        {R"({"statsInterval": [1, 2]})", "statsInterval: more than 1 value"},
        {R"({"path": {"name": "/a", )" + live + R"(, "fps": "12345678901234567"}})",
         "path[1].fps: longer than 16 bytes"},
        // types
        {R"({"clients": 1.5})", "clients: expects an integer"},
        {R"({"clients": true})", "clients: expects an integer"},
        {"<kxserve><clients>0x10</clients></kxserve>", "clients: expects an integer"},
        {R"({"listen": null})", "listen: expects a text"},
        {R"({"listen": {"address": "1.2.3.4:5"}})", "listen: expects a value, not a group"},
        {R"({"path": ["/cam"]})", "path[1]: expects a group, not a value"},
        {R"({"path": [[{"name": "/a"}]]})", "path[1]: expects a value or an object, not an array"},
        // paths
        {R"({"path": [{"name": "/cam", )" + live + R"(}, {"name": "/cam", )" + live + "}]}",
         "path[2].name: \"/cam\" is already path[1]"},
        {R"({"path": {"name": "cam", )" + live + "}}", "path[1].name: expects a name beginning with '/'"},
        {R"({"path": {"name": "/my cam", )" + live + "}}", "path[1].name: expects a name without blanks"},
        {R"({"path": {"name": "/cam", "source": "live"}})", "path[1].target: missing"},
        {R"({"path": {"name": "/cam", "source": "file", "target": "a"}})",
         "path[1].source: expects live, relay, cluster or root"},
        {R"({"path": {"name": "/cam", "source": "live", "target": "a.h264,"}})",
         "path[1].target: expects a video clip (.h264, .h265 or .hevc), optionally followed by ,clip.aac"},
        {R"({"path": {"name": "/rec", "source": "root", "target": "/data"}})",
         "path[1].name: a root path is named \"/\""},
        {R"({"path": [{"name": "/", "source": "root", "target": "/a"},
                      {"name": "/", "source": "root", "target": "/b"}]})",
         "path[2].source: a second root path (path[1] is one)"},
        {R"({"path": {"name": "/door", "source": "relay", "target": "rtsp://10.0.0.5/s", "fps": 25}})",
         "path[1].fps: applies to live paths only"},
        {R"({"path": {"name": "/cam", )" + live + R"(, "fps": 1000.5}})",
         "path[1].fps: out of range: above 0, at most 1000"},
        {R"({"path": {"name": "/cam", )" + live + R"(, "fps": -1}})",
         "path[1].fps: expects a number such as 25 or 29.97"},
        // addresses and URLs
        {R"({"listen": "ab"})", "listen: shorter than 3 bytes"},
        {R"({"listen": "127.0.0.1:80800"})", "listen: expects host:port"},
        {R"({"api": "local host:80"})", "api: expects PORT or host:PORT"},
        {R"({"metrics": "[::1]:65536"})", "metrics: expects PORT or host:PORT"},
        {R"({"path": {"name": "/far", "source": "cluster", "target": "0.0.0.0"}})",
         "path[1].target: expects the other host's name, a.b.c.d or IPv6 address"},
        {R"({"path": {"name": "/door", "source": "relay", "target": "http://10.0.0.5/s"}})",
         "path[1].target: expects an rtsp:// URL"},
        {R"({"path": {"name": "/door", "source": "relay", "target": "rtsp://[::1/s"}})",
         "path[1].target: expects a host name, a.b.c.d or [IPv6] in the URL"},
        // access and TLS
        {R"({"path": [{"name": "/a", )" + live + R"(}, {"name": "/b", )" + live +
             R"(, "allow": ["10.0.0.0/8", "10.0.0.0/33"]}]})",
         "path[2].allow[2]: expects a.b.c.d/n"},
        {R"({"path": {"name": "/a", )" + live + R"(, "deny": "10.0.0.01"}})", "path[1].deny[1]: expects a.b.c.d/n"},
        {R"({"deny": ["10.0.0.0/8", ""]})", "deny[2]: expects a.b.c.d/n"},
        {"<kxserve><allow>1.2.3.4</allow><allow>localhost</allow></kxserve>", "allow[2]: expects a.b.c.d/n"},
        {R"({"allow": ["100.100.100.100/320"]})", "allow: longer than 18 bytes"},
        {R"({"path": {"name": "/a", )" + live + R"(, "read": ["alice", ""]}})",
         "path[1].read[2]: expects a user name or *, not an empty text"},
        {R"({"apiUsers": [""]})", "apiUsers[1]: expects a user name or *, not an empty text"},
        {"<kxserve><apiUsers>bob</apiUsers><apiUsers>alice:secret</apiUsers></kxserve>",
         "apiUsers[2]: expects a user name, which holds no ':'"},
        {R"({"user": [{"name": "alice", "password": "a"}, {"name": "bob", "password": "b"},
                      {"name": "alice", "password": "c"}]})",
         "user[3].name: \"alice\" is already user[1]"},
        {R"({"user": {"name": "al:ice", "password": "a"}})", "user[1].name: expects a name without ':'"},
        {R"({"user": {"name": "", "password": "a"}})", "user[1].name: shorter than 1 byte"},
        {R"({"user": {"name": "alice"}})", "user[1].password: missing"},
        {R"({"user": {"name": "alice", "pass": "a"}})", "user[1].pass: unknown setting"},
        {R"({"user": "alice"})", "user[1]: expects a group, not a value"},
        {R"({"listenTls": "8322", "tlsCert": "c.pem", "tlsKey": "k.pem"})", "listenTls: expects host:port"},
        {R"({"listenTls": "1.2.3.4:8322", "tlsKey": "k.pem"})", "tlsCert: required with listenTls"},
        {R"({"listenTls": "1.2.3.4:8322", "tlsCert": "c.pem"})", "tlsKey: required with listenTls"},
        {R"({"tlsCert": "c.pem", "tlsKey": "k.pem"})", "tlsCert: applies only with listenTls"},
        {"<kxserve><tlsKey>k.pem</tlsKey></kxserve>", "tlsKey: applies only with listenTls"},
        {R"({"realm": "my \"home\""})", "realm: expects no '\"' and no '\\'"},
        {R"({"realm": "a\\b"})", "realm: expects no '\"' and no '\\'"},
        {R"({"realm": ""})", "realm: shorter than 1 byte"},
        {R"({"realm": "a\tb"})", "realm: holds a control character"},
        {R"({"basic": 2})", "basic: out of range 0..1"},
        // malformed documents
        {"{\"listen\": \"1.2.3.4:5\",\n \"clients\": }", "line 2, column 13: Invalid value."},
        {"{\"listen\": \"1.2.3.4:5\" \"clients\": 4}",
         "line 1, column 24: Missing a comma or '}' after an object member."},
        {"{\"listen\": \"1.2.3.4:5\xE1", "line 1, column 22: Invalid encoding in string."},
        {"<kxserve><path><name>/a</nme></path></kxserve>", "path: malformed XML near \"<name>/a</nme>\""},
        {"<kxserve><listen>1.2.3.4:5</listen>", "malformed XML near \"<kxserve><listen>1.2.3.4:5</listen>\""},
        {"<config><listen>1.2.3.4:5</listen></config>", "expects the root element <kxserve>, not <config>"},
        {"<kxserve/><kxserve/>", "expects one root element <kxserve>"},
        {"<kxserve/>more", "malformed XML: text after </kxserve>"},
        {"<kxserve><listen>1.2.3.4:5<b>x</b></listen></kxserve>", "listen: malformed XML: markup inside a value"},
        {"<kxserve><path><name>/d</name><source>relay</source><target>rtsp://10.0.0.5/s?a=1&b=2</target></path>"
         "</kxserve>",
         "path[1].target: malformed XML: '&' that starts no entity (write &amp;)"},
        {"listen: 1.2.3.4:5", "not a JSON, XML or EBML document"},
    };
    for (const Case &c : cases) {
        const sc::Settings before = settings([](sc::Settings &s) { s.clients = 7; });
        sc::Settings got = before;
        std::string error;
        EXPECT_FALSE(sc::parse(c.text, &got, &error)) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        EXPECT_EQ(got, before) << c.text;
    }
    // More paths than the template takes.
    std::string many = R"({"path": [)";
    for (int i = 0; i < 1025; ++i) many += R"({"name": "/p)" + std::to_string(i) + R"(", )" + live + "},";
    sc::Settings got;
    std::string error;
    EXPECT_FALSE(sc::parse(many + "]}", &got, &error));
    EXPECT_EQ(error, "path: more than 1024 instances");
    many.resize(many.rfind("{\"name\""));
    ASSERT_TRUE(sc::parse(many + "]}", &got, &error)) << error;
    EXPECT_EQ(got.paths.size(), 1024u);
    // Lists and users take as many as the template says, and one more is refused.
    struct Limit {
        std::function<std::string(int)> document;           // of n values
        std::function<size_t(const sc::Settings &)> taken;  // values read
        int most;
        const char *error;
    };
    auto values = [](int n, const std::string &value) {
        std::string out;
        for (int i = 0; i < n; ++i) out += (i ? ", " : "") + value;
        return out;
    };
    const Limit limits[] = {
        {[&](int n) { return R"({"allow": [)" + values(n, R"("10.0.0.0/8")") + "]}"; },
         [](const sc::Settings &s) { return s.allow.size(); }, 256, "allow: more than 256 values"},
        {[&](int n) { return R"({"path": {"name": "/a", )" + live + R"(, "read": [)" + values(n, R"("a")") + "]}}"; },
         [](const sc::Settings &s) { return s.paths.at(0).read.size(); }, 256, "path[1].read: more than 256 values"},
        {[&](int n) { return R"({"apiUsers": [)" + values(n, R"("a")") + "]}"; },
         [](const sc::Settings &s) { return s.apiUsers.size(); }, 1024, "apiUsers: more than 1024 values"},
        {[&](int n) {
             std::string users;
             for (int i = 0; i < n; ++i)
                 users += (i ? ", " : "") + std::string(R"({"name": "u)") + std::to_string(i) +
                          R"(", "password": "p"})";
             return R"({"user": [)" + users + "]}";
         },
         [](const sc::Settings &s) { return s.users.size(); }, 1024, "user: more than 1024 instances"},
    };
    for (const Limit &l : limits) {
        SCOPED_TRACE(l.error);
        got = {};
        ASSERT_TRUE(sc::parse(l.document(l.most), &got, &error)) << error;
        EXPECT_EQ(l.taken(got), static_cast<size_t>(l.most));
        EXPECT_FALSE(sc::parse(l.document(l.most + 1), &got, &error));
        EXPECT_EQ(error, l.error);
    }
}

// The configuration holds clear passwords: a refusal names the setting but never shows one, in
// whatever way the document is broken around it.
TEST(ServeConfig, RefusalsNeverShowAPassword) {
    const std::string secret = "Zq7s3cret";
    const std::string user = R"({"name": "alice", "password": ")" + secret + R"("})";
    const std::string xmlUser = "<user><name>a</name><password>" + secret + "</password></user>";
    const std::string cases[] = {
        R"({"user": )" + user + R"(, "clients": })",
        R"({"user": )" + user + R"( "clients": 4})",
        R"({"user": [)" + user + ", " + user + "]}",
        R"({"user": {"name": "al:ice", "password": ")" + secret + R"("}})",
        R"({"user": {"name": "alice", "password": ")" + secret + R"(\u0007"}})",
        R"({"user": {"name": "alice", "password": ")" + secret + std::string(1024, 'x') + R"("}})",
        R"({"user": {"name": "alice", "password": ")" + secret + R"(\u0000"}})",
        R"({"user": {"name": "alice", "password": [")" + secret + R"(", "b"]}})",
        R"({"user": {"name": "alice", "password": {"x": ")" + secret + R"("}}})",
        // XML: the reader leaves malformed text raw, and errors quote its start.
        "<kxserve>" + xmlUser,
        "<kxserve><user><name>a</name><password>" + secret + "</pasword></user></kxserve>",
        "<kxserve><user><name>a</name><password>" + secret + "</password></usr></kxserve>",
        "<kxserve><user><name>a</name><password x=\"1\">" + secret + "</password></usr></kxserve>",
        "<kxserve><user><name>a</name><PASSWORD>" + secret + "</PASSWORD></usr></kxserve>",
        "<kxserve><user><password><" + secret + "</password></user></kxserve>",
        "<kxserve><user><name>a</name><password>" + secret + "&x;</password></user></kxserve>",
        "<kxserve><user><name>a</name><password>" + secret + "<b>c</b></password></user></kxserve>",
        "<kxserve><user><name>a</name><password>" + secret + "</password></user><clients>0</clients></kxserve>",
    };
    for (const std::string &text : cases) {
        sc::Settings got;
        std::string error;
        kxtest::StdoutCapture records;  // the XML reader's own records of malformed text
        EXPECT_FALSE(sc::parse(text, &got, &error)) << text;
        const std::string logged = records.text();
        records.restore();
        EXPECT_FALSE(error.empty()) << text;
        EXPECT_EQ(error.find("Zq7"), std::string::npos) << error;
        EXPECT_EQ(logged.find("Zq7"), std::string::npos) << logged;
    }
}

TEST(ServeConfig, EbmlForms) {
    const sc::Settings want = xmlExampleSettings();
    // The XML example as the library converts it to EBML, as `kxdoc ebml` writes it.
    Doc converted = xmlToEbml(kXmlExample);
    ASSERT_TRUE(converted);
    std::string bytes = ebmlBytes(converted.get());
    sc::Settings got;
    std::string error;
    ASSERT_TRUE(sc::parse(bytes, &got, &error)) << error;
    EXPECT_EQ(got, want) << show(got);
    // The settings at the document's root.
    Doc bare(kx_Ebml_new__IO(KX_EBML_UTF8, 0));
    kx_EbmlNode *inner = kx_Ebml_node_get_first(converted.get(), nullptr, "kxserve");
    ASSERT_EQ(kx_Ebml_node_addChild_from_node_child(bare.get(), nullptr, inner), 1);
    got = {};
    ASSERT_TRUE(sc::parse(ebmlBytes(bare.get()), &got, &error)) << error;
    EXPECT_EQ(got, want) << show(got);
    // A configuration file: the template with these values, in the serial form.
    Doc config(sc::makeTemplate());
    ASSERT_TRUE(config);
    char why[128];
    ASSERT_EQ(kx_Config_import_checked(config.get(), nullptr, converted.get(), inner, why, sizeof why), 1) << why;
    kx_String *serial = kx_Config_to_String__IO(config.get(), 0, 0);
    ASSERT_NE(serial, nullptr);
    std::string serialBytes(serial->buffer, serial->lenth);
    kx_String_delete__OI(serial);
    got = {};
    ASSERT_TRUE(sc::parse(serialBytes, &got, &error)) << error;
    EXPECT_EQ(got, want) << show(got);
    // Broken EBML is refused, not half read.
    struct Case {
        std::string bytes;
        const char *error;
    };
    const Case broken[] = {
        {bytes.substr(0, bytes.size() - 1), "not a JSON, XML or EBML document"},
        {bytes + "x", "not an EBML document: bytes after its end"},
        {serialBytes.substr(0, serialBytes.size() / 2), "not a readable configuration file"},
    };
    for (const Case &c : broken) {
        got = {};
        EXPECT_FALSE(sc::parse(c.bytes, &got, &error));
        EXPECT_EQ(error, c.error);
    }
    // An EBML value refused by the template names its setting as the other forms do.
    Doc bad = xmlToEbml("<kxserve><path><name>/a</name><source>live</source><target>a</target><fps>1e3</fps></path>"
                        "</kxserve>");
    EXPECT_FALSE(sc::parse(ebmlBytes(bad.get()), &got, &error));
    EXPECT_EQ(error, "path[1].fps: expects a number such as 25 or 29.97");
}

// The default document with its examples (a user's, and one path of each source) taken out of
// their comments.
std::string withExamples(const std::string &text, bool json) {
    std::istringstream in(text);
    std::string line, out;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.rfind(json ? "    // Example" : "    <!-- Example", 0) == 0) {
            inside = true;
            continue;
        }
        if (inside && !json && line == "    -->") {
            inside = false;
            continue;
        }
        if (inside && json && line.rfind("    // ", 0) == 0) {
            inside = line != "    // ],";
            line = "    " + line.substr(7);
        }
        out += line + "\n";
    }
    return out;
}

TEST(ServeConfig, CommentedDocumentsReadBack) {
    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "xml");
        const std::string text = sc::defaultDocument(json);
        sc::Settings got = settings([](sc::Settings &s) { s.paths = {path("/x", "root", "/")}; });
        std::string error;
        ASSERT_TRUE(sc::parse(text, &got, &error)) << error << "\n" << text;
        EXPECT_EQ(got, sc::Settings{}) << show(got);
        // Every setting is explained with its limits and default.
        for (const char *said : {"listen: Address and port", "An integer 1..1048576, default 4096.",
                                 "A text of 0..259 bytes, empty by default.", "path: One path served",
                                 "  relay: a camera pulled", "fps: live only", "realm: Realm", "default kxserve.",
                                 "user: A user who", "password: The user's password",
                                 "Up to 256 values of at most 18 bytes", "none by default."})
            EXPECT_NE(text.find(said), std::string::npos) << said << "\n" << text;
        const std::string examples = withExamples(text, json);
        ASSERT_NE(examples, text);
        ASSERT_TRUE(sc::parse(examples, &got, &error)) << error << "\n" << examples;
        ASSERT_EQ(got.paths.size(), 4u) << examples;
        std::vector<std::string> sources;
        for (const sc::Path &p : got.paths) sources.push_back(p.source);
        EXPECT_EQ(sources, (std::vector<std::string>{"live", "relay", "cluster", "root"}));
        // The user example logs in on the protected example path.
        ASSERT_EQ(got.users.size(), 1u) << examples;
        EXPECT_EQ(got.paths[0].read, std::vector<std::string>{got.users[0].name});
        EXPECT_FALSE(got.paths[1].allow.empty());
    }
}

// parse(document(s)) == s for settings of every kind, values that need escaping included.
TEST(ServeConfig, DocumentsOfAnySettingsReadBack) {
    const sc::Settings cases[] = {
        settings([](sc::Settings &s) {
            s.listen = "0.0.0.0:554";
            s.clients = 1048576;
            s.clientsPerAddress = 0;
            s.writeDelayMs = 1000;
            s.statsInterval = 3600;
            s.api = "127.0.0.1:0";
            s.metrics = "9100";
            s.paths = {path("/a&b<c>\"d\\", "live", "x&y<z>.h264,\"q\".aac", 0.001),
                       path("/é", "relay", "rtsp://u:p@10.0.0.5:8554/a?b=1&c=2"),
                       path("/", "root", "/data/with --dashes")};
        }),
        // Every access and TLS setting; blanks at either end of a password or a file name.
        settings([](sc::Settings &s) {
            s.listenTls = "127.0.0.1:0";
            s.tlsCert = " /etc/kx/cert&chain.pem";
            s.tlsKey = "/etc/kx/key <1>.pem ";
            s.realm = "Cams & <doors> é";
            s.basic = 1;
            s.htdigest = "/etc/kx/--htdigest";
            s.users = {{"alice", " a \"quoted\" & <tagged> pass\\word "}, {"bob é", "--"}, {"*", "x"}};
            s.allow = {"0.0.0.0/0", "10.1.2.3"};
            s.deny = {"10.9.0.0/16"};
            s.apiUsers = {"alice", "*"};
            s.paths = {guarded(path("/cam", "live", "a.h264", 25), {"alice", "bob é", "*"}, {"10.0.0.0/8"},
                               {"10.1.2.3", "10.1.3.0/24"}),
                       guarded(path("/door", "relay", "rtsp://10.0.0.5/s"), {}, {}, {"192.168.0.0/16"}),
                       guarded(path("/far", "cluster", "10.0.0.7"), {"*"}, {}, {})};
        }),
        // One value in each list; users without paths.
        settings([](sc::Settings &s) {
            s.users = {{"u", "p"}};
            s.allow = {"1.2.3.4/32"};
            s.apiUsers = {"u"};
            s.paths = {guarded(path("/", "root", "/data"), {"u"}, {"1.2.3.0/24"}, {"1.2.3.4"})};
        }),
    };
    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "xml");
        for (const sc::Settings &some : cases) {
            const std::string text = sc::document(some, json);
            sc::Settings got;
            std::string error;
            ASSERT_TRUE(sc::parse(text, &got, &error)) << error << "\n" << text;
            EXPECT_EQ(got, some) << show(got) << "\nwanted\n" << show(some) << "\n" << text;
        }
    }
}

TEST(ServeConfig, TemplateAndLoad) {
    Doc t(sc::makeTemplate());
    ASSERT_TRUE(t);
    EXPECT_EQ(kx_Ebml_node_integer_get(kx_Ebml_node_get_first(t.get(), nullptr, "$path $$valueCountMax")), 1024);
    EXPECT_EQ(kx_Ebml_node_integer_get(kx_Ebml_node_get_first(t.get(), nullptr, "$user $$valueCountMax")), 1024);
    EXPECT_EQ(kx_Ebml_node_integer_get(kx_Ebml_node_get_first(t.get(), nullptr, "$path read $$valueCountMax")), 256);
    kx_ObjectList *choices = kx_Ebml_node_get__IO(t.get(), nullptr, "$path source $$staticData $$value");
    ASSERT_NE(choices, nullptr);
    EXPECT_EQ(choices->count, 4u);
    kx_ObjectList_delete__OI(choices);

    char path[] = "/tmp/kxserveconfXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, kXmlExample, sizeof kXmlExample - 1), static_cast<ssize_t>(sizeof kXmlExample - 1));
    close(fd);
    sc::Settings got;
    std::string error;
    EXPECT_TRUE(sc::load(path, &got, &error)) << error;
    EXPECT_EQ(got, xmlExampleSettings());
    unlink(path);
    EXPECT_FALSE(sc::load(path, &got, &error));
    EXPECT_EQ(error, std::string(path) + ": cannot be read (No such file or directory)");
}

TEST(ServeConfig, CompareTellsWhatAReloadChanges) {
    const sc::Path cam = path("/cam", "live", "a.h264"), door = path("/door", "relay", "rtsp://10.0.0.5/s"),
                   far = path("/far", "cluster", "10.0.0.7");
    using Names = std::vector<std::string>;
    struct Case {
        sc::Settings before, after;
        Names added, removed, changed, access, unchanged, globals;
    };
    auto paths = [](std::vector<sc::Path> p) { return settings([&](sc::Settings &s) { s.paths = p; }); };
    const Case cases[] = {
        {paths({cam, door}), paths({cam, door}), {}, {}, {}, {}, {"/cam", "/door"}, {}},
        {paths({cam, door}), paths({far, path("/cam", "live", "a.h264", 25.0)}), {"/far"}, {"/door"}, {"/cam"}, {}, {},
         {}},
        {paths({door}), paths({path("/door", "relay", "rtsp://10.0.0.6/s"), cam}), {"/cam"}, {}, {"/door"}, {}, {}, {}},
        // Who may play a path is no change of its source: it keeps playing.
        {paths({cam, door, far}),
         paths({guarded(cam, {"alice"}, {}, {}), guarded(door, {}, {"10.0.0.0/8"}, {}),
                guarded(far, {}, {}, {"1.2.3.4"})}),
         {}, {}, {}, {"/cam", "/door", "/far"}, {}, {}},
        {paths({guarded(cam, {"alice"}, {"10.0.0.0/8"}, {"1.2.3.4"})}), paths({cam}), {}, {}, {}, {"/cam"}, {}, {}},
        {paths({guarded(cam, {"alice"}, {}, {})}), paths({guarded(cam, {"alice", "bob"}, {}, {})}), {}, {}, {},
         {"/cam"}, {}, {}},
        {paths({guarded(cam, {"alice"}, {}, {})}), paths({guarded(cam, {"alice"}, {}, {})}), {}, {}, {}, {}, {"/cam"},
         {}},
        // A path whose source changed too restarts, under its new rules.
        {paths({cam}), paths({guarded(path("/cam", "live", "b.h264"), {"alice"}, {}, {})}), {}, {}, {"/cam"}, {}, {},
         {}},
        {{},
         settings([](sc::Settings &s) {
             s.listen = "127.0.0.1:1";
             s.statsInterval = 0;
             s.metrics = "9";
         }),
         {}, {}, {}, {}, {}, {"listen", "statsInterval", "metrics"}},
        {settings([](sc::Settings &s) {
             s.clients = 5;
             s.clientsPerAddress = 1;
             s.writeDelayMs = 2;
             s.api = "1";
         }),
         {}, {}, {}, {}, {}, {}, {"clients", "clientsPerAddress", "writeDelayMs", "api"}},
        {{},
         settings([](sc::Settings &s) {
             s.listenTls = "127.0.0.1:0";
             s.tlsCert = "c.pem";
             s.tlsKey = "k.pem";
             s.realm = "other";
             s.basic = 1;
             s.htdigest = "h";
             s.users = {{"alice", "a"}};
             s.allow = {"10.0.0.0/8"};
             s.deny = {"10.1.0.0/16"};
             s.apiUsers = {"alice"};
         }),
         {}, {}, {}, {}, {},
         {"listenTls", "tlsCert", "tlsKey", "realm", "basic", "htdigest", "users", "allow", "deny", "apiUsers"}},
        // A new password is a change of the users; so is their order.
        {settings([](sc::Settings &s) { s.users = {{"alice", "a"}, {"bob", "b"}}; }),
         settings([](sc::Settings &s) { s.users = {{"alice", "a"}, {"bob", "B"}}; }), {}, {}, {}, {}, {}, {"users"}},
        {settings([](sc::Settings &s) { s.users = {{"alice", "a"}}; }),
         settings([](sc::Settings &s) { s.users = {{"alice", "a"}}; }), {}, {}, {}, {}, {}, {}},
        {settings([](sc::Settings &s) { s.tlsKey = "k.pem"; }), {}, {}, {}, {}, {}, {}, {"tlsKey"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(show(c.before) + "\n->\n" + show(c.after));
        sc::Changes got = sc::compare(c.before, c.after);
        EXPECT_EQ(got.added, c.added);
        EXPECT_EQ(got.removed, c.removed);
        EXPECT_EQ(got.changed, c.changed);
        EXPECT_EQ(got.access, c.access);
        EXPECT_EQ(got.unchanged, c.unchanged);
        EXPECT_EQ(got.globals, c.globals);
    }
}

}  // namespace
