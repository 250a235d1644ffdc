// playerLib: player service, items, delivery loop, jump and mode (see kx/player.h).
//
// The player thread is a kx::ServiceThread with one worker. Starting it also creates the RTSP
// client service and the frame-conversion service for that thread (registered under it),
// hands them the sub-items of every listed item and starts them, so a start that could not
// bring them up fails; each pass then offers the decoded frames of every item to the item's
// callback, and an idle pass waits at most 20 ms on the wake channel. Add and remove are
// served by the worker (or applied by the caller when no worker is in its loop); the worker
// takes the services down on its way out, whichever way it leaves.
//
// Jumps and mode changes ("controls") reach the worker as events of its mailbox, the control
// itself the event's value. Each one starts a new play epoch of its item (the rules are in
// player/playerlib_epoch.hpp): the worker numbers it, asks the RTSP client, judges the frames
// that follow, flushes what is queued of the old epoch once the new one has come, and answers
// through the caller's own mailbox when the first picture of the new epoch was shown, or when
// the control failed or passed its limit. The caller waits on that mailbox with a bounded
// wait that every word from the worker renews. An item's controls run one at a time, in the
// order they arrived.
//
// The frame callback (on the RTSP client's thread) decides nothing about controls: it stamps
// every frame it admits with the item's current epoch number, holds frames back while the
// decoder queue is deep, and wraps them. It queues them for decoding itself, except while a
// control judges the item's frames: then it hands them to the worker in their order, and the
// worker queues, renumbers or drops them. The epoch number travels in the image frame's
// object header (its reserved field, which nothing else uses on image frames).
//
// Records: the module's carry level 3; those a caller writes while it applies an add or a
// remove itself keep the library's 5, and a duplicate add the worker meets carries 6.
//
// Item fields that several threads touch (jump target, mode bits, in/out times, the pending
// frame, the picture size and the counters) are plain record fields accessed atomically. The
// jump target and the mode bits are written by the worker (by the caller itself when no
// player serves the item); the frame callback does not read them.
#include "kx/player.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/poller.hpp"
#include "core/service.hpp"
#include "kx/frameconvert.h"
#include "kx/global.h"
#include "kx/h264.h"
#include "kx/h265.h"
#include "kx/objectlist.h"
#include "kx/time.h"
#include "media/picture_size.hpp"
#include "monitor/monitor.hpp"
#include "core/shared_field.hpp"
#include "player/playerlib_epoch.hpp"
#include "player/programs.hpp"

