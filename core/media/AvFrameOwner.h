#pragma once
// Owning pointer of an FFmpeg frame, freed through the run-time binding.

#include <memory>

struct AVFrame;

namespace qen {

struct AvFrameDeleter {
    void operator()(AVFrame* frame) const;
};
using OwnedAvFrame = std::unique_ptr<AVFrame, AvFrameDeleter>;

}  // namespace qen
