// The HTTP service (http_service.hpp): a kx::ServiceThread whose worker owns the listener,
// hands accepted sockets to a socket pool as HTTP-framed items and hears of their requests,
// hang-ups and drained send queues through its mailbox (kx::pool::setOwner). A wake does the
// work its events name: nothing walks every connection.
//
// Closing after an answer: the answer is queued, the item's drain mark set to one string,
// and once the pool says the queue is empty (every byte handed to the kernel) the item is
// taken out of the pool with its socket still open; the socket's write side is shut and it
// is held, read away, until its peer closes or kLinger passes.
#include "serve/http_service.hpp"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/mailbox.hpp"
#include "core/poller.hpp"
#include "core/service.hpp"
#include "kx/objectlist.h"
#include "kx/socketpool.h"
#include "kx/string.h"
#include "kx/time.h"
#include "serve/pool.hpp"
#include "serve/rtsp_listener.hpp"

namespace kx::http {

namespace {

constexpr double kIdleWait = 1.0;  // the mailbox wakes the thread for everything else
// Requests read from a connection that wait for this thread before the pool stops reading it.
constexpr uint32_t kRequestsWaiting = 16;
// A connection closed after its answer waits this long for its peer's close; this many at once.
constexpr double kLinger = 2.0;
constexpr size_t kLingering = 64;
// Bytes read away from a lingering connection per readiness event (it stays readable).
constexpr size_t kReadAwayBudget = 64 * 1024;
// The mailbox event retry() posts.
constexpr uint32_t kRetry = 0x100;
constexpr std::string_view kBusy =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// What the pool reads of a message so that an oversized one can still be answered.
uint32_t readLimit(uint32_t limit, uint32_t floor) {
    const uint64_t v = uint64_t(limit) + std::max(limit, floor);
    return static_cast<uint32_t>(std::min<uint64_t>(v, UINT32_MAX / 2));
}

// The pool's idle close and message deadline are checked at its ticks: they come often
// enough for the shorter of the two to hold within a quarter of it.
double tickPeriodFor(const Limits &l) {
    double period = 5.0;
    if (l.idleSeconds > 0) period = std::min(period, l.idleSeconds / 4);
    if (l.messageSeconds > 0) period = std::min(period, l.messageSeconds / 4);
    return std::max(period, 0.05);
}

std::string peerText(const Peer &p) { return net::hostPortText(p.address, p.port); }

// A request put off by the handler, or one that came behind it on the same connection.
struct Waiting {
    Request request;
    bool headOnly = false;
    double until = 0.0;  // uptime its answer is due by (0 while not yet asked)
};

struct Client {
    enum State : uint8_t {
        open,       // requests are answered
        finishing,  // its last answer is queued: closed once it is written
        closing,    // gone at the end of the batch
    };
    socketPool_item *sock;
    Peer peer;
    net::Endpoint endpoint;  // as the listener counts it
    size_t slot = 0;        // its place in the thread's client list
    State state = open;
    bool graceful = false;  // closing after its last answer: the peer's close is awaited
    std::deque<Waiting> waiting;  // the put-off request first, then those behind it
    Client(socketPool_item *s, Peer p, const net::Endpoint &e) : sock(s), peer(std::move(p)), endpoint(e) {}
};

// A connection whose last answer is written: its write side is shut, its peer's bytes are
// read away until it closes or the time is up.
struct Lingering {
    int fd;
    double until;
};

// Reads and drops what the peer sent, a budget at a time; false once the peer closed or
// the socket failed.
bool readAway(int fd) {
    char sink[4096];
    for (size_t taken = 0; taken < kReadAwayBudget;) {
        ssize_t n = recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0) {
            taken += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

}  // namespace

class Service::Thread final : public kx::ServiceThread {
public:
    Thread(const char *name, monitor *m, pthread_t parent, unsigned char *run, const net::Endpoint &where,
           Handler handler, const Limits &limits)
        : ServiceThread(Options::of(name, m, parent, run, kIdleWait,
                                    {"http::Service", "http::Service::start", "http::Service::stop",
                                     "http::Service::thread", nullptr})),
          where_(where),
          handler_(std::move(handler)),
          limits_(limits),
          listener_(where, kBusy) {}
    ~Thread() override { stop(); }

    uint16_t boundPort() const { return listener_.boundPort(); }
    Counters counters() const {
        Counters c;
        c.accepted = accepted_.load();
        c.refused = listener_.refused();
        c.requests = requests_.load();
        c.badRequests = badRequests_.load();
        c.closedSlow = closedSlow_.load();
        c.waited = waited_.load();
        c.waitsExpired = waitsExpired_.load();
        return c;
    }

protected:
    void onThreadStart(Worker &w) override {
        worker_ = &w;
        listener_.onTick(w, kx_time_uptime_get(), kIdleWait);  // binds
    }
    double onTick(Worker &w, double now) override;
    void onEvent(Worker &w, uint32_t events, void *data) override;
    void onWake(Worker &w) override;
    void onThreadExit(Worker &w) override;
    std::string parameterText() const override;

private:
    bool startPool(Worker &w);
    bool addClient(int fd, const net::Endpoint &peer);
    void takeMessages(Client &c);
    void handle(Client &c, const kx_String *message);
    bool respond(Client &c, const Response &response, bool keepAlive, bool headOnly);
    void serveWaiting(Client &c, double now);
    void retryWaiting(double now);
    Response answer(const Request &request, const Peer &peer);
    void finishAfterAnswer(Client &c);
    void drop(Client &c, bool graceful);
    void reap();
    void linger(Worker &w, int fd);
    void closeLingering(Worker &w, Lingering *l);
    void countDeadlineCloses();

    const net::Endpoint where_;
    const Handler handler_;
    const Limits limits_;
    kx::rtspserve::Listener listener_;
    socketPool *pool_ = nullptr;
    Worker *worker_ = nullptr;                     // set while the thread runs
    std::vector<std::unique_ptr<Client>> clients_;
    std::vector<Client *> closed_;                 // to be deleted at the end of the batch
    std::vector<Client *> waiting_;                // clients with put-off requests
    std::vector<std::unique_ptr<Lingering>> lingering_;
    uint64_t deadlineCloses_ = 0;                  // of the pool, already counted as slow
    std::atomic<uint64_t> accepted_{0}, requests_{0}, badRequests_{0}, closedSlow_{0}, waited_{0}, waitsExpired_{0};

public:
    void postRetry() { mailbox().post(this, kRetry); }
};

std::string Service::Thread::parameterText() const {
    char text[512];
    snprintf(text, sizeof text,
             "threadName:\"%s\"\n  pMonitor=%#lx\n  parentTid=%ld\n  externRunStatus=%#lx\n  pipe=%d/%d\n"
             "  %s:\"%s\"\n  maxClients=%u\n  maxPerAddress=%u\n  maxHeader=%u\n"
             "  maxBody=%u\n  idleSeconds=%lf\n  messageSeconds=%lf\n  maxUnreadAnswers=%llu\n",
             name().c_str(), (unsigned long)(uintptr_t)pMonitor(), (long)parentTid(),
             (unsigned long)(uintptr_t)externRunStatus(), wakeReadFd(0), wakeWriteFd(0),
             where_.isIpv6() ? "ipv6" : "ipv4", where_.text().c_str(),
             limits_.maxClients, limits_.maxPerAddress, limits_.maxHeader, limits_.maxBody, limits_.idleSeconds,
             limits_.messageSeconds, (unsigned long long)limits_.maxUnreadAnswers);
    return text;
}

// ---- connections ----

void Service::Thread::onEvent(Worker &w, uint32_t, void *data) {
    worker_ = &w;
    const bool taken = listener_.onEvent(w, data, clients_.size(), limits_.maxClients, limits_.maxPerAddress,
                                         [&](int fd, const net::Endpoint &peer) {
                                             if (!startPool(w)) {
                                                 close(fd);
                                                 return false;
                                             }
                                             return addClient(fd, peer);
                                         });
    if (taken) return;
    for (auto &l : lingering_) {
        if (l.get() != data) continue;
        if (!readAway(l->fd)) closeLingering(w, l.get());
        return;
    }
}

bool Service::Thread::startPool(Worker &w) {
    if (pool_ != nullptr) return true;
    const double idle = limits_.idleSeconds > 0 ? limits_.idleSeconds : 1e9;
    pool_ = socketPool_new__IO("httpPool", pMonitor(), w.tid(), externRunStatus(), idle, kRequestsWaiting, 0.0);
    if (pool_ == nullptr) return false;
    socketPool_set_recvLimits(pool_, readLimit(limits_.maxHeader, 16 * 1024), readLimit(limits_.maxBody, 64 * 1024), 0);
    kx::pool::setMessageDeadline(pool_, limits_.messageSeconds);
    kx::pool::setTickPeriod(pool_, tickPeriodFor(limits_));
    // Requests, hang-ups and drained queues come to this thread's mailbox.
    kx::pool::setOwner(pool_, &mailbox());
    socketPool_startThread(pool_, niceValue());
    return true;
}

// An IPv6 client has ipv4 0 (the pool's and the handler's); its address is in the text.
bool Service::Thread::addClient(int fd, const net::Endpoint &peer) {
    uint32_t ip = 0;
    peer.toIpv4(&ip);
    socketPool_item *sock = socketPool_item_new_http_bySock__OI__OI(fd, ip, peer.port(), 0);
    if (sock == nullptr) {
        close(fd);
        return false;
    }
    try {
        clients_.push_back(std::make_unique<Client>(sock, Peer{ip, peer.port(), peer.host()}, peer));
    } catch (const std::bad_alloc &) {
        socketPool_item_delete__OI(sock);
        return false;
    }
    Client *c = clients_.back().get();
    c->slot = clients_.size() - 1;
    sock->ownerData[0] = reinterpret_cast<uintptr_t>(c);
    if (socketPool_add_item__OI_2(pool_, sock) != 1) {
        // Not counted at its address yet: taken out without reap's count.
        clients_.pop_back();
        socketPool_item_delete__OI(sock);
        return false;
    }
    accepted_.fetch_add(1);
    return true;
}

// Marks the connection to go at the end of the batch: only then, so that events of the
// batch about it still find it (closing). graceful: its answers are written, its peer is
// given the time to close first.
void Service::Thread::drop(Client &c, bool graceful) {
    if (c.state == Client::closing) return;
    c.state = Client::closing;
    c.graceful = graceful;
    closed_.push_back(&c);
}

void Service::Thread::reap() {
    if (!closed_.empty())
        waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(),
                                      [](const Client *c) { return c->state == Client::closing; }),
                       waiting_.end());
    for (Client *c : closed_) {
        socketPool_item *sock = c->sock;
        if (c->graceful && pool_ != nullptr && worker_ != nullptr &&
            socketPool_remove_item__IO_2(pool_, sock) == 1 && socketPool_item_connectTime_get(sock) > 0 &&
            sock->sock >= 0) {
            // Out of the pool the socket is this thread's: it leaves the item before it goes.
            const int fd = sock->sock;
            sock->sock = -1;
            linger(*worker_, fd);
        }
        socketPool_item_delete__OI(sock);  // its pending events go with it
        listener_.released(c->endpoint);
        const size_t slot = c->slot;
        if (slot < clients_.size() && clients_[slot].get() == c) {
            clients_[slot] = std::move(clients_.back());
            clients_[slot]->slot = slot;
            clients_.pop_back();
        }
    }
    closed_.clear();
}

void Service::Thread::linger(Worker &w, int fd) {
    shutdown(fd, SHUT_WR);
    if (lingering_.size() < kLingering) {
        try {
            auto l = std::make_unique<Lingering>(Lingering{fd, kx_time_uptime_get() + kLinger});
            if (w.poller()->add(fd, EPOLLIN | EPOLLRDHUP, l.get()) == 0) {
                lingering_.push_back(std::move(l));
                return;
            }
        } catch (const std::bad_alloc &) {
        }
    }
    readAway(fd);
    close(fd);
}

void Service::Thread::closeLingering(Worker &w, Lingering *l) {
    w.poller()->remove(l->fd);
    w.forget(l);
    close(l->fd);
    lingering_.erase(std::remove_if(lingering_.begin(), lingering_.end(), [l](const auto &p) { return p.get() == l; }),
                     lingering_.end());
}

// Requests the pool closed for taking too long count among the slow clients.
void Service::Thread::countDeadlineCloses() {
    if (pool_ == nullptr) return;
    const uint64_t closes = kx::pool::counters(pool_).deadlineCloses;
    if (closes > deadlineCloses_) closedSlow_.fetch_add(closes - deadlineCloses_);
    deadlineCloses_ = closes;
}

double Service::Thread::onTick(Worker &w, double now) {
    worker_ = &w;
    reap();
    countDeadlineCloses();
    retryWaiting(now);
    double wait = listener_.onTick(w, now, kIdleWait);
    for (const Client *c : waiting_)
        if (!c->waiting.empty()) wait = std::min(wait, std::max(c->waiting.front().until - now, 0.01));
    for (size_t i = 0; i < lingering_.size();) {
        Lingering *l = lingering_[i].get();
        if (now >= l->until) {
            closeLingering(w, l);
            continue;
        }
        wait = std::min(wait, l->until - now);
        ++i;
    }
    return wait;
}

void Service::Thread::onThreadExit(Worker &w) {
    listener_.close(w);
    while (!lingering_.empty()) closeLingering(w, lingering_.back().get());
    countDeadlineCloses();
    // Deleting the pool closes every connection still listed in it.
    if (pool_ != nullptr) {
        socketPool_stopThread(pool_);
        socketPool_delete__OI(pool_);
        pool_ = nullptr;
    }
    deadlineCloses_ = 0;
    clients_.clear();
    closed_.clear();
    waiting_.clear();
    worker_ = nullptr;
    // What was posted is of this run: a new start begins with nothing announced.
    std::vector<kx::Event> left;
    mailbox().take(left);
}

// ---- requests ----

void Service::Thread::onWake(Worker &w) {
    worker_ = &w;
    bool retry = false;
    for (const kx::Event &e : w.mail()) {
        if (e.kind == kRetry) retry = true;
        if (e.kind != kx::pool::kMessages && e.kind != kx::pool::kClosed && e.kind != kx::pool::kDrained) continue;
        auto *c = reinterpret_cast<Client *>(static_cast<socketPool_item *>(e.source)->ownerData[0]);
        if (c == nullptr || c->state == Client::closing) continue;
        if (e.kind == kx::pool::kMessages) {
            // A finishing connection's further requests stay unread (the pool stops reading it).
            if (c->state == Client::open) takeMessages(*c);
        } else if (e.kind == kx::pool::kClosed) {
            drop(*c, false);
        } else if (c->state == Client::finishing && kx::pool::backlog(c->sock).strings == 0) {
            drop(*c, true);
        }
    }
    if (retry) retryWaiting(kx_time_uptime_get());
    reap();
}

void Service::Thread::takeMessages(Client &c) {
    kx_ObjectList *all = socketPool_item_recv_get_all__IO(c.sock);
    if (all == nullptr) return;
    for (uint32_t k = 0; k < all->count; ++k) {
        kx_String *m = static_cast<kx_String *>(all->array[all->start + k]);
        if (c.state == Client::open) handle(c, m);
        kx_String_delete__OI(m);
    }
    kx_ObjectList_delete__OI(all);
}

void Service::Thread::handle(Client &c, const kx_String *message) {
    // A client that leaves its earlier answers unread gets no more work done for it.
    const kx::pool::Backlog unread = kx::pool::backlog(c.sock);
    if (unread.bytes > limits_.maxUnreadAnswers) {
        KX_LOGE("The client:\"%s\" does not read its answers,queued=%llu bytes.", peerText(c.peer).c_str(),
                (unsigned long long)unread.bytes);
        closedSlow_.fetch_add(1);
        drop(c, false);
        return;
    }
    uint32_t headLength = 0;
    memcpy(&headLength, message->buffer + message->lenth + 1, sizeof headLength);
    Waiting next;
    int refused = 0;
    if (headLength > limits_.maxHeader) refused = 431;
    else if (message->lenth - std::min(headLength, message->lenth) > limits_.maxBody) refused = 413;
    else refused = parseRequest(message->buffer, message->lenth, &next.request);
    if (refused != 0) {
        badRequests_.fetch_add(1);
        Response response;
        response.status = refused;
        // Answered in its turn: after what waits before it, then the connection closes.
        if (c.waiting.empty()) respond(c, response, false, false);
        else drop(c, false);
        return;
    }
    requests_.fetch_add(1);
    next.headOnly = next.request.method == "HEAD";
    if (next.headOnly) next.request.method = "GET";
    if (!c.waiting.empty()) {
        if (c.waiting.size() > kRequestsBehind) {
            KX_LOGE("The client:\"%s\" sends more than %zu requests behind a waiting one.", peerText(c.peer).c_str(),
                    kRequestsBehind);
            closedSlow_.fetch_add(1);
            drop(c, false);
            return;
        }
        c.waiting.push_back(std::move(next));
        return;
    }
    Response response = answer(next.request, c.peer);
    if (response.status == 0) {
        waited_.fetch_add(1);
        next.until = kx_time_uptime_get() + std::clamp(response.waitSeconds, 0.0, kMaxWait);
        c.waiting.push_back(std::move(next));
        waiting_.push_back(&c);
        return;
    }
    respond(c, response, next.request.keepAlive && !closes(response), next.headOnly);
}

// Queues the answer; false when the connection is dropped instead.
bool Service::Thread::respond(Client &c, const Response &response, bool keepAlive, bool headOnly) {
    const std::string bytes = formatResponse(response, keepAlive, headOnly);
    if (bytes.size() > UINT32_MAX ||
        socketPool_item_send_buffer(c.sock, static_cast<uint32_t>(bytes.size()), bytes.data()) != 1) {
        KX_LOGE("The client:\"%s\" cannot be answered,%llu bytes.", peerText(c.peer).c_str(),
                (unsigned long long)bytes.size());
        drop(c, false);
        return false;
    }
    if (!keepAlive) finishAfterAnswer(c);
    return true;
}

// Answers what the client has waiting, in order, up to a request that must wait on.
void Service::Thread::serveWaiting(Client &c, double now) {
    while (!c.waiting.empty() && c.state == Client::open) {
        Waiting &w = c.waiting.front();
        Response response = answer(w.request, c.peer);
        if (response.status == 0) {
            if (w.until == 0.0) {
                // Behind the one that waited, and put off in its turn.
                waited_.fetch_add(1);
                w.until = now + std::clamp(response.waitSeconds, 0.0, kMaxWait);
            }
            if (now < w.until) return;
            waitsExpired_.fetch_add(1);
            response = Response{};
            response.status = 503;
        }
        const bool keepAlive = w.request.keepAlive && !closes(response);
        const bool headOnly = w.headOnly;
        c.waiting.pop_front();
        if (!respond(c, response, keepAlive, headOnly) || !keepAlive) {
            c.waiting.clear();
            return;
        }
    }
}

void Service::Thread::retryWaiting(double now) {
    if (waiting_.empty()) return;
    // Answers may drop clients (reaped later) but add none to the list.
    for (Client *c : waiting_)
        if (c->state == Client::open) serveWaiting(*c, now);
    waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(),
                                  [](const Client *c) { return c->waiting.empty() || c->state != Client::open; }),
                   waiting_.end());
}

