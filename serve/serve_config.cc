// kxserve's configuration: the template, the three document forms read into one EBML value
// document, the checked import into the template, the settings' meanings, and the commented
// documents written by walking the template.
//
// JSON is read with RapidJSON (the library's own JSON reader takes any text, so it cannot tell
// an operator what is wrong with a file): iteratively, with comments and trailing commas, numbers
// kept as their text so that an integer becomes an integer node and anything else a text the
// template judges. XML is read with the library's reader, refused unless it read cleanly; it
// decodes no entities, so the five named ones and character references are decoded here, from
// the values taken. Leaves of XML and plain EBML lose trailing blanks, as the XML reader drops
// leading ones (the writer gives blanks at either end of an XML value as references).
//
// The file may hold clear passwords, so no refusal quotes one: reasons name the setting, and the
// start of malformed XML that an error shows leaves out whatever follows "<password".
#include "serve/serve_config.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <functional>
#include <memory>
#include <string_view>

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include "container/ebml_internal.hpp"
#include "doc/xml_internal.hpp"
#include "kx/address.h"
#include "kx/ebml.h"
#include "kx/objectlist.h"
#include "kx/xml.h"
#include "rtsp/client/url.hpp"
#include "serve/access.hpp"
#include "sys/resolve.hpp"

namespace kx::serveconf {

namespace {

using std::string_view;

struct DocFree {
    void operator()(kx_Ebml *d) const { kx_Ebml_delete__OI(d); }
};
using Doc = std::unique_ptr<kx_Ebml, DocFree>;

struct XmlFree {
    void operator()(kx_Xml *x) const { kx_Xml_delete__OI(x); }
};

struct ListFree {
    void operator()(kx_ObjectList *l) const { kx_ObjectList_delete__OI(l); }
};

kx_EbmlNode *rootOf(kx_Ebml *d) { return reinterpret_cast<kx_EbmlNode *>(d); }

// JSON objects and arrays nested deeper than this are refused.
constexpr size_t kMaxJsonDepth = 32;
constexpr uint32_t kMaxPaths = 1024;
constexpr uint32_t kMaxUsers = 1024;
// Values of one allow or deny list, and names in a path's read list.
constexpr uint32_t kMaxRanges = 256;
constexpr uint32_t kMaxReaders = 256;
// Longest text of a listener (a 253-byte host name and ":65535") and of a range
// ("255.255.255.255/32").
constexpr uint32_t kMaxListener = 259;
constexpr uint32_t kMaxRange = 18;
constexpr uint32_t kMaxUserName = 128;
constexpr uint32_t kMaxPassword = 1024;
constexpr uint32_t kMaxFileName = 4096;

// ---------------------------------------------------------------- the template

enum class Kind : uint8_t { text, number, list, users };

// What a text or list setting's values must be, beyond the template's limits.
enum class Check : uint8_t {
    none,
    listener,          // a.b.c.d:port
    portOrListener,    // "", PORT or a.b.c.d:PORT
    optionalListener,  // "" or a.b.c.d:port
    realm,             // no '"', no '\\'
    ranges,            // each a.b.c.d/n or a.b.c.d
    names,             // each a user name or "*"
    multicastRange,    // "" or a.b.c.d/n:PORT (parseMulticastRange)
    optionalIpv4,      // "" or a.b.c.d
};

// The global settings, in document order, with the member that holds each; the users are the
// template "$user" at their place.
struct Global {
    const char *name, *view, *comment;
    Kind kind;
    std::string Settings::*text = nullptr;
    uint32_t Settings::*number = nullptr;
    std::vector<std::string> Settings::*list = nullptr;
    int64_t min = 0, max = 0;  // value (integers) or length in bytes (texts; lists: each value, from 0)
    uint32_t count = 1;        // lists: most values; users: most instances
    Check check = Check::none;
};

const Global kGlobals[] = {
    {.name = "listen",
     .view = "Listen address",
     .comment = "Address and port the RTSP server listens on, host:port: a.b.c.d, [IPv6] (\"[::]\" takes IPv4 "
                "clients too) or a name resolved at start (port 0: any free port)",
     .kind = Kind::text,
     .text = &Settings::listen,
     .min = 3,
     .max = kMaxListener,
     .check = Check::listener},
    {.name = "clients",
     .view = "Client limit",
     .comment = "Most clients served at once; more are answered 503. Held below what the descriptor limit allows",
     .kind = Kind::number,
     .number = &Settings::clients,
     .min = 1,
     .max = 1048576},
    {.name = "clientsPerAddress",
     .view = "Clients per address",
     .comment = "Connections one client address may hold; more are answered 503 (0: no limit)",
     .kind = Kind::number,
     .number = &Settings::clientsPerAddress,
     .min = 0,
     .max = 65535},
    {.name = "writeDelayMs",
     .view = "Write delay",
     .comment = "Milliseconds each client's frames gather before they go out in one write: with at least one frame "
                "period, less CPU per client when many watch one stream, at that much more latency (0: every frame "
                "at once)",
     .kind = Kind::number,
     .number = &Settings::writeDelayMs,
     .min = 0,
     .max = 1000},
    {.name = "udpPort",
     .view = "UDP port",
     .comment = "Even port the server sends RTP over UDP from, RTCP from the port after it, on the listen address "
                "(0: any free pair)",
     .kind = Kind::number,
     .number = &Settings::udpPort,
     .min = 0,
     .max = 65534},
    {.name = "multicastRange",
     .view = "Multicast range",
     .comment = "Groups live paths send to over multicast, a.b.c.d/n:PORT in 224.0.0.0/4: each path asked for "
                "multicast takes the next address, track t sends to PORT+2t (PORT even, at most 65472; empty: no "
                "multicast)",
     .kind = Kind::text,
     .text = &Settings::multicastRange,
     .max = 24,
     .check = Check::multicastRange},
    {.name = "multicastTtl",
     .view = "Multicast TTL",
     .comment = "Time to live of multicast datagrams: the router hops they may cross (1: this network only)",
     .kind = Kind::number,
     .number = &Settings::multicastTtl,
     .min = 1,
     .max = 255},
    {.name = "multicastInterface",
     .view = "Multicast interface",
     .comment = "Address a.b.c.d of the interface multicast leaves from (empty: the system's choice)",
     .kind = Kind::text,
     .text = &Settings::multicastInterface,
     .max = 15,
     .check = Check::optionalIpv4},
    {.name = "statsInterval",
     .view = "Stats interval",
     .comment = "Seconds between stats lines on standard output (0: none)",
     .kind = Kind::number,
     .number = &Settings::statsInterval,
     .min = 0,
     .max = 3600},
    {.name = "api",
     .view = "Operations API",
     .comment = "Listener of the operations API: PORT (on 127.0.0.1) or host:PORT (empty: off)",
     .kind = Kind::text,
     .text = &Settings::api,
     .max = kMaxListener,
     .check = Check::portOrListener},
    {.name = "metrics",
     .view = "Metrics listener",
     .comment = "Listener of /metrics, /livez and /readyz: PORT (on 127.0.0.1) or host:PORT (empty: on the "
                "operations API's listener)",
     .kind = Kind::text,
     .text = &Settings::metrics,
     .max = kMaxListener,
     .check = Check::portOrListener},
    {.name = "hls",
     .view = "HLS listener",
     .comment = "Listener of the web page and HLS (live paths as Low-Latency HLS, recorded files as VOD): PORT "
                "(on 127.0.0.1) or host:PORT (empty: off)",
     .kind = Kind::text,
     .text = &Settings::hls,
     .max = kMaxListener,
     .check = Check::portOrListener},
    {.name = "listenTls",
     .view = "RTSPS listener",
     .comment = "Address and port of the RTSPS listener (RTSP over TLS, rtsps:// URLs), host:port (empty: "
                "off); it needs tlsCert and tlsKey",
     .kind = Kind::text,
     .text = &Settings::listenTls,
     .max = kMaxListener,
     .check = Check::optionalListener},
    {.name = "tlsCert",
     .view = "TLS certificate",
     .comment = "PEM file of the RTSPS listener's certificate, followed by the intermediate certificates "
                "(required with listenTls, else empty)",
     .kind = Kind::text,
     .text = &Settings::tlsCert,
     .max = kMaxFileName},
    {.name = "tlsKey",
     .view = "TLS key",
     .comment = "PEM file of the certificate's private key, unencrypted (required with listenTls, else empty)",
     .kind = Kind::text,
     .text = &Settings::tlsKey,
     .max = kMaxFileName},
    {.name = "realm",
     .view = "Realm",
     .comment = "Realm named when a login is asked for; Digest hashes depend on it, so htdigest lines must name "
                "this realm. No '\"' and no '\\'",
     .kind = Kind::text,
     .text = &Settings::realm,
     .min = 1,
     .max = 128,
     .check = Check::realm},
    {.name = "basic",
     .view = "Basic login",
     .comment = "Whether Basic login is offered besides Digest (1), for clients that know no Digest: the password "
                "then crosses the network readable, unless over RTSPS (0: Digest only)",
     .kind = Kind::number,
     .number = &Settings::basic,
     .min = 0,
     .max = 1},
    {.name = "htdigest",
     .view = "htdigest file",
     .comment = "File of user:realm:HA1 lines as Apache's htdigest writes them: users whose passwords are kept "
                "hashed (empty: none)",
     .kind = Kind::text,
     .text = &Settings::htdigest,
     .max = kMaxFileName},
    {.name = "user",
     .view = "User",
     .comment = "A user who logs in with a password kept in this file (keep the file unreadable to others, or use "
                "htdigest); several are repeated elements (in JSON an array)",
     .kind = Kind::users,
     .count = kMaxUsers},
    {.name = "allow",
     .view = "Allowed addresses",
     .comment = "Client addresses that may connect over RTSP or RTSPS, checked before anything is read: "
                "ranges a.b.c.d/n or single addresses a.b.c.d (none: every address not denied)",
     .kind = Kind::list,
     .list = &Settings::allow,
     .max = kMaxRange,
     .count = kMaxRanges,
     .check = Check::ranges},
    {.name = "deny",
     .view = "Denied addresses",
     .comment = "Client addresses that may not connect, given as in allow; a denied address stays out even when "
                "an allowed range holds it",
     .kind = Kind::list,
     .list = &Settings::deny,
     .max = kMaxRange,
     .count = kMaxRanges,
     .check = Check::ranges},
    {.name = "apiUsers",
     .view = "API users",
     .comment = "Users who may use the operations API and the metrics listener, or * for every user who logs in "
                "(none: open to whoever reaches them)",
     .kind = Kind::list,
     .list = &Settings::apiUsers,
     .max = kMaxUserName,
     .count = kMaxUsers,
     .check = Check::names},
};

struct Source {
    const char *name, *comment;
};

const Source kSources[] = {
    {"live", "an H.264 or H.265 Annex B file (and ADTS AAC audio), paced in real time and looped"},
    {"relay", "a camera pulled with the RTSP client and served to every viewer over one camera connection"},
    {"cluster", "requests for the path redirected to another host"},
    {"root", "the Matroska files under a folder, on demand, for every path no other item names"},
};

kx_EbmlNode *textSetting(kx_Ebml *c, kx_EbmlNode *parent, const char *name, const char *view, const char *comment,
                         int64_t min, int64_t max) {
    kx_EbmlNode *n = kx_Config_node_string_add(c, parent, name, view, comment, 1, 0, 1, static_cast<uint32_t>(min),
                                               static_cast<uint32_t>(max), 1);
    if (n == nullptr) throw std::bad_alloc();
    return n;
}

// A setting of up to count texts of at most max bytes. Empty values pass the template so that the
// reader can name the one at fault ("allow[2]").
void listSetting(kx_Ebml *c, kx_EbmlNode *parent, const char *name, const char *view, const char *comment,
                 int64_t max, uint32_t count) {
    if (kx_Config_node_string_add(c, parent, name, view, comment, 1, 0, 1, 0, static_cast<uint32_t>(max), count) ==
        nullptr)
        throw std::bad_alloc();
}

void defaultText(kx_Ebml *c, kx_EbmlNode *setting, const std::string &value) {
    if (kx_Config_node_string_add_value(c, setting, "$$defaultValue", value.c_str(), nullptr, nullptr) < 0)
        throw std::bad_alloc();
}

void userTemplate(kx_Ebml *c, const Global &g) {
    kx_EbmlNode *user = kx_Config_node_template_add(c, nullptr, g.name, g.view, g.comment, nullptr, 1, 0, 1, g.count);
    if (user == nullptr) throw std::bad_alloc();
    textSetting(c, user, "name", "Name", "The user name: no ':', unique among the users", 1, kMaxUserName);
    textSetting(c, user, "password", "Password", "The user's password, in clear", 1, kMaxPassword);
}

void pathTemplate(kx_Ebml *c) {
    kx_EbmlNode *path = kx_Config_node_template_add(
        c, nullptr, "path", "Path",
        "One path served, named in the RTSP URL (rtsp://host:port/name); several are repeated elements (in "
        "JSON an array)",
        nullptr, 1, 0, 1, kMaxPaths);
    if (path == nullptr) throw std::bad_alloc();
    textSetting(c, path, "name", "Name", "The path: begins with '/', no blanks; the root source takes \"/\"", 1, 1024);
    textSetting(c, path, "source", "Source", "What the path serves", 4, 7);
    for (const Source &s : kSources)
        if (kx_Config_node_string_add_value(c, path, "source", s.name, nullptr, s.comment) < 0) throw std::bad_alloc();
    textSetting(c, path, "target", "Target",
                "live: clip.h264 (or .h265, .hevc) or clip.h264,clip.aac; relay: rtsp://[user:password@]host[:port]/path; "
                "cluster: the other host's name, a.b.c.d or IPv6 address; root: the folder",
                1, 4096);
    kx_EbmlNode *fps = textSetting(c, path, "fps", "Frame rate",
                                   "live only: frames per second, above 0 and at most 1000, fractions allowed "
                                   "(0: the rate the stream's SPS gives, else 25)",
                                   1, 16);
    defaultText(c, fps, "0");
    listSetting(c, path, "read", "Readers",
                "Users who may play the path (names from user or the htdigest file), or * for every user who logs "
                "in (none: no login asked)",
                kMaxUserName, kMaxReaders);
    listSetting(c, path, "allow", "Allowed addresses",
                "Client addresses that may play the path, a.b.c.d/n or a.b.c.d (none: every address not denied)",
                kMaxRange, kMaxRanges);
    listSetting(c, path, "deny", "Denied addresses",
                "Client addresses that may not play the path, given as in allow, even when an allowed range holds "
                "them",
                kMaxRange, kMaxRanges);
}

kx_Ebml *buildTemplate() {
    Doc c(kx_Config_new__IO());
    if (!c) throw std::bad_alloc();
    const Settings defaults;
    for (const Global &g : kGlobals) {
        switch (g.kind) {
        case Kind::text:
            defaultText(c.get(), textSetting(c.get(), nullptr, g.name, g.view, g.comment, g.min, g.max),
                        defaults.*g.text);
            break;
        case Kind::number: {
            kx_EbmlNode *n =
                kx_Config_node_integer_add(c.get(), nullptr, g.name, g.view, g.comment, 1, 1, g.min, g.max, 1);
            if (n == nullptr || kx_Config_node_integer_add_value(c.get(), n, "$$defaultValue", defaults.*g.number,
                                                                 nullptr, nullptr) < 0)
                throw std::bad_alloc();
            break;
        }
        case Kind::list: listSetting(c.get(), nullptr, g.name, g.view, g.comment, g.max, g.count); break;
        case Kind::users: userTemplate(c.get(), g); break;
        }
    }
    pathTemplate(c.get());
    return c.release();
}

// ---------------------------------------------------------------- JSON

// Builds the EBML value document of a JSON text, as RapidJSON reads it: objects become
// containers, the elements of an array repeated elements of the member's name, texts text
// nodes, integers integer nodes, other numbers texts of their literal; true, false and null
// become byte nodes, which no setting takes.
class JsonToEbml : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, JsonToEbml> {
public:
    explicit JsonToEbml(kx_Ebml *doc) : doc_(doc) {}

