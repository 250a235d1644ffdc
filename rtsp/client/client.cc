// rtspClient service and items: the service thread connects items, drives their
// sessions, sends keep-alives and commands, holds frames the callback cannot take yet and
// resets connections that broke or went silent.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

#include "core/log.hpp"
#include "core/mailbox.hpp"
#include "core/poller.hpp"
#include "core/service.hpp"
#include "kx/global.h"
#include "kx/memory.h"
#include "kx/objectlist.h"
#include "kx/rtspclient.h"
#include "kx/string.h"
#include "kx/structlist.h"
#include "kx/time.h"
#include "rtsp/client/item.hpp"
#include "rtsp/client/link.hpp"
#include "rtsp/client/text.hpp"
#include "rtsp/client/url.hpp"
#include "sys/socket.hpp"
#include "sys/tls.hpp"

#define CL_LOGE(label, fmt, ...) KX_LOG_ERROR_AT(5, __LINE__, label, fmt __VA_OPT__(, ) __VA_ARGS__)
#define CL_LOGI(label, fmt, ...) KX_LOG_INFO_AT(5, __LINE__, label, fmt __VA_OPT__(, ) __VA_ARGS__)

namespace kx::rtsp {

namespace testing {
namespace {
std::atomic<int> refuseAt{0};
}
void refuseAllocation(int nth) { refuseAt.store(nth); }
int pendingRefusal() { return refuseAt.load(); }
bool refused() {
    int n = refuseAt.load();
    while (n > 0 && !refuseAt.compare_exchange_weak(n, n - 1)) {
    }
    return n == 1;
}
}  // namespace testing

std::string serverOf(const rtspClient_item *it) {
    bool user = it->username != nullptr;
    return format("%s%s%s%s", user ? it->username : "", user ? ":" : "", user && it->password ? it->password : "",
                  user ? "@" : "") +
           hostText(it) + (it->path ? it->path : "");
}

void setText(char *&field, const std::string &value) {
    char *copy = static_cast<char *>(malloc(value.size() + 1));
    if (copy == nullptr) return;
    memcpy(copy, value.c_str(), value.size() + 1);
    free(field);
    field = copy;
}

void clearText(char *&field) {
    free(field);
    field = nullptr;
}

void syncVideoCode(rtspClient_item *it) {
    const std::string &code = impl(it).rx.videoCode();
    if (it->videoCode) kx_String_delete__OI(it->videoCode);
    it->videoCode = code.empty() ? nullptr
                                 : kx_String_new_form_stringBuffer__IO(code.data(), static_cast<uint32_t>(code.size()));
}

namespace {

constexpr size_t kReadBudget = 1024 * 1024;  // bytes one item reads per pass before others get a turn
constexpr double kHoldWait = 0.02;

double timer(double &field, double fallback) {
    double v = std::atomic_ref<double>(field).load(std::memory_order_relaxed);
    return v > 0 ? v : fallback;
}

unsigned char statusOf(rtspClient_item *it) {
    return std::atomic_ref<unsigned char>(it->status).load(std::memory_order_relaxed);
}
void setStatus(rtspClient_item *it, unsigned char s) {
    std::atomic_ref<unsigned char>(it->status).store(s, std::memory_order_relaxed);
}
rtspClient *clientOf(rtspClient_item *it) {
    return std::atomic_ref<rtspClient *>(it->client).load(std::memory_order_acquire);
}
void setClient(rtspClient_item *it, rtspClient *c) {
    std::atomic_ref<rtspClient *>(it->client).store(c, std::memory_order_release);
}

// Event kinds of the service's mailbox (the item as source).
constexpr uint32_t kCommand = 1;   // the item has commands queued
constexpr uint32_t kResolved = 2;  // the resolution the item waits for has its answer

constexpr double kNever = std::numeric_limits<double>::infinity();

// The item's UDP sockets are on the poller under the item's address plus one, so that their
// events tell themselves apart from the connection's (items are aligned).
void *mediaTag(rtspClient_item *it) { return reinterpret_cast<char *>(it) + 1; }
bool isMediaTag(const void *data) { return (reinterpret_cast<uintptr_t>(data) & 1) != 0; }
rtspClient_item *itemOfTag(void *data) {
    return reinterpret_cast<rtspClient_item *>(static_cast<char *>(data) - 1);
}

class Service : public kx::ServiceThread {
public:
    Service(rtspClient *c)
        : ServiceThread(options(c)), c_(c) {}
    ~Service() override { stop(); }

    // A command was queued for it; called with the item's command list locked. The item is
    // posted only while it belongs to this service, and once until the thread takes it.
    void commandQueued(rtspClient_item *it) {
        if (clientOf(it) != c_ || impl(it).commandPosted.exchange(true)) return;
        if (!post({it, kCommand, 0})) impl(it).commandPosted.store(false);  // the next command tries again
    }
    size_t waitingEvents() const { return mailbox().waiting(kCommand); }

