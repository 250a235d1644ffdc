// Our RTSP client service in tests against real servers: the frames its callback is offered,
// collected for the test thread, and a service whose items go with it. Also the known clip
// those tests serve.
#pragma once

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "kx/rtspclient.h"
#include "tests/support/rtsp_peer.hpp"

namespace kxtest {

// The known clip: 2 s of 320x240 at 25 frames/s, one key frame per second.
inline std::string known_clip() {
    return make_clip(KX_TEST_SOURCE_DIR "/tests/peers/make_clip.sh", KX_TEST_BINARY_DIR "/peers/known_320x240_25fps_2s.mp4",
                     "320x240", 25, 2.0, "400k");
}

struct ClientFrame {
    std::vector<unsigned char> data;
    uint32_t index;
    double time;
    signed char key;
    float rate;
    uint32_t width, height;
    double at;          // arrival, monotonic seconds
    uint32_t connects;  // the item's connection count when it arrived
    signed char answer;
};

// Collects what the callback is offered. The callback runs on the service thread; the test
// thread waits on the condition variable.
struct ClientSink {
    std::mutex m;
    std::condition_variable cv;
    std::vector<ClientFrame> taken;   // frames answered with 1
    std::vector<ClientFrame> offers;  // every call, whatever the answer
    rtspClient_item *item = nullptr;
    std::function<signed char(const ClientFrame &)> answer;  // 1 when unset

    size_t taken_count() {
        std::lock_guard<std::mutex> lock(m);
        return taken.size();
    }
    size_t offer_count() {
        std::lock_guard<std::mutex> lock(m);
        return offers.size();
    }
    // Waits until pred holds (checked under the lock) or limit_s passes.
    bool wait(const std::function<bool()> &pred, double limit_s) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::duration<double>(limit_s), pred);
    }
    bool wait_taken(size_t n, double limit_s) {
        return wait([&] { return taken.size() >= n; }, limit_s);
    }
};

inline signed char client_on_frame(uint32_t *, unsigned char **buffer, uint32_t len, double time, uint32_t index,
                                   signed char key, float rate, uint32_t width, uint32_t height, void *externP) {
    auto *s = static_cast<ClientSink *>(externP);
    ClientFrame f{std::vector<unsigned char>(*buffer, *buffer + len),
                  index,
                  time,
                  key,
                  rate,
                  width,
                  height,
                  peer_now(),
                  s->item ? s->item->connectCount : 0,
                  1};
    std::lock_guard<std::mutex> lock(s->m);
    if (s->answer) f.answer = s->answer(f);
    s->offers.push_back(f);
    if (f.answer == 1) s->taken.push_back(std::move(f));
    s->cv.notify_all();
    return s->offers.back().answer;
}

// One client service with its items; everything is removed and deleted in reverse order.
class ClientService {
  public:
    // tick, silence: the connect tick and silence limit in seconds (0: the defaults, 5 and 5).
    explicit ClientService(const char *name, double tick = 0, double silence = 0) {
        client_ = rtspClient_new__IO(name, nullptr, pthread_self(), nullptr);
        if (tick > 0) rtspClient_set_timers(client_, tick, silence, 16.0);
        rtspClient_startThread(client_, -1);
    }
    ~ClientService() {
        for (auto it = items_.rbegin(); it != items_.rend(); ++it) {
            rtspClient_remove_item__IO_2(client_, *it);
            rtspClient_item_delete__OI(*it);
        }
        rtspClient_stopThread(client_);
        rtspClient_delete__OI(client_);
    }
    ClientService(const ClientService &) = delete;
    ClientService &operator=(const ClientService &) = delete;

    // Adds an item for url that reports to sink, with the TLS options (caFile null and insecure
    // 0: none set); false when the URL or the options are refused.
    bool add(const std::string &url, ClientSink *sink, const char *caFile = nullptr, unsigned char insecure = 0) {
        rtspClient_item *item = rtspClient_item_new_byURL__IO(url.c_str(), client_on_frame, sink);
        if (!item) return false;
        sink->item = item;
        items_.push_back(item);
        if ((caFile != nullptr || insecure) && rtspClient_item_tls_set(item, caFile, insecure) != 1) return false;
        return rtspClient_add_item__OI_2(client_, item) == 1;
    }
    // Takes the item out of the service (its fields may be read then).
    void remove(ClientSink *sink) { rtspClient_remove_item__IO_2(client_, sink->item); }

  private:
    rtspClient *client_ = nullptr;
    std::vector<rtspClient_item *> items_;
};

}  // namespace kxtest
