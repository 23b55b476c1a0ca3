#pragma once
// Chooses in every duplicate group the file to keep and the files to give up.

#include <memory>
#include <vector>

#include "cli/actions/StrategyParser.h"
#include "core/engine/model/DuplicateGroupUtils.h"

namespace qen {

// One group's outcome: what stays and what goes. `Kept` holds the keeper and
// every item the selection may not give up (the source of partial clips).
struct DeletionGroup {
    DuplicateItemList Kept;
    DuplicateItemList Victims;
};

class DeletionStrategy {
public:
    // Groups the items by GroupId (groups in order of first appearance) and
    // returns the items to give up, group after group.
    static DuplicateItemList SelectForDeletion(const DuplicateItemList& items, Strategy strategy);

    // The selection over groups as they were given (a results file's group
    // objects): groups of fewer than 2 items and, with HundredPercentOnly,
    // groups with an item below 100 percent yield nothing. In a group with
    // partial clips, items without the PartialClip flag (the source) are
    // never given up, and neither is a source's file in any other group
    // (where it may be a clip): such items go to Kept.
    static std::vector<DeletionGroup> Plan(const std::vector<DuplicateItemList>& groups,
                                           Strategy strategy);

    // The item to keep; ties go to the earliest. `group` must not be empty.
    static std::shared_ptr<DuplicateItem> PickKeeper(const DuplicateItemList& group,
                                                     Strategy strategy);
    static std::shared_ptr<DuplicateItem> PickHighestQuality(const DuplicateItemList& group);
};

}  // namespace qen