    std::string error;  // set when the handler stopped the reader
    // Arrays without elements leave no element behind: their places (shown, and as the names of
    // the members on the way), for the template to judge.
    std::vector<std::pair<std::string, std::vector<std::string>>> emptyArrays;

    bool Default() { return refuse("", "unexpected value"); }
    bool Null() { return leaf(KX_EBML_TYPE_BYTES, "null", 4); }
    bool Bool(bool b) { return b ? leaf(KX_EBML_TYPE_BYTES, "true", 4) : leaf(KX_EBML_TYPE_BYTES, "false", 5); }
    bool RawNumber(const char *s, rapidjson::SizeType n, bool) {
        std::string text(s, n);
        size_t digits = text[0] == '-' ? 1 : 0;
        bool integer = digits < text.size() && text.find_first_not_of("0123456789", digits) == std::string::npos;
        if (integer) {
            errno = 0;
            long long v = strtoll(text.c_str(), nullptr, 10);
            if (errno != ERANGE) return leaf(KX_EBML_TYPE_INTEGER, nullptr, 0, v);
        }
        return leaf(KX_EBML_TYPE_TEXT, text.c_str(), text.size());
    }
    bool String(const char *s, rapidjson::SizeType n, bool) {
        if (memchr(s, '\0', n) != nullptr) return refuse(nextPath(), "a text with a NUL character");
        return leaf(KX_EBML_TYPE_TEXT, s, n);
    }
    bool Key(const char *s, rapidjson::SizeType n, bool) {
        if (n == 0 || memchr(s, '\0', n) != nullptr) return refuse(stack_.back().path, "a member without a name");
        key_.assign(s, n);
        return true;
    }
    bool StartObject() {
        if (stack_.empty()) {
            stack_.push_back({rootOf(doc_), false, "", "", {}});
            return true;
        }
        std::string name, path;
        kx_EbmlNode *parent = place(&name, &path);
        if (stack_.size() >= kMaxJsonDepth) return refuse(path, "nested too deep");
        kx_EbmlNode *n = kx_Ebml_node_addChild(doc_, parent, name.c_str(), KX_EBML_TYPE_CONTAINER);
        if (n == nullptr) return refuse("", "out of memory");
        stack_.push_back({n, false, "", path, namesBelow()});
        return true;
    }
    bool EndObject(rapidjson::SizeType) {
        stack_.pop_back();
        return true;
    }
    bool StartArray() {
        if (stack_.empty() || stack_.back().array)
            return refuse(nextPath(), "expects a value or an object, not an array");
        if (stack_.size() >= kMaxJsonDepth) return refuse(nextPath(), "nested too deep");
        Frame &f = stack_.back();
        stack_.push_back({f.node, true, key_, join(f.path, key_), namesBelow()});
        return true;
    }
    bool EndArray(rapidjson::SizeType) {
        if (stack_.back().count == 0) emptyArrays.emplace_back(stack_.back().path, stack_.back().names);
        stack_.pop_back();
        return true;
    }

private:
    struct Frame {
        kx_EbmlNode *node;  // where values go (an array's: its object's)
        bool array;
        std::string name;   // arrays: the member's name
        std::string path;
        std::vector<std::string> names;  // members from the root to here
        uint32_t count = 0;              // arrays: elements so far
    };