namespace {

using kx::load;
using kx::store;
using kx::player::Epochs;
using kx::player::Move;

void count(uint64_t &counter, uint64_t n = 1) {
    std::atomic_ref<uint64_t>(counter).fetch_add(n, std::memory_order_relaxed);
}

constexpr double kIdleWait = 0.020;   // longest wait of a pass that delivered nothing
constexpr double kSettleLimit = 5.0;  // jump and mode wait this long for the stream to follow
// A stream that sent nothing for this long has ended: pictures the decoders still hold back
// (B-frames) are drained onto their frames.
constexpr double kEndOfStream = 0.5;

// Event kinds of the player's mailbox (the item as source).
constexpr uint32_t kControl = 1;  // a caller's jump or mode change: the value is the Control
constexpr uint32_t kArrived = 2;  // the frame callback handed frames over for a control to judge
// Event kinds of a caller's answer mailbox (the item as source).
constexpr uint32_t kAnswer = 1;    // the control ended: the value is its result
constexpr uint32_t kProgress = 2;  // the control was asked, or moved up in its item's queue
// A caller waits this much longer than the limit for each word, so that the worker's own
// answer at the limit comes first even when a pass of the worker takes a while.
constexpr double kAnswerMargin = 1.0;

// Label of the records the worker writes.
constexpr const char *kThreadLabel = "playerLib_private_thread";

unsigned char requestedMode(unsigned char bits) { return bits & 3; }
unsigned char currentMode(unsigned char bits) { return (bits >> 2) & 3; }
void setModeBits(playerLib_item *it, int requested, int current) {
    std::atomic_ref<unsigned char> bits(it->modeBits);
    unsigned char old = bits.load();
    for (;;) {
        unsigned char r = requested >= 0 ? static_cast<unsigned char>(requested & 3) : requestedMode(old);
        unsigned char c = current >= 0 ? static_cast<unsigned char>(current & 3) : currentMode(old);
        if (bits.compare_exchange_weak(old, static_cast<unsigned char>(r | (c << 2)))) return;
    }
}
// The stream follows the requested mode.
void modeFollowed(playerLib_item *it) { setModeBits(it, -1, requestedMode(load(it->modeBits))); }

// The epoch number a frame was admitted in.
uint16_t epochOf(const image_frame *f) { return f->object.reserved; }
void setEpoch(image_frame *f, uint16_t epoch) { f->object.reserved = epoch; }

// A frame the decoders can start from after a flush: parameter sets and a key picture.
bool opensGroup(const image_frame *f) {
    const video_h264_object *u = f->h264Data[0][0];
    return u != nullptr && u->keyFrame == VIDEO_H264_KEYFRAME_PARAMETERS_IDR;
}

void releaseFrame(image_frame *frame) {
    if (frame) kx_Object_delete_pthreadSafety__OI(&frame->object);
}

// Releases the item's pending frame (the player thread's, or any thread once the item is out
// of the running player).
void dropPending(playerLib_item *it) {
    image_frame *f = std::atomic_ref<image_frame *>(it->pendingFrame).exchange(nullptr);
    releaseFrame(f);
}

// Queues a frame for decoding.
void queueFrame(playerLib_item *it, image_frame *f) {
    if (frameConvert_item_frame_in_pthreadSafety_OI(it->frameConvertItem, f) == 1) count(it->stats.queuedFrames);
}

// Flushes the decoder queue; what it held counts as dropped.
void flushQueue(playerLib_item *it) {
    uint32_t n = playerLib_item_bufferCount(it);
    if (n == 0) return;
    count(it->stats.droppedFrames, n);
    frameConvert_item_clean(it->frameConvertItem);
}

// ---- jump and mode ----

// A jump or mode change. The caller makes it and posts it to the player's worker, which
// serves it and answers through the caller's mailbox (reply). Caller and worker each hold a
// reference. reply is written under the player's route mutex: the worker clears it when it
// answers, the caller when it stops waiting, and nothing is posted to a cleared one.
struct Control {
    playerLib_item *item = nullptr;
    bool jump = false;
    double seconds = 0;      // jump: the position
    unsigned char mode = 0;  // mode change: as given (sent to the server so), followed as mode & 3
    bool asked = false;      // the client took the command: the control follows the stream
    double askedAt = 0;      // uptime when the client took it
    kx::Mailbox *reply = nullptr;
    std::atomic<int> refs{1};
};

void release(Control *c) {
    if (c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete c;
}

// The answer when no running player serves the item: the caller acts itself.
constexpr int kNotTaken = INT_MIN;
// The caller heard nothing within the limit (or stopped waiting before its control was asked).
constexpr int kNoAnswer = INT_MIN + 1;

void logRefused(const Control &c) {
    if (c.jump) {
        KX_LOG_ERROR_AT(3, __LINE__, "playerLib_item_jump", "Error,jumpTime=%lf.", c.seconds);
    } else {
        KX_LOG_ERROR_AT(3, __LINE__, "playerLib_item_mode", "Error,mode=%hhu.", c.mode);
    }
}

// Sends the control's command to the RTSP client: 1 taken, -1 refused (logged).
int send(playerLib_item *it, const Control &c) {
    uint64_t parameter = c.mode;
    if (c.jump) memcpy(&parameter, &c.seconds, sizeof parameter);
    int rv = rtspClient_item_send_cmd(it->rtspClientItem, c.jump ? RTSPCLIENT_CMD_JUMP : RTSPCLIENT_CMD_STREAM_TYPE,
                                      parameter);
    if (rv == 1) return 1;
    logRefused(c);
    return -1;
}

// A jump's window as the item's jumpTarget shows it: the earliest acceptable time (0 when any
// is), or minus the latest.
double targetOf(const Control &c, double lastIn) {
    if (c.seconds > lastIn) return std::max(c.seconds - 2.0, 0.0);
    return -(c.seconds + 2.0);
}

// The stream did not follow within the limit, or no player follows it any more: a jump's
// target is forgotten, a mode is taken as current.
void giveUp(playerLib_item *it, const Control &c) {
    if (c.jump) {
        KX_LOG_ERROR_AT(3, __LINE__, "playerLib_item_jump",
                        "Error,jumpTime=%lf/%lf,%lf/%lf---------------------------------.", c.seconds,
                        load(it->jumpTarget), load(it->lastInTime), load(it->lastOutTime));
        store(it->jumpTarget, 0.0);
        return;
    }
    KX_LOG_ERROR_AT(3, __LINE__, "playerLib_item_mode", "Error,mode=%hhu,%lf/%lf---------------------------------.",
                    c.mode, load(it->lastInTime), load(it->lastOutTime));
    setModeBits(it, requestedMode(c.mode), requestedMode(c.mode));
    frameConvert_item_set_reverse(it->frameConvertItem, requestedMode(c.mode) == 1);
}

// A control no running player serves: the caller asks itself, and as nothing follows the
// stream for it, a control that changes anything ends like one past its limit.
int controlHere(playerLib_item *it, Control &c) {
    if (send(it, c) != 1) return -1;
    c.askedAt = kx_time_uptime_get();
    const unsigned char bits = load(it->modeBits);
    if (!c.jump && requestedMode(c.mode) == requestedMode(bits) && requestedMode(c.mode) == currentMode(bits)) return 1;
    giveUp(it, c);
    return -2;
}

class Player;
Player *impl(const playerLib *p) { return static_cast<Player *>(p->impl); }

class Player final : public kx::ServiceThread {
public:
    explicit Player(playerLib *p)
        : ServiceThread({.name = p->threadName,
                         .pMonitor = p->pMonitor,
                         .parentTid = p->parentTid,
                         .externRunStatus = p->externRunStatus,
                         .stackSize = 32768,
                         .workers = 1,
                         .wakeChannel = true,
                         .handOver = kx::HandOver::byWorker,
                         .idleWait = kIdleWait,
                         .stopText = "Stop Start.",
                         .labels = {"playerLib_new__IO", "playerLib_startThread", "playerLib_stopThread",
                                    "playerLib_private_thread", "playerLib_add_item__OI_2"},
                         .logLevel = 3}),
          p_(p) {}
    ~Player() override {
        stop();
        for (auto &entry : lanes_)
            for (image_frame *f : entry.second->arrived) releaseFrame(f);
    }

    // Hands a control to the worker and waits for its answer: the result; kNotTaken when the
    // player does not run, or when the caller is the worker itself (a frame callback, whose
    // control could never land while it waits); kNoAnswer when the worker said nothing within
    // the limit; -1 when the control could not be handed over.
    int submit(Control *c) {
        if (pthread_equal(tid(0), pthread_self())) return kNotTaken;
        kx::WakeChannel channel;
        if (!channel.valid()) return -1;  // the pipe's failure is logged where it was made
        kx::Mailbox box([](void *ch) { static_cast<kx::WakeChannel *>(ch)->notify('a'); }, &channel);
        {
            std::lock_guard<std::mutex> lock(routes_);
            if (!accepting_) return kNotTaken;
            c->reply = &box;
            c->refs.fetch_add(1, std::memory_order_relaxed);  // the event's
            if (!post({c->item, kControl, reinterpret_cast<uintptr_t>(c)})) {
                c->reply = nullptr;
                c->refs.fetch_sub(1, std::memory_order_relaxed);
                return -1;
            }
        }
        return await(c, box, channel);
    }

    // Starts the worker and its services: 1 running, 0 already running, negative when the
    // thread or a service could not be made (nothing stays started).
    int begin(signed char priority) {
        if (tid(0) == 0 && runStatus() == 0) {
            left_.store(false);
            // The monitor is settled before the thread runs: the services made below register
            // in it under the worker. A private one goes with the worker (unregisterWorker).
            if (pMonitor() == nullptr && private_ == nullptr)
                private_ = monitor_new__IO("Monitor", 0, nullptr, nullptr, 0, 5.0f, 0.1f);
            monitor_.store(pMonitor() ? pMonitor() : private_);
        }
        int rv = start(priority);
        if (rv < 0 && private_ != nullptr && tid(0) == 0) {
            monitor_delete__OI(private_);
            private_ = nullptr;
            monitor_.store(nullptr);
        }
        if (rv != 1) return rv;
        rv = startServices();
        if (rv != 1) stop();
        return rv;
    }

    // The frame callback's hand-over of a frame it admitted for a listed item: stamped with
    // the item's epoch, then queued for decoding, or passed to the worker while a control
    // judges the item's frames. False when the item has no lane here (not listed yet).
    bool admit(playerLib_item *it, image_frame *f) {
        bool first = false;
        {
            std::lock_guard<std::mutex> lock(admission_);
            Lane *l = laneOf(it);
            if (l == nullptr) return false;
            setEpoch(f, l->stamp);
            if (!l->routed) {
                queueFrame(it, f);
                return true;
            }
            first = l->arrived.empty();
            l->arrived.push_back(f);
        }
        if (first) post({it, kArrived, 0});
        return true;
    }

    // Frames of the item waiting for the worker's judgement (they count as queued).
    uint32_t handedOver(playerLib_item *it) {
        std::lock_guard<std::mutex> lock(admission_);
        Lane *l = laneOf(it);
        return l ? static_cast<uint32_t>(l->arrived.size()) : 0;
    }

protected:
    std::string parameterText() const override {
        char text[512];
        snprintf(text, sizeof text,
                 "threadName:\"%s\"\n  pMonitor=%#lx\n  parentTid=%ld\n  externRunStatus=%#lx\n"
                 "  decodeThreadCount=%hu\n  parentTid=%#lx\n  pipe=%d/%d\n",
                 p_->threadName, (unsigned long)(uintptr_t)p_->pMonitor, (long)p_->parentTid,
                 (unsigned long)(uintptr_t)p_->externRunStatus, p_->decodeThreadCount,
                 (unsigned long)(uintptr_t)p_->itemList, wakeReadFd(0), wakeWriteFd(0));
        return text;
    }

    monitorItem *registerWorker(Worker &) override {
        monitor *m = monitor_.load();
        if (m == nullptr) return nullptr;
        monitorItem *item = monitorItem_new__IO(name().c_str(), p_);
        if (item == nullptr) return nullptr;
        // A private monitor holds no parent entry to wait for: the thread is its root.
        pthread_t parent = m == private_ ? 0 : parentTid();
        if (kx::monitorItemAddWhile(m, item, parent, [this] { return keepRunning(); }) != 1) {
            monitorItem_delete__IO(item);
            return nullptr;
        }
        return item;
    }

    void unregisterWorker(Worker &w) override {
        monitor *m = monitor_.load();
        if (m != nullptr && w.item() != nullptr) {
            monitorItem *item = w.item();
            kx::monitorItemRemoveWhile(m, item, [this] { return runStatus() != 0; });
            monitorItem_delete__IO(item);
        }
        if (private_ != nullptr) monitor_delete__OI(private_);
        private_ = nullptr;
        monitor_.store(nullptr);
    }

    int onCommand(int command, void *arg, Worker *worker) override {
        auto *it = static_cast<playerLib_item *>(arg);
        kx_ObjectList *list = p_->itemList;
        bool listed = kx_ObjectList_check_exist_order(list, it) >= 0;
        // A caller applying the command itself writes its records at level 5 under the
        // command's own label; the worker serving it, at level 3 under the thread's.
        const bool byWorker = worker != nullptr;
        if (command == kx::kCommandAdd) {
            const Source source{byWorker ? 3 : 5, byWorker ? kThreadLabel : "playerLib_add_item__OI_2"};
            if (listed) {
                KX_LOG_ERROR_AT(byWorker ? 6 : 5, __LINE__, source.label,
                                "Add item has exist,url:\"%s\",cb=%#lx,externP=%#lx.", it->url,
                                (unsigned long)(uintptr_t)it->cb, (unsigned long)(uintptr_t)it->externP);
                store(it->player, p_);
                return 0;
            }
            {
                std::lock_guard<std::mutex> lock(admission_);
                lanes_[it] = std::make_unique<Lane>();
            }
            // Sub-items join the services only while these exist (else the start adds them). An
            // item the services refuse is not listed: the add fails.
            if (servicesUp_.load()) {
                int rv = attach(it, source);
                if (rv != 1) {
                    dropLane(it);
                    return rv;
                }
            }
            if (kx_ObjectList_insert_order(list, it) < 0) {
                KX_LOG_ERROR_AT(source.level, __LINE__, source.label, "Insert item failed,url:\"%s\".", it->url);
                if (servicesUp_.load()) detach(it);
                dropLane(it);
                return -4;
            }
            store(it->player, p_);
            return 1;
        }
        if (command == kx::kCommandRemove) {
            if (!listed) {
                KX_LOG_ERROR_AT(byWorker ? 3 : 5, __LINE__, byWorker ? kThreadLabel : "playerLib_remove_item__IO_2",
                                "Remove item not exist,url:\"%s\",cb=%#lx,externP=%#lx.", it->url,
                                (unsigned long)(uintptr_t)it->cb, (unsigned long)(uintptr_t)it->externP);
            }
            kx_ObjectList_remove_order(list, it);
            if (listed) endControls(it);
            if (listed && servicesUp_.load()) detach(it);
            if (listed) {
                dropLane(it);
                dropPending(it);
            }
            store(it->player, static_cast<playerLib *>(nullptr));
            return listed ? 1 : 0;
        }
        return -1;
    }

    double onTick(Worker &, double now) override {
        if (!servicesUp_.load()) return kIdleWait;  // the start is still bringing them up
        bool delivered = false;
        kx_ObjectList *list = p_->itemList;
        for (uint32_t i = 0; i < list->count; ++i) {
            auto *it = static_cast<playerLib_item *>(list->array[list->start + i]);
            if (deliver(it)) delivered = true;
            drainAtEnd(it, now);
        }
        // A control was done during the delivery, or one reached its limit.
        if (done_ || (nextLimit_ > 0 && now >= nextLimit_)) serveControls();
        double wait = delivered ? 0.0 : kIdleWait;
        if (nextLimit_ > 0) wait = std::min(wait, std::max(nextLimit_ - kx_time_uptime_get(), 0.0));
        return wait;
    }

    void onWake(Worker &w) override {
        bool serve = false;
        for (const kx::Event &e : w.mail()) {
            auto *it = static_cast<playerLib_item *>(e.source);
            if (e.kind == kControl) {
                queue(e);
                serve = true;
            } else if (e.kind == kArrived) {
                if (Lane *l = laneOf(it)) settle(it, *l);
            }
        }
        if (serve || done_) serveControls();
    }

    // Runs on every way out of the worker (also when it gave up waiting for its parent's
    // monitor entry), under the service mutex, on the worker's thread.
    void onThreadExit(Worker &) override {
        left_.store(true);
        {
            std::lock_guard<std::mutex> lock(routes_);
            accepting_ = false;
        }
        // No control is posted from here on; those posted and not yet taken end with the rest.
        std::vector<kx::Event> mail;
        mailbox().take(mail);
        for (const kx::Event &e : mail)
            if (e.kind == kControl) queue(e);
        for (const auto &entry : lanes_) endControls(entry.first);
        if (servicesUp_.load()) takeDown(p_->itemList ? p_->itemList->count : 0);
    }

private:
    // Who writes a record about an item being added: see onCommand.
    struct Source {
        int level;
        const char *label;
    };

    // What the player keeps per listed item. The first three fields are shared with the frame
    // callback under admission_; the rest is the worker's (or its caller's while it is out).
    struct Lane {
        uint16_t stamp = 0;                // epoch number of the frames admitted now
        bool routed = false;               // frames go to the worker instead of the decoders
        std::deque<image_frame *> arrived;  // frames handed to the worker, oldest first
        Epochs epochs;
        std::deque<Control *> controls;  // in arrival order; the first is under way once asked
    };

    // The item's lane, null when it is not listed. Under admission_ when called from another
    // thread than the worker's; lanes are made and dropped only under it.
    Lane *laneOf(playerLib_item *it) {
        auto at = lanes_.find(it);
        return at == lanes_.end() ? nullptr : at->second.get();
    }

    void dropLane(playerLib_item *it) {
        std::unique_ptr<Lane> gone;
        {
            std::lock_guard<std::mutex> lock(admission_);
            auto at = lanes_.find(it);
            if (at == lanes_.end()) return;
            gone = std::move(at->second);
            lanes_.erase(at);
        }
        for (image_frame *f : gone->arrived) releaseFrame(f);
        for (Control *c : gone->controls) {
            tell(c, kAnswer, kNotTaken);
            release(c);
        }
    }

    // 1, or negative when a service refused a sub-item (nothing of the item stays with them).
    int attach(playerLib_item *it, const Source &source) {
        int rv = rtspClient_add_item__OI_2(rtsp_, it->rtspClientItem);
        if (rv != 1) {
            KX_LOG_ERROR_AT(source.level, __LINE__, source.label, "Add rtspClient item failed,url:\"%s\",rv=%d.",
                            it->url, rv);
            return -2;
        }
        rv = frameConvert_add_item__OI_2(convert_, it->frameConvertItem);
        if (rv != 1) {
            KX_LOG_ERROR_AT(source.level, __LINE__, source.label, "Add frameConvert item failed,url:\"%s\",rv=%d.",
                            it->url, rv);
            rtspClient_remove_item__IO_2(rtsp_, it->rtspClientItem);
            return -3;
        }
        return 1;
    }
    void detach(playerLib_item *it) {
        rtspClient_remove_item__IO_2(rtsp_, it->rtspClientItem);
        frameConvert_remove_item__IO_2(convert_, it->frameConvertItem);
    }

    // Brings the services up for the started worker (held mutex: commands wait, the list is
    // stable). A worker that already left (its run status changed meanwhile) gets none.
    int startServices() {
        std::lock_guard<std::mutex> lock(mutex());
        if (left_.load()) return 1;
        monitor *m = monitor_.load();
        pthread_t self = tid(0);
        // The services follow a run byte of this player, never cleared: the worker stops them
        // in order on its way out, after the external byte ended its own loop.
        childRun_ = 1;
        rtsp_ = rtspClient_new__IO("RtspClient", m, self, &childRun_);
        convert_ = frameConvert_new__IO("FrameConvert", m, self, &childRun_, p_->decodeThreadCount);
        if (rtsp_ == nullptr || convert_ == nullptr) {
            KX_LOG_ERROR_AT(3, __LINE__, "playerLib_startThread", "Create the services failed.");
            takeDown(0);
            return -2;
        }
        if (p_->rtspTimers[0] > 0 && p_->rtspTimers[1] > 0 && p_->rtspTimers[2] > 0)
            rtspClient_set_timers(rtsp_, p_->rtspTimers[0], p_->rtspTimers[1], p_->rtspTimers[2]);
        kx_ObjectList *list = p_->itemList;
        for (uint32_t i = 0; i < list->count; ++i) {
            if (attach(static_cast<playerLib_item *>(list->array[list->start + i]), {3, "playerLib_startThread"}) != 1) {
                takeDown(i);
                return -3;
            }
        }
        int rv = rtspClient_startThread(rtsp_, 99);
        if (rv == 1) rv = frameConvert_startThread(convert_, 0);
        if (rv != 1) {
            KX_LOG_ERROR_AT(3, __LINE__, "playerLib_startThread", "Start the services failed,rv=%d.", rv);
            takeDown(list->count);
            return -4;
        }
        servicesUp_.store(true);
        std::lock_guard<std::mutex> routes(routes_);
        accepting_ = true;
        return 1;
    }

    // ---- controls ----

    // Caller: waits for the answer to c. Each word from the worker (the control asked, or
    // moved up behind another) renews the limit. Giving up clears the route first, so that
    // nothing is posted to box once this returns.
    int await(Control *c, kx::Mailbox &box, kx::WakeChannel &channel) {
        std::vector<kx::Event> mail;
        double deadline = kx_time_uptime_get() + kSettleLimit + kAnswerMargin;
        bool routed = true;
        for (;;) {
            box.take(mail);
            for (const kx::Event &e : mail) {
                if (e.kind == kAnswer) {
                    // The worker posts under the route mutex and wakes the channel after the
                    // event is in the box: taking the mutex waits for that wake to end before
                    // the box and its channel go.
                    std::lock_guard<std::mutex> lock(routes_);
                    return static_cast<int>(static_cast<int64_t>(e.value));
                }
                deadline = kx_time_uptime_get() + kSettleLimit + kAnswerMargin;
            }
            mail.clear();
            if (!routed) return kNoAnswer;
            double left = deadline - kx_time_uptime_get();
            if (left <= 0) {
                // The answer may come while the route closes: the box is looked at once more.
                std::lock_guard<std::mutex> lock(routes_);
                c->reply = nullptr;
                routed = false;
                continue;
            }
            pollfd ready{channel.readFd(), POLLIN, 0};
            poll(&ready, 1, static_cast<int>(std::ceil(left * 1000.0)));
            channel.drain();
        }
    }

    // The rest runs on the worker, or on whoever applies a removal while it is out of its loop
    // (the service mutex keeps the two apart).

    // Takes a posted control into its item's queue; one for an item that is not listed goes
    // back to its caller, who asks itself.
    void queue(const kx::Event &e) {
        auto *c = reinterpret_cast<Control *>(static_cast<uintptr_t>(e.value));
        Lane *l = laneOf(c->item);
        if (l != nullptr) {
            l->controls.push_back(c);
            return;
        }
        tell(c, kAnswer, kNotTaken);
        release(c);
    }

    // Posts a word to c's caller while it waits; false when it no longer does.
    bool tell(Control *c, uint32_t kind, int result = 0) {
        std::lock_guard<std::mutex> lock(routes_);
        if (c->reply == nullptr) return false;
        c->reply->post(c->item, kind, static_cast<uint64_t>(static_cast<int64_t>(result)));
        if (kind == kAnswer) c->reply = nullptr;
        return true;
    }

    bool waiting(Control *c) {
        std::lock_guard<std::mutex> lock(routes_);
        return c->reply != nullptr;
    }

    // Ends the item's first control with result: its caller hears the answer, the controls
    // behind it hear that they moved up, and the worker lets go of it.
    void answer(playerLib_item *it, Lane &l, int result) {
        Control *c = l.controls.front();
        l.controls.pop_front();
        if (c->asked) {
            l.epochs.end();
            settle(it, l);
        }
        tell(c, kAnswer, result);
        for (Control *next : l.controls) tell(next, kProgress);
        release(c);
    }

    // Takes the frames the callback handed over, in their order, and judges them. Once no
    // control judges the item's frames any more, the callback queues them itself again: the
    // switch is made with nothing left over, so no frame overtakes another.
    void settle(playerLib_item *it, Lane &l) {
        std::vector<image_frame *> batch;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(admission_);
                if (l.arrived.empty()) {
                    l.routed = l.epochs.judging();
                    return;
                }
                batch.assign(l.arrived.begin(), l.arrived.end());
                l.arrived.clear();
            }
            for (image_frame *f : batch) judge(it, l, f);
            batch.clear();
        }
    }

