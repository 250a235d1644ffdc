// kx_Config: templates, values and defaults, import limits, the checked import's refusals,
// instances, distributed filtering, exports, the serial form and hostile input.
#include "kx/config.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kx/objectlist.h"
#include "kx/string.h"
#include "kx/stringlist.h"
#include "kx/xml.h"
#include "tests/support/stdout_capture.hpp"

namespace {

// Lets Doc release documents through kx_Ebml_delete__OI on every way out of a test, including a
// failed ASSERT.
struct DocFree {
    void operator()(kx_Ebml *d) const { kx_Ebml_delete__OI(d); }
};
using Doc = std::unique_ptr<kx_Ebml, DocFree>;

// Casts the document pointer to a node pointer, so HostileSerialFormsAndSources can pass a node of
// the configuration itself as the parent within a different source document.
kx_EbmlNode *root(kx_Ebml *d) { return reinterpret_cast<kx_EbmlNode *>(d); }

// Copies a string setting's values and frees the returned block with free(). A null result becomes
// the one entry "(null)", so a failed lookup compares as a one-element vector and is never
// confused with an empty one. The path is space separated, as in "net gateway", or null when
// parent is the setting itself.
std::vector<std::string> strings(kx_Ebml *c, kx_EbmlNode *parent, const char *path) {
    std::vector<std::string> out;
    kx_ConfigStrings *v = kx_Config_node_string_get__IO(c, parent, path);
    if (v == nullptr) return {"(null)"};
    for (uint32_t i = 0; i < v->count; ++i) out.push_back(v->values[i]);
    free(v);
    return out;
}

// Does the same for integer settings, reaching each value through a pointer. A null result becomes
// {-999}, which the tests use to mean "neither values nor a default".
std::vector<int64_t> integers(kx_Ebml *c, kx_EbmlNode *parent, const char *path) {
    std::vector<int64_t> out;
    kx_ConfigIntegers *v = kx_Config_node_integer_get__IO(c, parent, path);
    if (v == nullptr) return {-999};
    for (uint32_t i = 0; i < v->count; ++i) out.push_back(*v->values[i]);
    free(v);
    return out;
}

// A source element holding values as the EBML documents of other producers do: texts.
kx_EbmlNode *sourceSetting(kx_Ebml *src, kx_EbmlNode *parent, const char *name, std::vector<const char *> values) {
    // Each value becomes a "$$value" child of type 2 holding the text. An empty list leaves a bare
    // container that the caller can fill with other value types.
    kx_EbmlNode *s = kx_Ebml_node_addChild(src, parent, name, KX_EBML_TYPE_CONTAINER);
    for (const char *v : values) kx_Ebml_node_data_set_string(kx_Ebml_node_addChild(src, s, "$$value", 2), v);
    return s;
}

// Returns the list's count and deletes the list, so an __IO call can be wrapped inline. A null
// list counts as zero.
size_t count(kx_ObjectList *l) {
    if (l == nullptr) return 0;
    size_t n = l->count;
    kx_ObjectList_delete__OI(l);
    return n;
}

// A station: a name, a port, and up to two cameras bound to hosts.
Doc station() {
    // The expectations below show what these arguments set: name takes 1 to 8 bytes and at most 2
    // values, port takes 1 to 65535 and one value, camera allows at most 2 instances and is spread
    // across hosts by its host setting.
    Doc c(kx_Config_new__IO());
    kx_EbmlNode *name = kx_Config_node_string_add(c.get(), nullptr, "name", "Name", "Station", 1, 2, 1, 1, 8, 2);
    // The default sits in a "$$defaultValue" entry. DefaultsAndMissingSettings shows that reads
    // fall back to it while name has no values.
    kx_Config_node_string_add_value(c.get(), name, "$$defaultValue", "station", nullptr, nullptr);
    kx_Config_node_string_add_value(c.get(), nullptr, "name", "north", "n", "the north gate");
    kx_Config_node_integer_add(c.get(), nullptr, "port", "Port", "RTSP port", 3, 1, 1, 65535, 1);
    kx_EbmlNode *net = kx_Config_node_node_add(c.get(), nullptr, "net", "Network", "Addresses", 1, 0, 1);
    kx_Config_node_string_add(c.get(), net, "gateway", "Gateway", "Gateway address", 1, 0, 1, 7, 15, 1);
    kx_EbmlNode *cam = kx_Config_node_template_add(c.get(), nullptr, "camera", "Camera", "One camera", "host", 1, 0, 1, 2);
    kx_Config_node_string_add(c.get(), cam, "host", "Host", "Runs on", 1, 0, 1, 0, 21, 1);
    kx_Config_node_string_add(c.get(), cam, "url", "URL", "Address", 1, 0, 1, 1, 64, 1);
    return c;
}

// name has only its default, so both readers return "station". port has neither values nor a
// default, so the list reader returns null and int_get_first returns the fallback 77 until 8554 is
// set.
TEST(Config, DefaultsAndMissingSettings) {
    Doc c = station();
    EXPECT_EQ(strings(c.get(), nullptr, "name"), std::vector<std::string>{"station"});
    char *first = kx_Config_node_string_get_first__IO(c.get(), nullptr, "name");
    EXPECT_STREQ(first, "station");
    free(first);
    // Neither values nor a default.
    EXPECT_EQ(integers(c.get(), nullptr, "port"), std::vector<int64_t>{-999});
    EXPECT_EQ(kx_Config_node_int_get_first(c.get(), nullptr, "port", 77), 77);
    kx_Config_node_integer_set_value(c.get(), kx_Config_node_get(c.get(), nullptr, "port"), 8554);
    EXPECT_EQ(kx_Config_node_int_get_first(c.get(), nullptr, "port", 77), 8554);
    // Passing the setting node itself with a null path reads it directly.
    EXPECT_EQ(integers(c.get(), kx_Config_node_get(c.get(), nullptr, "port"), nullptr), std::vector<int64_t>{8554});
    // Each failed read below returns null and logs a line, which cap collects. Reading port as a
    // string reports its $$type. "name $$staticData" names an internal node, not a setting.
    kxtest::CaptureShownOnFailure cap;
    EXPECT_EQ(kx_Config_node_string_get__IO(c.get(), nullptr, "missing"), nullptr);
    EXPECT_NE(cap.text().find("Find the node:\"missing\" failed,pConfig=0x"), std::string::npos);
    EXPECT_EQ(kx_Config_node_string_get__IO(c.get(), nullptr, "port"), nullptr);
    EXPECT_NE(cap.text().find("The parameter:\"$$type\" of the node:\"port\" error(\"int\"),pConfig="), std::string::npos);
    EXPECT_EQ(kx_Config_node_string_get__IO(c.get(), nullptr, "name $$staticData"), nullptr);
    EXPECT_NE(cap.text().find("The parameter:\"$$type\" of the node:\"$$staticData\" error,pConfig="), std::string::npos);
    // A string setter on an integer setting returns -1.
    EXPECT_EQ(kx_Config_node_string_set_value(c.get(), kx_Config_node_get(c.get(), nullptr, "port"), "x"), -1);
}

// name's values are looked at in order up to its limit of two: "abc" is taken and "too-long-value"
// is refused for length. port considers only its first value, so the out-of-range 0 leaves it
// empty even though 8554 follows.
TEST(Config, ImportTakesOnlyWhatTheTemplateAllows) {
    Doc c = station();
    Doc src(kx_Ebml_new__IO(1, 0));
    sourceSetting(src.get(), nullptr, "name", {"abc", "too-long-value", "xyz"});
    sourceSetting(src.get(), nullptr, "port", {"0", "8554", "554"});  // one value; 0 is out of range
    kx_EbmlNode *net = kx_Ebml_node_addChild(src.get(), nullptr, "net", 1);
    sourceSetting(src.get(), net, "gateway", {"10.0.0.254"});
    kxtest::CaptureShownOnFailure cap;
    // The return value stays 1 when single values are refused; those refusals only appear in the
    // log.
    ASSERT_EQ(kx_Config_import(c.get(), nullptr, src.get(), nullptr), 1);
    EXPECT_EQ(strings(c.get(), nullptr, "name"), std::vector<std::string>{"abc"});
    EXPECT_NE(cap.text().find("Invalid value:\"too-long-value\" of the node(type=0x2):\"name\" len(=14/1-8)."),
              std::string::npos)
        << kxtest::strip_colours(cap.text());
    EXPECT_EQ(cap.text().find("xyz"), std::string::npos);  // beyond the count: not even looked at
    EXPECT_EQ(integers(c.get(), nullptr, "port"), std::vector<int64_t>{-999});
    EXPECT_NE(cap.text().find("Invalid value:\"0\" of the node(type=0x2):\"port\" range(1-65535)."), std::string::npos);
    EXPECT_EQ(strings(c.get(), nullptr, "net gateway"), std::vector<std::string>{"10.0.0.254"});
    // A second import replaces the values.
    Doc again(kx_Ebml_new__IO(1, 0));
    sourceSetting(again.get(), nullptr, "name", {"new"});
    kx_EbmlNode *port = sourceSetting(again.get(), nullptr, "port", {});
    // A value stored as an integer node (type 4) instead of a text is also taken by an integer
    // setting.
    kx_Ebml_node_data_set_integer(kx_Ebml_node_addChild(again.get(), port, "$$value", 4), 8554);
    // Settings present in this source replace their earlier values; settings the source lacks keep
    // the ones they had.
    kx_Config_import(c.get(), nullptr, again.get(), nullptr);
    EXPECT_EQ(strings(c.get(), nullptr, "name"), std::vector<std::string>{"new"});
    EXPECT_EQ(integers(c.get(), nullptr, "port"), std::vector<int64_t>{8554});
    EXPECT_EQ(strings(c.get(), nullptr, "net gateway"), std::vector<std::string>{"10.0.0.254"});  // not in the source
}

// The serial form, to tell whether a document changed at all.
std::string bytesOf(kx_Ebml *c) {
    // Compares whole configurations byte for byte, so a refused checked import can be shown to
    // leave nothing changed. A null result becomes "(null)".
    kx_String *s = kx_Config_to_String__IO(c, 0, 0);
    if (s == nullptr) return "(null)";
    std::string out(s->buffer, s->lenth);
    kx_String_delete__OI(s);
    return out;
}

// A source as a converted XML text gives it: containers and text leaves.
Doc xmlSource(const std::string &body) {
    // Wraps the body in an <s> element whose children are the settings. The tests find it with
    // kx_Ebml_node_get_first(..., "s"). The XML object is deleted once converted, and the Doc is
    // still used afterwards.
    std::string text = "<s>" + body + "</s>";
    kx_Xml *x = kx_Xml_new_from_string__IO(text.c_str());
    Doc d(kx_Ebml_new_from_Xml__IO(x));
    kx_Xml_delete__OI(x);
    return d;
}

TEST(Config, CheckedImportRefusesWhatImportWouldSkip) {
    // An empty why means the checked import must return 1 and write an empty message. Otherwise it
    // must return -1 with exactly that text.
    struct Case {
        const char *body;                                    // XML below the source element
        std::function<void(kx_Ebml *, kx_EbmlNode *)> more;  // nodes XML cannot give
        const char *why;                                     // "" taken
    };
    // Builds a `more` callback that adds one typed child under the source element: an integer node
    // holding v, or, for any other type, two bytes "ab". This gives sources that XML text cannot
    // express.
    auto leaf = [](const char *name, uint32_t type, int64_t v) {
        return [=](kx_Ebml *d, kx_EbmlNode *s) {
            kx_EbmlNode *n = kx_Ebml_node_addChild(d, s, name, type);
            if (type == KX_EBML_TYPE_INTEGER) kx_Ebml_node_data_set_integer(n, v);
            else kx_Ebml_node_data_set(n, 2, "ab");
        };
    };
    // The first two rows must be taken. The second shows that an empty camera instance and an
    // explicit $$value child are accepted. Messages name the setting by path, with 1-based
    // instance numbers such as camera[2].zoom.
    const Case cases[] = {
        {"<name>abc</name><name>de</name><net><gateway>10.0.0.254</gateway></net>"
         "<camera><host>10.0.0.1</host><url>rtsp://c/1</url></camera><camera><url>rtsp://c/2</url></camera>",
         leaf("port", KX_EBML_TYPE_INTEGER, 8554), ""},
        {"<port><$$value>554</$$value></port><camera></camera>", nullptr, ""},
        {"<name>abc</name><colour>red</colour>", nullptr, "colour: unknown setting"},
        {"<$$value>1</$$value>", nullptr, "$$value: unknown setting"},
        {"<camera><url>rtsp://c/1</url></camera><camera><zoom>2</zoom></camera>", nullptr,
         "camera[2].zoom: unknown setting"},
        {"<port>80x</port>", nullptr, "port: expects an integer"},
        {"<port>0</port>", nullptr, "port: out of range 1..65535"},
        {"<net></net>", leaf("port", KX_EBML_TYPE_INTEGER, 65536), "port: out of range 1..65535"},
        {"<name>too-long-value</name>", nullptr, "name: longer than 8 bytes"},
        {"<camera><url></url></camera>", nullptr, "camera[1].url: shorter than 1 byte"},
        {"<net><gateway>10.0.0.254</gateway></net><name>a</name><name>b</name><name>c</name>", nullptr,
         "name: more than 2 values"},
        {"<camera></camera><camera></camera><camera></camera>", nullptr, "camera: more than 2 instances"},
        {"<net>10.0.0.1</net>", nullptr, "net: expects a group, not a value"},
        {"<camera>rtsp://c/1</camera>", nullptr, "camera[1]: expects a group, not a value"},
        {"<port><value>1</value></port>", nullptr, "port: expects a value, not a group"},
        {"<net></net>", leaf("name", KX_EBML_TYPE_BYTES, 0), "name: expects a text"},
        {"<net></net><net></net>", nullptr, "net: given more than once"},
    };
    // Each row starts from a fresh station already holding imported values, so "left unchanged"
    // compares against real content.
    for (const Case &c : cases) {
        Doc config = station();
        Doc before(kx_Ebml_new__IO(1, 0));
        sourceSetting(before.get(), nullptr, "name", {"old"});
        sourceSetting(before.get(), kx_Ebml_node_addChild(before.get(), nullptr, "camera", 1), "url", {"rtsp://o/1"});
        ASSERT_EQ(kx_Config_import(config.get(), nullptr, before.get(), nullptr), 1);
        const std::string was = bytesOf(config.get());
        Doc src = xmlSource(c.body);
        ASSERT_TRUE(src) << c.body;
        kx_EbmlNode *s = kx_Ebml_node_get_first(src.get(), nullptr, "s");
        if (c.more) c.more(src.get(), s);
        // The buffer starts as "unchanged", so an accepted import is also shown to write into it,
        // leaving "".
        char why[128] = "unchanged";
        int rc = kx_Config_import_checked(config.get(), nullptr, src.get(), s, why, sizeof why);
        EXPECT_EQ(rc, c.why[0] ? -1 : 1) << c.body;
        EXPECT_STREQ(why, c.why) << c.body;
        // Only refused imports are compared, because an accepted import is expected to change the
        // document.
        if (c.why[0]) {
            EXPECT_TRUE(bytesOf(config.get()) == was) << "changed by " << c.body;
        }
    }
    // What the first case took, in the form kx_Config_import leaves it.
    Doc config = station();
    Doc src = xmlSource(cases[0].body);
    kx_EbmlNode *s = kx_Ebml_node_get_first(src.get(), nullptr, "s");
    cases[0].more(src.get(), s);
    ASSERT_EQ(kx_Config_import_checked(config.get(), nullptr, src.get(), s, nullptr, 0), 1);
    EXPECT_EQ(strings(config.get(), nullptr, "name"), (std::vector<std::string>{"abc", "de"}));
    EXPECT_EQ(integers(config.get(), nullptr, "port"), std::vector<int64_t>{8554});
    EXPECT_EQ(strings(config.get(), nullptr, "net gateway"), std::vector<std::string>{"10.0.0.254"});
    kx_ObjectList *cams = kx_Config_node_template__IO(config.get(), nullptr, nullptr, 0, 1, "camera");
    ASSERT_NE(cams, nullptr);
    ASSERT_EQ(cams->count, 2u);
    EXPECT_EQ(strings(config.get(), static_cast<kx_EbmlNode *>(cams->array[cams->start + 1]), "url"),
              std::vector<std::string>{"rtsp://c/2"});
    kx_ObjectList_delete__OI(cams);
    // The source is never the configuration, and a short buffer still ends with a NUL.
    char why[6] = "xxxxx";
    EXPECT_EQ(kx_Config_import_checked(config.get(), nullptr, config.get(), nullptr, why, sizeof why), -1);
    EXPECT_STREQ(why, "the s");
    EXPECT_EQ(kx_Config_import_checked(nullptr, nullptr, src.get(), nullptr, nullptr, 0), -1);
}

// Three instances are offered and the template allows two, so only the first two are kept.
TEST(Config, InstancesAreBoundedByTheTemplate) {
    Doc c = station();
    Doc src(kx_Ebml_new__IO(1, 0));
    for (const char *host : {"10.0.0.1:554", "10.0.0.2", "10.0.0.3"}) {
        kx_EbmlNode *cam = kx_Ebml_node_addChild(src.get(), nullptr, "camera", 1);
        sourceSetting(src.get(), cam, "host", {host});
        sourceSetting(src.get(), cam, "url", {"rtsp://cam/1"});
    }
    ASSERT_EQ(kx_Config_import(c.get(), nullptr, src.get(), nullptr), 1);
    kx_ObjectList *cams = kx_Config_node_template__IO(c.get(), nullptr, nullptr, 0, KX_CONFIG_KEEP_LOCAL, "camera");
    ASSERT_NE(cams, nullptr);
    ASSERT_EQ(cams->count, 2u);
    // The node belongs to the configuration and outlives the list. Only the list is deleted here.
    auto *second = static_cast<kx_EbmlNode *>(cams->array[cams->start + 1]);
    kx_ObjectList_delete__OI(cams);
    // The second source instance's host comes through. The instance holds settings only and no
    // template entries such as $$type.
    EXPECT_EQ(strings(c.get(), second, "host"), std::vector<std::string>{"10.0.0.2"});
    EXPECT_EQ(kx_Ebml_node_get_first(c.get(), second, "$$type"), nullptr);  // settings only
    // Fewer source instances remove the surplus.
    Doc one(kx_Ebml_new__IO(1, 0));
    sourceSetting(one.get(), kx_Ebml_node_addChild(one.get(), nullptr, "camera", 1), "url", {"rtsp://x/1"});
    kx_Config_import(c.get(), nullptr, one.get(), nullptr);
    EXPECT_EQ(count(kx_Config_node_template__IO(c.get(), nullptr, nullptr, 0, 1, "camera")), 1u);
    EXPECT_EQ(strings(c.get(), kx_Config_node_get(c.get(), nullptr, "camera"), "url"),
              std::vector<std::string>{"rtsp://x/1"});
}

TEST(Config, DistributedFilteringByHost) {
    Doc c = station();
    Doc src(kx_Ebml_new__IO(1, 0));
    for (const char *host : {"10.0.0.1:554", ""}) {
        kx_EbmlNode *cam = kx_Ebml_node_addChild(src.get(), nullptr, "camera", 1);
        if (host[0]) sourceSetting(src.get(), cam, "host", {host});
        sourceSetting(src.get(), cam, "url", {"rtsp://cam/1"});
    }
    kx_Config_import(c.get(), nullptr, src.get(), nullptr);
    uint32_t here = inet_addr("10.0.0.1"), other = inet_addr("10.9.9.9");
    kxtest::CaptureShownOnFailure cap;
    // The instance without a host stays in both lists.
    EXPECT_EQ(count(kx_Config_node_template__IO(c.get(), nullptr, &here, 1, KX_CONFIG_KEEP_LOCAL, "camera")), 2u);
    // The hostless instance logs that its host could not be read, but it is still kept.
    EXPECT_NE(cap.text().find("Get distributed(node:\"host\") failed on the node:\"camera\"."), std::string::npos);
    EXPECT_EQ(count(kx_Config_node_template__IO(c.get(), nullptr, &here, 1, KX_CONFIG_KEEP_REMOTE, "camera")), 1u);
    EXPECT_EQ(count(kx_Config_node_template__IO(c.get(), nullptr, &other, 1, KX_CONFIG_KEEP_LOCAL, "camera")), 1u);
    // Only the one given host is listed, written as the source gave it with its port. The hostless
    // instance adds nothing.
    kx_StringList *hosts = kx_Config_distributed_host_get__IO(c.get(), nullptr);
    ASSERT_NE(hosts, nullptr);
    ASSERT_EQ(hosts->list.count, 1u);
    EXPECT_STREQ(kx_StringList_get_at(hosts, 0), "10.0.0.1:554");
    kx_StringList_delete__OI(hosts);
}

TEST(Config, ExportsPlainAndCommented) {
    Doc c = station();
    Doc src(kx_Ebml_new__IO(1, 0));
    sourceSetting(src.get(), nullptr, "name", {"abc"});
    sourceSetting(src.get(), kx_Ebml_node_addChild(src.get(), nullptr, "camera", 1), "url", {"rtsp://cam/1"});
    kx_Config_import(c.get(), nullptr, src.get(), nullptr);
    // The plain export keeps values under "$$value" and drops template nodes such as "$camera".
    // Its settings carry no properties.
    Doc plain(kx_Config_export__IO(c.get(), nullptr));
    ASSERT_TRUE(plain);
    kx_EbmlNode *v = kx_Ebml_node_get_first(plain.get(), nullptr, "name $$value");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char *>(v->data), "abc");
    EXPECT_NE(kx_Ebml_node_get_first(plain.get(), nullptr, "camera url $$value"), nullptr);
    EXPECT_EQ(kx_Ebml_node_get_first(plain.get(), nullptr, "$camera"), nullptr);
    EXPECT_EQ(kx_Ebml_node_get_first(plain.get(), nullptr, "name")->propertyCount, 0u);
    // The commented export gives each node a "comment" property. For name and camera it is the
    // description, a comma, and text naming the length or instance limit. For net, which has no
    // limit to show, it is the description alone.
    Doc commented(kx_Config_export_with_comment__IO(c.get(), nullptr));
    ASSERT_TRUE(commented);
    EXPECT_STREQ(kx_Ebml_node_property_get(kx_Ebml_node_get_first(commented.get(), nullptr, "name"), "comment"),
                 "Station,有效长度:1-8字节");
    EXPECT_STREQ(kx_Ebml_node_property_get(kx_Ebml_node_get_first(commented.get(), nullptr, "camera"), "comment"),
                 "One camera,最大实例数:2");
    EXPECT_STREQ(kx_Ebml_node_property_get(kx_Ebml_node_get_first(commented.get(), nullptr, "net"), "comment"),
                 "Addresses");
    // An export is a source for another configuration.
    Doc other = station();
    // An export feeds straight back into import: name and the single camera instance arrive in
    // another station.
    kx_Config_import(other.get(), nullptr, plain.get(), nullptr);
    EXPECT_EQ(strings(other.get(), nullptr, "name"), std::vector<std::string>{"abc"});
    EXPECT_EQ(count(kx_Config_node_template__IO(other.get(), nullptr, nullptr, 0, 1, "camera")), 1u);
}

