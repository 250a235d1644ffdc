// The mailbox (one coalesced wake-up per batch of posts, events in order, forgetting a source,
// batches deferring the wake-up) and the bounded queue (limits in entries and bytes, drops
// counted, partial consumption).
// KX_THREADED: also runs under ThreadSanitizer.
#include "core/mailbox.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/bounded_queue.hpp"

namespace {

struct Owner {
    std::atomic<int> wakes{0};
    kx::Mailbox box{[](void *o) { static_cast<Owner *>(o)->wakes.fetch_add(1); }, this};
};

TEST(Mailbox, OneWakeUpPerBatchOfPostsAndEventsInOrder) {
    Owner o;
    int a = 0, b = 0;
    EXPECT_TRUE(o.box.post(&a, 1, 10));
    EXPECT_TRUE(o.box.post(&b, 2, 20));
    EXPECT_TRUE(o.box.post(&a, 3, 30));
    EXPECT_EQ(o.wakes.load(), 1) << "posts before the take ride on the first wake-up";
    EXPECT_EQ(o.box.waiting(), 3u);
    EXPECT_EQ(o.box.waiting(3), 1u);
    std::vector<kx::Event> got;
    o.box.take(got);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].source, &a);
    EXPECT_EQ(got[0].kind, 1u);
    EXPECT_EQ(got[1].value, 20u);
    EXPECT_EQ(got[2].kind, 3u);
    // Taken: the next post wakes again; a take appends behind what the owner holds.
    o.box.post(&b, 4);
    EXPECT_EQ(o.wakes.load(), 2);
    o.box.take(got);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[3].kind, 4u);
    EXPECT_EQ(o.box.posted(), 4u);
    EXPECT_EQ(o.box.wakeUps(), 2u);
}

TEST(Mailbox, ForgetDropsOnlyThatSourcesEvents) {
    Owner o;
    int a = 0, b = 0;
    o.box.post(&a, 1);
    o.box.post(&b, 1);
    o.box.post(&a, 2);
    o.box.forget(&a);
    std::vector<kx::Event> got;
    o.box.take(got);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].source, &b);
}

// A batch on the posting thread defers the wake-ups of every mailbox posted to until the
// outermost batch ends, one each.
TEST(Mailbox, BatchWakesEachMailboxOnceAtItsEnd) {
    Owner one, two;
    int s = 0;
    {
        kx::Mailbox::Batch outer;
        {
            kx::Mailbox::Batch inner;
            for (int i = 0; i < 5; ++i) {
                one.box.post(&s, 1);
                two.box.post(&s, 1);
            }
        }
        EXPECT_EQ(one.wakes.load(), 0) << "an inner batch woke the owner";
        EXPECT_EQ(two.wakes.load(), 0);
    }
    EXPECT_EQ(one.wakes.load(), 1);
    EXPECT_EQ(two.wakes.load(), 1);
}

// Many posting threads against one taking owner: nothing is lost, and the owner is never
// left with events waiting and no wake-up on its way.
TEST(Mailbox, ConcurrentPostsAreAllTakenAndAlwaysWoken) {
    std::atomic<int> wakes{0};
    kx::Mailbox box([](void *w) { static_cast<std::atomic<int> *>(w)->fetch_add(1); }, &wakes);
    constexpr int kThreads = 4, kEach = 20000;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t)
        posters.emplace_back([&box, t] {
            for (int i = 0; i < kEach; ++i) box.post(nullptr, static_cast<uint32_t>(t), static_cast<uint64_t>(i));
        });
    std::vector<int> last(kThreads, -1);
    size_t taken = 0;
    int seenWakes = 0;
    std::vector<kx::Event> got;
    while (taken < size_t(kThreads) * kEach) {
        // The owner takes only when woken, as a service does.
        if (wakes.load() == seenWakes) {
            std::this_thread::yield();
            continue;
        }
        seenWakes = wakes.load();
        got.clear();
        box.take(got);
        for (const kx::Event &e : got) {
            ASSERT_EQ(static_cast<int>(e.value), last[e.kind] + 1) << "events of one poster out of order";
            last[e.kind] = static_cast<int>(e.value);
        }
        taken += got.size();
    }
    for (std::thread &p : posters) p.join();
    EXPECT_EQ(box.waiting(), 0u);
    EXPECT_EQ(taken, size_t(kThreads) * kEach);
}

TEST(BoundedQueue, LimitsInEntriesAndBytesCountWhatTheyRefuse) {
    kx::BoundedQueue<int> q(3, 100);
    EXPECT_TRUE(q.push(1, 150)) << "an empty queue takes one entry over the byte limit";
    EXPECT_FALSE(q.push(2, 1));
    EXPECT_EQ(q.dropped(), 1u);
    EXPECT_EQ(q.pop(), 1);
    EXPECT_TRUE(q.push(2, 40));
    EXPECT_TRUE(q.push(3, 60));
    EXPECT_FALSE(q.fits(1));
    EXPECT_FALSE(q.push(4, 1)) << "past the bytes";
    q.consume(30);
    EXPECT_EQ(q.bytes(), 70u);
    EXPECT_TRUE(q.push(4, 30));
    EXPECT_FALSE(q.push(5, 0)) << "past the entries";
    EXPECT_EQ(q.dropped(), 3u);
    EXPECT_EQ(q.size(), 3u);
    EXPECT_EQ(q.at(2), 4);
    int disposed = 0;
    q.clear([&](int v) { disposed += v; });
    EXPECT_EQ(disposed, 2 + 3 + 4);
    EXPECT_TRUE(q.empty());
    EXPECT_EQ(q.bytes(), 0u);
}

}  // namespace
