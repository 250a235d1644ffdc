// Peer bytes as log text: printable ASCII stays, the rest becomes \xNN, long input is cut.
#include "core/printable.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

// One row per case: name becomes the test's name suffix, input is a std::string so rows built with
// the s suffix can hold NUL bytes, limit is the byte cap handed to printable, and text is the
// exact expected output.
struct Case {
    const char *name;
    std::string input;
    size_t limit;
    std::string text;
};

class Printable : public ::testing::TestWithParam<Case> {};

// Each row runs with its own limit, and the rows show the limit counts input bytes, not output
// characters: "ab\ncd" with limit 3 keeps a, b and the newline, which grows to \x0a before "..."
// is added.
TEST_P(Printable, Text) {
    const Case &c = GetParam();
    EXPECT_EQ(kx::printable(c.input, c.limit), c.text);
}

const Case kCases[] = {
    {"PlainText", "OPTIONS * RTSP/1.0", 256, "OPTIONS * RTSP/1.0"},
    {"PrintableEnds", " ~", 256, " ~"},
    {"Empty", "", 256, ""},
    {"LineEnds", "a\r\nb\n", 256, "a\\x0d\\x0ab\\x0a"},
    {"EscapeSequence", "\033[31mred\033[0m", 256, "\\x1b[31mred\\x1b[0m"},
    {"Nul", "a\0b"s, 256, "a\\x00b"},
    {"TabAndDel", "\t\x7f", 256, "\\x09\\x7f"},
    {"HighBytes", "\x80\xff\xc3\xa9", 256, "\\x80\\xff\\xc3\\xa9"},
    {"Quote", "say \"hi\"", 256, "say \\x22hi\\x22"},
    {"Backslash", "a\\x41", 256, "a\\x5cx41"},
    {"CutAtTheLimit", "abcdefgh", 5, "abcde..."},
    {"CutBeforeAnEscapedByte", "abcd\n", 4, "abcd..."},
    {"CutAfterAnEscapedByte", "ab\ncd", 3, "ab\\x0a..."},
    {"ExactlyTheLimit", "abcde", 5, "abcde"},
    {"ZeroLimit", "a", 0, "..."},
};

// The name generator uses each row's name as the test name, so names must stay unique and valid
// identifiers.
INSTANTIATE_TEST_SUITE_P(Cases, Printable, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// Without a limit argument, 300 bytes come back as 256 plus "...", while exactly 256 pass
// unchanged, so "..." appears only when the input is longer than the limit.
TEST(Printable, DefaultLimitIs256Bytes) {
    const std::string text = kx::printable(std::string(300, 'z'));
    EXPECT_EQ(text, std::string(256, 'z') + "...");
    EXPECT_EQ(kx::printable(std::string(256, 'z')), std::string(256, 'z'));
}

}  // namespace