TEST(Config, SerialFormNeedsTheKeyAndTheRoot) {
    Doc c = station();
    char path[] = "/tmp/kxconfigXXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    // The saved file reloads with its default and its template nodes (one "$camera url $$max").
    // The plain EBML reader opens it neither without a key nor with another key.
    ASSERT_EQ(kx_Config_save_to_file(c.get(), path), 1);
    Doc back(kx_Config_new_from_file__IO(path));
    ASSERT_TRUE(back);
    EXPECT_EQ(strings(back.get(), nullptr, "name"), std::vector<std::string>{"station"});
    EXPECT_EQ(count(kx_Ebml_node_get__IO(back.get(), nullptr, "$camera url $$max")), 1u);
    kxtest::CaptureShownOnFailure cap;
    EXPECT_FALSE(Doc(kx_Ebml_new_from_file__IO(path, nullptr)));  // the plain reader cannot open it
    EXPECT_FALSE(Doc(kx_Ebml_new_from_file__IO(path, "another key")));
    // A document with another root, in the same scrambled form.
    Doc plain(kx_Ebml_new__IO(1, 0x1234));
    kx_String *s = kx_Config_to_String__IO(plain.get(), 4, 4);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(Doc(kx_Config_new_from_string__IO(s->lenth - 8, s->buffer + 4)));
    EXPECT_NE(cap.text().find("Invalid config data,tag=0x1234."), std::string::npos);
    kx_String_buffer_save_to_file(s->lenth - 8, s->buffer + 4, path);
    kx_String_delete__OI(s);
    EXPECT_FALSE(Doc(kx_Config_new_from_file__IO(path)));
    EXPECT_NE(cap.text().find(std::string("The file:\"") + path + "\" not a config file,tag=0x1234."),
              std::string::npos);
    unlink(path);
    // Copying a configuration keeps its default value.
    Doc copy(kx_Config_new_from_Config__IO(c.get()));
    EXPECT_EQ(strings(copy.get(), nullptr, "name"), std::vector<std::string>{"station"});
}

