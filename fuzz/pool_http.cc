// Fuzzes the pool's HTTP framer. The input is fed whole, byte by byte and in chunk sizes
// drawn from its first bytes, the last way also with the buffer given back after every read
// as an idle connection does (trim); every way must cut the messages a plain reading of the
// stream gives (below) and end with its result, and every message must be a header ending in
// an empty line with its length stored behind it. Moves inside the buffer stay within the
// bytes fed.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuzz/check.hpp"
#include "serve/framer.hpp"

using namespace kx::pool;

namespace {

using kxfuzz::check;

struct Outcome {
    std::vector<std::string> messages;
    std::vector<uint32_t> headers;
    int result = 1;

    bool operator==(const Outcome &) const = default;
};

Limits limits() {
    Limits l;
    l.maxHeader = 4096;
    l.maxContent = 65536;
    return l;
}

// nChunks 0: whole; else chunk sizes 1 + chunks[i] % 97 in turn. trimming: trim() after
// every feed.
Outcome run(const uint8_t *data, size_t size, const uint8_t *chunks, size_t nChunks, bool trimming = false) {
    const Limits l = limits();
    HttpFramer f(l);
    Outcome o;
    Messages out;
    size_t pos = 0, c = 0;
    while (pos < size && o.result == 1) {
        size_t n = nChunks ? 1 + chunks[c++ % nChunks] % 97 : size;
        if (n > size - pos) n = size - pos;
        o.result = f.feed(data + pos, n, out);
        pos += n;
        check(f.capacity() <= l.maxHeader + l.maxContent, "buffer beyond the limits");
        if (trimming) {
            const size_t buffered = f.buffered();
            f.trim();
            check(f.buffered() == buffered, "trim lost buffered bytes");
            check(buffered > 0 || f.failed() || f.capacity() == 0, "trim kept an empty buffer");
        }
    }
    check(f.bytesMoved() <= size, "bytes moved more than once");
    for (kx_String *s : out) {
        check(s->buffer[s->lenth] == 0, "message not NUL-terminated");
        uint32_t h;
        memcpy(&h, s->buffer + s->lenth + 1, 4);
        check(h >= 4 && h <= s->lenth && h <= l.maxHeader, "header length");
        check(memcmp(s->buffer + h - 4, "\r\n\r\n", 4) == 0, "header does not end in an empty line");
        o.messages.emplace_back(s->buffer, s->lenth);
        o.headers.push_back(h);
        kx_String_delete__OI(s);
    }
    return o;
}

// The stream read front to back: a NUL outside a body drops what came before it; a header
// ends at the first empty line after that; maxHeader bytes without either fail.
Outcome reference(const uint8_t *data, size_t size) {
    const Limits l = limits();
    const char *p = reinterpret_cast<const char *>(data);
    Outcome o;
    size_t start = 0, i = 0;
    while (i < size) {
        if (p[i] == 0) {
            start = ++i;
            continue;
        }
        ++i;
        if (i - start >= 4 && memcmp(p + i - 4, "\r\n\r\n", 4) == 0) {
            uint64_t body = 0;
            int rv = httpContentLength(p + start, i - start, l.maxContent, &body);
            if (rv != 1) {
                o.result = rv;
                return o;
            }
            if (size - i < body) return o;  // waits for the rest of the body
            size_t end = i + static_cast<size_t>(body);
            o.messages.emplace_back(p + start, end - start);
            o.headers.push_back(static_cast<uint32_t>(i - start));
            start = i = end;
        } else if (i - start == l.maxHeader) {
            o.result = kFrameHeaderTooLong;
            return o;
        }
    }
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    size_t nChunks = size > 0 ? data[0] % 16 : 0;
    if (nChunks + 1 > size) nChunks = 0;
    const uint8_t *chunks = data + 1;
    const uint8_t *stream = data + 1 + nChunks;
    size_t streamSize = size > nChunks ? size - 1 - nChunks : 0;
    if (size == 0) streamSize = 0;
    static const uint8_t kOne = 0;
    Outcome expected = reference(stream, streamSize);
    check(run(stream, streamSize, nullptr, 0) == expected, "whole feed differs from the stream's reading");
    check(run(stream, streamSize, &kOne, 1) == expected, "byte-by-byte feed differs from the stream's reading");
    check(run(stream, streamSize, chunks, nChunks) == expected, "chunked feed differs from the stream's reading");
    check(run(stream, streamSize, chunks, nChunks, true) == expected,
          "chunked feed with trims differs from the stream's reading");
    return 0;
}
