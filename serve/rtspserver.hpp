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
// A new certificate for the connections accepted from now on (a reload).
bool setTlsContext(rtspServer *server, std::shared_ptr<kx::tls::Context> context);
// The TLS listener's bound port, 0 while none is bound.
uint16_t tlsPort(const rtspServer *server);
// Connections refused at the door and requests refused (400, 403, blocked) by the policy.
uint64_t accessRefusals(const rtspServer *server);

// ---- clients ----

// One client connection as the server sees it.
struct SessionInfo {
    int id = 0;                  // the client's number, unique among the server's clients
    uint32_t ipv4 = 0;           // network order
    uint16_t port = 0;           // host order
    std::string path;            // the path it asked for (DESCRIBE/SETUP/PLAY, without "?query"), "" before any
    std::string transport;       // RTP interleaved in the RTSP connection: "tcp", or "tls" over the TLS listener
    std::string user;            // who logged in on it (the last request's), "" on open paths
    std::string state;           // "connected" (no description yet), "described", "ready" (set up), "playing"
    uint64_t bytesSent = 0;      // bytes queued to its socket (answers and RTP)
    uint64_t framesSent = 0;     // frames queued to it
    uint64_t framesDropped = 0;  // frames it missed for being slow (the live fan-out's misses)
    double since = 0.0;          // kx_time_uptime_get() when it was accepted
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
    uint64_t bytesOut = 0;   // RTP bytes queued to its clients (sum over clients)
    uint64_t framesOut = 0;  // frames queued to its clients (sum over clients)
    uint64_t framesIn = 0;   // frames its producer added (a demand item: to its records)
    double lastFrame = 0.0;  // uptime at which its producer last added a frame, 0 never
};
ItemCounters itemCounters(const rtspServer_item *item);

}  // namespace kx::rtspserve
