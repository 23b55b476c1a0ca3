#include "cli/actions/DeletionStrategy.h"

#include <algorithm>
#include <string>
#include <tuple>
#include <unordered_set>

#include "core/engine/model/DuplicateFlags.h"

namespace qen {
namespace {

// The first item with the largest key.
template <typename Key>
std::shared_ptr<DuplicateItem> FirstMax(const DuplicateItemList& group, Key key) {
    std::shared_ptr<DuplicateItem> best = group.front();
    for (const auto& item : group) {
        if (key(*item) > key(*best))
            best = item;
    }
    return best;
}

bool IsPartialClip(const DuplicateItem& item) {
    return HasFlag(item.Flags, DuplicateFlags::PartialClip);
}

// The paths of the sources of partial clips: items without the PartialClip
// flag in a group that holds clips. A file may be one group's clip and
// another group's source; it is never given up, since only the source holds
// what lies outside its clips.
std::unordered_set<std::string> PartialClipSources(const std::vector<DuplicateItemList>& groups) {
    std::unordered_set<std::string> sources;
    for (const DuplicateItemList& items : groups) {
        if (std::none_of(items.begin(), items.end(),
                         [](const auto& item) { return IsPartialClip(*item); }))
            continue;
        for (const auto& item : items)
            if (!IsPartialClip(*item))
                sources.insert(item->Path());
    }
    return sources;
}

}  // namespace

DuplicateItemList DeletionStrategy::SelectForDeletion(const DuplicateItemList& items,
                                                      Strategy strategy) {
    DuplicateItemList result;
    for (const DeletionGroup& group : Plan(DuplicateGroupUtils::GroupById(items), strategy))
        result.insert(result.end(), group.Victims.begin(), group.Victims.end());
    return result;
}

std::vector<DeletionGroup> DeletionStrategy::Plan(const std::vector<DuplicateItemList>& groups,
                                                  Strategy strategy) {
    std::vector<DeletionGroup> plan;
    const std::unordered_set<std::string> sources = PartialClipSources(groups);
    for (const DuplicateItemList& items : groups) {
        if (items.size() < 2)
            continue;
        if (strategy == Strategy::HundredPercentOnly &&
            std::any_of(items.begin(), items.end(),
                        [](const auto& item) { return item->Similarity < 100.0f; })) {
            continue;
        }
        const bool hasClips = std::any_of(items.begin(), items.end(),
                                          [](const auto& item) { return IsPartialClip(*item); });
        const std::shared_ptr<DuplicateItem> keeper = PickKeeper(items, strategy);
        DeletionGroup group;
        group.Kept.push_back(keeper);
        for (const auto& item : items) {
            if (item == keeper)
                continue;
            if ((hasClips && !IsPartialClip(*item)) || sources.count(item->Path()) != 0)
                group.Kept.push_back(item);
            else
                group.Victims.push_back(item);
        }
        if (!group.Victims.empty())
            plan.push_back(std::move(group));
    }
    return plan;
}

std::shared_ptr<DuplicateItem> DeletionStrategy::PickKeeper(const DuplicateItemList& group,
                                                            Strategy strategy) {
    switch (strategy) {
        case Strategy::SmallestFile:
            return FirstMax(group, [](const DuplicateItem& i) { return i.SizeLong; });
        case Strategy::ShortestDuration:
            return FirstMax(group, [](const DuplicateItem& i) { return i.Duration; });
        case Strategy::WorstResolution:
            return FirstMax(group, [](const DuplicateItem& i) { return i.FrameSizeInt; });
        case Strategy::LowestQuality:
        case Strategy::HundredPercentOnly:
            break;
    }
    return PickHighestQuality(group);
}

std::shared_ptr<DuplicateItem> DeletionStrategy::PickHighestQuality(
    const DuplicateItemList& group) {
    // A best marker is set on every item that reaches the best value, so
    // several items may carry it (two copies of one resolution); among them
    // the fallback order decides, or the first of equals would be kept
    // whatever its size.
    const auto fallback = [](const DuplicateItem& i) {
        return std::make_tuple(i.BitRateKbs, i.FrameSizeInt, i.SizeLong);
    };
    for (const auto marker : {&DuplicateItem::IsBestBitRateKbs, &DuplicateItem::IsBestFrameSize}) {
        DuplicateItemList marked;
        for (const auto& item : group) {
            if ((*item).*marker)
                marked.push_back(item);
        }
        if (!marked.empty())
            return FirstMax(marked, fallback);
    }
    return FirstMax(group, fallback);
}

}  // namespace qen
