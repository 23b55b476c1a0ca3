/*
 * Works on duplicate result items grouped by GroupId: GroupById splits a flat list into groups in
 * the order they first appear, keeping the items' order within each group. SetStableOrder replaces
 * each group's identifier with one derived from its member paths and reorders the list by it, so
 * the result does not depend on the order of the input. GroupStatisticsLine and LogGroupStatistics
 * summarise group sizes in one line. HighlightBestMatches sets, within each group, the flags of
 * the items holding the best value of each property.
 */
#include "core/engine/model/DuplicateGroupUtils.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <span>

#include "core/common/NumberFormat.h"
#include "core/common/Sha256.h"
#include "core/runtime/Logger.h"

namespace qen {

namespace {

// Marks every item whose value equals the best one; `better(a, b)` tells
// whether a beats b.
template <typename Value, typename Better, typename Mark>
void MarkBest(const DuplicateItemList& group, Value value, Better better, Mark mark) {
    // group.front() requires a non-empty group; GroupById never produces an empty one.
    auto best = value(*group.front());
    for (const auto& item : group) {
        if (better(value(*item), best))
            best = value(*item);
    }
    // A second pass marks every tie. Marks are only ever set to true here, never cleared.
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
    // Negative values are formatted from the magnitude because signed division would give "-1.-5"
    // for -15 tenths. std::llround rounds 22.5 tenths to 23.
    const auto tenths = static_cast<std::int64_t>(std::llround(value * 10.0));
    const std::int64_t magnitude = tenths < 0 ? -tenths : tenths;
    return std::string(tenths < 0 ? "-" : "") + std::to_string(magnitude / 10) +
           format.DecimalSeparator + std::to_string(magnitude % 10);
}

// A name-based identifier (version 8) of a group: the first 16 bytes of the
// SHA-256 of its members' paths, each ended by a NUL, and of `repeat` when
// it is not 0.
Guid NameBasedId(const DuplicateItemList& members, std::uint32_t repeat) {
    Sha256 hash;
    for (const auto& item : members) {
        const std::string& path = item->Path();
        // The size + 1 includes the NUL that std::string keeps after its data, so ["ab", "c"] and
        // ["a", "bc"] hash differently.
        hash.Update({reinterpret_cast<const std::uint8_t*>(path.data()), path.size() + 1});
    }
    if (repeat != 0) {
        // `repeat` is hashed big-endian.
        const std::array<std::uint8_t, 4> bytes{
            static_cast<std::uint8_t>(repeat >> 24), static_cast<std::uint8_t>(repeat >> 16),
            static_cast<std::uint8_t>(repeat >> 8), static_cast<std::uint8_t>(repeat)};
        hash.Update(bytes);
    }
    const Sha256::Digest digest = hash.Finish();
    Guid id;
    std::copy_n(digest.begin(), id.Bytes.size(), id.Bytes.begin());
    // Sets the UUID version nibble to 8 in byte 6 and the variant bits to binary 10 in byte 8.
    id.Bytes[6] = static_cast<std::uint8_t>((id.Bytes[6] & 0x0F) | 0x80);
    id.Bytes[8] = static_cast<std::uint8_t>((id.Bytes[8] & 0x3F) | 0x80);
    return id;
}

}  // namespace

std::vector<DuplicateItemList> DuplicateGroupUtils::GroupById(const DuplicateItemList& items) {
    std::vector<DuplicateItemList> groups;
    std::map<Guid, std::size_t> indexById;
    for (const auto& item : items) {
        // The map only records each id's group index; the groups themselves keep the order in
        // which ids first appear.
        const auto [it, added] = indexById.try_emplace(item->GroupId, groups.size());
        if (added)
            groups.emplace_back();
        groups[it->second].push_back(item);
    }
    return groups;
}

void DuplicateGroupUtils::SetStableOrder(DuplicateItemList& items) {
    struct Keyed {
        Guid Id;
        DuplicateItemList Members;
    };
    std::vector<Keyed> groups;
    for (DuplicateItemList& members : GroupById(items)) {
        // Members are sorted by path so the identifier depends only on the set of paths.
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return a->Path() < b->Path(); });
        groups.push_back({NameBasedId(members, 0), std::move(members)});
    }
    // Sorting by identifier makes the order of the groups independent of the input order.
    std::sort(groups.begin(), groups.end(),
              [](const Keyed& a, const Keyed& b) { return a.Id < b.Id; });
    // Groups of the same paths got the same identifier; each further one
    // is told apart by its place among them.
    bool renamed = false;
    // In each run of equal identifiers, the first group keeps its id and the k-th after it is
    // rehashed with repeat k. Three groups of the same paths thus get H(paths), H(paths, 1) and
    // H(paths, 2).
    for (std::size_t start = 0; start < groups.size();) {
        std::size_t end = start + 1;
        while (end < groups.size() && groups[end].Id == groups[start].Id)
            ++end;
        for (std::size_t k = start + 1; k < end; ++k) {
            groups[k].Id = NameBasedId(groups[k].Members, static_cast<std::uint32_t>(k - start));
            renamed = true;
        }
        start = end;
    }
    // The new identifiers break the sort, so the groups are sorted again.
    if (renamed) {
        std::sort(groups.begin(), groups.end(),
                  [](const Keyed& a, const Keyed& b) { return a.Id < b.Id; });
    }
    // The list is rebuilt group by group, and each item's GroupId is overwritten with its group's
    // new identifier.
    items.clear();
    for (Keyed& group : groups) {
        for (auto& item : group.Members) {
            item->GroupId = group.Id;
            items.push_back(std::move(item));
        }
    }
}

std::optional<std::string> DuplicateGroupUtils::GroupStatisticsLine(
    const DuplicateItemList& items) {
    const std::vector<DuplicateItemList> groups = GroupById(items);
    if (groups.empty())
        return std::nullopt;
    std::size_t total = 0;
    std::size_t largest = 0;
    std::size_t overFive = 0;
    std::size_t overTen = 0;
    for (const auto& group : groups) {
        total += group.size();
        largest = std::max(largest, group.size());
        // "Over five" counts groups of strictly more than 5 items. For example, 3 groups totalling
        // 7 items give a mean of 2.3.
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
        // Whether a group is treated as images is judged by its first item only; image groups skip
        // the video-only properties.
        const bool isImageGroup = group.front()->IsImage;
        if (!isImageGroup)
            MarkHighest(
                group, [](const Item& i) { return i.Duration; },
                [](Item& i) -> bool& { return i.IsBestDuration; });
        // Size is the one property where the lowest value is best: the smallest SizeLong is
        // marked.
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
            MarkHighest(
                group, [](const Item& i) { return i.HdrFormatRank(); },
                [](Item& i) -> bool& { return i.IsBestHdrFormat; });
        }
        // Frame size is marked for image and video groups alike.
        MarkHighest(
            group, [](const Item& i) { return i.FrameSizeInt; },
            [](Item& i) -> bool& { return i.IsBestFrameSize; });
    }
}

}  // namespace qen
