// The RTSP client's log records against the texts operators search for. Each row drives one
// path (stream bytes through the reassembler, a description or a challenge through their
// parsers) and checks the record it writes: level, form, function and every field. The
// running service is checked for its start record and for failures of its wake channel.
// KX_THREADED: also runs under ThreadSanitizer.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kx/memory.h"
#include "kx/rtspclient.h"
#include "rtsp/client/auth.hpp"
#include "rtsp/client/interleaved.hpp"
#include "rtsp/client/sdp.hpp"
#include "tests/support/log_records.hpp"
#include "tests/support/stdout_capture.hpp"
#include "tests/support/wait.hpp"

namespace {

using Bytes = std::vector<uint8_t>;
using kxtest::LogRecord;

constexpr const char *kRecvPlay = "rtspClient_private_client_do_9_recvPLAY";
constexpr const char *kVideoCode = "rtspClient_private_item_getVideoCode__IO";
// The server as the records name it ("%s%s%s%s%hhu.%hhu.%hhu.%hhu:%hu%s" filled in).
constexpr const char *kServer = "10.0.0.7:554/cam";
constexpr int kSock = 7;

// Level, form ('E' error, 'I' info) and function of a record, as one text to compare.
std::string form(const LogRecord &r) { return std::to_string(r.level) + r.kind + " " + r.label; }

// One interleaved video packet on channel 0 (payload type 96); flags go into the first RTP
// byte (0x20: padding, whose count is the payload's last byte).
Bytes packet(uint16_t seq, uint32_t ts, const Bytes &payload, uint8_t flags = 0) {
    Bytes p = {'$', 0, 0, 0, static_cast<uint8_t>(0x80 | flags), 96, static_cast<uint8_t>(seq >> 8),
               static_cast<uint8_t>(seq), static_cast<uint8_t>(ts >> 24), static_cast<uint8_t>(ts >> 16),
               static_cast<uint8_t>(ts >> 8), static_cast<uint8_t>(ts), 0x11, 0x22, 0x33, 0x44};
    p.insert(p.end(), payload.begin(), payload.end());
    p[2] = static_cast<uint8_t>((p.size() - 4) >> 8);
    p[3] = static_cast<uint8_t>(p.size() - 4);
    return p;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &b : parts) out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Runs the stream through a reassembler of a playing item (server kServer, socket kSock),
// handing on every frame, until the bytes are used up or the stream fails.
void reassemble(const Bytes &stream, const std::string &videoCode = "") {
    uint32_t size = 64;
    auto *buffer = static_cast<unsigned char *>(kx_memery_malloc(size));
    {
        kx::rtsp::Reassembler r(&buffer, &size);
        r.reset(0, 96);
        r.setServer(kServer);
        r.setSocket(kSock);
        r.setVideoCode(videoCode);
        size_t pos = 0;
        int result = 0;
        while (result >= 0 && (pos < stream.size() || r.frameReady())) {
            if (r.frameReady()) result = r.frameDone();
            else pos += r.feed(stream.data() + pos, stream.size() - pos, &result);
        }
    }
    kx_memery_free(buffer, size);
}

void videoCode(const std::string &mediaSection) {
    std::string code;
    kx::rtsp::spropParameterSets(mediaSection, code);
}

// FU-A fragments of a non-IDR unit (indicator 0x5c): start, middle and end headers.
const Bytes kStart = {0x5c, 0x81, 1, 2}, kMiddle = {0x5c, 0x01, 3, 4}, kEnd = {0x5c, 0x41, 5, 6};
const Bytes kSlice = {0x41, 0xaa, 7}, kIdr = {0x65, 0x88, 8};

struct Row {
    const char *format;  // the record's text as it is searched for
    char kind;           // 'E' error record, 'I' info record
    const char *label;
    std::string text;    // the whole text written
    std::function<void()> drive;
};

TEST(RtspClientLogTexts, RecordsOfTheirPaths) {
    const std::string server = std::string("\"") + kServer + "\"";
    const Row rows[] = {
        {"Lost data(%#hhx,%#hhx,%hu/%#hhx,%#hhx,%hu) recv from the server:\"%s%s%s%s%hhu.%hhu.%hhu.%hhu:%hu%s\","
         "sock=%d,frameIndex=%u.",
         'E', kRecvPlay, "Lost data(0x5c,0x41,12/0x5c,0x81,10) recv from the server:" + server + ",sock=7,frameIndex=0.",
         [] { reassemble(join({packet(10, 1000, kStart), packet(12, 1000, kEnd), packet(13, 2000, kSlice)})); }},
        // The frame that lost a packet ends when the next one starts: start code, rebuilt
        // header and the two fragments' four bytes.
        {"Error frame recv from the server:\"%s%s%s%s%hhu.%hhu.%hhu.%hhu:%hu%s\" error,sock=%d,len=%d,frameIndex=%u.",
         'I', kRecvPlay, "Error frame recv from the server:" + server + " error,sock=7,len=9,frameIndex=0.",
         [] { reassemble(join({packet(10, 1000, kStart), packet(12, 1000, kEnd), packet(13, 2000, kSlice)})); }},
        {"Invalid padding(=%d/%u) the server:\"%s%s%s%s%hhu.%hhu.%hhu.%hhu:%hu%s\" error,sock=%d,frameIndex=%u.", 'E',
         kRecvPlay, "Invalid padding(=5/3) the server:" + server + " error,sock=7,frameIndex=0.",
         [] { reassemble(packet(20, 1000, {0x41, 0xaa, 5}, 0x20)); }},
        {"Invalid data(%#hhx,%#hhx,%hu/%#hhx,%#hhx,%hu) recv from the server:\"%s%s%s%s%hhu.%hhu.%hhu.%hhu:%hu%s\","
         "sock=%d,frameIndex=%u.",
         'E', kRecvPlay, "Invalid data(0x5c,0x1,31/0x41,0xaa,30) recv from the server:" + server + ",sock=7,frameIndex=0.",
         [] { reassemble(join({packet(30, 1000, kSlice), packet(31, 1000, kMiddle)})); }},
        // A unit type that is neither a unit, a fragment nor an aggregate (STAP-B), first of
        // the stream: the packet before it reads as zeros.
        {"Invalid data(%#hhx,%#hhx,%hu/%#hhx,%#hhx,%hu) recv from the server:\"%s%s%s%s%hhu.%hhu.%hhu.%hhu:%hu%s\","
         "sock=%d,frameIndex=%u.",
         'E', kRecvPlay, "Invalid data(0x59,0,32/0,0,0) recv from the server:" + server + ",sock=7,frameIndex=0.",
         [] { reassemble(packet(32, 1000, {0x59, 0, 1})); }},
        {"VideoCode is NULL,data(%#hhx,%#hhx,%hu/%#hhx,%#hhx,%hu) recv from the server:"
         "\"%s%s%s%s%hhu.%hhu.%hhu.%hhu:%hu%s\",sock=%d,frameIndex=%u.",
         'E', kRecvPlay,
         "VideoCode is NULL,data(0x65,0x88,41/0x41,0xaa,40) recv from the server:" + server + ",sock=7,frameIndex=1.",
         [] { reassemble(join({packet(40, 1000, kSlice), packet(41, 2000, kIdr)})); }},
        {"Error data(%#hhx,%#hhx,%hu/%#hhx,%#hhx,%hu) recv from the server:\"%s%s%s%s%hhu.%hhu.%hhu.%hhu:%hu%s\","
         "sock=%d,frameIndex=%u.",
         'I', kRecvPlay, "Error data(0xc1,0x1,51/0x41,0xaa,50) recv from the server:" + server + ",sock=7,frameIndex=0.",
         [] { reassemble(join({packet(50, 1000, kSlice), packet(51, 1000, {0xc1, 0x01, 9})})); }},
        {"Invalid lenth(=%d/%hhu) recv  from the server:\"%s%s%s%s%hhu.%hhu.%hhu.%hhu:%hu%s\",sock=%d,frameIndex=%u.",
         'E', kRecvPlay, "Invalid lenth(=8/96) recv  from the server:" + server + ",sock=7,frameIndex=0.",
         [] { reassemble({'$', 0, 0, 8, 0x80, 96, 0, 1, 0, 0, 0, 0}); }},
        {"Get video code failed.", 'E', kVideoCode, "Get video code failed.",
         [] { videoCode("m=video 0 RTP/AVP 96\r\na=fmtp:96 packetization-mode=1\r\n"); }},
        {"Get video code failed.", 'E', kVideoCode, "Get video code failed.",
         [] { videoCode("m=video 0 RTP/AVP 96\r\na=fmtp:96 sprop-parameter-sets=Z0IAHg==\r\n"); }},
        {"Decode sps failed.", 'E', kVideoCode, "Decode sps failed.",
         [] { videoCode("m=video 0 RTP/AVP 96\r\na=fmtp:96 sprop-parameter-sets=Z0!AHg==,aM4=\r\n"); }},
        {"Decode pps failed.", 'E', kVideoCode, "Decode pps failed.",
         [] { videoCode("m=video 0 RTP/AVP 96\r\na=fmtp:96 sprop-parameter-sets=Z0IAHg==,a!4=\r\n"); }},
        {"Invalid method:\"%s\".", 'E', "rtspClient_private_item_getAuthorization_digest",
         "Invalid method:\"GET_PARAMETERXY\".", [] {
             auto a = kx::rtsp::Authorization::fromChallenge(
                 "RTSP/1.0 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n\r\n", "u", "p");
             ASSERT_NE(a, nullptr);
             EXPECT_EQ(a->header("GET_PARAMETERXY", "rtsp://10.0.0.7:554/cam"), "");
             EXPECT_NE(a->header("GET_PARAMETERX", "rtsp://10.0.0.7:554/cam"), "");  // 14 characters fit
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        std::string written;
        {
            kxtest::StdoutCapture out;
            row.drive();
            written = out.text();
        }
        std::vector<LogRecord> records = kxtest::parseRecords(written);
        const LogRecord *r = kxtest::findRecord(records, row.format);
        ASSERT_NE(r, nullptr) << kxtest::strip_colours(written);
        EXPECT_EQ(r->text, row.text);
        EXPECT_EQ(form(*r), std::string("5") + row.kind + " " + row.label);
    }
}

// The start record names the service's wake channel; when that channel hangs up, the thread
// reports it and what reading it gives, naming the same descriptor.
TEST(RtspClientLogTexts, StartAndWakeChannel) {
    kxtest::CaptureShownOnFailure out;
    rtspClient *client = rtspClient_new__IO("logTexts", nullptr, 0, nullptr);
    ASSERT_NE(client, nullptr);
    rtspClient_set_timers(client, 0.05, 5.0, 16.0);  // passes end often: the stop is seen without a wake-up
    ASSERT_EQ(rtspClient_startThread(client, -1), 1);
    std::vector<LogRecord> records = kxtest::parseRecords(out.text());
    const LogRecord *init = kxtest::findRecord(
        records,
        "Init Parameter:\n  threadName:\"%s\"\n  pMonitor=%#llx\n  parentTid=%ld\n  externRunStatus=%#llx\n  pipe=%d-%d\n"
        "  itemList=%#llx\n  itemListWrite=%#llx\n");
    ASSERT_NE(init, nullptr);
    EXPECT_EQ(form(*init), "5I rtspClient_startThread");
    int readEnd = -1, writeEnd = 0;
    ASSERT_EQ(sscanf(strstr(init->text.c_str(), "  pipe="), "  pipe=%d-%d", &readEnd, &writeEnd), 2);
    for (int end : {readEnd, writeEnd}) {
        struct stat st {};
        ASSERT_EQ(fstat(end, &st), 0) << end;
        EXPECT_TRUE(S_ISSOCK(st.st_mode)) << end;
    }
    EXPECT_NE(readEnd, writeEnd);

    ASSERT_EQ(shutdown(readEnd, SHUT_RDWR), 0);
    const LogRecord *hangUp = nullptr, *read = nullptr;
    EXPECT_TRUE(kxtest::eventually([&] {
        records = kxtest::parseRecords(out.text());
        hangUp = kxtest::findRecord(records, "Pipe(=%d) error,rv=%#x.");
        read = kxtest::findRecord(records, "Read pipeFd(=%d) error:\"%s\",rv=%d.");
        return hangUp != nullptr && read != nullptr;
    }));
    ASSERT_NE(hangUp, nullptr);
    ASSERT_NE(read, nullptr);
    int fd = -1;
    unsigned events = 0;
    ASSERT_EQ(sscanf(hangUp->text.c_str(), "Pipe(=%d) error,rv=%x.", &fd, &events), 2);
    EXPECT_EQ(fd, readEnd);
    EXPECT_TRUE(events & EPOLLHUP) << hangUp->text;
    EXPECT_EQ(form(*hangUp), "5I rtspClient_private_thread");
    // Reading a channel whose other end can no longer write ends the stream: a broken pipe.
    EXPECT_EQ(read->text, "Read pipeFd(=" + std::to_string(readEnd) + ") error:\"" + strerror(EPIPE) + "\",rv=0.");
    EXPECT_EQ(form(*read), "5E rtspClient_private_thread");

    EXPECT_EQ(rtspClient_stopThread(client), 1);
    rtspClient_delete__OI(client);
}

}  // namespace
