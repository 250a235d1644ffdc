// socketPool: one service thread driving many framed TCP connections (kx/socketpool.h).
//
// Every connection is registered once, edge-triggered for input, output and peer hang-up,
// and stays so while it is open: a queued string is written at once when the item is woken
// through the write list, and later from the writable edge after the socket buffer filled.
// Queued strings go out in gathered writes, many per call.
//
// A TLS item runs its bytes through a session of sys/tls.hpp on the same thread: ciphertext
// read from the socket is fed to it and its plaintext goes to the framer as plain bytes
// would; queued strings are gathered into records of up to 16 KiB and encrypted a bounded
// run at a time, as far as the socket takes the ciphertext.
#include "serve/pool.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <new>
#include <type_traits>
#include <vector>

#include "core/bounded_queue.hpp"
#include "core/log.hpp"
#include "core/mailbox.hpp"
#include "core/poller.hpp"
#include "core/service.hpp"
#include "core/string_internal.hpp"
#include "kx/objectlist.h"
#include "kx/string.h"
#include "kx/time.h"
#include "serve/framer.hpp"
#include "sys/socket.hpp"
#include "sys/tls.hpp"

#define IP4(it) (unsigned char)((it)->ipv4 & 0xFF), (unsigned char)(((it)->ipv4 >> 8) & 0xFF), \
                (unsigned char)(((it)->ipv4 >> 16) & 0xFF), (unsigned char)((it)->ipv4 >> 24), (it)->port
#define SERVER "\"%hhu.%hhu.%hhu.%hhu:%hu\""
#define THREAD_LOGE(fmt, ...) KX_LOG_ERROR_AT(5, __LINE__, "socketPool_private_thread", fmt __VA_OPT__(, ) __VA_ARGS__)
#define THREAD_LOGI(fmt, ...) KX_LOG_INFO_AT(5, __LINE__, "socketPool_private_thread", fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr double kTickPeriod = 5.0;
constexpr double kIdleWait = 4.0;
constexpr int kMaxGather = 256;  // strings per gathered write
constexpr uint32_t kEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
constexpr double kMessageDeadline = 10.0;
// Messages that may wait on an item's receive list before the pool stops reading it, when
// the pool's own figure is 0.
constexpr uint32_t kDefaultReceived = 64;
constexpr double kHandshakeDeadline = 10.0;
// TLS sending: small strings are gathered into records of this much plaintext, and one
// round encrypts at most kEncryptAhead before its ciphertext has gone to the socket, which
// bounds what a connection holds for a peer that reads slowly.
constexpr size_t kRecordPlain = 16 * 1024;
constexpr size_t kEncryptAhead = 64 * 1024;

// Kinds of the pool's own mailbox.
enum PoolEvent : uint32_t {
    kQueued = 1,  // the item's send list went from empty to not empty
    kResume = 2,  // the item's owner took the messages that stopped its reading
};

kx::pool::Limits default_limits() { return kx::pool::Limits(); }

// A TLS item's session and the ciphertext its socket has not taken yet.
struct TlsLink {
    TlsLink(std::shared_ptr<kx::tls::Context> c, double now)
        : context(std::move(c)), session(*context, std::string()), started(now) {}
    std::shared_ptr<kx::tls::Context> context;  // outlives the session
    kx::tls::Session session;
    std::string out;  // ciphertext from outStart on, written before anything else
    size_t outStart = 0;
    double started;     // uptime of useTls: the handshake deadline counts from it
    bool open = false;  // the handshake completed (the session may have ended since)
    std::string version;
};

// What each queued string of an item came at and what is left of it (the string being sent
// first). Changed under the send list's lock; its totals and the oldest time are mirrored in
// atomics that the live fan-out reads for every client and frame without that lock (each
// figure on its own). The queue itself is made at the first string and given back at a tick
// when it is empty and took nothing since the tick before: an idle connection holds none.
class SendBacklog {
public:
    void push(double at, uint64_t bytes) {
        if (!queue_) queue_ = std::make_unique<kx::BoundedQueue<double>>(SIZE_MAX, UINT64_MAX);
        if (queue_->empty()) oldest_.store(at, std::memory_order_relaxed);
        queue_->push(at, bytes);
        ++pushes_;
        publish();
    }
    void pop() {
        if (empty()) return;
        queue_->pop();
        oldest_.store(queue_->empty() ? 0.0 : queue_->front(), std::memory_order_relaxed);
        publish();
    }
    // The front string went out in part.
    void consume(uint64_t bytes) {
        if (empty()) return;
        queue_->consume(bytes);
        publish();
    }
    bool empty() const { return !queue_ || queue_->empty(); }
    size_t size() const { return queue_ ? queue_->size() : 0; }
    uint64_t bytes() const { return queue_ ? queue_->bytes() : 0; }
    // Gives the queue back when it is empty and took nothing since the last call.
    void shed() {
        if (pushes_ == 0 && queue_ && queue_->empty()) queue_.reset();
        pushes_ = 0;
    }
    // Without the lock.
    uint64_t bytesNow() const { return bytes_.load(std::memory_order_relaxed); }
    uint32_t sizeNow() const { return size_.load(std::memory_order_relaxed); }
    double oldestNow() const { return oldest_.load(std::memory_order_relaxed); }

private:
    void publish() {
        bytes_.store(queue_->bytes(), std::memory_order_relaxed);
        size_.store(static_cast<uint32_t>(std::min<size_t>(queue_->size(), UINT32_MAX)), std::memory_order_relaxed);
    }
    std::unique_ptr<kx::BoundedQueue<double>> queue_;
    uint32_t pushes_ = 0;
    std::atomic<uint64_t> bytes_{0};
    std::atomic<uint32_t> size_{0};
    std::atomic<double> oldest_{0.0};  // 0 while empty
};

// The pool's private state of an item.
struct ItemImpl {
    std::unique_ptr<kx::pool::HttpFramer> http;
    std::unique_ptr<kx::pool::StandardFramer> standard;
    std::unique_ptr<TlsLink> tls;  // null for a plain item
    bool registered = false;
    double attemptStart = 0;  // uptime at which the pending connect began
    bool blocked = false;     // the last write stopped at a full socket buffer
    bool readAgain = false;   // listed for another read in the next pass (budget used up)
    double messageStart = 0;  // uptime of the first byte of the message being received, 0 none
    std::atomic<bool> paused{false};  // not read while the owner leaves its messages untaken
    // Under the send list's lock: what each queued string came at and what is left of it
    // (the string being sent first), and the drain mark.
    SendBacklog backlog;
    uint64_t drainBytes = 0;
    uint32_t drainStrings = 0;
    bool aboveMark = false;
};

ItemImpl &impl(socketPool_item *it) { return *static_cast<ItemImpl *>(it->impl); }

socketPool *poolOf(socketPool_item *it) {
    return std::atomic_ref<socketPool *>(it->pool).load(std::memory_order_acquire);
}
void setPool(socketPool_item *it, socketPool *p) {
    std::atomic_ref<socketPool *>(it->pool).store(p, std::memory_order_release);
}
double connectTimeOf(const socketPool_item *it) {
    return std::atomic_ref<double>(const_cast<double &>(it->connectTime)).load(std::memory_order_relaxed);
}
void setConnectTime(socketPool_item *it, double t) {
    std::atomic_ref<double>(it->connectTime).store(t, std::memory_order_relaxed);
}
unsigned char modeOf(socketPool_item *it) {
    return std::atomic_ref<unsigned char>(it->mode).load(std::memory_order_relaxed);
}

struct ListLock {
    explicit ListLock(kx_ObjectList *l) : m(&l->mutex) { pthread_mutex_lock(m); }
    ~ListLock() { pthread_mutex_unlock(m); }
    pthread_mutex_t *m;
};

kx_String *list_at(kx_ObjectList *l, uint32_t i) { return static_cast<kx_String *>(l->array[l->start + i]); }

void delete_string(void *s) { kx_String_delete__OI(static_cast<kx_String *>(s)); }

// The queue reached its drain mark (held under the send list's lock).
bool atMark(const ItemImpl &m) {
    return (m.drainBytes != 0 && m.backlog.bytes() >= m.drainBytes) ||
           (m.drainStrings != 0 && m.backlog.size() >= m.drainStrings);
}
bool belowHalfMark(const ItemImpl &m) {
    return m.backlog.bytes() <= m.drainBytes / 2 && m.backlog.size() <= m.drainStrings / 2;
}

