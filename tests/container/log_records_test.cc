// The log records of the Matroska writer and of the XML loader, each driven by the path that
// writes it and matched against its printf format: level, record form, function label, text.
#define _GNU_SOURCE 1
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "kx/mkv_writer.h"
#include "kx/xml.h"
#include "tests/support/log_records.hpp"

namespace {

// A file kept in memory whose writes fail from the failFrom-th on (0: never) and whose
// absolute seeks fail when failSeek is set. Unbuffered: every fwrite is one write here.
struct Sink {
    int writes = 0;
    int failFrom = 0;
    bool failSeek = false;
    off64_t at = 0;
    std::string data;
    FILE *file = nullptr;

    explicit Sink(int failFromWrite = 0, bool failAbsoluteSeek = false)
        : failFrom(failFromWrite), failSeek(failAbsoluteSeek) {
        cookie_io_functions_t io = {nullptr, write, seek, nullptr};
        file = fopencookie(this, "w", io);
        setvbuf(file, nullptr, _IONBF, 0);
    }
    ~Sink() { fclose(file); }

    static ssize_t write(void *cookie, const char *p, size_t n) {
        auto *s = static_cast<Sink *>(cookie);
        if (s->failFrom != 0 && ++s->writes >= s->failFrom) {
            errno = ENOSPC;
            return 0;
        }
        if (s->data.size() < size_t(s->at) + n) s->data.resize(size_t(s->at) + n);
        s->data.replace(size_t(s->at), n, p, n);
        s->at += off64_t(n);
        return ssize_t(n);
    }
    static int seek(void *cookie, off64_t *offset, int whence) {
        auto *s = static_cast<Sink *>(cookie);
        if (whence == SEEK_SET && s->failSeek) {
            errno = ESPIPE;
            return -1;
        }
        s->at = whence == SEEK_SET ? *offset : whence == SEEK_CUR ? s->at + *offset : off64_t(s->data.size()) + *offset;
        *offset = s->at;
        return 0;
    }
};

// Fields: type, codec, width, height, frameRate, sampleRate, channels, codecPrivate, font.
video_mkv_writer_track mjpeg() {
    return {VIDEO_MKV_TRACK_VIDEO, VIDEO_MKV_CODEC_MJPEG, 16, 16, 25, 0, 0, nullptr, nullptr, 0};
}
video_mkv_writer_track aac() {
    return {VIDEO_MKV_TRACK_AUDIO, VIDEO_MKV_CODEC_AAC, 0, 0, 0, 48000, 2, nullptr, nullptr, 0};
}

// Makes a recording of tracks into a sink that fails from its failFrom-th write, then saves
// one 8-byte frame on track 1 (when the recording was made) and finishes it.
void record(int failFrom, bool failSeek, std::initializer_list<video_mkv_writer_track> tracks) {
    Sink sink(failFrom, failSeek);
    const std::vector<video_mkv_writer_track> list(tracks);
    video_mkv_writer *m = video_mkv_new_for_file_save__IO(sink.file, uint8_t(list.size()), list.data());
    if (m == nullptr) return;
    const uint8_t frame[8] = {0xFF, 0xD8, 1, 2, 3, 4, 0xFF, 0xD9};
    uint32_t length = sizeof frame;
    video_mkv_file_save_frame(m, 1, 1, &length, frame);
    video_mkv_file_save_finish(m);
    video_mkv_writer_delete__OI(m);
}

void save_on_track(uint8_t track, uint32_t length) {
    Sink sink;
    const video_mkv_writer_track list[] = {mjpeg(), aac()};
    video_mkv_writer *m = video_mkv_new_for_file_save__IO(sink.file, 2, list);
    ASSERT_NE(m, nullptr);
    const uint8_t frame[4] = {1, 2, 3, 4};
    video_mkv_file_save_frame(m, track, 0, &length, frame);
    video_mkv_writer_delete__OI(m);
}

void load_xml(const char *text) {
    if (kx_Xml *x = kx_Xml_new_from_string__IO(text)) kx_Xml_delete__OI(x);
}

struct Row {
    const char *path;
    std::function<void()> drive;
    char kind;  // 'E' error record, 'S' short record
    const char *label;
    const char *format;
};

TEST(LogRecords, TextsOfTheMatroskaWriterAndTheXmlLoader) {
    const char *kNew = "video_mkv_new_for_file_save__IO", *kFrame = "video_mkv_file_save_frame",
               *kFinish = "video_mkv_file_save_finish", *kXml = "kx_Xml_new_from_string_buffer__IO";
    video_mkv_writer_track subtitles = {};
    subtitles.type = 5;
    video_mkv_writer_track badCodec = mjpeg(), noChannels = aac(), noRate = mjpeg();
    badCodec.codec = 9;
    noChannels.channels = 0;
    noRate.frameRate = 0;
    const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\"";
    const Row rows[] = {
        {"unknown track type",
         [&] {
             record(0, false, {mjpeg(), subtitles});
         },
         'E', kNew, "Invalid type(=%#hhx,%#hhx,%hhu),%hhu,%hhu,%hhu,%hhu,%#llx."},
        {"unknown video codec", [&] { record(0, false, {badCodec}); }, 'E', kNew,
         "Invalid encodeType(=%hhu,%u,%u,%hhu,%f),%#hhx,%hhu,%hhu,%hhu,%hhu,%hhu,%#llx."},
        {"audio without channels", [&] { record(0, false, {noChannels}); }, 'E', kNew,
         "Invalid encodeType(=%hhu,%u,%u,%hhu,%f),%#hhx,%hhu,%hhu,%hhu,%hhu,%hhu,%#llx."},
        {"frame rate 0", [&] { record(0, false, {noRate}); }, 'E', kNew, "Invalid frameRate(=%f)."},
        {"head not written", [] { record(1, false, {mjpeg()}); }, 'E', kNew,
         "Write head error:\"%s\",%hhu,%hhu,%hhu,%hhu,%#llx."},
        {"Tracks head not written", [] { record(2, false, {mjpeg()}); }, 'E', kNew,
         "Write tracks head error:\"%s\",%hhu,%hhu,%hhu,%hhu,%#llx."},
        {"track entries not written", [] { record(3, false, {mjpeg()}); }, 'E', kNew,
         "Write tracks failed,%hhu,%hhu,%hhu,%hhu,%#llx."},
        {"cluster not written", [] { record(4, false, {mjpeg()}); }, 'E', kFrame,
         "Write data error:\"%s\",(%hhu,%hhu,%d,%llx),"},
        {"block head not written", [] { record(5, false, {mjpeg()}); }, 'E', kFrame,
         "Write head error:\"%s\",(%hhu,%hhu,%u,%llx),"},
        {"cluster size not patched", [] { record(0, true, {mjpeg()}); }, 'E', kFinish,
         "Fseek error:\"%s\",(%hhu,%hhu,%d,%llx),"},
        {"finish after a failed seek", [] { record(0, true, {mjpeg()}); }, 'E', kFinish, "Save index failed,%#llx."},
        {"frame on an audio track", [] { save_on_track(2, 4); }, 'E', kFrame,
         "Error encodeType(=%hhu),(%hhu,%hhu,%d,%llx),"},
        {"empty frame", [] { save_on_track(1, 0); }, 'E', kFrame, "Error len(=%llu),(%hhu,%hhu,%d,%llx),"},
        {"XML without a tag", [] { load_xml("no tag"); }, 'S', kXml, "Invalid data."},
        {"XML comment without its end", [&] { load_xml((decl + "?><!-- open <r/>").c_str()); }, 'S', kXml,
         "Invalid comment."},
        {"XML version twice", [&] { load_xml((decl + " version=\"2\"?><r/>").c_str()); }, 'S', kXml, "Second version."},
        {"XML encoding twice", [&] { load_xml((decl + " encoding=\"GBK\"?><r/>").c_str()); }, 'S', kXml,
         "Second encoding."},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.path);
        kxtest::StdoutCapture out;
        r.drive();
        const std::string text = out.text();
        out.restore();
        // A failed write also prints the writer's state on a line of its own, which the
        // parser adds to the record before it: each record here is one line.
        std::vector<kxtest::LogRecord> records = kxtest::parseRecords(text);
        for (kxtest::LogRecord &rec : records) rec.text = rec.text.substr(0, rec.text.find('\n'));
        const kxtest::LogRecord *found = kxtest::findRecord(records, r.format);
        ASSERT_NE(found, nullptr) << r.format << "\n" << kxtest::strip_colours(text);
        EXPECT_EQ(found->level, 5);
        EXPECT_EQ(found->kind, r.kind);
        EXPECT_EQ(found->label, r.label);
    }
}

}  // namespace
