// Internals of the socket pool that tests and the library's own services reach.
#pragma once

#include <stdint.h>

#include "kx/socketpool.h"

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

// fn(context) runs on the pool's thread after each pass of its loop in which it delivered
// messages to items or closed items, so that their reader can wait for it instead of
// polling. fn must be quick and must not call into the pool. Set it before the pool's thread
// starts; null removes it.
void setDeliveryHook(socketPool *pool, void (*fn)(void *context), void *context);

// While one lives on a thread, the strings that thread queues wake each socket pool once,
// when the outermost one ends, instead of at the first string of every batch: a frame handed
// to many clients of one pool then costs the pool's thread one wake-up, and that thread does
// not preempt the sender halfway through the clients. Pools queued to must outlive it.
class SendBatch {
public:
    SendBatch();
    ~SendBatch();
    SendBatch(const SendBatch &) = delete;
    SendBatch &operator=(const SendBatch &) = delete;

private:
    bool outer_;
};

}  // namespace kx::pool
