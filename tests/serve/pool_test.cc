// The socket pool over real loopback connections: HTTP and standard framing on the wire,
// hostile peers hitting the length caps (only their own connection closes), outbound
// reconnects on the tick, idle close, adding before the thread starts, removal keeping the
// queued strings, one shared buffer written to many items, 2000 connections on one pool.
// KX_THREADED: also runs under ThreadSanitizer.
#include "serve/pool.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kx/objectlist.h"
#include "kx/socket.h"
#include "kx/socketpool.h"
#include "kx/string.h"
#include "kx/time.h"
#include "tests/support/fdlimit.hpp"
#include "tests/support/heap_usage.hpp"
#include "tests/support/pool_peers.hpp"
#include "tests/support/stdout_capture.hpp"
#include "tests/support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Capture = kxtest::CaptureShownOnFailure;
using kxtest::eventually;
using kxtest::peer_sees_close;
using kxtest::recv_exact;
using kxtest::send_all;
using kxtest::take;
using Listener = kxtest::PoolListener;

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

struct Pool : kxtest::TestPool {
    explicit Pool(double keepTime = 60.0, double tick = 0.05) : TestPool("pool_test", keepTime, 100, tick) {}
};

uint64_t received_total(socketPool *p) {
    uint64_t r = 0;
    socketPool_counters_get(p, nullptr, &r);
    return r;
}

TEST(SocketPool, HttpMessagesOnTheWire) {
    Capture cap;
    Listener l;
    Pool pool;
    ASSERT_EQ(socketPool_startThread(pool, -1), 1);
    int peer;
    socketPool_item *it = l.item(&peer, true, 554);
    ASSERT_EQ(socketPool_add_item__OI_2(pool, it), 1);

    // "\r\n\r\n" split across two reads: the second part goes out once the first was read.
    ASSERT_TRUE(send_all(peer, "OPTIONS * RTSP/1.0\r\n\r"));
    ASSERT_TRUE(eventually([&] { return received_total(pool) >= 21; }));
    ASSERT_TRUE(send_all(peer, "\n"));
    EXPECT_EQ(take(it, 1), std::vector<std::string>{"OPTIONS * RTSP/1.0\r\n\r\n"});

    // Two pipelined requests in one write, NUL bytes ahead of a request, a body.
    const std::string a = "A\r\nCSeq: 2\r\n\r\n", b = "B\r\nContent-Length: 0\r\n\r\n";
    const std::string c = "SET_PARAMETER * RTSP/1.0\r\nContent-Length: 4\r\n\r\nbody";
    ASSERT_TRUE(send_all(peer, a + b + "junk\0\0"s + c));
    std::vector<std::string> got = take(it, 3);
    EXPECT_EQ(got, (std::vector<std::string>{a, b, c}));

    // Replies go out in order.
    EXPECT_EQ(socketPool_item_send_buffer(it, 5, "one\r\n"), 1);
    EXPECT_EQ(socketPool_item_send_OI_2(it, kx_String_new_form_string__IO("two\r\n")), 1);
    char *heap = static_cast<char *>(malloc(5));  // exactly the bytes: nothing may be written behind them
    memcpy(heap, "three", 5);
    EXPECT_EQ(socketPool_item_send_OI_3(it, 5, heap), 1);
    EXPECT_EQ(recv_exact(peer, 15), "one\r\ntwo\r\nthree");
    socketPool_item_delete__OI(it);  // removes it from the pool first
    EXPECT_TRUE(peer_sees_close(peer));
    close(peer);
}

