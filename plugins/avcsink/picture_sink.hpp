// Decoder core shared by the decoder plug-ins (H.264 and HEVC): one libavcodec context
// driven through the send/receive API on one codec thread, pictures copied into the
// caller's buffer in one of three planar layouts.
//
// Results of decode():
//    1  one picture written; *pictureTag is the tag of the unit that carried it
//    0  unit accepted, no picture yet: the stream reorders pictures (B-frames) and the
//       decoder holds them back; or, for a drain call, nothing is held any more
//   -1  the unit did not decode to a picture (logged)
//   -2  the picture's size differs from *width / *height: both are overwritten with
//       the decoded size, nothing is written and the picture stays first in line, so a
//       retry with the size just learnt (even with the same unit) delivers it
// A call with bufferLenth 0 drains: it hands out the next held picture (1) or, once
// none is left, returns 0 and leaves the decoder ready for a new stream.
//
// Hosted decoding (decodeHosted) returns pictures as the host's own (kx_picture_host of
// kx/codec.h). Once a handle has a host, libavcodec's picture buffers are taken from it where
// the host's layout can serve as the decoder's: the picture's size is the coded size (no
// cropping) and both plane widths are multiples of the row alignment libavcodec asks for. The
// decoder then decodes straight into the picture it hands out, and its buffer keeps a
// reference to the picture while the decoder predicts from it. Other pictures are copied into
// one the host makes: band by band as the decoder finishes their rows where the codec reports
// them (H.264: the rows are still in the cache then), else whole when they are handed out.
//
// The plug-ins do not link libkxlib: their records use the plug-in record format.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <map>
#include <new>
#include <unordered_map>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
}

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "kx/codec.h"
#include "plugin_log.hpp"

namespace kxsink {

// Destination layouts (outType).
enum Layout : uint8_t { kYcc = 0, kLumaOnly = 1, kYuv420p = 2 };

// Copies n bytes with stores that bypass the cache: the picture is read later and elsewhere,
// so it neither costs a read of the destination first nor pushes the decoder's own data out of
// the cache. Caller issues the fence (copy_picture does) before the picture is handed on.
inline void stream_copy(uint8_t *d, const uint8_t *s, size_t n) {
#if defined(__SSE2__)
    size_t head = (16 - ((uintptr_t)d & 15)) & 15;
    if (head > n) head = n;
    memcpy(d, s, head);
    d += head, s += head, n -= head;
    for (; n >= 64; n -= 64, d += 64, s += 64) {
        const __m128i a = _mm_loadu_si128((const __m128i *)s), b = _mm_loadu_si128((const __m128i *)(s + 16));
        const __m128i c = _mm_loadu_si128((const __m128i *)(s + 32)), e = _mm_loadu_si128((const __m128i *)(s + 48));
        _mm_stream_si128((__m128i *)d, a);
        _mm_stream_si128((__m128i *)(d + 16), b);
        _mm_stream_si128((__m128i *)(d + 32), c);
        _mm_stream_si128((__m128i *)(d + 48), e);
    }
#endif
    memcpy(d, s, n);
}

// Copies a plane of rows x bytes; one run when both sides are packed.
inline void copy_plane(uint8_t *dst, size_t dstStride, const uint8_t *src, ptrdiff_t srcStride, size_t bytes,
                       size_t rows) {
    if (srcStride >= 0 && (size_t)srcStride == bytes && dstStride == bytes) {
        stream_copy(dst, src, bytes * rows);
        return;
    }
    for (size_t r = 0; r < rows; ++r) stream_copy(dst + r * dstStride, src + (ptrdiff_t)r * srcStride, bytes);
}

// Luma rows, then the layout's chroma planes. The caller checked lineBits >= width.
inline void copy_picture(const AVFrame *f, uint8_t *dst, uint32_t lineBits, uint8_t layout, uint32_t width,
                         uint32_t height) {
    copy_plane(dst, lineBits, f->data[0], f->linesize[0], width, height);
    uint8_t *planes = dst + (size_t)lineBits * height;
    if (layout == kYuv420p) {
        // Chroma planes of height/2 rows, lineBits/2 apart; each row copies width/2 samples.
        const uint32_t stride = lineBits / 2, rows = height / 2, bytes = width / 2;
        for (int p = 1; p <= 2; ++p)
            copy_plane(planes + (size_t)(p - 1) * stride * rows, stride, f->data[p], f->linesize[p], bytes, rows);
    }
#if defined(__SSE2__)
    _mm_sfence();  // the streamed stores are visible before the picture is handed on
#endif
    if (layout != kYcc) return;
    // Full-size chroma planes: every chroma sample covers 2 x 2 pixels.
    for (int p = 1; p <= 2; ++p) {
        uint8_t *plane = planes + (size_t)(p - 1) * lineBits * height;
        for (uint32_t r = 0; r < height; ++r) {
            const uint8_t *s = f->data[p] + (ptrdiff_t)(r / 2) * f->linesize[p];
            uint8_t *d = plane + (size_t)r * lineBits;
            if (r & 1) {  // odd rows repeat the row above
                memcpy(d, d - lineBits, width);
                continue;
            }
            uint32_t x = 0;
            for (; x + 1 < width; x += 2) d[x] = d[x + 1] = s[x / 2];
            if (x < width) d[x] = s[x / 2];
        }
    }
}

class Decoder {
public:
    Decoder() = default;
    Decoder(const Decoder &) = delete;
    Decoder &operator=(const Decoder &) = delete;
    ~Decoder() {
        for (AVFrame *f : ready_) av_frame_free(&f);
        av_packet_free(&packet_);
        av_frame_free(&scratch_);
        avcodec_free_context(&context_);
        if (host_ != nullptr) dropBands();
    }

