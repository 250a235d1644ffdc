// frameConvert: decode and encode workers over conversion items.
//
// Layout of the work. Every item has n slots; slot j is served by service thread
// (startIndex + j) mod T and owns one decoder, one encoder and their input queues. Frame-in
// appends a frame to the item's output queue (frameList) and, when it needs decoding, to the
// decode queue of the slot that receives the current group of pictures; a key frame with
// parameter sets moves that to the next slot, so whole groups decode in parallel on different
// threads. Frame-out hands frames back in the order of the output queue.
//
// Codecs. A frame's unit says whether it is H.264 or H.265 (video_h264_object.videoCodec); a
// slot's decoder is made for the codec of the frame it decodes and made anew when the codec
// changes (a relayed camera may switch). H.265 groups start at IDR and BLA pictures with their
// parameter sets. A CRA picture may be followed by RASL pictures, which reference the group
// before it: a decoder that starts at the CRA drops them. So a CRA starts a group only when it is
// the first picture decoded or the picture after it is not a RASL one, and frame-in holds it
// back until that picture comes (or the stream is flushed); otherwise it carries on the group
// in flight. Reverse play starts a group at every key frame, CRA or not: a CRA's RASL pictures
// are then lost (the decoder meets the CRA first). Closed groups reverse exactly.
//
// Reordering streams (B-frames). Decoders run in tagged mode and hand out pictures in display
// order, some units after the unit that carried them. The frames of a slot's group keep the
// places in the output queue they arrived in, and the k-th picture out of the decoder goes to
// the k-th place fed: the frame of its unit moves there (swapping places with the frame that
// held it), so frames leave in display order, each with its own unit, index and stream time.
// In reverse mode a group is fed from its newest place back, so it leaves in reverse display
// order. Frames fed to a decoder that has not yet given their picture are "held". When a
// group ends (a new group starts in the slot, the group moved to another slot and the queue is
// empty, the stream was flushed, or a reverse-order run is complete) the decoder is drained;
// held frames that still lack a picture then are failures and leave the output queue.
//
// Pictures come from a pool per item (reused once every holder let them go), lent to the
// decoders as their hosts (hosted decoding, kx/codec.h): where the layout allows, a decoder
// decodes straight into the picture the frame will carry and references it while it predicts
// from it; otherwise it copies its picture into one from the pool. The picture size is the one
// the decoder gives; the unit's own SPS, or the size decoded so far, is what a plug-in without
// hosted decoding is told to expect. A frame's declared size is only a first guess, and the
// frame's sizes follow the picture it gets.
//
// Locks. frameList has its own mutex; it also covers every change of a queued frame's
// representations, so frame-out reads a consistent mask. Each slot's queues have a mutex. An
// item's "in" mutex makes frame-in and clean exclusive, so a frame is in frameList whenever it
// is in a slot queue or held. Item membership and slot counts change only while every worker
// is parked (the shared service component's paused hand-over) or none runs; a slot's codec
// state is touched only by the thread serving the slot or by a caller while workers are parked.
//
// Work reaches a worker as events in its mailbox, each naming the item (source) and the slot
// (value): kFramesQueued when frame-in queued frames in the slot (one event until the worker
// takes it, however many frames follow: the slot's flag "announced"), kGroupEnded when the
// slot's group ended (the next group went to another slot, or a flush). The worker serves the
// slots its events name; a slot it could not finish (a pause came, a decoder could not be
// made, an encode waits for the picture of its oldest frame, a reverse group waits for its key
// frame) is noted and served again on its passes until nothing is left in it.
#include "kx/frameconvert.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "media/h265.hpp"
#include "media/picture_alloc.hpp"
#include "media/picture_size.hpp"
#include "core/service.hpp"
#include "core/shared_field.hpp"
#include "kx/codec.h"
#include "kx/global.h"
#include "kx/h264.h"
#include "kx/h265.h"
#include "kx/memory.h"
#include "kx/objectlist.h"
#include "kx/time.h"

#define FC_LOGE(label, fmt, ...) KX_LOG_ERROR_AT(5, __LINE__, label, fmt __VA_OPT__(, ) __VA_ARGS__)
#define TH_LOGE(fmt, ...) FC_LOGE("frameConvert_private_thread", fmt __VA_OPT__(, ) __VA_ARGS__)

namespace {

constexpr int kCommandClean = 3;
// Event kinds of the workers' mailboxes (source: the item; value: the slot).
constexpr uint32_t kFramesQueued = 1;  // frames were queued for decoding or encoding in the slot
constexpr uint32_t kGroupEnded = 2;    // the slot's group ended: its decoder drains once its queue is empty
constexpr uint32_t kEncodeBitRate = 2000;  // kbit/s
constexpr double kMinRate = 5.0;           // frames per second assumed at least

using kx::load;
using kx::store;

void release(image_frame *frame) { kx_Object_delete_pthreadSafety__OI(&frame->object); }

// Full-size unit of a frame (H.264 or H.265) and its key-frame code (computed when unknown).
const video_h264_object *unit_of(const image_frame *f) { return f->h264Data[0][0]; }
bool is_h265(const video_h264_object *u) { return u != nullptr && u->videoCodec == VIDEO_CODEC_H265; }
unsigned char codec_of(const video_h264_object *u) { return is_h265(u) ? VIDEO_CODEC_H265 : VIDEO_CODEC_H264; }
signed char key_of(const image_frame *f) {
    const video_h264_object *u = unit_of(f);
    if (u == nullptr) return -1;
    if (u->keyFrame >= 0) return u->keyFrame;
    return is_h265(u) ? video_h265_check_keyFrame(u->dataLenth, u->data)
                      : video_h264_check_keyFrame(u->dataLenth, u->data);
}

// NAL type of the first slice of an H.265 frame's unit; -1 for other frames.
int h265_slice_type(const image_frame *f) {
    const video_h264_object *u = unit_of(f);
    return is_h265(u) ? kx::h265::firstSliceType(u->data, u->dataLenth) : -1;
}

// The decoder wrappers of each codec, and the name failures are logged under.
struct Decoders {
    void *(*create)(uint32_t, uint32_t);
    void (*destroy)(void *);
    int (*decode)(void *, const kx_picture_host *, uint32_t *, uint32_t *, uint32_t, const unsigned char *, int64_t,
                  int64_t *, void **);
    const char *name;     // in log records
    const char *failure;  // record of a frame that did not decode
};
const Decoders kDecoders[2] = {
    {video_h264_decode_new, video_h264_decode_delete, video_h264_decode_hosted, "H264", "H264 Decode Error"},
    {video_h265_decode_new, video_h265_decode_delete, video_h265_decode_hosted, "H265", "H265 Decode Error"},
};
const Decoders &decoders(unsigned char codec) { return kDecoders[codec == VIDEO_CODEC_H265 ? 1 : 0]; }

uint32_t list_count(kx_ObjectList *list) {
    pthread_mutex_lock(&list->mutex);
    uint32_t n = list->count;
    pthread_mutex_unlock(&list->mutex);
    return n;
}

// A frame waiting for its slot's decoder.
struct Queued {
    image_frame *frame;
    bool opens;  // it starts a group: the decoder hands out what it holds before taking it
};

struct Slot {
    std::mutex m;  // decodeQueue, encodeQueue, drainWanted
    std::deque<Queued> decodeQueue;
    std::deque<image_frame *> encodeQueue;
    bool drainWanted = false;  // the stream was flushed: drain once the queue is empty
    // A kFramesQueued event about the slot waits for its thread: frame-in posts no other.
    std::atomic<bool> announced{false};