Response Service::Thread::answer(const Request &request, const Peer &peer) {
    try {
        return handler_(request, peer);
    } catch (const std::exception &e) {
        KX_LOGE("The handler failed:\"%s\",client:\"%s\",target:\"%s\".", e.what(), peerText(peer).c_str(),
                request.target.c_str());
    } catch (...) {
        KX_LOGE("The handler failed,client:\"%s\",target:\"%s\".", peerText(peer).c_str(), request.target.c_str());
    }
    Response failed;
    failed.status = 500;
    return failed;
}

// The answer just queued is the connection's last: it goes once the pool has written it.
// The pool tells when the queue drains below the mark; a queue already empty (written
// between the send and the mark) tells nothing, and is looked at here.
void Service::Thread::finishAfterAnswer(Client &c) {
    c.state = Client::finishing;
    kx::pool::setDrainMark(c.sock, 0, 1);
    if (kx::pool::backlog(c.sock).strings == 0) drop(c, true);
}

// ---- Service ----

Service::Service(const char *name, monitor *m, pthread_t parent, unsigned char *run, uint32_t ipv4, uint16_t port,
                 Handler handler, Limits limits)
    : Service(name, m, parent, run, net::Endpoint::ipv4(ipv4, port), std::move(handler), limits) {}

Service::Service(const char *name, monitor *m, pthread_t parent, unsigned char *run, const net::Endpoint &where,
                 Handler handler, Limits limits)
    : thread_(std::make_unique<Thread>(name != nullptr ? name : "httpService", m, parent, run, where,
                                       std::move(handler), limits)) {}

Service::~Service() { stop(); }

int Service::start(signed char nice) { return thread_->start(nice); }

void Service::stop() { thread_->stop(); }

uint16_t Service::port() const { return thread_->boundPort(); }

void Service::retry() { thread_->postRetry(); }

Counters Service::counters() const { return thread_->counters(); }

}  // namespace kx::http
