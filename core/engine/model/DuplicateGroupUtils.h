#pragma once
// Whole-result helpers over the duplicate items of a comparison: grouping
// by group identifier, the group statistics log line, and the best-value
// markers of each group.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/model/DuplicateItem.h"

namespace qen {

class Logger;

// The result set of a comparison, in the order its items were gathered.
using DuplicateItemList = std::vector<std::shared_ptr<DuplicateItem>>;

class DuplicateGroupUtils {
public:
    // The items of each group, groups in the order of their first item,
    // items in the order of the list.
    static std::vector<DuplicateItemList> GroupById(const DuplicateItemList& items);

    // "Group statistics: ..." for the groups of the list; nothing for an
    // empty list. The mean size has one decimal in the user's locale.
    static std::optional<std::string> GroupStatisticsLine(const DuplicateItemList& items);
    static void LogGroupStatistics(const DuplicateItemList& items, Logger& log);

    // Gives every group an identifier made from the paths of its members
    // and puts the list in the order of those identifiers, each group's
    // items in path order. The same groups thus come out with the same
    // identifiers in the same order from every run, whatever order the
    // comparison's workers found them in. (Two groups of the very same
    // paths keep apart, with identifiers of their own.)
    static void SetStableOrder(DuplicateItemList& items);

    // Sets in every group the IsBest... marker of each item that holds the
    // group's best value (every item of a tie). Markers are only set, never
    // cleared. Image groups (first item an image) get only the size and
    // frame-size markers. The smallest file is the best size.
    static void HighlightBestMatches(const DuplicateItemList& items);
};

}  // namespace qen
