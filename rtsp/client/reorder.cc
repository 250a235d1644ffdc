#include "rtsp/client/reorder.hpp"

#include <algorithm>

namespace kx::rtsp {

namespace {

constexpr size_t kLargestWindow = 8192;
constexpr int kMaxDropout = 3000;  // ahead of what is expected: still the same stream
constexpr int kMaxMisorder = 100;  // behind it

}  // namespace

ReorderBuffer::ReorderBuffer(size_t maxPackets, double maxWait)
    : maxPackets_(std::clamp<size_t>(maxPackets, 1, kLargestWindow)), maxWait_(maxWait) {
    size_t size = 2;
    while (size < 2 * maxPackets_) size *= 2;
    slots_.resize(size);
    mask_ = static_cast<uint16_t>(size - 1);
}

void ReorderBuffer::push(const uint8_t *data, size_t size, double now) {
    if (size < 12) {
        ++malformed_;
        return;
    }
    const uint16_t seq = static_cast<uint16_t>(data[2] << 8 | data[3]);
    auto bytes = [data, size] { return std::string(reinterpret_cast<const char *>(data), size); };
    if (!started_) {
        start(seq);
        store(seq, bytes(), now);
        releaseInOrder();
        return;
    }
    const int window = static_cast<int>(maxPackets_);
    int d = static_cast<int16_t>(seq - expected_);
    if (d >= std::max(kMaxDropout, window) || d < -std::max(kMaxMisorder, window)) {
        if (probing_ && seq == static_cast<uint16_t>(probeSeq_ + 1)) {
            // Two in order: the sender restarted. What waited goes first, then the new stream.
            releaseAll();
            std::string first = std::move(probe_);
            double firstArrival = probeArrival_;
            probing_ = false;
            --count_;
            start(probeSeq_);
            store(probeSeq_, std::move(first), firstArrival);
            store(seq, bytes(), now);
            releaseInOrder();
            return;
        }
        if (probing_) dropProbe();
        probing_ = true;
        probeSeq_ = seq;
        probeArrival_ = now;
        probe_ = bytes();
        ++count_;
        return;
    }
    // A packet of the stream: a far one held before it was a stray.
    if (probing_) dropProbe();
    if (d < 0) {
        const Slot &s = slot(seq);
        if (d >= -window && s.delivered && s.seq == seq) ++duplicates_;
        else ++late_;
        return;
    }
    // Beyond the window: what waits before it is released to make room.
    for (; d >= window; --d) advance();
    if (slot(seq).used) {
        ++duplicates_;
        return;
    }
    store(seq, bytes(), now);
    releaseInOrder();
}

void ReorderBuffer::expire(double now) {
    // Compared as nextDeadline() computes it, so that expiring at a deadline releases.
    if (probing_ && probeArrival_ + maxWait_ <= now) dropProbe();
    if (inWindow() == 0) return;
    // Everything up to the furthest packet that waited long enough goes, gaps and all.
    size_t last = 0;
    bool any = false;
    for (size_t k = 0; k < maxPackets_; ++k) {
        const Slot &s = slot(static_cast<uint16_t>(expected_ + k));
        if (s.used && s.arrival + maxWait_ <= now) {
            last = k;
            any = true;
        }
    }
    if (!any) return;
    for (size_t k = 0; k <= last; ++k) advance();
    releaseInOrder();
}

bool ReorderBuffer::take(std::string *packet) {
    if (readyPos_ >= ready_.size()) return false;
    *packet = std::move(ready_[readyPos_++]);
    if (readyPos_ == ready_.size()) {
        ready_.clear();
        readyPos_ = 0;
    }
    return true;
}

double ReorderBuffer::nextDeadline() const {
    bool any = probing_;
    double oldest = probeArrival_;
    if (inWindow() > 0) {
        for (size_t k = 0; k < maxPackets_; ++k) {
            const Slot &s = slot(static_cast<uint16_t>(expected_ + k));
            if (!s.used) continue;
            oldest = any ? std::min(oldest, s.arrival) : s.arrival;
            any = true;
        }
    }
    return any ? oldest + maxWait_ : 0.0;
}

void ReorderBuffer::reset() {
    for (Slot &s : slots_) s = Slot();
    ready_.clear();
    readyPos_ = 0;
    started_ = probing_ = false;
    expected_ = probeSeq_ = 0;
    probe_.clear();
    count_ = 0;
    duplicates_ = late_ = lost_ = malformed_ = 0;
}

// A new stream at seq: nothing waits, and nothing behind it was seen.
void ReorderBuffer::start(uint16_t seq) {
    for (Slot &s : slots_) s.delivered = false;
    started_ = true;
    expected_ = seq;
}

void ReorderBuffer::store(uint16_t seq, std::string &&bytes, double now) {
    Slot &s = slot(seq);
    s.used = true;
    s.seq = seq;
    s.arrival = now;
    s.bytes = std::move(bytes);
    ++count_;
}

// Gives up waiting for expected_: its packet is released, or its number counted lost, and
// the slot keeps which it was for copies that come later.
void ReorderBuffer::advance() {
    Slot &s = slot(expected_);
    s.delivered = s.used;
    if (s.used) {
        ready_.push_back(std::move(s.bytes));
        s.bytes = std::string();
        s.used = false;
        --count_;
    } else {
        ++lost_;
    }
    s.seq = expected_++;
}

void ReorderBuffer::releaseInOrder() {
    while (slot(expected_).used) advance();
}

void ReorderBuffer::releaseAll() {
    while (inWindow() > 0) advance();
}

void ReorderBuffer::dropProbe() {
    probing_ = false;
    probe_.clear();
    --count_;
    ++late_;
}

}  // namespace kx::rtsp