TEST(SocketPool, StandardFramingOnTheWire) {
    Capture cap;
    Listener l;
    Pool pool;
    ASSERT_EQ(socketPool_startThread(pool, -1), 1);
    int peer;
    socketPool_item *it = l.item(&peer, false, 7000, 1);
    ASSERT_EQ(socketPool_add_item__OI_2(pool, it), 1);
    const std::string m1 = "\x16\0\0\0\3\0\0\0abc"s, m2 = "\x02\0\0\0\0\0\0\0"s;
    ASSERT_TRUE(send_all(peer, m1 + m2));
    std::vector<std::string> got;
    ASSERT_TRUE(eventually([&] {  // all waiting messages at once, in order
        kx_ObjectList *all = socketPool_item_recv_get_all__IO(it);
        for (uint32_t i = 0; all && i < all->count; ++i) {
            auto *m = static_cast<kx_String *>(all->array[all->start + i]);
            got.emplace_back(m->buffer, m->lenth);
            kx_String_delete__OI(m);
        }
        if (all) kx_ObjectList_delete__OI(all);
        return got.size() >= 2;
    }));
    EXPECT_EQ(got, (std::vector<std::string>{m1, m2}));
    EXPECT_EQ(socketPool_item_recv_get_all__IO(it), nullptr);
    // The error message: head word with type 6, length of the text.
    EXPECT_EQ(socketPool_item_send_errorData_standard(it, 0x123, "bad %d", 7), 1);
    EXPECT_EQ(recv_exact(peer, 13), "\x26\x01\0\0\5\0\0\0bad 7"s);
    // Written strings were kept on the sent list.
    ASSERT_TRUE(eventually([&] {
        pthread_mutex_lock(&it->sentList->mutex);
        uint32_t n = it->sentList->count;
        pthread_mutex_unlock(&it->sentList->mutex);
        return n == 1;
    }));
    socketPool_item_delete__OI(it);
    close(peer);
}

// Hostile peers: each breaks one cap and loses its own connection with an error record; a
// well-behaved neighbour on the same pool keeps working.
TEST(SocketPool, HostilePeersCloseOnlyTheirOwnConnection) {
    Capture cap;
    Listener l;
    Pool pool;
    socketPool_set_recvLimits(pool, 4096, 1024, 2048);
    ASSERT_EQ(socketPool_startThread(pool, -1), 1);
    int goodPeer;
    socketPool_item *good = l.item(&goodPeer, true, 1);
    ASSERT_EQ(socketPool_add_item__OI_2(pool, good), 1);

    struct Case {
        const char *name;
        bool http;
        std::string input;
        const char *record;
    } cases[] = {
        {"header without its empty line", true, std::string(5000, 'h'), "\" has error,rv=-1,"},
        {"Content-Length above the cap", true, "P\r\nContent-Length: 1025\r\n\r\n", "\" has error,rv=-3,"},
        {"negative Content-Length", true, "P\r\nContent-Length: -5\r\n\r\n", "\" has error,rv=-2,"},
        {"overflowing Content-Length", true, "P\r\nContent-Length: 18446744073709551621\r\n\r\n",
         "\" has error,rv=-3,"},
        {"standard length above the cap", false, "\1\0\0\0\xF9\7\0\0"s, "\"failed,rv=-5."},
    };
    uint16_t label = 100;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int peer;
        socketPool_item *it = l.item(&peer, c.http, ++label);
        ASSERT_EQ(socketPool_add_item__OI_2(pool, it), 1);
        send_all(peer, c.input);  // the pool may reset the connection before all of it went out
        EXPECT_TRUE(peer_sees_close(peer));
        EXPECT_TRUE(eventually([&] { return socketPool_item_connectTime_get(it) == 0; }));
        EXPECT_NE(cap.text().find("127.0.0.1:" + std::to_string(label) + c.record), std::string::npos);
        EXPECT_EQ(socketPool_item_recv_get__IO(it), nullptr);
        socketPool_item_delete__OI(it);
        close(peer);
        // The neighbour still gets its messages.
        ASSERT_TRUE(send_all(goodPeer, "PING\r\n\r\n"));
        EXPECT_EQ(take(good, 1), std::vector<std::string>{"PING\r\n\r\n"});
    }
    socketPool_item_delete__OI(good);
    close(goodPeer);
}

TEST(SocketPool, ShortStandard2LengthClosesWithTheRecord) {
    Capture cap;
    Listener l;
    Pool pool;
    ASSERT_EQ(socketPool_startThread(pool, -1), 1);
    // An outbound standard2 item: the pool connects to the listener.
    uint32_t ip;
    uint16_t port;
    kx_Socket_addr_get_local(&ip, &port, l.fd);
    socketPool_item *it = socketPool_item_new_standard2__IO(kLoopback, port, 0);
    ASSERT_EQ(socketPool_add_item__OI_2(pool, it), 1);
    int peer = kx_Socket_unix_accept(nullptr, nullptr, l.fd, 0, 5.0);
    ASSERT_GE(peer, 0);
    const std::string ok = "\1\0\0\0\x0A\0\0\0hi"s;
    ASSERT_TRUE(send_all(peer, ok + "\1\0\0\0\7\0\0\0"s));
    EXPECT_EQ(take(it, 1), std::vector<std::string>{ok});
    EXPECT_TRUE(peer_sees_close(peer));
    EXPECT_NE(cap.text().find("Get data lenth(8/8)"), std::string::npos);
    EXPECT_NE(cap.text().find("failed,rv=-6."), std::string::npos);
    socketPool_item_delete__OI(it);
    close(peer);
}

