#pragma once
// Sorts an FFmpeg failure text (an exception message, captured log lines, an
// ffmpeg run's standard error) into a few broad kinds, so that the frame
// sampler can decide whether a retry through the tool makes sense and the log
// can tell the user what to do.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qen {

enum class FfmpegErrorCategory : std::int32_t {
    Unknown = 0,
    HardwareAcceleration = 1,
    CorruptOrTruncated = 2,
    UnsupportedCodec = 3,
    FileAccess = 4,
    LibraryLoad = 5,
};

class FfmpegErrorClassifier {
public:
    // The category of the earliest rule with a substring found in the text
    // (without regard to ASCII letter case); Unknown for a blank text.
    static FfmpegErrorCategory Categorize(std::string_view text);

    // The hint shown to the user; none for Unknown.
    static std::optional<std::string_view> HintFor(FfmpegErrorCategory category);

    // HintFor(Categorize(text)).
    static std::optional<std::string_view> Classify(std::string_view text);
};

}  // namespace qen
