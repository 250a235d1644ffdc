// kxserve's sources (see kxserve_sources.hpp): live files paced in real time, relayed
// cameras, cluster redirects and the folder of recorded files.
#include "player/kxserve_sources.hpp"

#include <ctype.h>
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "kx/aac.h"
#include "kx/address.h"
#include "kx/h264.h"
#include "kx/h265.h"
#include "kx/memory.h"
#include "kx/objectlist.h"
#include "kx/time.h"
#include "media/h264_units.hpp"
#include "media/h265.hpp"
#include "media/h265_order.hpp"
#include "serve/rtspserver.hpp"
#include "sys/resolve.hpp"

namespace kxserve {

Hub::~Hub() {
    if (client != nullptr) {
        rtspClient_stopThread(client);
        rtspClient_delete__OI(client);
    }
}

rtspClient *Hub::relayClient() {
    if (client == nullptr) {
        client = rtspClient_new__IO("kxserveRelay", pMonitor, parentTid, nullptr);
        if (client != nullptr) rtspClient_startThread(client, -1);
    }
    return client;
}

namespace {

struct AccessUnit {
    std::string data;  // Annex B, 4-byte start codes
    signed char key = 0;
};

// True for a file whose name ends in .h265 or .hevc (any case): H.265, else H.264.
bool hevcFile(const std::string &path) {
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return false;
    std::string ext = path.substr(dot + 1);
    for (char &c : ext) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return ext == "h265" || ext == "hevc";
}

// Cuts an H.264 Annex B stream into access units: a unit of type 9, 7, 8 or 6 after a slice,
// or a slice starting a new picture (first_mb_in_slice 0) after a slice, begins the next one.
// The first SPS gives the picture size and, when its VUI has timing, the frame rate (*fps,
// else left as it is).
std::vector<AccessUnit> accessUnitsH264(const std::vector<uint8_t> &bytes, uint32_t *width, uint32_t *height,
                                        double *fps) {
    std::vector<AccessUnit> out;
    std::string current;
    bool sawSlice = false;
    kx::h264::forEachUnit(bytes.data(), bytes.size(), [&](const uint8_t *u, size_t n) {
        uint8_t type = u[0] & 0x1F;
        bool slice = type == 1 || type == 5;
        bool starts = sawSlice && ((type >= 6 && type <= 9) || (slice && n > 1 && (u[1] & 0x80)));
        if (starts) {
            out.push_back({current, 0});
            current.clear();
            sawSlice = false;
        }
        if (type == 7 && *width == 0 && n < 256) {
            video_h264_size_get(width, height, u, static_cast<uint8_t>(n));
            kx::h264::spsFrameRate(u, n, fps);
        }
        current.append("\0\0\0\1", 4);
        current.append(reinterpret_cast<const char *>(u), n);
        sawSlice |= slice;
    });
    if (!current.empty()) out.push_back({current, 0});
    for (AccessUnit &a : out)
        a.key = video_h264_check_keyFrame(static_cast<uint32_t>(a.data.size()), a.data.data());
    return out;
}

// Cuts an H.265 Annex B stream into access units. After a picture's slices, the next access
// unit begins with whichever comes first: a delimiter, a parameter set, a prefix SEI, a unit of
// the types reserved for the same place (41..44, 48..55), or a slice segment that starts a
// picture (first_slice_segment_in_pic_flag, the first bit after the two header bytes). Suffix
// SEI, end of sequence or bitstream and filler data stay with the picture before them. The
// first SPS gives the size and the frame rate as for H.264.
std::vector<AccessUnit> accessUnitsH265(const std::vector<uint8_t> &bytes, uint32_t *width, uint32_t *height,
                                        double *fps) {
    std::vector<AccessUnit> out;
    std::string current;
    bool sawSlice = false, sized = false;
    kx::h264::forEachUnit(bytes.data(), bytes.size(), [&](const uint8_t *u, size_t n) {
        const unsigned type = VIDEO_H265_NAL_TYPE(u[0]);
        const bool slice = type < 32;
        if (sawSlice && kx::h265::beginsAccessUnit(u, n)) {
            out.push_back({current, 0});
            current.clear();
            sawSlice = false;
        }
        if (type == VIDEO_H265_NAL_SPS && !sized &&
            video_h265_size_get(width, height, u, static_cast<uint32_t>(n)) == 1) {
            sized = true;
            kx::h265::spsFrameRate(u, n, fps);
        }
        current.append("\0\0\0\1", 4);
        current.append(reinterpret_cast<const char *>(u), n);
        sawSlice |= slice;
    });
    if (!current.empty()) out.push_back({current, 0});
    for (AccessUnit &a : out)
        a.key = video_h265_check_keyFrame(static_cast<uint32_t>(a.data.size()), a.data.data());
    return out;
}

// A live item for the path, shown to the hub's other consumers before it takes frames.
rtspServer_item *liveItem(Hub &hub, const std::string &path) {
    rtspServer_item *item = rtspServer_item_new__IO(path.c_str(), 0, RTSPSERVER_MODEL_LIVE, 0, 0, 0, 0, 0, 0);
    if (item != nullptr && hub.onLiveItem) hub.onLiveItem(path, item);
    return item;
}

// Takes the item out of the server (closing its clients) and frees it.
void dropItem(Hub &hub, rtspServer_item *&item) {
    if (item == nullptr) return;
    rtspServer_remove_item__IO_2(hub.server, item);
    rtspServer_item_delete__OI(item);
    item = nullptr;
}

// An H.264 or H.265 Annex B file (H.265 by its name: .h265, .hevc) and an ADTS file as track 1
// served live: paced in real time (at the path's rate, else the rate of its SPS's timing, else
// 25) and looped.
class LiveSource : public Source {
public:
    using Source::Source;
    ~LiveSource() override { halt(); }

