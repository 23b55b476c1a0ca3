#pragma once
// The settings whose values have a stated range, and the one message for a
// value outside it, whether the value comes from the command line or from a
// settings file. Both are checked before any work: a percentage that can
// never be met would otherwise end a run only after the whole scan.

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
};

class SettingRanges {
public:
    static const std::vector<SettingRange>& All();
    // The entry of an option; throws std::out_of_range for an option without one.
    static const SettingRange& Of(std::string_view option);

    static bool Holds(const SettingRange& range, double value);
    // "'<value>' is not <what> (<hint>)."
    static std::string Problem(const SettingRange& range, std::string_view valueText);

    // One message per member of the settings file's record that lies outside
    // its range: "the settings file '<path>' sets <Member> to <value>, which
    // is not <what> (<hint>)."
    static std::vector<std::string> FileProblems(const Settings& settings, const std::string& path);
};

}  // namespace qen
