// Codec plug-in loader: finds, binds and releases the H.264 decoder and encoder plug-ins and
// the HEVC decoder plug-in, and the video_h264_* / video_h265_* wrappers over them.
#include <stdint.h>

#include "core/log.hpp"
#include "kx/codec.h"
#include "kx/global.h"
#include "kx/h264.h"
#include "kx/h265.h"
#include "media/plugin_loader.hpp"

namespace {

using DecodeNewFn = void *(*)(uint32_t, uint32_t);
using HevcDecodeNewFn = void *(*)();
using DeleteFn = void (*)(void *);
using DecodeFn = int (*)(void *, unsigned char *, uint32_t, unsigned char, uint32_t *, uint32_t *, uint32_t,
                         const unsigned char *);
using DecodeTaggedFn = int (*)(void *, unsigned char *, uint32_t, unsigned char, uint32_t *, uint32_t *, uint32_t,
                               const unsigned char *, int64_t, int64_t *);
using DecodeHostedFn = int (*)(void *, const kx_picture_host *, uint32_t *, uint32_t *, uint32_t, const unsigned char *,
                               int64_t, int64_t *, void **);
using EncodeNewFn = void *(*)(uint32_t, uint32_t, uint32_t, float);
using EncodeFn = int (*)(void *, unsigned char **, signed char *, const unsigned char *);

// Each release hook ignores its argument and calls the exported unload function of its codec,
// which releases that codec's slot.
void release_decoder(void *) { video_h264_private_decode_unload_lib(); }
void release_encoder(void *) { video_h264_private_encode_unload_lib(); }
void release_hevc_decoder(void *) { video_h265_private_decode_unload_lib(); }

// Null-terminated lists: candidate paths, file names for a set plug-in folder, required symbols
// and optional symbols.
const char *const kDecoderCandidates[] = {"/kx/bin/libavcsink.so", "./libavcsink.so", "../bin/libavcsink.so", nullptr};
const char *const kDecoderFolder[] = {"libavcsink.so", nullptr};
// The order of these names must match kNew, kDelete and kRun, and the optional names continue at
// kRunTagged and kRunHosted. Reordering either array binds the wrong function to an index.
const char *const kDecoderSymbols[] = {"h264_decode_new", "h264_decode_delete", "h264_decode", nullptr};
const char *const kDecoderOptional[] = {"h264_decode_tagged", "h264_decode_hosted", nullptr};
// The HEVC symbols sit at the same indices as the H.264 ones, but its new function takes no
// arguments (HevcDecodeNewFn).
const char *const kHevcCandidates[] = {"/kx/bin/libhevcsink.so", "./libhevcsink.so", "../bin/libhevcsink.so", nullptr};
const char *const kHevcFolder[] = {"libhevcsink.so", nullptr};
const char *const kHevcSymbols[] = {"h265_decode_new__IO", "h265_decode_delete__OI", "h265_decode", nullptr};
const char *const kHevcOptional[] = {"h265_decode_tagged", "h265_decode_hosted", nullptr};
// The encoder tries the relative paths before the absolute one, the reverse of the decoders'
// order.
const char *const kEncoderCandidates[] = {"../bin/libavcforge.so", "./libavcforge.so", "/kx/bin/libavcforge.so",
                                          nullptr};
const char *const kEncoderFolder[] = {"libavcforge.so", nullptr};
const char *const kEncoderSymbols[] = {"h264_encode_new", "h264_encode_delete", "h264_encode", nullptr};

// libavcodec keeps process-wide tables and thread-local state that must not vanish under a
// process that goes on: the plug-ins stay mapped after release.
const kx::plugin::Kind kDecoder = {"libavcsink", "video_h264_private_load_lib", kDecoderCandidates, kDecoderFolder,
                                   kDecoderSymbols, kDecoderOptional, "video_h264_private_decode_unload_lib",
                                   release_decoder, kx::plugin::Messages::Standard, true, false};
// The HEVC kind mirrors the H.264 decoder kind, with its own load and unload labels and its own
// release hook.
const kx::plugin::Kind kHevcDecoder = {"libhevcsink", "video_h265_private_load_lib", kHevcCandidates, kHevcFolder,
                                       kHevcSymbols, kHevcOptional, "video_h265_private_decode_unload_lib",
                                       release_hevc_decoder, kx::plugin::Messages::Standard, true, false};
// The encoder passes no optional symbols, so only kNew, kDelete and kRun are used through
// g_encoder.
const kx::plugin::Kind kEncoder = {"libavcforge", "video_h264_private_load_lib", kEncoderCandidates, kEncoderFolder,
                                   kEncoderSymbols, nullptr, "video_h264_private_encode_unload_lib",
                                   release_encoder, kx::plugin::Messages::Standard, true, false};

// Bound functions: new, delete, run, then the optional tagged and hosted runs (decoders).
kx::plugin::Slot g_decoder(kDecoder);
// Constructors bind through get(), which may load the plug-in. Every other call uses peek(), which
// loads nothing and returns null when the slot is not bound.
kx::plugin::Slot g_encoder(kEncoder);
kx::plugin::Slot g_hevcDecoder(kHevcDecoder);
using Binding = kx::plugin::Binding;
// These are indices into Binding::fn, in the order of the symbol arrays.
enum { kNew, kDelete, kRun, kRunTagged, kRunHosted };

// A tagged decode through binding b; plug-ins without the tagged symbol decode untagged. Such
// a plug-in does not say whose picture it wrote: with B-frames it need not be this unit's.
int decode_tagged(Binding *b, void *handle, unsigned char *destination, uint32_t lineBits, unsigned char outType,
                  uint32_t *width, uint32_t *height, uint32_t bufferLenth, const unsigned char *buffer, int64_t tag,
                  int64_t *pictureTag) {
    if (b == nullptr) return -1;  // no handle can exist without the plug-in
    // The plug-in's own tagged decode reports the tag of the picture it wrote.
    if (b->fn[kRunTagged] != nullptr)
        return reinterpret_cast<DecodeTaggedFn>(b->fn[kRunTagged])(handle, destination, lineBits, outType, width, height,
                                                              bufferLenth, buffer, tag, pictureTag);
    // Fallback: the untagged decode, with tag ignored.
    int rv = reinterpret_cast<DecodeFn>(b->fn[kRun])(handle, destination, lineBits, outType, width, height, bufferLenth,
                                                buffer);
    // On 1 (a picture was written) INT64_MIN marks the picture as untagged, since no real tag can
    // be reported. Other results leave *pictureTag as it was.
    if (rv == 1 && pictureTag != nullptr) *pictureTag = INT64_MIN;
    return rv;
}

// A hosted decode through binding b. A plug-in without it decodes into a picture taken from the
// host at the expected size; told another size (-2), into one of that size, once.
int decode_hosted(Binding *b, void *handle, const kx_picture_host *host, uint32_t *width, uint32_t *height,
                  uint32_t bufferLenth, const unsigned char *buffer, int64_t tag, int64_t *pictureTag,
                  void **picture) {
    // The host's take and drop callbacks and every output pointer are needed by the fallback
    // below, so a missing one fails before anything is decoded.
    if (b == nullptr || host == nullptr || host->take == nullptr || host->drop == nullptr || picture == nullptr ||
        width == nullptr || height == nullptr)
        return -1;
    // The plug-in's own hosted decode takes pictures from the host itself.
    if (b->fn[kRunHosted] != nullptr)
        return reinterpret_cast<DecodeHostedFn>(b->fn[kRunHosted])(handle, host, width, height, bufferLenth, buffer,
                                                                  tag, pictureTag, picture);
    // Fallback, tried at most twice. Example: the caller expects 1280x720, and the plug-in returns
    // -2 after writing 1920x1080 into *width and *height. The 1280x720 picture is dropped, and the
    // second pass takes a 1920x1080 one.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // w and h are copied first, because decode_tagged may overwrite *width and *height.
        const uint32_t w = *width, h = *height;
        unsigned char *data = nullptr;
        // A tail of 0 asks for no room behind the pixels. A null picture from the host fails the
        // call.
        void *p = host->take(host->opaque, w, h, 0, &data);
        if (p == nullptr) return -1;
        // The decode writes straight into the host picture, with w as lineBits and output type 2.
        int rv = decode_tagged(b, handle, data, w, 2, width, height, bufferLenth, buffer, tag, pictureTag);
        // The host picture's reference passes to the caller through *picture.
        if (rv == 1) {
            *picture = p;
            return 1;
        }
        // On any other result the picture goes back to the host before the result is looked at.
        host->drop(host->opaque, p);
        // Only -2 (another size) is retried. Any other code, including 0, is returned as it is.
        if (rv != -2) return rv;
        // A -2 that left the size unchanged would fail the same way again.
        if (*width == w && *height == h) return -1;
    }
    // A second -2 also ends here.
    return -1;
}

}  // namespace

