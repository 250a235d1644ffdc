// The player's log records as an operator greps for them: each row drives one path, finds its
// record by the message format and checks the level, the form (error or info record), the
// label and the printed fields.
// KX_THREADED: also runs under ThreadSanitizer.
#include <gtest/gtest.h>

#include <errno.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kx/global.h"
#include "kx/player.h"
#include "kx/time.h"
#include "tests/support/log_records.hpp"
#include "tests/support/rtsp_peer.hpp"
#include "tests/support/stdout_capture.hpp"
#include "tests/support/wait.hpp"

namespace {

// Nothing listens on port 1 of the loopback address: items connect and fail quietly.
const char *kDeadUrl = "rtsp://127.0.0.1:1/none";
const std::string kPlayer = KX_TEST_BINARY_DIR "/bin/player";

signed char accept_all(image_frame *, void *) { return 1; }

// Counts its calls and answers a code the player does not know.
std::atomic<int> g_calls{0};
signed char unknown_code(image_frame *, void *calls) {
    static_cast<std::atomic<int> *>(calls)->fetch_add(1);
    return 0;
}

// The text of an add or remove record about an item of kDeadUrl.
std::string printed(const char *format, playerLib_cb cb, void *externP) {
    char text[512];
    snprintf(text, sizeof text, format, kDeadUrl, (unsigned long)(uintptr_t)cb, (unsigned long)(uintptr_t)externP);
    return text;
}

constexpr const char *kAddExists = "Add item has exist,url:\"%s\",cb=%#lx,externP=%#lx.";
constexpr const char *kRemoveAbsent = "Remove item not exist,url:\"%s\",cb=%#lx,externP=%#lx.";
constexpr const char *kInitParameter =
    "Init Parameter:\n  threadName:\"%s\"\n  pMonitor=%#lx\n  parentTid=%ld\n  externRunStatus=%#lx\n"
    "  decodeThreadCount=%hu\n  parentTid=%#lx\n  pipe=%d/%d\n";
constexpr const char *kCallbackValues =
    "dataLenth=%u,frameIndex=%u,isKeyFrame=%hhd,frameRate=%f/%f,imageWidth=%u/%u,imageHeight=%u/%u,"
    "classIndex=%hu,keyFrameInterval=%hu/%hu.";

signed char feed(playerLib_item *it, std::vector<unsigned char> unit, signed char key) {
    uint32_t size = static_cast<uint32_t>(unit.size());
    unsigned char *data = unit.data();
    return playerLib_private_cb(&size, &data, size, 100.0, 7, key, 25.0f, 0, 0, it);
}

// ---- the paths; each leaves its records in the text it returns ----

std::string creation() {
    kxtest::StdoutCapture cap;
    errno = ENOENT;
    playerLib *p = playerLib_new__IO("LogTexts", nullptr, 0, nullptr, 1);
    playerLib_delete__OI(p);
    return cap.text();
}

// Add and remove twice each while no thread runs: the caller applies the commands itself.
std::string commands_without_thread() {
    kxtest::StdoutCapture cap;
    playerLib *p = playerLib_new__IO("LogTexts", nullptr, 0, nullptr, 1);
    playerLib_item *it = playerLib_item_new__IO(kDeadUrl, 25.0f, 10, 10, accept_all, nullptr, 1);
    EXPECT_EQ(playerLib_add_item__OI_2(p, it), 1);
    EXPECT_EQ(playerLib_add_item__OI_2(p, it), 0);
    EXPECT_EQ(playerLib_remove_item__IO_2(p, it), 1);
    EXPECT_EQ(playerLib_remove_item__IO_2(p, it), 0);
    playerLib_item_delete__OI(it);
    playerLib_delete__OI(p);
    return cap.text();
}

// The same against the running thread, once it is seen in its loop (it offered the item's
// pending frame to a callback that answers an unknown code).
std::string commands_served_by_thread() {
    kxtest::StdoutCapture cap;
    playerLib *p = playerLib_new__IO("LogTexts", nullptr, 0, nullptr, 1);
    EXPECT_EQ(playerLib_startThread(p, 0), 1);
    playerLib_item *it = playerLib_item_new__IO(kDeadUrl, 25.0f, 10, 10, unknown_code, &g_calls, 1);
    __atomic_store_n(&it->pendingFrame, image_frame_new__IO(16, 16, 8, 8, 4, 4, nullptr, 0, 25.0f, 0, 0),
                     __ATOMIC_RELEASE);
    EXPECT_EQ(playerLib_add_item__OI_2(p, it), 1);
    EXPECT_TRUE(kxtest::eventually([&] { return g_calls.load() > 0; }, std::chrono::seconds(20)));
    EXPECT_EQ(playerLib_add_item__OI_2(p, it), 0);
    EXPECT_EQ(playerLib_remove_item__IO_2(p, it), 1);
    EXPECT_EQ(playerLib_remove_item__IO_2(p, it), 0);
    playerLib_item_delete__OI(it);
    playerLib_stopThread(p);
    playerLib_delete__OI(p);
    return cap.text();
}

// An item in no player: controls the RTSP client refuses, frames the callback cannot use, a
// frame without pictures, and the demonstration's callback.
std::string item_alone() {
    kxtest::StdoutCapture cap;
    playerLib_item *it = playerLib_item_new__IO(kDeadUrl, 25.0f, 10, 10, accept_all, nullptr, 1);
    EXPECT_EQ(playerLib_item_jump(it, 12.5), -1);
    EXPECT_EQ(playerLib_item_mode(it, 7), -1);
    // No start code: the unit cannot be classified.
    EXPECT_EQ(feed(it, std::vector<unsigned char>(20, 0xab), -1), 1);
    // Said to carry parameter sets, but a lone slice without a size in the description.
    EXPECT_EQ(feed(it, {0, 0, 0, 1, 0x41, 0x9a, 0x26, 0x21}, 3), 1);
    image_frame *frame = image_frame_new__IO(16, 16, 8, 8, 4, 4, nullptr, 0, 12.5f, 0, 0);
    unsigned char rgb[16 * 16 * 3];
    EXPECT_EQ(playerLib_image_frame_get_rgb(frame, rgb), -1);
    EXPECT_EQ(playerLib_private_test_cb(frame, nullptr), 1);
    kx_Object_delete_pthreadSafety__OI(&frame->object);
    playerLib_item_delete__OI(it);
    return cap.text();
}

// The player program: it plays its built-in URL (where no server answers here) until the
// wait ends and it is killed.
std::string program() {
    const std::string out = "/tmp/kx_player_log_texts." + std::to_string(getpid()) + ".txt";
    EXPECT_EQ(kxtest::run_process({kPlayer}, 2000, out.c_str()), -1) << "the program ended by itself";
    std::vector<unsigned char> bytes = kxtest::read_file_bytes(out);
    unlink(out.c_str());
    std::string text(bytes.begin(), bytes.end());
    // The demonstration's plain line (not a record: it follows the colour reset that ends the
    // record before it) would run into that record's text.
    const std::string reset = "\033[0m";
    size_t at = text.find(reset + "strerror(errno):");
    if (at != std::string::npos) text.erase(at + reset.size(), text.find('\n', at) + 1 - (at + reset.size()));
    return text;
}

struct Row {
    const char *path;
    std::string format;  // the message as printf writes it
    int level;
    char kind;           // 'E' error record, 'I' info record
    const char *label;
    std::string shows;   // what the record's fields print (within its text)
    bool byLabel = false;  // other services write the same text: the record is looked up by its label
};

TEST(PlayerLogTexts, RecordsCarryTheirLevelLabelAndFields) {
    globalInit(0, nullptr, nullptr, nullptr, 0);
    const std::map<std::string, std::function<std::string()>> paths = {
        {"creation", creation},
        {"commands without thread", commands_without_thread},
        {"commands served by thread", commands_served_by_thread},
        {"item alone", item_alone},
        {"program", program},
    };
    const std::vector<Row> rows = {
        {"creation", "strerror(errno):%s", 3, 'E', "playerLib_new__IO", std::string("strerror(errno):") + strerror(ENOENT)},
        // A caller applying its own command keeps level 5; the thread meeting a duplicate add, 6.
        {"commands without thread", kAddExists, 5, 'E', "playerLib_add_item__OI_2",
         printed(kAddExists, accept_all, nullptr)},
        {"commands without thread", kRemoveAbsent, 5, 'E', "playerLib_remove_item__IO_2",
         printed(kRemoveAbsent, accept_all, nullptr)},
        {"commands served by thread", kAddExists, 6, 'E', "playerLib_private_thread",
         printed(kAddExists, unknown_code, &g_calls)},
        {"commands served by thread", kRemoveAbsent, 3, 'E', "playerLib_private_thread",
         printed(kRemoveAbsent, unknown_code, &g_calls)},
        {"commands served by thread", "cd failed,url:\"%s\".", 3, 'E', "playerLib_private_thread",
         std::string("cd failed,url:\"") + kDeadUrl + "\"."},
        // The service's own records carry the player's level too; the pipe shows both ends.
        {"commands served by thread", kInitParameter, 3, 'I', "playerLib_startThread", "  threadName:\"LogTexts\"\n"},
        {"commands served by thread", "Stop Start.", 3, 'I', "playerLib_stopThread", "Stop Start.", true},
        {"commands served by thread", "Stop successfully.", 3, 'I', "playerLib_stopThread", "Stop successfully.", true},
        {"item alone", "Error,jumpTime=%lf.", 3, 'E', "playerLib_item_jump", "Error,jumpTime=12.500000."},
        // A mode above 3 is asked for like any other, and printed as given.
        {"item alone", "Error,mode=%hhu.", 3, 'E', "playerLib_item_mode", "Error,mode=7."},
        {"item alone", std::string("Check keyframe failed,") + kCallbackValues, 3, 'E', "playerLib_private_cb",
         "dataLenth=20,frameIndex=7,isKeyFrame=-1,frameRate=25.000000/25.000000,imageWidth=0/0"},
        {"item alone", std::string("Get size failed,") + kCallbackValues, 3, 'E', "playerLib_private_cb",
         "dataLenth=8,frameIndex=7,isKeyFrame=3,frameRate=25.000000/25.000000,imageWidth=0/0"},
        {"item alone", "Prapare ImageFrame_RGB_0 failed.", 3, 'E', "playerLib_image_frame_get_rgb",
         "Prapare ImageFrame_RGB_0 failed."},
        {"item alone", "FrameRate:%lf.", 5, 'I', "playerLib_private_test_cb", "FrameRate:12.500000."},
        {"program", "ddfsfsdf", 1, 'E', "main", "ddfsfsdf"},
        {"program", "tttt", 3, 'E', "playerLib_test", "tttt"},
        {"program", "strerror(errno):%s", 3, 'E', "playerLib_test", "strerror(errno):"},
    };
    std::map<std::string, std::vector<kxtest::LogRecord>> records;
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.path) + ": " + row.format);
        if (!records.count(row.path)) records[row.path] = kxtest::parseRecords(paths.at(row.path)());
        const kxtest::LogRecord *r = kxtest::findRecord(records[row.path], row.format, row.byLabel ? row.label : "");
        ASSERT_NE(r, nullptr) << "no record";
        EXPECT_EQ(r->level, row.level);
        EXPECT_EQ(r->kind, row.kind);
        EXPECT_EQ(r->label, row.label);
        EXPECT_NE(r->text.find(row.shows), std::string::npos) << r->text;
    }
    // The pipe's read end, then its write end: two descriptors.
    const kxtest::LogRecord *init = kxtest::findRecord(records["commands served by thread"], kInitParameter);
    ASSERT_NE(init, nullptr);
    int readEnd = -1, writeEnd = -1;
    ASSERT_EQ(sscanf(strstr(init->text.c_str(), "  pipe="), "  pipe=%d/%d", &readEnd, &writeEnd), 2) << init->text;
    EXPECT_GE(readEnd, 0);
    EXPECT_GE(writeEnd, 0);
    EXPECT_NE(readEnd, writeEnd);
    globalRelease();
}

}  // namespace
