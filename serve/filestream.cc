// File streaming service: one worker thread owns a catch-all demand item of an RTSP server.
// Each pass it walks the item's demand records (under the list's lock, which the server's
// thread takes too): a new record only gets its path and parameters noted and the state
// "opening"; after the walk, outside every lock, the files noted are opened under the root
// and their indexes found in the cache or built (serve/file_index.hpp: one index per file,
// shared by its clients); a second walk hands each its play state, or refuses its request
// (404 when nothing can be opened at the path, 415 when what was opened cannot be played),
// and gives the record the file's duration and the absolute times of its first picture and
// of the end of its last. A record with play state is repositioned on a PLAY start time or a stream-type
// change, and re-planned on a replay request (serve/replay.hpp: speed, direction, frames,
// pace, range), marked finished at the end of its play, and otherwise given the frames that
// the engine (filestream_engine.hpp) names with their stamps, read from the client's own file
// one at a time into objects (file_index.hpp: readFrame) while the record holds fewer than
// kRecordBytes. A play of reference frames only leaves out the frames that the read shows no
// picture refers to.
//
// When the walk runs. The thread's mailbox says what happened: kRecordsChanged (a record came,
// or a PLAY with a start time or a replay request, or a stream-type change asked one to move)
// makes a walk due at once; otherwise the next walk is due when the fastest client's next
// frame may be (a client played without pace may take frames every 1 / kUnpacedRate), or
// after kIdleWait. The server announces record changes by writing to the item's pipe, the
// wake-up every producer of a demand item gets (rtspServer_item_pipe_get, a public contract
// that outside producers rely on): this thread reads it away and posts itself
// kRecordsChanged.
//
// The item is made and added to the server by the command kCommandAttach, which the starter
// hands over right after the start: a request that follows the start finds it. It is deleted
// (and so removed from the server) when the thread leaves.
#include "kx/filestream.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/poller.hpp"
#include "core/printable.hpp"
#include "core/service.hpp"
#include "kx/h264.h"
#include "kx/memory.h"
#include "kx/mkv.h"
#include "kx/time.h"
#include "serve/file_index.hpp"
#include "serve/filestream_engine.hpp"
#include "serve/replay.hpp"

namespace fs = kx::filestream;

namespace {

constexpr double kIdleWait = 0.060;
// How often a client played without pace is looked at while its record is full.
constexpr double kUnpacedRate = 200.0;
// Producer states of a demand record: 4 while its file is opened (outside the walk).
constexpr unsigned char kProducing = 1, kFinished = 2, kFailed = 3, kOpening = 4;
// Files are opened one after another for up to this long in a pass (at least one), so that
// the clients playing meanwhile get their frames between.
constexpr double kOpenBudget = 0.1;

// Command of the starter: make the demand item and add it to the server (the item pointer of
// the hand-over is the count of thread exits seen before the start).
constexpr int kCommandAttach = 3;
// Event kinds of the thread's mailbox (the demand item as source).
constexpr uint32_t kRecordsChanged = 1;  // the server wrote to the item's pipe: walk now
constexpr uint32_t kItemAttached = 2;    // the starter made the item: watch its pipe

struct FileCloser {
    void operator()(FILE *f) const {
        if (f != nullptr) fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

void releaseDemand(void *context) {
    rtspFileStream_private_VideoDemand_delete__OI(static_cast<rtspFileStream_VideoDemand *>(context));
}

}  // namespace

struct rtspFileStream_VideoDemand {
    uint64_t ticket = 0;   // the open job the record waits for while opening
    FilePtr file;          // the client's own
    std::shared_ptr<const fs::FileIndex> index;
    std::vector<uint32_t> trackCounters;  // next frameIndex, by track number
    fs::Cursor cursor{0, 1.0, -1.0, {}, false};
    unsigned char streamType = 0;  // the record's stream type acted on
    uint32_t replays = 0;          // the record's replay requests acted on (replayOf's count)
};

struct rtspFileStream : kx::ServiceThread {
    rtspFileStream(const char *name, monitor *m, pthread_t parent, unsigned char *run, std::string root,
                   rtspServer *server)
        : ServiceThread(options(name, m, parent, run)), rootDir(std::move(root)), pRtspServer(server) {}
    ~rtspFileStream() override { stop(); }

