// Fragmented MP4: the initialization segment, media fragments, and the sample and codec
// helpers around them.
#include "container/fmp4.hpp"

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <set>

namespace kx::fmp4 {

namespace {

constexpr uint64_t kBoxLimit = UINT32_MAX;  // a 32-bit box size; larger boxes are refused
constexpr size_t kRecordLimit = 65535;      // a configuration record's room in its sample entry

// Appends big-endian fields and boxes to a string. A box is opened with its type and closed
// once its body is written, which fills in its size.
class Writer {
public:
    explicit Writer(std::string *out) : out_(out) {}

    void u8(uint8_t v) { out_->push_back(static_cast<char>(v)); }
    void u16(uint16_t v) {
        u8(static_cast<uint8_t>(v >> 8));
        u8(static_cast<uint8_t>(v));
    }
    void u24(uint32_t v) {
        u8(static_cast<uint8_t>(v >> 16));
        u16(static_cast<uint16_t>(v));
    }
    void u32(uint32_t v) {
        u16(static_cast<uint16_t>(v >> 16));
        u16(static_cast<uint16_t>(v));
    }
    void u64(uint64_t v) {
        u32(static_cast<uint32_t>(v >> 32));
        u32(static_cast<uint32_t>(v));
    }
    void zeros(size_t n) { out_->append(n, '\0'); }
    void bytes(std::string_view b) { out_->append(b.data(), b.size()); }
    void fourcc(const char *t) { out_->append(t, 4); }

