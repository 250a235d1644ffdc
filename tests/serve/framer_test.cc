// The pool's framers as byte engines: every case is fed whole and in chunks of 1, 2, 3 and
// 7 bytes, and must cut the same messages (or fail the same way) each time.
#include "serve/framer.hpp"

#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using kx::pool::HttpFramer;
using kx::pool::Limits;
using kx::pool::Messages;
using kx::pool::StandardFramer;

using namespace std::string_literals;

// Starts at 1, the value feed returns while framing is still good. run stops feeding at the first
// other value, so a Cut holds the first failure code along with every message cut before it.
struct Cut {
    std::vector<std::string> messages;
    std::vector<uint32_t> headers;  // HTTP: header length stored behind the NUL
    int result = 1;
};

// Splits input into chunk-sized feeds, and the last one may be shorter: 10 bytes in chunks of 3 go
// in as 3, 3, 3 and 1. Messages pile up in one Messages list across all feeds, then each is copied
// into the Cut and deleted, so nothing allocated by the framer outlives the call.
template <typename Framer>
Cut run(Framer &f, const std::string &input, size_t chunk, bool http) {
    Cut c;
    Messages out;
    for (size_t pos = 0; pos < input.size() && c.result == 1; pos += chunk) {
        size_t n = std::min(chunk, input.size() - pos);
        c.result = f.feed(input.data() + pos, n, out);
    }
    for (kx_String *s : out) {
        c.messages.emplace_back(s->buffer, s->lenth);
        // An HTTP message carries a NUL right after its bytes, then a 4-byte header length. memcpy
        // reads that length in host byte order because its offset need not be aligned.
        if (http) {
            EXPECT_EQ(s->buffer[s->lenth], 0);
            uint32_t h;
            memcpy(&h, s->buffer + s->lenth + 1, 4);
            c.headers.push_back(h);
        }
        kx_String_delete__OI(s);
    }
    return c;
}

// The last size, 1 MB, is larger than every input here, so it feeds each case in a single call.
const size_t kChunks[] = {1, 2, 3, 7, 1 << 20};

struct HttpCase {
    const char *name;
    std::string input;
    std::vector<std::string> messages;
    std::vector<uint32_t> headers;
    int result;
    // Empty braces leave the framer's default limits unless a case passes its own through
    // limits_of.
    Limits limits = {};
};

// With its 27-byte head, this body makes a 3027-byte message.
const std::string kBig(3000, 'b');

Limits limits_of(size_t maxHeader, uint64_t maxContent) {
    Limits l;
    l.maxHeader = maxHeader;
    l.maxContent = maxContent;
    return l;
}