TEST(Config, HostileSerialFormsAndSources) {
    Doc c = station();
    kx_String *s = kx_Config_to_String__IO(c.get(), 0, 0);
    ASSERT_NE(s, nullptr);
    std::string good(s->buffer, s->lenth);
    kx_String_delete__OI(s);
    kxtest::CaptureShownOnFailure cap;
    // The good form is cut at 0, 7, half, and one byte short. Each copy is allocated cut + 1
    // bytes, so even the empty cut passes a valid pointer. Every cut must fail to load.
    for (size_t cut : {size_t(0), size_t(7), good.size() / 2, good.size() - 1}) {
        std::unique_ptr<char[]> copy(new char[cut + 1]);
        memcpy(copy.get(), good.data(), cut);
        EXPECT_FALSE(Doc(kx_Config_new_from_string__IO(cut, copy.get()))) << cut;
    }
    // A source with many values and a hostile shape: values as containers, numbers
    // as junk texts. Only the template's count is considered.
    Doc src(kx_Ebml_new__IO(1, 0));
    kx_EbmlNode *name = kx_Ebml_node_addChild(src.get(), nullptr, "name", 1);
    kx_Ebml_node_addChild(src.get(), name, "$$value", 1);
    for (int i = 0; i < 1000; ++i) kx_Ebml_node_data_set_string(kx_Ebml_node_addChild(src.get(), name, "$$value", 2), "ok");
    // "80x" is not an integer, so port stays without values.
    sourceSetting(src.get(), nullptr, "port", {"80x"});
    // A type-2 node named net is skipped, and the import still returns 1.
    kx_Ebml_node_addChild(src.get(), nullptr, "net", 2);  // a group given as a text
    ASSERT_EQ(kx_Config_import(c.get(), nullptr, src.get(), nullptr), 1);
    EXPECT_EQ(strings(c.get(), nullptr, "name"), std::vector<std::string>{"ok"});
    EXPECT_EQ(integers(c.get(), nullptr, "port"), std::vector<int64_t>{-999});
    // A source parent from another document and a source that is the configuration itself both
    // return -1.
    EXPECT_EQ(kx_Config_import(c.get(), nullptr, src.get(), root(c.get())), -1);  // parent of another document
    EXPECT_EQ(kx_Config_import(c.get(), nullptr, c.get(), nullptr), -1);          // itself
}