    size_t open(const char *type) {
        const size_t at = out_->size();
        u32(0);
        fourcc(type);
        return at;
    }
    // A full box: version and flags after the type.
    size_t openFull(const char *type, uint8_t version, uint32_t flags) {
        const size_t at = open(type);
        u8(version);
        u24(flags);
        return at;
    }
    // False when the box grew past what its 32-bit size can say.
    bool close(size_t at) {
        const uint64_t size = out_->size() - at;
        if (size > kBoxLimit) return false;
        put32(at, static_cast<uint32_t>(size));
        return true;
    }
    void put32(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) (*out_)[at + i] = static_cast<char>(v >> (24 - 8 * i));
    }
    size_t size() const { return out_->size(); }

private:
    std::string *out_;
};

// The unity matrix of mvhd and tkhd.
void matrix(Writer &w) {
    static const uint32_t kUnity[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
    for (uint32_t v : kUnity) w.u32(v);
}

bool isVideo(Codec c) { return c == Codec::h264 || c == Codec::h265; }

// The smallest record each codec's sample entry is worth writing with: the avcC head up to
// its first SPS count, the hvcC head up to its array count, the two AudioSpecificConfig bytes.
size_t minimumRecord(Codec c) {
    switch (c) {
        case Codec::h264: return 7;
        case Codec::h265: return 23;
        case Codec::aac: return 2;
    }
    return SIZE_MAX;
}

bool describable(const Track &t) {
    if (t.id == 0 || t.timescale == 0) return false;
    if (t.config.size() < minimumRecord(t.codec) || t.config.size() > kRecordLimit) return false;
    if (isVideo(t.codec)) {
        return t.config[0] == 1 && t.width > 0 && t.width <= 65535 && t.height > 0 && t.height <= 65535;
    }
    return t.sampleRate > 0 && t.channels > 0;
}

// An MPEG-4 descriptor head: its tag and the body length in the four-byte form.
void descriptor(Writer &w, uint8_t tag, uint32_t length) {
    w.u8(tag);
    w.u8(static_cast<uint8_t>(0x80 | ((length >> 21) & 0x7F)));
    w.u8(static_cast<uint8_t>(0x80 | ((length >> 14) & 0x7F)));
    w.u8(static_cast<uint8_t>(0x80 | ((length >> 7) & 0x7F)));
    w.u8(static_cast<uint8_t>(length & 0x7F));
}

void videoEntry(Writer &w, const Track &t) {
    const bool avc = t.codec == Codec::h264;
    const size_t entry = w.open(avc ? "avc1" : "hvc1");
    w.zeros(6);
    w.u16(1);  // data_reference_index
    w.zeros(16);
    w.u16(static_cast<uint16_t>(t.width));
    w.u16(static_cast<uint16_t>(t.height));
    w.u32(0x00480000);  // 72 dpi both ways
    w.u32(0x00480000);
    w.u32(0);
    w.u16(1);     // frame_count
    w.zeros(32);  // compressorname
    w.u16(0x0018);
    w.u16(0xFFFF);
    const size_t record = w.open(avc ? "avcC" : "hvcC");
    w.bytes(t.config);
    w.close(record);
    w.close(entry);
}

void audioEntry(Writer &w, const Track &t) {
    const size_t entry = w.open("mp4a");
    w.zeros(6);
    w.u16(1);  // data_reference_index
    w.zeros(8);
    w.u16(t.channels);
    w.u16(16);  // samplesize
    w.zeros(4);
    // 16.16 fixed point; rates past 65535 Hz are told by the AudioSpecificConfig alone.
    w.u32(t.sampleRate <= 65535 ? t.sampleRate << 16 : 0);
    const size_t esds = w.openFull("esds", 0, 0);
    const uint32_t asc = static_cast<uint32_t>(t.config.size());
    const uint32_t decoderConfig = 13 + 5 + asc;
    descriptor(w, 3, 3 + 5 + decoderConfig + 5 + 1);  // ES_Descriptor
    w.u16(static_cast<uint16_t>(t.id));               // ES_ID
    w.u8(0);                                          // no dependency, URL or OCR stream
    descriptor(w, 4, decoderConfig);                  // DecoderConfigDescriptor
    w.u8(0x40);                                       // objectTypeIndication: MPEG-4 audio
    w.u8(0x15);                                       // streamType audio, upStream 0, reserved 1
    w.u24(0);                                         // bufferSizeDB
    w.u32(0);                                         // maxBitrate
    w.u32(0);                                         // avgBitrate
    descriptor(w, 5, asc);                            // DecoderSpecificInfo
    w.bytes(t.config);
    descriptor(w, 6, 1);  // SLConfigDescriptor
    w.u8(2);              // predefined: MP4 files
    w.close(esds);
    w.close(entry);
}

void trak(Writer &w, const Track &t) {
    const bool video = isVideo(t.codec);
    const size_t trak = w.open("trak");

    const size_t tkhd = w.openFull("tkhd", 0, 3);  // enabled, in movie
    w.u32(0);                                      // creation_time
    w.u32(0);                                      // modification_time
    w.u32(t.id);
    w.u32(0);
    w.u32(0);  // duration: told by the fragments
    w.zeros(8);
    w.u16(0);  // layer
    w.u16(0);  // alternate_group
    w.u16(video ? 0 : 0x0100);
    w.u16(0);
    matrix(w);
    w.u32(video ? t.width << 16 : 0);
    w.u32(video ? t.height << 16 : 0);
    w.close(tkhd);

    const size_t mdia = w.open("mdia");
    const size_t mdhd = w.openFull("mdhd", 0, 0);
    w.u32(0);
    w.u32(0);
    w.u32(t.timescale);
    w.u32(0);
    w.u16(0x55C4);  // language "und"
    w.u16(0);
    w.close(mdhd);

    const size_t hdlr = w.openFull("hdlr", 0, 0);
    w.u32(0);
    w.fourcc(video ? "vide" : "soun");
    w.zeros(12);
    const char *name = video ? "VideoHandler" : "SoundHandler";
    w.bytes(std::string_view(name, strlen(name) + 1));
    w.close(hdlr);

    const size_t minf = w.open("minf");
    if (video) {
        const size_t vmhd = w.openFull("vmhd", 0, 1);
        w.zeros(8);  // graphicsmode copy, opcolor
        w.close(vmhd);
    } else {
        const size_t smhd = w.openFull("smhd", 0, 0);
        w.zeros(4);  // balance, reserved
        w.close(smhd);
    }
    const size_t dinf = w.open("dinf");
    const size_t dref = w.openFull("dref", 0, 0);
    w.u32(1);
    w.close(w.openFull("url ", 0, 1));  // the media is in this file
    w.close(dref);
    w.close(dinf);

    const size_t stbl = w.open("stbl");
    const size_t stsd = w.openFull("stsd", 0, 0);
    w.u32(1);
    if (video) {
        videoEntry(w, t);
    } else {
        audioEntry(w, t);
    }
    w.close(stsd);
    // The sample tables stay empty: every sample is in a fragment.
    for (const char *table : {"stts", "stsc", "stco"}) {
        const size_t box = w.openFull(table, 0, 0);
        w.u32(0);
        w.close(box);
    }
    const size_t stsz = w.openFull("stsz", 0, 0);
    w.u32(0);
    w.u32(0);
    w.close(stsz);
    w.close(stbl);
    w.close(minf);
    w.close(mdia);
    w.close(trak);
}

// The 32-bit sample flags of trun: a sync sample depends on no other; any other depends on
// others and is not a sync sample.
uint32_t sampleFlags(bool key) { return key ? 0x02000000u : 0x01010000u; }

}  // namespace

std::string initSegment(const std::vector<Track> &tracks) {
    if (tracks.empty()) return {};
    std::set<uint32_t> ids;
    uint32_t lastId = 0;
    bool h264 = false, h265 = false;
    for (const Track &t : tracks) {
        if (!describable(t) || !ids.insert(t.id).second) return {};
        lastId = std::max(lastId, t.id);
        h264 |= t.codec == Codec::h264;
        h265 |= t.codec == Codec::h265;
    }

    std::string out;
    Writer w(&out);
    const size_t ftyp = w.open("ftyp");
    w.fourcc("iso6");
    w.u32(0);
    for (const char *brand : {"iso6", "cmfc", "mp41"}) w.fourcc(brand);
    if (h264) w.fourcc("avc1");
    if (h265) w.fourcc("hvc1");
    w.close(ftyp);

    const size_t moov = w.open("moov");
    const size_t mvhd = w.openFull("mvhd", 0, 0);
    w.u32(0);
    w.u32(0);
    w.u32(1000);  // timescale
    w.u32(0);     // duration: unknown up front
    w.u32(0x00010000);
    w.u16(0x0100);
    w.zeros(10);
    matrix(w);
    w.zeros(24);
    w.u32(lastId == UINT32_MAX ? UINT32_MAX : lastId + 1);  // next_track_ID
    w.close(mvhd);

    for (const Track &t : tracks) trak(w, t);

    const size_t mvex = w.open("mvex");
    for (const Track &t : tracks) {
        const size_t trex = w.openFull("trex", 0, 0);
        w.u32(t.id);
        w.u32(1);  // default_sample_description_index
        w.u32(0);
        w.u32(0);
        w.u32(0);
        w.close(trex);
    }
    w.close(mvex);
    w.close(moov);
    return out;
}

std::string mediaFragment(uint32_t sequence, const std::vector<Run> &runs) {
    // Sizes first, so that the data offsets are known while the moof is written and nothing
    // is written for a fragment that would not fit.
    constexpr uint64_t kTraf = 8 + 16 + 20 + 20;  // traf, tfhd, tfdt, trun head with its data offset
    constexpr uint64_t kPerSample = 16;
    uint64_t moofSize = 8 + 16;  // moof, mfhd
    uint64_t media = 0;
    bool any = false;
    for (const Run &run : runs) {
        if (run.trackId == 0) return {};
        if (run.samples.empty()) continue;
        any = true;
        moofSize += kTraf + kPerSample * run.samples.size();
        for (const Sample &s : run.samples) {
            if (s.data.size() > kBoxLimit) return {};
            media += s.data.size();
        }
        if (moofSize > kBoxLimit || media > kBoxLimit) return {};
    }
    if (!any || moofSize + 8 + media > kBoxLimit) return {};
    // trun's data offset is signed: every run must begin within 2 GiB of the moof.
    uint64_t runStart = moofSize + 8;
    for (const Run &run : runs) {
        if (run.samples.empty()) continue;
        if (runStart > INT32_MAX) return {};
        for (const Sample &s : run.samples) runStart += s.data.size();
    }

    std::string out;
    out.reserve(static_cast<size_t>(moofSize + 8 + media));
    Writer w(&out);
    const size_t moof = w.open("moof");
    const size_t mfhd = w.openFull("mfhd", 0, 0);
    w.u32(sequence);
    w.close(mfhd);

    // Samples lie in the mdat run after run; trun's data offset counts from the moof's first
    // byte (default-base-is-moof).
    uint64_t dataOffset = moofSize + 8;
    for (const Run &run : runs) {
        if (run.samples.empty()) continue;
        const size_t traf = w.open("traf");
        const size_t tfhd = w.openFull("tfhd", 0, 0x020000);
        w.u32(run.trackId);
        w.close(tfhd);
        const size_t tfdt = w.openFull("tfdt", 1, 0);
        w.u64(run.baseDecodeTime);
        w.close(tfdt);
        // data offset, then per sample duration, size, flags and composition offset
        const size_t trun = w.openFull("trun", 1, 0x000F01);
        w.u32(static_cast<uint32_t>(run.samples.size()));
        w.u32(static_cast<uint32_t>(dataOffset));
        for (const Sample &s : run.samples) {
            w.u32(s.duration);
            w.u32(static_cast<uint32_t>(s.data.size()));
            w.u32(sampleFlags(s.key));
            w.u32(static_cast<uint32_t>(s.compositionOffset));
            dataOffset += s.data.size();
        }
        w.close(trun);
        w.close(traf);
    }
    w.close(moof);

    const size_t mdat = w.open("mdat");
    for (const Run &run : runs) {
        for (const Sample &s : run.samples) w.bytes(s.data);
    }
    w.close(mdat);
    return out;
}

bool lengthPrefixed(std::string_view annexB, std::string *out) {
    const auto *p = reinterpret_cast<const uint8_t *>(annexB.data());
    const size_t n = annexB.size();
    // Where the next 00 00 01 at or after i begins (n when there is none).
    auto nextCode = [&](size_t i) {
        for (; i + 3 <= n; ++i) {
            if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) return i;
        }
        return n;
    };
    bool any = false;
    size_t code = nextCode(0);
    while (code < n) {
        const size_t begin = code + 3;
        const size_t following = nextCode(begin);
        size_t end = following;
        // Zero bytes before a start code (its fourth byte, trailing_zero_8bits) are no part of
        // the unit; no unit ends in a zero byte of its own.
        while (end > begin && p[end - 1] == 0) --end;
        const size_t len = end - begin;
        code = following;
        if (len == 0) continue;
        // Access-unit delimiters: H.264 type 9 (one header byte, nal_ref_idc 0, and one payload
        // byte) and H.265 type 35 (46 01, one payload byte). Told apart by their whole form,
        // since a lone header byte means different things in the two codecs.
        if ((p[begin] == 0x09 && len <= 3) || (p[begin] == 0x46 && len >= 2 && p[begin + 1] == 0x01 && len <= 4)) {
            continue;
        }
        if (len > UINT32_MAX) return false;
        const uint32_t l = static_cast<uint32_t>(len);
        const char head[4] = {static_cast<char>(l >> 24), static_cast<char>(l >> 16), static_cast<char>(l >> 8),
                              static_cast<char>(l)};
        out->append(head, 4);
        out->append(reinterpret_cast<const char *>(p + begin), len);
        any = true;
    }
    return any;
}