std::vector<HttpCase> http_cases() {
    // 27 bytes: 16 for the request line, 9 for "CSeq: 1\r\n" and 2 for the empty line.
    const std::string get = "GET / RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    // The header length runs up to and including the empty line but leaves out the body. "A\r\n"
    // (3) + "Content-Length: 0\r\n" (19) + "\r\n" (2) gives 24, and the Body case also expects 24
    // with its 5 body bytes excluded. A NUL outside a body discards what is buffered before it, so
    // "A\r\n\0\r\nB\r\n\r\n" yields the 7-byte "\r\nB\r\n\r\n", while NULs inside a counted body
    // stay in it.
    return {
        {"HeaderAlone", get, {get}, {uint32_t(get.size())}, 1},
        {"Pipelined", get + "OPTIONS * RTSP/1.0\r\n\r\n", {get, "OPTIONS * RTSP/1.0\r\n\r\n"}, {uint32_t(get.size()), 22}, 1},
        {"ContentLengthZero", "A\r\nContent-Length: 0\r\n\r\nB\r\n\r\n",
         {"A\r\nContent-Length: 0\r\n\r\n", "B\r\n\r\n"}, {24, 5}, 1},
        {"Body", "P\r\ncontent-LENGTH:5 \r\n\r\nhelloQ\r\n\r\n", {"P\r\ncontent-LENGTH:5 \r\n\r\nhello", "Q\r\n\r\n"},
         {24, 5}, 1},
        {"BodyLargerThanTheBuffer", "P\r\nContent-Length: 3000\r\n\r\n" + kBig + get,
         {"P\r\nContent-Length: 3000\r\n\r\n" + kBig, get}, {27, uint32_t(get.size())}, 1},
        {"NulBytesDropTheTextBefore", "junk\0\0\0"s + get, {get}, {uint32_t(get.size())}, 1},
        {"NulInsideAHeader", "GET /\0x\r\n\r\n"s, {"x\r\n\r\n"}, {5}, 1},
        {"IncompleteStaysBuffered", "GET / RTSP/1.0\r\n\r", {}, {}, 1},
        {"NegativeLength", "P\r\nContent-Length: -1\r\n\r\n", {}, {}, kx::pool::kFrameBadContentLength},
        {"NonNumericLength", "P\r\nContent-Length: 1x\r\n\r\n", {}, {}, kx::pool::kFrameBadContentLength},
        {"EmptyLength", "P\r\nContent-Length:\r\n\r\n", {}, {}, kx::pool::kFrameBadContentLength},
        {"ConflictingLengths", "P\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", {}, {},
         kx::pool::kFrameBadContentLength},
        {"OverflowingLength", "P\r\nContent-Length: 99999999999999999999999\r\n\r\n", {}, {},
         kx::pool::kFrameContentTooLong},
        {"LengthAboveTheCap", "P\r\nContent-Length: 1025\r\n\r\n", {}, {}, kx::pool::kFrameContentTooLong,
         limits_of(64 * 1024, 1024)},
        // NUL runs: each drops the text before it, wherever the reads cut them.
        {"NulRunsBetweenWords", "a\0b\0\0c\0\0\0"s + get, {get}, {uint32_t(get.size())}, 1},
        {"NulRunsBetweenMessages", get + "\0\0x\0"s + get + "\0"s + get,
         {get, get, get}, {uint32_t(get.size()), uint32_t(get.size()), uint32_t(get.size())}, 1},
        {"NulSplittingTheEmptyLine", "A\r\n\0\r\nB\r\n\r\n"s, {"\r\nB\r\n\r\n"}, {7}, 1},
        {"NulRightAfterTheEmptyLine", "A\r\n\r\n\0B\r\n\r\n"s, {"A\r\n\r\n", "B\r\n\r\n"}, {5, 5}, 1},
        {"NulsInABodyAreBody", "P\r\nContent-Length: 4\r\n\r\n\0x\0\0Q\0\r\n\r\n"s,
         {"P\r\nContent-Length: 4\r\n\r\n\0x\0\0"s, "\r\n\r\n"}, {24, 4}, 1},
        {"NulBreaksAnEmptyLine", "A\r\n\r\0\n\r\n\r\n"s, {"\n\r\n\r\n"}, {5}, 1},
        // The header limit counts from the last NUL: 504 bytes pass, 513 do not.
        {"NulRestartsTheHeaderLimit", std::string(500, 'a') + '\0' + std::string(500, 'b') + "\r\n\r\n",
         {std::string(500, 'b') + "\r\n\r\n"}, {504}, 1, limits_of(512, 1024)},
        {"HeaderLimitAfterTheLastNul", std::string(300, 'a') + '\0' + std::string(509, 'b') + "\r\n\r\n", {},
         {}, kx::pool::kFrameHeaderTooLong, limits_of(512, 1024)},
    };
}

class HttpFraming : public ::testing::TestWithParam<HttpCase> {};

// Each chunk size gets a fresh framer so no state carries over between runs, and SCOPED_TRACE tags
// any failure with that chunk size.
TEST_P(HttpFraming, SameCutInEveryChunkSize) {
    const HttpCase &c = GetParam();
    for (size_t chunk : kChunks) {
        SCOPED_TRACE(chunk);
        HttpFramer f(c.limits);
        Cut cut = run(f, c.input, chunk, true);
        EXPECT_EQ(cut.result, c.result);
        EXPECT_EQ(cut.messages, c.messages);
        EXPECT_EQ(cut.headers, c.headers);
    }
}

