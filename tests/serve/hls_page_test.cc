// The HLS listener's pages: names escaped for each place they go (text, links, the script),
// hostile names that cannot break out of an element, an attribute or the script, and the
// player page's fixed parts (the playlist beside it, hls.js from the listener, nothing from
// elsewhere).
#include "serve/hls_page.hpp"

#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <rapidjson/document.h>

namespace {

using namespace kx::hls;

size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Names that try to end what they are put into.
const std::vector<std::string> kHostile = {
    "</script><script>alert(1)</script>",
    "a\"onmouseover=\"alert(1)",
    "x'><img src=x onerror=alert(1)>",
    "<!--",
    "line\xE2\x80\xA8sep\xE2\x80\xA9para",
    "ctl\x01\n\t\x7F\\\"&amp;",
    "caf\xC3\xA9 100% #1?q=2",
};

TEST(HlsPage, Escapes) {
    struct Case {
        std::string in, html, url, script;
    };
    const Case cases[] = {
        {"cam", "cam", "cam", "\"cam\""},
        {"day/cam.mkv", "day/cam.mkv", "day/cam.mkv", "\"day/cam.mkv\""},
        {"a&b<c>\"d'", "a&amp;b&lt;c&gt;&quot;d&#39;", "a%26b%3Cc%3E%22d%27", "\"a\\u0026b\\u003cc\\u003e\\\"d'\""},
        {"</script>", "&lt;/script&gt;", "%3C/script%3E", "\"\\u003c/script\\u003e\""},
        {"a b?c#d%e", "a b?c#d%e", "a%20b%3Fc%23d%25e", "\"a b?c#d%e\""},
        {"-._~", "-._~", "-._~", "\"-._~\""},
        {"caf\xC3\xA9", "caf\xC3\xA9", "caf%C3%A9", "\"caf\xC3\xA9\""},
        {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xA7", "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xA7", "%E2%80%A8%E2%80%A9%E2%80%A7",
         "\"\\u2028\\u2029\xE2\x80\xA7\""},
        {std::string("\x01\n\x7F\\", 4) + std::string(1, '\0'), std::string("\x01\n\x7F\\", 4) + std::string(1, '\0'),
         "%01%0A%7F%5C%00", "\"\\u0001\\u000a\\u007f\\\\\\u0000\""},
        {"\xE2\x80", "\xE2\x80", "%E2%80", "\"\xE2\x80\""},  // a cut-off sequence stays as it is
    };
    for (const Case &c : cases) {
        EXPECT_EQ(htmlEscape(c.in), c.html) << c.in;
        EXPECT_EQ(urlEscape(c.in), c.url) << c.in;
        EXPECT_EQ(scriptString(c.in), c.script) << c.in;
    }
}

// What the script sees is the name itself: the literal parses as JSON back to the same bytes,
// and holds none of the characters that could end a <script> or a line of JavaScript.
TEST(HlsPage, ScriptStringRoundTrips) {
    for (const std::string &name : kHostile) {
        const std::string literal = scriptString(name);
        EXPECT_EQ(literal.find_first_of("<>&\n\r"), std::string::npos) << literal;
        EXPECT_EQ(literal.find("\xE2\x80\xA8"), std::string::npos) << literal;
        EXPECT_EQ(literal.find("\xE2\x80\xA9"), std::string::npos) << literal;
        rapidjson::Document d;
        d.Parse(literal.c_str(), literal.size());
        ASSERT_FALSE(d.HasParseError()) << literal;
        ASSERT_TRUE(d.IsString());
        EXPECT_EQ(std::string(d.GetString(), d.GetStringLength()), name);
    }
}

TEST(HlsPage, PageLinks) {
    const std::pair<std::string, std::string> cases[] = {
        {"/cam", "/cam/"},
        {"cam", "/cam/"},
        {"//day/cam.mkv", "/day/cam.mkv/"},
        {"a b/c#d?e", "/a%20b/c%23d%3Fe/"},
        {"..mkv", "/..mkv/"},
        // No page is reachable by these: the browser folds the segments away.
        {"", ""},
        {"/", ""},
        {"..", ""},
        {"a/../b", ""},
        {"a/./b", ""},
        {"a//b", ""},
        {"a/", ""},
    };
    for (const auto &[path, link] : cases) EXPECT_EQ(pageLink(path), link) << path;
}

TEST(HlsPage, IndexListsLiveAndRecordedApart) {
    const std::string page = indexPage({"/cam", "/door"}, {"day/cam.mkv", "../etc/passwd"});
    const size_t live = page.find(">Live<"), recorded = page.find(">Recordings<");
    ASSERT_NE(live, std::string::npos);
    ASSERT_NE(recorded, std::string::npos);
    ASSERT_LT(live, recorded);
    const size_t cam = page.find("<a href=\"/cam/\">cam</a>"), door = page.find("<a href=\"/door/\">door</a>");
    const size_t file = page.find("<a href=\"/day/cam.mkv/\">day/cam.mkv</a>");
    EXPECT_TRUE(live < cam && cam < door && door < recorded) << page;
    EXPECT_TRUE(recorded < file && file != std::string::npos) << page;
    EXPECT_EQ(page.find("passwd"), std::string::npos);
    EXPECT_EQ(count(page, "<a href="), 3u);

    const std::string empty = indexPage({}, {});
    EXPECT_EQ(count(empty, "<p>none</p>"), 2u);
    EXPECT_EQ(count(empty, "<a href="), 0u);
}

// Every hostile name comes out as exactly one link whose text and address are the escaped
// name, and adds no element of its own.
TEST(HlsPage, IndexEscapesHostileNames) {
    const std::string page = indexPage(kHostile, kHostile);
    EXPECT_EQ(count(page, "<a href="), 2 * kHostile.size());
    EXPECT_EQ(count(page, "<script"), 0u);
    EXPECT_EQ(count(page, "<img"), 0u);
    EXPECT_EQ(count(page, "<!--"), 0u);
    for (const std::string &name : kHostile) {
        const std::string link = "<a href=\"/" + urlEscape(name) + "/\">" + htmlEscape(name) + "</a>";
        EXPECT_EQ(count(page, link), 2u) << link;
    }
}

TEST(HlsPage, PlayerPage) {
    for (bool live : {true, false}) {
        const std::string page = playerPage("day/cam.mkv", live);
        EXPECT_EQ(count(page, "<video id=\"kx-video\" muted autoplay playsinline controls></video>"), 1u);
        EXPECT_EQ(count(page, "<script src=\"/.kx/hls.min.js\"></script>"), 1u);
        EXPECT_EQ(count(page, "<script"), 2u);
        EXPECT_EQ(count(page, "var playlist = \"index.m3u8\";"), 1u);
        EXPECT_EQ(count(page, "var path = \"day/cam.mkv\";"), 1u);
        EXPECT_EQ(count(page, live ? "var live = true;" : "var live = false;"), 1u);
        EXPECT_EQ(count(page, "lowLatencyMode: live"), 1u);
        EXPECT_EQ(count(page, "<pre id=\"kx-state\">"), 1u);
        EXPECT_EQ(count(page, "window.kxState"), 1u);
        EXPECT_EQ(count(page, "id=\"kx-latency\""), live ? 1u : 0u);
        // Nothing from elsewhere: the one script file and the link to the index are the
        // only addresses, and no element carries a handler attribute.
        EXPECT_EQ(count(page, "src="), 1u);
        EXPECT_EQ(count(page, "href="), 1u);
        EXPECT_EQ(count(page, "<a href=\"/\">"), 1u);
        EXPECT_EQ(count(page, "url("), 0u);
        EXPECT_EQ(count(page, "@import"), 0u);
        const std::string markup = page.substr(0, page.find("<script"));
        EXPECT_FALSE(std::regex_search(markup, std::regex("\\son[a-z]+\\s*="))) << markup;
    }
}

TEST(HlsPage, PlayerPageKeepsHostileNamesInside) {
    for (const std::string &name : kHostile) {
        const std::string page = playerPage(name, true);
        EXPECT_EQ(count(page, "<script"), 2u) << name;
        EXPECT_EQ(count(page, "</script>"), 2u) << name;
        EXPECT_EQ(count(page, "<img"), 0u) << name;
        EXPECT_EQ(count(page, "<!--"), 0u) << name;
        EXPECT_EQ(count(page, "var path = " + scriptString(name) + ";"), 1u) << name;
        EXPECT_EQ(count(page, "<h1>" + htmlEscape(name) + "</h1>"), 1u) << name;
    }
}

}  // namespace
