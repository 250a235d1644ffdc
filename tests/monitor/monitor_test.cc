// Monitor: liveness reports, timers, parent and child waits, duplicate registration,
// the tree text under its masks, statistics of threads with odd names, feed-dog file,
// a loop running in its creator's thread.
// KX_THREADED: also runs under ThreadSanitizer.
#include "kx/monitor.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kx/global.h"
#include "kx/objectlist.h"
#include "kx/string.h"
#include "kx/time.h"
#include "monitor/monitor.hpp"
#include "tests/support/stdout_capture.hpp"
#include "tests/support/wait.hpp"

namespace {

using namespace std::chrono_literals;

using Capture = kxtest::CaptureShownOnFailure;

using kxtest::eventually;

// Returns the monitor tree rendered under `mask` as a std::string, or an empty string when the
// monitor hands back null; the kx_String is freed here, so callers never own it.
std::string tree(monitor *m, uint32_t mask) {
    kx_String *s = monitor_monitorTree_to_string__IO(m, mask);
    if (s == nullptr) return std::string();
    std::string text(s->buffer, s->lenth);
    kx_String_delete__OI(s);
    return text;
}

// Collects the name of every opening tag, counted with repeats, so a test can compare which
// elements a mask produces without depending on their values or order.
std::multiset<std::string> element_names(const std::string &xml) {
    std::multiset<std::string> names;
    // A name must start with a letter and be followed by a space, '>' or '/'. That drops closing
    // tags such as "</name>" (the '/' comes first) and declarations such as "<?xml".
    static const std::regex open("<([A-Za-z][A-Za-z0-9]*)[ >/]");
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), open); it != std::sregex_iterator(); ++it)
        names.insert((*it)[1]);
    return names;
}

