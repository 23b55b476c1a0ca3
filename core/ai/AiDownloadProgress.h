#pragma once
// One progress report of an AI component download.

#include <cstdint>
#include <optional>
#include <string>

namespace qen {

struct AiDownloadProgress {
    std::string Step;                        // "ONNX Runtime 1.23.2" or "AI model"
    std::int64_t BytesDone = 0;              // received so far by that download
    std::optional<std::int64_t> BytesTotal;  // as announced by the server, if it did

    friend bool operator==(const AiDownloadProgress&, const AiDownloadProgress&) = default;

    // "AiDownloadProgress { Step = AI model, BytesDone = 5, BytesTotal = 10 }";
    // an absent total is written as empty text.
    std::string ToString() const;
};

}  // namespace qen