    static Options options(const char *name, monitor *m, pthread_t parent, unsigned char *run) {
        return Options::of(name, m, parent, run, kIdleWait,
                           {"rtspFileStream_new__IO", "rtspFileStream_startThread", "rtspFileStream_stopThread",
                            "rtspFileStream_private_thread", nullptr});
    }

    const std::string rootDir;  // always ends in "/"
    rtspServer *const pRtspServer;

    // Starts the thread and returns once its item is in the server (or could not be made),
    // so that requests right after the start find it: the attach is applied by the thread at
    // its next safe point, or here when the thread is not in its loop.
    int startAndAttach(signed char nice) {
        uint64_t exits;
        {
            std::lock_guard<std::mutex> lock(mutex());
            exits = exits_;
        }
        int rv = start(nice);
        if (rv == 1) handOver(kCommandAttach, &exits);
        return rv;
    }

protected:
    int onCommand(int command, void *item, Worker *w) override;
    double onTick(Worker &w, double now) override;
    void onEvent(Worker &w, uint32_t events, void *data) override;
    void onWake(Worker &w) override;
    void onThreadExit(Worker &w) override;
    std::string parameterText() const override;

private:
    // A record's file to open outside the walk, and then what came of it. Only the walk that
    // finds the record again (same pointer, ticket, peer index and path) hands it over.
    struct OpenJob {
        rtspServer_demandRecord *record = nullptr;
        uint64_t ticket = 0;
        int peer = 0;
        uint32_t ip = 0;
        uint16_t port = 0;
        std::string path;  // as requested (not decoded)
        fs::Params params;
        bool seen = true;  // its record was in the last walk
        int status = -1;   // -1 not opened yet; 0 opened; otherwise the refusal's status
        FilePtr file;
        std::shared_ptr<const fs::FileIndex> index;
    };

    int attachItem(uint64_t exitsBefore, Worker *w);
    void watchPipe(Worker &w);
    void walk();
    static int serveRecord(rtspServer_demandRecord *record, void *self);
    void note(rtspServer_demandRecord *record, rtspFileStream_VideoDemand *vd);
    void opening(rtspServer_demandRecord *record, rtspFileStream_VideoDemand *vd);
    void attach(rtspServer_demandRecord *record, rtspFileStream_VideoDemand *vd, OpenJob &job);
    bool openNoted();
    void open(OpenJob &job);
    FILE *openFile(const std::string &request, const std::string &shown);
    void produce(rtspServer_demandRecord *record, rtspFileStream_VideoDemand *vd);
    void follow(rtspServer_demandRecord *record, rtspFileStream_VideoDemand *vd);