// Counts occurrences, overlapping ones included, because the search resumes one character past
// each hit: "aaa" holds "aa" twice. An empty needle gives text.size() + 1.
size_t count_of(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

// A registered thread the test drives: it registers on start, marks itself alive while
// `beat` is set, and unregisters when told to leave.
class Member {
public:
    // The worker captures `m`, `name` and `parent` by value. `threadName_` is set before the
    // thread starts, so the lambda reads a finished string.
    Member(monitor *m, const char *name, pthread_t parent, std::string threadName = std::string())
        : threadName_(std::move(threadName)) {
        thread_ = std::thread([=, this] {
            // The OS thread name is set before registering, so the monitor sees it during the
            // whole registration; the statistics test relies on this.
            if (!threadName_.empty()) pthread_setname_np(pthread_self(), threadName_.c_str());
            tid_ = pthread_self();
            // `item_` stays null if registration is refused. Such a member never beats and skips
            // removal, but `registered_` below is still set, so waiting on registered() never
            // hangs.
            item_ = monitorItem_new_and_add(m, name, nullptr, this, parent);
            registered_ = true;
            while (!leave_) {
                // The stores go through atomic_ref because the monitor thread reads `cycleAlive`
                // and `line` at the same time; they are plain fields of the record.
                if (beat_ && item_) {
                    std::atomic_ref<unsigned char>(item_.load()->cycleAlive).store(1);
                    std::atomic_ref<uint32_t>(item_.load()->line).store(1234);
                } else if (!beat_) {
                    // `quiet_` is set only on a pass that has seen `beat_` false. Once it is true,
                    // no store of 1 can still follow.
                    quiet_ = true;  // no beat of this thread follows
                }
                // Busy-waits for 300 ms so that the thread builds up CPU time for the statistics
                // test, then clears the request so that it runs only once per spin().
                if (spin_) {
                    auto end = std::chrono::steady_clock::now() + 300ms;
                    while (std::chrono::steady_clock::now() < end) {
                    }
                    spin_ = false;
                }
                // The 2 ms pace keeps beats far more frequent than any detection cycle used here.
                std::this_thread::sleep_for(2ms);
            }
            // The record is removed from the thread that registered it. `left_` is set only after
            // that removal has returned.
            if (item_) monitorItem_remove_and_delete(m, item_);
            left_ = true;
        });
    }
    // Destruction makes the thread leave and joins it. The member is therefore unregistered before
    // the scope ends, which is why a Member must go out of scope before its monitor is deleted.
    ~Member() {
        leave_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // Storing the line only after `quiet_` guarantees that a beat still in flight cannot overwrite
    // it with 1234.
    void stopBeating(uint32_t line) {
        beat_ = false;
        ASSERT_TRUE(eventually([&] { return quiet_.load(); }));  // a beat under way has landed
        std::atomic_ref<uint32_t>(item_.load()->line).store(line);
    }
    void leave() { leave_ = true; }
    void spin() { spin_ = true; }
    bool registered() const { return registered_; }
    bool left() const { return left_; }
    pthread_t tid() const { return tid_; }
    monitorItem *item() const { return item_; }

private:
    std::string threadName_;
    // All state is atomic because the test thread polls it while the member thread writes it.
    std::atomic<bool> beat_{true}, leave_{false}, registered_{false}, left_{false}, spin_{false}, quiet_{false};
    std::atomic<pthread_t> tid_{0};
    std::atomic<monitorItem *> item_{nullptr};
    std::thread thread_;
};

class MonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The sixth argument is the detection cycle, here 0.05 s; the stopped-thread test raises
        // it to 0.3 s. `run_` is passed by address and the monitor keeps reading it.
        m_ = monitor_new__IO("mon", pthread_self(), &run_, nullptr, 0, 0.05f, 0.01f);
        ASSERT_NE(m_, nullptr);
        // Registers the test's main thread with parent 0, as the root "main" item that the other
        // members name as their parent.
        self_ = monitorItem_new_and_add(m_, "main", nullptr, nullptr, 0);
        ASSERT_NE(self_, nullptr);
    }
    void TearDown() override {
        // The thread is stopped first so that no check runs while items are removed. `self_` is
        // null when a test has already removed and deleted it.
        monitor_stopThread(m_);
        if (self_) monitorItem_remove_and_delete(m_, self_);
        monitor_delete__OI(m_);
    }
    void keepSelfAlive() { std::atomic_ref<unsigned char>(self_->cycleAlive).store(1); }

    unsigned char run_ = 1;
    monitor *m_ = nullptr;
    monitorItem *self_ = nullptr;
    // Captures stdout for the whole test; tests search its text for the monitor's log lines, and
    // it is shown only when a test fails.
    Capture cap_;
};