extern "C" {

// After release, peek() returns null, so the decode wrappers return -1 and delete calls do
// nothing.
void video_h264_private_decode_unload_lib(void) { g_decoder.release(); }
void video_h264_private_encode_unload_lib(void) { g_encoder.release(); }

// Forwards to kx::plugin::set_folder. The setting is not tied to any one slot here.
void video_h264_private_plugin_folder_set(const char *folder) { kx::plugin::set_folder(folder); }

// Returns null when the plug-in cannot be bound. Otherwise the size goes to the plug-in as given.
void *video_h264_decode_new(uint32_t width, uint32_t height) {
    Binding *b = g_decoder.get();
    if (b == nullptr) return nullptr;
    return reinterpret_cast<DecodeNewFn>(b->fn[kNew])(width, height);
}

// A null handle, or a slot that is no longer bound, makes this a no-op.
void video_h264_decode_delete(void *handle) {
    Binding *b = g_decoder.peek();
    if (b != nullptr && handle != nullptr) reinterpret_cast<DeleteFn>(b->fn[kDelete])(handle);
}

// Untagged decode with no fallback. The handle is passed unchecked to the plug-in.
int video_h264_decode(void *handle, unsigned char *destination, uint32_t lineBits, unsigned char outType,
                      uint32_t *width, uint32_t *height, uint32_t bufferLenth, const unsigned char *buffer) {
    Binding *b = g_decoder.peek();
    if (b == nullptr) return -1;  // no handle can exist without the plug-in
    return reinterpret_cast<DecodeFn>(b->fn[kRun])(handle, destination, lineBits, outType, width, height, bufferLenth,
                                              buffer);
}

// Shares the tagged helper with H.265 and passes the H.264 slot's binding, which may be null.
int video_h264_decode_tagged(void *handle, unsigned char *destination, uint32_t lineBits, unsigned char outType,
                             uint32_t *width, uint32_t *height, uint32_t bufferLenth, const unsigned char *buffer,
                             int64_t tag, int64_t *pictureTag) {
    return decode_tagged(g_decoder.peek(), handle, destination, lineBits, outType, width, height, bufferLenth, buffer,
                         tag, pictureTag);
}

// H.264 hosted decode, through the same helper as H.265.
int video_h264_decode_hosted(void *handle, const kx_picture_host *host, uint32_t *width, uint32_t *height,
                             uint32_t bufferLenth, const unsigned char *buffer, int64_t tag, int64_t *pictureTag,
                             void **picture) {
    return decode_hosted(g_decoder.peek(), handle, host, width, height, bufferLenth, buffer, tag, pictureTag, picture);
}

// Same as the H.264 hosted wrapper, but through the HEVC slot.
int video_h265_decode_hosted(void *handle, const kx_picture_host *host, uint32_t *width, uint32_t *height,
                             uint32_t bufferLenth, const unsigned char *buffer, int64_t tag, int64_t *pictureTag,
                             void **picture) {
    return decode_hosted(g_hevcDecoder.peek(), handle, host, width, height, bufferLenth, buffer, tag, pictureTag,
                         picture);
}

// Releases only the HEVC slot; the H.264 slots stay bound.
void video_h265_private_decode_unload_lib(void) { g_hevcDecoder.release(); }

void *video_h265_decode_new(uint32_t width, uint32_t height) {
    (void)width;  // the plug-in takes the size from the stream; decoding checks it
    (void)height;
    // Loads the HEVC plug-in on first use, like the H.264 constructors.
    Binding *b = g_hevcDecoder.get();
    if (b == nullptr) return nullptr;
    return reinterpret_cast<HevcDecodeNewFn>(b->fn[kNew])();
}

// Same rules as the H.264 delete: no-op on a null handle or an unbound slot.
void video_h265_decode_delete(void *handle) {
    Binding *b = g_hevcDecoder.peek();
    if (b != nullptr && handle != nullptr) reinterpret_cast<DeleteFn>(b->fn[kDelete])(handle);
}

// Untagged H.265 decode; it returns -1 when the HEVC slot is not bound.
int video_h265_decode(void *handle, unsigned char *destination, uint32_t lineBits, unsigned char outType,
                      uint32_t *width, uint32_t *height, uint32_t bufferLenth, const unsigned char *buffer) {
    Binding *b = g_hevcDecoder.peek();
    if (b == nullptr) return -1;
    return reinterpret_cast<DecodeFn>(b->fn[kRun])(handle, destination, lineBits, outType, width, height, bufferLenth,
                                              buffer);
}

// Tagged H.265 decode through the shared helper and the HEVC slot's binding.
int video_h265_decode_tagged(void *handle, unsigned char *destination, uint32_t lineBits, unsigned char outType,
                             uint32_t *width, uint32_t *height, uint32_t bufferLenth, const unsigned char *buffer,
                             int64_t tag, int64_t *pictureTag) {
    return decode_tagged(g_hevcDecoder.peek(), handle, destination, lineBits, outType, width, height, bufferLenth,
                         buffer, tag, pictureTag);
}

// The bit rate and frame rate go to the plug-in as given. Null means no encoder plug-in or a
// refused size.
void *video_h264_encode_new(uint32_t width, uint32_t height, uint32_t bitRate, float frameRate) {
    Binding *b = g_encoder.get();
    if (b == nullptr) return nullptr;
    return reinterpret_cast<EncodeNewFn>(b->fn[kNew])(width, height, bitRate, frameRate);
}

// No-op on a null handle or an unbound encoder slot.
void video_h264_encode_delete(void *handle) {
    Binding *b = g_encoder.peek();
    if (b != nullptr && handle != nullptr) reinterpret_cast<DeleteFn>(b->fn[kDelete])(handle);
}

// Returns the plug-in's result. The caller below treats a value above 0 as the byte length of
// *data, and -1 means no encoder is bound.
int video_h264_encode(void *handle, unsigned char **data, signed char *keyFrame, const unsigned char *picture) {
    Binding *b = g_encoder.peek();
    if (b == nullptr) return -1;
    return reinterpret_cast<EncodeFn>(b->fn[kRun])(handle, data, keyFrame, picture);
}

video_h264_object *video_h264_encode__IO(void *handle, const unsigned char *picture, uint16_t classIndex,
                                         uint32_t frameIndex, float frameRate, uint32_t width, uint32_t height,
                                         double arrivalTime, double streamTime) {
    // keyFrame stays -1 if the plug-in does not set it, and -1 is then stored in the object as it
    // is.
    unsigned char *data = nullptr;
    signed char keyFrame = -1;
    int length = video_h264_encode(handle, &data, &keyFrame, picture);
    // A zero length is a failure too, as is the -1 of an unbound encoder.
    if (length <= 0) {
        KX_LOGE("Encode failed,h=%#llx.", (unsigned long long)(uintptr_t)handle);
        return nullptr;
    }
    // The length is narrowed to uint32_t, which is safe because it is known to be positive here.
    // The data pointer and length go into the new object with the caller's metadata.
    return video_h264_object_new_with_data__IO(classIndex, frameIndex, frameRate, width, height, keyFrame,
                                               arrivalTime, streamTime, (uint32_t)length, data);
}

}  // extern "C"