    // Opens the decoder on one codec thread, pictures handed out as soon as the stream's
    // reordering allows. Logs with label and returns false on failure.
    bool open(AVCodecID id, const char *label) {
        const AVCodec *codec = avcodec_find_decoder(id);
        if (codec == nullptr) {
            KX_PLUGIN_LOG(label, "Codec not found.");
            return false;
        }
        context_ = avcodec_alloc_context3(codec);
        packet_ = av_packet_alloc();
        scratch_ = av_frame_alloc();
        if (context_ == nullptr || packet_ == nullptr || scratch_ == nullptr) {
            KX_PLUGIN_LOG(label, "Could not open codec.");
            return false;
        }
        context_->thread_count = 1;
        context_->thread_type = 0;
        context_->opaque = this;
        context_->get_buffer2 = &Decoder::getBuffer;
        context_->draw_horiz_band = &Decoder::band;
        if (avcodec_open2(context_, codec, nullptr) < 0) {
            KX_PLUGIN_LOG(label, "Could not open codec.");
            return false;
        }
        return true;
    }

    int decode(const char *label, uint8_t *dst, uint32_t lineBits, uint8_t layout, uint32_t *width,
               uint32_t *height, uint32_t bufferLenth, const uint8_t *buffer, int64_t tag, int64_t *pictureTag) {
        if (layout > kYuv420p || width == nullptr || height == nullptr || !unitFits(bufferLenth, buffer)) {
            KX_PLUGIN_LOG(label, "Invalid argument,outType=%hhu,bufferLenth=%u.", layout, bufferLenth);
            return -1;
        }
        if (bufferLenth > 0 && is_retry(bufferLenth, buffer)) {
            retryUnit_.clear();
        } else {
            retryUnit_.clear();
            int rv = feed(label, bufferLenth, buffer, tag);
            if (rv != 1) return rv;
        }

        AVFrame *f = ready_.front();
        if (!is_planar420(label, f)) return -1;
        if ((uint32_t)f->width != *width || (uint32_t)f->height != *height) {
            KX_PLUGIN_LOG(label, "Invalid size(%u/%d,%u/%d).", *width, f->width, *height, f->height);
            *width = (uint32_t)f->width;
            *height = (uint32_t)f->height;
            if (bufferLenth > 0) retryUnit_.assign(buffer, buffer + bufferLenth);
            return -2;
        }
        if (dst == nullptr || lineBits < *width) {
            KX_PLUGIN_LOG(label, "Invalid destination,lineBits=%u,width=%u.", lineBits, *width);
            return -1;
        }
        copy_picture(f, dst, lineBits, layout, *width, *height);
        if (pictureTag) *pictureTag = f->pts;
        drop_front();
        return 1;
    }