// Printable preview of received bytes for the log records.
std::string preview(const char *data, size_t size) {
    std::string out;
    size_t n = size < 64 ? size : 64;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        out += (c >= 0x20 && c < 0x7F && c != '"') ? static_cast<char>(c) : '.';
    }
    return out;
}

// Whether a message has begun and not ended.
bool inMessage(const kx::pool::HttpFramer &f) { return f.buffered() > 0; }
bool inMessage(const kx::pool::StandardFramer &f) { return f.offset() > 0; }

// Length decision through a caller's function (standard framing with a custom head).
int callers_length(void *context, const uint8_t *head, size_t headLength, kx_String **message) {
    auto *it = static_cast<socketPool_item *>(context);
    memcpy(it->head, head, headLength);
    it->receivingString = nullptr;
    int rv = it->getRecvLength ? it->getRecvLength(it) : -1;
    *message = it->receivingString;
    it->receivingString = nullptr;  // the framer holds it from here
    if (rv != 1 && *message != nullptr) {
        kx_String_delete__OI(*message);
        *message = nullptr;
    }
    return rv;
}

}  // namespace

struct socketPool final : public kx::ServiceThread {
    socketPool(const char *name, monitor *m, pthread_t parent, unsigned char *run, double keep, uint32_t maxCount,
               double connectTimeoutSeconds)
        : ServiceThread(options(name, m, parent, run)),
          keepTime(keep),
          recvListMaxCount(maxCount),
          connectTimeout(connectTimeoutSeconds) {}
    ~socketPool() override { stop(); }

    static Options options(const char *name, monitor *m, pthread_t parent, unsigned char *run) {
        return Options::of(name, m, parent, run, kIdleWait,
                           {"socketPool_new__IO", "socketPool_startThread", "socketPool_stopThread",
                            "socketPool_private_thread", "socketPool_add_item__OI_2"});
    }

    const double keepTime;
    const uint32_t recvListMaxCount;
    const double connectTimeout;
    std::atomic<double> tickPeriod{kTickPeriod};
    std::atomic<uint64_t> ticks{0};
    std::atomic<double> writeDelay{0.0};
    kx::pool::Limits limits = default_limits();
    std::atomic<uint64_t> sentBytesTotal{0}, recvBytesTotal{0};
    std::atomic<double> messageDeadline{kMessageDeadline};
    std::atomic<double> handshakeDeadline{kHandshakeDeadline};
    std::atomic<uint64_t> readPauses{0}, deadlineCloses{0}, tlsFailures{0}, handshakeTimeouts{0};

    // Every listed item, in pointer order: changed only by onCommand (service mutex).
    std::vector<socketPool_item *> items;
    // Senders and owners hand this thread PoolEvent kinds (the item as source) through the
    // service's mailbox. The owner's mailbox (OwnerEvent kinds); set before the thread starts.
    kx::Mailbox *owner = nullptr;
    void tellOwner(socketPool_item *it, uint32_t kind) {
        if (owner != nullptr) owner->post(it, kind);
    }

protected:
    int onCommand(int command, void *p, Worker *w) override;
    void onThreadStart(Worker &w) override;
    double onTick(Worker &w, double now) override;
    void onEvent(Worker &w, uint32_t events, void *data) override;
    void onWake(Worker &w) override;
    void onThreadExit(Worker &w) override;
    std::string parameterText() const override;

private:
    void connect(socketPool_item *it, double now);
    void connected(socketPool_item *it, double now, uint32_t events, bool logged);
    bool watch(socketPool_item *it);
    void unwatch(socketPool_item *it);
    void closeItem(socketPool_item *it);
    void receive(socketPool_item *it, double now);
    template <typename Framer, typename Report>
    void readInto(socketPool_item *it, double now, Framer &f, Report report);
    template <typename Framer, typename Report>
    bool frame(socketPool_item *it, double now, Framer &f, size_t n, kx::pool::Messages &messages, Report &report);
    template <typename Framer, typename Report>
    void readTlsInto(socketPool_item *it, double now, Framer &f, Report report);
    bool deliver(socketPool_item *it, kx::pool::Messages &messages);
    void readPending(double now);
    void flush(socketPool_item *it);
    int retire(socketPool_item *it, kx_String *const *strings, int count, size_t taken);
    void account(socketPool_item *it, size_t n, double now, bool sent);
    // TLS items.
    enum Written { kAllWritten, kPartlyWritten, kWriteFailed };
    Written writeOut(socketPool_item *it, double now);
    void sendOnce(socketPool_item *it);
    void flushTls(socketPool_item *it);
    bool encrypt(socketPool_item *it);
    void failTls(socketPool_item *it);

    Worker *worker_ = nullptr;  // set while the thread runs
    double nextTick_ = 0;
    std::vector<socketPool_item *> readAgain_;  // items with bytes left past their read budget
    std::vector<uint8_t> tlsInput_;  // ciphertext read from one TLS item, kReadBudget bytes
    std::string tlsPlain_;           // small strings gathered into one record
    // Items woken for writing while a write delay is set, each with the time it is written at
    // (in order of those times); this thread's own.
    struct DueWrite {
        socketPool_item *item;
        double at;
    };
    std::vector<DueWrite> due_;
    void flushDue(double now);
};

// ---- commands ----

int socketPool::onCommand(int command, void *p, Worker *w) {
    auto *it = static_cast<socketPool_item *>(p);
    if (command == kx::kCommandAdd) {
        auto pos = std::lower_bound(items.begin(), items.end(), it);
        if (pos != items.end() && *pos == it) {
            KX_LOG_ERROR_AT(5, __LINE__, "socketPool_add_item__OI_2", "Add item has exist,server:" SERVER ".", IP4(it));
            return 0;
        }
        items.insert(pos, it);
        {
            ListLock lock(it->sendList);
            setPool(it, this);
        }
        if (w == nullptr) return 1;  // the thread registers it when it starts
        double now = kx_time_uptime_get();
        double t = connectTimeOf(it);
        if (t > 0) {
            if (watch(it)) flush(it);
            // Plaintext a TLS item decrypted before it was removed raises no socket edge.
            ItemImpl &m = impl(it);
            if (m.tls != nullptr && m.tls->session.pendingPlain() > 0 && connectTimeOf(it) > 0 && !m.readAgain) {
                m.readAgain = true;
                readAgain_.push_back(it);
            }
        } else if (t == 0) {
            unsigned char m = modeOf(it);
            if (m == SOCKETPOOL_MODE_RECONNECT) std::atomic_ref<unsigned char>(it->mode).store(0);
            if (m == SOCKETPOOL_MODE_CONNECT || m == SOCKETPOOL_MODE_RECONNECT) connect(it, now);
        }
        return 1;
    }
    if (command == kx::kCommandRemove) {
        auto pos = std::lower_bound(items.begin(), items.end(), it);
        if (pos == items.end() || *pos != it) {
            KX_LOG_ERROR_AT(5, __LINE__, "socketPool_remove_item__IO_2", "Remove item not exist,server:" SERVER ".",
                            IP4(it));
            return 0;
        }
        double t = connectTimeOf(it);
        if (t < 0) {
            closeItem(it);  // an attempt is abandoned
        } else if (t > 0 && w != nullptr) {
            // The connection stays open and the item's; a partly written string stays the
            // item's with its offset, so a later add continues the byte stream.
            unwatch(it);
            if (it->headLength == 0) impl(it).http->reset();
            else impl(it).standard->reset();
            it->recvOffset = 0;
        }
        impl(it).paused.store(false);
        impl(it).messageStart = 0;
        // Without a worker in its loop no readiness set holds the item any more (a leaving
        // worker's set goes with it).
        if (w == nullptr) impl(it).registered = false;
        else w->forget(it);
        items.erase(pos);
        due_.erase(std::remove_if(due_.begin(), due_.end(), [it](const DueWrite &d) { return d.item == it; }),
                   due_.end());
        if (impl(it).readAgain) {
            readAgain_.erase(std::remove(readAgain_.begin(), readAgain_.end(), it), readAgain_.end());
            impl(it).readAgain = false;
        }
        {
            ListLock lock(it->sendList);
            setPool(it, nullptr);
        }
        // No sender posts for it from here on (it has no pool): what waits is dropped.
        mailbox().forget(it);
        if (owner != nullptr) owner->forget(it);
        return 1;
    }
    return -1;
}


// ---- thread hooks ----