// Its own monitor with a detection cycle long enough that a beating thread which a loaded
// machine leaves unscheduled for a while is not taken for a stopped one.
TEST_F(MonitorTest, StoppedThreadIsReportedFromTheSecondCheckWithItsLine) {
    unsigned char run = 1;
    // The 0.3 s cycle allows a briefly unscheduled beating thread to go unreported.
    monitor *m = monitor_new__IO("mon2", pthread_self(), &run, nullptr, 0, 0.3f, 0.01f);
    monitorItem *self = monitorItem_new_and_add(m, "main2", nullptr, nullptr, 0);
    ASSERT_NE(self, nullptr);
    {
        Member alive(m, "alive", pthread_self());
        Member stuck(m, "stuck", pthread_self());
        ASSERT_TRUE(eventually([&] { return alive.registered() && stuck.registered(); }));
        // The last report comes before the monitor runs: its first check (at once) only turns
        // the count to 2, the next one reports.
        stuck.stopBeating(4321);
        // The count is set to 1 by hand. The first check turns it to 2 without a report; the
        // second reports "cycleAlive=2." and the third reports "3.". The test waits for "4.".
        unsigned char &cycle = stuck.item()->cycleAlive;
        std::atomic_ref<unsigned char>(cycle).store(1);
        std::string prefix = "Stop line:4321,name:\"stuck\",tid=" + std::to_string((long)stuck.tid()) + ",cycleAlive=";
        monitor_startThread(m, -1);
        ASSERT_TRUE(eventually([&] { return std::atomic_ref<unsigned char>(cycle).load() >= 2; }));
        // A check that read 2 might already be past the second check, so absence of the report is
        // asserted only when the read value is exactly 2.
        if (std::atomic_ref<unsigned char>(cycle).load() == 2) {
            EXPECT_EQ(cap_.text().find(prefix + "2."), std::string::npos) << "reported at the first check";
        }
        // Three more checks at 0.3 s each fit easily in 10 s.
        ASSERT_TRUE(eventually([&] { return cap_.text().find(prefix + "4.") != std::string::npos; }, 10s));
        std::string log = kxtest::strip_colours(cap_.text());
        EXPECT_LT(log.find(prefix + "2."), log.find(prefix + "3."));
        // The first report carries "(0s)" right before the prefix. Order and prefix are matched on
        // the log with its colour sequences stripped.
        EXPECT_NE(log.find("(0s)" + prefix + "2."), std::string::npos);
        EXPECT_EQ(log.find("name:\"alive\""), std::string::npos);  // a beating thread is never reported
        EXPECT_EQ(log.find(prefix + "1."), std::string::npos);
        // Stopped inside the block, so that both Members unregister from a monitor that is no
        // longer checking.
        monitor_stopThread(m);
    }
    monitorItem_remove_and_delete(m, self);
    monitor_delete__OI(m);
}

TEST_F(MonitorTest, TimersFireInDueOrderAndStrictlyAfterTheirTime) {
    struct Fired {
        std::mutex mutex;
        std::vector<std::pair<int, double>> order;
    } fired;
    // Records the id carried in `b` and the time of firing. The lock is needed because the
    // callbacks run on the monitor thread while the test reads the list.
    auto cb = [](void *a, void *b) {
        auto *f = static_cast<Fired *>(a);
        std::lock_guard<std::mutex> lock(f->mutex);
        f->order.emplace_back(static_cast<int>(reinterpret_cast<intptr_t>(b)), kx_time_uptime_get());
    };
    double now = kx_time_uptime_get();
    struct Case {
        int id;
        double in;
    } cases[] = {{1, 0.20}, {2, 0.20}, {3, 0.10}, {4, 0.20}, {5, 0.30}};
    // Every timer is queued before the thread starts, so the first pass sees all five.
    for (const Case &c : cases)
        monitor_timer_add(m_, now + c.in, 0, cb, &fired, reinterpret_cast<void *>(static_cast<intptr_t>(c.id)));
    monitor_startThread(m_, -1);
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> lock(fired.mutex);
        return fired.order.size() == 5;
    }));
    std::vector<int> ids;
    for (auto &[id, at] : fired.order) {
        ids.push_back(id);
        for (const Case &c : cases) {
            if (c.id == id) {
                // Each timer must fire strictly after its due time, never at it.
                EXPECT_GT(at, now + c.in) << id;
            }
        }
    }
    EXPECT_EQ(ids, (std::vector<int>{3, 1, 2, 4, 5}));
    // A fired record is recycled by the next timer.
    monitor_stopThread(m_);
    // After firing, one record is kept in `spareTimer`. Adding the next timer must reuse it, and
    // since it is the only timer it sits at `start` in the list.
    monitor_timer *spare = m_->spareTimer;
    ASSERT_NE(spare, nullptr);
    // Due 100 s ahead so it never fires; thread_clean removes it because this thread added it.
    monitor_timer_add(m_, now + 100, 0, cb, &fired, nullptr);
    EXPECT_EQ(m_->pTimerList->array[m_->pTimerList->start], spare);
    monitor_timer_thread_clean(m_);
}