    // Made by the attach command and deleted by the thread's exit, both under the service
    // mutex; the thread reads them in its loop, which it enters under that mutex too.
    rtspServer_item *item_ = nullptr;
    int pipe_ = -1;
    uint64_t exits_ = 0;    // thread exits so far (service mutex)
    // The worker thread's alone.
    bool watching_ = false;  // pipe_ is in the worker's poller
    double due_ = 0.0;       // uptime of the next walk
    double now_ = 0.0;
    bool fed_ = false;          // frames went out in this pass
    double fastest_ = 0.0;      // highest pacing rate among the records served this pass
    fs::IndexCache indexes_;
    std::vector<std::unique_ptr<OpenJob>> jobs_;
    uint64_t tickets_ = 0;
};

std::string rtspFileStream::parameterText() const {
    char text[768];
    snprintf(text, sizeof text,
             "threadName:\"%s\"\n  pMonitor=%#lx\n  parentTid=%ld\n  externRunStatus=%#lx\n  rootDir:\"%s\"\n"
             "  pRtspServer=%#lx\n",
             name().c_str(), (unsigned long)(uintptr_t)pMonitor(), (long)parentTid(),
             (unsigned long)(uintptr_t)externRunStatus(), rootDir.c_str(), (unsigned long)(uintptr_t)pRtspServer);
    return text;
}

int rtspFileStream::onCommand(int command, void *p, Worker *w) {
    if (command != kCommandAttach || p == nullptr) return 0;
    return attachItem(*static_cast<const uint64_t *>(p), w);
}

// Under the service mutex, on the worker (w) or in the starter (null) when the thread is not in
// its loop: before it (the thread enters it under the mutex and finds the item) or on its way
// out. A thread that has left already (its exit ran since the start) would never delete the
// item, so none is made then.
int rtspFileStream::attachItem(uint64_t exitsBefore, Worker *w) {
    if (exits_ != exitsBefore) return 0;
    if (item_ != nullptr) return 1;
    item_ = rtspServer_item_new__IO(nullptr, 0, RTSPSERVER_MODEL_PREFIX, 0, 0, 0, 0, 0.0, 1);
    if (item_ == nullptr) return -1;
    pipe_ = rtspServer_item_pipe_get(item_);
    if (rtspServer_add_item__OI_2(pRtspServer, item_) != 1) {
        rtspServer_item_delete__OI(item_);
        item_ = nullptr;
        pipe_ = -1;
        return -1;
    }
    // Only the worker touches its poller: made in the starter, the item is announced to it.
    if (w != nullptr)
        watchPipe(*w);
    else
        post({item_, kItemAttached, 0});
    return 1;
}

void rtspFileStream::watchPipe(Worker &w) {
    if (watching_ || pipe_ < 0) return;
    watching_ = w.poller()->add(pipe_, EPOLLIN, &pipe_) == 0;
    due_ = 0.0;  // records may have come before
}

// The item's pipe is readable: the server announced a change of the records. The pipe is the
// wake-up every producer of a demand item gets from the server (outside producers rely on it);
// its bytes say nothing more, so they are read away and the change is posted as this thread's
// own event, handled with the others in onWake.
void rtspFileStream::onEvent(Worker &, uint32_t, void *data) {
    if (data != &pipe_ || pipe_ < 0) return;
    // One read per event: a byte left behind wakes the next wait again.
    char buf[64];
    ssize_t n = read(pipe_, buf, sizeof buf);
    (void)n;
    post({item_, kRecordsChanged, 0});
}

void rtspFileStream::onWake(Worker &w) {
    for (const kx::Event &e : w.mail()) {
        if (e.source != item_ || item_ == nullptr) continue;  // the exit forgets those of its item
        if (e.kind == kItemAttached) watchPipe(w);
        if (e.kind == kRecordsChanged) due_ = 0.0;
    }
}

void rtspFileStream::onThreadExit(Worker &w) {
    ++exits_;
    jobs_.clear();
    due_ = 0.0;
    if (item_ != nullptr) {
        if (watching_) w.poller()->remove(pipe_);
        watching_ = false;
        pipe_ = -1;
        mailbox().forget(item_);
        // Deleting the item removes it from the server and frees its demand records; their
        // release callbacks free the play states.
        rtspServer_item_delete__OI(item_);
        item_ = nullptr;
    }
}

double rtspFileStream::onTick(Worker &, double now) {
    indexes_.expire(now);
    if (item_ == nullptr || rtspServer_item_demandClientCount_get(item_) == 0) {
        jobs_.clear();
        return kIdleWait;
    }
    // Nothing changed and no frame is due yet; a change waiting in the mailbox comes first.
    if (now < due_) return mailbox().waiting(kRecordsChanged) != 0 ? 0.0 : due_ - now;
    now_ = kx_time_uptime_get();
    fed_ = false;
    fastest_ = 0.0;
    walk();
    // The files noted in the walk are opened outside it; the next walk hands them over.
    if (openNoted()) {
        now_ = kx_time_uptime_get();
        walk();
    }
    // Next look at once while frames went out or files wait, else when the fastest client's
    // next frame may be due.
    double wait = 0.0;
    if (!fed_ && jobs_.empty()) wait = fastest_ > 0.0 ? std::min(kIdleWait, 1.0 / fastest_) : kIdleWait;
    due_ = now_ + wait;
    return wait;
}

void rtspFileStream::walk() {
    for (auto &j : jobs_) j->seen = false;
    rtspServer_item_demandClients_each(item_, serveRecord, this);
    // What is left of a job once the walk is over: one still to open whose record is there.
    // A job whose record went (its client left or described again) goes with what it opened.
    jobs_.erase(std::remove_if(jobs_.begin(), jobs_.end(),
                               [](const std::unique_ptr<OpenJob> &j) { return !j->seen || j->status >= 0; }),
                jobs_.end());
}

int rtspFileStream::serveRecord(rtspServer_demandRecord *record, void *self) {
    rtspFileStream *s = static_cast<rtspFileStream *>(self);
    unsigned char state = rtspServer_demandRecord_state_get(record);
    if (state == kFailed) return 0;
    auto *vd = static_cast<rtspFileStream_VideoDemand *>(rtspServer_demandRecord_context_get(record));
    // Nothing thrown may leave through the server's walk: out of memory, a record is left as
    // it is until the next pass.
    try {
        if (state == kOpening)
            s->opening(record, vd);
        else if (vd != nullptr)
            s->produce(record, vd);
        else if (state == 0)
            s->note(record, nullptr);
    } catch (const std::bad_alloc &) {
    }
    return 0;
}

// Inside the walk: notes the record's file for opening after it (vd: the record's play state
// when it has one already).
void rtspFileStream::note(rtspServer_demandRecord *record, rtspFileStream_VideoDemand *vd) {
    uint32_t ip = 0;
    uint16_t port = 0;
    int peer = 0;
    rtspServer_demandRecord_peer_get(record, &ip, &port, &peer);
    const unsigned char *a = reinterpret_cast<const unsigned char *>(&ip);
    const char *path = rtspServer_demandRecord_path_get(record);
    if (path == nullptr || path[0] == '\0') {
        KX_LOGE("Uri of the client(=%d):\"%hhu.%hhu.%hhu.%hhu:%hu\" is NULL.", peer, a[0], a[1], a[2], a[3], port);
        rtspServer_demandRecord_refuse(record, 404);
        rtspServer_demandRecord_state_set(record, kFailed);
        return;
    }
    char from[64], fps[64], type[64];
    bool hasFrom = rtspServer_demandRecord_param_get(record, "from", from, sizeof from) >= 0;
    bool hasFps = rtspServer_demandRecord_param_get(record, "fps", fps, sizeof fps) >= 0;
    bool hasType = rtspServer_demandRecord_param_get(record, "streamtype", type, sizeof type) >= 0;
    const fs::Params params =
        fs::parseParams(hasFrom ? from : nullptr, hasFps ? fps : nullptr, hasType ? type : nullptr);
    std::unique_ptr<rtspFileStream_VideoDemand> made;
    try {
        auto job = std::make_unique<OpenJob>();
        if (vd == nullptr) vd = (made = std::make_unique<rtspFileStream_VideoDemand>()).get();
        job->record = record;
        job->ticket = ++tickets_;
        job->peer = peer;
        job->ip = ip;
        job->port = port;
        job->path = path;
        job->params = params;
        jobs_.push_back(std::move(job));
    } catch (const std::bad_alloc &) {
        rtspServer_demandRecord_refuse(record, 503);
        rtspServer_demandRecord_state_set(record, kFailed);
        return;
    }
    if (made != nullptr) {
        if (hasFrom) KX_LOG_INFO_AT(1, __LINE__, __func__, "from:\"%s\"", from);
        if (hasFps) KX_LOG_INFO_AT(1, __LINE__, __func__, "fps:\"%s\"-%lf", fps, params.fps);
        if (hasType) KX_LOG_INFO_AT(1, __LINE__, __func__, "streamtype:\"%s\"-%hhu", type, params.streamType);
        rtspServer_demandRecord_streamType_set(record, params.streamType);
        rtspServer_demandRecord_context_set(record, made.release(), releaseDemand);
    }
    vd->ticket = tickets_;
    rtspServer_demandRecord_state_set(record, kOpening);
}

// Inside the walk: a record whose file is being opened gets what came of it once it is there.
void rtspFileStream::opening(rtspServer_demandRecord *record, rtspFileStream_VideoDemand *vd) {
    OpenJob *job = nullptr;
    for (auto &j : jobs_)
        if (j->record == record && vd != nullptr && j->ticket == vd->ticket) job = j.get();
    if (job == nullptr) {
        // Opening without a job (it cannot have gone while its record is there): noted again.
        if (vd != nullptr) note(record, vd);
        return;
    }
    int peer = -1;
    rtspServer_demandRecord_peer_get(record, nullptr, nullptr, &peer);
    const char *path = rtspServer_demandRecord_path_get(record);
    if (peer != job->peer || path == nullptr || job->path != path) return;  // not the job's record
    job->seen = true;
    if (job->status < 0) return;
    if (job->status != 0) {
        rtspServer_demandRecord_refuse(record, static_cast<uint16_t>(job->status));
        rtspServer_demandRecord_state_set(record, kFailed);
        return;
    }
    attach(record, vd, *job);
}

void rtspFileStream::attach(rtspServer_demandRecord *record, rtspFileStream_VideoDemand *vd, OpenJob &job) {
    const fs::FileIndex &ix = *job.index;
    try {
        vd->trackCounters.assign(ix.mkv.rows.size(), 0);
        std::vector<fs::SideTrack> side = ix.side;
        for (size_t k = 0; k < side.size(); ++k) side[k].times = ix.times[ix.sideTracks[k]];
        vd->cursor = fs::Cursor(ix.frames(ix.mainTrack), static_cast<double>(ix.track(ix.mainTrack).frameRate),
                                job.params.fps, ix.keys, ix.video, std::move(side), ix.times[ix.mainTrack]);
    } catch (const std::bad_alloc &) {
        rtspServer_demandRecord_refuse(record, 503);
        rtspServer_demandRecord_state_set(record, kFailed);
        return;
    }
    vd->file = std::move(job.file);
    vd->index = std::move(job.index);
    vd->cursor.setDate(vd->index->dateUtc);
    vd->cursor.start(job.params.streamType, job.params.from, kx_time_uptime_get());
    vd->streamType = job.params.streamType;
    // The duration, and for replay clients the absolute times, go into the description,
    // which the first frames complete. The clock range ends where the last picture ends, as
    // the duration does: a client shows the pictures of its range, the last one too.
    rtspServer_demandRecord_duration_set(record, vd->cursor.duration());
    if (vd->index->dateUtc > 0.0) {
        const std::vector<double> &t = *vd->index->times[vd->index->mainTrack];
        // The earliest and latest pictures lie within the reorder window of either end.
        const size_t w = std::min<size_t>(t.size(), fs::kReorderWindow);
        const double first = *std::min_element(t.begin(), t.begin() + static_cast<long>(w));
        const double last = *std::max_element(t.end() - static_cast<long>(w), t.end());
        const double rate = static_cast<double>(vd->index->track(vd->index->mainTrack).frameRate);
        kx::rtspserve::setClockRange(record, vd->index->dateUtc + first, vd->index->dateUtc + last + 1.0 / rate);
    }
    rtspServer_demandRecord_state_set(record, kProducing);
    produce(record, vd);
}

// After the walk: opens the files noted, for up to kOpenBudget. True when one was.
bool rtspFileStream::openNoted() {
    const double start = kx_time_uptime_get();
    bool any = false;
    for (auto &j : jobs_) {
        if (j->status >= 0) continue;
        if (any && kx_time_uptime_get() - start > kOpenBudget) break;
        open(*j);
        any = true;
    }
    return any;
}

void rtspFileStream::open(OpenJob &job) {
    // The root without its final "/", then the request path with its own leading "/".
    // The path is the client's: shown escaped in the log records.
    const std::string shown = kx::printable(rootDir.substr(0, rootDir.size() - 1) + job.path, 512);
    job.file.reset(openFile(job.path, shown));
    if (job.file == nullptr) {
        job.status = 404;
    } else {
        job.index = indexes_.get(job.file.get(), shown, kx_time_uptime_get());
        job.status = job.index != nullptr ? 0 : 415;
        if (job.index == nullptr) job.file.reset();
    }
    if (job.status != 0) {
        const unsigned char *a = reinterpret_cast<const unsigned char *>(&job.ip);
        KX_LOGE("New file:\"%s\" for the client(=%d):\"%hhu.%hhu.%hhu.%hhu:%hu\" failed.", shown.c_str(), job.peer, a[0],
                a[1], a[2], a[3], job.port);
    }
}

FILE *rtspFileStream::openFile(const std::string &request, const std::string &shown) {
    std::string decoded;
    int fd = -1;
    char *rootReal = realpath(rootDir.c_str(), nullptr);
    if (rootReal == nullptr) {
        // errno of the root
    } else if (!fs::percentDecode(request, &decoded)) {
        errno = EACCES;
    } else {
        fd = fs::openUnderRoot(rootReal, decoded);
    }
    int err = errno;
    free(rootReal);
    FILE *file = fd >= 0 ? fdopen(fd, "rb") : nullptr;
    if (file == nullptr) {
        if (fd >= 0) {
            err = errno;
            close(fd);
        }
        KX_LOGE("Open the file:\"%s\" error:\"%s\".", shown.c_str(), strerror(err));
    }
    return file;
}

// A forward play at the end of its file: a file that grew since it was indexed (a recording
// still being written) is read on from where its index ended, and a play that runs to the
// file's end goes on into what the index gained. The grown index is kept also when the play
// has an end of its own: it begins with the frames the play knows.
void rtspFileStream::follow(rtspServer_demandRecord *record, rtspFileStream_VideoDemand *vd) {
    if (fs::fileGrew(*vd->index, vd->file.get())) {
        const char *path = rtspServer_demandRecord_path_get(record);
        const std::string shown =
            kx::printable(rootDir.substr(0, rootDir.size() - 1) + (path != nullptr ? path : ""), 512);
        std::shared_ptr<const fs::FileIndex> grown = fs::extendIndex(vd->index, vd->file.get(), shown);
        if (grown != nullptr) vd->index = std::move(grown);
    }
    const fs::FileIndex &ix = *vd->index;
    if (ix.frames(ix.mainTrack) <= vd->cursor.frames()) return;
    try {
        std::vector<fs::SideTrack> side = ix.side;
        for (size_t k = 0; k < side.size(); ++k) side[k].times = ix.times[ix.sideTracks[k]];
        if (vd->trackCounters.size() < ix.mkv.rows.size()) vd->trackCounters.resize(ix.mkv.rows.size(), 0);
        if (vd->cursor.grow(ix.frames(ix.mainTrack), ix.keys, std::move(side), ix.times[ix.mainTrack], now_))
            rtspServer_demandRecord_duration_set(record, vd->cursor.duration());
    } catch (const std::bad_alloc &) {
        // played as far as it was indexed
    }
}

void rtspFileStream::produce(rtspServer_demandRecord *record, rtspFileStream_VideoDemand *vd) {
    if (vd->index == nullptr) return;
    fs::Cursor &cur = vd->cursor;
    double start = rtspServer_demandRecord_startTime_take(record);
    uint32_t replays = 0;
    const kx::rtspserve::Replay replay = kx::rtspserve::replayOf(record, &replays);
    // A replay request carries its own range: a start time taken with it is the same.
    if (replays != vd->replays) start = 0.0;
    if (start > 0.0) cur.update(cur.mode(), start, now_);
    unsigned char type = rtspServer_demandRecord_streamType_get(record) & 3u;
    if (type != vd->streamType) {
        KX_LOG_INFO_AT(1, __LINE__, __func__, "dsfdsfdsfsf--%hhu/%hhu", type, cur.mode());
        vd->streamType = type;
        rtspServer_demandRecord_frames_drop(record);
        cur.update(type, -1.0, now_);
    }
    if (replays != vd->replays) {
        vd->replays = replays;
        // Frames of the play before it are no use to the client any more.
        if (cur.replay(replay, now_)) rtspServer_demandRecord_frames_drop(record);
    }
    // At the end the client is finished and gets nothing more, also on a PLAY without start
    // time; its play state stays until it leaves, so that a PLAY with a start time or a turn
    // of direction plays on from there.
    const bool finished = rtspServer_demandRecord_state_get(record) == kFinished;
    if (cur.finished() && !(cur.mode() & fs::kBackward)) follow(record, vd);
    if (cur.finished()) {
        if (!finished) rtspServer_demandRecord_state_set(record, kFinished);
        return;
    }
    if (finished) rtspServer_demandRecord_state_set(record, kProducing);
    fastest_ = std::max(fastest_, cur.paced() ? cur.rate() : kUnpacedRate);
    const fs::FileIndex &ix = *vd->index;
    auto trackOf = [&](const fs::Feed &f) { return f.track == 0 ? ix.mainTrack : ix.sideTracks[f.track - 1]; };
    auto keyed = [&](const fs::Feed &f) {
        return f.track == 0 && ix.video && (ix.frame(ix.mainTrack, f.index).flags & VIDEO_MKV_FRAME_KEY) != 0;
    };
    std::vector<fs::Feed> feeds =
        cur.batch(now_, rtspServer_demandRecord_frameCount_get(record), rtspServer_demandRecord_bytes_get(record),
                  [&](const fs::Feed &f) { return fs::frameBytes(ix, trackOf(f), f.index, keyed(f)); });
    // The batch's frames are read before any is added: a frame left out for being no
    // reference hands its end-of-section mark to the main-track frame before it.
    struct Ready {
        kx_Object *object;
        kx::rtspserve::FrameStamp stamp;
    };
    std::vector<Ready> ready;
    ready.reserve(feeds.size());
    size_t lastMain = SIZE_MAX;
    for (const fs::Feed &f : feeds) {
        const uint16_t track = trackOf(f);
        const bool key = keyed(f);
        kx_Object *o = fs::readFrame(ix, vd->file.get(), track, f.index, key, vd->trackCounters[track], now_);
        if (o == nullptr) continue;  // an unreadable sample (logged) is left out
        if (cur.referenceOnly() && f.track == 0 && ix.video && !key) {
            const video_h264_object *v = reinterpret_cast<const video_h264_object *>(o);
            if (fs::nonReference(v->data, v->dataLenth, ix.videoCodec == VIDEO_CODEC_H265)) {
                if (f.stamp.endOfSection && lastMain != SIZE_MAX) ready[lastMain].stamp.endOfSection = true;
                kx_Object_delete__OI(o);
                continue;
            }
        }
        ++vd->trackCounters[track];
        if (f.track == 0) lastMain = ready.size();
        ready.push_back({o, f.stamp});
    }
    for (const Ready &r : ready)
        if (kx::rtspserve::addStampedFrame(record, r.object, r.stamp) == 1) fed_ = true;
}

extern "C" {

rtspFileStream *rtspFileStream_new__IO(const char *threadName, monitor *pMonitor, pthread_t parentTid,
                                       unsigned char *externRunStatus, const char *rootDir, rtspServer *pRtspServer) {
    if (rootDir == nullptr || rootDir[0] == '\0' || pRtspServer == nullptr) return nullptr;
    std::string root = rootDir;
    if (root.back() != '/') root += '/';
    try {
        return new rtspFileStream(threadName != nullptr ? threadName : "rtspFileStream", pMonitor, parentTid,
                                  externRunStatus, std::move(root), pRtspServer);
    } catch (...) {
        return nullptr;
    }
}

void rtspFileStream_delete__OI(rtspFileStream *fileStream) { delete fileStream; }

int rtspFileStream_startThread(rtspFileStream *fileStream, signed char nice) {
    return fileStream != nullptr ? fileStream->startAndAttach(nice) : -1;
}

void rtspFileStream_stopThread(rtspFileStream *fileStream) {
    if (fileStream != nullptr) fileStream->stop();
}

void rtspFileStream_private_VideoDemand_delete__OI(rtspFileStream_VideoDemand *videoDemand) { delete videoDemand; }

void rtspFileStream_private_VideoDemand_update(rtspFileStream_VideoDemand *videoDemand, unsigned char streamType,
                                               double startTime) {
    if (videoDemand == nullptr) return;
    videoDemand->cursor.update(streamType, startTime, kx_time_uptime_get());
}

}  // extern "C"
