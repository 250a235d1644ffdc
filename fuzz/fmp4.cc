// Fuzzes the fragmented MP4 writer: tracks and runs built from the input. An init segment or
// fragment that is made is walked box by box: every size fits its parent and the children
// fill their parent exactly; a fragment is one moof and one mdat, every trun's data offset
// lands in the mdat and its samples' bytes are there in order. A fragment is refused only
// for a run of track 0 or when no run has a sample. The Annex B converter's output is
// 4-byte-length units that fill it exactly, and the codecs value of any record is made
// without reading past it.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <string_view>
#include <vector>

#include "container/fmp4.hpp"
#include "fuzz/check.hpp"

using kxfuzz::check;

namespace {

uint32_t be32(std::string_view b, size_t at) {
    return (uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
           (uint32_t(uint8_t(b[at + 2])) << 8) | uint8_t(b[at + 3]);
}

struct Box {
    std::string type;
    size_t at = 0;  // first byte of the box in the whole file
    std::string_view body;
};

// The boxes that fill data exactly (anything else aborts).
std::vector<Box> walk(std::string_view whole, std::string_view data) {
    std::vector<Box> out;
    size_t at = 0;
    while (at < data.size()) {
        check(data.size() - at >= 8, "box head past its parent");
        const uint32_t size = be32(data, at);
        check(size >= 8 && size <= data.size() - at, "box size outside its parent");
        Box b;
        b.type.assign(data.data() + at + 4, 4);
        b.at = static_cast<size_t>(data.data() + at - whole.data());
        b.body = data.substr(at + 8, size - 8);
        out.push_back(b);
        at += size;
    }
    return out;
}

// Walks every box that holds others, down to the leaves; returns the sample entries' records.
void walkAll(std::string_view whole, std::string_view data, std::vector<std::string_view> *records) {
    for (const Box &b : walk(whole, data)) {
        size_t skip = SIZE_MAX;
        if (b.type == "moov" || b.type == "trak" || b.type == "mdia" || b.type == "minf" || b.type == "dinf" ||
            b.type == "stbl" || b.type == "mvex" || b.type == "moof" || b.type == "traf")
            skip = 0;
        else if (b.type == "stsd" || b.type == "dref")
            skip = 8;
        else if (b.type == "avc1" || b.type == "hvc1")
            skip = 78;
        else if (b.type == "mp4a")
            skip = 28;
        else if (b.type == "avcC" || b.type == "hvcC")
            records->push_back(b.body);
        if (skip == SIZE_MAX) continue;
        check(b.body.size() >= skip, "holder shorter than its head");
        walkAll(whole, b.body.substr(skip), records);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzedDataProvider in(data, size);

    std::vector<kx::fmp4::Track> tracks(in.ConsumeIntegralInRange<size_t>(0, 3));
    for (kx::fmp4::Track &t : tracks) {
        t.id = in.ConsumeIntegralInRange<uint32_t>(0, 4);
        t.codec = static_cast<kx::fmp4::Codec>(in.ConsumeIntegralInRange<uint8_t>(0, 2));
        t.timescale = in.ConsumeIntegralInRange<uint32_t>(0, 100000);
        t.width = in.ConsumeIntegralInRange<uint32_t>(0, 70000);
        t.height = in.ConsumeIntegralInRange<uint32_t>(0, 70000);
        t.sampleRate = in.ConsumeIntegral<uint32_t>();
        t.channels = in.ConsumeIntegral<uint16_t>();
        t.config = in.ConsumeRandomLengthString(64);
        (void)kx::fmp4::codecsValue(t);
    }
    const std::string init = kx::fmp4::initSegment(tracks);
    if (!init.empty()) {
        std::vector<std::string_view> records;
        walkAll(init, init, &records);
        size_t videos = 0;
        for (const kx::fmp4::Track &t : tracks) {
            if (t.codec == kx::fmp4::Codec::aac) continue;
            check(videos < records.size() && records[videos] == t.config, "record not in its sample entry");
            ++videos;
        }
        check(videos == records.size(), "records without tracks");
        const std::vector<Box> top = walk(init, init);
        check(top.size() == 2 && top[0].type == "ftyp" && top[1].type == "moov", "init is not ftyp + moov");
    }

    std::vector<kx::fmp4::Run> runs(in.ConsumeIntegralInRange<size_t>(0, 4));
    std::vector<std::string> payloads;
    payloads.reserve(64);
    bool zeroTrack = false, anySample = false;
    for (kx::fmp4::Run &r : runs) {
        r.trackId = in.ConsumeIntegralInRange<uint32_t>(0, 4);
        r.baseDecodeTime = in.ConsumeIntegral<uint64_t>();
        zeroTrack |= r.trackId == 0;
        const size_t n = in.ConsumeIntegralInRange<size_t>(0, 16);
        for (size_t i = 0; i < n && payloads.size() < 64; ++i) {
            payloads.push_back(in.ConsumeRandomLengthString(32));
            kx::fmp4::Sample s;
            s.duration = in.ConsumeIntegral<uint32_t>();
            s.compositionOffset = in.ConsumeIntegral<int32_t>();
            s.key = in.ConsumeBool();
            s.data = payloads.back();
            r.samples.push_back(s);
            anySample = true;
        }
    }
    const uint32_t sequence = in.ConsumeIntegral<uint32_t>();
    const std::string fragment = kx::fmp4::mediaFragment(sequence, runs);
    check(fragment.empty() == (zeroTrack || !anySample), "fragment refused or made wrongly");
    if (!fragment.empty()) {
        std::vector<std::string_view> none;
        walkAll(fragment, fragment, &none);
        const std::vector<Box> top = walk(fragment, fragment);
        check(top.size() == 2 && top[0].type == "moof" && top[1].type == "mdat", "fragment is not moof + mdat");
        const size_t mdatBegin = top[1].at + 8, mdatEnd = top[1].at + 8 + top[1].body.size();
        check(be32(walk(fragment, top[0].body)[0].body, 4) == sequence, "sequence number");
        size_t expectedAt = mdatBegin;
        size_t run = 0;
        for (const Box &traf : walk(fragment, top[0].body)) {
            if (traf.type != "traf") continue;
            while (run < runs.size() && runs[run].samples.empty()) ++run;
            check(run < runs.size(), "more trafs than runs with samples");
            const std::vector<Box> parts = walk(fragment, traf.body);
            check(parts.size() == 3 && parts[2].type == "trun", "traf is not tfhd, tfdt, trun");
            check(be32(parts[0].body, 4) == runs[run].trackId, "track id");
            const std::string_view trun = parts[2].body;
            const uint32_t count = be32(trun, 4);
            check(count == runs[run].samples.size() && trun.size() == 12 + 16 * size_t(count), "trun length");
            size_t at = be32(trun, 8);  // from the moof's first byte, which is the fragment's
            check(at == expectedAt, "data offset");
            for (uint32_t i = 0; i < count; ++i) {
                const uint32_t len = be32(trun, 12 + 16 * i + 4);
                check(at >= mdatBegin && len <= mdatEnd - at, "sample outside the mdat");
                check(std::string_view(fragment).substr(at, len) == runs[run].samples[i].data, "sample bytes");
                at += len;
            }
            expectedAt = at;
            ++run;
        }
        check(expectedAt == mdatEnd, "mdat holds more than the samples");
    }

    std::string units = "head";
    const std::string annexB = in.ConsumeRemainingBytesAsString();
    const bool any = kx::fmp4::lengthPrefixed(annexB, &units);
    check(units.compare(0, 4, "head") == 0, "output not appended");
    check(any == (units.size() > 4), "result and output disagree");
    for (size_t at = 4; at < units.size();) {
        check(units.size() - at >= 4, "length cut");
        const uint32_t len = be32(units, at);
        check(len > 0 && len <= units.size() - at - 4, "unit length");
        check(annexB.find(units.substr(at + 4, len)) != std::string::npos, "unit not from the input");
        at += 4 + len;
    }
    return 0;
}