    bool start(Hub &hub) override {
        if (!load()) return false;
        item_ = liveItem(hub, settings_.name);
        if (item_ == nullptr) return false;
        rtspServer_item_trackMask_set(item_, audio_.empty() ? 1u : 3u);
        rtspServer_add_item__OI_2(hub.server, item_);
        stop_.store(false);
        thread_ = std::thread([this] { run(); });
        return true;
    }
    void stop(Hub &hub) override {
        halt();
        dropItem(hub, item_);
    }
    const rtspServer_item *item() const override { return item_; }
    bool delivers() const override { return true; }

private:
    void halt() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }

    bool load() {
        std::string videoFile = settings_.target, audioFile;
        size_t comma = videoFile.find(',');
        if (comma != std::string::npos) {
            audioFile = videoFile.substr(comma + 1);
            videoFile.resize(comma);
        }
        FILE *f = fopen(videoFile.c_str(), "rb");
        if (f == nullptr) {
            fprintf(stderr, "kxserve: cannot read %s: %s\n", videoFile.c_str(), strerror(errno));
            return false;
        }
        std::vector<uint8_t> bytes;
        uint8_t chunk[65536];
        size_t n;
        while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
        fclose(f);
        double own = 0.0;
        codec_ = hevcFile(videoFile) ? VIDEO_CODEC_H265 : VIDEO_CODEC_H264;
        video_ = codec_ == VIDEO_CODEC_H265 ? accessUnitsH265(bytes, &width_, &height_, &own)
                                            : accessUnitsH264(bytes, &width_, &height_, &own);
        fps_ = settings_.fps > 0.0 ? settings_.fps : own > 0.0 ? own : 25.0;
        if (codec_ == VIDEO_CODEC_H265) {
            std::vector<std::string_view> units;
            for (const AccessUnit &a : video_) units.emplace_back(a.data);
            presentation_ = kx::h265::presentationRanks(units);
        } else {
            presentation_.resize(video_.size());
            for (uint32_t i = 0; i < presentation_.size(); ++i) presentation_[i] = i;
        }
        bool anyKey = false;
        for (const AccessUnit &a : video_) anyKey |= a.key == 3;
        if (video_.empty() || !anyKey) {
            fprintf(stderr, "kxserve: %s holds no %s access unit with parameter sets\n", videoFile.c_str(),
                    codec_ == VIDEO_CODEC_H265 ? "H.265" : "H.264");
            return false;
        }
        if (audioFile.empty()) return true;
        kx_ObjectList *list = audio_aac_object_get_from_file__IO(audioFile.c_str(), 0, 0, 0.0, 0.0);
        if (list == nullptr) {
            fprintf(stderr, "kxserve: %s holds no ADTS AAC frame\n", audioFile.c_str());
            return false;
        }
        for (uint32_t i = 0; i < list->count; ++i) {
            audio_aac_object *a = static_cast<audio_aac_object *>(list->array[list->start + i]);
            if (i == 0) {
                audioType_ = a->config & 15;
                audioChannels_ = (a->config >> 4) & 7;
                audioRate_ = a->sampleRate;
            }
            audio_.emplace_back(reinterpret_cast<const char *>(a->data), a->dataLenth);
            kx_Object_delete__OI(&a->object);
        }
        kx_ObjectList_delete__OI(list);
        return true;
    }