    static Options options(rtspClient *c) {
        Options o = Options::of(c->threadName, c->pMonitor, c->parentTid, c->externRunStatus, Options().idleWait,
                                {"rtspClient_new__IO", "rtspClient_startThread", "rtspClient_stopThread",
                                 "rtspClient_private_thread", "rtspClient_add_item__OI_2"});
        o.stackSize = 0x20000;
        return o;
    }

protected:
    int onCommand(int command, void *p, Worker *w) override;
    void onThreadStart(Worker &w) override;
    double onTick(Worker &w, double now) override;
    void onEvent(Worker &w, uint32_t events, void *data) override;
    void onWake(Worker &w) override;
    void onThreadExit(Worker &w) override;
    // The pipe is the wake channel.
    std::string parameterText() const override {
        return ServiceThread::parameterText() +
               format("  pipe=%d-%d\n  itemList=%#llx\n  itemListWrite=%#llx\n", wakeReadFd(0), wakeWriteFd(0),
                      (unsigned long long)(uintptr_t)c_->itemList, (unsigned long long)(uintptr_t)&mailbox());
    }

private:
    void connect(rtspClient_item *it);
    void connectNext(rtspClient_item *it);
    void resolved(rtspClient_item *it);
    void onConnected(rtspClient_item *it);
    void closeSocket(rtspClient_item *it);
    void reset(rtspClient_item *it);
    void watch(rtspClient_item *it, bool in, bool out);
    // The socket is registered for just these events and the media sockets are watched too.
    static bool watching(rtspClient_item *it, bool in, bool out);
    void unwatch(rtspClient_item *it);
    void rewatch(rtspClient_item *it);
    void watchMedia(rtspClient_item *it);
    void unwatchMedia(rtspClient_item *it);
    // Timers of a playing item: receiver reports, the reorder buffer's deadline, and for auto
    // the wait for the first datagram. dueOf is the earliest (kNever when none).
    double dueOf(rtspClient_item *it) const;
    void noteTimers(rtspClient_item *it) { nextTimer_ = std::min(nextTimer_, dueOf(it)); }
    void serveTimers(rtspClient_item *it, double now);
    void turnToTcp(rtspClient_item *it, const char *why);
    // Requests or TLS records wait for the socket.
    static bool outgoing(rtspClient_item *it) { return !impl(it).out.empty() || linkOutput(it); }
    void flush(rtspClient_item *it);
    void receive(rtspClient_item *it);
    void handle(rtspClient_item *it, int result);
    double idleWait(bool anyHeld, bool moreInput) const;
    void serveCommands(rtspClient_item *it);
    void leave(rtspClient_item *it);
    // The item's socket was closed, replaced or handed back: events of the old socket still
    // pending in this batch are dropped, and a handler that is running sees the change.
    void socketChanged(rtspClient_item *it) {
        ++impl(it).socketGeneration;
        if (worker_ != nullptr) {
            worker_->forget(it);
            worker_->forget(mediaTag(it));
        }
    }
    std::vector<rtspClient_item *> items() const {
        std::vector<rtspClient_item *> v;
        kx_ObjectList *l = c_->itemList;
        for (uint32_t i = 0; i < l->count; ++i) v.push_back(static_cast<rtspClient_item *>(l->array[l->start + i]));
        return v;
    }