    // Codec state: the serving thread only (or a caller while the workers are parked).
    void *decoder = nullptr;
    unsigned char decoderCodec = VIDEO_CODEC_H264;  // codec the decoder was made for
    uint32_t pictureWidth = 0, pictureHeight = 0;  // size the decoder produces now; 0 before the first unit
    std::map<int64_t, image_frame *> held;  // tag -> frame fed to the decoder, picture pending
    // Output places of the held frames in the order they were fed: the next picture the
    // decoder hands out (display order) goes to the first place.
    std::deque<image_frame *> places;
    int64_t nextTag = 0;
    void *encoder = nullptr;
    uint32_t encoderWidth = 0, encoderHeight = 0;

    size_t decodeQueued() {
        std::lock_guard<std::mutex> lock(m);
        return decodeQueue.size();
    }
    size_t encodeQueued() {
        std::lock_guard<std::mutex> lock(m);
        return encodeQueue.size();
    }
};

// Decoded pictures of one item, reused instead of allocated per frame. The pool keeps one
// reference to each picture it made; a picture whose count is back at 1 has been let go by
// every frame that carried it and is free again. Each request lets go of the free pictures of
// another size and of free ones beyond a few, so the pool follows the number of pictures in
// flight (up to a limit; beyond it pictures are plain ones, freed by their last holder).
class PicturePool {
public:
    PicturePool() = default;
    PicturePool(const PicturePool &) = delete;
    PicturePool &operator=(const PicturePool &) = delete;
    ~PicturePool() {
        for (const Entry &e : entries_) put(e.picture);
    }

    // A picture of w x h, with at least `tail` bytes behind its pixels, holding one reference for
    // the caller; null when memory runs out.
    image_frame_raw *take(uint32_t w, uint32_t h, uint32_t tail) {
        std::lock_guard<std::mutex> lock(m_);
        image_frame_raw *found = nullptr;
        size_t idle = 0;
        for (size_t i = 0; i < entries_.size();) {
            Entry &e = entries_[i];
            if (!is_free(e.picture)) {
                ++i;
            } else if (e.width != w || e.height != h || e.tail < tail || (found != nullptr && ++idle > kIdleKept)) {
                put(e.picture);
                entries_[i] = entries_.back();
                entries_.pop_back();
            } else {
                if (found == nullptr) found = e.picture;
                ++i;
            }
        }
        if (found == nullptr) {
            found = kx::media::newPicture(w, h, tail);
            if (found == nullptr) return nullptr;
            if (entries_.size() >= kLimit) return found;  // not kept: freed by its last holder
            entries_.push_back({found, w, h, tail});
        }
        kx_Object_addRefer_pthreadSafety_(&found->object);
        return found;
    }

private:
    static constexpr size_t kLimit = 64;    // pictures kept at most
    static constexpr size_t kIdleKept = 4;  // free pictures kept beyond the one handed out
    struct Entry {
        image_frame_raw *picture;
        uint32_t width, height, tail;
    };
    static bool is_free(image_frame_raw *p) {
        return std::atomic_ref<uint32_t>(p->object.referCount).load(std::memory_order_acquire) == 1;
    }
    static void put(image_frame_raw *p) { kx_Object_delete_pthreadSafety__OI(&p->object); }

    std::mutex m_;
    std::vector<Entry> entries_;
};

// The item's pictures as the decoders' host.
struct Pictures {
    PicturePool pool;
    // The caller writes into the pictures handed out: none is lent to a decoder to decode in
    // place (asked for with room behind it), so none is a decoder's reference.
    std::atomic<bool> writable{false};
};

// Sizes the library refuses are never allocated.
void *hostTake(void *opaque, uint32_t w, uint32_t h, uint32_t tail, unsigned char **data) {
    auto *pictures = static_cast<Pictures *>(opaque);
    if (!kx::picture_side_ok(w) || !kx::picture_side_ok(h)) return nullptr;
    if (tail > 0 && pictures->writable.load(std::memory_order_relaxed)) return nullptr;
    image_frame_raw *p = pictures->pool.take(w, h, tail);
    if (p != nullptr) *data = p->data;
    return p;
}
void hostKeep(void *, void *p) { kx_Object_addRefer_pthreadSafety_(static_cast<kx_Object *>(p)); }
void hostDrop(void *, void *p) { kx_Object_delete_pthreadSafety__OI(static_cast<kx_Object *>(p)); }

struct ItemImpl {
    std::mutex in;  // frame-in against clean; covers the two fields below
    std::vector<std::unique_ptr<Slot>> slots;
    Pictures pictures;  // declared before host, which lends it; both outlive the decoders
    const kx_picture_host host{&pictures, hostTake, hostKeep, hostDrop};
    // An H.265 CRA frame (in frameList, in no slot yet) whose group the frame after it decides.
    image_frame *pendingCra = nullptr;
    bool decodingStarted = false;  // a frame went to decoding since the item was made or cleaned
};

ItemImpl &impl(frameConvert_item *item) { return *static_cast<ItemImpl *>(item->impl); }

class Service;
Service &impl(frameConvert *s) { return *static_cast<Service *>(s->impl); }


class Service : public kx::ServiceThread {
public:
    Service(frameConvert *rec, uint16_t workers) : ServiceThread(options(rec, workers)), rec_(rec), state_(workers) {}
    ~Service() override { stop(); }