TEST_F(MonitorTest, ThreadCleanRemovesOnlyTheCallersTimersRunningThoseMarked) {
    std::vector<int> called;  // appended by the cleaning thread only
    auto cb = [](void *a, void *b) {
        static_cast<std::vector<int> *>(a)->push_back(static_cast<int>(reinterpret_cast<intptr_t>(b)));
    };
    // Nothing is due within the test, and the monitor thread is not started, so callbacks run only
    // through thread_clean.
    double later = kx_time_uptime_get() + 100;
    // Main's own timer, marked to run on clean.
    monitor_timer_add(m_, later, 1, cb, &called, reinterpret_cast<void *>(99));  // main's own
    std::thread other([&] {
        struct {
            unsigned char runOnClean;
            int id;
        } timers[] = {{1, 1}, {0, 2}, {1, 3}};
        for (auto &t : timers)
            monitor_timer_add(m_, later + t.id, t.runOnClean, cb, &called, reinterpret_cast<void *>(intptr_t{t.id}));
        // Cleans only this thread's three timers, calling 1 then 3, and leaves main's timer 99
        // queued.
        monitor_timer_thread_clean(m_);
    });
    other.join();
    EXPECT_EQ(called, (std::vector<int>{1, 3}));
    ASSERT_EQ(m_->pTimerList->count, 1u);
    // Main's clean runs 99 and empties the list.
    monitor_timer_thread_clean(m_);
    EXPECT_EQ(called, (std::vector<int>{1, 3, 99}));
    EXPECT_EQ(m_->pTimerList->count, 0u);
}

