/*
 * Builds the expected duplicate groups by brute force. Each valid catalogue entry whose snapshot
 * builds is kept and sorted by path. Each pair of the same kind (images first, then videos) that
 * passes the duration and folder gates is tested directly and, when enabled, with mirrored frames.
 * Matching pairs merge into groups, and an entry joins a group only if it matches the group's
 * representative. The items, in insertion order, then go through DaisyChainValidation's
 * chained-group split.
 */
#pragma once
// The comparison step written out as the rules state it: snapshots, every
// pair through ReferenceSimilarity, merges with the representatives'
// checks, and the chained-group split. The oracle of the comparison's
// tests. Header-only so that benchmarks can include it too.

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/catalogue/DatabaseUtils.h"
#include "core/engine/comparison/DaisyChainValidation.h"
#include "core/engine/model/CompareSnapshots.h"
#include "core/engine/model/DuplicateItem.h"
#include "core/engine/run/ScanEngine.h"
#include "tests/support/ReferenceSimilarity.h"
#include "tests/support/ScanEngineTestAccess.h"

namespace qen::test {

// The comparison of the catalogue's valid entries, one pair after another
// in path order, with the groups merged as the matches come and chained
// groups split; the fast loops must return exactly these groups.
inline DuplicateItemList ReferenceCompare(const Settings& settings,
                                          const std::vector<float>& positions, ScanEngine& engine) {
    // Both objects keep references to settings and positions, which must outlive every check
    // below.
    const CompareSnapshots snapshots(settings, positions);
    const ReferenceSimilarity tests(settings, positions);
    const bool needHashes = settings.UsePHashing || settings.CombineGrayscaleAndPHash;
    std::vector<FileEntry*> list;
    std::map<const FileEntry*, SnapshotEntry> snapshotOf;
    for (const auto& entry : DatabaseUtils::Database().Entries) {
        SnapshotEntry side{entry->IsImage(), {}};
        // snapshotOf is keyed by entry pointer, and tryCheck reads it with `at`, which throws for
        // an entry left out here.
        if (!ScanEngineTestAccess(engine).InvalidEntryForDuplicateCheck(*entry) &&
            snapshots.TryBuildCompareSnapshot(*entry, needHashes, side.Snapshot)) {
            list.push_back(entry.get());
            snapshotOf.emplace(entry.get(), std::move(side));
        }
    }
    // Sorting by path fixes the pair order, and the groups that form depend on that order.
    std::sort(list.begin(), list.end(), [](auto* a, auto* b) { return a->Path() < b->Path(); });

    // The mirrored result replaces the direct one when the direct test fails or is worse. For
    // example, direct 0.08 and mirrored 0.05 give 0.05 with Flipped set. AiMatched comes only from
    // the direct test, because CheckIfDuplicate runs the AI test only without mirrored frames.
    auto tryCheck = [&](const FileEntry& entry1, const FileEntry& entry2, float& difference,
                        DuplicateFlags& flags) {
        const SnapshotEntry& e1 = snapshotOf.at(&entry1);
        const SnapshotEntry& e2 = snapshotOf.at(&entry2);
        bool ai = false;
        bool direct = tests.CheckIfDuplicate(e1, nullptr, nullptr, e2, difference, ai, flags);
        if (direct && ai)
            flags |= DuplicateFlags::AiMatched;
        if (!settings.CompareHorizontallyFlipped)
            return direct;
        const auto frames = CompareSnapshots::CreateFlippedGrayBytes(e1.Snapshot.Gray);
        std::optional<std::vector<std::uint64_t>> hashes;
        // Only videos get hashes recomputed from the mirrored frames; for images the hash pointer
        // stays null.
        if (!e1.IsImage && needHashes)
            hashes = CompareSnapshots::ComputePHashesFromGray(frames);
        float mirroredDifference = 1;
        bool unused = false;
        DuplicateFlags mirroredFlags;
        const bool mirrored = tests.CheckIfDuplicate(e1, &frames, hashes ? &*hashes : nullptr, e2,
                                                     mirroredDifference, unused, mirroredFlags);
        if (mirrored && (!direct || difference > mirroredDifference)) {
            difference = mirroredDifference;
            flags = mirroredFlags | DuplicateFlags::Flipped;
        }
        return direct || mirrored;
    };
    // Keeps only the yes or no; the representative checks and the chain split use it.
    auto matches = [&](const FileEntry& a, const FileEntry& b) {
        float d;
        DuplicateFlags f;
        return tryCheck(a, b, d, f);
    };

    std::map<std::string, std::shared_ptr<DuplicateItem>> byPath;
    std::map<Guid, std::vector<std::shared_ptr<DuplicateItem>>> byGroup;
    std::map<Guid, const FileEntry*> representative;
    std::map<std::string, const FileEntry*> entryOf;
    DuplicateItemList order;
    // `order` holds the same shared items as the maps and is the returned list.
    auto add = [&](const FileEntry& e, float d, Guid id, DuplicateFlags f) {
        auto item = std::make_shared<DuplicateItem>(e, d, id, f);
        byPath[e.Path()] = item;
        entryOf[e.Path()] = &e;
        byGroup[id].push_back(item);
        order.push_back(item);
    };
    // If neither entry is grouped, a new group starts: e2 takes the pair's difference and flags,
    // and e1 takes None and becomes the representative. A newcomer must match the representative,
    // not just its partner. Two different groups merge only if their representatives match. Two
    // entries already in the same group change nothing.
    auto merge = [&](const FileEntry& e1, const FileEntry& e2, float d, DuplicateFlags f) {
        const auto k1 = byPath.find(e1.Path()), k2 = byPath.find(e2.Path());
        if (k1 == byPath.end() && k2 == byPath.end()) {
            const Guid id = Guid::NewGuid();
            add(e2, d, id, f);
            add(e1, d, id, DuplicateFlags::None);
            representative[id] = &e1;
        } else if (k2 == byPath.end()) {
            const Guid id = k1->second->GroupId;
            if (matches(*representative[id], e2))
                add(e2, d, id, f);
        } else if (k1 == byPath.end()) {
            const Guid id = k2->second->GroupId;
            if (matches(*representative[id], e1))
                add(e1, d, id, f);
        } else if (k1->second->GroupId != k2->second->GroupId) {
            const Guid g1 = k1->second->GroupId, g2 = k2->second->GroupId;
            if (!matches(*representative[g1], *representative[g2]))
                return;
            // Moved items keep their difference and flags and change only GroupId. `order` needs
            // no update because it shares the same items.
            for (auto& item : byGroup[g2]) {
                item->GroupId = g1;
                byGroup[g1].push_back(item);
            }
            byGroup.erase(g2);
            representative.erase(g2);
        }
    };
    // Pairs form only within one kind, so an image never meets a video.
    for (const bool images : {true, false}) {
        std::vector<FileEntry*> kind;
        for (auto* e : list)
            if (e->IsImage() == images)
                kind.push_back(e);
        for (std::size_t i = 0; i < kind.size(); ++i) {
            for (std::size_t j = i + 1; j < kind.size(); ++j) {
                const FileEntry &e1 = *kind[i], &e2 = *kind[j];
                if (!images) {
                    const double d1 = e1.mediaInfo->Duration.Ticks / 1e7,
                                 d2 = e2.mediaInfo->Duration.Ticks / 1e7;
                    // The smaller tolerance decides. For example, durations of 60 s and 63 s with
                    // tolerances of 2 and 5 give t = 2, and the pair is skipped.
                    const double t = std::min(settings.GetDurationToleranceSeconds(d1),
                                              settings.GetDurationToleranceSeconds(d2));
                    if (std::abs(d1 - d2) > t)
                        continue;
                }
                if (!snapshots.PassesFolderMatchGate(e1, e2))
                    continue;
                float d;
                DuplicateFlags f;
                if (!tryCheck(e1, e2, d, f))
                    continue;
                merge(e1, e2, d, f);
            }
        }
    }
    // The split re-checks groups with the same matches test. HasSnapshot marks the entries that
    // test can be asked about, since snapshotOf holds only those.
    DaisyChainValidationOptions options;
    options.IsDuplicate = matches;
    options.HasSnapshot = [&snapshotOf](const FileEntry& e) { return snapshotOf.contains(&e); };
    options.Degree = 1;
    options.BudgetBytes = std::int64_t{1} << 30;
    DaisyChainValidation::SplitDaisyChainGroups(order, DatabaseUtils::Database().Entries, options);
    return order;
}

}  // namespace qen::test
