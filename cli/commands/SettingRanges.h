#pragma once
// The settings whose values have a stated range, and the one message for a
// value outside it, whether the value comes from the command line or from a
// settings file. Both are checked before any work: a percentage that can
// never be met would otherwise end a run only after the whole scan. An
// option is held to its range always; a settings file, which may hold any
// value its format allows and may have been written long ago, only where
// the run reads the value: one that the run leaves alone (a feature that is
// off, a member no comparison reads) gets a warning instead.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalogue/Settings.h"

namespace qen {

struct SettingRange {
    const char* Option;  // "--percent"
    const char* Member;  // "Percent", as the settings file names it
    double Low;          // both ends belong to the range
    double High;
    const char* What;  // "a valid percentage"
    const char* Hint;  // "use a number from 0 to 100, e.g. 96"
    double (*Read)(const Settings&);
    // Whether the run reads the member with these settings; null: always.
    bool (*InUse)(const Settings&) = nullptr;
    // Why it is not read, for the warning: "it is read only with AI matching
    // (UseAiMatching) on".
    const char* Unused = nullptr;
    // The range binds the option only: every value of the settings file
    // means something to the run.
    bool OptionOnly = false;
};

class SettingRanges {
public:
    static const std::vector<SettingRange>& All();
    // The entry of an option; throws std::out_of_range for an option without one.
    static const SettingRange& Of(std::string_view option);

    static bool Holds(const SettingRange& range, double value);
    // "'<value>' is not <what> (<hint>)."
    static std::string Problem(const SettingRange& range, std::string_view valueText);

    // What the settings of a run whose file is `path` hold outside their
    // ranges (the options are checked before, so these values come from the
    // file). Problems, one per member the run reads: "the settings file
    // '<path>' sets <Member> to <value>, which is not <what> (<hint>)."
    // Warnings, one per member it does not read: the same, then "; <why>."
    // (Unused).
    struct FileFindings {
        std::vector<std::string> Problems;
        std::vector<std::string> Warnings;
    };
    static FileFindings CheckFile(const Settings& settings, const std::string& path);
};

}  // namespace qen