    void judge(playerLib_item *it, Lane &l, image_frame *f) {
        uint16_t epoch = epochOf(f);
        switch (l.epochs.admit(epoch, f->streamTime, opensGroup(f))) {
        case Epochs::Admit::drop:
            count(it->stats.droppedFrames);
            releaseFrame(f);
            return;
        case Epochs::Admit::land:
            // The new epoch has come: the target is reached, the stream follows the mode, and
            // what waits of older epochs goes.
            store(it->jumpTarget, 0.0);
            modeFollowed(it);
            flushQueue(it);
            break;
        case Epochs::Admit::pass:
        case Epochs::Admit::keep: break;
        }
        setEpoch(f, epoch);
        queueFrame(it, f);
    }

    // Opens the control's epoch and asks the RTSP client for it. Frames go to the worker from
    // here on, so that none reaches the decoders before the control could judge it. 1 asked;
    // -1 refused, the item as it was.
    int ask(playerLib_item *it, Lane &l, Control &c) {
        const unsigned char bits = load(it->modeBits);
        const double lastIn = load(it->lastInTime);
        const Move move = c.jump ? Move::toPosition(c.seconds, lastIn, !(currentMode(bits) & 1))
                                 : Move::toMode(requestedMode(c.mode), currentMode(bits), load(it->lastOutTime));
        {
            std::lock_guard<std::mutex> lock(admission_);
            l.stamp = l.epochs.open(move);
            l.routed = true;
        }
        if (send(it, c) != 1) {
            l.epochs.refused();
            settle(it, l);
            return -1;
        }
        c.asked = true;
        c.askedAt = kx_time_uptime_get();
        if (c.jump) {
            store(it->jumpTarget, targetOf(c, lastIn));
        } else {
            // The new direction's frames are decoded in its order: a backward group that began
            // in the old order would lose every picture but its key frame.
            setModeBits(it, requestedMode(c.mode), -1);
            frameConvert_item_set_reverse(it->frameConvertItem, requestedMode(c.mode) == 1);
        }
        if (l.epochs.asked()) flushQueue(it);
        if (l.epochs.done()) modeFollowed(it);
        settle(it, l);
        return 1;
    }