    // The next picture as one of host's own (see the top of this file).
    int decodeHosted(const char *label, const kx_picture_host *host, uint32_t *width, uint32_t *height,
                     uint32_t bufferLenth, const uint8_t *buffer, int64_t tag, int64_t *pictureTag, void **picture) {
        if (host == nullptr || host->take == nullptr || host->keep == nullptr || host->drop == nullptr ||
            width == nullptr || height == nullptr || picture == nullptr || !unitFits(bufferLenth, buffer) ||
            (host_ != nullptr && host_ != host)) {
            KX_PLUGIN_LOG(label, "Invalid argument,bufferLenth=%u.", bufferLenth);
            return -1;
        }
        host_ = host;
        retryUnit_.clear();
        int rv = feed(label, bufferLenth, buffer, tag);
        if (rv != 1) return rv;
        AVFrame *f = ready_.front();
        if (!is_planar420(label, f)) return -1;
        const uint32_t w = (uint32_t)f->width, h = (uint32_t)f->height;
        void *p = nullptr;
        auto lent = f->buf[0] != nullptr ? lent_.find(f->buf[0]->data) : lent_.end();
        auto banded = bands_.find(f->pts);
        const bool damaged = f->decode_error_flags != 0 || (f->flags & AV_FRAME_FLAG_CORRUPT);
        if (lent != lent_.end() && f->data[0] == f->buf[0]->data && lent->second.width == w &&
            lent->second.height == h && f->linesize[0] == (int)w) {
            p = lent->second.picture;  // decoded in place
            host->keep(host->opaque, p);
        } else if (banded != bands_.end() && banded->second.width == w && banded->second.height == h) {
            Band &b = banded->second;
            p = b.picture;  // the band copies' reference passes to the caller
            // Rows the bands missed, or concealment done after them: the picture is copied whole.
            if (damaged || b.broken || b.covered < h) copy_picture(f, b.data, w, kYuv420p, w, h);
            bands_.erase(banded);
        } else {
            unsigned char *data = nullptr;
            p = host->take(host->opaque, w, h, 0, &data);
            if (p == nullptr) {
                KX_PLUGIN_LOG(label, "No picture(%ux%u) from the host.", w, h);
                drop_front();
                return -1;
            }
            copy_picture(f, data, w, kYuv420p, w, h);
        }
        *width = w;
        *height = h;
        if (pictureTag) *pictureTag = f->pts;
        *picture = p;
        drop_front();
        return 1;
    }

private:
    // A unit the caller may hand in: present when it has bytes, and within libavcodec's int
    // packet size with room for its padding behind it.
    static bool unitFits(uint32_t bufferLenth, const uint8_t *buffer) {
        return (bufferLenth == 0 || buffer != nullptr) &&
               bufferLenth <= (uint32_t)(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE);
    }

    // Sends the unit (or, for bufferLenth 0, drains) and collects what the codec finished: 1 a
    // picture is ready, 0 none yet (held back for reordering, or drained), -1 failure (logged).
    int feed(const char *label, uint32_t bufferLenth, const uint8_t *buffer, int64_t tag) {
        if (bufferLenth == 0) {
            if (!draining_ && ready_.empty()) {
                avcodec_send_packet(context_, nullptr);
                draining_ = true;
            }
            collect();
            if (!ready_.empty()) return 1;
            dropBands();  // drained: no picture in progress is handed out any more
            return 0;
        }
        if (draining_) collect();  // a partial drain ends before the next stream starts
        packet_->data = const_cast<uint8_t *>(buffer);
        packet_->size = (int)bufferLenth;
        packet_->pts = tag;
        int rv = avcodec_send_packet(context_, packet_);
        packet_->data = nullptr;
        packet_->size = 0;
        if (rv < 0) {
            KX_PLUGIN_LOG(label, "Decode failed,bufferLenth=%u,len=%d,got_picture=%d.", bufferLenth, rv, 0);
            return -1;
        }
        collect();
        if (!ready_.empty()) return 1;
        if (context_->has_b_frames > 0) return 0;  // held back for reordering
        KX_PLUGIN_LOG(label, "Decode failed,bufferLenth=%u,len=%d,got_picture=%d.", bufferLenth, (int)bufferLenth, 0);
        return -1;
    }

