// TLS inside the socket pool's connections, over real loopback sockets: clients made from
// the TLS engine's sessions send framed requests and read the queued answers decrypted (many
// small strings gathered into full records, one large string, both ways past the read
// budget), strings queued before the handshake wait for it, a reader that stops holds only a
// bounded ciphertext, a silent client is closed at the handshake deadline while another
// keeps talking, garbage and refused handshakes fail only their own item, a paused owner
// stops the reading and resumes it in order, close_notify ends a connection from either
// side, and plain items of the same pool go on as before. Certificates are made with the
// openssl tool.
// KX_THREADED: also runs under ThreadSanitizer.
#include "serve/pool.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kx/objectlist.h"
#include "kx/socket.h"
#include "kx/socketpool.h"
#include "kx/string.h"
#include "sys/tls.hpp"
#include "tests/support/heap_usage.hpp"
#include "tests/support/pool_peers.hpp"
#include "tests/support/stdout_capture.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Capture = kxtest::CaptureShownOnFailure;
using kx::tls::Context;
using kx::tls::Session;
using kx::tls::State;
using kxtest::eventually;
using kxtest::listed;
using kxtest::peer_sees_close;
using kxtest::recv_exact;
using kxtest::send_all;
using kxtest::take;
using Listener = kxtest::PoolListener;

const uint32_t kLoopback = htonl(INADDR_LOOPBACK);

struct Pool : kxtest::TestPool {
    explicit Pool(uint32_t received = 100000, double tick = 0.05) : TestPool("pool_tls_test", 60.0, received, tick) {}
};

// The owner's mailbox: events naming the item. It outlives the pool's thread (declared
// before the pool).
struct Owner {
    kx::Mailbox box{[](void *) {}, nullptr};
    std::vector<kx::Event> seen;
    bool heard(socketPool_item *it, uint32_t kind) {
        return eventually([&] {
            box.take(seen);
            for (const kx::Event &e : seen)
                if (e.source == it && e.kind == kind) return true;
            return false;
        });
    }
};

// Counts the TLS records in a byte stream read off the wire.
struct RecordCounter {
    size_t records = 0;
    size_t body = 0;  // bytes left of the record being read
    unsigned char head[5];
    size_t headGot = 0;
    void feed(const char *p, size_t n) {
        while (n > 0) {
            if (body > 0) {
                size_t k = std::min(body, n);
                body -= k;
                p += k;
                n -= k;
                continue;
            }
            head[headGot++] = static_cast<unsigned char>(*p++);
            --n;
            if (headGot == 5) {
                ++records;
                body = static_cast<size_t>(head[3]) << 8 | head[4];
                headGot = 0;
            }
        }
    }
};

// A TLS client on the test's end of a connection, pumped by the test's thread over a
// non-blocking socket: the session's output goes to the socket, what arrives is fed to the
// session and its plaintext collected.
class TlsClient {
public:
    TlsClient(Context &context, int fd) : fd_(fd), session_(context, "127.0.0.1") {
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
    ~TlsClient() {
        if (fd_ >= 0) close(fd_);
    }

    Session &session() { return session_; }
    std::string &got() { return got_; }
    RecordCounter &records() { return records_; }
    bool ended() const { return ended_; }  // the pool's end closed

    // One round: writes what it can, waits up to ms for input and reads it.
    void step(int ms) {
        wire_ += session_.takeOutput();
        if (!wire_.empty()) {
            ssize_t w = ::send(fd_, wire_.data(), wire_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w > 0) wire_.erase(0, static_cast<size_t>(w));
        }
        pollfd p = {fd_, static_cast<short>(POLLIN | (wire_.empty() ? 0 : POLLOUT)), 0};
        if (ended_ || poll(&p, 1, ms) <= 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) return;
        char buf[65536];
        ssize_t n = recv(fd_, buf, std::min(sizeof buf, session_.inputRoom()), MSG_DONTWAIT);
        if (n > 0) {
            records_.feed(buf, static_cast<size_t>(n));
            session_.feed(buf, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            ended_ = true;
        }
        got_ += session_.readAll();
    }
    bool pumpUntil(const std::function<bool()> &cond, std::chrono::seconds limit = 10s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!cond()) {
            if (std::chrono::steady_clock::now() > end) return false;
            step(5);
        }
        return true;
    }
    // Until the session is open and its last handshake record went out.
    bool handshake() {
        pumpUntil([&] { return session_.state() != State::handshaking || ended_; });
        return session_.state() == State::open && send("");
    }
    // Sends plain through the session a part at a time, until the socket took all of it.
    bool send(const std::string &plain) {
        for (size_t at = 0; at < plain.size();) {
            const size_t n = std::min<size_t>(256 * 1024, plain.size() - at);
            if (!pumpUntil([&] { return session_.write(plain.data() + at, n) || ended_; }) || ended_) return false;
            at += n;
        }
        return pumpUntil([&] { return (wire_.empty() && session_.pendingOutput() == 0) || ended_; }) && !ended_;
    }
    bool receive(size_t n) { return pumpUntil([&] { return got_.size() >= n || ended_; }) && got_.size() >= n; }

private:
    int fd_;
    Session session_;
    std::string wire_;  // ciphertext the socket has not taken yet
    std::string got_;
    RecordCounter records_;
    bool ended_ = false;
};

std::string request(int i) { return "OPTIONS * RTSP/1.0\r\nCSeq: " + std::to_string(i) + "\r\n\r\n"; }

uint64_t received_total(socketPool *p) {
    uint64_t r = 0;
    socketPool_counters_get(p, nullptr, &r);
    return r;
}

class PoolTls : public ::testing::Test {
protected:
    static std::unique_ptr<kxtest::TestCa> ca;
    static void SetUpTestSuite() { ca = std::make_unique<kxtest::TestCa>(); }
    static void TearDownTestSuite() { ca.reset(); }