    // Starts the first control of every item, answers those done and gives up those past
    // their limit; the next control of an item starts as soon as one ends.
    void serveControls() {
        done_ = false;
        double next = 0;
        for (auto &entry : lanes_) {
            playerLib_item *it = entry.first;
            Lane &l = *entry.second;
            while (!l.controls.empty()) {
                Control *c = l.controls.front();
                if (!c->asked) {
                    // Its caller stopped waiting before its turn came: it is not asked at all.
                    if (!waiting(c)) {
                        answer(it, l, kNoAnswer);
                        continue;
                    }
                    if (ask(it, l, *c) != 1) {
                        answer(it, l, -1);
                        continue;
                    }
                    tell(c, kProgress);  // its limit runs from here
                }
                if (l.epochs.done()) {
                    answer(it, l, 1);
                    continue;
                }
                double limit = c->askedAt + kSettleLimit;
                if (kx_time_uptime_get() >= limit) {
                    giveUp(it, *c);
                    answer(it, l, -2);
                    continue;
                }
                if (next == 0 || limit < next) next = limit;
                break;
            }
        }
        nextLimit_ = next;
    }

    // The item leaves the player: a control under way ends as at its limit (unless it is
    // done), the ones queued behind it go back to their callers, who ask themselves.
    void endControls(playerLib_item *it) {
        Lane *l = laneOf(it);
        while (l != nullptr && !l->controls.empty()) {
            Control *c = l->controls.front();
            if (!c->asked) {
                answer(it, *l, kNotTaken);
            } else if (l->epochs.done()) {
                answer(it, *l, 1);
            } else {
                giveUp(it, *c);
                answer(it, *l, -2);
            }
        }
    }