TEST(Config, RepeatedTemplatesAndSettingsNamedLikeInstances) {
    // A loaded template may hold a template twice and a group named like its instances.
    Doc c = station();
    // A second camera template and a plain group named camera are added after the first. Importing
    // three instances, even twice over existing ones, still yields two. The group keeps its own
    // $$type, so no instance was written into it.
    kx_Config_node_template_add(c.get(), nullptr, "camera", "Camera", "again", nullptr, 1, 0, 1, 1);
    kx_EbmlNode *group = kx_Config_node_node_add(c.get(), nullptr, "camera", "Group", "not an instance", 1, 0, 1);
    Doc src(kx_Ebml_new__IO(1, 0));
    for (int i = 0; i < 3; ++i) sourceSetting(src.get(), kx_Ebml_node_addChild(src.get(), nullptr, "camera", 1), "url", {"rtsp://c/1"});
    kxtest::CaptureShownOnFailure cap;
    ASSERT_EQ(kx_Config_import(c.get(), nullptr, src.get(), nullptr), 1);
    EXPECT_EQ(count(kx_Config_node_template__IO(c.get(), nullptr, nullptr, 0, 1, "camera")), 2u);
    EXPECT_EQ(kx_Ebml_node_get_first(c.get(), group, "$$type")->parent, group);  // the group stays a group
    ASSERT_EQ(kx_Config_import(c.get(), nullptr, src.get(), nullptr), 1);          // and again, over existing ones
    EXPECT_EQ(count(kx_Config_node_template__IO(c.get(), nullptr, nullptr, 0, 1, "camera")), 2u);
}

TEST(Config, ResultOutAndSelfTest) {
    Doc c = station();
    kx_EbmlNode *name = kx_Config_node_get(c.get(), nullptr, "name");
    // Each set_value adds a value, so name holds "a" and then "b". result_string_out writes them
    // joined by the separator into the stream, and read_stream reads them back.
    kx_Config_node_string_set_value(c.get(), name, "a");
    kx_Config_node_string_set_value(c.get(), name, "b");
    kx_ConfigStrings *v = kx_Config_node_string_get__IO(c.get(), name, nullptr);
    ASSERT_NE(v, nullptr);
    FILE *f = tmpfile();
    EXPECT_EQ(kx_Config_result_string_out(v, f, ", "), 1);
    EXPECT_EQ(kxtest::read_stream(f), "a, b");
    fclose(f);
    free(v);
    kxtest::CaptureShownOnFailure cap;
    // The library's self-test must return 1; cap collects whatever it prints.
    EXPECT_EQ(kx_Config_test(), 1);
}

}  // namespace