    // The names of the next value's place.
    std::vector<std::string> namesBelow() const {
        std::vector<std::string> names = stack_.back().names;
        if (!stack_.back().array) names.push_back(key_);
        return names;
    }

    static std::string join(const std::string &path, const std::string &name) {
        return path.empty() ? name : path + "." + name;
    }
    std::string nextPath() const {
        if (stack_.empty()) return "";
        const Frame &f = stack_.back();
        return f.array ? f.path + "[" + std::to_string(f.count + 1) + "]" : join(f.path, key_);
    }
    // The parent, name and path of the next value.
    kx_EbmlNode *place(std::string *name, std::string *path) {
        *path = nextPath();
        Frame &f = stack_.back();
        if (f.array) ++f.count;
        *name = f.array ? f.name : key_;
        return f.node;
    }
    bool leaf(uint32_t type, const char *bytes, size_t n, int64_t integer = 0) {
        if (stack_.empty()) return refuse("", "expects an object");
        std::string name, path;
        kx_EbmlNode *parent = place(&name, &path);
        kx_EbmlNode *node = kx_Ebml_node_addChild(doc_, parent, name.c_str(), type);
        if (node == nullptr) return refuse("", "out of memory");
        int rc = 1;
        if (type == KX_EBML_TYPE_INTEGER)
            rc = kx_Ebml_node_data_set_integer(node, integer);
        else if (n > 0)
            rc = kx_Ebml_node_data_set(node, static_cast<uint32_t>(n), bytes);
        return rc == 1 || refuse("", "out of memory");
    }
    bool refuse(const std::string &path, const char *reason) {
        error = path.empty() ? reason : path + ": " + reason;
        return false;
    }