TEST(SocketPool, OutboundItemIsRetriedOnTheTickUntilItsServerAppears) {
    Capture cap;
    uint16_t port;
    {
        Listener probe;  // a port that nobody listens on once this closes
        kx_Socket_addr_get_local(nullptr, &port, probe.fd);
    }
    Pool pool;
    ASSERT_EQ(socketPool_startThread(pool, -1), 1);
    socketPool_item *it = socketPool_item_new_standard__IO(kLoopback, port, 0);
    ASSERT_EQ(socketPool_item_send_buffer(it, 8, "\3\0\0\0\0\0\0\0"), 1);  // queued while down
    ASSERT_EQ(socketPool_add_item__OI_2(pool, it), 1);
    uint64_t t0 = kx::pool::tickCount(pool);
    ASSERT_TRUE(eventually([&] { return kx::pool::tickCount(pool) >= t0 + 3; }));
    EXPECT_LE(socketPool_item_connectTime_get(it), 0);  // not connected (an attempt may be pending)
    EXPECT_NE(cap.text().find("Connection refused"), std::string::npos);
    int l = kx_Socket_tcpIpv4_bind__IO(kLoopback, port, 0, 4);
    ASSERT_GE(l, 0);
    int peer = kx_Socket_unix_accept(nullptr, nullptr, l, 0, 10.0);
    ASSERT_GE(peer, 0);
    EXPECT_TRUE(eventually([&] { return socketPool_item_connectTime_get(it) > 0; }));
    EXPECT_EQ(recv_exact(peer, 8), "\3\0\0\0\0\0\0\0"s);  // the string queued while it was down
    socketPool_item_delete__OI(it);
    close(peer);
    close(l);
}

// Mode 3 closes at the next tick and connects again; mode 2 closes and stays closed.
TEST(SocketPool, ModesCloseAtTheTickAndReconnectOrNot) {
    Capture cap;
    Listener l;
    Pool pool;
    ASSERT_EQ(socketPool_startThread(pool, -1), 1);
    uint16_t port;
    kx_Socket_addr_get_local(nullptr, &port, l.fd);
    socketPool_item *it = socketPool_item_new_standard__IO(kLoopback, port, 0);
    ASSERT_EQ(socketPool_add_item__OI_2(pool, it), 1);
    int first = kx_Socket_unix_accept(nullptr, nullptr, l.fd, 0, 5.0);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(eventually([&] { return socketPool_item_connectTime_get(it) > 0; }));
    socketPool_item_mode_set(it, SOCKETPOOL_MODE_RECONNECT);
    EXPECT_TRUE(peer_sees_close(first));
    int second = kx_Socket_unix_accept(nullptr, nullptr, l.fd, 0, 5.0);
    ASSERT_GE(second, 0);
    ASSERT_TRUE(eventually([&] { return socketPool_item_connectTime_get(it) > 0; }));
    EXPECT_EQ(std::atomic_ref<unsigned char>(it->mode).load(), SOCKETPOOL_MODE_CONNECT);
    socketPool_item_mode_set(it, SOCKETPOOL_MODE_CLOSE);
    EXPECT_TRUE(peer_sees_close(second));
    uint64_t t0 = kx::pool::tickCount(pool);
    ASSERT_TRUE(eventually([&] { return kx::pool::tickCount(pool) >= t0 + 3; }));
    EXPECT_EQ(socketPool_item_connectTime_get(it), 0);
    EXPECT_EQ(kx_Socket_unix_accept(nullptr, nullptr, l.fd, 0, 0.01), -6);  // no third connection
    socketPool_item_delete__OI(it);
    close(first);
    close(second);
}