    rtspClient *c_;
    // Callers hand this thread items with queued commands (kCommand) through the service's
    // mailbox. rtspClient's itemListWrite is no longer used; it stays allocated because the
    // record is public.
    kx::Poller *poller_ = nullptr;
    double nextTick_ = 0;
    double nextTimer_ = kNever;  // the earliest timer of the items (dueOf), perhaps passed already
    Worker *worker_ = nullptr;  // the running worker: drops events of a changed socket
    bool revisit_ = false;  // some item may be held or have input left: the next pass visits them
    TlsContexts contexts_;  // of the TLS connections of this thread's items
};

void Service::closeSocket(rtspClient_item *it) {
    ItemImpl &m = impl(it);
    unwatch(it);
    if (it->sock >= 0) {
        sendTeardown(it);
        if (statusOf(it) >= RTSPCLIENT_STATUS_OPTIONS) shutdown(it->sock, SHUT_RDWR);
        close(it->sock);
    }
    it->sock = -1;
    closeTracks(it);
    endLink(it);
    m.out.clear();
    m.sent = 0;
    m.moreInput = false;
    clearInbox(it);
    socketChanged(it);
}

void Service::reset(rtspClient_item *it) {
    closeSocket(it);
    setStatus(it, RTSPCLIENT_STATUS_IDLE);
    it->held = 0;
}

// The control socket's registration for input and output as asked.
uint32_t watchEvents(bool in, bool out) {
    return EPOLLET | EPOLLRDHUP | (in ? EPOLLIN : 0u) | (out ? EPOLLOUT : 0u);
}

void Service::watch(rtspClient_item *it, bool in, bool out) {
    ItemImpl &m = impl(it);
    if (poller_ == nullptr || it->sock < 0) return;
    if (!m.tracks.empty()) watchMedia(it);
    const uint32_t events = watchEvents(in, out);
    int rv = m.registered ? poller_->modify(it->sock, events, it) : poller_->add(it->sock, events, it);
    if (rv != 0) {
        int err = errno;
        CL_LOGE("rtspClient_private_thread",
                "Epoll_ctl the sock(=%d) of the server:\"%s\" error:\"%s\",events=%u,epollfd=%ld.", it->sock,
                m.server.c_str(), kx::errtext(err), events, (long)poller_->fd());
        errno = 0;
        return;
    }
    m.registered = true;
    m.events = events;
}

bool Service::watching(rtspClient_item *it, bool in, bool out) {
    ItemImpl &m = impl(it);
    if (!m.registered || m.events != watchEvents(in, out)) return false;
    for (const auto &track : m.tracks)
        if (!track->polled && track->rtp >= 0) return false;
    return true;
}

void Service::unwatch(rtspClient_item *it) {
    ItemImpl &m = impl(it);
    if (m.registered && poller_ != nullptr && it->sock >= 0) poller_->remove(it->sock);
    m.registered = false;
    m.events = 0;
    unwatchMedia(it);
}

// The UDP sockets stay watched for input while the item is in the service, a held frame or
// not: their events are passed over while it is held, and the frame's release reads them.
void Service::watchMedia(rtspClient_item *it) {
    for (const auto &track : impl(it).tracks) {
        MediaTrack &t = *track;
        if (t.polled || t.rtp < 0) continue;
        if (poller_->add(t.rtp, EPOLLIN | EPOLLET, mediaTag(it)) != 0) continue;
        if (poller_->add(t.rtcp, EPOLLIN | EPOLLET, mediaTag(it)) != 0) {
            poller_->remove(t.rtp);
            continue;
        }
        t.polled = true;
    }
}

void Service::unwatchMedia(rtspClient_item *it) {
    for (const auto &track : impl(it).tracks) {
        MediaTrack &t = *track;
        if (t.polled && poller_ != nullptr) {
            poller_->remove(t.rtp);
            poller_->remove(t.rtcp);
        }
        t.polled = false;
    }
}

double Service::dueOf(rtspClient_item *it) const {
    ItemImpl &m = impl(it);
    if (statusOf(it) != RTSPCLIENT_STATUS_PLAYING || it->sock < 0) return kNever;
    double due = kNever;
    if (m.udpDeadline > 0) due = std::min(due, m.udpDeadline);
    if (m.nextReport > 0) due = std::min(due, m.nextReport);
    // While a frame is held nothing is read; its release reads what waits.
    if (MediaTrack *video = it->held ? nullptr : m.videoTrack()) {
        double d = video->reorder.nextDeadline();
        if (d > 0) due = std::min(due, d);
    }
    return due;
}

void Service::serveTimers(rtspClient_item *it, double now) {
    ItemImpl &m = impl(it);
    if (m.udpDeadline > 0 && now >= m.udpDeadline) {
        turnToTcp(it, "no RTP datagram within 3 s of PLAY's answer");
        return;
    }
    const uint64_t generation = m.socketGeneration;
    if (m.nextReport > 0 && now >= m.nextReport) {
        m.nextReport = now + kReportPeriod;
        std::string interleaved = sendReports(it, now);
        if (!interleaved.empty()) {
            // Behind a request that is going out, else on its own.
            m.out += interleaved;
            if (m.out.size() == interleaved.size()) {
                m.sent = 0;
                flush(it);
            }
        }
    }
    if (m.socketGeneration != generation) return;
    MediaTrack *video = m.videoTrack();
    double deadline = video != nullptr ? video->reorder.nextDeadline() : 0;
    if (deadline > 0 && now >= deadline) receive(it);
}

// Auto: the UDP session is torn down and the item connects again, over TCP for good.
void Service::turnToTcp(rtspClient_item *it, const char *why) {
    ItemImpl &m = impl(it);
    CL_LOGE("rtspClient_private_thread", "The server:\"%s\" streams no UDP (%s),sock=%d: connect again over TCP.",
            m.server.c_str(), why, it->sock);
    m.fellBack = true;
    closeSocket(it);
    setStatus(it, RTSPCLIENT_STATUS_IDLE);
    it->held = 0;
    connect(it);
}

void Service::rewatch(rtspClient_item *it) {
    unsigned char s = statusOf(it);
    if (it->held) watch(it, false, outgoing(it));
    else watch(it, true, (s % 2 == 0) || outgoing(it));
}

// A connection attempt: an item with an IPv4 address connects at once; one with a host asks
// the resolver and waits, idle, for the answer in the mailbox (resolved), so that no name
// holds up the thread. A tick that finds it still waiting leaves it be: the resolver's own
// time bound ends every wait.
void Service::connect(rtspClient_item *it) {
    ItemImpl &m = impl(it);
    Destination &d = m.link.to;
    if (d.lookup.pending()) return;
    m.server = serverOf(it);
    ++it->connectCount;
    d.endpoints.clear();
    d.next = 0;
    if (d.host.empty()) {
        d.endpoints.push_back(kx::net::Endpoint::ipv4(it->ipv4, it->port));
        connectNext(it);
        return;
    }
    d.lookup = kx::net::resolveAsync(d.host, it->port, mailbox(), {it, kResolved, 0});
}

// The answer for the item's host: its addresses are tried in turn; a host without any is
// recorded and the item stays idle, to be tried again at the next tick as after a refusal.
void Service::resolved(rtspClient_item *it) {
    ItemImpl &m = impl(it);
    Destination &d = m.link.to;
    if (statusOf(it) != RTSPCLIENT_STATUS_IDLE || it->sock >= 0 || !d.lookup.answered()) return;
    kx::net::Resolution r = d.lookup.take();
    d.lookup = kx::net::Lookup();
    if (!r.ok()) {
        CL_LOGE("rtspClient_private_client_connect", "Resolve the host:\"%s\" error:\"%s\",server:\"%s\".",
                d.host.c_str(), r.error.c_str(), m.server.c_str());
        return;
    }
    d.endpoints = std::move(r.endpoints);
    d.next = 0;
    connectNext(it);
}

// Opens a socket of the next address's family and starts its connect; an address that fails
// at once gives way to the one after it. With none left the item is idle.
void Service::connectNext(rtspClient_item *it) {
    static const char *const label = "rtspClient_private_client_connect";
    ItemImpl &m = impl(it);
    Destination &d = m.link.to;
    while (d.next < d.endpoints.size()) {
        const kx::net::Endpoint to = d.endpoints[d.next++];
        // The record's ipv4 is the address in use (0 for an IPv6 one).
        uint32_t ipv4 = 0;
        to.toIpv4(&ipv4);
        it->ipv4 = ipv4;
        int fd = kx::net::openTcp(true, to.family());
        if (fd == kx::net::kOpenSocket) {
            int err = errno;
            CL_LOGE(label, "Socket error:\"%s\",server:\"%s\",rv=%d.", kx::errtext(err), m.server.c_str(), fd);
            errno = 0;
            continue;
        }
        if (fd < 0) {
            int err = errno;
            CL_LOGE(label, "Setsockopt error:\"%s\",sock=%d,server:\"%s\".", kx::errtext(err), fd, m.server.c_str());
            errno = 0;
            continue;
        }
        it->sock = fd;
        socketChanged(it);
        int rv = kx::net::connectStart(fd, to);
        if (rv == kx::net::kConnected) {
            onConnected(it);
            return;
        }
        if (rv == kx::net::kConnectPending) {
            setStatus(it, RTSPCLIENT_STATUS_CONNECTING);
            it->lastActivity = kx_time_uptime_get();
            watch(it, false, true);
            return;
        }
        int err = errno;
        CL_LOGE(label, "Connect error:\"%s\",sock=%d,server:\"%s\".", kx::errtext(err), fd, m.server.c_str());
        errno = 0;
        close(fd);
        it->sock = -1;
        setStatus(it, RTSPCLIENT_STATUS_IDLE);
    }
}

void Service::onConnected(rtspClient_item *it) {
    ItemImpl &m = impl(it);
    if (m.tls) {
        std::string error;
        tls::Context *context = contexts_.get(m.caFile, m.insecure, &error);
        if (context == nullptr) {
            CL_LOGE("rtspClient_private_client_tls", "TLS error:\"%s\",sock=%d,server:\"%s\".", error.c_str(),
                    it->sock, m.server.c_str());
            reset(it);
            return;
        }
        startTls(it, *context);
    }
    closeTracks(it);
    m.udp = m.transport == KX_RTSP_TRANSPORT_UDP || (m.transport == KX_RTSP_TRANSPORT_AUTO && !m.fellBack);
    m.auth.reset();
    m.authTries = 0;
    clearText(it->session);
    pthread_mutex_lock(&it->cmdList->mutex);
    kx_StructList_clear(it->cmdList);
    pthread_mutex_unlock(&it->cmdList->mutex);
    it->held = 0;
    it->lastActivity = kx_time_uptime_get();
    prepareOptions(it);
    watch(it, true, true);
    flush(it);
}

// Sends what waits; then advances the session and reads what may already be there.
void Service::flush(rtspClient_item *it) {
    static const char *const label = "rtspClient_private_client_send";
    ItemImpl &m = impl(it);
    for (;;) {
        while (m.sent < m.out.size() || linkOutput(it)) {
            bool wouldBlock = false;
            ssize_t n = writeSome(it, m.out.data() + m.sent, m.out.size() - m.sent, &wouldBlock);
            if (n == kLinkFailed) {
                reset(it);
                return;
            }
            if (n > 0) {
                m.sent += static_cast<size_t>(n);
                // While playing only frames count as activity: a server that takes our
                // keep-alives but sends no video is still silent.
                if (statusOf(it) != RTSPCLIENT_STATUS_PLAYING) it->lastActivity = kx_time_uptime_get();
            }
            if (n >= 0 && wouldBlock) {
                watch(it, !it->held, true);
                return;
            }
            if (n >= 0) continue;
            int err = errno;
            CL_LOGE(label, "Send data(%zu/%zu) to the sock(=%d) of the server:\"%s\" error:\"%s\",rv=%d.", m.sent,
                    m.out.size(), it->sock, m.server.c_str(), kx::errtext(err), static_cast<int>(n));
            errno = 0;
            reset(it);
            return;
        }
        m.out.clear();
        m.sent = 0;
        unsigned char s = statusOf(it);
        if (s != RTSPCLIENT_STATUS_PLAYING) it->lastActivity = kx_time_uptime_get();
        if (s < RTSPCLIENT_STATUS_PLAYING && s % 2 == 0) {
            ++s;
            setStatus(it, s);
            if (s == RTSPCLIENT_STATUS_PLAYING) {
                m.redirects = 0;
                const double now = kx_time_uptime_get();
                m.nextReport = now + kReportPeriod / 2;
                m.gotRtp = m.answered = false;
                m.udpDeadline = m.udp && m.transport == KX_RTSP_TRANSPORT_AUTO ? now + kUdpWait : 0;
                noteTimers(it);
            }
        }
        if (s == RTSPCLIENT_STATUS_PLAYING) {
            int r = 0;
            while ((r = prepareCommand(it)) < 0)
                CL_LOGE(label, "rtspClient_private_client_do_cmd the sock(=%d) of the server:\"%s\" failed.", it->sock,
                        m.server.c_str());
            if (r == 1) continue;
        }
        break;
    }
    // Everything went out: input only. A registration that already says so stays (the read
    // below takes what came meanwhile), so a keep-alive or a report costs no epoll_ctl.
    if (!watching(it, !it->held, false)) watch(it, !it->held, false);
    // An answer (or the stream) may have arrived while the request was going out.
    if (!it->held) receive(it);
}

double Service::idleWait(bool anyHeld, bool moreInput) const {
    if (moreInput) return 0;
    if (anyHeld) return kHoldWait;
    double wait = std::min(nextTick_, nextTimer_) - kx_time_uptime_get();
    if (wait > 4.0) wait = 4.0;
    return wait < 0.001 ? 0.001 : wait;
}

void Service::receive(rtspClient_item *it) {
    unsigned char s = statusOf(it);
    if (it->sock < 0 || it->held) return;
    ItemImpl &m = impl(it);
    int r;
    if (s == RTSPCLIENT_STATUS_PLAYING) {
        r = recvPlay(it, kReadBudget);
    } else if (s == RTSPCLIENT_STATUS_OPTIONS_WAIT || s == RTSPCLIENT_STATUS_DESCRIBE_WAIT ||
               s == RTSPCLIENT_STATUS_SETUP_WAIT) {
        m.moreInput = false;  // set again when the read stops before the socket is empty
        r = recvAnswer(it, kx_time_uptime_get());
        if (r != 0) it->lastActivity = kx_time_uptime_get();  // a whole answer
    } else {
        return;  // a request is still going out: its answer is read once it is sent
    }
    if (m.moreInput) revisit_ = true;
    const uint64_t generation = m.socketGeneration;
    handle(it, r);
    noteTimers(it);
    // Reading may have made records (the handshake's, a reply) the socket did not take.
    if (m.socketGeneration == generation && it->sock >= 0 && linkOutput(it) && !(m.events & EPOLLOUT))
        watch(it, !it->held, true);
}

void Service::handle(rtspClient_item *it, int r) {
    ItemImpl &m = impl(it);
    if (r == 2) {
        flush(it);
    } else if (r == 0) {
    } else if (r == -128) {
        it->held = 1;
        revisit_ = true;
        watch(it, false, outgoing(it));
    } else if (r == -127) {
        closeSocket(it);
        setStatus(it, RTSPCLIENT_STATUS_IDLE);
        connect(it);
    } else if (r == kTurnToTcp) {
        turnToTcp(it, "461 Unsupported Transport");
    } else {
        CL_LOGE("rtspClient_private_thread", "client_do for the sock(=%d) of the server:\"%s\" failed,rv=%d,status=%hhu.",
                it->sock, m.server.c_str(), r, statusOf(it));
        reset(it);
    }
}

void Service::serveCommands(rtspClient_item *it) {
    ItemImpl &m = impl(it);
    if (statusOf(it) != RTSPCLIENT_STATUS_PLAYING || !m.out.empty() || it->sock < 0) return;
    int r = 0;
    while ((r = prepareCommand(it)) < 0)
        CL_LOGE("rtspClient_private_thread", "rtspClient_private_client_do_cmd the sock(=%d) of the server:\"%s\" failed.",
                it->sock, m.server.c_str());
    if (r == 1) flush(it);
}

// Membership ends under the item's command list lock, the lock senders post under: after this
// no event about the item waits or is posted until it is added again.
void Service::leave(rtspClient_item *it) {
    pthread_mutex_lock(&it->cmdList->mutex);
    setClient(it, nullptr);
    mailbox().forget(it);
    impl(it).commandPosted.store(false);
    pthread_mutex_unlock(&it->cmdList->mutex);
}

int Service::onCommand(int command, void *p, Worker *w) {
    auto *it = static_cast<rtspClient_item *>(p);
    if (command == kx::kCommandAdd) {
        if (kx_ObjectList_check_exist_order(c_->itemList, it) >= 0) {
            CL_LOGE("rtspClient_add_item__OI_2", "Add item has exist,the server:\"%s\".", serverOf(it).c_str());
            return 0;
        }
        kx_ObjectList_insert_order(c_->itemList, it);
        setClient(it, c_);
        revisit_ = true;
        impl(it).server = serverOf(it);
        if (w != nullptr) {
            unsigned char s = statusOf(it);
            if (s <= RTSPCLIENT_STATUS_CONNECTING) {
                if (s == RTSPCLIENT_STATUS_CONNECTING) closeSocket(it);
                setStatus(it, RTSPCLIENT_STATUS_IDLE);
                connect(it);
            } else {
                it->lastActivity = kx_time_uptime_get();
                rewatch(it);
                if (!it->held) receive(it);
                // Commands queued while the item was outside the service go out now.
                if (!it->held) serveCommands(it);
            }
        }
        return 1;
    }
    if (command == kx::kCommandRemove) {
        if (kx_ObjectList_check_exist_order(c_->itemList, it) < 0) {
            CL_LOGE("rtspClient_remove_item__IO_2", "Remove item not exist,server:\"%s\".", serverOf(it).c_str());
            return 0;
        }
        unwatch(it);
        if (statusOf(it) == RTSPCLIENT_STATUS_CONNECTING) {
            closeSocket(it);
            setStatus(it, RTSPCLIENT_STATUS_IDLE);
        }
        impl(it).link.to.lookup.cancel();
        socketChanged(it);
        leave(it);
        kx_ObjectList_remove_order(c_->itemList, it);
        return 1;
    }
    return -1;
}

void Service::onThreadStart(Worker &w) {
    // Callers apply hand-overs themselves until the loop runs; they hold the mutex then.
    std::lock_guard<std::mutex> lock(mutex());
    poller_ = w.poller();
    worker_ = &w;
    nextTick_ = 0;
    revisit_ = true;
    nextTimer_ = 0;  // the first pass looks at every item's timers
    for (rtspClient_item *it : items()) {
        impl(it).registered = false;
        for (const auto &t : impl(it).tracks) t->polled = false;
        if (statusOf(it) == RTSPCLIENT_STATUS_CONNECTING) closeSocket(it);
        if (statusOf(it) <= RTSPCLIENT_STATUS_CONNECTING) {
            setStatus(it, RTSPCLIENT_STATUS_IDLE);
        } else {
            it->lastActivity = kx_time_uptime_get();
            rewatch(it);
        }
    }
}

void Service::onThreadExit(Worker &) {
    for (rtspClient_item *it : items()) {
        impl(it).link.to.lookup.cancel();  // nothing more is posted to this mailbox for it
        if (statusOf(it) == RTSPCLIENT_STATUS_CONNECTING) {
            closeSocket(it);
            setStatus(it, RTSPCLIENT_STATUS_IDLE);
        }
        unwatch(it);
    }
    poller_ = nullptr;
    worker_ = nullptr;
}

double Service::onTick(Worker &w, double now) {
    try {
        double tick = timer(c_->tickSeconds, 5.0);
        double silence = timer(c_->silenceSeconds, 5.0);
        if (now >= nextTimer_) {
            nextTimer_ = kNever;
            for (rtspClient_item *it : items()) {
                if (dueOf(it) <= now) serveTimers(it, now);
                noteTimers(it);
            }
        }
        if (now >= nextTick_) {
            nextTick_ = now + tick;
            for (rtspClient_item *it : items()) {
                ItemImpl &m = impl(it);
                unsigned char s = statusOf(it);
                if (s == RTSPCLIENT_STATUS_CONNECTING) {
                    // A connect started just before this tick gets a whole period, so a busy
                    // machine does not abandon a loopback connect after a few milliseconds.
                    if (now - it->lastActivity < tick) continue;
                    CL_LOGE("rtspClient_private_thread", "Try connect the server:\"%s\" timeout,sock=%d.",
                            m.server.c_str(), it->sock);
                    closeSocket(it);
                    setStatus(it, RTSPCLIENT_STATUS_IDLE);
                    // The host's next address, if it has one; else a new attempt.
                    if (m.link.to.next < m.link.to.endpoints.size()) connectNext(it);
                    else connect(it);
                } else if (s == RTSPCLIENT_STATUS_IDLE) {
                    connect(it);
                } else if (now - it->lastActivity > silence) {
                    CL_LOGE("rtspClient_private_thread",
                            "No recv or send data timeout(%lf/%lf) from the sock(=%d) of the server:\"%s\".",
                            now - it->lastActivity, silence, it->sock, m.server.c_str());
                    reset(it);
                } else if (s == RTSPCLIENT_STATUS_PLAYING) {
                    double period = timer(c_->keepAliveSeconds, 16.0);
                    if (m.keepAlivePeriod > 0 && m.keepAlivePeriod < period) period = m.keepAlivePeriod;
                    if (now - it->lastKeepAlive > period) {
                        if (!m.out.empty()) {
                            nextTick_ = 0;
                        } else {
                            it->lastKeepAlive = now;
                            prepareKeepAlive(it);
                            flush(it);
                        }
                    }
                }
            }
        }
        // Hold pass: offer held frames again; continue reading once one is taken. With many
        // items and none held the pass costs nothing.
        bool anyHeld = false, moreInput = false;
        if (revisit_) revisit_ = false;
        else return idleWait(anyHeld, moreInput);
        for (rtspClient_item *it : items()) {
            ItemImpl &m = impl(it);
            if (it->held) {
                it->lastActivity = now;
                signed char answer = offerFrame(it);
                if (answer == 2) {
                    anyHeld = true;
                    continue;
                }
                if (answer == 1) ++it->frameCount;
                else
                    CL_LOGI("rtspClient_private_client_do_9_recvPLAY_controSpeed",
                            "Call callback for the server:\"%s\" error,sock=%d,len=%u,frameIndex=%u.", m.server.c_str(),
                            it->sock, m.rx.frameLength(), m.rx.frameIndex());
                it->held = 0;
                int r = m.rx.frameDone();
                if (m.rx.takeVideoCodeChanged()) syncVideoCode(it);
                rewatch(it);
                if (r < 0) {
                    handle(it, r);
                    continue;
                }
                receive(it);
                if (it->held) anyHeld = true;
            } else if (m.moreInput) {
                receive(it);
            }
        }
        for (rtspClient_item *it : items()) moreInput = moreInput || impl(it).moreInput;
        revisit_ = revisit_ || anyHeld || moreInput;
        return idleWait(anyHeld, moreInput);
    } catch (...) {
        revisit_ = true;
        (void)w;
        return kHoldWait;
    }
}

void Service::onEvent(Worker &, uint32_t events, void *data) {
    if (isMediaTag(data)) {
        // A datagram: read with the rest of the item's input unless a frame is held.
        auto *it = itemOfTag(data);
        try {
            if (it->sock >= 0 && statusOf(it) == RTSPCLIENT_STATUS_PLAYING) receive(it);
        } catch (...) {
            reset(it);
        }
        return;
    }
    auto *it = static_cast<rtspClient_item *>(data);
    try {
        ItemImpl &m = impl(it);
        if (it->sock < 0 || !m.registered) return;
        unsigned char s = statusOf(it);
        if (s <= RTSPCLIENT_STATUS_CONNECTING) {
            if (s == RTSPCLIENT_STATUS_IDLE) return;
            int err = 0;
            if (kx::net::pendingError(it->sock, &err) != 0) {
                int e = errno;
                CL_LOGE("rtspClient_private_thread", "Getsockopt error:\"%s\",sock=%d,server:\"%s\".", kx::errtext(e),
                        it->sock, m.server.c_str());
                errno = 0;
                reset(it);
                return;
            }
            if (err != 0) {
                CL_LOGE("rtspClient_private_thread", "opt(=%d) error:\"%s\",sock=%d,server:\"%s\".", err,
                        kx::errtext(err), it->sock, m.server.c_str());
                reset(it);
                // A host with more addresses (a name with IPv6 and IPv4 ones) tries the next.
                if (m.link.to.next < m.link.to.endpoints.size()) connectNext(it);
                return;
            }
            if (events & EPOLLOUT) onConnected(it);
            return;
        }
        const uint64_t generation = m.socketGeneration;
        if (events & (EPOLLRDHUP | EPOLLHUP)) m.hangUp = true;
        if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) receive(it);
        if (m.socketGeneration != generation) return;
        if ((events & EPOLLOUT) && outgoing(it)) flush(it);
        if (m.socketGeneration != generation) return;
        if ((events & (EPOLLHUP | EPOLLERR)) || ((events & EPOLLRDHUP) && !it->held && statusOf(it) % 2 == 0)) {
            CL_LOGE("rtspClient_private_thread", "The sock(=%d) of the server:\"%s\" error,rv=%#x.", it->sock,
                    m.server.c_str(), events);
            reset(it);
        } else if ((events & EPOLLRDHUP) && it->held) {
            // Peer closed while a frame is held: the frame is offered on; the next pass
            // after the hold notices the end of the stream.
        }
    } catch (...) {
        reset(it);
    }
}

void Service::onWake(Worker &w) {
    for (const kx::Event &e : w.mail()) {
        auto *it = static_cast<rtspClient_item *>(e.source);
        // A removal forgets the item's events; an item not listed is not touched at all.
        if ((e.kind != kCommand && e.kind != kResolved) || kx_ObjectList_check_exist_order(c_->itemList, it) < 0)
            continue;
        if (e.kind == kResolved) {
            try {
                resolved(it);
            } catch (...) {
            }
            continue;
        }
        // Cleared first: a command queued while these are served posts the item again.
        impl(it).commandPosted.store(false);
        try {
            serveCommands(it);
        } catch (...) {
        }
    }
}

Service *serviceOf(rtspClient *c) { return static_cast<Service *>(c->service); }

}  // namespace