// The lambda names each instance after its case's name field.
INSTANTIATE_TEST_SUITE_P(Cases, HttpFraming, ::testing::ValuesIn(http_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// 2047 bytes with no empty line stay buffered and keep the capacity within 2048. The 2048th byte
// fails with kFrameHeaderTooLong and emits nothing.
TEST(HttpFramer, HeaderWithoutEmptyLineStopsAtTheCap) {
    Limits limits;
    limits.maxHeader = 2048;
    HttpFramer f(limits);
    Cut c = run(f, std::string(2047, 'a'), 100, true);
    EXPECT_EQ(c.result, 1);
    EXPECT_LE(f.capacity(), 2048u);
    Messages out;
    EXPECT_EQ(f.feed("a", 1, out), kx::pool::kFrameHeaderTooLong);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(f.failed());
    // A failed framer takes nothing more until it is reset.
    EXPECT_NE(f.feed("\r\n\r\n", 4, out), 1);
    // reset clears the failure and the buffer, so the next request frames as on a new framer.
    f.reset();
    EXPECT_EQ(f.feed("A\r\n\r\n", 5, out), 1);
    ASSERT_EQ(out.size(), 1u);
    kx_String_delete__OI(out[0]);
}

// Once the head announces 100000 bytes, the capacity grows to hold head and body together (at
// least 100029). After the message is delivered, the capacity drops back to kChunk.
TEST(HttpFramer, LargeBodyIsDeliveredInItsOwnBufferAndTheBufferShrinksBack) {
    HttpFramer f;
    const std::string head = "P\r\nContent-Length: 100000\r\n\r\n";
    Messages out;
    ASSERT_EQ(f.feed(head.data(), head.size(), out), 1);
    EXPECT_GE(f.capacity(), head.size() + 100000);
    std::string body(100000, 'z');
    ASSERT_EQ(f.feed(body.data(), body.size(), out), 1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->lenth, head.size() + body.size());
    EXPECT_EQ(f.capacity(), HttpFramer::kChunk);
    kx_String_delete__OI(out[0]);
}

// trim() gives the buffer back only between messages: a message begun survives it whole.
TEST(HttpFramer, TrimKeepsAMessageBegunAndFreesTheBufferBetweenMessages) {
    HttpFramer f;
    Messages out;
    const std::string first = "OPTIONS * RTSP/1.0\r\nContent-Length: 4\r\n\r\nbody";
    // The first 20 bytes are exactly the request line "OPTIONS * RTSP/1.0\r\n", so trim runs in
    // the middle of a message and must keep them.
    ASSERT_EQ(f.feed(first.data(), 20, out), 1);
    f.trim();
    EXPECT_EQ(f.buffered(), 20u);
    ASSERT_EQ(f.feed(first.data() + 20, first.size() - 20, out), 1);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::string(out[0]->buffer, out[0]->lenth), first);
    // Every byte has now been consumed, so trim can release the storage entirely: capacity 0 and a
    // null data pointer.
    f.trim();
    EXPECT_EQ(f.capacity(), 0u);
    EXPECT_EQ(f.bufferedData(), nullptr);
    // The next message makes the buffer again and frames as the first did.
    const std::string second = "PLAY * RTSP/1.0\r\n\r\n";
    ASSERT_EQ(f.feed(second.data(), second.size(), out), 1);
    // out still holds the first message, so the second one lands at index 1.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(std::string(out[1]->buffer, out[1]->lenth), second);
    for (kx_String *s : out) kx_String_delete__OI(s);
}

// Every committed byte moves inside the buffer at most once, whatever mix of NUL runs and
// messages the reads bring: 1 MB in 512-byte reads costs no more than 1 MB of moves.
struct LinearCase {
    const char *name;
    std::string prefix;  // fed first, not counted
    std::string unit;    // repeated to 1 MB
    size_t read;
    size_t messages;  // delivered by the repeated part
};

// bytesMoved counts bytes shifted inside the buffer. Only the growth after the prefix is measured,
// so the prefix's own framing is not charged to the loop.
TEST(HttpFramer, BytesMoveAtMostOnce) {
    const std::string longHeader = std::string(30000, 'h') + "\r\n\r\n";  // leaves a 30 kB buffer
    // RequestsBetweenNuls yields one message per 6-byte unit, 174762 in all.
    // EmptyRequestsInLargeReads reads 30000 bytes at a time, which is not a multiple of 4, so
    // reads cut units in half behind a buffer already grown to 30 kB.
    const LinearCase cases[] = {
        {"AlternatingNulAndText", "", "\0x"s, 512, 0},
        {"NulRunsAndText", "", "\0\0\0abcdefg"s, 512, 0},
        {"RequestsBetweenNuls", "", "\0A\r\n\r\n"s, 512, (1u << 20) / 6},
        {"EmptyRequestsInLargeReads", longHeader, "\r\n\r\n", 30000, (1u << 20) / 4},
    };
    for (const LinearCase &c : cases) {
        SCOPED_TRACE(c.name);
        HttpFramer f;
        Messages out;
        ASSERT_EQ(f.feed(c.prefix.data(), c.prefix.size(), out), 1);
        size_t prefixMessages = out.size();
        size_t movedBefore = f.bytesMoved();
        std::string input;
        while (input.size() + c.unit.size() <= (1u << 20)) input += c.unit;
        for (size_t pos = 0; pos < input.size(); pos += c.read)
            ASSERT_EQ(f.feed(input.data() + pos, std::min(c.read, input.size() - pos), out), 1);
        EXPECT_LE(f.bytesMoved() - movedBefore, input.size());
        EXPECT_EQ(out.size() - prefixMessages, c.messages);
        // At most a partial unit may remain, such as the trailing "x" of an "\0x" unit.
        EXPECT_LT(f.buffered(), c.unit.size());
        for (kx_String *s : out) kx_String_delete__OI(s);
    }
}

// Writes both words little-endian: head8(0x16, 3) gives bytes 16 00 00 00 03 00 00 00.
std::string head8(uint32_t word0, uint32_t length) {
    std::string h(8, '\0');
    for (int i = 0; i < 4; ++i) {
        h[i] = static_cast<char>(word0 >> (8 * i));
        h[4 + i] = static_cast<char>(length >> (8 * i));
    }
    return h;
}

struct StdCase {
    const char *name;
    StandardFramer::Kind kind;
    std::string input;
    std::vector<std::string> messages;
    int result;
};

std::vector<StdCase> standard_cases() {
    using K = StandardFramer;
    // In standard mode the length counts the payload only (3 covers "abc"). In standard2 it counts
    // the whole message with its 8-byte head (11 = 8 + 3), so 7 is too short. Both modes are
    // capped by the maxMessage of 1024 set in the test. PartialHead feeds 5 of the 8 head bytes
    // and expects them to stay buffered with no error.
    return {
        {"Payload", K::standard, head8(0x16, 3) + "abc" + head8(2, 0), {head8(0x16, 3) + "abc", head8(2, 0)}, 1},
        {"Whole", K::standard2, head8(1, 11) + "xyz" + head8(1, 8), {head8(1, 11) + "xyz", head8(1, 8)}, 1},
        {"WholeBelowTheHead", K::standard2, head8(1, 7) + "x", {}, kx::pool::kFrameLengthTooShort},
        {"PayloadAboveTheCap", K::standard, head8(1, 4096) + "x", {}, kx::pool::kFrameLengthTooLong},
        {"WholeAboveTheCap", K::standard2, head8(1, 0xFFFFFFFFu), {}, kx::pool::kFrameLengthTooLong},
        {"PartialHead", K::standard, head8(1, 3).substr(0, 5), {}, 1},
    };
}

class StandardFraming : public ::testing::TestWithParam<StdCase> {};

TEST_P(StandardFraming, SameCutInEveryChunkSize) {
    const StdCase &c = GetParam();
    Limits limits;
    limits.maxMessage = 1024;
    for (size_t chunk : kChunks) {
        SCOPED_TRACE(chunk);
        // The 8 matches the 8-byte heads that head8 builds.
        StandardFramer f(8, c.kind, limits);
        Cut cut = run(f, c.input, chunk, false);
        EXPECT_EQ(cut.result, c.result);
        EXPECT_EQ(cut.messages, c.messages);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StandardFraming, ::testing::ValuesIn(standard_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

// A caller's length function over a 2-byte head holding the body length.
int two_byte_length(void *context, const uint8_t *head, size_t headLength, kx_String **message) {
    ++*static_cast<int *>(context);
    if (headLength != 2 || head[0] == 0xFF) return -3;
    *message = kx_String_new__IO(2u + head[0]);
    return 1;
}

TEST(StandardFramer, CallersLengthFunctionDecidesAndCanRefuse) {
    int calls = 0;
    // A 2-byte head whose message length is decided by the function passed to setLengthFn.
    StandardFramer f(2, StandardFramer::custom);
    f.setLengthFn(two_byte_length, &calls);
    // The adjacent literals join into one 9-byte std::string with its NULs kept, fed one byte at a
    // time.
    Cut c = run(f, "\x03\x00" "abc" "\x00\x00"s "\xFF\x00"s, 1, false);
    EXPECT_EQ(c.messages, (std::vector<std::string>{"\x03\x00" "abc"s, "\x00\x00"s}));
    // The third head, starting with 0xFF, is refused. feed reports kFrameLengthRefused,
    // lengthResult keeps the function's own -3, and the call count of 3 means one call per head.
    EXPECT_EQ(c.result, kx::pool::kFrameLengthRefused);
    EXPECT_EQ(f.lengthResult(), -3);
    EXPECT_EQ(calls, 3);
}

}  // namespace