TEST(SocketPool, IdleConnectionClosesAndAGivenSocketIsNotReconnected) {
    Capture cap;
    Listener l;
    Pool pool(0.2);
    ASSERT_EQ(socketPool_startThread(pool, -1), 1);
    int peer;
    socketPool_item *it = l.item(&peer, true, 3);
    ASSERT_EQ(socketPool_add_item__OI_2(pool, it), 1);
    EXPECT_TRUE(peer_sees_close(peer));
    EXPECT_NE(cap.text().find("No recv or send data timeout("), std::string::npos);
    uint64_t t0 = kx::pool::tickCount(pool);
    ASSERT_TRUE(eventually([&] { return kx::pool::tickCount(pool) >= t0 + 3; }));
    EXPECT_EQ(socketPool_item_connectTime_get(it), 0);
    EXPECT_EQ(it->mode, SOCKETPOOL_MODE_GIVEN);
    socketPool_item_delete__OI(it);
    close(peer);
}

TEST(SocketPool, ItemsAddedBeforeTheThreadStartsAreServedOnceItRuns) {
    Capture cap;
    Listener l;
    Pool pool;
    int peer;
    socketPool_item *it = l.item(&peer, true, 4);
    ASSERT_EQ(socketPool_add_item__OI_2(pool, it), 1);
    EXPECT_EQ(socketPool_add_item__OI_2(pool, it), 0);  // listed once
    EXPECT_NE(cap.text().find("Add item has exist"), std::string::npos);
    ASSERT_EQ(socketPool_item_send_buffer(it, 3, "early"), 1);
    ASSERT_TRUE(send_all(peer, "X\r\n\r\n"));
    ASSERT_EQ(socketPool_startThread(pool, -1), 1);
    EXPECT_EQ(socketPool_startThread(pool, -1), 0);
    EXPECT_EQ(take(it, 1), std::vector<std::string>{"X\r\n\r\n"});
    EXPECT_EQ(recv_exact(peer, 3), "ear");
    socketPool_item_delete__OI(it);
    close(peer);
}

TEST(SocketPool, RemovedItemKeepsItsSocketAndQueuedStrings) {
    Capture cap;
    Listener l;
    Pool pool;
    ASSERT_EQ(socketPool_startThread(pool, -1), 1);
    int peer;
    socketPool_item *it = l.item(&peer, true, 5);
    ASSERT_EQ(socketPool_add_item__OI_2(pool, it), 1);
    ASSERT_EQ(socketPool_remove_item__IO_2(pool, it), 1);
    EXPECT_EQ(socketPool_remove_item__IO_2(pool, it), 0);
    kx_String *shared = kx_String_new_form_string__IO("kept");
    ASSERT_EQ(socketPool_item_send_share(it, shared), 1);
    EXPECT_EQ(kx_String_shareCount(shared), 2u);
    EXPECT_EQ(it->sendList->count, 1u);  // not in a pool: nothing takes it
    EXPECT_GT(socketPool_item_connectTime_get(it), 0);
    // Added again, the same connection carries the string.
    ASSERT_EQ(socketPool_add_item__OI_2(pool, it), 1);
    EXPECT_EQ(recv_exact(peer, 4), "kept");
    EXPECT_TRUE(eventually([&] { return kx_String_shareCount(shared) == 1; }));
    kx_String_delete__OI(shared);
    // Strings queued on a removed item are freed with it.
    ASSERT_EQ(socketPool_remove_item__IO_2(pool, it), 1);
    socketPool_item_send_buffer(it, 4, "lost");
    socketPool_item_delete__OI(it);
    close(peer);
}

// Strings sent while the item is removed and added again from another thread are neither
// lost nor doubled: the peer reads every one, in order, as one unbroken byte stream.
TEST(SocketPool, SendsRacingRemoveAndAddAreNeverLost) {
    Capture cap;
    Listener l;
    Pool pool;
    ASSERT_EQ(socketPool_startThread(pool, -1), 1);
    int peer;
    socketPool_item *it = l.item(&peer, true, 8);
    ASSERT_EQ(socketPool_add_item__OI_2(pool, it), 1);
    const int n = 20000;
    std::atomic<bool> done{false};
    std::thread sender([&] {
        for (int i = 0; i < n; ++i) {
            char text[16];
            int len = snprintf(text, sizeof text, "%07d;", i);
            socketPool_item_send_buffer(it, static_cast<uint32_t>(len), text);
        }
        done = true;
    });
    int toggles = 0;
    while (!done || toggles < 50) {
        EXPECT_EQ(socketPool_remove_item__IO_2(pool, it), 1);
        EXPECT_EQ(socketPool_add_item__OI_2(pool, it), 1);
        ++toggles;
    }
    sender.join();
    std::string stream = recv_exact(peer, 8u * n);
    ASSERT_EQ(stream.size(), 8u * n);
    for (int i = 0; i < n; ++i) {
        char text[16];
        snprintf(text, sizeof text, "%07d;", i);
        ASSERT_EQ(stream.compare(8u * i, 8, text), 0) << i;
    }
    socketPool_item_delete__OI(it);
    close(peer);
}

