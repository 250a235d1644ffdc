// The RTSP server's log records against the texts operators search for: every form of a
// refused request (by what the client had done before it) through the protocol engine, the
// same records written by the running server, its report of a second start, and the
// modelType range of its items.
// KX_THREADED: also runs under ThreadSanitizer.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/printable.hpp"
#include "kx/rtspserver.h"
#include "serve/rtsp_protocol.hpp"
#include "tests/support/log_records.hpp"
#include "tests/support/rtsp_loopback_client.hpp"
#include "tests/support/stdout_capture.hpp"
#include "tests/support/wait.hpp"

namespace {

using kxtest::LogRecord;
using namespace kx::rtspserve;

// Level, form ('E' error, 'I' info) and function of a record, as one text to compare.
std::string form(const LogRecord &r) { return std::to_string(r.level) + r.kind + " " + r.label; }

struct LiveResolver : Resolver {
    int item = 0;
    Target resolve(const Request &) override { return {Target::live, &item, 0}; }
};

std::string req(const std::string &line, uint32_t cseq, const std::string &extra = "") {
    return line + " RTSP/1.0\r\nCSeq: " + std::to_string(cseq) + "\r\n" + extra + "\r\n";
}

// The records drive writes (the date records that precede a process's first one left out).
std::vector<LogRecord> recordsOf(const std::function<void()> &drive) {
    kxtest::StdoutCapture out;
    drive();
    std::vector<LogRecord> records = kxtest::parseRecords(out.text());
    std::erase_if(records, [](const LogRecord &r) { return r.label == "__get_printfTime"; });
    return records;
}

const char *const kCseqUrl =
    "Invalid Cseq(=%u) recv from the client:\"%hhu.%hhu.%hhu.%hhu:%hu\",status=%#hx,url:\"%s\",len=%lu,headLenth=%u,"
    "data:\"%s\".";
const char *const kCseq = "Invalid Cseq(=%u) recv from the client:\"%hhu.%hhu.%hhu.%hhu:%hu\",len=%lu,headLenth=%u,data:\"%s\".";
const char *const kDataItem =
    "Invalid data recv from the client:\"%hhu.%hhu.%hhu.%hhu:%hu\",status=%#hx,item=%#lx,data:\"%s\".";
const char *const kDataUrl = "Invalid data recv from the client:\"%hhu.%hhu.%hhu.%hhu:%hu\",status=%#hx,url:\"%s\",data:\"%s\".";
const char *const kData = "Invalid data recv from the client:\"%hhu.%hhu.%hhu.%hhu:%hu\",data:\"%s\".";
const char *const kDataIndex =
    "Invalid data recv from the client:\"%hhu.%hhu.%hhu.%hhu:%hu\",status=%#hx,index=%hu,data:\"%s\".";

// Every refused request names the client, then what it had described (or that it had
// described nothing), then its bytes.
TEST(RtspServerLogTexts, RefusedRequestsByWhatCameBefore) {
    enum Before { nothing, describing, described };
    const std::string tcp = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n";
    const std::string noCseq = "OPTIONS * RTSP/1.0\r\n\r\n";
    struct Row {
        Before before;
        std::string message;
        const char *format;
        std::string head;  // the text up to its data field
    } rows[] = {
        {nothing, noCseq, kCseq, "Invalid Cseq(=0) recv from the client:\"127.0.0.1:1\",len=22,headLenth=22,"},
        {described, "PLAY rtsp://h/cam RTSP/1.0\r\n\r\n", kCseqUrl,
         "Invalid Cseq(=1) recv from the client:\"127.0.0.1:1\",status=0x8001,url:\"/cam\",len=30,headLenth=30,"},
        {nothing, req("GET_PARAMETER rtsp://h/cam", 2), kDataItem,
         "Invalid data recv from the client:\"127.0.0.1:1\",status=0,item=0,"},
        {nothing, req("SETUP rtsp://h/cam/track0", 2, tcp), kDataItem,
         "Invalid data recv from the client:\"127.0.0.1:1\",status=0,item=0,"},
        {describing, req("SETUP rtsp://h/cam/track0", 2, tcp), kDataUrl,
         "Invalid data recv from the client:\"127.0.0.1:1\",status=0x8000,url:\"/cam\","},
        {described, req("SETUP rtsp://h/cam", 2, tcp), kDataUrl,  // no track number
         "Invalid data recv from the client:\"127.0.0.1:1\",status=0x8001,url:\"/cam\","},
        {described, req("PLAY rtsp://h/cam", 2), kDataUrl,  // nothing set up
         "Invalid data recv from the client:\"127.0.0.1:1\",status=0x8001,url:\"/cam\","},
        {nothing, req("PLAY rtsp://h/cam", 2), kDataIndex,
         "Invalid data recv from the client:\"127.0.0.1:1\",status=0,index=3,"},
        {nothing, req("SET_PARAMETER rtsp://h/cam", 2), kData, "Invalid data recv from the client:\"127.0.0.1:1\","},
        {described, req("SET_PARAMETER rtsp://h/cam", 2), kDataUrl,
         "Invalid data recv from the client:\"127.0.0.1:1\",status=0x8001,url:\"/cam\","},
        {nothing, req("RECORD rtsp://h/cam", 2), kData, "Invalid data recv from the client:\"127.0.0.1:1\","},
        {described, req("RECORD rtsp://h/cam", 2), kDataUrl,
         "Invalid data recv from the client:\"127.0.0.1:1\",status=0x8001,url:\"/cam\","},
        // A DESCRIBE leaves the item described before: its failure names none.
        {described, req("DESCRIBE cam", 2), kData, "Invalid data recv from the client:\"127.0.0.1:1\","},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.message);
        LiveResolver live;
        Connection conn(0x0100007F, 1, 8554);
        if (row.before != nothing) {
            const std::string describe = req("DESCRIBE rtsp://h/cam", 1);
            ASSERT_TRUE(conn.handle(describe, describe.size(), live).described);
            if (row.before == described) conn.describeAnswer("v=0\r\na=control:track0\r\n");
        }
        const uint16_t status = conn.status();
        Outcome o;
        std::vector<LogRecord> records = recordsOf([&] {
            o = conn.handle(row.message, row.message.size(), live);
            logComplaint(o, conn, row.message, row.message.size(), status, 3);
        });
        ASSERT_EQ(records.size(), 1u);
        EXPECT_TRUE(kxtest::matchesFormat(records[0].text, row.format)) << records[0].text;
        EXPECT_EQ(records[0].text, row.head + "data:\"" + kx::printable(row.message) + "\".");
        EXPECT_EQ(form(records[0]), "5E rtspServer_private_thread");
    }
}