// The thread waits until its earliest timer is due or its next check, however long its cycles
// are: a timer that becomes the earliest while it waits fires near its own time, not at the
// end of that wait.
TEST(MonitorTimers, AnEarlierTimerAddedDuringTheWaitFiresAtItsTime) {
    struct Case {
        const char *what;
        double waitingFor;  // seconds to the timer already queued, 0: none
    } cases[] = {{"only the next check", 0}, {"a later timer", 30.0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Capture cap;
        unsigned char run = 1;
        // Both cycle values are 30 s, so without a due timer the thread waits about 30 s before
        // its next pass.
        monitor *m = monitor_new__IO("slow", pthread_self(), &run, nullptr, 0, 30.0f, 30.0f);
        monitorItem *self = monitorItem_new_and_add(m, "main", nullptr, nullptr, 0);
        ASSERT_NE(self, nullptr);
        std::atomic<double> firedAt{0};
        std::atomic<int> later{0};
        auto at = [](void *a, void *) { static_cast<std::atomic<double> *>(a)->store(kx_time_uptime_get()); };
        auto tally = [](void *a, void *) { ++*static_cast<std::atomic<int> *>(a); };
        // In the second case a timer 30 s away is already the earliest; `later` must stay 0.
        if (c.waitingFor > 0) monitor_timer_add(m, kx_time_uptime_get() + c.waitingFor, 0, tally, &later, nullptr);
        monitor_startThread(m, -1);
        // Registered, past its first pass (a check at once): it waits now.
        ASSERT_TRUE(eventually([&] {
            // The count is read under the monitor's mutex because the monitor thread registers its
            // own item concurrently. A count of 2 means main plus the monitor thread.
            pthread_mutex_lock(&m->mutex);
            uint32_t n = m->pThreadList->count;
            pthread_mutex_unlock(&m->mutex);
            return n == 2;
        }));
        // An extra 100 ms so that the thread is inside its long wait when the new timer arrives.
        std::this_thread::sleep_for(100ms);
        const double added = kx_time_uptime_get();
        monitor_timer_add(m, added + 0.05, 0, at, &firedAt, nullptr);
        ASSERT_TRUE(eventually([&] { return firedAt.load() > 0; }, 20s)) << "not fired";
        EXPECT_GT(firedAt.load(), added + 0.05);
        // Firing within 5 s, far below the 30 s wait, shows that the wait was cut short.
        EXPECT_LT(firedAt.load() - added, 5.0) << "fired at the end of the wait, not at its time";
        EXPECT_EQ(later.load(), 0);
        monitor_stopThread(m);
        monitorItem_remove_and_delete(m, self);
        monitor_delete__OI(m);
    }
}

TEST_F(MonitorTest, RegistrationWaitsForItsParent) {
    std::atomic<pthread_t> parentTid{0};
    std::promise<void> go;
    // The parent records its tid at once but registers only after `go` is set, so the child first
    // looks up a parent that is not registered yet.
    std::thread parent([&, ready = go.get_future()]() mutable {
        parentTid = pthread_self();
        ready.wait();
        monitorItem *item = monitorItem_new_and_add(m_, "parent", nullptr, nullptr, 0);
        std::this_thread::sleep_for(50ms);
        monitorItem_remove_and_delete(m_, item);  // after its child has left
    });
    ASSERT_TRUE(eventually([&] { return parentTid.load() != 0; }));
    std::atomic<bool> added{false};
    std::thread child([&] {
        // Registration blocks until the parent item exists. Meanwhile it logs a timeout and keeps
        // waiting, so `added` is still false when that message appears.
        monitorItem *item = monitorItem_new_and_add(m_, "kid", nullptr, nullptr, parentTid.load());
        added = item != nullptr;
        // Mask 0x3 lists the parent before its child.
        std::string t = tree(m_, 0x3);
        EXPECT_NE(t.find("<name>parent</name>"), std::string::npos);
        EXPECT_LT(t.find("<name>parent</name>"), t.find("<name>kid</name>"));
        monitorItem_remove_and_delete(m_, item);
    });
    ASSERT_TRUE(eventually([&] { return cap_.text().find("Find the parentAddress timeout,parentTid=") !=
                                        std::string::npos; }, 10s));
    EXPECT_FALSE(added.load());
    go.set_value();
    child.join();
    parent.join();
    EXPECT_TRUE(added.load());
    // Both threads have left again, so only main remains.
    EXPECT_EQ(m_->pThreadList->count, 1u);  // main only
}

TEST_F(MonitorTest, RemovalWaitsForChildren) {
    Member kid(m_, "kid", pthread_self());
    ASSERT_TRUE(eventually([&] { return kid.registered(); }));
    // Removing main blocks while its child is registered, so it runs on another thread.
    auto removed = std::async(std::launch::async, [&] { return monitorItem_remove__IO(m_, self_); });
    // The removal reports at once that it waits, and keeps waiting while the child is there.
    EXPECT_TRUE(eventually([&] {
        return cap_.text().find("Wait child thread exit timeout,tid=" + std::to_string((long)pthread_self())) !=
               std::string::npos;
    }));
    EXPECT_EQ(removed.wait_for(100ms), std::future_status::timeout);
    // The waiting message also lists the children in `childString`.
    EXPECT_NE(cap_.text().find("childString=\""), std::string::npos);
    kid.leave();
    ASSERT_EQ(removed.wait_for(20s), std::future_status::ready);
    // A completed removal returns 1.
    EXPECT_EQ(removed.get(), 1);
    EXPECT_TRUE(kid.left());
    // Main has left the list, but its record still exists. It is deleted here and `self_` is
    // cleared so that TearDown skips it.
    EXPECT_EQ(m_->pThreadList->count, 0u);
    EXPECT_EQ(count_of(tree(m_, 0xFFFFFFFF), "<thread>"), 0u);
    monitorItem_delete__IO(self_);
    self_ = nullptr;
}

// A parent that stops waiting for its children leaves the tree only with the last of them.
TEST_F(MonitorTest, AbandonedChildWaitKeepsTheTreeWhole) {
    Member kid(m_, "kid", pthread_self());
    ASSERT_TRUE(eventually([&] { return kid.registered(); }));
    // A predicate that returns false stops the wait at once. Main leaves the thread list but stays
    // in the tree as the kid's parent: two threads shown, main first.
    EXPECT_EQ(kx::monitorItemRemoveWhile(m_, self_, [] { return false; }), 1);
    EXPECT_EQ(m_->pThreadList->count, 1u);  // the kid only
    std::string t = tree(m_, 0x3);
    EXPECT_EQ(count_of(t, "<thread>"), 2u);
    EXPECT_LT(t.find("<name>main</name>"), t.find("<name>kid</name>"));
    kid.leave();
    ASSERT_TRUE(eventually([&] { return kid.left(); }));
    EXPECT_EQ(m_->pThreadList->count, 0u);
    // Once the last child leaves, the abandoned parent leaves the tree as well.
    EXPECT_EQ(count_of(tree(m_, 0x3), "<thread>"), 0u);
    monitorItem_delete__IO(self_);
    self_ = nullptr;
}

TEST_F(MonitorTest, DuplicateRegistrationLeavesNothingHalfAdded) {
    std::string before = tree(m_, 0x3);
    // The main thread is already registered, so a second item for the same thread is refused with
    // null.
    EXPECT_EQ(monitorItem_new_and_add(m_, "again", nullptr, nullptr, 0), nullptr);
    // A record that add__OI refuses (return 0) stays with the caller, who deletes it.
    monitorItem *copy = monitorItem_new__IO("again", nullptr);
    EXPECT_EQ(monitorItem_add__OI(m_, copy, 0), 0);
    EXPECT_EQ(monitorItem_add__OI(m_, self_, 0), 0);  // the same record twice
    monitorItem_delete__IO(copy);
    EXPECT_EQ(m_->pThreadList->count, 1u);
    EXPECT_EQ(tree(m_, 0x3), before);
    // Each of the three refusals logs the message once.
    EXPECT_EQ(count_of(cap_.text(), "Add item is allready exist in pThreadList,tid="), 3u);
}

TEST_F(MonitorTest, TreeTextUnderMasks) {
    Member kid(m_, "kid", pthread_self());
    ASSERT_TRUE(eventually([&] { return kid.registered(); }));
    // Under the full mask every element is present, including the "commet" attributes.
    std::string full = tree(m_, 0xFFFFFFFF);
    EXPECT_NE(full.find("commet=\"totall thread count\""), std::string::npos);
    EXPECT_NE(full.find("<pid>" + std::to_string(getpid()) + "</pid>"), std::string::npos);
    EXPECT_NE(full.find("<tid>" + std::to_string((long)kid.tid()) + "</tid>"), std::string::npos);
    EXPECT_EQ(count_of(full, "<thread>"), 2u);
    EXPECT_NE(full.find("\n    <process>"), std::string::npos);  // indentation 4
    // Checks that the text is well-formed XML, but only where xmllint is installed. Its input
    // comes from a temporary file that is removed afterwards.
    if (access("/usr/bin/xmllint", X_OK) == 0) {
        char path[] = "/tmp/kxtreeXXXXXX";
        int fd = mkstemp(path);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, full.data(), full.size()), (ssize_t)full.size());
        close(fd);
        std::string cmd = std::string("/usr/bin/xmllint --noout - <") + path;
        EXPECT_EQ(system(cmd.c_str()), 0) << full;
        unlink(path);
    }
    using Names = std::multiset<std::string>;
    // The base set has the process elements plus, for each of the two threads (main and kid), a
    // thread with its name and child.
    const Names kept = {"root", "process", "pid", "threadCount", "registeredThreadCount", "thread", "name",
                        "child", "thread", "name", "child"};
    auto plus = [&](std::initializer_list<const char *> extra) {
        Names n = kept;
        for (const char *e : extra) n.insert(e);
        return n;
    };
    struct Case {
        uint32_t mask;
        Names expected;
    } cases[] = {
        {0x3, kept},
        {0x2, kept},
        {0x13, plus({"tid", "tid"})},
        {0x123, plus({"utime", "registeredUtime", "utime", "utime"})},
        {0x4042, plus({"fdCount", "registeredFdCount", "fdCount", "fdCount"})},
        {0x8002, plus({"fdDetail", "fdDetail", "fdDetail"})},
    };
    for (const Case &c : cases) {
        std::string text = tree(m_, c.mask);
        EXPECT_EQ(element_names(text), c.expected) << std::hex << c.mask << "\n" << text;
        // Bit 0x1 decides only whether "commet=" attributes appear; it adds no elements.
        EXPECT_EQ(text.find("commet=") != std::string::npos, (c.mask & 1) != 0) << std::hex << c.mask;
    }
}

