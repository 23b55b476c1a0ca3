#pragma once
// Every user choice of a scan or a comparison.
//
// The constructor gives every member its default; the settings file (read
// by CoreJsonContext::ReadSettings) replaces what it names, and the command
// line is laid over that. Data members are in the order of the settings file. The record has
// no lock: it is filled on one thread before a run and only read by the
// run's workers.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/catalogue/TextCollections.h"

namespace qen {

// The folder gate of the comparison. Stored as an integer; values outside
// the named ones are kept as they were read.
enum class FolderMatchMode : std::int32_t {
    None = 0,
    SameFolderOnly = 1,
    DifferentFolderOnly = 2,
};

// Hardware decoding handed to FFmpeg. The lower-case names are FFmpeg's own
// hwaccel names (see FFHardwareAccelerationModeName); `auto` is a keyword
// here, hence `auto_`.
// NOLINTBEGIN(readability-identifier-naming): the names are FFmpeg's.
enum class FFHardwareAccelerationMode : std::int32_t {
    none = 0,
    auto_ = 1,
    vdpau = 2,
    dxva2 = 3,
    vaapi = 4,
    qsv = 5,
    cuda = 6,
    videotoolbox = 7,
    d3d11va = 8,
    drm = 9,
    mediacodec = 10,
    vulkan = 11,
};
// NOLINTEND(readability-identifier-naming)

// "none", "auto", "vdpau", ...; a value without a name as its decimal number.
std::string FFHardwareAccelerationModeName(FFHardwareAccelerationMode mode);

using TextPairs = std::vector<std::pair<std::string, std::string>>;

class Settings {
public:
    Settings() = default;

    // Folders to scan and folders to leave out. Texts compare exactly: two
    // paths that differ only in letter case are two members. The front end
    // adds to the returned set in place.
    TextSet& IncludeList() { return StoredIncludeList; }
    const TextSet& IncludeList() const { return StoredIncludeList; }
    void SetIncludeList(TextSet value) { StoredIncludeList = std::move(value); }
    TextSet& BlackList() { return StoredBlackList; }
    const TextSet& BlackList() const { return StoredBlackList; }
    void SetBlackList(TextSet value) { StoredBlackList = std::move(value); }

    // Per drive root, "SSD" or "HDD" in place of the measured drive kind.
    // Keys ignore letter case. The setter copies the pairs into a new map;
    // two keys equal without regard to case make it throw
    // std::invalid_argument and leave the previous map in place.
    const CaseInsensitiveTextMap& DriveTypeOverrides() const { return StoredDriveTypeOverrides; }
    void SetDriveTypeOverrides(const TextPairs& pairs);
    void SetDriveTypeOverrides(const CaseInsensitiveTextMap& map);

    bool IgnoreReadOnlyFolders = false;
    bool IgnoreReparsePoints = false;
    bool ExcludeHardLinks = false;
    bool GeneratePreviewThumbnails = false;  // carried only
    bool UseNativeFfmpegBinding = false;
    bool IncludeSubDirectories = true;
    bool IncludeImages = true;
    bool ExtendedFFToolsLogging = false;
    bool LogExcludedFiles = false;
    bool AlwaysRetryFailedSampling = false;
    bool IgnoreBlackPixels = false;
    bool IgnoreWhitePixels = false;
    bool CompareHorizontallyFlipped = false;
    bool IncludeNonExistingFiles = false;
    bool RememberDeletedContent = false;
    bool ScanAgainstEntireDatabase = false;
    qen::FolderMatchMode FolderMatchMode = FolderMatchMode::None;
    std::int32_t SameFolderDepth = 1;
    bool UsePHashing = false;
    bool CombineGrayscaleAndPHash = false;
    bool UseExifCreationDate = false;
    std::string LanguageCode = "en";
    FFHardwareAccelerationMode HardwareAccelerationMode = FFHardwareAccelerationMode::none;
    std::uint8_t Threshhold = 5;  // carried only
    float Percent = 96.0f;
    float PHashRequiredMatchingSampleRatio = 0.6f;
    double PercentDurationDifference = 20.0;
    double DurationDifferenceMinSeconds = 0.0;
    double DurationDifferenceMaxSeconds = 0.0;
    double MaxSamplingDurationSeconds = 0.0;
    std::int32_t ThumbnailCount = 1;
    std::int32_t ThumbnailMaxWidth = 100;  // carried only
    std::int32_t MaxDegreeOfParallelism = 1;
    std::int32_t HddMaxDegreeOfParallelism = 2;
    std::int32_t MatchingMaxDegreeOfParallelism = 0;  // 0: automatic cap
    std::string CustomFFArguments;
    // The settings file's catalogue folder (--db overrides it): an input of
    // CatalogueFolder::Resolve, which the engine does not read.
    std::string CustomDatabaseFolder;
    bool FilterByFilePathContains = false;
    std::vector<std::string> FilePathContainsTexts;
    bool FilterByFilePathNotContains = false;
    std::vector<std::string> FilePathNotContainsTexts;
    bool FilterByFileSize = false;
    std::int32_t MaximumFileSize = 0;  // MiB
    std::int32_t MinimumFileSize = 0;  // MiB
    bool EnablePartialClipDetection = false;
    double PartialClipMinRatio = 0.1;
    double PartialClipSimilarityThreshold = 0.8;
    bool PartialClipRequireVisualMatch = true;
    double PartialClipVisualThreshold = 0.85;
    bool UseAiMatching = false;
    float AiPercent = 94.0f;
    bool EnableAiPartialDetection = false;
    float AiPartialHitPercent = 89.0f;
    std::int32_t DatabaseCheckpointIntervalMinutes = 5;  // 0 or less: off

    // Not part of the settings file.
    bool NeedsAiComponents() const { return UseAiMatching || EnableAiPartialDetection; }

    // The allowed difference in seconds between the durations of two videos
    // when one lasts `durationSeconds`: PercentDurationDifference percent of
    // it, raised to a positive lower bound, lowered to a positive upper bound
    // (the upper bound wins when they cross), never below 0. Without a
    // positive percentage, the larger bound. A NaN anywhere it is used
    // propagates; the result is never -0.
    double GetDurationToleranceSeconds(double durationSeconds) const;

    friend bool operator==(const Settings&, const Settings&) = default;

private:
    TextSet StoredIncludeList;
    TextSet StoredBlackList;
    CaseInsensitiveTextMap StoredDriveTypeOverrides;
};

namespace detail {
// IEEE 754-2019 maximum and minimum: a NaN operand gives NaN and +0 counts
// as larger than -0. std::fmax/std::max do neither reliably.
double Ieee754Maximum(double a, double b);
double Ieee754Minimum(double a, double b);
}  // namespace detail

}  // namespace qen