    // Runs a command while every worker is parked (or none runs).
    int command(int code, frameConvert_item *item) {
        pauseWanted_.fetch_add(1);
        int rv = handOver(code, item);
        pauseWanted_.fetch_sub(1);
        return rv;
    }
    // Frames were queued in the slot: its thread gets one event until it takes it.
    void framesQueued(frameConvert_item *item, uint16_t slot) {
        Slot &sl = *impl(item).slots[slot];
        if (sl.announced.exchange(true)) return;
        if (!post({item, kFramesQueued, slot}, threadOf(item, slot))) sl.announced.store(false);  // the next frame tries again
    }
    void groupEnded(frameConvert_item *item, uint16_t slot) { post({item, kGroupEnded, slot}, threadOf(item, slot)); }
    bool pauseWanted() const { return pauseWanted_.load(std::memory_order_relaxed) != 0; }

protected:
    int onCommand(int command, void *p, Worker *) override;
    double onTick(Worker &w, double now) override;
    void onWake(Worker &w) override;
    std::string parameterText() const override {
        char text[512];
        snprintf(text, sizeof text,
                 "threadName:\"%s\"\n  pMonitor=%#llx\n  parentTid=%ld\n  externRunStatus=%#llx\n  stid=%#llx\n"
                 "  threadCount=%hu\n  threadItemCount=%#llx\n  inRun=%#llx\n  itemList=%#llx\n",
                 rec_->threadName, (unsigned long long)(uintptr_t)rec_->pMonitor, (long)rec_->parentTid,
                 (unsigned long long)(uintptr_t)rec_->externRunStatus, (unsigned long long)(uintptr_t)this,
                 rec_->threadCount, (unsigned long long)(uintptr_t)rec_->threadItemCount,
                 (unsigned long long)(uintptr_t)&state_, (unsigned long long)(uintptr_t)rec_->itemList);
        return text;
    }

private:
    static Options options(frameConvert *rec, uint16_t workers) {
        Options o;
        o.name = rec->threadName;
        o.pMonitor = rec->pMonitor;
        o.parentTid = rec->parentTid;
        o.externRunStatus = rec->externRunStatus;
        o.stackSize = kx::kCodecStackSize;
        o.workers = workers;
        o.handOver = kx::HandOver::whilePaused;
        o.idleWait = 1.0 / kMinRate;
        o.labels = {"frameConvert_new__IO", "frameConvert_startThread", "frameConvert_stopThread",
                    "frameConvert_private_thread", "frameConvert_add_item__OI_2"};
        return o;
    }
    int add(frameConvert_item *item);
    int remove(frameConvert_item *item);
    uint16_t threadOf(const frameConvert_item *item, uint16_t slot) const {
        return static_cast<uint16_t>((load(item->startIndex) + slot) % rec_->threadCount);
    }

    // What a slot has left after it was served: nothing (an event brings its next work), work
    // to retry at the worker's pace, or work to go on with at once (the pass stopped early).
    enum class Left : uint8_t { nothing, later, now };
    struct Unfinished {
        frameConvert_item *item;
        uint16_t slot;
        Left left;
    };
    // The worker's own (or a caller's while it is parked).
    struct WorkerState {
        double rate = kMinRate;  // frame-rate estimate of the frames this worker handles
        std::vector<Unfinished> unfinished;  // slots served again on the next pass
        std::vector<Unfinished> serving;     // the ones taken for this pass
    };
    void serve(frameConvert_item *item, uint16_t s, Worker &w);
    Left serveDecode(frameConvert_item *item, uint16_t s, Worker &w);
    Left serveEncode(frameConvert_item *item, uint16_t s, Worker &w);
    bool keepGoing(Worker &w) const { return w.keepRunning() && !pauseWanted(); }
    void noteRate(Worker &w, const image_frame *f) {
        WorkerState &p = state_[w.index()];
        uint32_t items = rec_->itemList->count ? rec_->itemList->count : 1;
        p.rate += (f->frameRate - p.rate) / items;
        if (!(p.rate >= kMinRate)) p.rate = kMinRate;
    }
    void noteUnfinished(Worker &w, frameConvert_item *item, uint16_t s, Left left);