void socketPool::onThreadStart(Worker &w) {
    nextTick_ = 0;
    due_.clear();
    readAgain_.clear();
    {
        std::vector<kx::Event> before;
        mailbox().take(before);  // their items are written at the first writable edge (below)
    }
    std::lock_guard<std::mutex> lock(mutex());  // callers apply commands themselves until the loop runs
    worker_ = &w;
    for (socketPool_item *it : items) {
        impl(it).registered = false;
        impl(it).readAgain = false;
        impl(it).paused.store(false);  // registering reports what waits in the socket
        // Strings queued before the start lost their wake-up with the events above: the first
        // writable edge writes them, also under a write delay.
        impl(it).blocked = true;
        if (connectTimeOf(it) > 0) watch(it);
    }
}

void socketPool::onThreadExit(Worker &) {
    for (socketPool_item *it : items) {
        if (connectTimeOf(it) != 0) closeItem(it);
        if (it->sendingString != nullptr) {
            kx_ObjectList_insert_head_pthreadSafety(it->sendList, it->sendingString);
            it->sendingString = nullptr;
        }
        it->sendOffset = 0;
        impl(it).registered = false;
        impl(it).readAgain = false;
    }
    due_.clear();
    readAgain_.clear();
    worker_ = nullptr;
}

std::string socketPool::parameterText() const {
    char text[512];
    snprintf(text, sizeof text,
             "threadName:\"%s\"\n  pMonitor=%#lx\n  parentTid=%ld\n  externRunStatus=%#lx\n  socketList=%#lx\n"
             "  socketListWrite=%#lx\n  pipe=%d-%d\n  keepTime=%lf\n  recvListMaxCount=%u\n  connectTimeout=%lf\n",
             name().c_str(), (unsigned long)(uintptr_t)pMonitor(), (long)parentTid(),
             (unsigned long)(uintptr_t)externRunStatus(), (unsigned long)(uintptr_t)&items,
             (unsigned long)(uintptr_t)&mailbox(), wakeReadFd(0), wakeWriteFd(0), keepTime, recvListMaxCount, connectTimeout);
    return text;
}

double socketPool::onTick(Worker &, double now) {
    readPending(now);
    const double period = tickPeriod.load();
    if (now >= nextTick_) {
        nextTick_ = now + period;
        ticks.fetch_add(1, std::memory_order_relaxed);
        // Commands change the list only on this thread while it runs: no lock needed here
        // (and none may be taken: a caller holds the mutex until this thread takes its command).
        const std::vector<socketPool_item *> snapshot = items;
        for (socketPool_item *it : snapshot) {
            {
                ListLock lock(it->sendList);
                impl(it).backlog.shed();
            }
            double t = connectTimeOf(it);
            unsigned char m = modeOf(it);
            if (t > 0 && !impl(it).registered && watch(it)) flush(it);  // added while the thread was starting
            t = connectTimeOf(it);
            if (t > 0) {
                if (m == SOCKETPOOL_MODE_CONNECT || m == SOCKETPOOL_MODE_GIVEN) {
                    double idle = now - it->lastActiveTime;
                    const double deadline = messageDeadline.load(std::memory_order_relaxed);
                    const double started = impl(it).messageStart;
                    const TlsLink *tls = impl(it).tls.get();
                    const double handshake = handshakeDeadline.load(std::memory_order_relaxed);
                    if (tls != nullptr && !tls->open && handshake > 0 && now - tls->started > handshake) {
                        THREAD_LOGE("TLS handshake with the sock(=%d) of the server:" SERVER " took too long(%lf/%lf).",
                                    it->sock, IP4(it), now - tls->started, handshake);
                        handshakeTimeouts.fetch_add(1, std::memory_order_relaxed);
                        closeItem(it);
                    } else if (deadline > 0 && started > 0 && it->headLength == 0 && now - started > deadline) {
                        THREAD_LOGE("Recv a message(%u bytes so far) from the sock(=%d) of the server:" SERVER
                                    " took too long(%lf/%lf).",
                                    it->recvOffset, it->sock, IP4(it), now - started, deadline);
                        deadlineCloses.fetch_add(1, std::memory_order_relaxed);
                        closeItem(it);
                    } else if (idle > keepTime) {
                        unsigned long queued;
                        {
                            ListLock lock(it->sendList);
                            queued = it->sendList->count;
                        }
                        THREAD_LOGE("No recv or send data timeout(%lf/%lf) from the sock(=%d) of the server:" SERVER
                                    ",sendCount=%lu.",
                                    idle, keepTime, it->sock, IP4(it), queued);
                        closeItem(it);
                    }
                } else {
                    closeItem(it);
                    if (m == SOCKETPOOL_MODE_RECONNECT) {
                        std::atomic_ref<unsigned char>(it->mode).store(0);
                        connect(it, now);
                    }
                }
            } else if (t < 0) {
                // A connect begun shortly before this tick gets a whole period.
                if (now - impl(it).attemptStart >= period) {
                    THREAD_LOGI("Try connect the server:" SERVER " timeout,sock=%d.", IP4(it), it->sock);
                    closeItem(it);
                    if (m == SOCKETPOOL_MODE_CONNECT) connect(it, now);
                }
            } else if (m == SOCKETPOOL_MODE_RECONNECT) {
                std::atomic_ref<unsigned char>(it->mode).store(0);
                connect(it, now);
            } else if (m == SOCKETPOOL_MODE_CONNECT) {
                connect(it, now);
            }
        }
    }
    const double end = kx_time_uptime_get();
    flushDue(end);
    double left = nextTick_ - end;
    if (!due_.empty()) left = std::min(left, due_.front().at - end);
    if (!readAgain_.empty()) left = 0;
    if (left < 0) left = 0;
    return left < kIdleWait ? left : kIdleWait;
}

void socketPool::onWake(Worker &w) {
    const double delay = writeDelay.load(std::memory_order_relaxed);
    const double now = kx_time_uptime_get();
    for (const kx::Event &e : w.mail()) {
        if (e.kind != kQueued && e.kind != kResume) continue;
        auto *it = static_cast<socketPool_item *>(e.source);
        // Removing an item drops its events, so every one is still listed here.
        if (poolOf(it) != this || connectTimeOf(it) <= 0) continue;
        if (e.kind == kResume) {
            ItemImpl &m = impl(it);
            if (m.paused.exchange(false) && !m.readAgain) {
                m.readAgain = true;
                readAgain_.push_back(it);  // the bytes that waited meanwhile raise no new edge
            }
            continue;
        }
        if (delay > 0) {
            try {
                due_.push_back({it, now + delay});
                continue;
            } catch (const std::bad_alloc &) {
                // written now instead
            }
        }
        flush(it);
    }
    readPending(now);
}

// Items whose read stopped at the budget (or whose owner took the messages that paused them)
// are read on, a budget each, once per pass.
void socketPool::readPending(double now) {
    if (readAgain_.empty()) return;
    std::vector<socketPool_item *> again;
    again.swap(readAgain_);
    for (socketPool_item *it : again) {
        impl(it).readAgain = false;
        if (connectTimeOf(it) > 0) receive(it, now);
    }
}

// Writes the delayed items whose time came; strings queued meanwhile go in the same write.
void socketPool::flushDue(double now) {
    auto end = due_.begin();
    while (end != due_.end() && end->at <= now) ++end;
    for (auto d = due_.begin(); d != end; ++d)
        if (poolOf(d->item) == this && connectTimeOf(d->item) > 0) flush(d->item);
    due_.erase(due_.begin(), end);
}

void socketPool::onEvent(Worker &, uint32_t events, void *data) {
    auto *it = static_cast<socketPool_item *>(data);
    double now = kx_time_uptime_get();
    if (connectTimeOf(it) < 0) {
        // The pending connect has an outcome.
        int err = 0;
        if (kx::net::pendingError(it->sock, &err) != 0) {
            THREAD_LOGE("Getsockopt error:\"%s\",sock=%d,server:" SERVER ".", kx::errtext(errno), it->sock, IP4(it));
            closeItem(it);
        } else if (err != 0) {
            THREAD_LOGE("opt(=%d) error:\"%s\",sock=%d,server:" SERVER ".", err, kx::errtext(err), it->sock, IP4(it));
            closeItem(it);
        } else {
            connected(it, now, events, true);
        }
        return;
    }
    if (connectTimeOf(it) == 0) return;
    const uint32_t other = events & ~static_cast<uint32_t>(EPOLLIN | EPOLLOUT);
    // Data that arrived before a hang-up is still read and delivered.
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) receive(it, now);
    if (connectTimeOf(it) <= 0) return;
    if (other != 0) {
        if (!(other & (EPOLLRDHUP | EPOLLHUP)))
            THREAD_LOGI("The sock(=%d) of the server:" SERVER " error,rv=%#x.", it->sock, IP4(it), events);
        closeItem(it);
        return;
    }
    // Under a write delay only a write that stopped at a full buffer goes on here; the others
    // wait for their time.
    if ((events & EPOLLOUT) && (impl(it).blocked || writeDelay.load(std::memory_order_relaxed) <= 0)) flush(it);
}

