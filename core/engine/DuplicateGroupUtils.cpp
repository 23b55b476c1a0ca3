/*
 * Groups duplicate items by GroupId and works on each group. GroupById keeps groups in the order
 * their first item appears and keeps items in list order. GroupStatisticsLine sums up the group
 * sizes in one log line. HighlightBestMatches sets each item's IsBest flags wherever its value
 * ties the group's best. The flags are only ever set to true here, never cleared.
 */
#include "core/engine/DuplicateGroupUtils.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>

#include "core/common/NumberFormat.h"
#include "core/runtime/Logger.h"

namespace qen {

namespace {

// Marks every item whose value equals the best one; `better(a, b)` tells
// whether a beats b.
template <typename Value, typename Better, typename Mark>
void MarkBest(const DuplicateItemList& group, Value value, Better better, Mark mark) {
    // The group must not be empty, since front() is read; GroupById never yields an empty group.
    // Every item tied with the best is marked, not just the first.
    auto best = value(*group.front());
    for (const auto& item : group) {
        if (better(value(*item), best))
            best = value(*item);
    }
    for (const auto& item : group) {
        if (value(*item) == best)
            mark(*item) = true;
    }
}

template <typename Value, typename Mark>
void MarkHighest(const DuplicateItemList& group, Value value, Mark mark) {
    MarkBest(
        group, value, [](const auto& a, const auto& b) { return a > b; }, mark);
}

// One decimal, no digit grouping, the locale's decimal separator; halves
// round away from zero.
std::string OneDecimal(double value, const NumberFormat& format) {
    // For example, 7 items in 3 groups give 2.333..., which is 23 tenths and prints as "2", the
    // separator, "3". A value of -0.25 is -2.5 tenths, which rounds to -3 and prints as "-0", the
    // separator, "3".
    const auto tenths = static_cast<std::int64_t>(std::llround(value * 10.0));
    const std::int64_t magnitude = tenths < 0 ? -tenths : tenths;
    return std::string(tenths < 0 ? "-" : "") + std::to_string(magnitude / 10) +
           format.DecimalSeparator + std::to_string(magnitude % 10);
}

}  // namespace

std::vector<DuplicateItemList> DuplicateGroupUtils::GroupById(const DuplicateItemList& items) {
    std::vector<DuplicateItemList> groups;
    // std::map gives each distinct GroupId the index of its group in groups, assigned when that id
    // is first seen.
    std::map<Guid, std::size_t> indexById;
    for (const auto& item : items) {
        const auto [it, added] = indexById.try_emplace(item->GroupId, groups.size());
        if (added)
            groups.emplace_back();
        groups[it->second].push_back(item);
    }
    return groups;
}

std::optional<std::string> DuplicateGroupUtils::GroupStatisticsLine(
    const DuplicateItemList& items) {
    const std::vector<DuplicateItemList> groups = GroupById(items);
    // An empty list has no groups and yields no line, so LogGroupStatistics logs nothing for it.
    if (groups.empty())
        return std::nullopt;
    std::size_t total = 0;
    std::size_t largest = 0;
    std::size_t overFive = 0;
    std::size_t overTen = 0;
    for (const auto& group : groups) {
        total += group.size();
        largest = std::max(largest, group.size());
        // Sizes of exactly 5 or 10 count toward neither threshold.
        overFive += group.size() > 5 ? 1 : 0;
        overTen += group.size() > 10 ? 1 : 0;
    }
    const double mean = static_cast<double>(total) / static_cast<double>(groups.size());
    return "Group statistics: " + std::to_string(groups.size()) + " groups, " +
           std::to_string(total) + " items, avg size " +
           OneDecimal(mean, *NumberFormat::Current()) + ", max size " + std::to_string(largest) +
           ", groups with >5 items: " + std::to_string(overFive) +
           ", >10 items: " + std::to_string(overTen);
}

void DuplicateGroupUtils::LogGroupStatistics(const DuplicateItemList& items, Logger& log) {
    if (const auto line = GroupStatisticsLine(items))
        log.Info(*line);
}

void DuplicateGroupUtils::HighlightBestMatches(const DuplicateItemList& items) {
    using Item = DuplicateItem;
    for (const DuplicateItemList& group : GroupById(items)) {
        // Whether a group holds images is read from its first item only. Image groups mark only
        // size and frame size.
        const bool isImageGroup = group.front()->IsImage;
        if (!isImageGroup)
            MarkHighest(
                group, [](const Item& i) { return i.Duration; },
                [](Item& i) -> bool& { return i.IsBestDuration; });
        // Here the smallest size is best, so the comparison is reversed.
        MarkBest(
            group, [](const Item& i) { return i.SizeLong; },
            [](std::int64_t a, std::int64_t b) { return a < b; },
            [](Item& i) -> bool& { return i.IsBestSize; });
        if (!isImageGroup) {
            MarkHighest(
                group, [](const Item& i) { return i.Fps; },
                [](Item& i) -> bool& { return i.IsBestFps; });
            MarkHighest(
                group, [](const Item& i) { return i.BitRateKbs; },
                [](Item& i) -> bool& { return i.IsBestBitRateKbs; });
            MarkHighest(
                group, [](const Item& i) { return i.AudioSampleRate; },
                [](Item& i) -> bool& { return i.IsBestAudioSampleRate; });
            MarkHighest(
                group, [](const Item& i) { return i.AudioBitRateKbs; },
                [](Item& i) -> bool& { return i.IsBestAudioBitRateKbs; });
            // HDR formats are compared by rank, and the highest rank is best.
            MarkHighest(
                group, [](const Item& i) { return i.HdrFormatRank(); },
                [](Item& i) -> bool& { return i.IsBestHdrFormat; });
        }
        MarkHighest(
            group, [](const Item& i) { return i.FrameSizeInt; },
            [](Item& i) -> bool& { return i.IsBestFrameSize; });
    }
}

}  // namespace qen