    // Stops the services, hands the sub-items of the first `attached` listed items back (the
    // services delete what they still hold, and those belong to the player items) and deletes
    // them.
    void takeDown(uint32_t attached) {
        if (rtsp_) rtspClient_stopThread(rtsp_);
        if (convert_) frameConvert_stopThread(convert_);
        kx_ObjectList *list = p_->itemList;
        for (uint32_t i = 0; list && i < attached && i < list->count; ++i)
            detach(static_cast<playerLib_item *>(list->array[list->start + i]));
        if (rtsp_) rtspClient_delete__OI(rtsp_);
        if (convert_) frameConvert_delete__IO(convert_);
        rtsp_ = nullptr;
        convert_ = nullptr;
        servicesUp_.store(false);
    }

    // Offers the item's decoded frames to its callback; true when one was accepted. Frames of
    // older epochs, and those a turn to forward play does not show, are skipped.
    bool deliver(playerLib_item *it) {
        Lane *l = laneOf(it);
        if (l == nullptr) return false;
        bool delivered = false;
        image_frame *f = load(it->pendingFrame);
        for (;;) {
            if (f == nullptr) {
                f = frameConvert_item_frame_out_pthreadSafety_IO(it->frameConvertItem);
                store(it->pendingFrame, f);
                if (f == nullptr) break;
            }
            const uint16_t epoch = epochOf(f);
            const Epochs::Offer offer = l->epochs.offer(epoch, f->streamTime);
            if (offer == Epochs::Offer::skip) {
                count(it->stats.droppedFrames);
                store(it->pendingFrame, static_cast<image_frame *>(nullptr));
                releaseFrame(f);
                f = nullptr;
                continue;
            }
            if (offer == Epochs::Offer::land) modeFollowed(it);
            signed char rc = it->cb(f, it->externP);
            if (rc == 2) break;
            if (rc == 1) {
                store(it->lastOutTime, f->streamTime);
                count(it->stats.deliveredFrames);
                delivered = true;
                if (l->epochs.shown(epoch)) {
                    modeFollowed(it);
                    done_ = true;
                }
            } else {
                if (rc != 3) KX_LOG_ERROR_AT(3, __LINE__, kThreadLabel, "cd failed,url:\"%s\".", it->url);
                count(it->stats.droppedFrames);
            }
            store(it->pendingFrame, static_cast<image_frame *>(nullptr));
            releaseFrame(f);
            f = nullptr;
        }
        return delivered;
    }