TEST_F(MonitorTest, StatisticsOfAThreadWithParenthesesInItsName) {
    // A thread name with spaces and unbalanced parentheses. Reading the thread's statistics must
    // still work, so no "Read the file" error may be logged.
    Member busy(m_, "busy", pthread_self(), std::string("a) b (c"));
    ASSERT_TRUE(eventually([&] { return busy.registered(); }));
    monitor_startThread(m_, -1);
    busy.spin();  // 300 ms on the CPU
    ASSERT_TRUE(eventually([&] {
        // With this mask, a cpuTime element follows the busy thread's name; the loop polls until
        // the spin shows as a value above 0.
        std::string t = tree(m_, 0x1 | 0x2 | 0x20 | 0x80);
        std::smatch mm;
        std::regex re("<name>busy</name>\\s*<cpuTime[^>]*>([0-9]+)</cpuTime>");
        return std::regex_search(t, mm, re) && std::stol(mm[1]) > 0;
    }));
    EXPECT_EQ(cap_.text().find("Read the file"), std::string::npos);
    monitor_stopThread(m_);
    // After the stop, the process totals include the CPU time used.
    EXPECT_GT(m_->process.utime + m_->process.stime, 0u);
}

TEST_F(MonitorTest, StartTwiceIsRefused) {
    monitor_startThread(m_, -1);
    pthread_t tid = m_->tid;
    EXPECT_NE(tid, 0u);
    monitor_startThread(m_, -1);
    // A second start is refused: the tid is unchanged and the refusal is logged with runStatus=1
    // and the init parameters.
    EXPECT_EQ(m_->tid, tid);
    std::string log = kxtest::strip_colours(cap_.text());
    EXPECT_NE(log.find("The thread is allready running(runStatus=1,tid=" + std::to_string((long)tid) +
                       "),Init Parameter:\n  threadName:\"mon\"\n  pMonitor="),
              std::string::npos)
        << log;
    monitor_stopThread(m_);
    // Stopping resets `tid` to 0.
    EXPECT_EQ(m_->tid, 0u);
    log = kxtest::strip_colours(cap_.text());
    EXPECT_NE(log.find("--Start.\n"), std::string::npos);
    EXPECT_NE(log.find("--Stop successfully.\n"), std::string::npos);
    EXPECT_EQ(m_->pThreadList->count, 1u);  // the monitor's own item is gone again
}