size_t testing::waitingEvents(rtspClient *c) { return serviceOf(c)->waitingEvents(); }
}  // namespace kx::rtsp

using kx::rtsp::ItemImpl;

extern "C" {

rtspClient *rtspClient_new__IO(const char *threadName, monitor *pMonitor, pthread_t parentTid,
                               unsigned char *externRunStatus) {
    static const char *const label = "rtspClient_new__IO";
    using kx::rtsp::testing::refused;
    const char *name = threadName ? threadName : "rtspClient";
    size_t n = strlen(name) + 1;
    auto *c = refused() ? nullptr : static_cast<rtspClient *>(calloc(1, sizeof(rtspClient) + n));
    if (c == nullptr) {
        KX_LOG_ERROR_AT(5, __LINE__, label, "Allocate the service:\"%s\" failed.", name);
        return nullptr;
    }
    c->threadName = reinterpret_cast<char *>(c + 1);
    memcpy(c->threadName, name, n);
    c->pMonitor = pMonitor;
    c->parentTid = parentTid;
    c->externRunStatus = externRunStatus ? externRunStatus : &defaultRunStatus;
    c->tickSeconds = 5.0;
    c->silenceSeconds = 5.0;
    c->keepAliveSeconds = 16.0;
    c->itemList = refused() ? nullptr : kx_ObjectList_new__IO(4);
    // Unused (commands reach the thread through the service's mailbox); kept for the
    // callers that read the public record.
    c->itemListWrite = refused() ? nullptr : kx_ObjectList_new__IO(2);
    if (c->itemList != nullptr && c->itemListWrite != nullptr) {
        try {
            if (refused()) throw std::bad_alloc();
            c->service = new kx::rtsp::Service(c);
            return c;
        } catch (...) {
        }
    }
    KX_LOG_ERROR_AT(5, __LINE__, label, "Allocate the lists of the service:\"%s\" failed.", name);
    if (c->itemList) kx_ObjectList_delete__OI(c->itemList);
    if (c->itemListWrite) kx_ObjectList_delete__OI(c->itemListWrite);
    free(c);
    return nullptr;
}

void rtspClient_delete__OI(rtspClient *c) {
    if (c == nullptr) return;
    if (auto *svc = kx::rtsp::serviceOf(c)) {
        svc->stop();
        delete svc;
    }
    c->service = nullptr;
    kx_ObjectList *items = c->itemList;
    while (items->count > 0) {
        auto *it = static_cast<rtspClient_item *>(kx_ObjectList_remove_tail(items));
        it->client = nullptr;
        rtspClient_item_delete__OI(it);
    }
    kx_ObjectList_delete__OI(items);
    kx_ObjectList_delete__OI(c->itemListWrite);
    free(c);
}

void rtspClient_set_timers(rtspClient *c, double tick, double silence, double keepAlive) {
    if (c == nullptr) return;
    // The running thread reads them on every pass.
    if (tick > 0) std::atomic_ref<double>(c->tickSeconds).store(tick, std::memory_order_relaxed);
    if (silence > 0) std::atomic_ref<double>(c->silenceSeconds).store(silence, std::memory_order_relaxed);
    if (keepAlive > 0) std::atomic_ref<double>(c->keepAliveSeconds).store(keepAlive, std::memory_order_relaxed);
}

int rtspClient_startThread(rtspClient *c, signed char priority) {
    if (c == nullptr || c->service == nullptr) return -1;
    try {
        return kx::rtsp::serviceOf(c)->start(priority);
    } catch (...) {
        return -1;
    }
}

int rtspClient_stopThread(rtspClient *c) {
    if (c == nullptr || c->service == nullptr) return 0;
    return kx::rtsp::serviceOf(c)->stop();
}

rtspClient_item *rtspClient_item_new__IO(uint32_t ipv4, uint16_t port, const char *username, const char *password,
                                         const char *path, rtspClient_frame_cb cb, void *externP) {
    static const char *const label = "rtspClient_item_new__IO";
    using kx::rtsp::testing::refused;
    auto *it = refused() ? nullptr : static_cast<rtspClient_item *>(calloc(1, sizeof(rtspClient_item)));
    if (it != nullptr) {
        it->sock = -1;
        try {
            if (refused()) throw std::bad_alloc();
            auto *m = new ItemImpl(it);
            it->impl = m;
            size_t u = username ? strlen(username) + 1 : 0, p = password ? strlen(password) + 1 : 0,
                   a = path ? strlen(path) + 1 : 0;
            m->strings = refused() ? nullptr : static_cast<char *>(malloc(u + p + a + 1));
            if (m->strings == nullptr) throw std::bad_alloc();
            char *s = m->strings;
            if (username) it->username = static_cast<char *>(memcpy(s, username, u)), s += u;
            if (password) it->password = static_cast<char *>(memcpy(s, password, p)), s += p;
            if (path) it->path = static_cast<char *>(memcpy(s, path, a));
            it->cmdList = refused() ? nullptr : kx_StructList_new__IO(2, 9);
            if (it->cmdList == nullptr) throw std::bad_alloc();
            uint32_t size = path ? static_cast<uint32_t>((std::min<size_t>(a - 1, 1u << 20) + 1052) & ~size_t(7)) : 1048;
            it->buffer = refused() ? nullptr : static_cast<unsigned char *>(kx_memery_malloc(size));
            if (it->buffer == nullptr) throw std::bad_alloc();
            it->bufferSize = size;
            it->cb = cb;
            it->externP = externP;
            it->ipv4 = ipv4;
            it->port = port;
            it->videoPayloadType = 96;
            it->frameInfo.frameTime = -1.0;
            m->server = kx::rtsp::serverOf(it);
            return it;
        } catch (...) {
        }
    }
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&ipv4);
    KX_LOG_ERROR_AT(5, __LINE__, label, "Allocate the item for the server:\"%hhu.%hhu.%hhu.%hhu:%hu\" failed.", b[0], b[1],
                    b[2], b[3], port);
    rtspClient_item_delete__OI(it);
    return nullptr;
}

