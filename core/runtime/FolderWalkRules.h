#pragma once
// The rules of the media folder walk that do not touch the file system:
// which subfolders the exclusion entries drop, and the line that tells how
// many subfolders were skipped for their attributes.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/Wildcard.h"

namespace qen::detail {

// Exclusion entries, tried in list order:
// - without '*' or '?': the subfolder's full path equals the entry,
//   ignoring case (no normalisation: a trailing separator never matches);
// - a wildcard entry holding '\' or '/': matched against the full path;
// - any other wildcard entry: matched against the subfolder's own name.
class FolderExclusions {
public:
    explicit FolderExclusions(const std::vector<std::string>& entries);

    bool Excludes(std::string_view fullPath, std::string_view name) const;

private:
    struct Entry {
        enum class Kind { ExactPath, PathPattern, NamePattern } Type;
        std::string Text;
        WildcardPattern Pattern;
    };
    std::vector<Entry> Entries;
};

struct SkippedSubfolders {
    std::int64_t HiddenSystem = 0;
    std::int64_t ReadOnly = 0;
    std::int64_t ReparsePoint = 0;
};

// "Skipped N subfolder(s) of '<root>' including everything inside them: "
// and the non-zero counts; "" when nothing was skipped.
std::string FormatSkippedSubfoldersLine(std::string_view root, const SkippedSubfolders& skipped);

}  // namespace qen::detail