    frameConvert *rec_;
    std::vector<WorkerState> state_;
    std::atomic<int> pauseWanted_{0};
};

// ---- per-slot decoding (serving thread, or a caller while the workers are parked) ----

struct Ctx {
    frameConvert_item *item;
    uint16_t slot;
    uint16_t thread;
};

// Removes a failed frame from the output queue and releases it.
void drop_failed(const Ctx &c, Slot &sl, image_frame *f, const char *what) {
    const video_h264_object *u = unit_of(f);
    unsigned long left = sl.decodeQueued(), queued = list_count(c.item->frameList);
    TH_LOGE("[%hu/%hu-%lu/%lu]%s,width=%u,height=%u,key=%hhu.", c.slot, c.thread, left, queued, what, f->width[0],
            f->height[0], (unsigned char)(u ? u->keyFrame : 0));
    if (kx_ObjectList_remove_pthreadSafety(c.item->frameList, f) < 0) {
        // Not queued any more: the reference is not ours to release.
        TH_LOGE("[%hu/%hu-%lu/%lu]Remove Error,width=%u,height=%u,key=%hhu.", c.slot, c.thread, left, queued,
                f->width[0], f->height[0], (unsigned char)(u ? u->keyFrame : 0));
        return;
    }
    release(f);
}

// Drops a frame that never reached a decoder (queue purges).
void drop_queued(frameConvert_item *item, image_frame *f) {
    if (kx_ObjectList_remove_pthreadSafety(item->frameList, f) >= 0) release(f);
}

// A held frame whose unit failed: it leaves the held set and gives up its output place.
void forget_held(Slot &sl, int64_t tag, image_frame *f) {
    sl.held.erase(tag);
    auto at = std::find(sl.places.begin(), sl.places.end(), f);
    if (at != sl.places.end()) sl.places.erase(at);
}

// Exchanges two queued frames' places in frameList. Caller holds the list's lock.
void swap_places(kx_ObjectList *list, image_frame *a, image_frame *b) {
    void **first = list->array + list->start, **end = first + list->count;
    void **pa = std::find(first, end, static_cast<void *>(a)), **pb = std::find(first, end, static_cast<void *>(b));
    if (pa != end && pb != end) std::swap(*pa, *pb);
}

// The frame's sizes follow the picture it carries (half and quarter sizes rounded down).
void set_frame_size(image_frame *f, uint32_t w, uint32_t h) {
    if (f->width[0] == w && f->height[0] == h) return;
    for (unsigned s = 0; s < 3; ++s) {
        f->width[s] = w >> s;
        f->height[s] = h >> s;
        f->pixelCount[s] = f->width[s] * f->height[s];
    }
}

// The decoder handed out picture p (w x h) of the unit tagged tag. Pictures leave the decoder in
// display order, so this one belongs to the first output place of the slot: the frame of the
// unit moves there (each frame keeps its own unit, index and stream time) and takes the
// picture. A plug-in that does not tag pictures (INT64_MIN) fills the places in order.
void attach_picture(const Ctx &c, Slot &sl, int64_t tag, image_frame_raw *p, uint32_t w, uint32_t h) {
    auto it = sl.held.find(tag);
    if (it == sl.held.end() && tag == INT64_MIN && !sl.places.empty()) {
        image_frame *first = sl.places.front();
        it = std::find_if(sl.held.begin(), sl.held.end(), [&](const auto &e) { return e.second == first; });
    }
    if (it == sl.held.end() || sl.places.empty()) {
        TH_LOGE("[%hu/%hu]Picture of unknown unit(=%lld) dropped.", c.slot, c.thread, (long long)tag);
        kx_Object_delete_pthreadSafety__OI(&p->object);
        return;
    }
    image_frame *f = it->second;
    sl.held.erase(it);
    image_frame *place = sl.places.front();
    sl.places.pop_front();
    if (place != f) std::replace(sl.places.begin(), sl.places.end(), f, place);
    kx_ObjectList *list = c.item->frameList;
    pthread_mutex_lock(&list->mutex);
    if (place != f) swap_places(list, f, place);
    set_frame_size(f, w, h);
    image_frame_set__OI_2(f, &p->object, 0);
    pthread_mutex_unlock(&list->mutex);
}

void delete_decoder(Slot &sl) {
    if (sl.decoder != nullptr) decoders(sl.decoderCodec).destroy(sl.decoder);
    sl.decoder = nullptr;
    sl.pictureWidth = sl.pictureHeight = 0;
}

// One hosted decoder call; on 1 the picture (one reference for the caller) is in *picture and
// the slot's picture size follows it.
int decode_call(ItemImpl &m, Slot &sl, uint32_t length, const unsigned char *data, int64_t tag, int64_t *pictureTag,
                image_frame_raw **picture) {
    uint32_t w = sl.pictureWidth, h = sl.pictureHeight;
    void *p = nullptr;
    int r = decoders(sl.decoderCodec).decode(sl.decoder, &m.host, &w, &h, length, data, tag, pictureTag, &p);
    if (r != 1) return r;
    *picture = static_cast<image_frame_raw *>(p);
    sl.pictureWidth = w;
    sl.pictureHeight = h;
    return 1;
}

// Hands out every picture the decoder holds back; held frames left without one are failures.
void drain(const Ctx &c, Slot &sl) {
    ItemImpl &m = impl(c.item);
    if (sl.decoder != nullptr && !sl.held.empty()) {
        for (size_t guard = sl.held.size() + 4; guard-- > 0 && !sl.held.empty();) {
            int64_t tag = INT64_MIN;
            image_frame_raw *p = nullptr;
            if (decode_call(m, sl, 0, nullptr, -1, &tag, &p) != 1) break;
            attach_picture(c, sl, tag, p, sl.pictureWidth, sl.pictureHeight);
        }
    }
    for (auto &[tag, f] : sl.held) drop_failed(c, sl, f, decoders(sl.decoderCodec).failure);
    sl.held.clear();
    sl.places.clear();
}

// Decodes one frame (opens: it starts a group). 1 fed to the decoder (picture now or later),
// 0 frame failed and dropped, -1 no decoder could be made (the frame is untouched).
int decode_one(const Ctx &c, Slot &sl, image_frame *f, bool opens) {
    ItemImpl &m = impl(c.item);
    const video_h264_object *u = unit_of(f);
    const unsigned char codec = codec_of(u);
    const Decoders &api = decoders(codec);
    const signed char key = key_of(f);
    if (sl.decoder != nullptr && sl.decoderCodec != codec) {
        // The stream changed codec: what the old decoder holds goes out first.
        drain(c, sl);
        delete_decoder(sl);
    }
    if (opens && !sl.held.empty()) drain(c, sl);
    // The picture size comes from the unit's own SPS when it has one, else from what the
    // decoder produced so far; the size a frame declares is only the first guess.
    uint32_t W = sl.pictureWidth, H = sl.pictureHeight;
    if (!(key > 0 && (key & 2) && kx::unit_picture_size(codec, u->data, u->dataLenth, &W, &H)) && W == 0) {
        W = f->width[0];
        H = f->height[0];
    }
    if (!kx::picture_side_ok(W) || !kx::picture_side_ok(H)) {
        TH_LOGE("[%hu/%hu]Invalid size,width=%u,height=%u.", c.slot, c.thread, W, H);
        drop_failed(c, sl, f, api.failure);
        return 0;
    }
    if (sl.decoder == nullptr) {
        sl.decoder = api.create(W, H);
        if (sl.decoder == nullptr) {
            TH_LOGE("%s decode handle is NULL,w=%u.h=%u.", api.name, W, H);
            return -1;
        }
        sl.decoderCodec = codec;
    }
    sl.pictureWidth = W;
    sl.pictureHeight = H;
    const int64_t tag = sl.nextTag++;
    sl.held.emplace(tag, f);
    sl.places.push_back(f);
    int64_t pictureTag = INT64_MIN;
    image_frame_raw *p = nullptr;
    int r = decode_call(m, sl, u->dataLenth, u->data, tag, &pictureTag, &p);
    if (r == 1) {
        attach_picture(c, sl, pictureTag, p, sl.pictureWidth, sl.pictureHeight);
        return 1;
    }
    if (r == 0) return 1;  // accepted; its picture comes with a later unit or the drain
    // The unit failed: drop its frame, recover what the decoder holds, start a fresh decoder.
    forget_held(sl, tag, f);
    drop_failed(c, sl, f, api.failure);
    drain(c, sl);
    delete_decoder(sl);
    return 0;
}

// ---- the service ----

int Service::add(frameConvert_item *item) {
    kx_ObjectList *list = rec_->itemList;
    if (kx_ObjectList_check_exist_order(list, item) >= 0) {
        FC_LOGE("frameConvert_add_item__OI_2", "Add item has exist,convertType=%lu.", (unsigned long)item->convertType);
        return 0;
    }
    const uint16_t T = rec_->threadCount, n = item->threadCount;
    if (n > T)
        FC_LOGE("frameConvert_add_item__OI_2", "Warning,threadCount(=%hu/%hu) of item is big.", n, T);
    // The start whose run of n threads carries the least load, the earliest on ties.
    uint16_t best = 0;
    uint64_t bestLoad = UINT64_MAX;
    for (uint16_t p = 0; p < (T < 2 ? 1 : T); ++p) {
        uint64_t sum = 0;
        for (uint32_t k = 0; k < n; ++k) sum += rec_->threadItemCount[(p + k) % T];
        if (sum < bestLoad) {
            bestLoad = sum;
            best = p;
        }
    }
    store(item->startIndex, best);
    for (uint32_t j = 0; j < n; ++j) rec_->threadItemCount[(best + j) % T] += 1;
    kx_ObjectList_insert_order(list, item);
    store(item->service, rec_);
    // Frames queued before (frame-in announces none without a service) or a group left
    // unfinished in a service before: every slot is looked at once.
    kx::Mailbox::Batch batch;
    for (uint16_t s = 0; s < n; ++s) {
        impl(item).slots[s]->announced.store(false);
        framesQueued(item, s);
    }
    return 1;
}

int Service::remove(frameConvert_item *item) {
    kx_ObjectList *list = rec_->itemList;
    if (kx_ObjectList_remove_order(list, item) < 0) {
        FC_LOGE("frameConvert_remove_item__IO_2", "Remove item not exist,convertType=%lu.",
                (unsigned long)item->convertType);
        if (load(item->service) == rec_) store(item->service, static_cast<frameConvert *>(nullptr));
        return 0;
    }
    const uint16_t T = rec_->threadCount;
    for (uint32_t j = 0; j < item->threadCount; ++j) {
        uint16_t &count = rec_->threadItemCount[(item->startIndex + j) % T];
        if (count > 0) --count;
    }
    store(item->service, static_cast<frameConvert *>(nullptr));
    // No worker looks at the item again (one posted by a frame-in that saw it still in the
    // service names an item not listed, and is passed over).
    for (uint16_t i = 0; i < T; ++i) {
        mailbox(i).forget(item);
        auto &u = state_[i].unfinished;
        u.erase(std::remove_if(u.begin(), u.end(), [item](const Unfinished &e) { return e.item == item; }), u.end());
    }
    return 1;
}

void clean_now(frameConvert_item *item);

int Service::onCommand(int command, void *p, Worker *) {
    auto *item = static_cast<frameConvert_item *>(p);
    switch (command) {
    case kx::kCommandAdd: return add(item);
    case kx::kCommandRemove: return remove(item);
    case kCommandClean: clean_now(item); return 1;
    default: return 0;
    }
}

Service::Left Service::serveDecode(frameConvert_item *item, uint16_t s, Worker &w) {
    ItemImpl &m = impl(item);
    Slot &sl = *m.slots[s];
    const Ctx c{item, s, w.index()};
    while (keepGoing(w)) {
        Queued q{};
        {
            std::lock_guard<std::mutex> lock(sl.m);
            if (sl.decodeQueue.empty()) break;
            q = sl.decodeQueue.front();
            sl.decodeQueue.pop_front();
        }
        image_frame *f = q.frame;
        noteRate(w, f);
        if (f->dataValidType & FRAMECONVERT_MASK_DECODED) continue;
        if (!(f->dataValidType & IMAGE_FRAME_H264_0) || unit_of(f) == nullptr) {
            TH_LOGE("Error type(=%#lx).", (unsigned long)f->dataValidType);
            drop_queued(item, f);  // it can never be decoded: it must not block the queue
            continue;
        }
        if (!(load(item->itemFlags) & FRAMECONVERT_ITEM_REVERSE)) {
            if (decode_one(c, sl, f, q.opens) >= 0) continue;
            // No decoder: keep the last group that can start one; earlier frames are lost.
            std::vector<Queued> dropped;
            {
                std::lock_guard<std::mutex> lock(sl.m);
                sl.decodeQueue.push_front(q);
                size_t lastIdr = SIZE_MAX;
                for (size_t i = 0; i < sl.decodeQueue.size(); ++i)
                    if (key_of(sl.decodeQueue[i].frame) > 0 && (key_of(sl.decodeQueue[i].frame) & 1)) lastIdr = i;
                if (lastIdr != SIZE_MAX) {
                    dropped.assign(sl.decodeQueue.begin(), sl.decodeQueue.begin() + (long)lastIdr);
                    sl.decodeQueue.erase(sl.decodeQueue.begin(), sl.decodeQueue.begin() + (long)lastIdr);
                }
            }
            for (const Queued &d : dropped) drop_queued(item, d.frame);
            return Left::later;  // retried on a later turn
        }
        // Reverse order: a group arrives newest first with its IDR frame last. Once the IDR
        // frame is here, decode from it back to the head, which is decoding order.
        std::vector<Queued> run;
        {
            std::lock_guard<std::mutex> lock(sl.m);
            sl.decodeQueue.push_front(q);
            size_t idr = SIZE_MAX;
            for (size_t i = 0; i < sl.decodeQueue.size() && idr == SIZE_MAX; ++i) {
                signed char k = key_of(sl.decodeQueue[i].frame);
                if (k > 0 && (k & 1)) idr = i;
            }
            if (idr == SIZE_MAX) break;  // wait for the rest of the group
            run.assign(sl.decodeQueue.begin(), sl.decodeQueue.begin() + (long)idr + 1);
            sl.decodeQueue.erase(sl.decodeQueue.begin(), sl.decodeQueue.begin() + (long)idr + 1);
        }
        if (!sl.held.empty()) drain(c, sl);
        for (size_t k = run.size(); k-- > 0;) {
            image_frame *r = run[k].frame;
            if (r->dataValidType & FRAMECONVERT_MASK_DECODED) continue;
            if (!(r->dataValidType & IMAGE_FRAME_H264_0) || unit_of(r) == nullptr) {
                TH_LOGE("Error type(=%#lx).", (unsigned long)r->dataValidType);
                drop_queued(item, r);
                continue;
            }
            if (decode_one(c, sl, r, run[k].opens) < 0) {
                // No decoder: this run and everything queued behind it are lost.
                for (size_t j = 0; j <= k; ++j) drop_queued(item, run[j].frame);
                std::deque<Queued> rest;
                {
                    std::lock_guard<std::mutex> lock(sl.m);
                    rest.swap(sl.decodeQueue);
                }
                for (const Queued &d : rest) drop_queued(item, d.frame);
                return Left::nothing;
            }
        }
        drain(c, sl);  // the group is complete
    }
    const bool stoppedEarly = !keepGoing(w);
    const bool more = sl.decodeQueued() != 0;
    if (!more && !sl.held.empty()) {
        bool flushed;
        {
            std::lock_guard<std::mutex> lock(sl.m);
            flushed = sl.drainWanted;
            sl.drainWanted = false;
        }
        // The group ended when the next one went to another slot or the stream was flushed.
        if (flushed || load(item->decodeSlot) != s) drain(c, sl);
    } else if (!more) {
        std::lock_guard<std::mutex> lock(sl.m);
        sl.drainWanted = false;
    }
    // Frames left without a pause: a reverse group waiting for its key frame.
    if (!more) return Left::nothing;
    return stoppedEarly ? Left::now : Left::later;
}

Service::Left Service::serveEncode(frameConvert_item *item, uint16_t s, Worker &w) {
    ItemImpl &m = impl(item);
    Slot &sl = *m.slots[s];
    const Ctx c{item, s, w.index()};
    const uint32_t wantDecoded = item->convertType & FRAMECONVERT_MASK_DECODED;
    while (keepGoing(w)) {
        image_frame *f = nullptr;
        {
            std::lock_guard<std::mutex> lock(sl.m);
            if (sl.encodeQueue.empty()) break;
            f = sl.encodeQueue.front();
            // Frames are encoded in order: wait until the head has its picture (decoded by
            // whichever slot holds its group).
            const uint32_t have = f->dataValidType;
            if (!(have & FRAMECONVERT_MASK_DECODED) || (wantDecoded & ~have)) return Left::later;
            sl.encodeQueue.pop_front();
        }
        noteRate(w, f);
        const uint32_t W = f->width[0], H = f->height[0];
        if (sl.encoder != nullptr && (sl.encoderWidth != W || sl.encoderHeight != H)) {
            video_h264_encode_delete(sl.encoder);
            sl.encoder = nullptr;
        }
        if (sl.encoder == nullptr) {
            sl.encoder = video_h264_encode_new(W, H, kEncodeBitRate, f->frameRate);
            sl.encoderWidth = W;
            sl.encoderHeight = H;
        }
        video_h264_object *u = nullptr;
        if (sl.encoder != nullptr && f->yuvData[0] != nullptr)
            u = video_h264_encode__IO(sl.encoder, f->yuvData[0]->data, f->classIndex, f->frameIndex, f->frameRate, W,
                                      H, f->arrivalTime, f->streamTime);
        if (u != nullptr) {
            kx_ObjectList *list = item->frameList;
            pthread_mutex_lock(&list->mutex);
            image_frame_set__OI_2(f, &u->object, 0);
            pthread_mutex_unlock(&list->mutex);
            continue;
        }
        if (sl.encoder != nullptr) video_h264_encode_delete(sl.encoder);
        sl.encoder = nullptr;
        unsigned long left = sl.encodeQueued(), queued = list_count(item->frameList);
        TH_LOGE("[%hu/%hu-%lu/%lu]H264 encode Error,width=%u,height=%u.", s, c.thread, left, queued, W, H);
        if (kx_ObjectList_remove_pthreadSafety(item->frameList, f) < 0) {
            TH_LOGE("[%hu/%hu-%lu/%lu]Remove Error,width=%u,height=%u.", s, c.thread, left, queued, W, H);
        } else {
            release(f);
        }
    }
    return sl.encodeQueued() != 0 ? Left::now : Left::nothing;  // left only when the pass stopped early
}

void Service::noteUnfinished(Worker &w, frameConvert_item *item, uint16_t s, Left left) {
    auto &u = state_[w.index()].unfinished;
    for (Unfinished &e : u) {
        if (e.item == item && e.slot == s) {
            e.left = std::max(e.left, left);
            return;
        }
    }
    u.push_back({item, s, left});
}

void Service::serve(frameConvert_item *item, uint16_t s, Worker &w) {
    const Left left = std::max(serveDecode(item, s, w), serveEncode(item, s, w));
    if (left != Left::nothing) noteUnfinished(w, item, s, left);
}

void Service::onWake(Worker &w) {
    const uint16_t T = rec_->threadCount, i = w.index();
    for (const kx::Event &e : w.mail()) {
        if (e.kind != kFramesQueued && e.kind != kGroupEnded) continue;  // wake-ups, commands
        auto *item = static_cast<frameConvert_item *>(e.source);
        const auto s = static_cast<uint16_t>(e.value);
        // A removal forgets the item's events; an item not listed is not touched at all.
        if (kx_ObjectList_check_exist_order(rec_->itemList, item) < 0) continue;
        if (s >= item->threadCount || (item->startIndex + s) % T != i) continue;
        // Cleared first: frames queued while these are served are announced again.
        if (e.kind == kFramesQueued) impl(item).slots[s]->announced.store(false);
        if (keepGoing(w))
            serve(item, s, w);
        else
            noteUnfinished(w, item, s, Left::now);  // after the pause
    }
}

double Service::onTick(Worker &w, double) {
    WorkerState &st = state_[w.index()];
    // The item list and the noted slots change only while this worker is parked.
    st.serving.clear();
    st.serving.swap(st.unfinished);
    for (const Unfinished &e : st.serving) {
        if (keepGoing(w))
            serve(e.item, e.slot, w);
        else
            noteUnfinished(w, e.item, e.slot, e.left);
    }
    st.serving.clear();
    if (st.unfinished.empty()) return -1.0;  // events bring the next work
    const bool now = std::any_of(st.unfinished.begin(), st.unfinished.end(),
                                 [](const Unfinished &e) { return e.left == Left::now; });
    if (now && !pauseWanted()) return 0.0;
    return 1.0 / std::max(st.rate, kMinRate);
}

// ---- clean ----

void clean_now(frameConvert_item *item) {
    ItemImpl &m = impl(item);
    kx_ObjectList *taken = kx_ObjectList_remove_all_pthreadSafety(item->frameList);
    m.pendingCra = nullptr;  // released with frameList's frames
    m.decodingStarted = false;
    for (auto &slot : m.slots) {
        Slot &sl = *slot;
        {
            std::lock_guard<std::mutex> lock(sl.m);
            sl.decodeQueue.clear();
            sl.encodeQueue.clear();
            sl.drainWanted = false;
        }
        // Pictures held for dropped frames are thrown away with their decoder.
        sl.held.clear();
        sl.places.clear();
        delete_decoder(sl);
    }
    if (taken != nullptr) {
        for (uint32_t i = 0; i < taken->count; ++i) release(static_cast<image_frame *>(taken->array[taken->start + i]));
        kx_ObjectList_delete__OI(taken);
    }
}

// Appends a frame to the decode queue of the slot of its group; a frame that opens a group moves
// the item's decode slot on (in reverse order, after the frame: it closes its group). Caller
// holds the item's "in" mutex.
void queue_for_decoding(frameConvert_item *item, image_frame *frame, bool opens) {
    ItemImpl &m = impl(item);
    const uint16_t n = item->threadCount;
    const bool reverse = load(item->itemFlags) & FRAMECONVERT_ITEM_REVERSE;
    const uint16_t before = item->decodeSlot;
    auto advance = [&] {
        uint16_t d = static_cast<uint16_t>((item->decodeSlot + 1) % n);
        uint16_t next = static_cast<uint16_t>((d + 1) % n);
        if (m.slots[d]->decodeQueued() > m.slots[next]->decodeQueued()) d = next;
        store(item->decodeSlot, d);
    };
    auto append = [&] {
        Slot &sl = *m.slots[item->decodeSlot];
        std::lock_guard<std::mutex> l(sl.m);
        sl.decodeQueue.push_back({frame, opens});
    };
    const uint16_t target = item->decodeSlot;
    if (!opens) {
        append();
    } else if (!reverse) {
        advance();
        append();
    } else {
        append();
        advance();
    }
    if (frameConvert *service = load(item->service)) {
        Service &svc = impl(service);
        svc.framesQueued(item, reverse ? target : item->decodeSlot);
        if (item->decodeSlot != before) svc.groupEnded(item, before);
    }
}

}  // namespace

