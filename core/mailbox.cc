/*
 * Implements the mailbox. post appends an event under the mutex. When no wake-up is outstanding,
 * it wakes the owner at once; inside a Batch on the posting thread, it instead records the mailbox
 * in a thread-local list, and the outermost Batch's destructor wakes each one. take clears the
 * woken flag and hands over every waiting event, so the next post wakes the owner again. The
 * counters are read under the same mutex.
 */
#include "core/mailbox.hpp"

#include <algorithm>
#include <new>

namespace kx {

namespace {
// Mailboxes whose wake-up waits for the end of this thread's batch.
thread_local bool t_batching = false;
thread_local std::vector<Mailbox *> t_deferred;
}  // namespace

bool Mailbox::post(const Event &event) {
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        try {
            // On bad_alloc the event is dropped and counted in lost_, and woken_ is left as it
            // was, so a failed post never schedules a wake-up.
            events_.push_back(event);
        } catch (const std::bad_alloc &) {
            ++lost_;
            return false;
        }
        ++posted_;
        if (!woken_) {
            woken_ = true;
            wake = true;
        }
    }
    if (!wake) return true;
    if (t_batching) {
        try {
            // The find keeps one entry per mailbox per batch. If the list cannot grow, control
            // falls through to an immediate wake so the owner still hears of the event.
            if (std::find(t_deferred.begin(), t_deferred.end(), this) == t_deferred.end()) t_deferred.push_back(this);
            return true;
        } catch (const std::bad_alloc &) {
            // woken now instead
        }
    }
    wakeOwner();
    return true;
}

void Mailbox::wakeOwner() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++wakeUps_;
    }
    // wake_ runs after the lock is released, so a wake function that calls back into this mailbox
    // does not block on the non-recursive mutex_.
    if (wake_ != nullptr) wake_(context_);
}

void Mailbox::take(std::vector<Event> &out) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Posts from here on wake the owner again: it may already be past its look at the box.
    woken_ = false;
    if (out.empty()) {
        // When out is empty, swap hands the events over without copying, and events_ takes out's
        // empty storage.
        out.swap(events_);
        return;
    }
    out.insert(out.end(), events_.begin(), events_.end());
    events_.clear();
}

void Mailbox::forget(const void *source) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.erase(std::remove_if(events_.begin(), events_.end(), [source](const Event &e) { return e.source == source; }),
                  events_.end());
}

size_t Mailbox::waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_.size();
}

size_t Mailbox::waiting(uint32_t kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(
        std::count_if(events_.begin(), events_.end(), [kind](const Event &e) { return e.kind == kind; }));
}

uint64_t Mailbox::posted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return posted_;
}

uint64_t Mailbox::wakeUps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return wakeUps_;
}

uint64_t Mailbox::lost() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lost_;
}

// Only the Batch that turned batching on is outer and flushes; nested Batches leave the flag and
// the list alone.
Mailbox::Batch::Batch() : outer_(!t_batching) { t_batching = true; }

Mailbox::Batch::~Batch() {
    if (!outer_) return;
    t_batching = false;
    std::vector<Mailbox *> deferred;
    // Batching is off and the list is emptied before the wakes run, so posts made by wake
    // functions wake at once and the next batch starts clean.
    deferred.swap(t_deferred);
    for (Mailbox *m : deferred) m->wakeOwner();
}

}  // namespace kx
