#pragma once
// Where media analysis hands its AI frames.
//
// Media analysis knows nothing of the AI stage: it asks a sink whether a frame
// is wanted and, when it is, produces it into a 150,528-byte buffer (usually
// from FramePool::Shared()) and submits it. Without a sink no AI frame is
// produced at all, so the extra decoding is skipped.
//
// A frame is keyed by its entry and a position in seconds: for a video the
// sample position's single-precision fraction widened to double times the
// (capped) duration, 0.0 for a still image. Keys are compared exactly.

#include <memory>

#include "core/catalogue/FileEntry.h"
#include "core/media/frames/FramePool.h"

namespace qen {

class IEmbeddingFrameSink {
public:
    virtual ~IEmbeddingFrameSink() = default;

    // Whether a frame of this entry at this position is wanted: no once the
    // sink has stopped, no when a current embedding of exactly this position
    // is cached. Called from every worker at once; never blocks.
    virtual bool WantsFrame(const FileEntry& entry, double position) = 0;

    // Hands one frame over; the buffer belongs to the sink in every outcome.
    // May block while the sink's queue is full. Never reports a failure: a
    // frame the sink does not take goes straight back to FramePool::Shared().
    virtual void SubmitFrame(const std::shared_ptr<FileEntry>& entry, double position,
                             AiFrameBuffer frame) = 0;
};

}  // namespace qen