TEST(SocketPool, PeerResetWhileSendingClosesOnlyThatItem) {
    Capture cap;
    Listener l;
    Pool pool;
    ASSERT_EQ(socketPool_startThread(pool, -1), 1);
    int peer;
    socketPool_item *it = l.item(&peer, true, 6);
    ASSERT_EQ(socketPool_add_item__OI_2(pool, it), 1);
    struct linger lg = {1, 0};
    setsockopt(peer, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(peer);  // reset
    std::string chunk(1400, 'r');
    for (int i = 0; i < 2000 && socketPool_item_connectTime_get(it) > 0; ++i)
        socketPool_item_send_buffer(it, static_cast<uint32_t>(chunk.size()), chunk.data());
    EXPECT_TRUE(eventually([&] { return socketPool_item_connectTime_get(it) == 0; }));
    socketPool_item_delete__OI(it);
}

// n HTTP connections on one started pool (the descriptor limit raised for them), each item
// with the test's end of its connection. The peers are closed at the end; the items still
// listed go with the pool.
struct Crowd {
    const int n;
    Listener l;
    Pool pool;
    std::vector<int> peers;
    std::vector<socketPool_item *> items;
    bool started = false;
    explicit Crowd(int count) : n(count), l(count), peers(count, -1), items(count, nullptr) {
        started = kxtest::raise_fd_limit(2 * n + 256) && socketPool_startThread(pool, -1) == 1;
    }
    ~Crowd() {
        socketPool_stopThread(pool);
        for (int p : peers)
            if (p >= 0) close(p);
    }
    // Connects and adds every item (labelled 127.0.0.1:i).
    ::testing::AssertionResult connect() {
        for (int i = 0; i < n; ++i) {
            items[i] = l.item(&peers[i], true, static_cast<uint16_t>(i));
            if (peers[i] < 0 || items[i] == nullptr || items[i]->sock < 0) {
                if (items[i] != nullptr) socketPool_item_delete__OI(items[i]);
                items[i] = nullptr;
                return ::testing::AssertionFailure() << "connection " << i << " not made";
            }
            if (socketPool_add_item__OI_2(pool, items[i]) != 1)
                return ::testing::AssertionFailure() << "connection " << i << " not added";
        }
        return ::testing::AssertionSuccess();
    }
};

// 2000 connections on one pool (descriptor numbers well above 1024): every one delivers its
// request, and one shared reply reaches every peer.
TEST(SocketPool, TwoThousandConnectionsOnOnePool) {
    Capture cap;
    const int n = 2000;
    Crowd c(n);
    ASSERT_TRUE(c.started);
    ASSERT_TRUE(c.connect());
    std::vector<int> &peers = c.peers;
    std::vector<socketPool_item *> &items = c.items;
    EXPECT_GT(items[n - 1]->sock, 1024);
    for (int i = 0; i < n; ++i) ASSERT_TRUE(send_all(peers[i], "GET /" + std::to_string(i) + " RTSP/1.0\r\n\r\n"));
    for (int i = 0; i < n; ++i) {
        std::vector<std::string> got = take(items[i], 1);
        ASSERT_EQ(got.size(), 1u) << i;
        EXPECT_EQ(got[0], "GET /" + std::to_string(i) + " RTSP/1.0\r\n\r\n");
    }
    kx_String *reply = kx_String_new_form_string__IO("RTSP/1.0 200 OK\r\n\r\n");
    for (int i = 0; i < n; ++i) ASSERT_EQ(socketPool_item_send_share(items[i], reply), 1);
    for (int i = 0; i < n; ++i) ASSERT_EQ(recv_exact(peers[i], reply->lenth), "RTSP/1.0 200 OK\r\n\r\n") << i;
    EXPECT_TRUE(eventually([&] { return kx_String_shareCount(reply) == 1; }));
    kx_String_delete__OI(reply);
}

// A connection between requests holds no receive buffer and, once its answers went out and
// a tick passed without more, no send queue: what an idle client costs is its item alone.
TEST(SocketPool, IdleConnectionsGiveTheirBuffersBack) {
    Capture cap;
    const int n = 200;
    Crowd c(n);
    ASSERT_TRUE(c.started);
    const size_t before = kxtest::heapInUse();
    ASSERT_TRUE(c.connect());
    std::vector<int> &peers = c.peers;
    std::vector<socketPool_item *> &items = c.items;
    const std::string answer = "RTSP/1.0 200 OK\r\nCSeq: 1\r\n\r\n";
    for (int i = 0; i < n; ++i) ASSERT_TRUE(send_all(peers[i], "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n"));
    for (int i = 0; i < n; ++i) ASSERT_EQ(take(items[i], 1).size(), 1u) << i;
    for (int i = 0; i < n; ++i)
        ASSERT_EQ(socketPool_item_send_buffer(items[i], static_cast<uint32_t>(answer.size()), answer.data()), 1);
    for (int i = 0; i < n; ++i) ASSERT_EQ(recv_exact(peers[i], answer.size()), answer) << i;
    const uint64_t ticks = kx::pool::tickCount(c.pool);
    ASSERT_TRUE(eventually([&] { return kx::pool::tickCount(c.pool) >= ticks + 3; }));
    const size_t after = kxtest::heapInUse();
    // The item with its lists, their arrays and its framer comes to about 1 KiB; a receive
    // buffer and a send queue kept would add some 1.2 KiB more.
    const size_t perItem = (after > before ? after - before : 0) / n;
    EXPECT_LT(perItem, 1400u) << "idle connections kept their buffers";
}

// A thread's send batch wakes the pool once when it ends: strings queued to many items inside
// it all go out (a lost wake would leave them waiting for the pool's 4 s idle wait), also from
// a batch nested in another, which leaves the waking to the outer one.
TEST(SocketPool, SendBatchWakesThePoolWhenItEnds) {
    Capture cap;
    Listener l;
    Pool pool(60.0, 30.0);  // no tick writes them either
    ASSERT_EQ(socketPool_startThread(pool, -1), 1);
    const int n = 8;
    int peers[n];
    socketPool_item *items[n];
    for (int i = 0; i < n; ++i) {
        items[i] = l.item(&peers[i], true, static_cast<uint16_t>(i));
        ASSERT_EQ(socketPool_add_item__OI_2(pool, items[i]), 1);
    }
    for (int round = 0; round < 3; ++round) {
        const double queuedAt = kx_time_uptime_get();
        {
            kx::pool::SendBatch outer;
            kx::pool::SendBatch inner;
            for (int i = 0; i < n; ++i) ASSERT_EQ(socketPool_item_send_buffer(items[i], 4, "abcd"), 1);
        }
        for (int i = 0; i < n; ++i) ASSERT_EQ(recv_exact(peers[i], 4), "abcd") << "round " << round << " item " << i;
        EXPECT_LT(kx_time_uptime_get() - queuedAt, 3.0) << "the strings waited for an idle wait, not a wake";
    }
    for (int i = 0; i < n; ++i) {
        socketPool_item_delete__OI(items[i]);
        close(peers[i]);
    }
}

// With a write delay, strings queued to an idle item go out no sooner than the delay after
// the first, together with those queued meanwhile, in order; an item removed while its write
// waits is not written.
TEST(SocketPool, WriteDelayGathersStringsQueuedMeanwhile) {
    Capture cap;
    Listener l;
    Pool pool;
    kx::pool::setWriteDelay(pool, 0.3);
    ASSERT_EQ(socketPool_startThread(pool, -1), 1);
    // In its loop: strings queued before the thread runs go at its first writable edge.
    ASSERT_TRUE(eventually([&] { return kx::pool::tickCount(pool) > 0; }));
    int peer, other;
    socketPool_item *it = l.item(&peer, true, 1);
    socketPool_item *gone = l.item(&other, true, 2);
    ASSERT_EQ(socketPool_add_item__OI_2(pool, it), 1);
    ASSERT_EQ(socketPool_add_item__OI_2(pool, gone), 1);
    const double queuedAt = kx_time_uptime_get();
    ASSERT_EQ(socketPool_item_send_buffer(it, 3, "one"), 1);
    ASSERT_EQ(socketPool_item_send_buffer(gone, 4, "lost"), 1);
    ASSERT_EQ(socketPool_item_send_buffer(it, 3, "two"), 1);
    ASSERT_EQ(socketPool_remove_item__IO_2(pool, gone), 1);
    EXPECT_EQ(recv_exact(peer, 6), "onetwo");
    EXPECT_GE(kx_time_uptime_get() - queuedAt, 0.3);
    char c;
    EXPECT_EQ(kx_Socket_recv_by_sock(other, &c, 1, 0.5), -3) << "a removed item was written";  // -3: nothing came
    // Back to no delay: written at once again.
    kx::pool::setWriteDelay(pool, 0.0);
    ASSERT_EQ(socketPool_item_send_buffer(it, 5, "three"), 1);
    EXPECT_EQ(recv_exact(peer, 5), "three");
    socketPool_item_delete__OI(it);
    socketPool_item_delete__OI(gone);
    close(peer);
    close(other);
}

// The owner hears of its connections through its mailbox, each event naming the item: the
// messages are listed by the time it hears of them, a close is told, and a send queue that
// reached its drain mark is told when it is back at half, so the owner waits instead of
// polling.
struct Owner {
    std::atomic<int> wakes{0};
    kx::Mailbox box{[](void *o) { static_cast<Owner *>(o)->wakes.fetch_add(1); }, this};
    std::vector<kx::Event> seen;
    // Takes events until one of kind about it came.
    bool heard(socketPool_item *it, uint32_t kind) {
        return eventually([&] {
            box.take(seen);
            for (const kx::Event &e : seen)
                if (e.source == it && e.kind == kind) return true;
            return false;
        });
    }
};

TEST(SocketPool, OwnerHearsMessagesClosesAndDrains) {
    Capture cap;
    Listener l;
    Pool pool(60.0, 30.0);
    Owner owner;
    kx::pool::setOwner(pool, &owner.box);
    ASSERT_EQ(socketPool_startThread(pool, -1), 1);
    int peer;
    socketPool_item *it = l.item(&peer, true, 1);
    ASSERT_EQ(socketPool_add_item__OI_2(pool, it), 1);
    ASSERT_TRUE(send_all(peer, "OPTIONS * RTSP/1.0\r\n\r\n"));
    ASSERT_TRUE(owner.heard(it, kx::pool::kMessages)) << "no event for a delivered message";
    kx_String *m = socketPool_item_recv_get__IO(it);
    ASSERT_NE(m, nullptr) << "the owner heard before the message was listed";
    kx_String_delete__OI(m);
    EXPECT_GE(owner.wakes.load(), 1);

    // A queue that reached its mark: the peer reads it away, the owner hears of the drain.
    kx::pool::setDrainMark(it, 64 * 1024, 0);
    const std::string block(8 << 20, 'x');  // more than the socket buffers hold
    ASSERT_EQ(socketPool_item_send_buffer(it, static_cast<uint32_t>(block.size()), block.data()), 1);
    EXPECT_GT(kx::pool::backlog(it).bytes, 0u);
    EXPECT_EQ(recv_exact(peer, block.size()), block);
    ASSERT_TRUE(owner.heard(it, kx::pool::kDrained)) << "no event for a drained queue";
    ASSERT_TRUE(eventually([&] { return kx::pool::backlog(it).bytes == 0; }));
    EXPECT_EQ(kx::pool::backlog(it).strings, 0u);

    owner.seen.clear();
    close(peer);
    ASSERT_TRUE(owner.heard(it, kx::pool::kClosed)) << "no event for a closed item";
    EXPECT_LE(socketPool_item_connectTime_get(it), 0.0);
    socketPool_stopThread(pool);
    socketPool_item_delete__OI(it);
}

// The backlog tells how long the oldest queued string has waited: a peer that does not read
// makes it grow, and it is measured from the string's own queueing.
TEST(SocketPool, BacklogAgesWhileThePeerDoesNotRead) {
    Capture cap;
    Listener l;
    Pool pool;
    ASSERT_EQ(socketPool_startThread(pool, -1), 1);
    int peer;
    socketPool_item *it = l.item(&peer, true, 1);
    ASSERT_EQ(socketPool_add_item__OI_2(pool, it), 1);
    const std::string block(1 << 20, 'y');
    for (int i = 0; i < 16; ++i)
        ASSERT_EQ(socketPool_item_send_buffer(it, static_cast<uint32_t>(block.size()), block.data()), 1);
    ASSERT_TRUE(eventually([&] { return kx::pool::backlog(it).oldest > 0.3; }));
    const kx::pool::Backlog b = kx::pool::backlog(it);
    EXPECT_GT(b.bytes, 4u << 20) << "the socket buffers cannot hold 16 MiB";
    EXPECT_LE(b.bytes, 16u << 20);
    EXPECT_LE(b.strings, 16u);
    socketPool_item_delete__OI(it);
    close(peer);
}

// An owner that leaves its messages untaken stops the reading of that connection (its bytes
// wait in the socket, not in memory); taking them reads on, and nothing is lost or reordered.
TEST(SocketPool, ReadingPausesWhileMessagesWaitAndResumesOnTake) {
    Capture cap;
    Listener l;
    socketPool *pool = socketPool_new__IO("pool_test", nullptr, 0, nullptr, 60.0, 4, 1.0);
    kx::pool::setTickPeriod(pool, 0.05);  // ticks mark the passes the check below waits for
    ASSERT_EQ(socketPool_startThread(pool, -1), 1);
    int peer;
    socketPool_item *it = l.item(&peer, true, 1);
    ASSERT_EQ(socketPool_add_item__OI_2(pool, it), 1);
    std::string all;
    for (int i = 0; i < 40; ++i) all += "OPTIONS * RTSP/1.0\r\nCSeq: " + std::to_string(i) + "\r\n\r\n";
    ASSERT_TRUE(send_all(peer, all));
    ASSERT_TRUE(eventually([&] { return kx::pool::counters(pool).readPauses > 0; }));
    // What one read completed is listed whole; then the reading stops.
    const uint32_t listed = kxtest::listed(it);
    ASSERT_TRUE(kxtest::ticks_pass(pool, 3));  // a pool that read on would list more meanwhile
    EXPECT_EQ(kxtest::listed(it), listed) << "the pool read on while the owner left its messages";
    EXPECT_LT(listed, 40u);
    std::vector<std::string> got = take(it, 40);
    ASSERT_EQ(got.size(), 40u);
    for (int i = 0; i < 40; ++i) EXPECT_NE(got[i].find("CSeq: " + std::to_string(i) + "\r\n"), std::string::npos) << i;
    socketPool_item_delete__OI(it);
    socketPool_delete__OI(pool);
    close(peer);
}

// One message may not take longer than the deadline from its first byte: a peer that trickles
// a header a byte at a time, never idle for long, is closed; whole messages sent slowly one
// after the other are not.
TEST(SocketPool, MessageDeadlineClosesATrickle) {
    Capture cap;
    Listener l;
    Pool pool(60.0, 0.05);
    kx::pool::setMessageDeadline(pool, 0.5);
    ASSERT_EQ(socketPool_startThread(pool, -1), 1);
    int slow, steady;
    socketPool_item *trickle = l.item(&slow, true, 1);
    socketPool_item *whole = l.item(&steady, true, 2);
    ASSERT_EQ(socketPool_add_item__OI_2(pool, trickle), 1);
    ASSERT_EQ(socketPool_add_item__OI_2(pool, whole), 1);
    const std::string header = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n";
    bool closed = false;
    size_t sent = 0;
    for (size_t i = 0; i < header.size() && !closed; ++i) {
        send(slow, &header[i], 1, MSG_NOSIGNAL);
        sent += send_all(steady, "OPTIONS * RTSP/1.0\r\n\r\n") ? 1 : 0;
        std::this_thread::sleep_for(60ms);
        closed = socketPool_item_connectTime_get(trickle) <= 0.0;
    }
    EXPECT_TRUE(closed) << "the trickled header outlived its deadline";
    EXPECT_GT(socketPool_item_connectTime_get(whole), 0.0) << "whole messages were cut off";
    EXPECT_GE(kx::pool::counters(pool).deadlineCloses, 1u);
    EXPECT_EQ(take(whole, sent).size(), sent);
    socketPool_item_delete__OI(trickle);
    socketPool_item_delete__OI(whole);
    close(slow);
    close(steady);
}

}  // namespace