rtspClient_item *rtspClient_item_new_byURL__IO(const char *url, rtspClient_frame_cb cb, void *externP) {
    static const char *const label = "rtspClient_item_new_byURL__IO";
    if (url == nullptr) {
        KX_LOG_ERROR_AT(5, __LINE__, label, "Invalid lenth(=%ld) of the url:\"%s\"", 0L, "");
        return nullptr;
    }
    try {
        kx::rtsp::RtspUrl u;
        kx::rtsp::UrlError e = kx::rtsp::parseRtspUrl(url, u);
        if (e == kx::rtsp::UrlError::length) {
            KX_LOG_ERROR_AT(5, __LINE__, label, "Invalid lenth(=%ld) of the url:\"%s\"", (long)strlen(url), url);
            return nullptr;
        }
        if (e != kx::rtsp::UrlError::none) {
            KX_LOG_ERROR_AT(5, __LINE__, label, "%s", kx::rtsp::format(kx::rtsp::urlErrorFormat(e), url).c_str());
            return nullptr;
        }
        rtspClient_item *it =
            rtspClient_item_new__IO(u.ipv4, u.port, u.hasUser ? u.username.c_str() : nullptr,
                                    u.hasUser ? u.password.c_str() : nullptr, u.hasPath ? u.path.c_str() : nullptr,
                                    cb, externP);
        if (it != nullptr) {
            ItemImpl &m = kx::rtsp::impl(it);
            m.tls = u.tls;
            kx::rtsp::aimAt(it, u);  // a host name or an IPv6 address is kept as written
            m.server = kx::rtsp::serverOf(it);
        }
        return it;
    } catch (...) {
        return nullptr;
    }
}