// ---- connections ----

bool socketPool::watch(socketPool_item *it) {
    kx::Poller *poller = worker_ ? worker_->poller() : nullptr;
    if (poller == nullptr || it->sock < 0) return false;
    ItemImpl &m = impl(it);
    int rv = m.registered ? poller->modify(it->sock, kEvents, it) : poller->add(it->sock, kEvents, it);
    if (rv != 0) {
        int err = errno;
        THREAD_LOGE("Epoll_ctl the sock(=%d) of the server:" SERVER " error:\"%s\",epollfd=%ld,events=%u.", it->sock,
                    IP4(it), kx::errtext(err), (long)poller->fd(), kEvents);
        return false;
    }
    m.registered = true;
    return true;
}

void socketPool::unwatch(socketPool_item *it) {
    ItemImpl &m = impl(it);
    kx::Poller *poller = worker_ ? worker_->poller() : nullptr;
    if (m.registered && poller != nullptr && it->sock >= 0 && poller->remove(it->sock) != 0) {
        int err = errno;
        THREAD_LOGE("Epoll_ctl error:\"%s\",epollfd=%ld,sock=%d.", kx::errtext(err), (long)poller->fd(), it->sock);
    }
    m.registered = false;
    if (worker_) worker_->forget(it);
}

void socketPool::closeItem(socketPool_item *it) {
    ItemImpl &m = impl(it);
    if (m.tls != nullptr) {
        // The peer of a completed handshake is told of the end: close_notify, tried once
        // without waiting (a failed session's alert was tried already).
        kx::tls::Session &s = m.tls->session;
        const kx::tls::State st = s.state();
        if (m.tls->open && it->sock >= 0 && connectTimeOf(it) > 0 &&
            (st == kx::tls::State::open || st == kx::tls::State::closed)) {
            s.close();
            sendOnce(it);
        }
        m.tls->out = std::string();
        m.tls->outStart = 0;
    }
    {
        ListLock lock(it->sendList);
        unwatch(it);
        setConnectTime(it, 0);
    }
    if (m.readAgain) {
        readAgain_.erase(std::remove(readAgain_.begin(), readAgain_.end(), it), readAgain_.end());
        m.readAgain = false;
    }
    m.paused.store(false);
    m.messageStart = 0;
    tellOwner(it, kx::pool::kClosed);
    if (it->sock >= 0) {
        shutdown(it->sock, SHUT_RDWR);
        close(it->sock);
    }
    it->sock = -1;
    it->recvOffset = 0;
    it->sendOffset = 0;  // the string being sent goes again from its start after a reconnect
    if (it->headLength == 0) impl(it).http->reset();
    else impl(it).standard->reset();
    kx_String_delete__OI(it->receivingString);
    it->receivingString = nullptr;
}

void socketPool::connect(socketPool_item *it, double now) {
    static const char *const label = "socketPool_private_connect";
    if (impl(it).tls != nullptr) return;  // a TLS item serves the one connection it was given
    int fd = kx::net::openTcp(true);
    if (fd < 0) {
        int err = errno;
        if (fd == kx::net::kOpenSocket)
            KX_LOG_ERROR_AT(5, __LINE__, label, "Socket error:\"%s\",server:" SERVER ",rv=%d.", kx::errtext(err), IP4(it),
                            fd);
        else if (fd == kx::net::kOpenMode)
            KX_LOG_ERROR_AT(5, __LINE__, label, "Fcntl error:\"%s\",sock=%d,server:" SERVER ".", kx::errtext(err), -1,
                            IP4(it));
        else
            KX_LOG_ERROR_AT(5, __LINE__, label, "Setsockopt error:\"%s\",sock=%d,server:" SERVER ".", kx::errtext(err),
                            -1, IP4(it));
        return;
    }
    kx::net::setNoDelay(fd);
    int state = kx::net::connectStart(fd, it->ipv4, it->port);
    if (state == kx::net::kConnectFailed) {
        KX_LOG_ERROR_AT(5, __LINE__, label, "Connect error:\"%s\",sock=%d,server:" SERVER ".", kx::errtext(errno), fd,
                        IP4(it));
        close(fd);
        return;
    }
    it->sock = fd;
    if (state == kx::net::kConnected) {
        KX_LOG_INFO_AT(5, __LINE__, label, "Connect the server:" SERVER " ok,sock=%d.", IP4(it), fd);
        connected(it, now, 0, false);
        return;
    }
    impl(it).attemptStart = now;
    setConnectTime(it, -1.0);
    if (!watch(it)) {
        close(fd);
        it->sock = -1;
        setConnectTime(it, 0);
    }
}

void socketPool::connected(socketPool_item *it, double now, uint32_t events, bool logged) {
    if (logged) THREAD_LOGI("Connect the server:" SERVER " ok,sock=%d,events=%u.", IP4(it), it->sock, events);
    it->lastSendTime = it->lastRecvTime = it->lastActiveTime = now;
    setConnectTime(it, now);
    if (!impl(it).registered && !watch(it)) return;
    flush(it);
    if (connectTimeOf(it) > 0) receive(it, now);
}

// ---- receiving ----

void socketPool::account(socketPool_item *it, size_t n, double now, bool sent) {
    if (sent) {
        it->sentBytes += n;
        sentBytesTotal.fetch_add(n, std::memory_order_relaxed);
        it->lastSendTime = now;
    } else {
        it->recvBytes += n;
        recvBytesTotal.fetch_add(n, std::memory_order_relaxed);
        it->lastRecvTime = now;
    }
    it->lastActiveTime = now;
}

// Lists the messages on the item; false when the owner has left so many untaken that the item
// is not read until it takes them.
bool socketPool::deliver(socketPool_item *it, kx::pool::Messages &messages) {
    if (messages.empty()) return true;
    bool first, full;
    {
        ListLock lock(it->recvList);
        first = it->recvList->count == 0;
        for (kx_String *s : messages) {
            if (kx_ObjectList_insert_tail(it->recvList, s) < 1) kx_String_delete__OI(s);
        }
        const uint32_t limit = recvListMaxCount != 0 ? recvListMaxCount : kDefaultReceived;
        full = it->recvList->count >= limit;
        // Paused under the list's lock: a take right after it sees the flag and resumes.
        if (full) impl(it).paused.store(true);
    }
    messages.clear();
    if (first) tellOwner(it, kx::pool::kMessages);
    if (full) readPauses.fetch_add(1, std::memory_order_relaxed);
    return !full;
}

// Reads until the socket would block, feeding the framer and delivering what it completes.
// report(stage, rv, err) logs the framing's own record: kNoRoom, kBadFrame (rv: the
// framer's code) or kReadEnded (rv: recv's result); the item is closed after each.
enum ReadStage { kNoRoom, kBadFrame, kReadEnded };

// Frames n bytes just put into the framer's space and lists the messages they completed. False
// when reading stops here: the item was closed for a bad frame, or its owner left so many
// messages that it is paused.
template <typename Framer, typename Report>
bool socketPool::frame(socketPool_item *it, double now, Framer &f, size_t n, kx::pool::Messages &messages,
                       Report &report) {
    ItemImpl &m = impl(it);
    int rv = f.commit(n, messages);
    const bool completed = !messages.empty();
    const bool more = deliver(it, messages);
    if (rv != 1) {
        report(kBadFrame, rv, 0);
        closeItem(it);
        return false;
    }
    if (!inMessage(f)) m.messageStart = 0;
    else if (completed || m.messageStart == 0) m.messageStart = now;
    return more;
}

template <typename Framer, typename Report>
void socketPool::readInto(socketPool_item *it, double now, Framer &f, Report report) {
    kx::pool::Messages messages;
    ItemImpl &m = impl(it);
    if (m.paused.load()) return;  // its owner's take resumes it
    size_t budget = kx::pool::kReadBudget;
    for (;;) {
        if (budget == 0) {
            // Others get their turn; this one is read on in the next pass.
            if (!m.readAgain) {
                m.readAgain = true;
                readAgain_.push_back(it);
            }
            return;
        }
        size_t room = 0;
        uint8_t *p = f.space(&room);
        if (p == nullptr || room == 0) {
            report(kNoRoom, -1, ENOMEM);
            closeItem(it);
            return;
        }
        ssize_t n = recv(it->sock, p, std::min(room, budget), MSG_DONTWAIT);
        if (n > 0) {
            budget -= static_cast<size_t>(n);
            account(it, static_cast<size_t>(n), now, false);
            if (!frame(it, now, f, static_cast<size_t>(n), messages, report)) return;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Between requests a connection keeps no receive buffer.
            if constexpr (std::is_same_v<Framer, kx::pool::HttpFramer>) f.trim();
            return;
        }
        report(kReadEnded, static_cast<int>(n), n == 0 ? 0 : errno);
        closeItem(it);
        return;
    }
}

