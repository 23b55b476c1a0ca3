#pragma once
// One grab request of FfmpegEngine::GetThumbnail.

#include <cstdint>
#include <string>

#include "core/common/DateTime.h"

namespace qen {

// The mode: AiFrame gives a 224x224 RGB frame (whatever GrayScale says); else
// GrayScale gives a 32x32 gray frame; else a JPEG thumbnail.
struct FfmpegSettings {
    std::string File;
    // Edge limit of a JPEG thumbnail in pixels; below 1 means 100.
    std::int32_t MaxWidth = 0;
    // JPEG quality 1 to 100; below 1 means 90.
    std::int32_t Quality = 0;
    bool GrayScale = false;
    // JPEG thumbnail in the source size.
    bool Fullsize = false;
    bool NoHardwareAcceleration = false;
    bool AiFrame = false;
    TimeSpan Position;
};

}  // namespace qen
