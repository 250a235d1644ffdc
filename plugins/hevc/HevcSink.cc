// libhevcsink: HEVC decoder plug-in over libavcodec with the decoder plug-ins' shape:
// create, delete, decode one access unit into one of three planar layouts.
// Results and the drain call are those of the shared decoder core (picture_sink.hpp).
#include <new>

#include "avcsink/picture_sink.hpp"

namespace {

// Holds one kxsink::Decoder. The handle from h265_decode_new__IO points to a HevcSink, and each
// exported call casts it back.
struct HevcSink {
    kxsink::Decoder decoder;
};

using LayoutFn = int (*)(HevcSink *, uint8_t *, uint32_t, uint32_t *, uint32_t *, uint32_t, const uint8_t *,
                         int64_t, int64_t *);

int h265_decode_P_ycc(HevcSink *sink, uint8_t *dst, uint32_t lineBits, uint32_t *width, uint32_t *height,
                      uint32_t bufferLenth, const uint8_t *buffer, int64_t tag, int64_t *pictureTag) {
    // __func__ passes this function's name to decode as its log label; the layout argument is
    // fixed at kYcc.
    return sink->decoder.decode(__func__, dst, lineBits, kxsink::kYcc, width, height, bufferLenth, buffer, tag,
                                pictureTag);
}

int h265_decode_P_y(HevcSink *sink, uint8_t *dst, uint32_t lineBits, uint32_t *width, uint32_t *height,
                    uint32_t bufferLenth, const uint8_t *buffer, int64_t tag, int64_t *pictureTag) {
    // Same as the YCC form except for the layout constant, kLumaOnly.
    return sink->decoder.decode(__func__, dst, lineBits, kxsink::kLumaOnly, width, height, bufferLenth, buffer, tag,
                                pictureTag);
}

int h265_decode_P_yuv420p(HevcSink *sink, uint8_t *dst, uint32_t lineBits, uint32_t *width, uint32_t *height,
                          uint32_t bufferLenth, const uint8_t *buffer, int64_t tag, int64_t *pictureTag) {
    // Same again, with the layout kYuv420p.
    return sink->decoder.decode(__func__, dst, lineBits, kxsink::kYuv420p, width, height, bufferLenth, buffer, tag,
                                pictureTag);
}

// Indexed by outType.
const LayoutFn kLayouts[3] = {h265_decode_P_ycc, h265_decode_P_y, h265_decode_P_yuv420p};

// Maps outType to a layout: 0 is YCC, 1 is luma only and 2 is YUV 4:2:0 planar, taken from
// kLayouts by index.
int dispatch(void *handle, uint8_t *dst, uint32_t lineBits, uint8_t outType, uint32_t *width, uint32_t *height,
             uint32_t bufferLenth, const uint8_t *buffer, int64_t tag, int64_t *pictureTag) {
    // outType is unsigned, so only the upper bound needs checking. A value of 3, for example, logs
    // and returns -1 without touching the decoder.
    if (outType > 2) {
        KX_PLUGIN_LOG("h265_decode", "Invalid outType(=%hhu).", outType);
        return -1;
    }
    return kLayouts[outType](static_cast<HevcSink *>(handle), dst, lineBits, width, height, bufferLenth, buffer, tag,
                             pictureTag);
}

}  // namespace

// Takes no arguments; hosts that pass the expected width and height are served all the same.
KX_PLUGIN_EXPORT void *h265_decode_new__IO() {
    // The nothrow form of new makes an allocation failure return null instead of throwing.
    auto *sink = new (std::nothrow) HevcSink;
    if (sink == nullptr) return nullptr;
    // When the codec does not open, the half-built sink is freed, so the caller sees null for both
    // kinds of failure.
    if (!sink->decoder.open(AV_CODEC_ID_HEVC, __func__)) {
        delete sink;
        return nullptr;
    }
    return sink;
}

// Ends the handle's life. Deleting a null pointer is a no-op in C++.
KX_PLUGIN_EXPORT void h265_decode_delete__OI(void *pHevcSink) { delete static_cast<HevcSink *>(pHevcSink); }

KX_PLUGIN_EXPORT int h265_decode(void *pHevcSink, uint8_t *rst_buffer, uint32_t lineBits, uint8_t outType,
                                 uint32_t *width, uint32_t *height, uint32_t bufferLenth, const uint8_t *buffer) {
    // The untagged form passes tag 0 and a null pictureTag.
    return dispatch(pHevcSink, rst_buffer, lineBits, outType, width, height, bufferLenth, buffer, 0, nullptr);
}

KX_PLUGIN_EXPORT int h265_decode_tagged(void *pHevcSink, uint8_t *rst_buffer, uint32_t lineBits, uint8_t outType,
                                        uint32_t *width, uint32_t *height, uint32_t bufferLenth,
                                        const uint8_t *buffer, int64_t tag, int64_t *pictureTag) {
    return dispatch(pHevcSink, rst_buffer, lineBits, outType, width, height, bufferLenth, buffer, tag, pictureTag);
}

KX_PLUGIN_EXPORT int h265_decode_hosted(void *pHevcSink, const kx_picture_host *host, uint32_t *width,
                                        uint32_t *height, uint32_t bufferLenth, const uint8_t *buffer, int64_t tag,
                                        int64_t *pictureTag, void **picture) {
    // The hosted path skips dispatch and outType and decodes straight into a picture from the
    // host. Its log label is the fixed "h265_decode".
    return static_cast<HevcSink *>(pHevcSink)->decoder.decodeHosted("h265_decode", host, width, height, bufferLenth,
                                                                    buffer, tag, pictureTag, picture);
}
