#pragma once
// swr_alloc_set_opts2 with const layouts on every FFmpeg version (5.1 takes
// non-const pointers but only reads through them). On failure FFmpeg frees
// the context and sets *ps to null.

#include <cstdint>

#include "core/media/libraries/FFmpegApi.h"

namespace qen::ffcompat {

inline int SwrAllocSetOpts2(const FFmpegApi& ff, SwrContext** ps, const AVChannelLayout* outLayout,
                            AVSampleFormat outFormat, int outRate, const AVChannelLayout* inLayout,
                            AVSampleFormat inFormat, int inRate) {
#if QEN_FF_SWR_CONST_LAYOUTS
    return ff.swr_alloc_set_opts2(ps, outLayout, outFormat, outRate, inLayout, inFormat, inRate, 0,
                                  nullptr);
#else
    return ff.swr_alloc_set_opts2(ps, const_cast<AVChannelLayout*>(outLayout), outFormat, outRate,
                                  const_cast<AVChannelLayout*>(inLayout), inFormat, inRate, 0,
                                  nullptr);
#endif
}

}  // namespace qen::ffcompat
