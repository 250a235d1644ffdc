// Internals of the RTSP server that the library's own programs reach.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "kx/rtspserver.h"

namespace kx::rtspserve {

// What is queued to an idle client connection (frames and answers alike) waits this long and
// goes out with what came meanwhile in one write (0, the default, writes at once; at most
// 1 s). See kx::pool::setWriteDelay; applies to connections accepted before and after.
void setWriteDelay(rtspServer *server, double seconds);

// ---- clients ----

// One client connection as the server sees it.
struct SessionInfo {
    int id = 0;                  // the client's number, unique among the server's clients
    uint32_t ipv4 = 0;           // network order
    uint16_t port = 0;           // host order
    std::string path;            // the path it asked for (DESCRIBE/SETUP/PLAY, without "?query"), "" before any
    std::string transport;       // "tcp" (RTP interleaved in the RTSP connection; the only one today)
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
