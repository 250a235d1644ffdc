/* H.265 (HEVC) access units in Annex B byte-stream form (NAL units behind 00 00 01 or
 * 00 00 00 01): key-frame classification, parameter-set location, sequence parameter set (SPS)
 * parsing with the picture size and frame rate.
 *
 * Frames of either codec travel in video_h264_object records (kx/h264.h); their videoCodec
 * field says which. The key-frame codes are those of H.264 with H.265's units:
 *   -1  malformed (logged): no start code at the start, or a NAL header with its forbidden bit
 *    0  no key frame
 *    1  an IRAP picture (IDR, CRA or BLA) without parameter sets in front
 *    2  VPS, SPS and PPS, then no IRAP picture
 *    3  VPS, SPS and PPS and an IRAP picture
 * so bit 1 tells that the unit carries its parameter sets, bit 0 that its picture is a random
 * access point. Units in front of the first slice (delimiters, SEI, parameter sets in any order
 * and number) are stepped over.
 *
 * Nothing here decodes pictures. Every function reads only inside the (length, data) range it is
 * given, whatever the bytes are. */
#ifndef KX_H265_H
#define KX_H265_H

#include "kx/base.h"

KX_EXTERN_C_BEGIN

/* NAL unit types (the 6 bits after the forbidden bit of the two-byte NAL header). */
enum {
    VIDEO_H265_NAL_TRAIL_R = 1,
    VIDEO_H265_NAL_RASL_N = 8,
    VIDEO_H265_NAL_RASL_R = 9,
    VIDEO_H265_NAL_BLA_W_LP = 16,
    VIDEO_H265_NAL_BLA_W_RADL = 17,
    VIDEO_H265_NAL_BLA_N_LP = 18,
    VIDEO_H265_NAL_IDR_W_RADL = 19,
    VIDEO_H265_NAL_IDR_N_LP = 20,
    VIDEO_H265_NAL_CRA = 21,
    VIDEO_H265_NAL_VPS = 32,
    VIDEO_H265_NAL_SPS = 33,
    VIDEO_H265_NAL_PPS = 34,
    VIDEO_H265_NAL_AUD = 35,
    VIDEO_H265_NAL_EOS = 36,
    VIDEO_H265_NAL_EOB = 37,
    VIDEO_H265_NAL_FD = 38,
    VIDEO_H265_NAL_PREFIX_SEI = 39,
    VIDEO_H265_NAL_SUFFIX_SEI = 40,
    VIDEO_H265_NAL_AP = 48, /* RTP aggregation packet */
    VIDEO_H265_NAL_FU = 49  /* RTP fragmentation unit */
};
#define VIDEO_H265_NAL_TYPE(firstHeaderByte) ((((unsigned)(firstHeaderByte)) >> 1) & 0x3fu)
/* IRAP pictures (BLA, IDR, CRA and the two reserved IRAP types) are the random access points. */
#define VIDEO_H265_NAL_IS_IRAP(type) ((type) >= 16u && (type) <= 23u)

/* The SPS fields the library uses (and the codec configuration records need). */
typedef struct video_h265_sps {
    uint8_t sps_video_parameter_set_id;
    uint8_t sps_max_sub_layers_minus1;
    uint8_t sps_temporal_id_nesting_flag;
    uint8_t general_profile_space;
    uint8_t general_tier_flag;
    uint8_t general_profile_idc;
    uint32_t general_profile_compatibility_flags; /* bit 31 = flag 0 */
    uint64_t general_constraint_indicator_flags;  /* the 48 bits after the compatibility flags */
    uint8_t general_level_idc;
    uint32_t sps_seq_parameter_set_id;
    uint32_t chroma_format_idc;
    uint32_t separate_colour_plane_flag;
    uint32_t pic_width_in_luma_samples;
    uint32_t pic_height_in_luma_samples;
    uint32_t conf_win_left_offset; /* in chroma units, 0 without a conformance window */
    uint32_t conf_win_right_offset;
    uint32_t conf_win_top_offset;
    uint32_t conf_win_bottom_offset;
    uint32_t bit_depth_luma_minus8;
    uint32_t bit_depth_chroma_minus8;
    uint32_t log2_max_pic_order_cnt_lsb_minus4;
    uint32_t width;  /* picture size after the conformance window, in pixels */
    uint32_t height;
    uint32_t vui_num_units_in_tick; /* VUI timing information; both 0 when the SPS has none */
    uint32_t vui_time_scale;
} video_h265_sps;

/* Key-frame code of an access unit that starts with a start code (see above). */
KX_API signed char video_h265_check_keyFrame(uint32_t length, const void *data);
/* As video_h265_check_keyFrame; when the code is 2 or 3 also sets the three pointers to the
 * first byte of the NAL header of the first VPS, SPS and PPS unit inside data and the lengths to
 * their sizes up to the next start code (or the end of data). The outputs are untouched for
 * any other code. */
KX_API signed char video_h265_check_keyFrame_and_get_parameters(uint32_t length, const void *data,
                                                                const unsigned char **vps, uint32_t *vpsLength,
                                                                const unsigned char **sps, uint32_t *spsLength,
                                                                const unsigned char **pps, uint32_t *ppsLength);
/* Parses the SPS unit at data (NAL header first, with or without a 3- or 4-byte start code in
 * front) through its VUI timing information. Emulation-prevention bytes are skipped. 1 with
 * the record filled, -1 (logged, record untouched) on a short, malformed or out-of-range unit
 * or a picture side above VIDEO_H264_MAX_SIDE. */
KX_API int video_h265_sps_get(video_h265_sps *record, const void *data, uint32_t length);
/* Picture size in pixels from the SPS unit at data (as video_h265_sps_get). 1 with *width /
 * *height set; -1 (logged, outputs untouched) otherwise. */
KX_API int video_h265_size_get(uint32_t *width, uint32_t *height, const void *data, uint32_t length);

/* ---- decoder plug-in (libhevcsink) ----
 * The HEVC decoder plug-in is found and bound as the H.264 one (kx/codec.h), under its own
 * file name and symbols (h265_decode_new__IO, h265_decode_delete__OI, h265_decode and the
 * optional h265_decode_tagged); the results are those of video_h264_decode. */
KX_API void *video_h265_decode_new(uint32_t width, uint32_t height);
KX_API void video_h265_decode_delete(void *handle);
KX_API int video_h265_decode(void *handle, unsigned char *destination, uint32_t lineBits, unsigned char outType,
                             uint32_t *width, uint32_t *height, uint32_t bufferLenth, const unsigned char *buffer);
KX_API int video_h265_decode_tagged(void *handle, unsigned char *destination, uint32_t lineBits,
                                    unsigned char outType, uint32_t *width, uint32_t *height, uint32_t bufferLenth,
                                    const unsigned char *buffer, int64_t tag, int64_t *pictureTag);
struct kx_picture_host;
/* Hosted decoding through libhevcsink (kx/codec.h: kx_picture_host and video_h264_decode_hosted). */
KX_API int video_h265_decode_hosted(void *handle, const struct kx_picture_host *host, uint32_t *width,
                                    uint32_t *height, uint32_t bufferLenth, const unsigned char *buffer, int64_t tag,
                                    int64_t *pictureTag, void **picture);
KX_API void video_h265_private_decode_unload_lib(void);

KX_EXTERN_C_END

#endif
