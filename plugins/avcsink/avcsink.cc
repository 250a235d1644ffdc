// libavcsink: H.264 decoder plug-in over libavcodec (see picture_sink.hpp for the results).
#include "avcsink/picture_sink.hpp"

#include <new>

namespace {

// Each handle the plug-in hands out is one of these, holding its own libavcodec decoder; every
// entry point casts the opaque handle back to it.
struct AvcSink {
    kxsink::Decoder decoder;
};

}  // namespace

KX_PLUGIN_EXPORT void *h264_decode_new(uint32_t width, uint32_t height) {
    (void)width;  // the stream's own parameter sets give the size; decode checks it
    (void)height;
    // The nothrow new makes an allocation failure return null to the caller, so nothing is thrown
    // across the plug-in's C interface.
    auto *sink = new (std::nothrow) AvcSink;
    if (sink == nullptr) return nullptr;
    if (!sink->decoder.open(AV_CODEC_ID_H264, "h264_decode_new")) {
        // The Decoder destructor frees whatever open() managed to allocate before it failed.
        delete sink;
        return nullptr;
    }
    return sink;
}

// Deleting a null handle does nothing.
KX_PLUGIN_EXPORT void h264_decode_delete(void *handle) { delete static_cast<AvcSink *>(handle); }

KX_PLUGIN_EXPORT int h264_decode_tagged(void *handle, uint8_t *dst, uint32_t lineBits, uint8_t outType,
                                        uint32_t *width, uint32_t *height, uint32_t bufferLenth,
                                        const uint8_t *buffer, int64_t tag, int64_t *pictureTag) {
    // The tag travels in the packet's pts and comes back in *pictureTag with the picture that unit
    // produced, which may come from an earlier call's unit once pictures are reordered.
    return static_cast<AvcSink *>(handle)->decoder.decode("h264_decode", dst, lineBits, outType, width, height,
                                                         bufferLenth, buffer, tag, pictureTag);
}

KX_PLUGIN_EXPORT int h264_decode(void *handle, uint8_t *dst, uint32_t lineBits, uint8_t outType, uint32_t *width,
                                 uint32_t *height, uint32_t bufferLenth, const uint8_t *buffer) {
    return static_cast<AvcSink *>(handle)->decoder.decode("h264_decode", dst, lineBits, outType, width, height,
                                                         bufferLenth, buffer, 0, nullptr);
}

KX_PLUGIN_EXPORT int h264_decode_hosted(void *handle, const kx_picture_host *host, uint32_t *width, uint32_t *height,
                                        uint32_t bufferLenth, const uint8_t *buffer, int64_t tag,
                                        int64_t *pictureTag, void **picture) {
    // The first hosted call fixes the host for this handle; a later call with a different host
    // returns -1.
    return static_cast<AvcSink *>(handle)->decoder.decodeHosted("h264_decode", host, width, height, bufferLenth,
                                                               buffer, tag, pictureTag, picture);
}
