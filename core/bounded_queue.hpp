// The one bounded queue: a FIFO limited in entries and in bytes that counts what it refuses.
// Every queue a peer or a producer can fill is one of these (or is accounted by one), so
// that its limit and its drops are seen in one place. Not locked: its owner guards it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <deque>
#include <utility>

namespace kx {

template <typename T>
class BoundedQueue {
public:
    BoundedQueue(size_t maxEntries, uint64_t maxBytes) : maxEntries_(maxEntries), maxBytes_(maxBytes) {}

    // Appends value worth bytes; false (and one more drop) when it would pass a limit. An
    // empty queue takes any one entry, so that an entry larger than the byte limit is not
    // refused forever.
    bool push(T value, uint64_t bytes) {
        if (!entries_.empty() && (entries_.size() >= maxEntries_ || bytes_ + bytes > maxBytes_)) {
            ++dropped_;
            return false;
        }
        entries_.push_back({std::move(value), bytes});
        bytes_ += bytes;
        return true;
    }
    // Whether an entry of bytes would be taken now.
    bool fits(uint64_t bytes) const {
        return entries_.empty() || (entries_.size() < maxEntries_ && bytes_ + bytes <= maxBytes_);
    }
    T &front() { return entries_.front().value; }
    const T &front() const { return entries_.front().value; }
    T pop() {
        Entry e = std::move(entries_.front());
        entries_.pop_front();
        bytes_ -= e.bytes;
        return std::move(e.value);
    }
    // Takes bytes off the front entry's worth (it went out in part).
    void consume(uint64_t bytes) {
        Entry &e = entries_.front();
        if (bytes > e.bytes) bytes = e.bytes;
        e.bytes -= bytes;
        bytes_ -= bytes;
    }
    T &at(size_t i) { return entries_[i].value; }
    const T &at(size_t i) const { return entries_[i].value; }
    template <typename F>
    void clear(F &&dispose) {
        for (Entry &e : entries_) dispose(e.value);
        entries_.clear();
        bytes_ = 0;
    }
    void clear() {
        entries_.clear();
        bytes_ = 0;
    }
    void countDrop(uint64_t n = 1) { dropped_ += n; }
    void setLimits(size_t maxEntries, uint64_t maxBytes) {
        maxEntries_ = maxEntries;
        maxBytes_ = maxBytes;
    }

    bool empty() const { return entries_.empty(); }
    size_t size() const { return entries_.size(); }
    uint64_t bytes() const { return bytes_; }
    uint64_t dropped() const { return dropped_; }
    size_t maxEntries() const { return maxEntries_; }
    uint64_t maxBytes() const { return maxBytes_; }

private:
    struct Entry {
        T value;
        uint64_t bytes;
    };
    std::deque<Entry> entries_;
    size_t maxEntries_;
    uint64_t maxBytes_;
    uint64_t bytes_ = 0;
    uint64_t dropped_ = 0;
};

}  // namespace kx
