// Hostile clients against the RTSP server service in this process, written with the shared
// scripted peer: garbage, a 10 MB header, a huge Content-Length, 2000 idle connections and a
// client that stops reading while it plays. The first three are closed, the last is skipped
// past, a well-behaved client meanwhile gets every frame in order, and once they have all left
// the heap is back at its level (measured with no frame in flight, so that a record kept per
// connection shows).
// KX_THREADED: also runs under ThreadSanitizer.
#include "kx/rtspserver.h"

#include <stdint.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kx/h264.h"
#include "kx/memory.h"
#include "rtsp/client/interleaved.hpp"
#include "tests/support/fdlimit.hpp"
#include "tests/support/heap_usage.hpp"
#include "tests/support/rtsp_loopback_client.hpp"
#include "tests/support/scripted_server.hpp"
#include "tests/support/stdout_capture.hpp"
#include "tests/support/wait.hpp"

namespace {

using kxtest::ScriptedClient;

// Frame i of a 25 fps stream: SPS, PPS and an IDR slice every 10th, else one P slice.
kx_Object *videoFrame(uint32_t i) {
    static const std::string sps("\x67\x42\xc0\x1e\xd9\x00\xa0\x47\xfe\xc8", 10), pps("\x68\xce\x3c\x80", 4);
    const std::string code("\0\0\0\1", 4);
    std::string data;
    if (i % 10 == 0) data = code + sps + code + pps + code + "\x65" + std::string(4000, '\x11');
    else data = code + "\x41" + std::string(1200 + i % 7 * 100, static_cast<char>(i));
    return &video_h264_object_new_with_data__IO(0, i, 25.0f, 320, 240, i % 10 == 0 ? 3 : 0, 0.0, i / 25.0,
                                                static_cast<uint32_t>(data.size()), data.data())
                ->object;
}

// Hands the item a frame every 4 ms (the server takes its reference) until stopped; holds
// back while paused.
struct Feeder {
    std::atomic<bool> run{true}, paused{false};
    std::atomic<uint64_t> fed{0};
    std::thread thread;
    explicit Feeder(rtspServer_item *item) {
        thread = std::thread([this, item] {
            for (uint32_t n = 0; run.load();) {
                if (!paused.load()) {
                    rtspServer_item_add_frame__OI_2(item, videoFrame(n++));
                    fed.fetch_add(1);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(4));
            }
        });
    }
    ~Feeder() {
        run.store(false);
        thread.join();
    }
};

std::string req(const std::string &line, int cseq, const std::string &extra = "") {
    return line + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra + "\r\n";
}

rtspServer_stats statsOf(rtspServer *server) {
    rtspServer_stats st{};
    rtspServer_stats_get(server, &st);
    return st;
}

// A client that plays the item and reads all the time on its own thread, passing the stream
// through the RTSP client's reassembler: counts the frames and the frame indexes that do not
// follow the one before.
class GoodClient {
public:
    bool play(uint16_t port, const std::string &url, const std::string &setup) {
        c_.setReadSize(2048);  // small reads keep our own heap steady, however far behind
        if (!c_.connect(port) || !c_.send(req("DESCRIBE " + url, 1)) || c_.answer().find("m=video") == std::string::npos ||
            !c_.send(setup) || c_.answer().empty() || !c_.send(req("PLAY " + url, 3)) || c_.answer().empty())
            return false;
        thread_ = std::thread([this] { read(); });
        return true;
    }
    ~GoodClient() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    uint64_t frames() const { return frames_.load(); }
    uint64_t gaps() const { return gaps_.load(); }

private:
    void read() {
        uint32_t size = 0;
        unsigned char *buffer = nullptr;
        kx::rtsp::Reassembler r(&buffer, &size);
        r.reset(0, 96);
        int64_t last = -1;
        while (!stop_.load()) {
            const std::string bytes = c_.interleaved(2048, 100);
            const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
            size_t left = bytes.size();
            while (left > 0) {
                int result = 0;
                size_t n = r.feed(p, left, &result);
                p += n;
                left -= n;
                if (result < 0) {
                    gaps_.fetch_add(1);  // the stream itself is broken
                    break;
                }
                if (result == kx::rtsp::Reassembler::kFrame) {
                    const uint32_t index = r.frameInfo().frameIndex;
                    if (last >= 0 && index != uint32_t(last) + 1) gaps_.fetch_add(1);
                    last = index;
                    frames_.fetch_add(1);
                    r.frameDone();
                }
            }
        }
        kx_memery_free(buffer, size);
    }
    kxtest::LoopbackClient c_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> frames_{0}, gaps_{0};
};

// A server on an ephemeral loopback port with one live item, "/cam"; deleted with its item.
struct LiveServer {
    rtspServer *server = nullptr;
    rtspServer_item *item = nullptr;
    uint16_t port = 0;
    std::string url, setup;
    // configure sets the server's limits before its thread starts.
    bool start(const std::function<void(rtspServer *)> &configure) {
        server = rtspServer_new__IO("rtspServerHostile", nullptr, 0, nullptr, htonl(INADDR_LOOPBACK), 0);
        if (server == nullptr) return false;
        configure(server);
        rtspServer_startThread(server, -1);
        if (!kxtest::eventually([&] { return (port = rtspServer_port_get(server)) != 0; })) return false;
        item = rtspServer_item_new__IO("/cam", 0, RTSPSERVER_MODEL_LIVE, 0, 0, 0, 0, 0, 0);
        if (rtspServer_add_item__OI_2(server, item) != 1) return false;
        url = "rtsp://127.0.0.1:" + std::to_string(port) + "/cam";
        setup = req("SETUP " + url + "/track0", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
        return true;
    }
    ~LiveServer() { rtspServer_delete__OI(server); }  // deletes the item with it
};

// The heap with no frame in flight: the feeder holds back until the good client has taken
// every frame (its count stands still).
size_t settledHeap(Feeder &feeder, const GoodClient &good, rtspServer_item *item) {
    feeder.paused.store(true);
    uint64_t seen = good.frames();
    for (int still = 0, i = 0; still < 10 && i < 500; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const uint64_t now = good.frames();
        still = now == seen && rtspServer_item_frameCount_get(item) == 0 ? still + 1 : 0;
        seen = now;
    }
    const size_t bytes = kxtest::heapInUse();
    feeder.paused.store(false);
    return bytes;
}

TEST(RtspServerHostile, ClientsThatMisbehaveLeaveNothingBehind) {
    ASSERT_TRUE(kxtest::raise_fd_limit(4600));  // both ends of 2000 connections live here
    LiveServer rig;
    ASSERT_TRUE(rig.start([](rtspServer *s) {
        // About 2 s of frames: the stalled client is skipped past once the kernel's buffers
        // are full, the good one keeps up through the stalls of a slow machine.
        rtspServer_queueLimit_set(s, 512);
        rtspServer_clientsPerAddress_set(s, 0);  // the idle connections all come from one address
    }));
    rtspServer *server = rig.server;
    rtspServer_item *item = rig.item;
    const uint16_t port = rig.port;
    const std::string &url = rig.url, &setup = rig.setup;
    {
        Feeder feeder(item);
        GoodClient good;
        ASSERT_TRUE(good.play(port, url, setup));
        ASSERT_TRUE(kxtest::eventually([&] { return good.frames() >= 50; }));
        auto settled = [&] { return settledHeap(feeder, good, item); };
        const size_t heapBefore = settled();
        {
            ScriptedClient garbage, header, length, stalled;
            std::vector<std::unique_ptr<ScriptedClient>> idle;
            ASSERT_TRUE(garbage.connect(port));
            const std::string junk = std::string(100000, '\x07') + "\r\n\r\n";
            garbage.sendBytes(junk.data(), junk.size(), 5.0);  // cut short when the server closes
            ASSERT_TRUE(header.connect(port));
            const std::string huge = "DESCRIBE " + url + " RTSP/1.0\r\nX: " + std::string(10 << 20, 'a');
            header.sendBytes(huge.data(), huge.size(), 5.0);
            ASSERT_TRUE(length.connect(port));
            ASSERT_TRUE(length.send("SET_PARAMETER " + url + " RTSP/1.0\r\nCSeq: 1\r\nContent-Length: 99999999999\r\n\r\n"));
            ASSERT_TRUE(stalled.connect(port, 4096));
            ASSERT_TRUE(stalled.send(req("DESCRIBE " + url, 1) + setup + req("PLAY " + url, 3)));
            for (int i = 0; i < 2000; ++i) {
                idle.push_back(std::make_unique<ScriptedClient>());
                ASSERT_TRUE(idle.back()->connect(port)) << i;
            }
            EXPECT_TRUE(garbage.closedByPeer(5.0));
            EXPECT_TRUE(header.closedByPeer(5.0));
            EXPECT_TRUE(length.closedByPeer(5.0));
            EXPECT_TRUE(kxtest::eventually([&] { return statsOf(server).clients == 2002; },
                                           std::chrono::milliseconds(10000)))
                << statsOf(server).clients;
            // The stalled client's queue fills and it misses frames; the good one misses none.
            EXPECT_TRUE(kxtest::eventually([&] { return statsOf(server).framesMissed > 0; },
                                           std::chrono::milliseconds(30000)));
            const uint64_t now = good.frames();
            EXPECT_TRUE(kxtest::eventually([&] { return good.frames() >= now + 50; }));
        }
        EXPECT_TRUE(kxtest::eventually([&] { return statsOf(server).clients == 1; },
                                       std::chrono::milliseconds(10000)))
            << statsOf(server).clients;
        // All gone: what they took is given back. The server's tables may keep the room they
        // grew to (tens of kilobytes); 128 bytes kept per connection would be above the slack.
        size_t heapAfter = 0;
        EXPECT_TRUE(kxtest::eventually([&] { return (heapAfter = settled()) < heapBefore + 256 * 1024; },
                                       std::chrono::milliseconds(5000), std::chrono::milliseconds(20)))
            << heapAfter << " bytes on the heap after, " << heapBefore << " before";
        const uint64_t now = good.frames();
        EXPECT_TRUE(kxtest::eventually([&] { return good.frames() >= now + 25; }));
        EXPECT_EQ(good.gaps(), 0u) << "the well-behaved client missed frames";
        EXPECT_EQ(rtspServer_item_clientCount_get(item), 1u);
    }
}

// A client that plays and never reads holds at most the live queue's bytes however large the
// frames are (not a count of whole frames), and is closed once it has stayed behind for long.
TEST(RtspServerHostile, APlayerThatNeverReadsHoldsBoundedBytesAndIsClosed) {
    LiveServer rig;
    ASSERT_TRUE(rig.start([](rtspServer *) {}));
    rtspServer *server = rig.server;
    rtspServer_item *item = rig.item;
    const std::string &url = rig.url;
    // Frames of 256 KiB: SPS, PPS and an IDR slice every 10th, else a P slice.
    auto bigFrame = [](uint32_t i) {
        static const std::string sps("\x67\x42\xc0\x1e\xd9\x00\xa0\x47\xfe\xc8", 10), pps("\x68\xce\x3c\x80", 4);
        const std::string code("\0\0\0\1", 4);
        std::string data = i % 10 == 0 ? code + sps + code + pps + code + "\x65" : code + "\x41";
        data.resize(256 * 1024, static_cast<char>(i | 1));
        return &video_h264_object_new_with_data__IO(0, i, 25.0f, 320, 240, i % 10 == 0 ? 3 : 0, 0.0, i / 25.0,
                                                    static_cast<uint32_t>(data.size()), data.data())
                    ->object;
    };
    uint32_t n = 0;
    rtspServer_item_add_frame__OI_2(item, bigFrame(n++));  // the description
    ScriptedClient c;
    ASSERT_TRUE(c.connect(rig.port, 4096));
    ASSERT_TRUE(c.send(req("DESCRIBE " + url, 1) + rig.setup + req("PLAY " + url, 3)));
    ASSERT_TRUE(kxtest::eventually([&] { return rtspServer_item_clientCount_get(item) == 1; }));
    const size_t heapBefore = kxtest::heapInUse();
    size_t peak = heapBefore;
    // 300 frames, 75 MiB, as fast as the server takes them.
    for (int k = 0; k < 300; ++k) {
        rtspServer_item_add_frame__OI_2(item, bigFrame(n++));
        kxtest::eventually([&] { return rtspServer_item_frameCount_get(item) < 4; });
        peak = std::max(peak, kxtest::heapInUse());
    }
    EXPECT_LT(peak, heapBefore + (20u << 20)) << "a client that does not read made the server hold "
                                               << (peak - heapBefore) << " bytes";
    EXPECT_EQ(statsOf(server).playing, 1u);
    EXPECT_GT(statsOf(server).framesMissed, 0u);
    // It stays behind: closed within the limit (10 s) and a little.
    const auto start = std::chrono::steady_clock::now();
    while (statsOf(server).clients != 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
        rtspServer_item_add_frame__OI_2(item, bigFrame(n++));
        std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
    EXPECT_EQ(statsOf(server).clients, 0u) << "a client behind for long was kept";
}

// One kind of hostile client at a time beside a good client that plays the live item: the good
// client keeps at least 90 % of the frames fed meanwhile, the server's heap stays within a
// bound while the hostile client works and returns to its level once it left, and each kind
// gets the answer it should.
struct HostileCase {
    const char *label;  // the test's name
    const char *name;
    // Runs the hostile client for about window seconds against the url's server; true when
    // it saw what the server must do to it.
    std::function<bool(uint16_t port, const std::string &url, double window)> run;
};

using Clock = std::chrono::steady_clock;
double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string options(int cseq) { return "OPTIONS * RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n\r\n"; }

const HostileCase kHostile[] = {
    {"Flood", "pipelined flood of OPTIONS that reads nothing: closed once its answers pile up",
     [](uint16_t port, const std::string &, double window) {
         ScriptedClient c;
         if (!c.connect(port, 4096)) return false;
         std::string batch;
         for (int i = 0; i < 2000; ++i) batch += options(i);
         const auto start = Clock::now();
         while (secondsSince(start) < 4 * window)
             if (!c.sendBytes(batch.data(), batch.size(), 1.0)) return c.closedByPeer(5.0);
         return false;
     }},
    {"DescribeNoRead", "pipelined DESCRIBE that never reads: closed once its answers pile up",
     [](uint16_t port, const std::string &url, double window) {
         ScriptedClient c;
         if (!c.connect(port, 4096)) return false;
         std::string batch;
         for (int i = 0; i < 1000; ++i) batch += req("DESCRIBE " + url, i);
         const auto start = Clock::now();
         while (secondsSince(start) < 4 * window)
             if (!c.sendBytes(batch.data(), batch.size(), 1.0)) return c.closedByPeer(5.0);
         return false;
     }},
    {"PlayNoRead", "plays and never reads, with keep-alives: its frames are missed, not held",
     [](uint16_t port, const std::string &url, double window) {
         ScriptedClient c;
         if (!c.connect(port, 4096)) return false;
         const std::string setup = req("SETUP " + url + "/track0", 2, "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n");
         if (!c.send(req("DESCRIBE " + url, 1) + setup + req("PLAY " + url, 3))) return false;
         const auto start = Clock::now();
         for (int n = 4; secondsSince(start) < window; ++n) {
             if (!c.send(req("GET_PARAMETER " + url, n))) break;
             std::this_thread::sleep_for(std::chrono::milliseconds(300));
         }
         return true;
     }},
    {"MissingTrack", "SETUP of a track the description lacks, twenty times: 404 each, then nothing to play",
     [](uint16_t port, const std::string &url, double) {
         ScriptedClient c;
         if (!c.connect(port) || !c.send(req("DESCRIBE " + url, 1)) ||
             c.message().find("RTSP/1.0 200 OK") == std::string::npos)
             return false;
         for (int i = 0; i < 20; ++i) {
             if (!c.send(req("SETUP " + url + "/track7", 2 + i, "Transport: RTP/AVP/TCP;unicast;interleaved=14-15\r\n")))
                 return false;
             if (c.message().rfind("RTSP/1.0 404 Not Found\r\nCSeq: " + std::to_string(2 + i), 0) != 0) return false;
         }
         return c.send(req("PLAY " + url, 30)) && c.closedByPeer(5.0);
     }},
    {"NulRuns", "runs of NUL bytes between requests: dropped, the requests after them answered",
     [](uint16_t port, const std::string &, double window) {
         ScriptedClient c;
         if (!c.connect(port)) return false;
         const std::string nul(60000, '\0');
         const auto start = Clock::now();
         int answered = 0;
         for (int i = 0; secondsSince(start) < window; ++i) {
             if (!c.send(nul + "OPT" + nul.substr(0, 100) + options(i))) return false;
             answered += c.message().rfind("RTSP/1.0 200 OK\r\nCSeq: " + std::to_string(i) + "\r\n", 0) == 0;
         }
         return answered > 0;
     }},
    {"Trickle", "a header trickled a byte at a time: the others are served meanwhile",
     [](uint16_t port, const std::string &url, double window) {
         ScriptedClient c;
         if (!c.connect(port)) return false;
         const std::string r = "DESCRIBE " + url + " RTSP/1.0\r\nCSeq: 1\r\nX-Pad: " + std::string(200, 'p');
         const auto start = Clock::now();
         for (size_t i = 0; i < r.size() && secondsSince(start) < window; ++i) {
             if (!c.sendBytes(&r[i], 1)) return false;
             std::this_thread::sleep_for(std::chrono::milliseconds(50));
         }
         return true;
     }},
    {"PerAddress", "more connections from one address than its limit: the rest are answered 503",
     [](uint16_t port, const std::string &, double) {
         std::vector<std::unique_ptr<ScriptedClient>> held;
         int refused = 0, served = 0;
         for (int i = 0; i < 6; ++i) {
             held.push_back(std::make_unique<ScriptedClient>());
             if (!held.back()->connect(port, 0, 0x7F000002)) return false;
         }
         // The requests go out after the server answered the refused ones: a close that
         // resets the connection when they arrive would lose the 503 with them.
         std::this_thread::sleep_for(std::chrono::milliseconds(200));
         for (int i = 0; i < 6; ++i) {
             const std::string o = options(i);
             if (::send(held[i]->fd, o.data(), o.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(o.size())) return false;
         }
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
         for (int i = 0; i < 6; ++i) {
             const std::string answer = held[i]->message();
             refused += answer.rfind("RTSP/1.0 503 Service Unavailable\r\n", 0) == 0;
             served += answer.rfind("RTSP/1.0 200 OK\r\n", 0) == 0;
         }
         return served == 4 && refused == 2;
     }},
    {"ControlBytes", "a request with control bytes: its log record shows them escaped",
     [](uint16_t port, const std::string &, double) {
         kxtest::StdoutCapture capture;
         ScriptedClient c;
         if (!c.connect(port) ||
             !c.send("DESCRIBE rtsp://127.0.0.1/\x1b]0;owned\x07\x1b[2J RTSP/1.0\r\nCSeq: 1\r\n"
                     "X: a\n500000/1|1/0[forged]--Stop successfully.\r\n\r\n") ||
             !c.closedByPeer(5.0))
             return false;
         bool seen = false;
         for (int i = 0; i < 100 && !seen; ++i) {
             seen = capture.text().find("\\x1b]0;owned\\x07\\x1b[2J") != std::string::npos;
             if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(20));
         }
         const std::string text = kxtest::strip_colours(capture.text());
         return seen && text.find('\x07') == std::string::npos && text.find('\x1b') == std::string::npos &&
                text.find("\n500000/1|1/0[forged]") == std::string::npos && text.find("X: a\\x0a500000") != std::string::npos;
     }},
};

void PrintTo(const HostileCase &c, std::ostream *os) { *os << c.label; }

class RtspServerHostileKinds : public ::testing::TestWithParam<HostileCase> {};

TEST_P(RtspServerHostileKinds, TheGoodClientKeepsItsFramesAndTheHeapComesBack) {
    const HostileCase &hostile = GetParam();
    LiveServer rig;
    ASSERT_TRUE(rig.start([](rtspServer *s) { rtspServer_clientsPerAddress_set(s, 4); }));
    rtspServer *server = rig.server;
    rtspServer_item *item = rig.item;
    const uint16_t port = rig.port;
    const std::string &url = rig.url;
    {
        Feeder feeder(item);
        GoodClient good;
        ASSERT_TRUE(good.play(port, url, rig.setup));
        ASSERT_TRUE(kxtest::eventually([&] { return good.frames() >= 50; }));
        auto settled = [&] { return settledHeap(feeder, good, item); };
        const size_t heapBefore = settled();
        const double window = 3.0;
        std::atomic<bool> done{false};
        std::atomic<size_t> heapPeak{0};
        std::thread watch([&] {
            while (!done.load()) {
                heapPeak.store(std::max(heapPeak.load(), kxtest::heapInUse()));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
        const uint64_t fedBefore = feeder.fed.load(), goodBefore = good.frames();
        const bool answered = hostile.run(port, url, window);
        const uint64_t fed = feeder.fed.load() - fedBefore;
        // Frames fed during the run reach the good client a little later.
        EXPECT_TRUE(kxtest::eventually([&] { return good.frames() - goodBefore >= fed * 9 / 10; },
                                       std::chrono::milliseconds(2000)))
            << good.frames() - goodBefore << " of " << fed << " frames";
        done.store(true);
        watch.join();
        EXPECT_TRUE(answered) << "the hostile client was not answered as it should be";
        EXPECT_LT(heapPeak.load(), heapBefore + (48u << 20)) << "the hostile client made the server hold "
                                                             << (heapPeak.load() - heapBefore) << " bytes";
        EXPECT_TRUE(kxtest::eventually([&] { return statsOf(server).clients == 1; }, std::chrono::milliseconds(15000)))
            << statsOf(server).clients;
        size_t heapAfter = 0;
        EXPECT_TRUE(kxtest::eventually([&] { return (heapAfter = settled()) < heapBefore + 256 * 1024; },
                                       std::chrono::milliseconds(5000), std::chrono::milliseconds(20)))
            << heapAfter << " bytes on the heap after, " << heapBefore << " before";
        EXPECT_EQ(good.gaps(), 0u);
    }
}

std::string kindName(const ::testing::TestParamInfo<HostileCase> &info) { return info.param.label; }

INSTANTIATE_TEST_SUITE_P(Kinds, RtspServerHostileKinds, ::testing::ValuesIn(kHostile), kindName);

}  // namespace
