// Fuzzes the operations API's request handling: a request read from the bytes as the HTTP
// listener reads it, routed to a program whose answers are drawn from the same bytes (paths,
// sessions and thread names with any characters). Every answer must be a well-formed
// response: a known status, JSON bodies that parse, metrics lines that are comments or
// "name{labels} value" with balanced quoting.
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <rapidjson/document.h>

#include "fuzz/check.hpp"
#include "serve/http_protocol.hpp"
#include "serve/ops_api.hpp"

namespace {

using kxfuzz::check;

// Answers every operations query from one string taken from the request, so the handler's escaping
// and formatting meet whatever bytes the fuzzer puts there.
class Program : public kx::ops::Operations {
public:
    Program(const std::string &text) : text_(text) {}
    std::vector<kx::ops::PathState> paths() override {
        std::vector<kx::ops::PathState> out(2);
        out[0].name = text_;
        out[0].source = "live";
        out[0].state = "waiting";
        // The added quote, backslash and line feed must be escaped in JSON and closed inside
        // metrics label quotes, or the checks below fail.
        out[0].target = text_ + "\"\\\n";
        out[0].lastFrame = 1.7e9;
        out[1].name = "/" + text_;
        out[1].source = "relay";
        out[1].delivers = true;
        out[1].state = "ready";
        out[1].bytesOut = text_.size();
        return out;
    }
    std::vector<kx::rtspserve::SessionInfo> sessions() override {
        kx::rtspserve::SessionInfo s;
        // Id and state follow the text's length, so across inputs both session states and a range
        // of ids reach the formatter.
        s.id = static_cast<int>(text_.size());
        s.path = text_;
        s.transport = "tcp";
        s.state = text_.size() % 2 ? "playing" : "ready";
        return {s};
    }
    // Only even ids are kicked, so both the success and the refusal answer are formatted.
    bool kick(int id) override { return id % 2 == 0; }
    kx::ops::ReloadResult reload() override {
        kx::ops::ReloadResult r;
        // Reload succeeds only when the text's length is a multiple of three (6 characters ok, 7
        // not), and the failure message and added list carry the raw text.
        r.ok = text_.size() % 3 == 0;
        r.message = text_;
        r.added = {text_};
        return r;
    }
    std::string threads() override { return "{\"threads\": {}}"; }
    kx::ops::Totals totals() override {
        kx::ops::Totals t;
        t.requests.push_back({text_, 200, 1});
        return t;
    }
    bool alive() override { return !text_.empty(); }
    // The reason is written whether or not the program is ready; ready holds only for an even
    // length, so both answers carry the raw text.
    bool ready(std::string *why) override {
        *why = text_;
        return text_.size() % 2 == 0;
    }
    double wallClock(double uptime) override { return uptime + 1.7e9; }

private:
    std::string text_;
};

// A line without a closing line feed fails, so a body must end in one. Lines starting with "# "
// are skipped. A backslash escapes only inside quotes, so in a{l="x\"y"} 1 the escaped quote
// leaves the value open until the last quote closes it.
void checkMetrics(const std::string &body) {
    size_t start = 0;
    while (start < body.size()) {
        size_t end = body.find('\n', start);
        check(end != std::string::npos, "metrics end in a line feed");
        std::string line = body.substr(start, end - start);
        start = end + 1;
        if (line.rfind("# ", 0) == 0) continue;
        bool quoted = false, escaped = false;
        for (char c : line) {
            if (escaped) escaped = false;
            else if (quoted && c == '\\') escaped = true;
            else if (c == '"') quoted = !quoted;
        }
        check(!quoted, "label values close their quotes");
        // Only the presence of some space is checked, not where it falls.
        check(line.find(' ') != std::string::npos, "a sample has a value");
    }
}

}  // namespace

// Requests that do not parse are skipped; the program's text is the body, or the query when the
// body is empty.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    kx::http::Request request;
    if (kx::http::parseRequest(reinterpret_cast<const char *>(data), size, &request) != 0) return 0;
    Program program(request.body.empty() ? request.query : request.body);
    // The same request is handled under each of the three scope values, so every answer whose
    // content depends on scope is checked.
    for (unsigned scope : {1u, 2u, 3u}) {
        kx::http::Response r = kx::ops::handle(request, program, scope);
        check(r.status >= 200 && r.status < 600, "a status");
        // An empty reason phrase marks a status with no known phrase, so an in-range but unknown
        // code still fails.
        check(strcmp(kx::http::reasonPhrase(r.status), "") != 0, "a known status");
        if (r.contentType == "application/json") {
            rapidjson::Document d;
            d.Parse(r.body.c_str());
            check(!d.HasParseError(), "JSON bodies parse");
        } else if (r.contentType.rfind("text/plain; version=0.0.4", 0) == 0) {
            checkMetrics(r.body);
        }
        // Formatted with the request's keep-alive and HEAD choice; only the status line's start is
        // checked.
        std::string bytes = kx::http::formatResponse(r, request.keepAlive, request.method == "HEAD");
        check(bytes.rfind("HTTP/1.1 ", 0) == 0, "a status line");
    }
    return 0;
}