// The same for a TLS item: ciphertext goes into the session, whatever it answers goes out at
// once, and its plaintext into the framer. Plaintext the framer does not take now (the owner
// left its messages) stays in the session, whose bounded input then stops the reading.
template <typename Framer, typename Report>
void socketPool::readTlsInto(socketPool_item *it, double now, Framer &f, Report report) {
    kx::pool::Messages messages;
    ItemImpl &m = impl(it);
    TlsLink &t = *m.tls;
    kx::tls::Session &s = t.session;
    if (m.paused.load()) return;  // its owner's take resumes it
    if (tlsInput_.empty()) {
        try {
            tlsInput_.resize(kx::pool::kReadBudget);
        } catch (const std::bad_alloc &) {
            report(kNoRoom, -1, ENOMEM);
            closeItem(it);
            return;
        }
    }
    size_t budget = kx::pool::kReadBudget;
    for (;;) {
        while (s.pendingPlain() > 0) {
            size_t room = 0;
            uint8_t *p = f.space(&room);
            if (p == nullptr || room == 0) {
                report(kNoRoom, -1, ENOMEM);
                closeItem(it);
                return;
            }
            if (!frame(it, now, f, s.read(p, room), messages, report)) return;
        }
        // Taking plaintext lets the session decrypt what it held back, which may fail it.
        const kx::tls::State st = s.state();
        if (st == kx::tls::State::failed) {
            failTls(it);
            return;
        }
        if (st == kx::tls::State::closed) {
            report(kReadEnded, 0, 0);  // close_notify ends the stream as a hang-up does
            closeItem(it);
            return;
        }
        const size_t want = std::min(budget, s.inputRoom());
        if (want == 0) {
            // Others get their turn; this one is read on in the next pass.
            if (!m.readAgain) {
                m.readAgain = true;
                readAgain_.push_back(it);
            }
            return;
        }
        ssize_t n = recv(it->sock, tlsInput_.data(), want, MSG_DONTWAIT);
        if (n > 0) {
            budget -= static_cast<size_t>(n);
            account(it, static_cast<size_t>(n), now, false);
            if (!s.feed(tlsInput_.data(), static_cast<size_t>(n))) {
                failTls(it);
                return;
            }
            const kx::tls::State after = s.state();
            if (!t.open && (after == kx::tls::State::open || after == kx::tls::State::closed)) {
                t.open = true;
                t.version = s.version();
                flushTls(it);  // the strings queued meanwhile go out behind the handshake
            } else if (s.pendingOutput() > 0 && writeOut(it, now) == kPartlyWritten) {
                m.blocked = true;  // the writable edge brings the rest
            }
            if (connectTimeOf(it) <= 0) return;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Records answered while plaintext was taken (a key update) go out now.
            if (s.pendingOutput() > 0 && writeOut(it, now) == kPartlyWritten) m.blocked = true;
            return;
        }
        report(kReadEnded, static_cast<int>(n), n == 0 ? 0 : errno);
        closeItem(it);
        return;
    }
}

void socketPool::receive(socketPool_item *it, double now) {
    const auto text = [](int rv, int err) { return rv == 0 ? "closed by the peer" : kx::errtext(err); };
    const bool tls = impl(it).tls != nullptr;
    if (it->headLength == 0) {
        kx::pool::HttpFramer &f = *impl(it).http;
        const auto report = [&](ReadStage stage, int rv, int err) {
            // A TLS peer's bytes stay out of the log.
            std::string data = tls ? std::string() : preview(f.bufferedData(), f.buffered());
            if (stage == kBadFrame)
                THREAD_LOGE("Recv data(%u/%lu) from the sock(=%d) of the server:" SERVER " has error,rv=%d,data:\"%s\".",
                            (unsigned)f.buffered(), (unsigned long)f.capacity(), it->sock, IP4(it), rv, data.c_str());
            else
                THREAD_LOGE("Recv data(%u/%lu) from the sock(=%d) of the server:" SERVER " error:\"%s\",rv=%d,data:\"%s\".",
                            (unsigned)f.buffered(), (unsigned long)f.capacity(), it->sock, IP4(it), text(rv, err), rv,
                            data.c_str());
        };
        if (tls) readTlsInto(it, now, f, report);
        else readInto(it, now, f, report);
        it->recvOffset = static_cast<uint32_t>(f.buffered());
        return;
    }
    kx::pool::StandardFramer &f = *impl(it).standard;
    const auto report = [&](ReadStage stage, int rv, int err) {
        if (stage == kBadFrame)
            THREAD_LOGE("Get data lenth(%u/%hu) from the sock(=%d) of the server:" SERVER "failed,rv=%d.", f.offset(),
                        it->headLength, it->sock, IP4(it), f.lengthResult());
        else if (f.inHead())
            THREAD_LOGE("Recv head(%u/%hu) from the sock(=%d) of the server:" SERVER " error:\"%s\",rv=%d.", f.offset(),
                        it->headLength, it->sock, IP4(it), text(rv, err), rv);
        else
            THREAD_LOGE("Recv data(%u/%lu) from the sock(=%d) of the server:" SERVER " error:\"%s\",rv=%d.", f.offset(),
                        (unsigned long)f.messageLength(), it->sock, IP4(it), text(rv, err), rv);
    };
    if (tls) readTlsInto(it, now, f, report);
    else readInto(it, now, f, report);
    it->recvOffset = f.offset();
}

// ---- sending ----

void socketPool::flush(socketPool_item *it) {
    if (impl(it).tls != nullptr) {
        flushTls(it);
        return;
    }
    struct iovec iov[kMaxGather];
    kx_String *strings[kMaxGather];
    const double now = kx_time_uptime_get();
    for (;;) {
        int count = 0;
        {
            ListLock lock(it->sendList);
            if (it->sendingString == nullptr && it->sendList->count > 0)
                it->sendingString = static_cast<kx_String *>(kx_ObjectList_remove_head(it->sendList));
            if (it->sendingString == nullptr) {
                impl(it).blocked = false;
                return;
            }
            strings[count++] = it->sendingString;
            // Only this thread takes strings from the head, so these stay in place.
            uint32_t more = it->sendList->count;
            for (uint32_t i = 0; i < more && count < kMaxGather; ++i) strings[count++] = list_at(it->sendList, i);
        }
        int n = 0;
        for (int i = 0; i < count; ++i) {
            size_t skip = i == 0 ? it->sendOffset : 0;
            if (strings[i]->lenth <= skip) continue;
            iov[n].iov_base = strings[i]->buffer + skip;
            iov[n].iov_len = strings[i]->lenth - skip;
            ++n;
        }
        bool wouldBlock = false;
        ssize_t w = n > 0 ? kx::net::sendSome(it->sock, iov, n, &wouldBlock) : 0;
        if (w < 0) {
            int err = errno;
            kx_String *s = it->sendingString;
            THREAD_LOGE("Send data(%u/%lu) to the sock(=%d) of the server:" SERVER " error:\"%s\",rv=%d.", it->sendOffset,
                        (unsigned long)s->lenth, it->sock, IP4(it), kx::errtext(err), static_cast<int>(w));
            closeItem(it);  // the string stays queued and goes again in full after a reconnect
            return;
        }
        if (w > 0) account(it, static_cast<size_t>(w), now, true);
        retire(it, strings, count, static_cast<size_t>(w));
        if (wouldBlock) {
            impl(it).blocked = true;  // the writable edge brings the rest
            return;
        }
    }
}

