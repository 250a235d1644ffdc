// Internals of the RTSP server that the library's own programs reach.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "kx/rtspserver.h"

namespace kx::access {
struct Policy;
}
namespace kx::tls {
class Context;
}
namespace kx::net {
struct Endpoint;
}

namespace kx::rtspserve {

// What is queued to an idle client connection (frames and answers alike) waits this long and
// goes out with what came meanwhile in one write (0, the default, writes at once; at most
// 1 s). See kx::pool::setWriteDelay; applies to connections accepted before and after.
void setWriteDelay(rtspServer *server, double seconds);

// ---- access and TLS ----

// Who may reach what: every connection is judged at the door (the policy's address rules, a
// block for failed logins) and every request before it is answered (the path's address
// rules, credentials on a guarded path: 401 with the challenges, 403 without the right).
// Null (the default) lets everyone in. May be changed at any time; requests judged from then
// on follow the new policy, sessions keep what they were given.
void setAccess(rtspServer *server, std::shared_ptr<const kx::access::Policy> policy);
// The policy in force (null: none), for services that judge by the same one.
std::shared_ptr<const kx::access::Policy> access(rtspServer *server);

// A second listener whose connections speak TLS from their first byte (RTSP over TLS,
// interleaved RTP inside it), with the server context's certificate. Before the thread first
// starts; false when the server already has one or the context is not a server's.
bool listenTls(rtspServer *server, uint32_t ipv4, uint16_t port, std::shared_ptr<kx::tls::Context> context);
bool listenTls(rtspServer *server, const kx::net::Endpoint &where, std::shared_ptr<kx::tls::Context> context);
// A new certificate for the connections accepted from now on (a reload).
bool setTlsContext(rtspServer *server, std::shared_ptr<kx::tls::Context> context);
// The TLS listener's bound port, 0 while none is bound.
uint16_t tlsPort(const rtspServer *server);
// Connections refused at the door and requests refused (400, 403, blocked) by the policy.
uint64_t accessRefusals(const rtspServer *server);

// ---- addresses ----

// The RTSP listener's address instead of the ipv4:port the server was made with, IPv4 or IPv6:
// on "::" IPv4 clients come too, shown and judged as the IPv4 addresses they are (an IPv6
// client has ipv4 0 and its address in SessionInfo::address). Before the thread first
// starts; false after that.
bool listenAt(rtspServer *server, const kx::net::Endpoint &where);

// A cluster item's host when it is a name or an IPv6 address: its redirects name it (an IPv6
// address in brackets) on this server's port, instead of the clusterIpv4 the item was made
// with; an item made with clusterIpv4 0 is a cluster item by it. Before the item is added;
// false (nothing changed) after that or for an empty host.
bool setClusterHost(rtspServer_item *item, std::string host);

// ---- clients ----

// One client connection as the server sees it.
struct SessionInfo {
    int id = 0;                  // the client's number, unique among the server's clients
    uint32_t ipv4 = 0;           // network order; 0 for an IPv6 client
    uint16_t port = 0;           // host order
    std::string address;         // "a.b.c.d", or the IPv6 address (an IPv4 client of "::" is an IPv4 one)
    std::string path;            // the path it asked for (DESCRIBE/SETUP/PLAY, without "?query"), "" before any
    std::string transport;       // how its RTP travels: "tcp" (in the RTSP connection), "tls" (so, over the
                                 // TLS listener), "udp" (to its UDP ports), "multicast" (its item's group)
    std::string user;            // who logged in on it (the last request's), "" on open paths
    std::string state;           // "connected" (no description yet), "described", "ready" (set up), "playing"
    uint64_t bytesSent = 0;      // bytes queued to its socket (answers and RTP)
    uint64_t framesSent = 0;     // frames queued to it
    uint64_t framesDropped = 0;  // frames it missed for being slow (the live fan-out's misses)
    double since = 0.0;          // kx_time_uptime_get() when it was accepted
    // What its RTCP receiver reports said (a multicast viewer's go to the group, unheard here):
    int64_t packetsLost = 0;     // cumulative losses, summed over its tracks
    double fractionLost = 0.0;   // 0..1: the worst track's, since that track's report before
    double jitter = 0.0;         // seconds: the worst track's interarrival jitter
    uint64_t rtcpReports = 0;    // receiver reports taken
};

// A snapshot taken on the server's thread (or under its mutex when no thread runs), in accept
// order; a demand client's path is its record's. Empty while no thread runs (clients live
// only as long as the thread).
std::vector<SessionInfo> sessions(rtspServer *server);

// Closes the client with that id as if its connection had closed: it leaves its live item
// (the item's client counts drop), its demand record is released (the producer's release
// callback runs), its address's count is released and its socket closed. True when there was
// one.
bool kick(rtspServer *server, int id);

// ---- RTP over UDP and multicast ----

// The even port of the server's UDP pair (RTP from it, RTCP from the next), bound on the RTSP
// listener's address when the thread starts; 0 (the default) takes an ephemeral pair. Set it
// before the thread starts (a running thread keeps its pair).
void setUdpPort(rtspServer *server, uint16_t port);
// The RTP port of the bound pair, 0 while none is bound.
uint16_t udpPort(const rtspServer *server);

// Where live items send over multicast: the item first asked for it gets group first, the next
// first + 1, up to count groups (kept while the item is listed); track t goes to port + 2t, its
// RTCP to the port after. Sent at ttl from the interface address (0: the system's choice).
struct MulticastRange {
    uint32_t first = 0;          // network order, in 224.0.0.0/4
    uint32_t count = 0;          // 0: no multicast (SETUP asking for it is refused)
    uint16_t port = 0;           // even, at most 65472 (room for 32 tracks)
    uint8_t ttl = 1;
    uint32_t interfaceIpv4 = 0;  // network order
};
// Before the thread starts. False (nothing changed) for groups outside 224.0.0.0/4 or a port
// that does not fit.
bool setMulticast(rtspServer *server, const MulticastRange &range);

// Seconds a UDP or multicast session lives without a sign of life from its client: an RTCP
// report from its address to its RTCP port, or a request on its connection. It outlives its
// RTSP connection until then. 60 unless set (the Session header of its SETUP and PLAY answers
// tells it, rounded up); values below 0.1 s are taken as 0.1 s.
void setSessionTimeout(rtspServer *server, double seconds);

// Datagrams of the UDP and multicast sessions: sent, dropped (the frames a full queue missed,
// and what a queue could not take) and sends that failed.
struct UdpCounters {
    uint64_t sent = 0, dropped = 0, errors = 0;
};
UdpCounters udpCounters(const rtspServer *server);

// ---- counters ----

struct RequestCount {
    std::string method;
    uint16_t status = 0;
    uint64_t count = 0;
};

// Requests answered since the server was made, by method (those the protocol engine knows;
// any other as "OTHER") and the status of the answer, sorted by method, then status. A
// request closed without an answer is not counted; an answer given later (a description that
// waited for its frames, PLAY answered at the first frames) counts when it is queued.
std::vector<RequestCount> requestCounts(rtspServer *server);

// Totals of one item, read from any thread without a lock (each value on its own: a reader
// may see one frame's counts in some and not yet in others).
struct ItemCounters {
    uint32_t clients = 0;    // playing it now
    uint64_t bytesOut = 0;   // RTP and RTCP bytes queued to its clients (sum over clients; a multicast
                             // group's once)
    uint64_t framesOut = 0;  // frames queued to its clients (sum over clients)
    uint64_t framesIn = 0;   // frames its producer added (a demand item: to its records)
    double lastFrame = 0.0;  // uptime at which its producer last added a frame, 0 never
};
ItemCounters itemCounters(const rtspServer_item *item);

// Another consumer of a live item's frames (the HLS listener): tap(context, frame) runs on the
// producer's thread for every frame the item takes, before the server queues it. The frame is
// only lent for the call. Setting another tap (null: none) waits for a call in progress, so
// once it returns the old context is no longer used.
using FrameTap = void (*)(void *context, const kx_Object *frame);
void setFrameTap(const rtspServer_item *item, FrameTap tap, void *context);

}  // namespace kx::rtspserve