TEST(MonitorParent, WaitForTheParentItemEndsWithTheStop) {
    Capture cap;
    // The parent (this thread) never registers.
    monitor *m = monitor_new__IO("lost", pthread_self(), nullptr, nullptr, 0, 0.05f, 0.01f);
    monitor_startThread(m, -1);
    ASSERT_TRUE(eventually([&] {
        return cap.text().find("Wait parent thread add monitor item timeout,tid=") != std::string::npos;
    }, 10s));
    EXPECT_NE(cap.text().find("threadName=\"lost\",parentTid=" + std::to_string((long)pthread_self()) + "."),
              std::string::npos);
    // Bounded to 20 s: the stop must end that wait instead of hanging.
    auto stopped = std::async(std::launch::async, [&] { monitor_stopThread(m); });
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
    // The monitor thread never got its item in, so the list is empty.
    EXPECT_EQ(m->pThreadList->count, 0u);
    EXPECT_EQ(m->tid, 0u);
    monitor_delete__OI(m);
}

TEST(MonitorFeedDog, FileIsRewrittenAndOnlyARegularFileIsRemoved) {
    char dir[] = "/tmp/kxdogXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // The expected file is <dir>/<short program name>(<pid>), the same string that `feedDogFile`
    // must hold.
    std::string path = std::string(dir) + "/" + program_invocation_short_name + "(" + std::to_string(getpid()) + ")";
    // The second pass puts a directory at that path to check that only a regular file is removed.
    for (bool blockedByDirectory : {false, true}) {
        Capture cap;
        if (blockedByDirectory) {
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        }
        monitor *m = monitor_new__IO("dog", pthread_self(), nullptr, dir, 0, 0.05f, 0.01f);
        ASSERT_STREQ(m->feedDogFile, path.c_str());
        monitorItem *self = monitorItem_new_and_add(m, "main", nullptr, nullptr, 0);
        // Marking main alive lets the monitor write "1" into the file.
        std::atomic_ref<unsigned char>(self->cycleAlive).store(1);
        monitor_startThread(m, -1);
        struct stat st;
        if (!blockedByDirectory) {
            ASSERT_TRUE(eventually([&] {
                std::ifstream in(path);
                std::string s;
                return std::getline(in, s) && s == "1";
            }));
        } else {
            // With the directory in the way, the log shows the "MinGW not support!!!" message as
            // it stands.
            ASSERT_TRUE(eventually([&] { return cap.text().find("MinGW not support!!!") != std::string::npos; }));
        }
        monitor_stopThread(m);
        // After the stop, a regular file is gone but the directory is left; it is removed below
        // with the temporary folder.
        EXPECT_EQ(stat(path.c_str(), &st) == 0, blockedByDirectory);
        if (blockedByDirectory) {
            EXPECT_TRUE(S_ISDIR(st.st_mode));
        }
        monitorItem_remove_and_delete(m, self);
        monitor_delete__OI(m);
    }
    rmdir(path.c_str());
    rmdir(dir);
}