// Retires what of the gathered strings went out (taken bytes from sendOffset on): those that
// went completely leave the queue (the first is sendingString, the others are the head of the
// send list), the offset moves into the next one, and the backlog and drain mark follow.
// The strings that left.
int socketPool::retire(socketPool_item *it, kx_String *const *strings, int count, size_t taken) {
    size_t left = taken;
    int done = 0;
    for (int i = 0; i < count; ++i) {
        size_t rest = strings[i]->lenth - (i == 0 ? it->sendOffset : 0);
        if (left < rest) {
            if (i == 0) it->sendOffset += static_cast<uint32_t>(left);
            else it->sendOffset = static_cast<uint32_t>(left);
            break;
        }
        left -= rest;
        ++done;
        if (i == 0) it->sendOffset = 0;
    }
    bool drained = false;
    {
        ListLock lock(it->sendList);
        ItemImpl &m = impl(it);
        for (int i = 0; i < done && !m.backlog.empty(); ++i) m.backlog.pop();
        if (left > 0 && !m.backlog.empty()) m.backlog.consume(left);
        if (m.aboveMark && belowHalfMark(m)) {
            m.aboveMark = false;
            drained = true;
        }
        if (done > 0) {
            it->sendingString = nullptr;
            for (int i = 1; i < done; ++i) kx_ObjectList_remove_head(it->sendList);
            if (done < count) it->sendingString = static_cast<kx_String *>(kx_ObjectList_remove_head(it->sendList));
        }
    }
    if (drained) tellOwner(it, kx::pool::kDrained);
    for (int i = 0; i < done; ++i) {
        if (it->sentList == nullptr || kx_ObjectList_insert_tail_pthreadSafety(it->sentList, strings[i]) < 1)
            kx_String_delete__OI(strings[i]);
    }
    return done;
}

// ---- TLS ----

// Writes the ciphertext waiting for the socket, the session's new output behind it.
socketPool::Written socketPool::writeOut(socketPool_item *it, double now) {
    TlsLink &t = *impl(it).tls;
    if (t.session.pendingOutput() > 0) {
        if (t.outStart == t.out.size()) {
            t.out = t.session.takeOutput();
        } else {
            t.out.erase(0, t.outStart);
            t.out += t.session.takeOutput();
        }
        t.outStart = 0;
    }
    if (t.outStart == t.out.size()) return kAllWritten;
    struct iovec v = {t.out.data() + t.outStart, t.out.size() - t.outStart};
    bool wouldBlock = false;
    ssize_t w = kx::net::sendSome(it->sock, &v, 1, &wouldBlock);
    if (w < 0) {
        int err = errno;
        THREAD_LOGE("Send data(%lu/%lu) to the sock(=%d) of the server:" SERVER " error:\"%s\",rv=%d.",
                    (unsigned long)t.outStart, (unsigned long)t.out.size(), it->sock, IP4(it), kx::errtext(err),
                    static_cast<int>(w));
        closeItem(it);
        return kWriteFailed;
    }
    if (w > 0) account(it, static_cast<size_t>(w), now, true);
    t.outStart += static_cast<size_t>(w);
    if (t.outStart < t.out.size()) return kPartlyWritten;
    t.out.clear();
    t.outStart = 0;
    return kAllWritten;
}

// The last words of a session that is ending (an alert, close_notify): one write that does
// not wait; what the socket does not take is dropped.
void socketPool::sendOnce(socketPool_item *it) {
    TlsLink &t = *impl(it).tls;
    if (t.session.pendingOutput() > 0) {
        t.out.erase(0, t.outStart);
        t.outStart = 0;
        t.out += t.session.takeOutput();
    }
    if (t.outStart < t.out.size()) {
        struct iovec v = {t.out.data() + t.outStart, t.out.size() - t.outStart};
        bool wouldBlock = false;
        ssize_t w = kx::net::sendSome(it->sock, &v, 1, &wouldBlock);
        if (w > 0) account(it, static_cast<size_t>(w), kx_time_uptime_get(), true);
    }
    t.out.clear();
    t.outStart = 0;
}

// Writes a TLS item: the ciphertext waiting first, then, once the handshake completed, the
// queued strings a bounded run at a time for as long as the socket takes all of it.
void socketPool::flushTls(socketPool_item *it) {
    ItemImpl &m = impl(it);
    TlsLink &t = *m.tls;
    const double now = kx_time_uptime_get();
    for (;;) {
        const Written w = writeOut(it, now);
        if (w == kWriteFailed) return;
        if (w == kPartlyWritten) {
            m.blocked = true;  // the writable edge brings the rest
            return;
        }
        if (!t.open) {
            m.blocked = false;  // the strings wait for the handshake
            return;
        }
        const bool moved = encrypt(it);
        if (t.session.state() == kx::tls::State::failed) {
            failTls(it);
            return;
        }
        if (!moved) {
            m.blocked = false;
            return;
        }
    }
}

// Hands up to kEncryptAhead bytes of the queued strings to the session, small ones gathered
// into records of kRecordPlain, and retires them: a string counts as sent once all of its
// bytes are in the session. False when nothing moved (no strings, or the session refused).
bool socketPool::encrypt(socketPool_item *it) {
    kx_String *strings[kMaxGather];
    int count = 0;
    {
        ListLock lock(it->sendList);
        if (it->sendingString == nullptr && it->sendList->count > 0)
            it->sendingString = static_cast<kx_String *>(kx_ObjectList_remove_head(it->sendList));
        if (it->sendingString == nullptr) return false;
        strings[count++] = it->sendingString;
        // Only this thread takes strings from the head, so these stay in place.
        uint32_t more = it->sendList->count;
        for (uint32_t i = 0; i < more && count < kMaxGather; ++i) strings[count++] = list_at(it->sendList, i);
    }
    kx::tls::Session &s = impl(it).tls->session;
    std::string &gathered = tlsPlain_;
    gathered.clear();
    size_t room = kEncryptAhead, given = 0;
    bool refused = false;
    for (int i = 0; i < count && room > 0 && !refused; ++i) {
        const size_t skip = i == 0 ? it->sendOffset : 0;
        if (strings[i]->lenth <= skip) continue;
        const char *p = strings[i]->buffer + skip;
        size_t len = strings[i]->lenth - skip;
        while (len > 0 && room > 0) {
            size_t n = std::min(len, room);
            if (gathered.empty() && n >= kRecordPlain) {
                // Whole records straight from a large string.
                n -= n % kRecordPlain;
                if (!s.write(p, n)) {
                    refused = true;
                    break;
                }
                given += n;
            } else {
                n = std::min(n, kRecordPlain - gathered.size());
                gathered.append(p, n);
                if (gathered.size() == kRecordPlain) {
                    if (!s.write(gathered.data(), gathered.size())) {
                        refused = true;
                        break;
                    }
                    given += gathered.size();
                    gathered.clear();
                }
            }
            p += n;
            len -= n;
            room -= n;
        }
    }
    if (!refused && !gathered.empty() && s.write(gathered.data(), gathered.size())) given += gathered.size();
    gathered.clear();
    return retire(it, strings, count, given) > 0 || given > 0;
}

// A failed session: its last output (the alert) is tried once, then the item closes.
void socketPool::failTls(socketPool_item *it) {
    kx::tls::Session &s = impl(it).tls->session;
    THREAD_LOGE("TLS with the sock(=%d) of the server:" SERVER " failed:\"%s\".", it->sock, IP4(it),
                s.error().c_str());
    tlsFailures.fetch_add(1, std::memory_order_relaxed);
    sendOnce(it);
    closeItem(it);
}

// ---- C interface ----

