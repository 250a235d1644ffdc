// kxserve's configuration files: JSON and XML documents read back to settings, every kind of
// refusal naming the setting, the EBML forms (converted XML, settings at the root, the
// configuration serial form), the commented documents the template gives (defaults, the
// examples, any settings) read back, and what a reload changes.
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
    "<kxserve><listen>127.0.0.1:8554</listen><clients>4096</clients>\n"
    "  <path><name>/cam</name><source>live</source><target>/data/cam.h264</target></path></kxserve>";

// The defaults with what f changes.
sc::Settings settings(const std::function<void(sc::Settings &)> &f) {
    sc::Settings s;
    f(s);
    return s;
}

sc::Settings xmlExampleSettings() {
    return settings([](sc::Settings &s) { s.paths = {{"/cam", "live", "/data/cam.h264", 0.0}}; });
}

std::string show(const sc::Settings &s) {
    std::ostringstream o;
    o << s.listen << " clients=" << s.clients << " perAddress=" << s.clientsPerAddress
      << " writeDelay=" << s.writeDelayMs << " stats=" << s.statsInterval << " api=" << s.api
      << " metrics=" << s.metrics;
    for (const sc::Path &p : s.paths) o << "\n  " << p.name << " " << p.source << " " << p.target << " " << p.fps;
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
             s.paths = {{"/cam", "live", "/data/cam.h264,/data/cam.aac", 0.0},
                        {"/door", "relay", "rtsp://10.0.0.5:554/stream", 0.0}};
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
             s = {"10.1.2.3:0", 2048, 0, 40, 0, "9000", "127.0.0.2:9100", {{"/cam", "live", "a.h264", 29.97}}};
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
             s.paths = {{"/door", "relay", "rtsp://u:p%40@10.0.0.5/s?a=1&b=23", 0.0},
                        {"/", "root", "/data/rec", 0.0},
                        {"/far", "cluster", "10.0.0.7", 0.0}};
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
         "path[1].target: expects clip.h264 or clip.h264,clip.aac"},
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
        {R"({"listen": "1.2.3.4"})", "listen: shorter than 9 bytes"},
        {R"({"listen": "127.0.0.1:80800"})", "listen: expects a.b.c.d:port"},
        {R"({"api": "localhost:80"})", "api: expects PORT or a.b.c.d:PORT"},
        {R"({"metrics": "1.2.3.4:65536"})", "metrics: expects PORT or a.b.c.d:PORT"},
        {R"({"path": {"name": "/far", "source": "cluster", "target": "0.0.0.0"}})",
         "path[1].target: expects the other host's a.b.c.d"},
        {R"({"path": {"name": "/door", "source": "relay", "target": "http://10.0.0.5/s"}})",
         "path[1].target: expects an rtsp:// URL"},
        {R"({"path": {"name": "/door", "source": "relay", "target": "rtsp://camera.local/s"}})",
         "path[1].target: expects a dotted IPv4 host in the URL"},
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

// The default document with its examples taken out of their comment.
std::string withExamples(const std::string &text, bool json) {
    std::istringstream in(text);
    std::string line, out;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.find("Examples, one of each source") != std::string::npos) {
            inside = true;
            continue;
        }
        if (inside && json && line.rfind("    // ", 0) == 0) line = "    " + line.substr(7);
        if (inside && !json && line == "    -->") {
            inside = false;
            continue;
        }
        out += line + "\n";
    }
    return out;
}

TEST(ServeConfig, CommentedDocumentsReadBack) {
    for (bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "xml");
        const std::string text = sc::defaultDocument(json);
        sc::Settings got = settings([](sc::Settings &s) { s.paths = {{"/x", "root", "/", 0.0}}; });
        std::string error;
        ASSERT_TRUE(sc::parse(text, &got, &error)) << error << "\n" << text;
        EXPECT_EQ(got, sc::Settings{}) << show(got);
        // Every setting is explained with its limits and default.
        for (const char *said : {"listen: Address and port", "An integer 1..1048576, default 4096.",
                                 "A text of 0..21 bytes, empty by default.", "path: One path served",
                                 "  relay: a camera pulled", "fps: live only"})
            EXPECT_NE(text.find(said), std::string::npos) << said << "\n" << text;
        const std::string examples = withExamples(text, json);
        ASSERT_NE(examples, text);
        ASSERT_TRUE(sc::parse(examples, &got, &error)) << error << "\n" << examples;
        ASSERT_EQ(got.paths.size(), 4u) << examples;
        std::vector<std::string> sources;
        for (const sc::Path &p : got.paths) sources.push_back(p.source);
        EXPECT_EQ(sources, (std::vector<std::string>{"live", "relay", "cluster", "root"}));
        // Any settings, values that need escaping included, come back the same.
        const sc::Settings some{"0.0.0.0:554",
                                1048576,
                                0,
                                1000,
                                3600,
                                "127.0.0.1:0",
                                "9100",
                                {{"/a&b<c>\"d\\", "live", "x&y<z>.h264,\"q\".aac", 0.001},
                                 {"/é", "relay", "rtsp://u:p@10.0.0.5:8554/a?b=1&c=2", 0.0},
                                 {"/", "root", "/data/with --dashes", 0.0}}};
        got = {};
        ASSERT_TRUE(sc::parse(sc::document(some, json), &got, &error)) << error << "\n" << sc::document(some, json);
        EXPECT_EQ(got, some) << show(got);
    }
}

TEST(ServeConfig, TemplateAndLoad) {
    Doc t(sc::makeTemplate());
    ASSERT_TRUE(t);
    EXPECT_EQ(kx_Ebml_node_integer_get(kx_Ebml_node_get_first(t.get(), nullptr, "$path $$valueCountMax")), 1024);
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
    const sc::Path cam{"/cam", "live", "a.h264", 0.0}, door{"/door", "relay", "rtsp://10.0.0.5/s", 0.0},
        far{"/far", "cluster", "10.0.0.7", 0.0};
    struct Case {
        sc::Settings before, after;
        sc::Changes want;
    };
    auto paths = [](std::vector<sc::Path> p) { return settings([&](sc::Settings &s) { s.paths = p; }); };
    const Case cases[] = {
        {paths({cam, door}), paths({cam, door}), {{}, {}, {}, {"/cam", "/door"}, {}}},
        {paths({cam, door}), paths({far, {"/cam", "live", "a.h264", 25.0}}), {{"/far"}, {"/door"}, {"/cam"}, {}, {}}},
        {paths({door}), paths({{"/door", "relay", "rtsp://10.0.0.6/s", 0.0}, cam}), {{"/cam"}, {}, {"/door"}, {}, {}}},
        {{},
         settings([](sc::Settings &s) {
             s.listen = "127.0.0.1:1";
             s.statsInterval = 0;
             s.metrics = "9";
         }),
         {{}, {}, {}, {}, {"listen", "statsInterval", "metrics"}}},
        {settings([](sc::Settings &s) {
             s.clients = 5;
             s.clientsPerAddress = 1;
             s.writeDelayMs = 2;
             s.api = "1";
         }),
         {},
         {{}, {}, {}, {}, {"clients", "clientsPerAddress", "writeDelayMs", "api"}}},
    };
    for (const Case &c : cases) {
        sc::Changes got = sc::compare(c.before, c.after);
        EXPECT_EQ(got.added, c.want.added);
        EXPECT_EQ(got.removed, c.want.removed);
        EXPECT_EQ(got.changed, c.want.changed);
        EXPECT_EQ(got.unchanged, c.want.unchanged);
        EXPECT_EQ(got.globals, c.want.globals);
    }
}

}  // namespace