    // Only 8-bit planar 4:2:0 is handed out; another format drops the picture (logged).
    bool is_planar420(const char *label, const AVFrame *f) {
        if (f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P) return true;
        const char *name = av_get_pix_fmt_name((AVPixelFormat)f->format);
        KX_PLUGIN_LOG(label, "Unsupported picture format(=%s).", name ? name : "none");
        drop_front();
        return false;
    }

    // libavcodec's buffer allocation: a host picture where it can be the decoder's buffer.
    static int getBuffer(AVCodecContext *c, AVFrame *f, int flags) {
        auto *self = static_cast<Decoder *>(c->opaque);
        if (self->host_ != nullptr && self->lend(c, f)) return 0;
        return avcodec_default_get_buffer2(c, f, flags);
    }

    bool lend(AVCodecContext *c, AVFrame *f) {
        if ((f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) || f->width != c->width ||
            f->height != c->height || f->width <= 0 || f->height <= 0 || (f->width & 1) || (f->height & 1))
            return false;
        int alignedW = f->width, alignedH = f->height, rowAlign[AV_NUM_DATA_POINTERS] = {};
        avcodec_align_dimensions2(c, &alignedW, &alignedH, rowAlign);
        const uint32_t w = (uint32_t)f->width, h = (uint32_t)f->height, cw = w / 2;
        for (int p = 0; p < 3; ++p)
            if (rowAlign[p] <= 0 || (p == 0 ? w : cw) % (uint32_t)rowAlign[p] != 0) return false;
        // The decoder may read the aligned number of rows of each plane and a little beyond, as
        // libavcodec's own buffers allow; the luma and Cb planes run on into the next plane.
        const uint32_t tail = cw * ((uint32_t)(alignedH + 1) / 2 - h / 2) + 16 + 64;
        unsigned char *data = nullptr;
        void *p = host_->take(host_->opaque, w, h, tail, &data);
        if (p == nullptr) return false;
        auto *back = new (std::nothrow) GiveBack{this, p};
        const size_t bytes = (size_t)w * h + 2 * (size_t)cw * (h / 2) + tail;
        AVBufferRef *buf = (back != nullptr && ((uintptr_t)data & 63) == 0)
                               ? av_buffer_create(data, bytes, &Decoder::giveBack, back, 0)
                               : nullptr;
        if (buf == nullptr) {
            delete back;
            host_->drop(host_->opaque, p);
            return false;
        }
        try {
            lent_[data] = Lent{p, w, h};
        } catch (const std::bad_alloc &) {
            av_buffer_unref(&buf);  // gives the picture back
            return false;
        }
        f->buf[0] = buf;
        f->data[0] = data;
        f->data[1] = data + (size_t)w * h;
        f->data[2] = f->data[1] + (size_t)cw * (h / 2);
        f->linesize[0] = (int)w;
        f->linesize[1] = f->linesize[2] = (int)cw;
        f->extended_data = f->data;
        return true;
    }

    // Rows [y, y + height) of the picture being decoded are final (H.264 reports them as each
    // row of macroblocks is deblocked): they go into the host picture kept for its unit.
    static void band(AVCodecContext *c, const AVFrame *src, int offset[AV_NUM_DATA_POINTERS], int y, int type,
                     int height) {
        (void)offset;
        static_cast<Decoder *>(c->opaque)->drawBand(c, src, y, type, height);
    }

