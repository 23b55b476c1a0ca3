/*
 * Formats one progress report as text; an absent total leaves nothing after "BytesTotal = ".
 */
#include "core/ai/AiDownloadProgress.h"

namespace qen {

std::string AiDownloadProgress::ToString() const {
    return "AiDownloadProgress { Step = " + Step + ", BytesDone = " + std::to_string(BytesDone) +
           ", BytesTotal = " + (BytesTotal ? std::to_string(*BytesTotal) : std::string()) + " }";
}

}  // namespace qen