int rtspClient_item_tls_set(rtspClient_item *it, const char *caFile, unsigned char insecure) {
    static const char *const label = "rtspClient_item_tls_set";
    if (it == nullptr || it->impl == nullptr || kx::rtsp::clientOf(it) != nullptr) return -1;
    try {
        std::string file = caFile ? caFile : "";
        if (!file.empty()) {
            // Read now, so that a file that cannot be read is refused here rather than at
            // every connection; the service makes its own context from it.
            std::string error;
            if (!kx::tls::Context::client(file, false, &error)) {
                KX_LOG_ERROR_AT(5, __LINE__, label, "Read the CA file:\"%s\" error:\"%s\".", file.c_str(),
                                error.c_str());
                return -1;
            }
        }
        ItemImpl &m = kx::rtsp::impl(it);
        m.caFile = std::move(file);
        m.insecure = insecure != 0;
        return 1;
    } catch (...) {
        return -1;
    }
}

int rtspClient_item_transport_set(rtspClient_item *it, int transport) {
    if (it == nullptr || it->impl == nullptr || kx::rtsp::clientOf(it) != nullptr) return 0;
    if (transport != KX_RTSP_TRANSPORT_TCP && transport != KX_RTSP_TRANSPORT_UDP && transport != KX_RTSP_TRANSPORT_AUTO)
        return 0;
    ItemImpl &m = kx::rtsp::impl(it);
    m.transport = transport;
    m.fellBack = false;
    return 1;
}