    void drawBand(AVCodecContext *c, const AVFrame *src, int y, int type, int height) {
        constexpr int kWholeFrame = 3;  // field pictures are copied whole when handed out
        if (host_ == nullptr || src->buf[0] == nullptr || lent_.count(src->buf[0]->data) != 0) return;
        auto it = bands_.find(src->pts);
        if (it != bands_.end() && it->second.source != src->buf[0]->data) {  // the tag came again
            host_->drop(host_->opaque, it->second.picture);
            bands_.erase(it);
            it = bands_.end();
        }
        const uint32_t w = (uint32_t)c->width, h = (uint32_t)c->height;
        if (it == bands_.end()) {
            if (type != kWholeFrame || y != 0 || src->crop_top != 0 || src->crop_left != 0 ||
                (src->format != AV_PIX_FMT_YUV420P && src->format != AV_PIX_FMT_YUVJ420P) || w == 0 || h == 0 ||
                (w & 1) || (h & 1) || src->width < (int)w || src->height < (int)h)
                return;
            if (bands_.size() >= kBandsKept) {  // pictures never handed out (a failed unit)
                host_->drop(host_->opaque, bands_.begin()->second.picture);
                bands_.erase(bands_.begin());
            }
            Band b{};
            b.picture = host_->take(host_->opaque, w, h, 0, &b.data);
            if (b.picture == nullptr) return;
            b.source = src->buf[0]->data;
            b.width = w;
            b.height = h;
            try {
                it = bands_.emplace(src->pts, b).first;
            } catch (const std::bad_alloc &) {
                host_->drop(host_->opaque, b.picture);
                return;
            }
        }
        Band &b = it->second;
        if (type != kWholeFrame || y < 0 || height <= 0 || (uint32_t)y > b.covered || (y & 1) || b.width != w ||
            b.height != h) {
            b.broken = true;
            return;
        }
        const uint32_t top = (uint32_t)y, bottom = std::min<uint32_t>(h, top + (uint32_t)height);
        if (bottom <= top) return;
        copy_plane(b.data + (size_t)top * w, w, src->data[0] + (ptrdiff_t)top * src->linesize[0], src->linesize[0], w,
                   bottom - top);
        const uint32_t cw = w / 2, ch = h / 2, ctop = top / 2, cbottom = std::min(ch, (bottom + 1) / 2);
        for (int p = 1; p <= 2; ++p)
            copy_plane(b.data + (size_t)w * h + (size_t)(p - 1) * cw * ch + (size_t)ctop * cw, cw,
                       src->data[p] + (ptrdiff_t)ctop * src->linesize[p], src->linesize[p], cw, cbottom - ctop);
#if defined(__SSE2__)
        _mm_sfence();
#endif
        b.covered = std::max(b.covered, bottom);
    }

    void dropBands() {
        for (auto &[tag, b] : bands_) host_->drop(host_->opaque, b.picture);
        bands_.clear();
    }

    // libavcodec let go of a buffer lent from a host picture.
    struct GiveBack {
        Decoder *decoder;
        void *picture;
    };
    static void giveBack(void *opaque, uint8_t *data) {
        auto *back = static_cast<GiveBack *>(opaque);
        back->decoder->lent_.erase(data);
        back->decoder->host_->drop(back->decoder->host_->opaque, back->picture);
        delete back;
    }

    // The unit whose picture was refused for its size comes again: deliver, don't resend.
    bool is_retry(uint32_t n, const uint8_t *buffer) const {
        return !retryUnit_.empty() && !ready_.empty() && retryUnit_.size() == n &&
               memcmp(retryUnit_.data(), buffer, n) == 0;
    }

    // Moves every picture the codec has finished into the ready queue.
    void collect() {
        for (;;) {
            int rv = avcodec_receive_frame(context_, scratch_);
            if (rv == 0) {
                AVFrame *f = av_frame_alloc();
                if (f == nullptr) {
                    av_frame_unref(scratch_);
                    return;
                }
                av_frame_move_ref(f, scratch_);
                ready_.push_back(f);
                continue;
            }
            if (rv == AVERROR_EOF) {  // drained: ready for the next stream
                avcodec_flush_buffers(context_);
                draining_ = false;
            }
            return;
        }
    }

    void drop_front() {
        AVFrame *f = ready_.front();
        ready_.pop_front();
        av_frame_free(&f);
    }

    AVCodecContext *context_ = nullptr;
    AVPacket *packet_ = nullptr;
    AVFrame *scratch_ = nullptr;
    std::deque<AVFrame *> ready_;  // finished pictures, display order
    std::vector<uint8_t> retryUnit_;
    bool draining_ = false;
    const kx_picture_host *host_ = nullptr;  // set by the first hosted call
    struct Lent {
        void *picture;
        uint32_t width, height;
    };
    std::unordered_map<const uint8_t *, Lent> lent_;  // buffers libavcodec holds, by their pixels
    // Host pictures filled band by band, by the tag of their unit.
    struct Band {
        void *picture;
        unsigned char *data;
        const uint8_t *source;  // the decoder's buffer of the picture
        uint32_t width, height;
        uint32_t covered;  // rows [0, covered) are copied
        bool broken;       // a band was missed or could not be taken: copy whole
    };
    static constexpr size_t kBandsKept = 40;  // beyond any decoder's pictures in flight
    std::map<int64_t, Band> bands_;
};

}  // namespace kxsink
