#include "core/runtime/FolderWalkRules.h"

#include "core/common/CaseFolding.h"

namespace qen::detail {

// Sorts each entry into a kind once, so that Excludes only matches. Excludes tries the entries in
// list order and stops at the first hit. FormatSkippedSubfoldersLine turns the walk's three skip
// counters into one readable line, or "" when there is nothing to tell.
FolderExclusions::FolderExclusions(const std::vector<std::string>& entries) {
    Entries.reserve(entries.size());
    for (const std::string& text : entries) {
        Entry::Kind kind = Entry::Kind::ExactPath;
        if (WildcardPattern::HasWildcard(text)) {
            kind = text.find_first_of("\\/") != std::string::npos ? Entry::Kind::PathPattern
                                                                  : Entry::Kind::NamePattern;
        }
        // An exact-path entry gets an empty pattern that Excludes never consults. Its Text is
        // compared instead.
        Entries.push_back(
            {kind, text, WildcardPattern(kind == Entry::Kind::ExactPath ? "" : text)});
    }
}

bool FolderExclusions::Excludes(std::string_view fullPath, std::string_view name) const {
    for (const Entry& entry : Entries) {
        switch (entry.Type) {
            case Entry::Kind::ExactPath:
                // No normalisation is done, so "/m/a/" never equals the path "/m/a".
                if (CaseFolding::EqualsIgnoreCase(fullPath, entry.Text))
                    return true;
                break;
            case Entry::Kind::PathPattern:
                if (entry.Pattern.Matches(fullPath))
                    return true;
                break;
            case Entry::Kind::NamePattern:
                if (entry.Pattern.Matches(name))
                    return true;
                break;
        }
    }
    return false;
}

std::string FormatSkippedSubfoldersLine(std::string_view root, const SkippedSubfolders& skipped) {
    const std::int64_t total = skipped.HiddenSystem + skipped.ReadOnly + skipped.ReparsePoint;
    // All counters zero means no line. The caller then logs nothing.
    if (total < 1)
        return "";
    std::string parts;
    // Zero counts are left out, and the ones left are joined with ", ". Example: 2 hidden-system
    // and 1 reparse point give "Skipped 3 subfolder(s) of '/m' including everything inside them: 2
    // hidden system folder(s)…, 1 reparse points/links (…)."
    auto add = [&](std::int64_t count, const char* what) {
        if (count == 0)
            return;
        if (!parts.empty())
            parts += ", ";
        parts += std::to_string(count);
        parts += what;
    };
    add(skipped.HiddenSystem,
        " hidden system folder(s), the signature of folders the OS owns such as the recycle bin");
    add(skipped.ReadOnly, " read-only ('Ignore read-only folders' is enabled)");
    add(skipped.ReparsePoint, " reparse points/links ('Exclude reparse points' is enabled)");
    return "Skipped " + std::to_string(total) + " subfolder(s) of '" + std::string(root) +
           "' including everything inside them: " + parts + ".";
}

}  // namespace qen::detail
