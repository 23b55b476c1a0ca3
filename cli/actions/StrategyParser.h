#pragma once
// The deletion strategies and how the command line names them. A strategy
// names which files are given up: `SmallestFile` keeps the largest, and so on.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qen {

enum class Strategy : std::int32_t {
    LowestQuality = 0,
    SmallestFile = 1,
    ShortestDuration = 2,
    WorstResolution = 3,
    HundredPercentOnly = 4,
};

class StrategyParser {
public:
    // "lowest-quality, smallest-file, shortest-duration, worst-resolution,
    // 100-percent-only".
    static std::string NamesText();
    // Removes every '-' and '_' and lower-cases the rest (ASCII).
    static std::string Normalize(std::string_view text);
    static bool TryParse(std::string_view text, Strategy& strategy);
    // The first token as a strategy; on failure sets `error` to the message
    // the user sees and returns nothing.
    static std::optional<Strategy> ParseToken(const std::vector<std::string>& tokens,
                                              std::string& error);
    // As ParseToken, `LowestQuality` when it failed (the error is set).
    static Strategy Parse(const std::vector<std::string>& tokens, std::string& error);
    static std::optional<Strategy> ParseNullable(const std::vector<std::string>& tokens,
                                                 std::string& error);
};

}  // namespace qen
