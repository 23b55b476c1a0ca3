#pragma once
// FFmpeg's C headers, and the version switches the compatibility headers use.
// Only declarations come from here: the functions are called through
// FFmpegApi, never directly.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavfilter/avfilter.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/display.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/imgutils.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libavutil/samplefmt.h>
#include <libavutil/time.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

// Stream side data moved to codecpar->coded_side_data, read with
// av_packet_side_data_get (libavcodec 60.29, FFmpeg 6.1); before that,
// av_stream_get_side_data (removed in FFmpeg 8).
#if LIBAVCODEC_VERSION_INT >= AV_VERSION_INT(60, 29, 100)
#define QEN_FF_HAS_CODED_SIDE_DATA 1
#else
#define QEN_FF_HAS_CODED_SIDE_DATA 0
#endif

// Stream groups (tiled HEIF and the like) arrived with libavformat 60.19
// (FFmpeg 6.1).
#if LIBAVFORMAT_VERSION_INT >= AV_VERSION_INT(60, 19, 100)
#define QEN_FF_HAS_STREAM_GROUPS 1
#else
#define QEN_FF_HAS_STREAM_GROUPS 0
#endif

// swr_alloc_set_opts2 takes const AVChannelLayout* from libswresample 5
// (FFmpeg 7.0); 5.1's takes non-const pointers.
#if LIBSWRESAMPLE_VERSION_MAJOR >= 5
#define QEN_FF_SWR_CONST_LAYOUTS 1
#else
#define QEN_FF_SWR_CONST_LAYOUTS 0
#endif
