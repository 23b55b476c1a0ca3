#pragma once
// The table of the 29 options that the run commands share, and the overlay
// of the given ones on a Settings record.
//
// Each command builds its own option objects from the table entries, so
// every command that offers an option describes and converts it the same
// way. Numbers are read in one invariant notation whatever the locale.
// ApplyToSettings changes only what the command line names: an option left
// out keeps the settings file's value (or the record's default), even when
// the option has a default value of its own.

#include <string>
#include <vector>

#include "cli/commands/CommandLine.h"
#include "core/catalogue/Settings.h"

namespace qen {

class SharedOptions {
public:
    static constexpr const char* kInclude = "--include";
    static constexpr const char* kExclude = "--exclude";
    static constexpr const char* kThreshold = "--threshold";
    static constexpr const char* kPercent = "--percent";
    static constexpr const char* kParallelism = "--parallelism";
    static constexpr const char* kMatchingParallelism = "--matching-parallelism";
    static constexpr const char* kDb = "--db";
    static constexpr const char* kNoSubdirs = "--no-subdirs";
    static constexpr const char* kIncludeImages = "--include-images";
    static constexpr const char* kUsePHash = "--use-phash";
    static constexpr const char* kCombinedMatching = "--combined-matching";
    static constexpr const char* kPHashSampleRatio = "--phash-sample-ratio";
    static constexpr const char* kNativeFfmpeg = "--native-ffmpeg";
    static constexpr const char* kHardwareAccel = "--hardware-accel";
    static constexpr const char* kFfArgs = "--ff-args";
    static constexpr const char* kIncludeNonExisting = "--include-non-existing";
    static constexpr const char* kPartialClipDetection = "--partial-clip-detection";
    static constexpr const char* kPartialClipMinRatio = "--partial-clip-min-ratio";
    static constexpr const char* kPartialClipSimilarity = "--partial-clip-similarity";
    static constexpr const char* kPartialClipRequireVisual = "--partial-clip-require-visual";
    static constexpr const char* kPartialClipVisualThreshold = "--partial-clip-visual-threshold";
    static constexpr const char* kAiMatching = "--ai-matching";
    static constexpr const char* kAiPercent = "--ai-percent";
    static constexpr const char* kAiPartial = "--ai-partial";
    static constexpr const char* kAiPartialHitPercent = "--ai-partial-hit-percent";
    static constexpr const char* kCheckpointInterval = "--checkpoint-interval";
    static constexpr const char* kSettings = "--settings";
    static constexpr const char* kFormat = "--format";
    static constexpr const char* kOutput = "--output";

    // The entry of a slot, 1 to 29.
    static const OptionSpec& Slot(int slot);
    // Slot 7: the folder that holds the catalogue (also used by `db`).
    static const OptionSpec& Db() { return Slot(7); }

    // All 29 (scan, scan-and-compare) and the 25 of compare, in the order
    // help lists them.
    static void AddScanOptions(Command& command);
    static void AddCompareOptions(Command& command);

    // Custom parsers of the decimal options: the first token in the
    // invariant notation, or the fallback when there is none. On failure
    // `error` holds the message the user sees and the fallback is returned.
    static double ParseInvariantDouble(const std::vector<std::string>& tokens, double fallback,
                                       std::string& error);
    static float ParseInvariantFloat(const std::vector<std::string>& tokens, float fallback,
                                     std::string& error);

    // Lays the options that the command line gave over the settings.
    static void ApplyToSettings(Settings& settings, const ParseResult& values);
};

}  // namespace qen
