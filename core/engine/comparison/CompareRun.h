#pragma once
// The working state of one comparison (ScanEngine::ScanForDuplicates):
// the entries with a snapshot, their frames in one arena per kind, the
// limits and the pair kernel's parameters, and the groups formed so far.
// Internal to the engine's comparison files; created at the start of the
// step and dropped at its end.
//
// Entries are compared in ascending ordinal path order: an entry's
// compareIndex is its place in that order, and every per-entry vector of
// the run is indexed by it. Pairs are tested in parallel, but
// their matches are merged strictly in (lower index, higher index) order on
// one thread, so the groups never depend on thread timing.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/catalogue/FileEntry.h"
#include "core/common/Guid.h"
#include "core/engine/comparison/GrayFrameArena.h"
#include "core/engine/comparison/HashPieceIndex.h"
#include "core/engine/comparison/PairKernel.h"
#include "core/engine/model/CompareLimits.h"
#include "core/engine/model/CompareSnapshots.h"
#include "core/engine/model/DuplicateFlags.h"
#include "core/engine/model/DuplicateItem.h"

namespace qen::detail {

struct CompareMatch {
    std::int32_t First = 0;   // compareIndex of entry1 (the lower)
    std::int32_t Second = 0;  // compareIndex of entry2
    float Difference = 0.0f;
    DuplicateFlags Flags = DuplicateFlags::None;
};

// The entries of one kind (images or videos) as the pair loop sees them.
struct CompareKind {
    bool IsImage = false;
    // compareIndex of the kind's entries, ascending: the outer order.
    std::vector<std::int32_t> Members;
    // Slots are the kind's entries sorted by SortKey (then compareIndex).
    std::vector<std::int32_t> EntryOfSlot;
    std::vector<double> SortKey;    // per slot: duration in seconds, or frame sum
    std::vector<double> Tolerance;  // per slot: the duration tolerance (videos)
    std::vector<std::int32_t> FolderKey;
    GrayFrameArena Arena;
    std::vector<std::uint64_t> Hashes;          // slot-major, when hashes are needed
    std::vector<std::uint64_t> MirroredHashes;  // slot-major, flipped compare of videos
    PairKernelParams Params;
    // Coarse cells of every slot for the kernel's screen (Cells.Stride bytes
    // per slot): frame means of videos; block means of images, or, with the
    // mirrored test, means of the mirror-symmetric block pairs of each row.
    std::vector<std::uint8_t> Cells;
    PairKernelFilter Filter;
    // Partners are screened on the cells first: only the unmasked gray test
    // can match, or (with Index) combined mode, where either test can.
    bool Screened = false;
    // The partners the hash test can match: in pure perceptual-hash mode the
    // only partners tested; in combined mode added to the cells' survivors.
    std::unique_ptr<HashPieceIndex> Index;
    bool Masked = false;            // an ignore option is on: no kernel for gray
    bool BrightnessWindow = false;  // images: partners limited by their frame sum
};

struct CompareGroup {
    Guid Id;
    std::vector<std::int32_t> Members;  // compareIndex, in order of joining
    std::int32_t Representative = -1;
};

struct CompareRun {
    CompareRun(const Settings& settings, std::span<const float> positions)
        : Builder(settings, positions) {}

    std::vector<FileEntry*> List;  // the CompareList
    // Each entry's snapshot. Frames are dropped once the arenas hold them
    // and hashes once they are copied there; embeddings stay for the AI test.
    std::vector<CompareSnapshot> Snapshots;
    std::vector<std::uint32_t> SlotOf;
    std::vector<bool> IsImage;
    CompareKind Images, Videos;
    CompareSnapshots Builder;  // builds the snapshots and measures them
    // Every limit the pair tests compare with, built once from the settings.
    CompareLimits Limits;
    const PairKernel* Kernel = nullptr;
    bool NeedPHashes = false;
    bool Flipped = false;
    int Degree = 1;

    // Groups: ItemsByPath, ItemsByGroup and GroupRepresentative, indexed by
    // compareIndex (paths and compare indexes are one to one).
    std::vector<std::int32_t> GroupOf;  // -1: in no group
    std::vector<std::shared_ptr<DuplicateItem>> ItemOf;
    std::vector<std::int32_t> InsertionOrder;
    std::vector<CompareGroup> Groups;
    std::int32_t BlockedMerges = 0;
    // Refusals of the merge's representative test, which never changes its
    // answer (representatives stay): per entry while it is in no group, the
    // last group whose representative refused it; per group, the last group
    // whose representative refused its own. -1: none.
    std::vector<std::int32_t> RefusedEntry;
    std::vector<std::int32_t> RefusedGroup;

    const CompareKind& KindOf(std::int32_t index) const {
        return IsImage[static_cast<std::size_t>(index)] ? Images : Videos;
    }

    // The compareIndex of an entry of the list, or -1 for an entry the run
    // does not compare. A search by path: List is sorted by it.
    std::int32_t IndexOf(const FileEntry& entry) const {
        const auto first = std::lower_bound(
            List.begin(), List.end(), entry.Path(),
            [](const FileEntry* e, const std::string& path) { return e->Path() < path; });
        for (auto at = first; at != List.end() && (*at)->Path() == entry.Path(); ++at)
            if (*at == &entry)
                return static_cast<std::int32_t>(at - List.begin());
        return -1;
    }
};

}  // namespace qen::detail