unsigned char rtspClient_item_videoCodec_get(const rtspClient_item *it) { return it != nullptr ? it->videoCodec : 0; }

void rtspClient_item_delete__OI(rtspClient_item *it) {
    if (it == nullptr) return;
    rtspClient *c = kx::rtsp::clientOf(it);
    if (c != nullptr && c->itemList != nullptr) rtspClient_remove_item__IO_2(c, it);
    auto *m = static_cast<ItemImpl *>(it->impl);
    if (it->cmdList) kx_StructList_delete__OI(it->cmdList);
    if (it->sock >= 0) {
        if (m) kx::rtsp::sendTeardown(it);
        if (it->status > 1) shutdown(it->sock, SHUT_RDWR);
        close(it->sock);
    }
    if (it->buffer) kx_memery_free(it->buffer, it->bufferSize);
    free(it->controlURL);
    free(it->session);
    if (it->videoCode) kx_String_delete__OI(it->videoCode);
    if (m) {
        free(m->strings);
        delete m;
    }
    free(it);
}

int rtspClient_add_item__OI_2(rtspClient *c, rtspClient_item *it) {
    if (c == nullptr || it == nullptr || c->service == nullptr) return -1;
    try {
        return kx::rtsp::serviceOf(c)->handOver(kx::kCommandAdd, it);
    } catch (...) {
        return -2;
    }
}