namespace {

socketPool_item *new_item(uint16_t headLength, socketPool_getRecvLength_cb fn, uint32_t ipv4, uint16_t port,
                          unsigned char withSentList, int sock, unsigned char mode) {
    auto *it = static_cast<socketPool_item *>(calloc(1, sizeof(socketPool_item) + headLength));
    if (it == nullptr) return nullptr;
    it->sock = -1;
    it->headLength = headLength;
    it->getRecvLength = fn;
    it->ipv4 = ipv4;
    it->port = port;
    it->mode = mode;
    it->sendList = kx_ObjectList_new__IO(4);
    it->recvList = kx_ObjectList_new__IO(4);
    it->sentList = withSentList == 1 ? kx_ObjectList_new__IO(4) : nullptr;
    auto *m = new (std::nothrow) ItemImpl;
    if (m != nullptr) {
        if (headLength == 0) {
            m->http = std::make_unique<kx::pool::HttpFramer>();
        } else {
            kx::pool::StandardFramer::Kind kind = kx::pool::StandardFramer::custom;
            if (fn == socketPool_private_getRecvLenth__IO_2) kind = kx::pool::StandardFramer::standard;
            if (fn == socketPool_private_getRecvLenth2__IO_2) kind = kx::pool::StandardFramer::standard2;
            m->standard = std::make_unique<kx::pool::StandardFramer>(headLength, kind);
            m->standard->setLengthFn(callers_length, it);
        }
    }
    it->impl = m;
    if (it->sendList == nullptr || it->recvList == nullptr || (withSentList == 1 && it->sentList == nullptr) ||
        m == nullptr) {
        KX_LOGE("Malloc error:\"%s\".", kx::errtext(ENOMEM));
        it->sock = -1;
        socketPool_item_delete__OI(it);
        return nullptr;
    }
    if (sock >= 0) {
        it->sock = sock;
        kx::net::setNonBlocking(sock, true);
        kx::net::setNoDelay(sock);  // writes are gathered here; the kernel need not hold them back
        double now = kx_time_uptime_get();
        it->connectTime = it->lastSendTime = it->lastRecvTime = it->lastActiveTime = now;
    }
    return it;
}

// Applies the pool's limits to an item's framer (at add time: the item now belongs to it).
void apply_limits(socketPool *pool, socketPool_item *it) {
    ItemImpl &m = impl(it);
    if (it->headLength == 0) {
        if (m.http->buffered() == 0) m.http = std::make_unique<kx::pool::HttpFramer>(pool->limits);
    } else if (m.standard->inHead() && m.standard->offset() == 0) {
        auto kind = it->getRecvLength == socketPool_private_getRecvLenth__IO_2    ? kx::pool::StandardFramer::standard
                    : it->getRecvLength == socketPool_private_getRecvLenth2__IO_2 ? kx::pool::StandardFramer::standard2
                                                                                  : kx::pool::StandardFramer::custom;
        m.standard = std::make_unique<kx::pool::StandardFramer>(it->headLength, kind, pool->limits);
        m.standard->setLengthFn(callers_length, it);
    }
}

// Appends under the send list's lock; arms the item when its list was empty.
int enqueue(socketPool_item *it, kx_String *const *strings, size_t count) {
    if (it == nullptr) return -1;
    socketPool *pool = nullptr;
    {
        ListLock lock(it->sendList);
        ItemImpl &m = impl(it);
        bool wasEmpty = it->sendList->count == 0;
        const double now = kx_time_uptime_get();
        for (size_t i = 0; i < count; ++i) {
            if (kx_ObjectList_insert_tail(it->sendList, strings[i]) < 1) {
                for (size_t k = i; k < count; ++k) kx_String_delete__OI(strings[k]);
                KX_LOGE("Insert error,server:" SERVER ".", IP4(it));
                return -1;
            }
            m.backlog.push(now, strings[i]->lenth);
        }
        if (!m.aboveMark && atMark(m)) m.aboveMark = true;
        pool = poolOf(it);
        // One event per run of queued strings: the pool's thread writes until the list is empty.
        if (wasEmpty && count > 0 && pool != nullptr) pool->post({it, kQueued, 0});
    }
    return 1;
}

int enqueue_one(socketPool_item *it, kx_String *s) {
    if (s == nullptr) return -1;
    return enqueue(it, &s, 1);
}

signed char builtin_length(socketPool_item *item, bool whole) {
    socketPool *pool = poolOf(item);
    uint64_t maxMessage = pool ? pool->limits.maxMessage : default_limits().maxMessage;
    uint64_t total = 0;
    int rv = kx::pool::standardLength(item->head, whole, maxMessage, &total);
    if (rv != 1) return rv == kx::pool::kFrameLengthTooShort ? -1 : -2;
    kx_String *s = kx::str::allocate(static_cast<uint32_t>(total));
    if (s == nullptr) return -3;
    memcpy(s->buffer, item->head, 8);
    item->receivingString = s;
    return 1;
}

}  // namespace

namespace kx::pool {
void setWriteDelay(socketPool *pool, double seconds) {
    if (pool == nullptr) return;
    pool->writeDelay.store(std::isfinite(seconds) && seconds > 0 ? std::min(seconds, 1.0) : 0.0);
}

void setOwner(socketPool *pool, kx::Mailbox *owner) {
    if (pool != nullptr) pool->owner = owner;
}

Backlog backlog(socketPool_item *item) {
    Backlog b;
    if (item == nullptr || item->impl == nullptr) return b;
    const ItemImpl &m = impl(item);
    b.bytes = m.backlog.bytesNow();
    b.strings = m.backlog.sizeNow();
    const double oldest = m.backlog.oldestNow();
    if (b.strings > 0 && oldest > 0) b.oldest = std::max(0.0, kx_time_uptime_get() - oldest);
    return b;
}

void setDrainMark(socketPool_item *item, uint64_t bytes, uint32_t strings) {
    if (item == nullptr || item->impl == nullptr) return;
    ListLock lock(item->sendList);
    ItemImpl &m = impl(item);
    m.drainBytes = bytes;
    m.drainStrings = strings;
    m.aboveMark = atMark(m);
}

void setMessageDeadline(socketPool *pool, double seconds) {
    if (pool != nullptr) pool->messageDeadline.store(std::isfinite(seconds) && seconds > 0 ? seconds : 0.0);
}

void setInterleaved(socketPool *pool, bool on) {
    if (pool == nullptr) return;
    std::lock_guard<std::mutex> lock(pool->mutex());
    pool->limits.interleaved = on;
}

Counters counters(const socketPool *pool) {
    Counters c;
    if (pool == nullptr) return c;
    c.readPauses = pool->readPauses.load(std::memory_order_relaxed);
    c.deadlineCloses = pool->deadlineCloses.load(std::memory_order_relaxed);
    c.tlsFailures = pool->tlsFailures.load(std::memory_order_relaxed);
    c.handshakeTimeouts = pool->handshakeTimeouts.load(std::memory_order_relaxed);
    return c;
}

bool useTls(socketPool_item *item, std::shared_ptr<kx::tls::Context> context) {
    if (item == nullptr || item->impl == nullptr || context == nullptr || !context->isServer()) return false;
    ItemImpl &m = impl(item);
    if (m.tls != nullptr || poolOf(item) != nullptr) return false;
    if (item->sock < 0 || modeOf(item) != SOCKETPOOL_MODE_GIVEN || connectTimeOf(item) <= 0) return false;
    std::unique_ptr<TlsLink> link;
    try {
        link = std::make_unique<TlsLink>(std::move(context), kx_time_uptime_get());
    } catch (const std::bad_alloc &) {
        KX_LOGE("Malloc error:\"%s\".", kx::errtext(ENOMEM));
        return false;
    }
    if (link->session.state() == kx::tls::State::failed) {
        KX_LOGE("TLS with the sock(=%d) of the server:" SERVER " failed:\"%s\".", item->sock, IP4(item),
                link->session.error().c_str());
        return false;
    }
    m.tls = std::move(link);
    return true;
}

void setHandshakeDeadline(socketPool *pool, double seconds) {
    if (pool != nullptr) pool->handshakeDeadline.store(std::isfinite(seconds) && seconds > 0 ? seconds : 0.0);
}

std::string tlsVersion(socketPool_item *item) {
    if (item == nullptr || item->impl == nullptr || impl(item).tls == nullptr) return std::string();
    return impl(item).tls->version;
}

void setTickPeriod(socketPool *pool, double seconds) {
    if (pool != nullptr && seconds > 0) pool->tickPeriod.store(seconds);
}
uint64_t tickCount(const socketPool *pool) { return pool ? pool->ticks.load(std::memory_order_relaxed) : 0; }
}  // namespace kx::pool