TEST(MonitorInCaller, LoopRunsInTheStartingThreadUntilTheRunByteChanges) {
    Capture cap;
    unsigned char run = 1;
    // Parent tid 0 and a run byte: startThread will run the loop in the caller's thread.
    monitor *m = monitor_new__IO("inline", 0, &run, nullptr, 0, 0.05f, 0.01f);
    std::atomic<bool> returned{false};
    std::atomic<int> fired{0};
    std::thread owner([&] {
        monitorItem *self = monitorItem_new_and_add(m, "owner", nullptr, nullptr, 0);
        monitor_timer_add(
            m, kx_time_uptime_get() + 0.02, 0, [](void *a, void *) { ++*static_cast<std::atomic<int> *>(a); }, &fired,
            nullptr);
        // Does not return until `run` is cleared; the timer added just before fires from this
        // loop.
        monitor_startThread(m, -1);  // runs the loop here
        returned = true;
        // The loop's exit leaves the owner's own item registered.
        EXPECT_EQ(m->pThreadList->count, 1u);  // its item stays with it
        monitorItem_remove_and_delete(m, self);
    });
    ASSERT_TRUE(eventually([&] { return fired.load() == 1; }));
    EXPECT_FALSE(returned.load());
    // The store goes through atomic_ref because the owner's loop reads the byte concurrently.
    std::atomic_ref<unsigned char>(run).store(0);
    owner.join();
    EXPECT_TRUE(returned.load());
    std::string log = kxtest::strip_colours(cap.text());
    EXPECT_NE(log.find("Thread:\"inline\" exit,runStatus="), std::string::npos);
    // The loop's exit line comes before "--Start successfully.", which is logged only once
    // startThread returns.
    EXPECT_LT(log.find("Thread:\"inline\" exit"), log.find("--Start successfully."));
    monitor_delete__OI(m);
}

}  // namespace
