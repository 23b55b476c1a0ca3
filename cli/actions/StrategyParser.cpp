/*
 * Maps the command line's strategy names to the Strategy enum. Each text is normalized by dropping
 * '-' and '_' and lower-casing ASCII letters, then compared with fixed names, so matching ignores
 * case and separators. ParseToken reads only the first token and writes the user's error message
 * on failure. Parse and ParseNullable differ only in what they return then.
 */
#include "cli/actions/StrategyParser.h"

namespace qen {

std::string StrategyParser::NamesText() {
    return "lowest-quality, smallest-file, shortest-duration, worst-resolution, 100-percent-only";
}

std::string StrategyParser::Normalize(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (char c : text) {
        if (c == '-' || c == '_')
            continue;
        // Only A to Z are lowered; every other byte, non-ASCII ones included, is kept unchanged.
        result.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return result;
}

bool StrategyParser::TryParse(std::string_view text, Strategy& strategy) {
    const std::string name = Normalize(text);
    // For example, "Smallest_File" and "smallest-file" both become "smallestfile"; the last
    // strategy also accepts "hundred-percent-only".
    if (name == "lowestquality")
        strategy = Strategy::LowestQuality;
    else if (name == "smallestfile")
        strategy = Strategy::SmallestFile;
    else if (name == "shortestduration")
        strategy = Strategy::ShortestDuration;
    else if (name == "worstresolution")
        strategy = Strategy::WorstResolution;
    else if (name == "100percentonly" || name == "hundredpercentonly")
        strategy = Strategy::HundredPercentOnly;
    else
        return false;
    return true;
}

std::optional<Strategy> StrategyParser::ParseToken(const std::vector<std::string>& tokens,
                                                   std::string& error) {
    // With no tokens the text stays empty, matches no name, and the error quotes it as ''.
    const std::string text = tokens.empty() ? std::string() : tokens.front();
    Strategy strategy{};
    if (TryParse(text, strategy))
        return strategy;
    error = "Invalid strategy '" + text + "'. Valid values: " + NamesText() + ".";
    return std::nullopt;
}

Strategy StrategyParser::Parse(const std::vector<std::string>& tokens, std::string& error) {
    return ParseToken(tokens, error).value_or(Strategy::LowestQuality);
}

std::optional<Strategy> StrategyParser::ParseNullable(const std::vector<std::string>& tokens,
                                                      std::string& error) {
    return ParseToken(tokens, error);
}

}  // namespace qen
