// The one way work is handed to a service thread: a mailbox.
//
// Any thread posts events; each names its source (the object it is about) and its kind (what
// happened). The owner's thread takes every event waiting at once. The owner is woken once
// per batch: the post that finds the mailbox empty wakes it, later posts ride along until the
// owner has taken them. A post made while a Mailbox::Batch lives on the posting thread wakes
// the owner when the outermost batch ends instead, so that a burst of posts to one mailbox
// (a frame queued on a thousand connections of one pool) costs its owner one wake-up and
// does not preempt the poster halfway. Mailboxes posted to in a batch must outlive it.
//
// A wake-up carries no meaning of its own: what happened is in the events.
#pragma once

#include <stdint.h>

#include <mutex>
#include <vector>

namespace kx {

struct Event {
    void *source = nullptr;  // what the event is about (a connection, an item, a record)
    uint32_t kind = 0;       // what happened, in the owner's own numbering
    uint64_t value = 0;      // a detail of the kind's choosing
};

class Mailbox {
public:
    using WakeFn = void (*)(void *context);

    // wake(context) must be quick and safe from any thread (a service's wake channel).
    Mailbox(WakeFn wake, void *context) : wake_(wake), context_(context) {}
    Mailbox(const Mailbox &) = delete;
    Mailbox &operator=(const Mailbox &) = delete;

    // Queues the event; false only when it could not be stored (out of memory), counted.
    bool post(const Event &event);
    bool post(void *source, uint32_t kind, uint64_t value = 0) { return post(Event{source, kind, value}); }

    // Moves every waiting event into out (appended, oldest first). Owner's thread.
    void take(std::vector<Event> &out);

    // Drops the waiting events about source (it is going away). Owner's thread.
    void forget(const void *source);

    size_t waiting() const;
    size_t waiting(uint32_t kind) const;  // of one kind
    uint64_t posted() const;
    uint64_t wakeUps() const;
    uint64_t lost() const;

    class Batch {
    public:
        Batch();
        ~Batch();
        Batch(const Batch &) = delete;
        Batch &operator=(const Batch &) = delete;

    private:
        bool outer_;
    };

private:
    friend class Batch;
    void wakeOwner();

    WakeFn wake_;
    void *context_;
    mutable std::mutex mutex_;
    std::vector<Event> events_;
    bool woken_ = false;  // a wake-up is on its way (or deferred to a batch) and not yet answered
    uint64_t posted_ = 0, wakeUps_ = 0, lost_ = 0;
};

}  // namespace kx