std::string codecsValue(const Track &track) {
    const auto *c = reinterpret_cast<const uint8_t *>(track.config.data());
    const size_t n = track.config.size();
    char buf[96];
    switch (track.codec) {
        case Codec::h264:
            // profile_idc, the constraint flags and level_idc as the record copies them from the SPS
            if (n < 4) return {};
            snprintf(buf, sizeof buf, "avc1.%02x%02x%02x", c[1], c[2], c[3]);
            return buf;
        case Codec::h265: {
            if (n < 13) return {};
            std::string v = "hvc1.";
            static const char *const kSpace[4] = {"", "A", "B", "C"};
            v += kSpace[c[1] >> 6];
            v += std::to_string(c[1] & 0x1F);
            // The 32 compatibility flags in reverse bit order, in hex without leading zeros.
            const uint32_t flags = (uint32_t(c[2]) << 24) | (uint32_t(c[3]) << 16) | (uint32_t(c[4]) << 8) | c[5];
            uint32_t reversed = 0;
            for (int i = 0; i < 32; ++i) reversed |= ((flags >> i) & 1u) << (31 - i);
            snprintf(buf, sizeof buf, ".%X.%c%u", reversed, (c[1] & 0x20) ? 'H' : 'L', c[12]);
            v += buf;
            // The six constraint bytes, each in hex, without the zero ones at the end.
            int last = 5;
            while (last >= 0 && c[6 + last] == 0) --last;
            for (int i = 0; i <= last; ++i) {
                snprintf(buf, sizeof buf, ".%X", c[6 + i]);
                v += buf;
            }
            return v;
        }
        case Codec::aac: {
            if (n < 2) return {};
            unsigned type = c[0] >> 3;
            if (type == 31) type = 32 + (((c[0] & 7) << 3) | (c[1] >> 5));
            snprintf(buf, sizeof buf, "mp4a.40.%u", type);
            return buf;
        }
    }
    return {};
}

}  // namespace kx::fmp4