extern "C" {

socketPool *socketPool_new__IO(const char *threadName, monitor *pMonitor, pthread_t parentTid,
                               unsigned char *externRunStatus, double keepTime, uint32_t recvListMaxCount,
                               double connectTimeout) {
    try {
        return new socketPool(threadName ? threadName : "socketPool", pMonitor, parentTid, externRunStatus, keepTime,
                              recvListMaxCount, connectTimeout);
    } catch (...) {
        KX_LOGE("Malloc error:\"%s\".", kx::errtext(ENOMEM));
        return nullptr;
    }
}

int socketPool_startThread(socketPool *pool, signed char nice) {
    if (pool == nullptr) return -1;
    return pool->start(nice);
}

void socketPool_stopThread(socketPool *pool) {
    if (pool != nullptr) pool->stop();
}

void socketPool_delete__OI(socketPool *pool) {
    if (pool == nullptr) return;
    pool->stop();
    std::vector<socketPool_item *> items;
    {
        std::lock_guard<std::mutex> lock(pool->mutex());
        items.swap(pool->items);
        for (socketPool_item *it : items) {
            ListLock l(it->sendList);
            setPool(it, nullptr);
        }
    }
    for (socketPool_item *it : items) socketPool_item_delete__OI(it);
    delete pool;
}

void socketPool_set_recvLimits(socketPool *pool, uint32_t maxHttpHeader, uint32_t maxHttpContent,
                               uint32_t maxStandardMessage) {
    if (pool == nullptr) return;
    std::lock_guard<std::mutex> lock(pool->mutex());
    if (maxHttpHeader) pool->limits.maxHeader = maxHttpHeader;
    if (maxHttpContent) pool->limits.maxContent = maxHttpContent;
    if (maxStandardMessage) pool->limits.maxMessage = maxStandardMessage;
}

void socketPool_counters_get(const socketPool *pool, uint64_t *sentBytesTotal, uint64_t *recvBytesTotal) {
    if (pool == nullptr) return;
    if (sentBytesTotal) *sentBytesTotal = pool->sentBytesTotal.load(std::memory_order_relaxed);
    if (recvBytesTotal) *recvBytesTotal = pool->recvBytesTotal.load(std::memory_order_relaxed);
}

socketPool_item *socketPool_item_new__OI(uint16_t headLength, socketPool_getRecvLength_cb getRecvLength,
                                        uint32_t ipv4, uint16_t port, unsigned char withSentList) {
    if (headLength == 0 || getRecvLength == nullptr) {
        KX_LOGE("Invalid headLength=%hu or getRecvLength=%#lx.", headLength, (unsigned long)(uintptr_t)getRecvLength);
        return nullptr;
    }
    return new_item(headLength, getRecvLength, ipv4, port, withSentList, -1, SOCKETPOOL_MODE_CONNECT);
}

socketPool_item *socketPool_item_new_standard__IO(uint32_t ipv4, uint16_t port, unsigned char withSentList) {
    return new_item(8, socketPool_private_getRecvLenth__IO_2, ipv4, port, withSentList, -1, SOCKETPOOL_MODE_CONNECT);
}

socketPool_item *socketPool_item_new_standard2__IO(uint32_t ipv4, uint16_t port, unsigned char withSentList) {
    return new_item(8, socketPool_private_getRecvLenth2__IO_2, ipv4, port, withSentList, -1, SOCKETPOOL_MODE_CONNECT);
}

socketPool_item *socketPool_item_new_standard_bySock__IO__OI(int sock, uint32_t ipv4, uint16_t port,
                                                            unsigned char withSentList) {
    if (sock < 0) return nullptr;
    return new_item(8, socketPool_private_getRecvLenth__IO_2, ipv4, port, withSentList, sock, SOCKETPOOL_MODE_GIVEN);
}

socketPool_item *socketPool_item_new_http_bySock__OI__OI(int sock, uint32_t ipv4, uint16_t port,
                                                        unsigned char withSentList) {
    if (sock < 0) return nullptr;
    return new_item(0, nullptr, ipv4, port, withSentList, sock, SOCKETPOOL_MODE_GIVEN);
}

void socketPool_item_delete__OI(socketPool_item *item) {
    if (item == nullptr) return;
    socketPool *pool = poolOf(item);
    if (pool != nullptr) socketPool_remove_item__IO_2(pool, item);
    if (item->sock >= 0) {
        if (item->connectTime > 0) shutdown(item->sock, SHUT_RDWR);
        close(item->sock);
    }
    if (item->sendList) kx_ObjectList_delete_custom__OI(item->sendList, delete_string);
    if (item->sentList) kx_ObjectList_delete_custom__OI(item->sentList, delete_string);
    if (item->recvList) kx_ObjectList_delete_custom__OI(item->recvList, delete_string);
    kx_String_delete__OI(item->sendingString);
    kx_String_delete__OI(item->receivingString);
    delete static_cast<ItemImpl *>(item->impl);
    free(item);
}

int socketPool_add_item__OI_2(socketPool *pool, socketPool_item *item) {
    if (pool == nullptr || item == nullptr) return -1;
    if (poolOf(item) == nullptr) apply_limits(pool, item);
    return pool->handOver(kx::kCommandAdd, item);
}

int socketPool_remove_item__IO_2(socketPool *pool, socketPool_item *item) {
    if (pool == nullptr || item == nullptr) return -1;
    return pool->handOver(kx::kCommandRemove, item);
}

void socketPool_item_mode_set(socketPool_item *item, unsigned char mode) {
    if (item != nullptr) std::atomic_ref<unsigned char>(item->mode).store(mode & 3);
}

double socketPool_item_connectTime_get(const socketPool_item *item) { return item ? connectTimeOf(item) : 0; }

namespace {
// The owner took messages: an item the pool stopped reading for them is read again.
void resume(socketPool_item *item) {
    if (!impl(item).paused.load()) return;
    ListLock lock(item->sendList);  // keeps the pool from going away under the post
    if (socketPool *pool = poolOf(item)) pool->post({item, kResume, 0});
}
}  // namespace

kx_String *socketPool_item_recv_get__IO(socketPool_item *item) {
    if (item == nullptr) return nullptr;
    auto *s = static_cast<kx_String *>(kx_ObjectList_remove_head_pthreadSafety(item->recvList));
    if (s != nullptr) resume(item);
    return s;
}

kx_ObjectList *socketPool_item_recv_get_all__IO(socketPool_item *item) {
    if (item == nullptr) return nullptr;
    kx_ObjectList *all;
    {
        ListLock lock(item->recvList);
        if (item->recvList->count == 0) return nullptr;
        all = kx_ObjectList_remove_all(item->recvList);
    }
    resume(item);
    return all;
}

int socketPool_item_send_buffer(socketPool_item *item, uint32_t length, const void *data) {
    if (data == nullptr && length > 0) return -1;
    return enqueue_one(item, kx_String_new_form_stringBuffer__IO(static_cast<const char *>(data), length));
}

int socketPool_item_send_OI_2(socketPool_item *item, kx_String *string) {
    if (item == nullptr) {
        kx_String_delete__OI(string);
        return -1;
    }
    return enqueue_one(item, string);
}

int socketPool_item_send_OI_3(socketPool_item *item, uint32_t length, char *buffer) {
    if (item == nullptr || buffer == nullptr) {
        free(buffer);
        return -1;
    }
    // Only length bytes are the caller's: nothing is written behind them (no terminator).
    auto *s = static_cast<kx_String *>(malloc(sizeof(kx_String)));
    if (s == nullptr) {
        free(buffer);
        return -1;
    }
    s->buffer = buffer;
    s->lenth = length;
    return enqueue_one(item, s);
}

int socketPool_item_send_share(socketPool_item *item, kx_String *string) {
    if (item == nullptr || string == nullptr) return -1;
    return enqueue_one(item, kx_String_share__IO(string));
}

int socketPool_item_send_list(socketPool_item *item, const kx_ObjectList *list) {
    if (item == nullptr || list == nullptr) return -1;
    std::vector<kx_String *> copies;
    copies.reserve(list->count);
    for (uint32_t i = 0; i < list->count; ++i) {
        kx_String *c = kx_String_copy__IO(static_cast<const kx_String *>(list->array[list->start + i]));
        if (c == nullptr) {
            for (kx_String *s : copies) kx_String_delete__OI(s);
            return -1;
        }
        copies.push_back(c);
    }
    return enqueue(item, copies.data(), copies.size());
}

int socketPool_item_send_list__IO_2data(socketPool_item *item, kx_ObjectList *list) {
    if (item == nullptr || list == nullptr) return -1;
    std::vector<kx_String *> moved;
    {
        ListLock lock(list);
        moved.reserve(list->count);
        while (list->count > 0) moved.push_back(static_cast<kx_String *>(kx_ObjectList_remove_head(list)));
    }
    return enqueue(item, moved.data(), moved.size());
}

int socketPool_item_send_errorData_standard(socketPool_item *item, uint32_t headWord, const char *format, ...) {
    if (item == nullptr || format == nullptr) return -1;
    va_list ap;
    va_start(ap, format);
    kx_String *text = kx_String_vprint__IO(8, 0, format, ap);
    va_end(ap);
    if (text == nullptr) return -1;
    fwrite(text->buffer + 8, 1, text->lenth, stdout);
    fputc('\n', stdout);
    uint32_t length = text->lenth;
    uint32_t word0 = (headWord & ~0xFu) | 6u;
    for (int i = 0; i < 4; ++i) {
        text->buffer[i] = static_cast<char>(word0 >> (8 * i));
        text->buffer[4 + i] = static_cast<char>(length >> (8 * i));
    }
    text->lenth = length + 8;  // the head is part of the message
    return enqueue_one(item, text);
}

signed char socketPool_private_getRecvLenth__IO_2(socketPool_item *item) { return builtin_length(item, false); }
signed char socketPool_private_getRecvLenth2__IO_2(socketPool_item *item) { return builtin_length(item, true); }

}  // extern "C"