    // Video frame i is due at i / fps, audio frame j at j * 1024 / rate; both loop over their
    // files and their times keep growing. A video frame's stream time is its presentation
    // time: the turn's start plus its presentation rank over fps (for H.264, its due time).
    void run() {
        const double start = kx_time_uptime_get();
        uint64_t vi = 0, ai = 0;
        while (!stop_.load()) {
            double vDue = static_cast<double>(vi) / fps_;
            double aDue = audio_.empty() ? INFINITY : static_cast<double>(ai) * 1024.0 / audioRate_;
            double due = std::min(vDue, aDue);
            double wait = start + due - kx_time_uptime_get();
            if (wait > 0) {
                usleep(static_cast<useconds_t>(std::min(wait, 0.1) * 1e6));
                continue;
            }
            if (vDue <= aDue) {
                const uint64_t at = vi % video_.size();
                const AccessUnit &a = video_[at];
                const double shown = static_cast<double>(vi - at + presentation_[at]) / fps_;
                video_h264_object *o = video_h264_object_new_with_data__IO(
                    0, static_cast<uint32_t>(vi), static_cast<float>(fps_), width_, height_, a.key,
                    kx_time_uptime_get(), shown, static_cast<uint32_t>(a.data.size()), a.data.data());
                if (o != nullptr) {
                    o->videoCodec = codec_;
                    rtspServer_item_add_frame__OI_2(item_, &o->object);
                }
                ++vi;
            } else {
                const std::string &d = audio_[ai % audio_.size()];
                audio_aac_object *o = audio_aac_object_new_with_data__IO(
                    0, static_cast<uint32_t>(ai), static_cast<float>(audioRate_ / 1024.0), audioType_,
                    audioChannels_, audioRate_, kx_time_uptime_get(), aDue, static_cast<uint32_t>(d.size()),
                    d.data());
                if (o != nullptr) {
                    o->object.reserved = 1;  // track 1
                    rtspServer_item_add_frame__OI_2(item_, &o->object);
                }
                ++ai;
            }
        }
    }

    rtspServer_item *item_ = nullptr;
    std::vector<AccessUnit> video_;
    std::vector<uint32_t> presentation_;  // presentation rank of each access unit of the file
    unsigned char codec_ = VIDEO_CODEC_H264;
    uint32_t width_ = 0, height_ = 0;
    double fps_ = 25.0;
    std::vector<std::string> audio_;
    uint8_t audioType_ = 2, audioChannels_ = 0;
    uint32_t audioRate_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A camera pulled with the RTSP client and served to many viewers over one camera connection.
class RelaySource : public Source {
public:
    using Source::Source;

