/*
 * Holds the one table of ranged settings and judges values against it, both for options as they
 * are parsed and for a loaded settings file. All builds the table once on first use and keeps it
 * for the program's life, so Of can hand out references that option checks keep. Holds and Problem
 * serve the command line. CheckFile walks every entry over finished settings and sorts each value
 * outside its range into a problem or a warning by the entry's InUse test.
 */
#include "cli/commands/SettingRanges.h"

#include <limits>
#include <stdexcept>

#include <fmt/format.h>

namespace qen {
namespace {

// The upper end of the parallelism range: every value at or above Low passes Holds.
constexpr double kNoEnd = std::numeric_limits<double>::infinity();

// Each entry's Option text matches the option's name in the shared option table, since Of looks
// options up by that text. Threshhold's InUse is always false, so a file value outside its range
// is only ever a warning.
std::vector<SettingRange> BuildRanges() {
    return {
        {"--threshold", "Threshhold", 0, 10, "a valid hash difference threshold",
         "use a whole number from 0 to 10, e.g. 5",
         [](const Settings& s) { return static_cast<double>(s.Threshhold); },
         [](const Settings&) { return false; }, "no comparison reads it"},
        {"--percent", "Percent", 0, 100, "a valid percentage",
         "use a number from 0 to 100, e.g. 96",
         [](const Settings& s) { return static_cast<double>(s.Percent); }},
        // 0 and less in a settings file mean one worker per processor.
        {"--parallelism", "MaxDegreeOfParallelism", 0, kNoEnd, "a valid degree of parallelism",
         "use a whole number of 0 or more, e.g. 4; 0 means 1",
         [](const Settings& s) { return static_cast<double>(s.MaxDegreeOfParallelism); }, nullptr,
         nullptr, true},
        {"--phash-sample-ratio", "PHashRequiredMatchingSampleRatio", 0.01, 1.0,
         "a valid sample ratio", "use a number from 0.01 to 1.0, e.g. 0.6",
         [](const Settings& s) { return static_cast<double>(s.PHashRequiredMatchingSampleRatio); },
         [](const Settings& s) { return s.UsePHashing; },
         "it is read only with pHash matching (UsePHashing) on"},
        {"--partial-clip-min-ratio", "PartialClipMinRatio", 0, 1, "a valid duration ratio",
         "use a number from 0.0 to 1.0, e.g. 0.1",
         [](const Settings& s) { return s.PartialClipMinRatio; },
         [](const Settings& s) {
             return s.EnablePartialClipDetection || s.EnableAiPartialDetection;
         },
         "it is read only with partial clip detection (EnablePartialClipDetection or "
         "EnableAiPartialDetection) on"},
        {"--partial-clip-similarity", "PartialClipSimilarityThreshold", 0, 1,
         "a valid similarity threshold", "use a number from 0.0 to 1.0, e.g. 0.8",
         [](const Settings& s) { return s.PartialClipSimilarityThreshold; },
         [](const Settings& s) { return s.EnablePartialClipDetection; },
         "it is read only with partial clip detection (EnablePartialClipDetection) on"},
        {"--partial-clip-visual-threshold", "PartialClipVisualThreshold", 0, 1,
         "a valid similarity threshold", "use a number from 0.0 to 1.0, e.g. 0.85",
         [](const Settings& s) { return s.PartialClipVisualThreshold; },
         [](const Settings& s) {
             return s.EnablePartialClipDetection && s.PartialClipRequireVisualMatch;
         },
         "it is read only with partial clip detection and its visual check "
         "(EnablePartialClipDetection, PartialClipRequireVisualMatch) on"},
        {"--ai-percent", "AiPercent", 50, 100, "a valid AI similarity percentage",
         "use a number from 50 to 100, e.g. 94",
         [](const Settings& s) { return static_cast<double>(s.AiPercent); },
         [](const Settings& s) { return s.UseAiMatching; },
         "it is read only with AI matching (UseAiMatching) on"},
        {"--ai-partial-hit-percent", "AiPartialHitPercent", 70, 99, "a valid hit percentage",
         "use a number from 70 to 99, e.g. 89",
         [](const Settings& s) { return static_cast<double>(s.AiPartialHitPercent); },
         [](const Settings& s) { return s.EnableAiPartialDetection; },
         "it is read only with AI partial detection (EnableAiPartialDetection) on"},
    };
}

// The shortest text of the value; a value that a single-precision member
// holds is written as that single, so 99.7 does not read 99.69999694824219.
std::string NumberText(double value) {
    // Example: a float member holding 99.7 widens to 99.69999694824219; narrowing that back to
    // float and widening again gives the same double, so the float form prints as 99.7. A double
    // member such as 0.85 fails the test and prints as the double.
    const auto single = static_cast<float>(value);
    if (static_cast<double>(single) == value)
        return fmt::format("{}", single);
    return fmt::format("{}", value);
}

}  // namespace

const std::vector<SettingRange>& SettingRanges::All() {
    // Built on the first call; the static keeps every entry at a fixed address for the program's
    // life.
    static const std::vector<SettingRange> ranges = BuildRanges();
    return ranges;
}

const SettingRange& SettingRanges::Of(std::string_view option) {
    // A linear search by the exact option text, e.g. "--percent", over the nine entries.
    for (const SettingRange& range : All()) {
        if (option == range.Option)
            return range;
    }
    throw std::out_of_range("no range for the option " + std::string(option));
}

bool SettingRanges::Holds(const SettingRange& range, double value) {
    // A NaN lies in no range.
    return value >= range.Low && value <= range.High;
}

std::string SettingRanges::Problem(const SettingRange& range, std::string_view valueText) {
    // valueText is the token as the user typed it, so "--percent 120" shows '120' as given, not
    // reformatted.
    return "'" + std::string(valueText) + "' is not " + range.What + " (" + range.Hint + ").";
}

SettingRanges::FileFindings SettingRanges::CheckFile(const Settings& settings,
                                                     const std::string& path) {
    FileFindings findings;
    // OptionOnly entries are skipped whatever their value, so a parallelism of -3 in a file
    // passes.
    for (const SettingRange& range : All()) {
        const double value = range.Read(settings);
        if (range.OptionOnly || Holds(range, value))
            continue;
        const std::string finding = "the settings file '" + path + "' sets " + range.Member +
                                    " to " + NumberText(value) + ", which is not " + range.What +
                                    " (" + range.Hint + ")";
        // A null InUse counts as read. Example: AiPercent 40 with UseAiMatching off gives a
        // warning ending "; it is read only with AI matching (UseAiMatching) on."; with
        // UseAiMatching on it is a problem.
        if (!range.InUse || range.InUse(settings))
            findings.Problems.push_back(finding + ".");
        else
            findings.Warnings.push_back(finding + "; " + range.Unused + ".");
    }
    return findings;
}

}  // namespace qen
