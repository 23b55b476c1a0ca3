#pragma once
// The groups of a results document as sets of paths, for comparing what a
// run found without regard to the order of groups or items.

#include <set>
#include <string>

#include "cli/output/CliJsonContext.h"

namespace qen::test {

using PathGroups = std::set<std::set<std::string>>;

// One set of paths per group; a single "<not a results document>" group
// when the text does not read as one.
inline PathGroups GroupsOf(const std::string& document) {
    PathGroups groups;
    const auto read = CliJsonContext::ReadGroups(document);
    if (!read)
        return {{"<not a results document>"}};
    for (const DuplicateGroup& group : *read) {
        std::set<std::string> paths;
        for (const auto& item : group.Items)
            paths.insert(item->Path());
        groups.insert(paths);
    }
    return groups;
}

}  // namespace qen::test