    bool start(Hub &hub) override {
        rtspClient *client = hub.relayClient();
        if (client == nullptr) return false;
        item_ = liveItem(hub, settings_.name);
        camera_ = rtspClient_item_new_byURL__IO(settings_.target.c_str(), onFrame, this);
        if (item_ == nullptr || camera_ == nullptr) {
            fprintf(stderr, "kxserve: bad relay URL for %s\n", settings_.name.c_str());
            rtspServer_item_delete__OI(item_);
            rtspClient_item_delete__OI(camera_);
            item_ = nullptr;
            camera_ = nullptr;
            return false;
        }
        rtspServer_add_item__OI_2(hub.server, item_);
        rtspClient_add_item__OI_2(client, camera_);
        return true;
    }
    void stop(Hub &hub) override {
        // The camera first: once it left the client, no frame comes for the item.
        if (camera_ != nullptr) {
            if (hub.client != nullptr) rtspClient_remove_item__IO_2(hub.client, camera_);
            rtspClient_item_delete__OI(camera_);
            camera_ = nullptr;
        }
        dropItem(hub, item_);
    }
    const rtspServer_item *item() const override { return item_; }
    bool delivers() const override { return true; }

private:
    static signed char onFrame(uint32_t *, unsigned char **buffer, uint32_t length, double frameTime,
                               uint32_t frameIndex, signed char isKeyFrame, float frameRate, uint32_t width,
                               uint32_t height, void *externP) {
        RelaySource *r = static_cast<RelaySource *>(externP);
        if (length == 0 || *buffer == nullptr) return 1;
        // The camera's description tells the codec; the frame is classified by its own units.
        const unsigned char codec = rtspClient_item_videoCodec_get(r->camera_);
        signed char key = codec == VIDEO_CODEC_H265 ? video_h265_check_keyFrame(length, *buffer)
                                                    : video_h264_check_keyFrame(length, *buffer);
        if (key < 0) key = isKeyFrame;
        double now = kx_time_uptime_get();
        // Without the server's own frame description the stream time is the arrival time.
        double t = frameTime >= 0.0 && isfinite(frameTime) ? frameTime : now;
        if (r->firstTime_ < 0.0) r->firstTime_ = t;
        video_h264_object *o = video_h264_object_new_with_data__IO(0, frameIndex, frameRate, width, height, key, now,
                                                                   t - r->firstTime_, length, *buffer);
        if (o != nullptr) {
            o->videoCodec = codec;
            rtspServer_item_add_frame__OI_2(r->item_, &o->object);
        }
        return 1;
    }

    rtspServer_item *item_ = nullptr;
    rtspClient_item *camera_ = nullptr;
    double firstTime_ = -1.0;  // the client's thread only
};

// Redirects requests for the path to another host.
class ClusterSource : public Source {
public:
    using Source::Source;

    // A dotted quad is the item's cluster address; a name or an IPv6 address is its cluster
    // host, which the redirects name as written (clients resolve it themselves).
    bool start(Hub &hub) override {
        std::optional<kx::net::HostPort> host = kx::net::parseHost(settings_.target, true);
        uint32_t ip = 0;
        if (host && host->kind == kx::net::HostKind::ipv4) kx::net::Endpoint::literal(host->host, 0).toIpv4(&ip);
        if (!host || (host->kind == kx::net::HostKind::ipv4 && ip == 0)) {
            fprintf(stderr, "kxserve: bad cluster host %s\n", settings_.target.c_str());
            return false;
        }
        item_ = rtspServer_item_new__IO(settings_.name.c_str(), ip, RTSPSERVER_MODEL_LIVE, 0, 0, 0, 0, 0, 0);
        if (item_ == nullptr) return false;
        if (ip == 0 && !kx::rtspserve::setClusterHost(item_, host->host)) {
            rtspServer_item_delete__OI(item_);
            item_ = nullptr;
            return false;
        }
        rtspServer_add_item__OI_2(hub.server, item_);
        return true;
    }
    void stop(Hub &hub) override { dropItem(hub, item_); }
    const rtspServer_item *item() const override { return item_; }

private:
    rtspServer_item *item_ = nullptr;
};

// Every Matroska file under a folder, on demand, at every path no other source names.
class RootSource : public Source {
public:
    using Source::Source;
    ~RootSource() override { rtspFileStream_delete__OI(files_); }

    bool start(Hub &hub) override {
        files_ = rtspFileStream_new__IO("kxserveFiles", hub.pMonitor, hub.parentTid, nullptr, settings_.target.c_str(), hub.server);
        if (files_ == nullptr || rtspFileStream_startThread(files_, -1) < 0) {
            fprintf(stderr, "kxserve: cannot serve %s\n", settings_.target.c_str());
            rtspFileStream_delete__OI(files_);
            files_ = nullptr;
            return false;
        }
        return true;
    }
    void stop(Hub &) override {
        rtspFileStream_delete__OI(files_);  // stops it; its item leaves the server
        files_ = nullptr;
    }

private:
    rtspFileStream *files_ = nullptr;
};

}  // namespace

std::unique_ptr<Source> Source::make(const kx::serveconf::Path &path) {
    if (path.source == "live") return std::make_unique<LiveSource>(path);
    if (path.source == "relay") return std::make_unique<RelaySource>(path);
    if (path.source == "cluster") return std::make_unique<ClusterSource>(path);
    if (path.source == "root") return std::make_unique<RootSource>(path);
    return nullptr;
}

}  // namespace kxserve
