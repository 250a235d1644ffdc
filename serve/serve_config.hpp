// kxserve's configuration: the template of its settings (kx/config.h), and the loader that
// reads a file of values against it, in JSON, XML or EBML, and refuses whatever the template or
// the settings' meanings do not allow, naming the setting.
//
//   JSON (comments // and /* */ and trailing commas allowed):
//     { "listen": "127.0.0.1:8554", "clients": 4096, "deny": ["10.9.0.0/16"],
//       "user": [ { "name": "alice", "password": "secret" } ],
//       "path": [ { "name": "/cam", "source": "live", "target": "/data/cam.h264,/data/cam.aac",
//                   "read": ["alice"] },
//                 { "name": "/door", "source": "relay", "target": "rtsp://10.0.0.5:554/stream" } ] }
//   XML (the root element is <kxserve>; attributes are ignored):
//     <kxserve><listen>127.0.0.1:8554</listen><clients>4096</clients><deny>10.9.0.0/16</deny>
//       <path><name>/cam</name><source>live</source><target>/data/cam.h264</target>
//         <read>alice</read><read>bob</read></path></kxserve>
//   EBML: the XML form as `kxdoc ebml` converts it (or the same settings at the document's root),
//   or a configuration file in the serial form of kx/config.h.
//
// Settings missing from a file keep their defaults; a path or user is one "path" or "user"
// element, and a list one element per value, repeated for several (a JSON array). Numbers may be
// given as texts of decimal digits.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "kx/config.h"

namespace kx::serveconf {

// Bytes a configuration file may hold.
inline constexpr size_t kMaxDocument = 16u << 20;

struct Path {
    std::string name;    // "/cam": begins with '/', unique among the paths
    std::string source;  // "live", "relay", "cluster" or "root"
    std::string target;  // live: "clip.h264[,clip.aac]"; relay: an rtsp:// URL; cluster: a dotted IPv4
                         // host other than 0.0.0.0; root: a folder
    double fps = 0.0;    // live only: 0 = the stream's own rate (else 25); otherwise in (0, 1000]
    // Who may play it, apart from the source: compare() does not count these as a change of the path.
    std::vector<std::string> read;         // user names, or "*" for every user who logs in; none: no
                                           // login needed. At most 256, none empty or with ':'
    std::vector<std::string> allow, deny;  // client address ranges "a.b.c.d/n" or "a.b.c.d"
                                           // (access::parseCidr), at most 256 each
    bool operator==(const Path &) const = default;
};

struct User {
    std::string name;      // 1..128 bytes, no ':', unique among the users
    std::string password;  // 1..1024 bytes, in clear (htdigest holds hashed ones)
    bool operator==(const User &) const = default;
};

struct Settings {
    std::string listen = "127.0.0.1:8554";  // a.b.c.d:port
    uint32_t clients = 4096;                // 1..1048576: client limit
    uint32_t clientsPerAddress = 64;        // 0..65535, 0 no limit
    uint32_t writeDelayMs = 0;              // 0..1000
    uint32_t udpPort = 0;                   // 0..65534, even: RTP over UDP from it, RTCP from the next (0: any pair)
    std::string multicastRange;             // "" no multicast; "a.b.c.d/n:PORT" (parseMulticastRange)
    uint32_t multicastTtl = 1;              // 1..255
    std::string multicastInterface;         // "" the system's choice; a.b.c.d to send multicast from
    uint32_t statsInterval = 5;             // seconds between stats lines, 0 none (0..3600)
    std::string api;                        // "" off; "PORT" (loopback 127.0.0.1:PORT) or "a.b.c.d:PORT"
    std::string metrics;                    // "" = /metrics, /livez, /readyz on the api listener; else its own
                                            // listener, same forms
    std::string hls;                        // "" off; the HLS and web page listener, same forms as api
    std::vector<Path> paths;                // document order; at most 1024; a root path only with name "/",
                                            // at most one
    // Access and TLS; in the document they follow metrics, before the paths.
    std::string listenTls;                  // "" off; a.b.c.d:port of the RTSPS listener
    std::string tlsCert, tlsKey;            // PEM files: both set with listenTls, else both empty
    std::string realm = "kxserve";          // 1..128 bytes, no '"' and no backslash
    uint32_t basic = 0;                     // 1: Basic offered besides Digest (0..1)
    std::string htdigest;                   // "" none; a file of user:realm:HA1 lines (Apache htdigest)
    std::vector<User> users;                // document order; at most 1024
    std::vector<std::string> allow, deny;   // client address ranges checked at the door for every RTSP and
                                            // RTSPS connection, as Path's; at most 256 each
    std::vector<std::string> apiUsers;      // who may use the API and metrics listeners, named as in
                                            // Path::read (not checked against users: htdigest users are
                                            // known only when kxserve reads the file); none: open.
                                            // At most 1024
    bool operator==(const Settings &) const = default;
};

// The groups of a multicast range "a.b.c.d/n:PORT": the block's first address (host bits
// cleared, network order) and its 2^(32-n) addresses, all in 224.0.0.0/4, and PORT, even and
// at most 65472 (track t of an item sends to PORT + 2t, its RTCP to the port after). False for
// anything else.
bool parseMulticastRange(const std::string &text, uint32_t *first, uint32_t *count, uint16_t *port);

// The kxserve template: every setting above, named as its member, with type, limits, default and
// a comment an operator understands; lists as string settings with several values; users as the
// template "$user" (instances "user": name, password); paths as the template "$path" (instances
// "path") with the settings name, source (its four values as "$$staticData" choices), target, fps
// (a text: it may be a fraction), read, allow and deny. Caller deletes with kx_Config_delete__OI.
kx_Ebml *makeTemplate();

// Checks a values document against the template (kx_Config_import_checked) and then the meanings
// above (addresses, ports, URLs, ranges, duplicate names, root rules, fps, TLS files with their
// listener, realm). The format is told by content: JSON (first non-space byte '{'), XML ('<'),
// else EBML (a plain EBML document as `kxdoc ebml` writes one, or the configuration serial form).
// false and *error = "<setting path>: <reason>" on failure ("path[2].allow[1]: expects
// a.b.c.d/n"; a JSON syntax error: "line N, column M: <reason>"); *out is then unchanged. No
// error text holds a password.
bool parse(const std::string &bytes, Settings *out, std::string *error);

// The same from a file; *error says when the file cannot be read.
bool load(const std::string &path, Settings *out, std::string *error);

// The document of these settings, commented, in the form defaultDocument gives (without its
// examples), passwords included: parse() reads it back to the same settings.
std::string document(const Settings &settings, bool json);

// The default document, commented, ready to edit: XML (comments as <!-- --> before each setting),
// or JSON with // comment lines. Generated by walking the template (comment, type, limits,
// default), so that template and document cannot drift apart. Both forms parse back to the
// default Settings; an example user follows the user setting and one example path of each source
// kind the path setting, commented out (in XML one comment holding the elements, in JSON the lines
// of a "user" or "path" array).
std::string defaultDocument(bool json);

// What a reload changes: path names added, removed, changed (same name, other source, target or
// fps: its source restarts), access (same source, other read, allow or deny: it keeps playing
// under the new rules), unchanged (nothing differs); every path of after is in exactly one of
// added, changed, access and unchanged. globals: the names of global settings whose value differs,
// in document order, "users" for any change of the users (a password too).
struct Changes {
    std::vector<std::string> added, removed, changed, unchanged, globals, access;
};
Changes compare(const Settings &before, const Settings &after);

}  // namespace kx::serveconf