// The running server writes the same records, and reports a second start as information.
TEST(RtspServerLogTexts, RunningServer) {
    kxtest::CaptureShownOnFailure out;
    rtspServer *server = rtspServer_new__IO("logTexts", nullptr, 0, nullptr, htonl(INADDR_LOOPBACK), 0);
    ASSERT_EQ(rtspServer_startThread(server, -1), 1);
    uint16_t port = 0;
    ASSERT_TRUE(kxtest::eventually([&] { return (port = rtspServer_port_get(server)) != 0; }));

    EXPECT_EQ(rtspServer_startThread(server, -1), 0);
    std::vector<LogRecord> records = kxtest::parseRecords(out.text());
    const LogRecord *again = kxtest::findRecord(
        records,
        "The thread is allready running(runStatus=%hhd,tid=%ld),Init Parameter:\n  threadName:\"%s\"\n  pMonitor=%#lx\n"
        "  parentTid=%ld\n  externRunStatus=%#lx\n  pipe=%d/%d\n  ipv4:\"%hhu.%hhu.%hhu.%hhu:%hu\"\n  itemList=%#lx\n"
        "  clusterItemList=%#lx\n");
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(form(*again), "5I rtspServer_startThread");
    EXPECT_EQ(again->text.rfind("The thread is allready running(runStatus=1,tid=", 0), 0u);

    kxtest::LoopbackClient client;
    ASSERT_TRUE(client.connect(port));
    ASSERT_TRUE(client.send("OPTIONS * RTSP/1.0\r\n\r\n"));
    EXPECT_TRUE(client.closedByPeer());
    const LogRecord *refused = nullptr;
    EXPECT_TRUE(kxtest::eventually([&] {
        records = kxtest::parseRecords(out.text());
        return (refused = kxtest::findRecord(records, kCseq)) != nullptr;
    }));
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->text.rfind("Invalid Cseq(=0) recv from the client:\"127.0.0.1:", 0), 0u);
    EXPECT_EQ(form(*refused), "5E rtspServer_private_thread");
    rtspServer_delete__OI(server);
}

// Local items are live (1), demand (2), both (3) or catch-all prefix items (4); cluster items
// keep whatever bits name what they redirect.
TEST(RtspServerLogTexts, ModelTypeRange) {
    for (unsigned model : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 255u}) {
        SCOPED_TRACE(model);
        rtspServer_item *item = nullptr;
        std::vector<LogRecord> records = recordsOf([&] {
            item = rtspServer_item_new__IO("/cam", 0, static_cast<unsigned char>(model), 0, 0, 0, 0, 0.0, 0);
        });
        const bool valid = model >= 1 && model <= 4;
        EXPECT_EQ(item != nullptr, valid);
        const LogRecord *r = kxtest::findRecord(records, "Invalid modelType(=%hhu).");
        ASSERT_EQ(r != nullptr, !valid);
        if (r != nullptr) {
            EXPECT_EQ(r->text, "Invalid modelType(=" + std::to_string(model) + ").");
            EXPECT_EQ(form(*r), "5E rtspServer_item_new__IO");
        }
        rtspServer_item_delete__OI(item);
        rtspServer_item *cluster = rtspServer_item_new__IO("/cam", 0x0200007F, static_cast<unsigned char>(model), 0, 0,
                                                           0, 0, 0.0, 0);
        EXPECT_NE(cluster, nullptr);
        rtspServer_item_delete__OI(cluster);
    }
}

}  // namespace