int rtspClient_remove_item__IO_2(rtspClient *c, rtspClient_item *it) {
    if (c == nullptr || it == nullptr || c->service == nullptr) return -1;
    try {
        return kx::rtsp::serviceOf(c)->handOver(kx::kCommandRemove, it);
    } catch (...) {
        return -2;
    }
}

int rtspClient_item_send_cmd(rtspClient_item *it, int cmd, uint64_t parameter) {
    static const char *const label = "rtspClient_item_send_cmd";
    if (it == nullptr) return -1;
    unsigned char s = kx::rtsp::statusOf(it);
    if (s != RTSPCLIENT_STATUS_PLAYING) {
        KX_LOG_ERROR_AT(5, __LINE__, label, "Can't send cmd(=%d).", cmd);
        return -1;
    }
    unsigned char record[9];
    memcpy(record, &parameter, 8);
    record[8] = static_cast<unsigned char>(cmd);
    pthread_mutex_lock(&it->cmdList->mutex);
    uint32_t before = it->cmdList->count;
    kx_StructList_insert_tail(it->cmdList, record);
    // Under the list's lock, which membership changes under as well (Service::leave).
    rtspClient *c = kx::rtsp::clientOf(it);
    if (c != nullptr && it->cmdList->count > before) kx::rtsp::serviceOf(c)->commandQueued(it);
    pthread_mutex_unlock(&it->cmdList->mutex);
    if (before > 0)
        KX_LOG_ERROR_AT(5, __LINE__, label, "Call frequency is too high,count=%lu,cmd=%d,parameter=%llu.",
                        (unsigned long)before, cmd, (unsigned long long)parameter);
    return 1;
}

int rtspClient_item_send_jump(rtspClient_item *it, double position) {
    uint64_t parameter;
    memcpy(&parameter, &position, sizeof parameter);
    return rtspClient_item_send_cmd(it, RTSPCLIENT_CMD_JUMP, parameter);
}

}  // extern "C"