    // End of a stream: nothing arrived for a while but undecoded frames wait (a decoder holds
    // B-frame pictures back until later units come): drain the decoders once.
    void drainAtEnd(playerLib_item *it, double now) {
        double arrival = load(it->lastArrival);
        if (arrival <= 0 || now - arrival < kEndOfStream || it->flushedArrival == arrival) return;
        if (frameConvert_item_bufferCount(it->frameConvertItem) == 0) return;
        it->flushedArrival = arrival;
        frameConvert_item_flush(it->frameConvertItem);
    }

    playerLib *p_;
    std::atomic<monitor *> monitor_{nullptr};  // settled by the start before the worker runs
    monitor *private_ = nullptr;
    rtspClient *rtsp_ = nullptr;
    frameConvert *convert_ = nullptr;
    std::atomic<bool> servicesUp_{false};
    std::atomic<bool> left_{false};  // the worker has run its exit hook (checked, never waited on)
    unsigned char childRun_ = 1;

    // Controls. routes_ guards accepting_ and the reply route of every control.
    std::mutex routes_;
    bool accepting_ = false;  // the worker will answer what is posted (services up, not left)
    // The listed items' lanes. admission_ guards the map's changes (against the frame
    // callback's look-ups) and the fields of each lane the callback shares.
    std::mutex admission_;
    std::map<playerLib_item *, std::unique_ptr<Lane>> lanes_;
    bool done_ = false;       // worker: the delivery saw a control done
    double nextLimit_ = 0;    // worker: uptime of the earliest limit of a control under way, 0 none
};

}  // namespace

// ---- start-up ----

void playerLib_globalInit(unsigned int memoryParameter, const char *stdinPath, const char *stdoutPath,
                          const char *stderrPath, unsigned char flags) {
    globalInit(memoryParameter, stdinPath, stdoutPath, stderrPath, flags);
}

void playerLib_globalRelease(void) { globalRelease(); }

double playerLib_kx_time_uptime_get(void) { return kx_time_uptime_get(); }

// ---- player ----

playerLib *playerLib_new__IO(const char *threadName, monitor *pMonitor, pthread_t parentTid,
                             unsigned char *externRunStatus, uint16_t decodeThreadCount) {
    if (threadName == nullptr) threadName = "PlayerLib";
    size_t n = strlen(threadName);
    auto *p = static_cast<playerLib *>(calloc(1, sizeof(playerLib) + n + 1));
    if (p == nullptr) return nullptr;
    p->threadName = reinterpret_cast<char *>(p + 1);
    memcpy(p->threadName, threadName, n + 1);
    p->pMonitor = pMonitor;
    p->parentTid = parentTid;
    p->externRunStatus = externRunStatus ? externRunStatus : &defaultRunStatus;
    p->decodeThreadCount = decodeThreadCount ? decodeThreadCount : 1;
    p->itemList = kx_ObjectList_new__IO(4);
    KX_PLAYER_LOGE("strerror(errno):%s", kx::errtext(errno));
    p->impl = new (std::nothrow) Player(p);
    if (p->impl == nullptr) {
        kx_ObjectList_delete__OI(p->itemList);
        free(p);
        return nullptr;
    }
    return p;
}

void playerLib_delete__OI(playerLib *p) {
    if (p == nullptr) return;
    // The thread goes first (it hands the sub-items back to the items), then the items.
    impl(p)->stop();
    delete impl(p);
    p->impl = nullptr;
    kx_ObjectList *list = p->itemList;
    p->itemList = nullptr;
    if (list) kx_ObjectList_delete_custom__OI(list, [](void *e) { playerLib_item_delete__OI(static_cast<playerLib_item *>(e)); });
    free(p);
}

void playerLib_set_rtsp_timers(playerLib *p, double tickSeconds, double silenceSeconds, double keepAliveSeconds) {
    if (p == nullptr) return;
    p->rtspTimers[0] = tickSeconds;
    p->rtspTimers[1] = silenceSeconds;
    p->rtspTimers[2] = keepAliveSeconds;
}

int playerLib_startThread(playerLib *p, unsigned char priority) {
    if (p == nullptr) return -1;
    return impl(p)->begin(static_cast<signed char>(priority));
}

int playerLib_stopThread(playerLib *p) {
    if (p == nullptr) return 0;
    return impl(p)->stop();
}

// ---- items ----