    kx_Ebml *doc_;
    std::vector<Frame> stack_;
    std::string key_;
};

// "line N, column M" of a byte offset (both from 1; columns count bytes).
std::string position(const std::string &text, size_t offset) {
    if (offset > text.size()) offset = text.size();
    size_t line = 1, lineStart = 0;
    for (size_t i = 0; i < offset; ++i)
        if (text[i] == '\n') {
            ++line;
            lineStart = i + 1;
        }
    return "line " + std::to_string(line) + ", column " + std::to_string(offset - lineStart + 1);
}

// Whether the template knows a setting by the names of the members on the way to it.
bool knows(kx_Ebml *t, const std::vector<std::string> &names) {
    kx_EbmlNode *level = rootOf(t);
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string &n = names[i];
        if (n.empty() || n[0] == '$' || n.find_first_of(" \t\r\n") != std::string::npos) return false;
        kx_EbmlNode *next = kx_Ebml_node_get_first(t, level, ("$" + n).c_str());
        if (next == nullptr) {
            next = kx_Ebml_node_get_first(t, level, n.c_str());
            kx_EbmlNode *type = next ? kx_Ebml_node_get_first(t, next, "$$type") : nullptr;
            if (type == nullptr || KX_EBML_KIND(type->type) != KX_EBML_TYPE_TEXT) return false;
            if (i + 1 < names.size() && strcmp(reinterpret_cast<const char *>(type->data), "node") != 0) return false;
        }
        level = next;
    }
    return true;
}

bool fromJson(const std::string &bytes, kx_Ebml *t, Doc *doc, kx_EbmlNode **from, std::string *error) {
    const char *nul = static_cast<const char *>(memchr(bytes.data(), '\0', bytes.size()));
    if (nul != nullptr) {
        *error = position(bytes, static_cast<size_t>(nul - bytes.data())) + ": a NUL byte";
        return false;
    }
    doc->reset(kx_Ebml_new__IO(KX_EBML_UTF8, 0));
    if (!*doc) throw std::bad_alloc();
    JsonToEbml handler(doc->get());
    rapidjson::Reader reader;
    // RapidJSON's UTF-8 check takes up to three bytes of a sequence cut short by the end: the
    // terminating NUL and the bytes after it, which must therefore be there.
    const std::string padded = bytes + std::string(4, '\0');
    rapidjson::StringStream in(padded.c_str());
    constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseCommentsFlag |
                                rapidjson::kParseTrailingCommasFlag | rapidjson::kParseNumbersAsStringsFlag |
                                rapidjson::kParseValidateEncodingFlag;
    rapidjson::ParseResult r = reader.Parse<kFlags>(in, handler);
    if (!r) {
        *error = !handler.error.empty() ? handler.error
                                        : position(bytes, r.Offset()) + ": " + rapidjson::GetParseError_En(r.Code());
        return false;
    }
    for (const auto &[path, names] : handler.emptyArrays)
        if (!knows(t, names)) {
            *error = path + ": unknown setting";
            return false;
        }
    *from = rootOf(doc->get());
    return true;
}

// ---------------------------------------------------------------- XML and EBML

// Leaves lose trailing blanks (the XML reader already drops leading ones).
void trimLeaves(kx_EbmlNode *start) {
    std::vector<kx_EbmlNode *> work{start};
    while (!work.empty()) {
        kx_EbmlNode *n = work.back();
        work.pop_back();
        for (uint32_t i = 0; i < n->childCount; ++i) work.push_back(n->children[i]);
        if (KX_EBML_KIND(n->type) != KX_EBML_TYPE_TEXT || n->lenth == 0) continue;
        const char *p = reinterpret_cast<const char *>(n->data);
        size_t len = strnlen(p, n->lenth), end = len;
        while (end > 0 && strchr(" \t\r\n", p[end - 1]) != nullptr) --end;
        if (end == len) continue;
        std::string kept(p, end);
        if (kx_Ebml_node_data_set_string(n, kept.c_str()) < 0) throw std::bad_alloc();
    }
}

// The start of a raw text for an error, at most 40 bytes on one line, with whatever follows
// "<password" up to the next '<' shown as "...": no error shows a password.
std::string snippetOf(string_view raw) {
    std::string out;
    for (size_t i = 0; i < raw.size() && out.size() < 40;) {
        if (raw[i] == '<' && raw.size() - i >= 9 && strncasecmp(raw.data() + i + 1, "password", 8) == 0) {
            out.append(raw.substr(i, 9)).append("...");
            i = raw.find('<', i + 9);
            continue;
        }
        char ch = raw[i++];
        out += ch == '\n' || ch == '\r' || ch == '\t' ? ' ' : ch;
    }
    if (out.size() > 40) out.resize(40);
    return out;
}

// Whether a place malformedAt gives is a password element, whose raw text is the password.
bool isPasswordPlace(const std::string &where) {
    size_t dot = where.rfind('.');
    std::string last = where.substr(dot == std::string::npos ? 0 : dot + 1);
    return strncasecmp(last.c_str(), "password", 8) == 0 && (last.size() == 8 || last[8] == '[');
}

// The place of the first malformed text the XML reader left raw: names below the root element
// joined with '.', numbered from 1 where a name repeats; the snippet is the raw text's start.
bool malformedAt(const kx_Xml *x, std::string *where, std::string *snippet) {
    struct Step {
        const kx_XmlNode *node;
        std::string path;
    };
    std::vector<Step> work{{reinterpret_cast<const kx_XmlNode *>(x), ""}};
    while (!work.empty()) {
        Step s = std::move(work.back());
        work.pop_back();
        if (s.node->value != nullptr && s.node->valueLength > 0 && s.node->value[0] == '<') {
            *where = s.path;
            *snippet = snippetOf(string_view(s.node->value, s.node->valueLength));
            return true;
        }
        for (uint32_t i = s.node->childCount; i-- > 0;) {
            const kx_XmlNode *c = s.node->children[i];
            uint32_t same = 0, index = 0;
            for (uint32_t k = 0; k < s.node->childCount; ++k)
                if (strcmp(s.node->children[k]->name, c->name) == 0) {
                    ++same;
                    if (k <= i) ++index;
                }
            // The root element is the document itself: paths start below it.
            std::string path = s.node == reinterpret_cast<const kx_XmlNode *>(x) ? ""
                               : s.path.empty()                                   ? c->name
                                                                                  : s.path + "." + c->name;
            if (same > 1 && !path.empty()) path += "[" + std::to_string(index) + "]";
            work.push_back({c, path});
        }
    }
    return false;
}

bool fromXml(const std::string &bytes, Doc *doc, kx_EbmlNode **from, std::string *error) {
    // The reader's records about malformed text must not show a password of the file.
    kx::xml::SnippetsWithheld withheld;
    std::unique_ptr<kx_Xml, XmlFree> x(kx_Xml_new_from_string_buffer__IO(bytes.size(), bytes.data()));
    if (!x) {
        *error = "malformed XML: a NUL byte or an unterminated comment";
        return false;
    }
    int rc = kx_Xml_analyzeAll_check(x.get(), nullptr);
    if (rc == -3) throw std::bad_alloc();
    if (rc == -2) {
        *error = "malformed XML: nested deeper than " + std::to_string(KX_XML_NESTING_LIMIT) + " levels";
        return false;
    }
    if (rc == -1) {
        std::string where, snippet;
        if (!malformedAt(x.get(), &where, &snippet))
            *error = "malformed XML: text between elements";
        else if (isPasswordPlace(where))
            *error = where + ": malformed XML";
        else
            *error = (where.empty() ? "" : where + ": ") + "malformed XML near \"" + snippet + "\"";
        return false;
    }
    if (x->childCount != 1 || strcmp(x->children[0]->name, "kxserve") != 0) {
        *error = x->childCount == 1
                     ? "expects the root element <kxserve>, not <" + std::string(x->children[0]->name) + ">"
                     : "expects one root element <kxserve>";
        return false;
    }
    if (x->valueLength > 0) {
        *error = "malformed XML: text after </kxserve>";
        return false;
    }
    if (x->encoding != nullptr && strcasecmp(x->encoding, "utf-8") != 0) {
        *error = "expects UTF-8, not " + std::string(x->encoding);
        return false;
    }
    doc->reset(kx_Ebml_new_from_Xml_noProperty__IO(x.get()));
    if (!*doc || rootOf(doc->get())->childCount != 1) throw std::bad_alloc();
    *from = rootOf(doc->get())->children[0];
    trimLeaves(*from);
    return true;
}


bool fromEbml(const std::string &bytes, Doc *doc, kx_EbmlNode **from, std::string *error) {
    uint32_t tag = 0;
    if (kx::ebml::documentTagOf(bytes.size(), reinterpret_cast<const unsigned char *>(bytes.data()), &tag) && tag == KX_CONFIG_ROOT) {
        Doc config(kx_Config_new_from_string__IO(bytes.size(), bytes.data()));
        if (!config) {
            *error = "not a readable configuration file";
            return false;
        }
        // Its values, as a value document: its own template is not ours.
        doc->reset(kx_Config_export__IO(config.get(), nullptr));
        if (!*doc) throw std::bad_alloc();
    } else {
        long length = kx_Ebml_get_lenth(bytes.size(), bytes.data());
        if (length > 0 && static_cast<size_t>(length) < bytes.size()) {
            *error = "not an EBML document: bytes after its end";
            return false;
        }
        doc->reset(length > 0 ? kx_Ebml_new_from_String__IO(bytes.size(), bytes.data(), nullptr) : nullptr);
        if (!*doc) {
            *error = "not a JSON, XML or EBML document";
            return false;
        }
        int rc = kx_Ebml_analyzeAll_check(doc->get(), nullptr);
        if (rc == -3) throw std::bad_alloc();
        if (rc != 1) {
            *error = rc == -2 ? "malformed EBML: nested too deep" : "malformed EBML: bytes that are not nodes";
            return false;
        }
        trimLeaves(rootOf(doc->get()));
    }
    // The XML form converted keeps its <kxserve> element; a document may also hold the
    // settings at its root.
    kx_EbmlNode *root = rootOf(doc->get());
    *from = root->childCount == 1 && strcmp(root->children[0]->name, "kxserve") == 0 ? root->children[0] : root;
    return true;
}

// ---------------------------------------------------------------- meanings

// Decodes the named entities and character references of an XML text; false for a reference
// that is neither, or for markup the reader left in a value.
bool xmlDecode(std::string *text, const char **reason) {
    if (text->find('<') != std::string::npos) {
        *reason = "malformed XML: markup inside a value";
        return false;
    }
    std::string out;
    for (size_t i = 0; i < text->size(); ++i) {
        char c = (*text)[i];
        if (c != '&') {
            out += c;
            continue;
        }
        size_t semi = text->find(';', i);
        *reason = "malformed XML: '&' that starts no entity (write &amp;)";
        if (semi == std::string::npos || semi - i > 10) return false;
        std::string name = text->substr(i + 1, semi - i - 1);
        static const struct {
            const char *name;
            char c;
        } kNamed[] = {{"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
        bool done = false;
        for (const auto &e : kNamed)
            if (name == e.name) {
                out += e.c;
                done = true;
            }
        if (!done) {
            if (name.size() < 2 || name[0] != '#') return false;
            bool hex = name[1] == 'x' || name[1] == 'X';
            std::string digits = name.substr(hex ? 2 : 1);
            if (digits.empty() || digits.size() > 6 ||
                digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos)
                return false;
            unsigned long cp = strtoul(digits.c_str(), nullptr, hex ? 16 : 10);
            if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
            if (cp < 0x80) {
                out += static_cast<char>(cp);
            } else if (cp < 0x800) {
                out += static_cast<char>(0xC0 | (cp >> 6));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            } else if (cp < 0x10000) {
                out += static_cast<char>(0xE0 | (cp >> 12));
                out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            } else {
                out += static_cast<char>(0xF0 | (cp >> 18));
                out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (cp & 0x3F));
            }
        }
        i = semi;
    }
    *text = std::move(out);
    return true;
}

bool validUtf8(string_view s) {
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        uint32_t cp = n == 1 ? c : c & (0x7F >> n);
        for (size_t k = 1; k < n; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        static const uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += n;
    }
    return true;
}

bool hasControl(string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    return false;
}

// A port: 1-5 decimal digits, at most 65535.
bool isPort(string_view t) {
    if (t.empty() || t.size() > 5 || t.find_first_not_of("0123456789") != string_view::npos) return false;
    return strtoul(std::string(t).c_str(), nullptr, 10) <= 65535;
}

// "host:port" with the host a.b.c.d, [IPv6] or a name (resolved when the server starts).
bool isHostPort(string_view t) {
    std::optional<kx::net::HostPort> hp = kx::net::parseHostPort(t, 0);
    return hp && hp->hasPort;
}

// A cluster's other host: a name, a dotted quad or an IPv6 address (brackets optional), not
// the unspecified address.
bool isClusterHost(string_view t) {
    std::optional<kx::net::HostPort> hp = kx::net::parseHost(t, true);
    return hp && !(hp->literal() && kx::net::Endpoint::literal(hp->host, 0).unspecified());
}

// A frame rate text: digits with an optional fraction.
bool fpsOf(const std::string &t, double *fps) {
    size_t dot = t.find('.');
    string_view whole = string_view(t).substr(0, dot);
    string_view fraction = dot == std::string::npos ? string_view() : string_view(t).substr(dot + 1);
    if ((whole.empty() && fraction.empty()) || (dot != std::string::npos && fraction.empty()) ||
        whole.find_first_not_of("0123456789") != string_view::npos ||
        fraction.find_first_not_of("0123456789") != string_view::npos)
        return false;
    *fps = strtod(t.c_str(), nullptr);
    return true;
}

const char *urlReason(kx::rtsp::UrlError e) {
    switch (e) {
    case kx::rtsp::UrlError::length: return "too short for an rtsp:// URL";
    case kx::rtsp::UrlError::head: return "expects an rtsp:// URL";
    case kx::rtsp::UrlError::username:
    case kx::rtsp::UrlError::password: return "expects user:password@ before the host of the URL";
    case kx::rtsp::UrlError::ip: return "expects a host name, a.b.c.d or [IPv6] in the URL";
    case kx::rtsp::UrlError::port: return "bad port in the URL";
    case kx::rtsp::UrlError::none: break;
    }
    return "";
}

struct StringsFree {
    void operator()(kx_ConfigStrings *v) const { free(v); }
};

std::string indexed(const std::string &path, size_t i) { return path + "[" + std::to_string(i + 1) + "]"; }

struct Reader {
    kx_Ebml *config;
    bool xml;
    std::string *error;

    bool fail(const std::string &path, const std::string &reason) {
        *error = path + ": " + reason;
        return false;
    }

    // What every text must be: XML entities decoded, UTF-8, no control character.
    bool decoded(const std::string &path, std::string *value) {
        const char *reason = nullptr;
        if (xml && !xmlDecode(value, &reason)) return fail(path, reason);
        if (hasControl(*value)) return fail(path, "holds a control character");
        if (!validUtf8(*value)) return fail(path, "expects UTF-8 text");
        return true;
    }

    // A text setting's value (its default when the document gave none); false when it has neither.
    bool text(kx_EbmlNode *parent, const char *name, const std::string &path, std::string *out) {
        char *v = kx_Config_node_string_get_first__IO(config, parent, name);
        if (v == nullptr) return fail(path, "missing");
        out->assign(v);
        free(v);
        return decoded(path, out);
    }

    // A list setting's values, none when the document gave none; values are named "path[i]".
    bool list(kx_EbmlNode *parent, const char *name, const std::string &path, Check check,
              std::vector<std::string> *out) {
        std::unique_ptr<kx_ConfigStrings, StringsFree> v(kx_Config_node_string_get__IO(config, parent, name));
        out->clear();
        for (uint32_t i = 0; v && i < v->count; ++i) {
            std::string value = v->values[i];
            if (!decoded(indexed(path, i), &value) || !meaning(indexed(path, i), check, value)) return false;
            out->push_back(std::move(value));
        }
        return true;
    }

    bool meaning(const std::string &path, Check check, const std::string &v) {
        switch (check) {
        case Check::none: break;
        case Check::listener:
            if (!isHostPort(v)) return fail(path, "expects host:port");
            break;
        case Check::portOrListener:
            if (!v.empty() && !isPort(v) && !isHostPort(v)) return fail(path, "expects PORT or host:PORT");
            break;
        case Check::optionalListener:
            if (!v.empty() && !isHostPort(v)) return fail(path, "expects host:port");
            break;
        case Check::realm:
            if (v.find_first_of("\"\\") != std::string::npos) return fail(path, "expects no '\"' and no '\\'");
            break;
        case Check::ranges: {
            kx::access::Cidr range;
            if (!kx::access::parseCidr(v, &range)) return fail(path, "expects a.b.c.d/n");
            break;
        }
        case Check::multicastRange: {
            uint32_t first, count;
            uint16_t port;
            if (!v.empty() && !parseMulticastRange(v, &first, &count, &port))
                return fail(path, "expects a.b.c.d/n:PORT in 224.0.0.0/4, PORT even and at most 65472");
            break;
        }
        case Check::optionalIpv4: {
            kx::access::Cidr one;
            if (!v.empty() && (v.find('/') != std::string::npos || !kx::access::parseCidr(v, &one)))
                return fail(path, "expects a.b.c.d");
            break;
        }
        case Check::names:
            if (v.empty()) return fail(path, "expects a user name or *, not an empty text");
            if (v.find(':') != std::string::npos) return fail(path, "expects a user name, which holds no ':'");
            break;
        }
        return true;
    }

    bool path(kx_EbmlNode *instance, const std::string &at, Path *p) {
        std::string fpsText;
        if (!text(instance, "name", at + ".name", &p->name) || !text(instance, "source", at + ".source", &p->source) ||
            !text(instance, "target", at + ".target", &p->target) || !text(instance, "fps", at + ".fps", &fpsText))
            return false;
        if (p->name[0] != '/') return fail(at + ".name", "expects a name beginning with '/'");
        if (p->name.find(' ') != std::string::npos) return fail(at + ".name", "expects a name without blanks");
        bool known = false;
        for (const Source &s : kSources) known |= p->source == s.name;
        if (!known) return fail(at + ".source", "expects live, relay, cluster or root");
        if (p->target.front() == ' ' || p->target.back() == ' ')
            return fail(at + ".target", "expects no blanks at either end");
        if (!fpsOf(fpsText, &p->fps)) return fail(at + ".fps", "expects a number such as 25 or 29.97");
        if (p->source != "live" && p->fps != 0.0) return fail(at + ".fps", "applies to live paths only");
        if (!(p->fps >= 0.0 && p->fps <= 1000.0)) return fail(at + ".fps", "out of range: above 0, at most 1000");
        if (p->source == "live") {
            size_t comma = p->target.find(',');
            if (comma == 0 || (comma != std::string::npos && (comma + 1 == p->target.size() ||
                                                              p->target.find(',', comma + 1) != std::string::npos)))
                return fail(at + ".target", "expects a video clip (.h264, .h265 or .hevc), optionally followed by ,clip.aac");
        } else if (p->source == "relay") {
            kx::rtsp::RtspUrl url;
            kx::rtsp::UrlError e = kx::rtsp::parseRtspUrl(p->target, url);
            if (e != kx::rtsp::UrlError::none) return fail(at + ".target", urlReason(e));
        } else if (p->source == "cluster") {
            if (!isClusterHost(p->target))
                return fail(at + ".target", "expects the other host's name, a.b.c.d or IPv6 address");
        } else if (p->name != "/") {
            return fail(at + ".name", "a root path is named \"/\"");
        }
        return list(instance, "read", at + ".read", Check::names, &p->read) &&
               list(instance, "allow", at + ".allow", Check::ranges, &p->allow) &&
               list(instance, "deny", at + ".deny", Check::ranges, &p->deny);
    }

    bool paths(Settings *s) {
        std::unique_ptr<kx_ObjectList, ListFree> list(
            kx_Config_node_template__IO(config, nullptr, nullptr, 0, KX_CONFIG_KEEP_LOCAL, "path"));
        for (uint32_t i = 0; list && i < list->count; ++i) {
            auto *instance = static_cast<kx_EbmlNode *>(list->array[list->start + i]);
            std::string at = indexed("path", i);
            Path p;
            if (!path(instance, at, &p)) return false;
            for (size_t k = 0; k < s->paths.size(); ++k) {
                if (p.source == "root" && s->paths[k].source == "root")
                    return fail(at + ".source", "a second root path (" + indexed("path", k) + " is one)");
                if (s->paths[k].name == p.name)
                    return fail(at + ".name", "\"" + p.name + "\" is already " + indexed("path", k));
            }
            s->paths.push_back(std::move(p));
        }
        return true;
    }

    // The users; no reason given here quotes a password.
    bool users(Settings *s) {
        std::unique_ptr<kx_ObjectList, ListFree> list(
            kx_Config_node_template__IO(config, nullptr, nullptr, 0, KX_CONFIG_KEEP_LOCAL, "user"));
        for (uint32_t i = 0; list && i < list->count; ++i) {
            auto *instance = static_cast<kx_EbmlNode *>(list->array[list->start + i]);
            std::string at = indexed("user", i);
            User u;
            if (!text(instance, "name", at + ".name", &u.name) ||
                !text(instance, "password", at + ".password", &u.password))
                return false;
            if (u.name.find(':') != std::string::npos) return fail(at + ".name", "expects a name without ':'");
            for (size_t k = 0; k < s->users.size(); ++k)
                if (s->users[k].name == u.name)
                    return fail(at + ".name", "\"" + u.name + "\" is already " + indexed("user", k));
            s->users.push_back(std::move(u));
        }
        return true;
    }

    // The TLS files go with the RTSPS listener.
    bool tls(const Settings &s) {
        const std::pair<const char *, const std::string *> files[] = {{"tlsCert", &s.tlsCert}, {"tlsKey", &s.tlsKey}};
        for (const auto &[name, file] : files) {
            if (!s.listenTls.empty() && file->empty()) return fail(name, "required with listenTls");
            if (s.listenTls.empty() && !file->empty()) return fail(name, "applies only with listenTls");
        }
        return true;
    }

    bool settings(Settings *s) {
        for (const Global &g : kGlobals) {
            switch (g.kind) {
            case Kind::number:
                s->*g.number = static_cast<uint32_t>(kx_Config_node_int_get_first(config, nullptr, g.name, 0));
                break;
            case Kind::text:
                if (!text(nullptr, g.name, g.name, &(s->*g.text)) || !meaning(g.name, g.check, s->*g.text))
                    return false;
                break;
            case Kind::list:
                if (!list(nullptr, g.name, g.name, g.check, &(s->*g.list))) return false;
                break;
            case Kind::users:
                if (!users(s)) return false;
                break;
            }
        }
        if (s->udpPort % 2 != 0) return fail("udpPort", "expects an even port");
        return tls(*s) && paths(s);
    }
};

}  // namespace

bool parseMulticastRange(const std::string &text, uint32_t *first, uint32_t *count, uint16_t *port) {
    const size_t colon = text.find(':');
    kx::access::Cidr block;
    if (colon == std::string::npos || text.find('/') > colon || !kx::access::parseCidr(text.substr(0, colon), &block) ||
        block.prefix < 4 || (block.network >> 28) != 0xE || !isPort(string_view(text).substr(colon + 1)))
        return false;
    const unsigned long p = strtoul(text.c_str() + colon + 1, nullptr, 10);
    if (p == 0 || p % 2 != 0 || p > 65472) return false;
    *first = htonl(block.network);
    *count = block.prefix == 4 ? 1u << 28 : 1u << (32 - block.prefix);
    *port = static_cast<uint16_t>(p);
    return true;
}

namespace {

bool parseDocument(const std::string &bytes, Settings *out, std::string *error) {
    if (bytes.size() > kMaxDocument) {
        *error = "larger than " + std::to_string(kMaxDocument >> 20) + " MiB";
        return false;
    }
    // A text may start with a UTF-8 byte order mark; JSON positions still count it.
    bool mark = bytes.compare(0, 3, "\xEF\xBB\xBF") == 0;
    size_t first = bytes.find_first_not_of(" \t\r\n", mark ? 3 : 0);
    char head = first == std::string::npos ? '\0' : bytes[first];
    Doc config(makeTemplate());
    if (!config) throw std::bad_alloc();
    Doc source;
    kx_EbmlNode *from = nullptr;
    bool read;
    if (head == '{')
        read = fromJson(mark ? "   " + bytes.substr(3) : bytes, config.get(), &source, &from, error);
    else if (head == '<')
        read = fromXml(bytes.substr(first), &source, &from, error);
    else
        read = fromEbml(bytes, &source, &from, error);
    if (!read) return false;
    char why[512];
    if (kx_Config_import_checked(config.get(), nullptr, source.get(), from, why, sizeof why) != 1) {
        *error = why;
        return false;
    }
    Settings s;
    Reader reader{config.get(), head == '<', error};
    if (!reader.settings(&s)) return false;
    *out = std::move(s);
    return true;
}

// ---------------------------------------------------------------- documents

// Reads the template through the public tree: the "$$" children of a setting.
struct Described {
    std::string type, comment;
    int64_t min = 0, max = 0, countMax = 0;
    bool hasDefault = false;
    std::string defaultValue;
    std::vector<std::pair<std::string, std::string>> choices;  // value, comment
};

std::string leafText(const kx_EbmlNode *n) {
    if (n == nullptr) return "";
    if (KX_EBML_KIND(n->type) == KX_EBML_TYPE_INTEGER) return std::to_string(kx_Ebml_node_integer_get(n));
    if (KX_EBML_KIND(n->type) != KX_EBML_TYPE_TEXT || n->lenth == 0) return "";
    return std::string(reinterpret_cast<const char *>(n->data),
                       strnlen(reinterpret_cast<const char *>(n->data), n->lenth));
}

Described describe(kx_Ebml *t, kx_EbmlNode *setting) {
    Described d;
    d.type = leafText(kx_Ebml_node_get_first(t, setting, "$$type"));
    d.comment = leafText(kx_Ebml_node_get_first(t, setting, "$$comment"));
    d.min = kx_Ebml_node_integer_get(kx_Ebml_node_get_first(t, setting, "$$min"));
    d.max = kx_Ebml_node_integer_get(kx_Ebml_node_get_first(t, setting, "$$max"));
    d.countMax = kx_Ebml_node_integer_get(kx_Ebml_node_get_first(t, setting, "$$valueCountMax"));
    kx_EbmlNode *def = kx_Ebml_node_get_first(t, setting, "$$defaultValue $$staticData $$value");
    d.hasDefault = def != nullptr;
    d.defaultValue = leafText(def);
    for (uint32_t i = 0; i < setting->childCount; ++i) {
        kx_EbmlNode *c = setting->children[i];
        if (strcmp(c->name, "$$staticData") == 0)
            d.choices.emplace_back(leafText(kx_Ebml_node_get_first(t, c, "$$value")),
                                   leafText(kx_Ebml_node_get_first(t, c, "$$comment")));
    }
    return d;
}

// What the document says of a setting: its comment, then its type, limits and default.
std::vector<std::string> explain(const std::string &name, const Described &d) {
    std::string line = d.comment + ".";
    const bool list = d.type == "string" && d.countMax > 1;
    if (d.type == "int") {
        line += " An integer " + std::to_string(d.min) + ".." + std::to_string(d.max);
    } else if (list) {
        line += " Up to " + std::to_string(d.countMax) + " values of at most " + std::to_string(d.max) +
                " bytes as repeated elements (in JSON an array)";
    } else if (d.type == "string") {
        line += " A text of " + std::to_string(d.min) + ".." + std::to_string(d.max) + " bytes";
    } else if (d.type == "template") {
        line += " At most " + std::to_string(d.countMax) + " of them";
    }
    if (d.type == "template") line += ".";
    else if (list) line += ", none by default.";
    else if (!d.hasDefault) line += ", required.";
    else line += d.defaultValue.empty() ? ", empty by default." : ", default " + d.defaultValue + ".";
    std::vector<std::string> lines{name + ": " + line};
    for (const auto &[value, comment] : d.choices) lines.push_back("  " + value + ": " + comment);
    return lines;
}

// Cuts text into lines of at most width bytes at blanks.
std::vector<std::string> wrap(const std::string &text, size_t width) {
    std::vector<std::string> out;
    size_t indent = text.find_first_not_of(' ');
    std::string lead(indent == std::string::npos ? 0 : indent, ' ');
    std::string line;
    size_t at = 0;
    while (at < text.size()) {
        size_t start = text.find_first_not_of(' ', at);
        if (start == std::string::npos) break;
        size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        std::string word = text.substr(start, end - start);
        if (!line.empty() && line.size() + 1 + word.size() > width) {
            out.push_back(line);
            line = lead + "  ";
        } else if (!line.empty() && line != lead + "  ") {
            line += ' ';
        }
        if (line.empty()) line = lead;
        line += word;
        at = end;
    }
    if (!line.empty()) out.push_back(line);
    return out;
}

// Blanks at either end are written as references: the reader drops them from a leaf.
std::string xmlEscape(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == ' ' && (i == 0 || i + 1 == s.size())) out += "&#32;";
        else if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

// An XML comment may not hold "--".
std::string xmlCommentSafe(std::string s) {
    for (size_t at; (at = s.find("--")) != std::string::npos;) s.replace(at, 2, "- -");
    if (!s.empty() && s.back() == '-') s += ' ';
    return s;
}

std::string jsonString(const std::string &s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The shortest fixed-point text that reads back as the same number.
std::string fpsText(double fps) {
    char buf[64];
    for (int digits = 0; digits <= 20; ++digits) {
        snprintf(buf, sizeof buf, "%.*f", digits, fps);
        if (strtod(buf, nullptr) == fps) break;
    }
    return buf;
}

// The values of one setting of a path, a user or the settings, by the setting's name.
std::vector<std::string> pathValues(const Path &p, const std::string &name) {
    if (name == "name") return {p.name};
    if (name == "source") return {p.source};
    if (name == "target") return {p.target};
    if (name == "fps") return {fpsText(p.fps)};
    if (name == "read") return p.read;
    if (name == "allow") return p.allow;
    if (name == "deny") return p.deny;
    return {};
}

std::vector<std::string> userValues(const User &u, const std::string &name) {
    if (name == "name") return {u.name};
    if (name == "password") return {u.password};
    return {};
}

std::vector<std::string> globalValues(const Settings &s, const std::string &name) {
    for (const Global &g : kGlobals) {
        if (name != g.name) continue;
        switch (g.kind) {
        case Kind::text: return {s.*g.text};
        case Kind::number: return {std::to_string(s.*g.number)};
        case Kind::list: return s.*g.list;
        case Kind::users: break;
        }
    }
    return {};
}

// An instance as the writer sees it: its values by the name of the setting.
using Values = std::function<std::vector<std::string>(const std::string &)>;

const Path kExamplePaths[] = {
    {"/cam", "live", "/data/cam.h264,/data/cam.aac", 0.0, {"alice"}, {}, {}},
    {"/door", "relay", "rtsp://user:secret@10.0.0.5:554/stream", 0.0, {}, {"192.168.1.0/24"}, {}},
    {"/hall", "cluster", "10.0.0.7", 0.0, {}, {}, {}},
    {"/", "root", "/data/recordings", 0.0, {}, {}, {}},
};

const User kExampleUsers[] = {{"alice", "secret"}};

class Writer {
public:
    Writer(kx_Ebml *t, bool json) : t_(t), json_(json) {}

    // The document of s, or with null the template's defaults and the examples.
    std::string write(const Settings *s) {
        const char *head =
            "kxserve configuration. Settings left out keep their defaults; kxserve reads the file again on SIGHUP.";
        if (json_) {
            out_ = "{\n";
            comment(wrap(head, 96), "    ");
            out_ += "\n";
        } else {
            out_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
            comment(wrap(head, 96), "");
            out_ += "<kxserve>\n";
        }
        kx_EbmlNode *root = rootOf(t_);
        for (uint32_t i = 0; i < root->childCount; ++i) {
            kx_EbmlNode *c = root->children[i];
            if (c->name[0] == '$' && c->name[1] == '$') continue;
            if (i > 0) out_ += "\n";
            if (c->name[0] != '$') {
                Described d = describe(t_, c);
                comment(explain(c->name, d), "    ");
                if (d.type == "string" && d.countMax > 1)
                    listMember(c->name, s ? globalValues(*s, c->name) : std::vector<std::string>());
                else
                    member(c->name, s ? globalValues(*s, c->name).at(0) : d.defaultValue, d.type == "int");
                continue;
            }
            const std::string name = c->name + 1;
            std::vector<Values> rows, examples;
            if (name == "user") {
                auto of = [](const User &u) -> Values {
                    return [&u](const std::string &n) { return userValues(u, n); };
                };
                if (s != nullptr)
                    for (const User &u : s->users) rows.push_back(of(u));
                else
                    for (const User &u : kExampleUsers) examples.push_back(of(u));
                instances(c, name, rows, examples, "Example");
            } else {
                auto of = [](const Path &p) -> Values {
                    return [&p](const std::string &n) { return pathValues(p, n); };
                };
                if (s != nullptr)
                    for (const Path &p : s->paths) rows.push_back(of(p));
                else
                    for (const Path &p : kExamplePaths) examples.push_back(of(p));
                instances(c, name, rows, examples, "Examples, one of each source");
            }
        }
        out_ += json_ ? "}\n" : "</kxserve>\n";
        return out_;
    }

private:
    void comment(const std::vector<std::string> &lines, const char *indent) {
        std::vector<std::string> all;
        for (const std::string &l : lines)
            for (std::string &w : wrap(l, 96)) all.push_back(std::move(w));
        for (size_t i = 0; i < all.size(); ++i) {
            if (json_) {
                out_ += std::string(indent) + "// " + all[i] + "\n";
                continue;
            }
            out_ += std::string(indent) + (i == 0 ? "<!-- " : "     ") + xmlCommentSafe(all[i]);
            out_ += i + 1 == all.size() ? " -->\n" : "\n";
        }
    }

    // A setting with its values: one, or in JSON an array of them, in XML the element repeated.
    std::string field(const std::string &name, const std::vector<std::string> &values, bool list) {
        std::string out;
        if (!json_) {
            for (const std::string &v : values) out += "<" + name + ">" + xmlEscape(v) + "</" + name + ">";
            return out;
        }
        if (!list) return "\"" + name + "\": " + jsonString(values.at(0));
        for (const std::string &v : values) out += (out.empty() ? "" : ", ") + jsonString(v);
        return "\"" + name + "\": [" + out + "]";
    }

    void member(const std::string &name, const std::string &value, bool number) {
        if (json_) out_ += "    \"" + name + "\": " + (number ? value : jsonString(value)) + ",\n";
        else out_ += "    " + field(name, {value}, false) + "\n";
    }

    // JSON writes the array even when empty, to show the form; XML has no element then.
    void listMember(const std::string &name, const std::vector<std::string> &values) {
        if (json_) out_ += "    " + field(name, values, true) + ",\n";
        else
            for (const std::string &v : values) out_ += "    " + field(name, {v}, false) + "\n";
    }

    // One instance on one line: its settings in template order, those at their default (or lists
    // without values) left out.
    std::string instance(kx_EbmlNode *tmpl, const std::string &name, const Values &values) {
        std::string line = json_ ? "{ " : "<" + name + ">";
        bool first = true;
        for (uint32_t i = 0; i < tmpl->childCount; ++i) {
            kx_EbmlNode *c = tmpl->children[i];
            if (c->name[0] == '$') continue;
            Described d = describe(t_, c);
            const bool list = d.countMax > 1;
            std::vector<std::string> v = values(c->name);
            if (v.empty() || (!list && d.hasDefault && v[0] == d.defaultValue)) continue;
            line += (json_ && !first ? ", " : "") + field(c->name, v, list);
            first = false;
        }
        return line + (json_ ? " }," : "</" + name + ">");
    }

    void instances(kx_EbmlNode *tmpl, const std::string &name, const std::vector<Values> &rows,
                   const std::vector<Values> &examples, const std::string &what) {
        std::vector<std::string> lines = explain(name, describe(t_, tmpl));
        for (uint32_t i = 0; i < tmpl->childCount; ++i) {
            kx_EbmlNode *c = tmpl->children[i];
            if (c->name[0] == '$') continue;
            for (std::string &l : explain(c->name, describe(t_, c))) lines.push_back("  " + l);
        }
        comment(lines, "    ");
        if (!rows.empty()) {
            if (json_) out_ += "    \"" + name + "\": [\n";
            for (const Values &r : rows) out_ += (json_ ? "        " : "    ") + instance(tmpl, name, r) + "\n";
            if (json_) out_ += "    ],\n";
        }
        if (examples.empty()) return;
        const std::string them = examples.size() > 1 ? "them" : "it";
        if (json_) {
            out_ += "    // " + what + ": take the // off the lines below to use " + them + ".\n";
            out_ += "    // \"" + name + "\": [\n";
            for (const Values &e : examples) out_ += "    //     " + instance(tmpl, name, e) + "\n";
            out_ += "    // ],\n";
        } else {
            out_ += "    <!-- " + what + ": take " + them + " out of this comment to use " + them + ".\n";
            for (const Values &e : examples) out_ += "    " + instance(tmpl, name, e) + "\n";
            out_ += "    -->\n";
        }
    }

    kx_Ebml *t_;
    bool json_;
    std::string out_;
};

}  // namespace

kx_Ebml *makeTemplate() {
    try {
        return buildTemplate();
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

bool parse(const std::string &bytes, Settings *out, std::string *error) {
    std::string why;
    bool ok;
    try {
        ok = parseDocument(bytes, out, &why);
    } catch (const std::bad_alloc &) {
        ok = false;
        why = "out of memory";
    }
    if (!ok && error != nullptr) *error = why;
    return ok;
}

bool load(const std::string &path, Settings *out, std::string *error) {
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) {
        int err = errno;
        if (error) *error = path + ": cannot be read (" + strerror(err) + ")";
        return false;
    }
    std::string bytes;
    char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0 && bytes.size() <= kMaxDocument) bytes.append(chunk, n);
    bool failed = ferror(f) != 0;
    int err = errno;
    fclose(f);
    if (failed) {
        if (error) *error = path + ": cannot be read (" + strerror(err) + ")";
        return false;
    }
    return parse(bytes, out, error);
}

std::string document(const Settings &settings, bool json) {
    Doc t(makeTemplate());
    if (!t) throw std::bad_alloc();
    return Writer(t.get(), json).write(&settings);
}

std::string defaultDocument(bool json) {
    Doc t(makeTemplate());
    if (!t) throw std::bad_alloc();
    return Writer(t.get(), json).write(nullptr);
}

Changes compare(const Settings &before, const Settings &after) {
    Changes c;
    auto find = [](const std::vector<Path> &paths, const std::string &name) -> const Path * {
        for (const Path &p : paths)
            if (p.name == name) return &p;
        return nullptr;
    };
    // Who may play a path is no part of its source.
    auto sameSource = [](const Path &a, const Path &b) {
        return a.source == b.source && a.target == b.target && a.fps == b.fps;
    };
    for (const Path &p : after.paths) {
        const Path *old = find(before.paths, p.name);
        (old == nullptr             ? c.added
         : !sameSource(*old, p)     ? c.changed
         : *old != p                ? c.access
                                    : c.unchanged)
            .push_back(p.name);
    }
    for (const Path &p : before.paths)
        if (find(after.paths, p.name) == nullptr) c.removed.push_back(p.name);
    for (const Global &g : kGlobals) {
        bool differs = false;
        switch (g.kind) {
        case Kind::text: differs = before.*g.text != after.*g.text; break;
        case Kind::number: differs = before.*g.number != after.*g.number; break;
        case Kind::list: differs = before.*g.list != after.*g.list; break;
        case Kind::users: differs = before.users != after.users; break;
        }
        if (differs) c.globals.push_back(g.kind == Kind::users ? "users" : g.name);
    }
    return c;
}

}  // namespace kx::serveconf
