// Internals of the socket pool that tests and the library's own services reach.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "core/mailbox.hpp"
#include "kx/socketpool.h"

namespace kx::tls {
class Context;
}

namespace kx::pool {

// Seconds between the pool's ticks (reconnects, idle checks, mode 2/3 closes); 5.0 unless
// changed. Tests shorten it so that their waits stay short.
void setTickPeriod(socketPool *pool, double seconds);
// Ticks the pool's thread has run so far.
uint64_t tickCount(const socketPool *pool);

// Strings queued to an idle item wait this long (at most 1 s; 0, the default, writes them at
// once) and go out with those queued meanwhile in one write: fewer, larger writes per
// connection, for much less CPU when one stream goes to many clients, at that much latency.
void setWriteDelay(socketPool *pool, double seconds);

// The owner of a pool's connections hears of them through its mailbox, each event naming the
// item: messages arrived (posted when the item's receive list goes from empty to not empty:
// take them all), the connection closed, and the send queue drained (see setDrainMark).
// Set it before the pool's thread starts; null stops the events. The mailbox must outlive
// the pool's thread.
enum OwnerEvent : uint32_t { kMessages = 1, kClosed = 2, kDrained = 3 };
void setOwner(socketPool *pool, kx::Mailbox *owner);

// An item's send queue: the bytes waiting (strings not yet written completely, counted from
// what is left of them) and how long the oldest of them has waited, in seconds (0 when none).
// Read without a lock, so cheap enough for every client of every frame: each figure is
// exact on its own, but one queued or written meanwhile may show in one and not yet in another.
struct Backlog {
    uint64_t bytes = 0;
    uint32_t strings = 0;
    double oldest = 0.0;
};
Backlog backlog(socketPool_item *item);

// Once the item's send queue reaches bytes or strings, the pool posts kDrained to its owner
// when the queue is back at half of both. 0, 0 (the default) posts nothing.
void setDrainMark(socketPool_item *item, uint64_t bytes, uint32_t strings);

// How long one HTTP message may take from its first byte to its last (10 s unless set; 0: no
// limit); a connection past it is closed at the next tick.
void setMessageDeadline(socketPool *pool, double seconds);

// RTSP's interleaved blocks ('$', channel, 16-bit length, data where a message begins) reach
// the owner as messages of their own, header length 0 (kx::pool::Limits::interleaved), on the
// HTTP items added from now on. Off unless set.
void setInterleaved(socketPool *pool, bool on);

// Bytes read from one connection before the pool's thread turns to the others; the rest is
// read in the next pass.
inline constexpr size_t kReadBudget = 64 * 1024;

// Counters of a pool: connections it stopped reading because their owner left messages
// untaken, those closed for a message past its deadline, TLS sessions that failed (bad
// records, refused handshakes, over their bounds) and TLS handshakes past their deadline.
struct Counters {
    uint64_t readPauses = 0;
    uint64_t deadlineCloses = 0;
    uint64_t tlsFailures = 0;
    uint64_t handshakeTimeouts = 0;
};
Counters counters(const socketPool *pool);

// Makes a connected item given by socket speak TLS as the server side of context, from its
// first byte: what it receives is decrypted before framing, what is queued to it encrypted
// (strings queued before the handshake completed wait for it). Call before the item is
// added to a pool. False (nothing changed) when the item is null, already TLS, already in a
// pool or not a given connection, when context is not a server's, or when the session
// cannot be made.
bool useTls(socketPool_item *item, std::shared_ptr<kx::tls::Context> context);

// Seconds a TLS connection may take from useTls to the end of its handshake (10 unless set;
// 0: no limit); one past it is closed at the next tick, with a record.
void setHandshakeDeadline(socketPool *pool, double seconds);

// The version a TLS item negotiated ("TLSv1.3"); "" for a plain item or before its
// handshake completed. Read it on the pool's thread, or while the item is in no running pool
// (not yet added, removed, or the thread stopped).
std::string tlsVersion(socketPool_item *item);

// While one lives on a thread, the strings that thread queues wake each socket pool once,
// when the outermost one ends, instead of at the first string of every batch: a frame handed
// to many clients of one pool then costs the pool's thread one wake-up, and that thread does
// not preempt the sender halfway through the clients. Pools queued to must outlive it.
using SendBatch = kx::Mailbox::Batch;

}  // namespace kx::pool