playerLib_item *playerLib_item_new__IO(const char *url, float frameRate, uint16_t bufferCountMin,
                                       uint16_t bufferCountMax, playerLib_cb cb, void *externP,
                                       uint16_t threadCount) {
    if (url == nullptr || cb == nullptr) {
        KX_PLAYER_LOGE("Invalid parameter,url=%#lx,cb=%#lx.", (unsigned long)(uintptr_t)url, (unsigned long)(uintptr_t)cb);
        return nullptr;
    }
    size_t n = strlen(url);
    auto *it = static_cast<playerLib_item *>(calloc(1, sizeof(playerLib_item) + n + 1));
    if (it == nullptr) return nullptr;
    it->url = reinterpret_cast<char *>(it + 1);
    memcpy(it->url, url, n + 1);
    it->frameRate = frameRate;
    it->bufferCountMin = bufferCountMin;
    it->bufferCountMax = bufferCountMax;
    it->cb = cb;
    it->externP = externP;
    it->rtspClientItem = rtspClient_item_new_byURL__IO(url, playerLib_private_cb, it);
    if (it->rtspClientItem == nullptr) {
        // The client logged why it rejected the URL.
        free(it);
        return nullptr;
    }
    it->frameConvertItem = frameConvert_item_new__OI(IMAGE_FRAME_YUV_0, threadCount);
    if (it->frameConvertItem == nullptr) {
        rtspClient_item_delete__OI(it->rtspClientItem);
        free(it);
        return nullptr;
    }
    return it;
}

int playerLib_item_tls_set(playerLib_item *it, const char *caFile, unsigned char insecure) {
    if (it == nullptr || load(it->player) != nullptr) return -1;
    return rtspClient_item_tls_set(it->rtspClientItem, caFile, insecure);
}

int playerLib_item_transport_set(playerLib_item *it, int transport) {
    if (it == nullptr || load(it->player) != nullptr) return 0;
    return rtspClient_item_transport_set(it->rtspClientItem, transport);
}

static int command(playerLib *p, playerLib_item *it, int code) {
    if (p == nullptr || it == nullptr || p->impl == nullptr || p->itemList == nullptr) return -1;
    return impl(p)->handOver(code, it);
}

int playerLib_add_item__OI_2(playerLib *p, playerLib_item *it) { return command(p, it, kx::kCommandAdd); }

int playerLib_remove_item__IO_2(playerLib *p, playerLib_item *it) { return command(p, it, kx::kCommandRemove); }

void playerLib_item_delete__OI(playerLib_item *it) {
    if (it == nullptr) return;
    playerLib *p = load(it->player);
    if (p != nullptr && p->itemList != nullptr) playerLib_remove_item__IO_2(p, it);
    dropPending(it);
    rtspClient_item_delete__OI(it->rtspClientItem);
    frameConvert_item_delete__IO(it->frameConvertItem);
    free(it);
}

uint32_t playerLib_item_bufferCount(playerLib_item *it) {
    return it ? frameConvert_item_bufferCount(it->frameConvertItem) : 0;
}

void playerLib_item_statistics(const playerLib_item *it, playerLib_statistics *out) {
    if (it == nullptr || out == nullptr) return;
    out->receivedFrames = load(it->stats.receivedFrames);
    out->receivedBytes = load(it->stats.receivedBytes);
    out->refusals = load(it->stats.refusals);
    out->queuedFrames = load(it->stats.queuedFrames);
    out->droppedFrames = load(it->stats.droppedFrames);
    out->deliveredFrames = load(it->stats.deliveredFrames);
}

// ---- frames from the RTSP client ----

#define CB_VALUES                                                                                             \
    dataLength, frameIndex, k, frameRate, load(it->frameRate), width, load(it->imageWidth), height,          \
        load(it->imageHeight), it->classIndex, it->keyFrameInterval, it->keyFrameCount
#define CB_FORMAT                                                                                    \
    "dataLenth=%u,frameIndex=%u,isKeyFrame=%hhd,frameRate=%f/%f,imageWidth=%u/%u,imageHeight=%u/%u," \
    "classIndex=%hu,keyFrameInterval=%hu/%hu."

signed char playerLib_private_cb(uint32_t *, unsigned char **buffer, uint32_t dataLength, double time,
                                 uint32_t frameIndex, signed char keyFrame, float frameRate, uint32_t width,
                                 uint32_t height, void *user) {
    auto *it = static_cast<playerLib_item *>(user);
    const unsigned char *data = *buffer;
    store(it->lastInTime, time >= 0 ? time : kx_time_GMT_get());
    // Jumps and mode changes are none of this callback's business: it stamps each frame with
    // the item's epoch and queues it, or hands it to the player's thread while a control
    // judges the item's frames (Player::admit).
    playerLib *p = load(it->player);
    Player *player = p != nullptr ? impl(p) : nullptr;

    // Back-pressure: refuse while the decoder queue is deep; the client holds the frame. Frames
    // handed to the player's thread count as queued.
    uint32_t n = frameConvert_item_bufferCount(it->frameConvertItem) + (player ? player->handedOver(it) : 0);
    bool pending = load(it->pendingFrame) != nullptr;
    uint16_t kfi = load(it->keyFrameInterval);
    if (n > it->bufferCountMax || (n > it->bufferCountMin && pending && n > kfi)) {
        count(it->stats.refusals);
        return 2;
    }
    if (!pending && kfi < it->bufferCountMax) store(it->keyFrameInterval, static_cast<uint16_t>(kfi + 1));
    count(it->stats.receivedFrames);
    count(it->stats.receivedBytes, dataLength);
    double now = kx_time_uptime_get();
    store(it->lastArrival, now);

    // H.264 or H.265, as the stream's description says; both classify and size alike.
    const unsigned char codec = rtspClient_item_videoCodec_get(it->rtspClientItem);
    signed char k = keyFrame;
    if (k < 0) {
        k = codec == VIDEO_CODEC_H265 ? video_h265_check_keyFrame(dataLength, data)
                                      : video_h264_check_keyFrame(dataLength, data);
        if (k < 0) KX_PLAYER_LOGE("Check keyframe failed," CB_FORMAT, CB_VALUES);
    }

    // Streams without a rate: measure it over every 33 frames.
    if (frameRate < 0.001f) {
        it->frameRateCount++;
        if (it->frameRateCount > 32) {
            if (it->frameRateTime > 0.001)
                store(it->frameRate, static_cast<float>(it->frameRateCount / (now - it->frameRateTime)));
            it->frameRateTime = now;
            it->frameRateCount = 0;
        }
        frameRate = load(it->frameRate);
    }

    // A malformed unit (negative code) does not count as carrying parameter sets.
    if (k >= 0 && (k & 2)) {
        uint16_t interval = load(it->keyFrameInterval);
        if (it->keyFrameIntervalPeak < interval) {
            uint32_t grown = std::min<uint32_t>(uint32_t(interval) + it->keyFrameCount, it->bufferCountMax);
            interval = static_cast<uint16_t>(std::max<uint32_t>(grown, 1));
            it->keyFrameIntervalPeak = interval;
        } else if (interval > 1) {
            if (interval > 2u * it->keyFrameCount) {
                interval = static_cast<uint16_t>(interval - it->keyFrameCount);
            } else {
                interval = static_cast<uint16_t>(interval - 1);
            }
        }
        store(it->keyFrameInterval, interval);
        it->keyFrameCount = 0;
        // The picture size decides every picture allocation of the item, so the sender's word
        // (the frame description) is not taken on trust: the sequence parameter set decides,
        // and the description only stands in, within bounds, when the unit has no parsable one.
        uint32_t w = 0, h = 0;
        if (kx::unit_picture_size(codec, data, dataLength, &w, &h)) {
            if ((width != 0 || height != 0) && (width != w || height != h) &&
                (w != load(it->imageWidth) || h != load(it->imageHeight)))
                KX_PLAYER_LOGE("Frame size %ux%u differs from the sequence parameter set, %ux%u taken.", width, height, w, h);
        } else if (kx::picture_side_ok(width) && kx::picture_side_ok(height)) {
            w = width;
            h = height;
        } else {
            KX_PLAYER_LOGE("Get size failed," CB_FORMAT, CB_VALUES);
        }
        if (w != 0 && (w != load(it->imageWidth) || h != load(it->imageHeight))) {
            store(it->imageWidth, w);
            store(it->imageHeight, h);
            it->classIndex++;
        }
    } else if (it->keyFrameCount < UINT16_MAX) {
        it->keyFrameCount++;
    }

    uint32_t W = load(it->imageWidth), H = load(it->imageHeight);
    if (load(it->frameRate) <= 0.001f || W == 0 || H == 0) {
        count(it->stats.droppedFrames);
        return 1;
    }
    double streamTime = time >= 0 ? time : kx_time_GMT_get();
    video_h264_object *obj = video_h264_object_new_with_data__IO(it->classIndex, frameIndex, frameRate, W, H,
                                                                 static_cast<signed char>(k), now, streamTime,
                                                                 dataLength, data);
    if (obj == nullptr) {
        count(it->stats.droppedFrames);
        return 1;
    }
    obj->videoCodec = codec;
    image_frame *frame = image_frame_new__IO(W, H, W / 2, H / 2, W / 4, H / 4, nullptr, frameIndex, frameRate,
                                             obj->arrivalTime, obj->streamTime);
    if (frame == nullptr) {
        kx_Object_delete_pthreadSafety__OI(&obj->object);
        count(it->stats.droppedFrames);
        return 1;
    }
    if (image_frame_set__OI_2(frame, &obj->object, 0) != 1) {
        releaseFrame(frame);
        count(it->stats.droppedFrames);
        return 1;
    }
    frame->classIndex = it->classIndex;
    if (player == nullptr || !player->admit(it, frame)) {
        setEpoch(frame, 0);
        queueFrame(it, frame);
    }
    return 1;
}

