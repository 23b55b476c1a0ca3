#pragma once
// The run-time FFmpeg binding: one table of function pointers, resolved with
// dlsym from the seven libraries loaded by dlopen (RTLD_NOW | RTLD_LOCAL, in
// dependency order) from FFmpegHelper's library folder. Nothing links against
// libav*, so the program starts and works through the tools alone when the
// libraries are missing; a stray direct call fails the link
// (-Wl,--no-undefined).
//
// Each pointer has the exact type of the header's declaration
// (decltype(&::name)), so a call through the table is checked by the compiler
// like a direct one. Adding a function: one X(library, name) line below.
//
// Usage:
//   if (const FFmpegApi* ff = FFmpegBinding::TryGet()) { ff->av_frame_alloc(); ... }
//   const FFmpegApi& ff = FFmpegBinding::Get();  // throws FFmpegLoadException
// The table is loaded once per process; a failed load makes the binding
// unusable for the rest of the process (TryGet answers null everywhere).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/media/libraries/FFmpegHeaders.h"

namespace qen {

// The libraries by their file names, which the function tables below paste.
// NOLINTBEGIN(readability-identifier-naming)
enum class FFLib { avutil, swresample, swscale, avcodec, avformat, avfilter, avdevice };
// NOLINTEND(readability-identifier-naming)

// clang-format off
#define QEN_FFMPEG_COMMON_FUNCTIONS(X)                                            \
    /* versions */                                                                \
    X(avutil, avutil_version) X(swresample, swresample_version)                   \
    X(swscale, swscale_version) X(avcodec, avcodec_version)                       \
    X(avformat, avformat_version) X(avfilter, avfilter_version)                   \
    X(avdevice, avdevice_version)                                                 \
    /* logging and errors */                                                      \
    X(avutil, av_log_set_callback) X(avutil, av_log_format_line2)                 \
    X(avutil, av_log_get_level) X(avutil, av_log_set_level)                       \
    X(avutil, av_strerror)                                                        \
    /* memory, dictionaries, options */                                           \
    X(avutil, av_malloc) X(avutil, av_free) X(avutil, av_freep)                   \
    X(avutil, av_dict_set) X(avutil, av_dict_get) X(avutil, av_dict_free)         \
    X(avutil, av_opt_set) X(avutil, av_opt_set_int)                               \
    X(avutil, av_buffer_ref) X(avutil, av_buffer_unref)                           \
    /* frames */                                                                  \
    X(avutil, av_frame_alloc) X(avutil, av_frame_free) X(avutil, av_frame_unref)  \
    X(avutil, av_frame_ref) X(avutil, av_frame_clone)                             \
    X(avutil, av_frame_get_buffer) X(avutil, av_frame_make_writable)              \
    X(avutil, av_frame_copy_props) X(avutil, av_frame_get_side_data)              \
    /* images, pixel and sample formats, rotation */                              \
    X(avutil, av_image_get_buffer_size) X(avutil, av_image_fill_arrays)           \
    X(avutil, av_image_copy_to_buffer) X(avutil, av_image_alloc)                  \
    X(avutil, av_pix_fmt_desc_get) X(avutil, av_get_pix_fmt_name)                 \
    X(avutil, av_display_rotation_get)                                            \
    X(avutil, av_get_sample_fmt_name) X(avutil, av_get_bytes_per_sample)          \
    X(avutil, av_samples_get_buffer_size) X(avutil, av_samples_alloc)             \
    X(avutil, av_channel_layout_default) X(avutil, av_channel_layout_copy)        \
    X(avutil, av_channel_layout_uninit) X(avutil, av_channel_layout_compare)      \
    X(avutil, av_channel_layout_describe)                                         \
    /* time arithmetic */                                                         \
    X(avutil, av_rescale_q) X(avutil, av_rescale_q_rnd) X(avutil, av_gettime_relative) \
    /* hardware decoding */                                                       \
    X(avutil, av_hwdevice_ctx_create) X(avutil, av_hwdevice_find_type_by_name)    \
    X(avutil, av_hwdevice_get_type_name) X(avutil, av_hwframe_transfer_data)      \
    /* resampling */                                                              \
    X(swresample, swr_alloc) X(swresample, swr_alloc_set_opts2)                   \
    X(swresample, swr_init) X(swresample, swr_is_initialized)                     \
    X(swresample, swr_free) X(swresample, swr_close) X(swresample, swr_convert)   \
    X(swresample, swr_get_out_samples) X(swresample, swr_get_delay)               \
    /* scaling */                                                                 \
    X(swscale, sws_getContext) X(swscale, sws_getCachedContext)                   \
    X(swscale, sws_freeContext) X(swscale, sws_scale) X(swscale, sws_scale_frame) \
    X(swscale, sws_setColorspaceDetails) X(swscale, sws_getCoefficients)          \
    X(swscale, sws_isSupportedInput)                                              \
    /* codecs and packets */                                                      \
    X(avcodec, avcodec_find_decoder) X(avcodec, avcodec_find_decoder_by_name)     \
    X(avcodec, avcodec_find_encoder) X(avcodec, avcodec_find_encoder_by_name)     \
    X(avcodec, avcodec_alloc_context3) X(avcodec, avcodec_free_context)           \
    X(avcodec, avcodec_parameters_to_context)                                     \
    X(avcodec, avcodec_parameters_from_context)                                   \
    X(avcodec, avcodec_open2) X(avcodec, avcodec_send_packet)                     \
    X(avcodec, avcodec_receive_frame) X(avcodec, avcodec_send_frame)              \
    X(avcodec, avcodec_receive_packet) X(avcodec, avcodec_flush_buffers)          \
    X(avcodec, avcodec_get_hw_config) X(avcodec, avcodec_get_name)                \
    X(avcodec, av_codec_is_decoder)                                               \
    X(avcodec, av_packet_alloc) X(avcodec, av_packet_free)                        \
    X(avcodec, av_packet_unref) X(avcodec, av_packet_ref)                         \
    X(avcodec, av_packet_get_side_data)                                           \
    /* stream descriptions */                                                     \
    X(avcodec, avcodec_descriptor_get) X(avcodec, av_packet_side_data_name)       \
    X(avutil, av_get_media_type_string) X(avutil, av_color_transfer_name)         \
    /* demuxing */                                                                \
    X(avformat, avformat_alloc_context) X(avformat, avformat_free_context)        \
    X(avformat, avformat_open_input) X(avformat, avformat_close_input)            \
    X(avformat, avformat_find_stream_info) X(avformat, av_find_best_stream)       \
    X(avformat, av_find_input_format) X(avformat, av_seek_frame)                  \
    X(avformat, avformat_seek_file) X(avformat, av_read_frame)                    \
    X(avformat, av_guess_frame_rate) X(avformat, av_demuxer_iterate)              \
    X(avformat, av_probe_input_buffer2) X(avformat, avio_open2)                   \
    X(avformat, avio_closep)
// clang-format on

// Functions that exist only in some FFmpeg versions; the compatibility
// headers (core/media/ffcompat/) hide the difference from callers.
#if QEN_FF_HAS_CODED_SIDE_DATA
#define QEN_FFMPEG_VERSIONED_FUNCTIONS(X) X(avcodec, av_packet_side_data_get)
#else
#define QEN_FFMPEG_VERSIONED_FUNCTIONS(X) X(avformat, av_stream_get_side_data)
#endif

#define QEN_FFMPEG_FUNCTIONS(X) QEN_FFMPEG_COMMON_FUNCTIONS(X) QEN_FFMPEG_VERSIONED_FUNCTIONS(X)

struct FFmpegApi {
#define QEN_FF_DECLARE(lib, name) decltype(&::name) name = nullptr;
    QEN_FFMPEG_FUNCTIONS(QEN_FF_DECLARE)
#undef QEN_FF_DECLARE
};

class FFmpegBinding {
public:
    // The process-wide table, loaded on first use; null when the libraries
    // are missing or failed to load (then for the rest of the process).
    static const FFmpegApi* TryGet() noexcept;

    // The table, or FFmpegLoadException / FFNotFoundException with the reason.
    static const FFmpegApi& Get();

    // Why TryGet answers null, as "<kind>: <message>" ("" when the binding
    // is usable). Loads the binding when it was not tried yet.
    static std::string FailureReason();
};

namespace detail {

struct FFmpegLibraryHandles;  // the dlopen handles (libraries are never unloaded)

// A table loaded from `folder` ("" = the system's library search), each
// library's *_version() major checked against the headers. Throws
// FFmpegLoadException. The process-wide binding keeps its result forever;
// tests load their own.
struct LoadedFFmpeg {
    FFmpegApi Api;
    std::shared_ptr<FFmpegLibraryHandles> Handles;
};
LoadedFFmpeg LoadFFmpegLibraries(const std::string& folder);

// Why a library of `file` that reports `reported` (FFmpeg's packed
// major << 16 | minor << 8 | micro) cannot serve headers of `header`: the
// major must be equal, and the minor at least the headers' (structures grow
// within a major, and the program reads their fields). None when it fits.
std::optional<std::string> VersionMismatch(const std::string& file, unsigned reported,
                                           unsigned header);

}  // namespace detail

}  // namespace qen