    void SetUp() override {
        if (!ca->problem().empty()) GTEST_SKIP() << ca->problem();
        std::string error;
        server = Context::server(ca->certFile(), ca->keyFile(), &error);
        ASSERT_TRUE(server) << error;
        client = Context::client(ca->caFile(), false, &error);
        ASSERT_TRUE(client) << error;
    }
    void TearDown() override { EXPECT_EQ(ERR_peek_error(), 0u) << "errors left on the thread's queue"; }

    // A given item over a fresh connection (HTTP or standard framing, labelled with label),
    // made TLS when tls; *peer is the test's end.
    socketPool_item *item(Listener &l, int *peer, uint16_t label, bool tls = true, bool http = true,
                          unsigned char withSentList = 0) {
        int s = l.connect_pair(peer);
        socketPool_item *it = http ? socketPool_item_new_http_bySock__OI__OI(s, kLoopback, label, withSentList)
                                   : socketPool_item_new_standard_bySock__IO__OI(s, kLoopback, label, withSentList);
        if (it != nullptr && tls) {
            EXPECT_TRUE(kx::pool::useTls(it, server));
        }
        return it;
    }

    std::shared_ptr<Context> server;
    std::unique_ptr<Context> client;
};
std::unique_ptr<kxtest::TestCa> PoolTls::ca;

TEST_F(PoolTls, UseTlsTakesOnlyGivenItemsOutsideAPool) {
    Capture cap;
    Listener l;
    Pool pool;
    int peers[3];
    socketPool_item *http = item(l, &peers[0], 1, false);
    socketPool_item *standard = item(l, &peers[1], 2, false, false);
    socketPool_item *listed = item(l, &peers[2], 3, false);
    socketPool_item *outbound = socketPool_item_new_standard__IO(kLoopback, 9, 0);
    ASSERT_EQ(socketPool_add_item__OI_2(pool, listed), 1);
    std::string error;
    std::shared_ptr<Context> clientSide = Context::client(ca->caFile(), false, &error);
    struct Case {
        const char *name;
        socketPool_item *it;
        std::shared_ptr<Context> context;
        bool taken;
    } cases[] = {
        {"no item", nullptr, server, false},
        {"no context", http, nullptr, false},
        {"a client's context", http, clientSide, false},
        {"outbound item", outbound, server, false},
        {"item in a pool", listed, server, false},
        {"HTTP item", http, server, true},
        {"HTTP item again", http, server, false},
        {"standard item", standard, server, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kx::pool::useTls(c.it, c.context), c.taken);
    }
    EXPECT_EQ(kx::pool::tlsVersion(http), "") << "no handshake yet";
    EXPECT_EQ(kx::pool::tlsVersion(listed), "");
    EXPECT_EQ(kx::pool::tlsVersion(nullptr), "");
    for (socketPool_item *it : {http, standard, listed, outbound}) socketPool_item_delete__OI(it);
    for (int p : peers) close(p);
}

// Requests arrive as framed messages and answers decrypted, many small ones and one over
// 1 MiB each way; small strings go out gathered into full records; a plain item beside it
// works as before.
TEST_F(PoolTls, MessagesBothWaysPastTheReadBudget) {
    Capture cap;
    Listener l;
    Owner owner;
    Pool pool;
    kx::pool::setOwner(pool, &owner.box);
    ASSERT_EQ(socketPool_startThread(pool, -1), 1);
    int peer, plainPeer;
    socketPool_item *it = item(l, &peer, 1, true, true, 1);
    socketPool_item *plain = item(l, &plainPeer, 2, false);
    ASSERT_EQ(socketPool_add_item__OI_2(pool, it), 1);
    ASSERT_EQ(socketPool_add_item__OI_2(pool, plain), 1);
    TlsClient c(*client, peer);
    ASSERT_TRUE(c.handshake()) << c.session().error();

    std::vector<std::string> sent;
    for (int i = 0; i < 300; ++i) {
        sent.push_back(request(i));
        ASSERT_TRUE(c.session().write(sent.back().data(), sent.back().size()));  // a record each
    }
    std::string body(1536 * 1024, '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 131 + i / 4093);
    sent.push_back("SET_PARAMETER * RTSP/1.0\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    sent.push_back(request(300));
    ASSERT_TRUE(c.send(sent[300] + sent[301]));
    ASSERT_TRUE(owner.heard(it, kx::pool::kMessages));
    EXPECT_TRUE(take(it, sent.size()) == sent) << "requests lost, changed or reordered";

    // The plain neighbour.
    ASSERT_TRUE(send_all(plainPeer, request(7)));
    EXPECT_EQ(take(plain, 1), std::vector<std::string>{request(7)});
    ASSERT_EQ(socketPool_item_send_buffer(plain, 5, "plain"), 1);
    EXPECT_EQ(recv_exact(plainPeer, 5), "plain");

    // 2000 strings of 1400 bytes, one of 3 MiB and a last small one, queued at once.
    c.records() = RecordCounter();
    c.got().clear();
    std::string expected;
    kx_ObjectList *list = kx_ObjectList_new__IO(4);
    for (int i = 0; i < 2000; ++i) {
        std::string s(1400, static_cast<char>('a' + i % 26));
        snprintf(s.data(), 16, "%06d", i);
        expected += s;
        kx_ObjectList_insert_tail(list, kx_String_new_form_stringBuffer__IO(s.data(), static_cast<uint32_t>(s.size())));
    }
    std::string large(3 << 20, '\0');
    for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 + i / 65521);
    expected += large + "end";
    kx_ObjectList_insert_tail(list, kx_String_new_form_stringBuffer__IO(large.data(), static_cast<uint32_t>(large.size())));
    kx_ObjectList_insert_tail(list, kx_String_new_form_string__IO("end"));
    ASSERT_EQ(socketPool_item_send_list__IO_2data(it, list), 1);
    kx_ObjectList_delete__OI(list);
    ASSERT_TRUE(c.receive(expected.size())) << c.got().size() << " of " << expected.size();
    EXPECT_TRUE(c.got() == expected) << "answers changed or reordered";
    const size_t fullRecords = expected.size() / 16384;
    EXPECT_GE(c.records().records, fullRecords);
    EXPECT_LE(c.records().records, fullRecords + 2) << "small strings were not gathered into records";

    // Every string counts as sent once in the session.
    ASSERT_TRUE(eventually([&] {
        pthread_mutex_lock(&it->sentList->mutex);
        const uint32_t n = it->sentList->count;
        pthread_mutex_unlock(&it->sentList->mutex);
        return n == 2002;
    }));
    EXPECT_EQ(kx::pool::backlog(it).bytes, 0u);
    EXPECT_EQ(kx::pool::backlog(it).strings, 0u);
    EXPECT_EQ(kx::pool::counters(pool).tlsFailures, 0u);

    ASSERT_EQ(socketPool_remove_item__IO_2(pool, it), 1);  // its fields are the test's now
    EXPECT_EQ(kx::pool::tlsVersion(it), "TLSv1.3");
    EXPECT_EQ(kx::pool::tlsVersion(plain), "");
    // The written bytes are the ciphertext: each record adds 22 bytes to its plaintext.
    EXPECT_GE(it->sentBytes, expected.size() + 22 * fullRecords);
    socketPool_stopThread(pool);
    socketPool_item_delete__OI(it);
    close(plainPeer);
}

// A client that stops reading: the pool encrypts only a bounded run ahead of what the socket
// took, so the connection holds little besides the queued string itself.
TEST_F(PoolTls, ASlowReaderHoldsOnlyABoundedCiphertext) {
    Capture cap;
    Listener l;
    Pool pool;
    ASSERT_EQ(socketPool_startThread(pool, -1), 1);
    int peer;
    socketPool_item *it = item(l, &peer, 1);
    ASSERT_EQ(socketPool_add_item__OI_2(pool, it), 1);
    TlsClient c(*client, peer);
    ASSERT_TRUE(c.handshake()) << c.session().error();
    ASSERT_TRUE(c.send(request(1)));  // the pool's end of the handshake completed too
    ASSERT_EQ(take(it, 1).size(), 1u);
    const uint32_t size = 32u << 20;  // more than the socket buffers take
    char *block = static_cast<char *>(malloc(size));
    ASSERT_NE(block, nullptr);
    memset(block, 'z', size);
    const size_t before = kxtest::heapInUse();
    ASSERT_EQ(socketPool_item_send_OI_3(it, size, block), 1);
    uint64_t last = UINT64_MAX;
    ASSERT_TRUE(eventually(  // until the socket took no more: the backlog stopped moving
        [&] {
            const uint64_t now = kx::pool::backlog(it).bytes;
            const bool still = now == last && now > 0 && now < size;
            last = now;
            return still;
        },
        10000ms, 50ms));
    const size_t after = kxtest::heapInUse();
    EXPECT_LT(after > before ? after - before : 0, 512u * 1024) << "ciphertext piled up for a peer that reads no more";
    socketPool_stopThread(pool);
    socketPool_item_delete__OI(it);
}

// Strings queued before the handshake completed go out behind it, as soon as it completed:
// under a write delay no writable edge writes them, the handshake's end must.
TEST_F(PoolTls, StringsQueuedBeforeTheHandshakeWaitForIt) {
    Capture cap;
    Listener l;
    Pool pool(100000, 30.0);
    kx::pool::setWriteDelay(pool, 1.0);
    ASSERT_EQ(socketPool_startThread(pool, -1), 1);
    // In its loop: an item added before would be written at its first writable edge.
    ASSERT_TRUE(eventually([&] { return kx::pool::tickCount(pool) > 0; }));
    int peer;
    socketPool_item *it = item(l, &peer, 1);
    ASSERT_EQ(socketPool_item_send_buffer(it, 5, "early"), 1);
    ASSERT_EQ(socketPool_add_item__OI_2(pool, it), 1);
    TlsClient c(*client, peer);
    ASSERT_TRUE(c.handshake()) << c.session().error();
    ASSERT_TRUE(c.receive(5));
    EXPECT_EQ(c.got(), "early");
    socketPool_stopThread(pool);
    socketPool_item_delete__OI(it);
}

// A client that never sends a byte is closed at the handshake deadline, with its record;
// another TLS client and a plain one keep exchanging messages meanwhile.
TEST_F(PoolTls, SilentClientIsClosedAtTheHandshakeDeadline) {
    Capture cap;
    Listener l;
    Owner owner;
    Pool pool(100000, 0.05);
    kx::pool::setHandshakeDeadline(pool, 0.5);
    kx::pool::setOwner(pool, &owner.box);
    ASSERT_EQ(socketPool_startThread(pool, -1), 1);
    int talkerPeer, plainPeer, silentPeer;
    socketPool_item *talker = item(l, &talkerPeer, 1);
    socketPool_item *plain = item(l, &plainPeer, 2, false);
    socketPool_item *silent = item(l, &silentPeer, 3);
    for (socketPool_item *it : {talker, plain, silent}) ASSERT_EQ(socketPool_add_item__OI_2(pool, it), 1);
    TlsClient c(*client, talkerPeer);
    ASSERT_TRUE(c.handshake()) << c.session().error();

    int exchanges = 0;
    auto exchange = [&] {
        const std::string ask = request(exchanges), answer = "pong " + std::to_string(exchanges);
        if (!c.send(ask) || take(talker, 1) != std::vector<std::string>{ask}) return false;
        socketPool_item_send_buffer(talker, static_cast<uint32_t>(answer.size()), answer.data());
        c.got().clear();
        if (!c.receive(answer.size()) || c.got() != answer) return false;
        if (!send_all(plainPeer, ask) || take(plain, 1) != std::vector<std::string>{ask}) return false;
        ++exchanges;
        return true;
    };
    ASSERT_TRUE(eventually([&] {
        EXPECT_TRUE(exchange());
        return socketPool_item_connectTime_get(silent) == 0 || HasFailure();
    }, 10000ms));
    ASSERT_FALSE(HasFailure());
    EXPECT_TRUE(owner.heard(silent, kx::pool::kClosed));
    EXPECT_TRUE(peer_sees_close(silentPeer));
    EXPECT_TRUE(exchange()) << "the talking client was cut off too";
    EXPECT_GT(exchanges, 1);
    EXPECT_GT(socketPool_item_connectTime_get(talker), 0.0);
    EXPECT_GT(socketPool_item_connectTime_get(plain), 0.0);
    const kx::pool::Counters n = kx::pool::counters(pool);
    EXPECT_EQ(n.handshakeTimeouts, 1u);
    EXPECT_EQ(n.tlsFailures, 0u);
    EXPECT_NE(cap.text().find("TLS handshake with the sock(="), std::string::npos);
    EXPECT_NE(cap.text().find("127.0.0.1:3\" took too long("), std::string::npos);
    socketPool_stopThread(pool);
    for (socketPool_item *it : {talker, plain, silent}) socketPool_item_delete__OI(it);
    close(plainPeer);
    close(silentPeer);
}

// Garbage instead of a ClientHello, and a client that refuses the certificate, fail their
// own item with a record naming the peer (never its bytes) and count as TLS failures; a
// plain neighbour keeps working. A request breaking the framing inside a sound session
// closes with the framing's record, which shows no decrypted bytes either.
TEST_F(PoolTls, FailedSessionsCloseOnlyTheirOwnItem) {
    Capture cap;
    Listener l;
    Pool pool;
    ASSERT_EQ(socketPool_startThread(pool, -1), 1);
    int plainPeer;
    socketPool_item *plain = item(l, &plainPeer, 1, false);
    ASSERT_EQ(socketPool_add_item__OI_2(pool, plain), 1);
    std::string error;
    std::unique_ptr<Context> distrusting = Context::client(ca->otherCaFile(), false, &error);
    ASSERT_TRUE(distrusting) << error;

    struct Case {
        const char *name;
        std::string bytes;  // "" for the distrusting client
    } cases[] = {
        {"plain HTTP", "GET /secret-token HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"a ClientHello of one byte", "\x16\x03\x01\x00\x05\x01\x00\x00\x01\x00"s},
        {"data before any handshake", "\x17\x03\x03\x00\x10"s + std::string(16, '\0')},
        {"a client refusing the certificate", ""},
    };
    uint16_t label = 100;
    uint64_t failures = 0;
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        int peer;
        socketPool_item *it = item(l, &peer, ++label);
        ASSERT_EQ(socketPool_add_item__OI_2(pool, it), 1);
        if (k.bytes.empty()) {
            TlsClient c(*distrusting, peer);
            EXPECT_FALSE(c.handshake());
            c.pumpUntil([&] { return c.ended(); });  // its alert goes out
            peer = -1;
        } else {
            send_all(peer, k.bytes);  // the pool may reset the connection before all of it went out
            EXPECT_TRUE(peer_sees_close(peer));
        }
        EXPECT_TRUE(eventually([&] { return socketPool_item_connectTime_get(it) == 0; }));
        EXPECT_EQ(kx::pool::counters(pool).tlsFailures, ++failures);
        EXPECT_NE(cap.text().find("127.0.0.1:" + std::to_string(label) + "\" failed:\""), std::string::npos);
        EXPECT_EQ(socketPool_item_recv_get__IO(it), nullptr);
        socketPool_item_delete__OI(it);
        if (peer >= 0) close(peer);
        ASSERT_TRUE(send_all(plainPeer, request(label)));
        EXPECT_EQ(take(plain, 1), std::vector<std::string>{request(label)});
    }
    EXPECT_NE(cap.text().find("TLS with the sock(="), std::string::npos);

    // A sound session carrying a request that breaks the framing: the framing's record,
    // without the decrypted bytes, and no TLS failure.
    int peer;
    socketPool_item *it = item(l, &peer, ++label);
    ASSERT_EQ(socketPool_add_item__OI_2(pool, it), 1);
    {
        TlsClient c(*client, peer);
        ASSERT_TRUE(c.handshake()) << c.session().error();
        const std::string bad = "P secret-token\r\nContent-Length: -5\r\n\r\n";
        ASSERT_TRUE(c.session().write(bad.data(), bad.size()));
        EXPECT_TRUE(c.pumpUntil([&] { return c.ended(); }));  // sends it, then sees the close
    }
    EXPECT_TRUE(eventually([&] { return socketPool_item_connectTime_get(it) == 0; }));
    EXPECT_NE(cap.text().find("127.0.0.1:" + std::to_string(label) + "\" has error,rv=-2,"), std::string::npos);
    EXPECT_EQ(kx::pool::counters(pool).tlsFailures, failures);
    socketPool_item_delete__OI(it);
    EXPECT_EQ(cap.text().find("secret-token"), std::string::npos) << "the peer's bytes went to the log";
    socketPool_stopThread(pool);
    socketPool_item_delete__OI(plain);
    close(plainPeer);
}

// An owner that leaves its messages untaken stops the reading: decrypted requests wait in the
// session and later ones in the socket, nothing more is read; taking them reads on (also the
// plaintext that no new socket edge announces), and nothing is lost or reordered.
TEST_F(PoolTls, PausedOwnerStopsTheReadingAndResumesInOrder) {
    Capture cap;
    Listener l;
    Owner owner;
    Pool pool(4);
    kx::pool::setOwner(pool, &owner.box);
    ASSERT_EQ(socketPool_startThread(pool, -1), 1);
    int peer;
    socketPool_item *it = item(l, &peer, 1);
    ASSERT_EQ(socketPool_add_item__OI_2(pool, it), 1);
    TlsClient c(*client, peer);
    ASSERT_TRUE(c.handshake()) << c.session().error();
    std::string first, second;
    for (int i = 0; i < 400; ++i) first += request(i);
    for (int i = 400; i < 1000; ++i) second += request(i);
    ASSERT_TRUE(c.send(first));
    ASSERT_TRUE(eventually([&] { return kx::pool::counters(pool).readPauses > 0; }));
    ASSERT_TRUE(owner.heard(it, kx::pool::kMessages));
    const uint32_t listedAtPause = listed(it);
    ASSERT_TRUE(c.send(second));
    const uint64_t read = received_total(pool);
    ASSERT_TRUE(kxtest::ticks_pass(pool, 3));  // a pool that read on would read and list more meanwhile
    EXPECT_EQ(listed(it), listedAtPause) << "the pool listed more while the owner left its messages";
    EXPECT_EQ(received_total(pool), read) << "the pool read on while the owner left its messages";
    EXPECT_LT(listedAtPause, 400u);
    std::vector<std::string> got = take(it, 1000);
    ASSERT_EQ(got.size(), 1000u);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(got[i], request(i)) << i;
    socketPool_stopThread(pool);
    socketPool_item_delete__OI(it);
}

// close_notify ends a connection either way: the client's closes the item as a hang-up
// (and is answered), and an item the pool closes sends one to its client.
TEST_F(PoolTls, CloseNotifyEndsTheConnectionEitherWay) {
    Capture cap;
    Listener l;
    Owner owner;
    Pool pool;
    kx::pool::setOwner(pool, &owner.box);
    ASSERT_EQ(socketPool_startThread(pool, -1), 1);
    for (bool clientCloses : {true, false}) {
        SCOPED_TRACE(clientCloses ? "the client closes" : "the pool closes");
        int peer;
        socketPool_item *it = item(l, &peer, clientCloses ? 1 : 2, true, clientCloses);
        ASSERT_EQ(socketPool_add_item__OI_2(pool, it), 1);
        TlsClient c(*client, peer);
        ASSERT_TRUE(c.handshake()) << c.session().error();
        const std::string ask = clientCloses ? request(1) : "\x16\0\0\0\3\0\0\0abc"s;  // HTTP or standard framing
        ASSERT_TRUE(c.send(ask));
        EXPECT_EQ(take(it, 1), std::vector<std::string>{ask});
        if (clientCloses) c.session().close();
        else socketPool_item_mode_set(it, SOCKETPOOL_MODE_CLOSE);
        EXPECT_TRUE(c.pumpUntil([&] { return c.ended(); }));
        EXPECT_EQ(c.session().state(), State::closed) << "no close_notify came before the end";
        EXPECT_TRUE(owner.heard(it, kx::pool::kClosed));
        EXPECT_EQ(socketPool_item_connectTime_get(it), 0.0);
        socketPool_item_delete__OI(it);
    }
    EXPECT_NE(cap.text().find("127.0.0.1:1\" error:\"closed by the peer\""), std::string::npos);
    EXPECT_EQ(kx::pool::counters(pool).tlsFailures, 0u);
}

}  // namespace