// ---- jump and mode ----

// Runs a jump or a mode change: the player serving the item takes it, without one the caller
// acts itself. On 1, askedAt is the uptime when the client took the command.
static int control(playerLib_item *it, bool jump, double seconds, unsigned char mode, double *askedAt) {
    auto *c = new (std::nothrow) Control;
    if (c == nullptr) return -1;
    c->item = it;
    c->jump = jump;
    c->seconds = seconds;
    c->mode = mode;
    playerLib *p = load(it->player);
    int rv = p != nullptr && p->impl != nullptr ? impl(p)->submit(c) : kNotTaken;
    if (rv == kNotTaken) rv = controlHere(it, *c);
    if (rv == kNoAnswer) {
        // The worker owns the control now (it may still be under way there).
        if (jump) {
            KX_LOG_ERROR_AT(3, __LINE__, "playerLib_item_jump", "Error,jumpTime=%lf,no answer from the player.", seconds);
        } else {
            KX_LOG_ERROR_AT(3, __LINE__, "playerLib_item_mode", "Error,mode=%hhu,no answer from the player.", mode);
        }
        rv = -2;
    }
    if (rv == 1) *askedAt = c->askedAt;
    release(c);
    return rv;
}

int playerLib_item_jump(playerLib_item *it, double seconds) {
    if (it == nullptr) return -1;
    // No stream holds such a position: refused before anything is asked.
    if (!std::isfinite(seconds) || seconds < 0) {
        KX_LOG_ERROR_AT(3, __LINE__, "playerLib_item_jump", "Error,jumpTime=%lf.", seconds);
        return -1;
    }
    double askedAt = 0;
    int rv = control(it, true, seconds, 0, &askedAt);
    if (rv == 1)
        KX_PLAYER_LOGI("jumpTime=%lf,usetime=%lf---------------------------------.", seconds,
                       kx_time_uptime_get() - askedAt);
    return rv;
}

int playerLib_item_mode(playerLib_item *it, unsigned char mode) {
    if (it == nullptr) return -1;
    double askedAt = 0;
    int rv = control(it, false, 0, mode, &askedAt);
    if (rv == 1)
        KX_PLAYER_LOGI("mode=%hhu,usetime=%lf---------------------------------.", mode, kx_time_uptime_get() - askedAt);
    return rv;
}

// ---- image frame accessors ----

void playerLib_image_frame_get_parameter0(const image_frame *frame, uint32_t *width, uint32_t *height, double *time,
                                          float *frameRate) {
    if (frame == nullptr) return;
    if (width) *width = frame->width[0];
    if (height) *height = frame->height[0];
    if (time) *time = frame->streamTime;
    if (frameRate) *frameRate = frame->frameRate;
}

int playerLib_image_frame_get_rgb(image_frame *frame, unsigned char *buffer) {
    if (frame == nullptr || buffer == nullptr || image_frame_prapare(frame, IMAGE_FRAME_RGB_0) != 1 ||
        frame->rgbData[0] == nullptr) {
        KX_PLAYER_LOGE("Prapare ImageFrame_RGB_0 failed.");
        return -1;
    }
    memcpy(buffer, frame->rgbData[0]->data, size_t(frame->pixelCount[0]) * 3);
    return 1;
}

int playerLib_image_frame_get_yuv420p(const image_frame *frame, unsigned char *buffer) {
    if (frame == nullptr || buffer == nullptr || !(frame->dataValidType & IMAGE_FRAME_YUV_0) ||
        frame->yuvData[0] == nullptr)
        return -1;
    size_t w = frame->width[0], h = frame->height[0];
    size_t bytes = w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
    memcpy(buffer, frame->yuvData[0]->data, bytes);
    return 1;
}