extern "C" {

frameConvert *frameConvert_new__IO(const char *threadName, monitor *pMonitor, pthread_t parentTid,
                                   unsigned char *externRunStatus, uint16_t threadCount) {
    const uint16_t T = threadCount ? threadCount : 1;
    const char *name = threadName ? threadName : "";
    const size_t nameLength = strlen(name);
    // One block: the record, the per-thread counts, the name.
    const size_t countsOffset = (sizeof(frameConvert) + alignof(uint16_t) - 1) & ~(alignof(uint16_t) - 1);
    const size_t nameOffset = countsOffset + sizeof(uint16_t) * T;
    if (nameLength > SIZE_MAX - nameOffset - 1) return nullptr;
    const size_t bytes = nameOffset + nameLength + 1;
    auto *block = static_cast<unsigned char *>(calloc(1, bytes));
    if (block == nullptr) {
        FC_LOGE("frameConvert_new__IO", "calloc(%zu) error:\"%s\".", bytes, kx::errtext(errno));
        return nullptr;
    }
    auto *rec = reinterpret_cast<frameConvert *>(block);
    rec->threadItemCount = reinterpret_cast<uint16_t *>(block + countsOffset);
    rec->threadName = reinterpret_cast<char *>(block + nameOffset);
    memcpy(rec->threadName, name, nameLength + 1);
    rec->pMonitor = pMonitor;
    rec->parentTid = parentTid;
    rec->externRunStatus = externRunStatus ? externRunStatus : &defaultRunStatus;
    rec->threadCount = T;
    rec->itemList = kx_ObjectList_new__IO(1);
    rec->impl = new (std::nothrow) Service(rec, T);
    if (rec->itemList == nullptr || rec->impl == nullptr) {
        if (rec->itemList) kx_ObjectList_delete__OI(rec->itemList);
        delete static_cast<Service *>(rec->impl);
        free(block);
        return nullptr;
    }
    return rec;
}

void frameConvert_delete__IO(frameConvert *service) {
    if (service == nullptr) return;
    auto *svc = static_cast<Service *>(service->impl);
    svc->stop();  // nothing may run while the items go
    for (uint16_t i = service->threadCount; i-- > 0;)
        if (service->threadItemCount[i] != 0) FC_LOGE("frameConvert_delete__IO", "Error,%hu/%hu", i, service->threadCount);
    kx_ObjectList *items = service->itemList;
    service->itemList = nullptr;
    for (uint32_t k = 0; k < items->count; ++k) {
        auto *item = static_cast<frameConvert_item *>(items->array[items->start + k]);
        store(item->service, static_cast<frameConvert *>(nullptr));
        frameConvert_item_delete__IO(item);
    }
    kx_ObjectList_delete__OI(items);
    delete svc;
    free(service);
}

int frameConvert_startThread(frameConvert *service, signed char priority) {
    if (service == nullptr) return -1;
    return impl(service).start(priority);
}

int frameConvert_stopThread(frameConvert *service) {
    if (service == nullptr) return 0;
    return impl(service).stop();
}

frameConvert_item *frameConvert_item_new__OI(uint32_t convertType, uint16_t threadCount) {
    auto *item = static_cast<frameConvert_item *>(calloc(1, sizeof(frameConvert_item)));
    if (item == nullptr) return nullptr;
    item->convertType = convertType;
    item->threadCount = threadCount ? threadCount : 1;
    item->frameList = kx_ObjectList_new__IO(3);
    auto *m = new (std::nothrow) ItemImpl();
    bool ok = item->frameList != nullptr && m != nullptr;
    if (ok) {
        try {
            m->slots.reserve(item->threadCount);
            for (uint16_t s = 0; s < item->threadCount; ++s) m->slots.push_back(std::make_unique<Slot>());
        } catch (const std::bad_alloc &) {
            ok = false;
        }
    }
    if (!ok) {
        delete m;
        if (item->frameList) kx_ObjectList_delete__OI(item->frameList);
        free(item);
        return nullptr;
    }
    item->impl = m;
    return item;
}

void frameConvert_item_delete__IO(frameConvert_item *item) {
    if (item == nullptr) return;
    if (frameConvert *s = load(item->service)) frameConvert_remove_item__IO_2(s, item);
    ItemImpl *m = &impl(item);
    kx_ObjectList_delete_custom__OI(item->frameList, [](void *e) { release(static_cast<image_frame *>(e)); });
    for (size_t s = m->slots.size(); s-- > 0;) {
        Slot &sl = *m->slots[s];
        delete_decoder(sl);
        if (sl.encoder != nullptr) video_h264_encode_delete(sl.encoder);
    }
    delete m;
    free(item);
}

int frameConvert_add_item__OI_2(frameConvert *service, frameConvert_item *item) {
    if (service == nullptr || item == nullptr) return -1;
    frameConvert *other = load(item->service);
    if (other != nullptr && other != service) return -2;
    return impl(service).command(kx::kCommandAdd, item);
}

int frameConvert_remove_item__IO_2(frameConvert *service, frameConvert_item *item) {
    if (service == nullptr || item == nullptr) return -1;
    return impl(service).command(kx::kCommandRemove, item);
}

int frameConvert_item_frame_in_pthreadSafety_OI(frameConvert_item *item, image_frame *frame) {
    if (item == nullptr || frame == nullptr) {
        if (frame != nullptr) release(frame);
        return -1;
    }
    ItemImpl &m = impl(item);
    const uint32_t have = frame->dataValidType, want = item->convertType;
    // What the workers can add: a picture decoded from the H.264 unit, a unit encoded from the
    // picture. A frame that can never carry every wanted kind would block frame-out for good.
    uint32_t reachable = have;
    if (!(have & FRAMECONVERT_MASK_DECODED) && (have & IMAGE_FRAME_H264_0) && unit_of(frame) != nullptr)
        reachable |= IMAGE_FRAME_YUV_0;
    if (reachable & IMAGE_FRAME_YUV_0) reachable |= IMAGE_FRAME_H264_0;
    if (want & ~reachable) {
        FC_LOGE("frameConvert_item_frame_in_pthreadSafety_OI", "Error type(=%#lx).", (unsigned long)have);
        release(frame);
        return -2;
    }
    std::lock_guard<std::mutex> lock(m.in);
    // Queued first: whatever a worker does with the frame, it is in the output queue.
    kx_ObjectList_insert_tail_pthreadSafety(item->frameList, frame);
    if ((want & ~have) == 0) return 1;
    if ((have & FRAMECONVERT_MASK_FULL) == (want & FRAMECONVERT_MASK_FULL) &&
        (!(want & FRAMECONVERT_MASK_HALF) || (have & 0xd3)) &&
        (!(want & FRAMECONVERT_MASK_FULL) || (have & FRAMECONVERT_MASK_FULL) ||
         ((have | want) & FRAMECONVERT_MASK_HALF)))
        return 1;
    frameConvert *service = load(item->service);
    const uint16_t n = item->threadCount;
    if (!(have & FRAMECONVERT_MASK_DECODED) && (want & FRAMECONVERT_MASK_DECODED)) {
        const signed char key = key_of(frame);
        const int slice = h265_slice_type(frame);
        if (m.pendingCra != nullptr) {
            // The CRA carries on the group before it when RASL pictures (which reference that
            // group) follow it.
            image_frame *cra = std::exchange(m.pendingCra, nullptr);
            queue_for_decoding(item, cra, slice != VIDEO_H265_NAL_RASL_N && slice != VIDEO_H265_NAL_RASL_R);
        }
        const bool reverse = load(item->itemFlags) & FRAMECONVERT_ITEM_REVERSE;
        if (key == VIDEO_H264_KEYFRAME_PARAMETERS_IDR && slice == VIDEO_H265_NAL_CRA && !reverse && m.decodingStarted)
            m.pendingCra = frame;  // queued with the next frame, or by a flush
        else
            queue_for_decoding(item, frame, key == VIDEO_H264_KEYFRAME_PARAMETERS_IDR);
        m.decodingStarted = true;
    }
    if ((want & IMAGE_FRAME_H264_0) && !(have & IMAGE_FRAME_H264_0)) {
        const uint16_t s = static_cast<uint16_t>(item->encodeCounter / FRAMECONVERT_ENCODE_RUN);
        {
            Slot &sl = *m.slots[s];
            std::lock_guard<std::mutex> l(sl.m);
            sl.encodeQueue.push_back(frame);
        }
        const uint32_t span = FRAMECONVERT_ENCODE_RUN * n;
        uint32_t c = (item->encodeCounter + 1u) % span;
        if (c % FRAMECONVERT_ENCODE_RUN == 0) {
            uint32_t other = (c + FRAMECONVERT_ENCODE_RUN) % span;
            if (m.slots[c / FRAMECONVERT_ENCODE_RUN]->encodeQueued() > m.slots[other / FRAMECONVERT_ENCODE_RUN]->encodeQueued())
                c = other;
        }
        store(item->encodeCounter, static_cast<uint16_t>(c));
        if (service != nullptr) impl(service).framesQueued(item, s);
    }
    return 1;
}

image_frame *frameConvert_item_frame_out_pthreadSafety_IO(frameConvert_item *item) {
    if (item == nullptr) return nullptr;
    kx_ObjectList *list = item->frameList;
    image_frame *out = nullptr;
    pthread_mutex_lock(&list->mutex);
    if (list->count != 0) {
        auto *head = static_cast<image_frame *>(list->array[list->start]);
        if ((head->dataValidType & item->convertType) == item->convertType)
            out = static_cast<image_frame *>(kx_ObjectList_remove_head(list));
    }
    pthread_mutex_unlock(&list->mutex);
    return out;
}

void frameConvert_item_flush(frameConvert_item *item) {
    if (item == nullptr) return;
    ItemImpl &m = impl(item);
    std::lock_guard<std::mutex> lock(m.in);
    // Nothing follows a CRA held back: it starts a group.
    if (image_frame *cra = std::exchange(m.pendingCra, nullptr)) queue_for_decoding(item, cra, true);
    for (auto &slot : m.slots) {
        std::lock_guard<std::mutex> l(slot->m);
        slot->drainWanted = true;
    }
    if (frameConvert *service = load(item->service)) {
        kx::Mailbox::Batch batch;
        for (uint16_t s = 0; s < item->threadCount; ++s) impl(service).groupEnded(item, s);
    }
}

void frameConvert_item_clean(frameConvert_item *item) {
    if (item == nullptr) return;
    ItemImpl &m = impl(item);
    std::lock_guard<std::mutex> lock(m.in);
    if (frameConvert *service = load(item->service)) {
        impl(service).command(kCommandClean, item);
    } else {
        clean_now(item);
    }
}

void frameConvert_item_set_reverse(frameConvert_item *item, int reverse) {
    if (item == nullptr) return;
    std::atomic_ref<unsigned char> flags(item->itemFlags);
    if (reverse)
        flags.fetch_or(FRAMECONVERT_ITEM_REVERSE);
    else
        flags.fetch_and(static_cast<unsigned char>(~FRAMECONVERT_ITEM_REVERSE));
}

void frameConvert_item_set_writable(frameConvert_item *item, int writable) {
    if (item != nullptr) impl(item).pictures.writable.store(writable != 0);
}

uint32_t frameConvert_item_bufferCount(frameConvert_item *item) {
    return item == nullptr ? 0 : list_count(item->frameList);
}

uint32_t frameConvert_CountOne(uint32_t v) {
    v = v - ((v >> 1) & 0x55555555u);
    v = (v & 0x33333333u) + ((v >> 2) & 0x33333333u);
    v = (v + (v >> 4)) & 0x0f0f0f0fu;
    return (v * 0x01010101u) >> 24;
}

// The same function under its short name.
uint32_t CountOne(uint32_t v) __attribute__((alias("frameConvert_CountOne")));

}  // extern "C"
