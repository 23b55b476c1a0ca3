// The comparison: the valid catalogue entries get their comparison
// snapshots, every pair that the gates let through is tested
// (ComparePairPipeline.h), matches are merged into groups
// (CompareGroupMerger.h), and chained groups are split.

#include <sched.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "core/catalogue/FileEntry.h"
#include "core/common/CaseFolding.h"
#include "core/common/NumberFormat.h"
#include "core/common/ParallelForEach.h"
#include "core/engine/comparison/CompareGroupMerger.h"
#include "core/engine/comparison/ComparePairBatch.h"
#include "core/engine/comparison/ComparePairPipeline.h"
#include "core/engine/comparison/CompareRun.h"
#include "core/engine/comparison/DaisyChainValidation.h"
#include "core/engine/comparison/ScanEngineCompareDetail.h"
#include "core/engine/run/ScanEngine.h"
#include "core/runtime/Logger.h"

namespace qen {
namespace {

using detail::CompareKind;
using detail::CompareRun;

const char* OnOff(bool value) {
    return value ? "on" : "off";
}

// The logical processors this process may run on.
int ProcessorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0)
            return count;
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware == 0 ? 1 : static_cast<int>(hardware);
}

std::optional<std::int64_t> ReadNumber(const char* path) {
    std::ifstream file(path);
    std::string text;
    if (!(file >> text) || text.empty() ||
        !std::all_of(text.begin(), text.end(),
                     [](unsigned char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    try {
        return std::stoll(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// What the process may still allocate: the system's available memory, or
// less when its control group's limit is nearer.
std::optional<std::int64_t> MemoryAllowanceBytes() {
    std::optional<std::int64_t> allowance;
    std::ifstream meminfo("/proc/meminfo");
    std::string key, unit;
    std::int64_t value = 0;
    while (meminfo >> key >> value) {
        std::getline(meminfo, unit);
        if (key == "MemAvailable:") {
            allowance = value * 1024;
            break;
        }
    }
    const auto limit = ReadNumber("/sys/fs/cgroup/memory.max");
    const auto used = ReadNumber("/sys/fs/cgroup/memory.current");
    if (limit && used) {
        const std::int64_t left = std::max<std::int64_t>(0, *limit - *used);
        if (!allowance || left < *allowance)
            allowance = left;
    }
    return allowance;
}

// The folder's last `depth` names, upper-cased, as SameFolderAtDepth
// compares them: two folders are the same at that depth exactly when their
// keys are equal (names run out into empty names).
std::u32string FolderKeyText(std::string_view folder, std::int32_t depth) {
    std::u32string key;
    auto isSeparator = [](char c) { return c == '\\' || c == '/'; };
    for (std::int32_t level = 0; level < depth && !folder.empty(); ++level) {
        while (!folder.empty() && isSeparator(folder.back()))
            folder.remove_suffix(1);
        if (folder.empty())
            break;  // only empty names follow
        const auto at = folder.find_last_of("\\/");
        const std::string_view name = at == std::string_view::npos ? folder : folder.substr(at + 1);
        key += CaseFolding::ToUpper(name);
        key += U'/';
        folder = at == std::string_view::npos ? std::string_view() : folder.substr(0, at);
    }
    return key;
}

// The smallest sum S of cell differences whose bound U x S - (U - 1) x
// min(K, S) reaches `reject` (see PairKernelFilter).
std::uint32_t CellReject(std::uint64_t reject, std::uint64_t pixelsPerCell, std::uint64_t cells) {
    if (reject <= cells)
        return static_cast<std::uint32_t>(reject);
    if (reject >= (std::uint64_t{1} << 48))
        return std::numeric_limits<std::uint32_t>::max();
    const std::uint64_t s =
        (reject + (pixelsPerCell - 1) * cells + pixelsPerCell - 1) / pixelsPerCell;
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(s, std::numeric_limits<std::uint32_t>::max()));
}

// The coarse cells of every slot and the screen's limit.
void BuildCells(CompareKind& kind, const CompareRun& run, int degree) {
    const std::size_t n = kind.EntryOfSlot.size();
    const std::size_t frames = kind.Arena.FramesPerEntry();
    PairKernelFilter& filter = kind.Filter;
    const bool mirrorPairs = kind.IsImage && run.Flipped;
    if (kind.IsImage) {
        filter.Stride = mirrorPairs ? 8 : 16;
        const std::int64_t maxSum = kind.Params.Limits.ImageMaxSum;
        const std::uint64_t reject = maxSum < 0 ? 0 : static_cast<std::uint64_t>(maxSum) + 1;
        filter.Reject = mirrorPairs ? CellReject(reject, 128, 8) : CellReject(reject, 64, 16);
    } else {
        filter.Stride = frames <= 8 ? 8 : (frames + 15) / 16 * 16;
        filter.Reject = CellReject(kind.Params.Limits.VideoBoundReject, 1024, frames);
    }
    kind.Cells.assign(n * filter.Stride, 0);
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at < n; at += 4096)
        starts.push_back(at);
    ParallelForEach(starts, degree, std::stop_token(), [&](std::size_t start) {
        for (std::size_t slot = start; slot < std::min(start + 4096, n); ++slot) {
            std::uint8_t* cells = kind.Cells.data() + slot * filter.Stride;
            if (!kind.IsImage) {
                const std::uint32_t* sums = kind.Arena.FrameSums(slot);
                for (std::size_t f = 0; f < frames; ++f)
                    cells[f] = static_cast<std::uint8_t>(sums[f] >> 10);
                continue;
            }
            const std::uint16_t* sums = kind.Arena.BlockSums(slot);
            if (!mirrorPairs) {
                for (std::size_t b = 0; b < 16; ++b)
                    cells[b] = static_cast<std::uint8_t>(sums[b] >> 6);
                continue;
            }
            // A mirror swaps blocks 0 and 3, 1 and 2 of each block row: their sums stay.
            for (std::size_t row = 0; row < 4; ++row)
                for (std::size_t q = 0; q < 2; ++q)
                    cells[row * 2 + q] =
                        static_cast<std::uint8_t>((sums[row * 4 + q] + sums[row * 4 + 3 - q]) >> 7);
        }
    });
    filter.Cells = kind.Cells.data();
    kind.Screened = n > 0 && frames > 0;
}

bool HasFolderGate(const Settings& settings) {
    return settings.FolderMatchMode == FolderMatchMode::SameFolderOnly ||
           settings.FolderMatchMode == FolderMatchMode::DifferentFolderOnly;
}

// The kind's members in slot order (by duration or frame sum, ties in list
// order), with each slot's sort key and duration tolerance.
void SortSlots(CompareKind& kind, CompareRun& run, const Settings& settings,
               const std::vector<double>& imageSums) {
    const bool isImage = kind.IsImage;
    for (std::size_t i = 0; i < run.List.size(); ++i)
        if (run.IsImage[i] == isImage)
            kind.Members.push_back(static_cast<std::int32_t>(i));
    const std::size_t n = kind.Members.size();

    std::vector<double> keyOf(n);
    for (std::size_t k = 0; k < n; ++k) {
        const FileEntry& entry = *run.List[static_cast<std::size_t>(kind.Members[k])];
        keyOf[k] = isImage ? imageSums[static_cast<std::size_t>(kind.Members[k])]
                           : static_cast<double>(entry.mediaInfo->Duration.Ticks) / 10'000'000.0;
    }
    std::vector<std::size_t> order(n);
    for (std::size_t k = 0; k < n; ++k)
        order[k] = k;
    std::stable_sort(order.begin(), order.end(),
                     [&keyOf](std::size_t a, std::size_t b) { return keyOf[a] < keyOf[b]; });

    kind.EntryOfSlot.resize(n);
    kind.SortKey.resize(n);
    kind.Tolerance.resize(isImage ? 0 : n);
    kind.FolderKey.resize(HasFolderGate(settings) ? n : 0);
    for (std::size_t slot = 0; slot < n; ++slot) {
        const std::size_t k = order[slot];
        const auto index = kind.Members[k];
        kind.EntryOfSlot[slot] = index;
        run.SlotOf[static_cast<std::size_t>(index)] = static_cast<std::uint32_t>(slot);
        kind.SortKey[slot] = keyOf[k];
        if (!isImage)
            kind.Tolerance[slot] = settings.GetDurationToleranceSeconds(keyOf[k]);
    }
}

// Frames, hashes and folder names of the slots, in parallel: each worker
// writes its own slots (and its own entries' snapshots) only.
void FillSlots(CompareKind& kind, CompareRun& run, const Settings& settings, std::size_t frames) {
    const std::size_t n = kind.Members.size();
    const bool folderGate = HasFolderGate(settings);
    kind.Arena = GrayFrameArena(n, frames);
    const bool needHashes = run.NeedPHashes && !kind.IsImage;
    if (needHashes)
        kind.Hashes.resize(n * frames);
    if (needHashes && run.Flipped)
        kind.MirroredHashes.resize(n * frames);
    std::vector<std::u32string> folders(folderGate ? n : 0);
    constexpr std::size_t kSlotsPerTask = 1024;
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at < n; at += kSlotsPerTask)
        starts.push_back(at);
    ParallelForEach(starts, run.Degree, std::stop_token(), [&](std::size_t start) {
        for (std::size_t slot = start; slot < std::min(start + kSlotsPerTask, n); ++slot) {
            const auto index = static_cast<std::size_t>(kind.EntryOfSlot[slot]);
            const FileEntry& entry = *run.List[index];
            if (folderGate)
                folders[slot] = FolderKeyText(entry.Folder, settings.SameFolderDepth);
            kind.Arena.Store(slot, run.Builder.SnapshotFrames(entry));
            if (!needHashes)
                continue;
            CompareSnapshot& snapshot = run.Snapshots[index];
            std::copy_n(snapshot.PHashes.begin(), frames,
                        kind.Hashes.begin() + static_cast<std::ptrdiff_t>(slot * frames));
            snapshot.PHashes = {};
            if (run.Flipped) {
                const auto hashes = CompareSnapshots::ComputePHashesFromGray(
                    CompareSnapshots::CreateFlippedGrayBytes(kind.Arena.CopyFrames(slot)));
                std::copy_n(
                    hashes->begin(), frames,
                    kind.MirroredHashes.begin() + static_cast<std::ptrdiff_t>(slot * frames));
            }
        }
    });
    if (folderGate) {
        std::unordered_map<std::u32string, std::int32_t> folderIds;
        for (std::size_t slot = 0; slot < n; ++slot)
            kind.FolderKey[slot] = folderIds
                                       .try_emplace(std::move(folders[slot]),
                                                    static_cast<std::int32_t>(folderIds.size()))
                                       .first->second;
    }
}

// The pair kernel's view of the kind, and the screens its settings allow.
void BuildScreens(CompareKind& kind, CompareRun& run, const Settings& settings,
                  std::size_t frames) {
    const std::size_t n = kind.Members.size();
    const bool isImage = kind.IsImage;
    PairKernelParams& p = kind.Params;
    p.IsImage = isImage;
    p.Frames = static_cast<std::uint32_t>(frames);
    p.FramePointers = n ? kind.Arena.FramePointers(0) : nullptr;
    p.Sums = n ? kind.Arena.BlockSums(0) : nullptr;
    p.FrameSums = n ? kind.Arena.FrameSums(0) : nullptr;
    p.Hashes = kind.Hashes.empty() ? nullptr : kind.Hashes.data();
    p.Limits = run.Limits;
    kind.Masked = settings.IgnoreBlackPixels || settings.IgnoreWhitePixels;
    kind.BrightnessWindow = isImage && !kind.Masked && !settings.UseAiMatching;
    // Only the unmasked gray test can match: partners are screened on cells first.
    const bool grayOnly = isImage || (!settings.UsePHashing && !settings.CombineGrayscaleAndPHash);
    if (grayOnly && !kind.Masked && !settings.UseAiMatching)
        BuildCells(kind, run, run.Degree);
    // Only the hash test can match, with pieces long enough to be selective.
    const bool indexable = !isImage && n > 0 && !settings.UseAiMatching &&
                           HashPieceIndex::Applies(p.Limits.AllowedDistance);
    const bool hashOnly = settings.UsePHashing && !settings.CombineGrayscaleAndPHash;
    // Combined: either test may match. Both need their screen (the cells for
    // the unmasked gray test, the index for the hash test), or neither is used.
    const bool combined = !isImage && settings.CombineGrayscaleAndPHash && !kind.Masked;
    if (indexable && combined)
        BuildCells(kind, run, run.Degree);
    if (indexable && (hashOnly || (combined && kind.Screened)))
        kind.Index = std::make_unique<HashPieceIndex>(kind.Hashes.data(), n, frames,
                                                      p.Limits.AllowedDistance,
                                                      p.Limits.RequiredHashes, run.Degree);
}

// positionCount: the engine's sample positions.
void BuildKind(CompareKind& kind, CompareRun& run, const Settings& settings,
               std::size_t positionCount, bool isImage, const std::vector<double>& imageSums) {
    kind.IsImage = isImage;
    const std::size_t frames = isImage ? 1 : positionCount;
    SortSlots(kind, run, settings, imageSums);
    FillSlots(kind, run, settings, frames);
    BuildScreens(kind, run, settings, frames);
}

// The run's list (valid candidates in ascending path order) with their
// snapshots, built in parallel in runs of entries, each worker on its own
// entries; the list is then made in the fixed order: groups depend on the
// order of merges. Each entry's frame copy is dropped at once (the arena
// takes the frames later), so the copies in flight stay a few runs'
// worth. Returns the frame sum of each listed image (0 for videos).
std::vector<double> BuildCompareList(CompareRun& run, std::vector<FileEntry*> candidates,
                                     int degree, Logger& log) {
    std::sort(candidates.begin(), candidates.end(),
              [](const FileEntry* a, const FileEntry* b) { return a->Path() < b->Path(); });
    constexpr std::size_t kEntriesPerTask = 256;
    std::vector<CompareSnapshot> snapshots(candidates.size());
    std::vector<std::uint8_t> hasSnapshot(candidates.size(), 0);
    std::vector<double> candidateSums(candidates.size(), 0.0);
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at < candidates.size(); at += kEntriesPerTask)
        starts.push_back(at);
    ParallelForEach(starts, degree, std::stop_token(), [&](std::size_t start) {
        for (std::size_t i = start; i < std::min(start + kEntriesPerTask, candidates.size()); ++i) {
            FileEntry& entry = *candidates[i];
            CompareSnapshot& snapshot = snapshots[i];
            if (!run.Builder.TryBuildCompareSnapshot(entry, run.NeedPHashes, snapshot))
                continue;
            hasSnapshot[i] = 1;
            if (entry.IsImage()) {
                std::uint64_t sum = 0;
                for (const std::uint8_t b : snapshot.Gray.front())
                    sum += b;
                candidateSums[i] = static_cast<double>(sum);
            }
            snapshot.Gray = {};
        }
    });
    std::int32_t excluded = 0;
    std::vector<double> imageSums;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        FileEntry* entry = candidates[i];
        if (!hasSnapshot[i]) {
            ++excluded;
            continue;
        }
        // Moved down in place (never onto itself): the run keeps this vector.
        if (run.List.size() != i)
            snapshots[run.List.size()] = std::move(snapshots[i]);
        run.List.push_back(entry);
        run.IsImage.push_back(entry->IsImage());
        imageSums.push_back(candidateSums[i]);
    }
    snapshots.resize(run.List.size());
    run.Snapshots = std::move(snapshots);
    if (excluded > 0)
        log.Warn("Excluded " + std::to_string(excluded) +
                 " file(s) with incomplete cached scan data (missing or wrong-sized gray bytes for "
                 "the current "
                 "thumbnail positions). Rescan to repopulate.");
    return imageSums;
}

void LogMatchingSettings(const Settings& settings, const CompareRun& run, Logger& log) {
    const auto format = NumberFormat::Current();
    log.Info("Scanning for duplicates in " +
             format->FormatGrouped(static_cast<std::int64_t>(run.List.size())) + " files");
    const char* algorithm = settings.CombineGrayscaleAndPHash ? "grayscale+pHash"
                            : settings.UsePHashing            ? "pHash"
                                                              : "grayscale";
    log.Info(std::string("Matching settings: algorithm=") + algorithm +
             ", threshold=" + format->FormatShortest(settings.Percent) +
             "%, ignore black pixels=" + OnOff(settings.IgnoreBlackPixels) +
             ", ignore white pixels=" + OnOff(settings.IgnoreWhitePixels) +
             ", flipped compare=" + OnOff(settings.CompareHorizontallyFlipped) +
             ", AI matching=" + OnOff(settings.UseAiMatching));
}

// The per-entry vectors of the groups and both kinds' slots, arenas and screens.
void BuildKinds(CompareRun& run, const Settings& settings, std::size_t positionCount,
                std::vector<double> imageSums) {
    run.SlotOf.resize(run.List.size());
    run.GroupOf.assign(run.List.size(), -1);
    run.RefusedEntry.assign(run.List.size(), -1);
    run.ItemOf.resize(run.List.size());
    BuildKind(run.Images, run, settings, positionCount, true, imageSums);
    BuildKind(run.Videos, run, settings, positionCount, false, imageSums);
}

// The result items in the order they joined their groups.
DuplicateItemList GroupsInOrder(const CompareRun& run) {
    DuplicateItemList result;
    result.reserve(run.InsertionOrder.size());
    for (const std::int32_t index : run.InsertionOrder)
        result.push_back(run.ItemOf[static_cast<std::size_t>(index)]);
    return result;
}

// How many matches each algorithm of the combined mode found.
void LogCombinedMatches(const DuplicateItemList& duplicates, Logger& log) {
    if (duplicates.empty())
        return;
    std::int32_t both = 0, grayOnly = 0, hashOnly = 0;
    for (const auto& item : duplicates) {
        const bool gray = HasFlag(item->Flags, DuplicateFlags::GrayscaleMatched);
        const bool hash = HasFlag(item->Flags, DuplicateFlags::PHashMatched);
        both += gray && hash;
        grayOnly += gray && !hash;
        hashOnly += hash && !gray;
    }
    log.Info("Combined matching: " + std::to_string(both) +
             " match(es) found by both algorithms, " + std::to_string(grayOnly) +
             " only by grayscale, " + std::to_string(hashOnly) + " only by pHash");
}
}  // namespace

void detail::ValidateCompareSettings(const qen::Settings& settings) {
    const float percent = settings.Percent;
    if (std::isfinite(percent) && percent >= 0.0f && percent <= 100.0f)
        return;
    throw std::invalid_argument(fmt::format(
        "The similarity threshold (Percent) must be a number from 0 to 100; the settings hold {}.",
        percent));
}

void ScanEngine::ScanForDuplicates() {
    detail::ValidateCompareSettings(Settings);
    Logger& log = Log();
    log.Info("Prepare list of items to compare...");

    CompareRun run(Settings, ThumbnailPositions);
    run.NeedPHashes = Settings.UsePHashing || Settings.CombineGrayscaleAndPHash;
    run.Flipped = Settings.CompareHorizontallyFlipped;
    if (Settings.UseAiMatching && !CompareEmbeddings)
        log.Info(
            "AI matching: no cached embeddings found — the AI pass will abstain. Run a scan to "
            "compute them.");
    run.Builder.EmbeddingStore = CompareEmbeddings;
    // The run (and its snapshots) ends here on every way out.
    struct ForgetRun {
        ScanEngine& Engine;
        ~ForgetRun() { Engine.ActiveCompare = nullptr; }
    } forget{*this};

    std::vector<FileEntry*> candidates;
    for (const FileEntryPtr& entry : Database().Entries)
        if (!InvalidEntryForDuplicateCheck(*entry))
            candidates.push_back(entry.get());
    std::vector<double> imageSums =
        BuildCompareList(run, std::move(candidates), MatchingParallelDegree(), log);
    LogMatchingSettings(Settings, run, log);

    run.Limits = CompareLimits::FromSettings(Settings, ThumbnailPositions.size());
    run.Degree = MatchingParallelDegree();
    log.Info("Matching concurrency: " + std::to_string(run.Degree) + " worker(s) on " +
             std::to_string(ProcessorCount()) + " logical processor(s) (configured: matching=" +
             std::to_string(Settings.MatchingMaxDegreeOfParallelism) +
             ", media reads=" + std::to_string(Settings.MaxDegreeOfParallelism) + ")");
    InitProgress(static_cast<std::int32_t>(run.List.size()), T("Scan.Stage.ComparingDuplicates"));
    BuildKinds(run, Settings, ThumbnailPositions.size(), std::move(imageSums));
    run.Kernel = &PairKernel::Get();
    ActiveCompare = &run;

    detail::ComparePairPipeline pairs(Settings, run, Token(),
                                      [this](std::string_view path) { IncrementProgress(path); });
    pairs.CompareImages();
    pairs.CompareVideos();

    if (run.BlockedMerges > 0)
        log.Info("Group merge validation: blocked " + std::to_string(run.BlockedMerges) +
                 " merge(s) where group representatives were not similar");
    Duplicates = GroupsInOrder(run);
    SplitDaisyChainGroups();
    if (Settings.CombineGrayscaleAndPHash)
        LogCombinedMatches(Duplicates, log);
}

bool ScanEngine::TryCheckDuplicate(const FileEntry& entry1, const FileEntry& entry2,
                                   float& difference, DuplicateFlags& flags) const {
    difference = 1.0f;
    flags = DuplicateFlags::None;
    if (!ActiveCompare)
        return false;
    const std::int32_t index1 = ActiveCompare->IndexOf(entry1);
    const std::int32_t index2 = ActiveCompare->IndexOf(entry2);
    if (index1 < 0 || index2 < 0)
        return false;
    return detail::CheckPair(Settings, *ActiveCompare, index1, index2, difference, flags);
}

void ScanEngine::MergeDuplicate(const FileEntry& entry1, const FileEntry& entry2, float difference,
                                DuplicateFlags flags) {
    const std::int32_t index1 = ActiveCompare->IndexOf(entry1);
    const std::int32_t index2 = ActiveCompare->IndexOf(entry2);
    if (index1 < 0 || index2 < 0)
        return;  // an entry this comparison has no snapshot of
    detail::CompareGroupMerger(Settings, *ActiveCompare).Merge({index1, index2, difference, flags});
}

void ScanEngine::SplitDaisyChainGroups() {
    CompareRun& run = *ActiveCompare;
    // The splitter looks up the members of the groups it examines: hand it
    // only those entries (a lookup of the whole catalogue would cost more
    // memory than the groups). Their pair tests read the arenas, so no
    // member needs its frames back.
    // Their compare indexes are looked up once here, not at every pair test.
    FileEntrySet members;
    std::unordered_map<const FileEntry*, std::int32_t> indexOf;
    for (const auto& group : DuplicateGroupUtils::GroupById(Duplicates)) {
        if (group.size() <= 2)
            continue;
        for (const auto& item : group) {
            FileEntryPtr entry = Database().Entries.Find(item->Path());
            if (!entry)
                continue;
            if (const std::int32_t index = run.IndexOf(*entry); index >= 0)
                indexOf.emplace(entry.get(), index);
            members.Add(std::move(entry));
        }
    }

    DaisyChainValidationOptions options;
    // Called concurrently: the map is only read from here on.
    options.IsDuplicate = [this, &run, &indexOf](const FileEntry& a, const FileEntry& b) {
        const auto first = indexOf.find(&a), second = indexOf.find(&b);
        if (first == indexOf.end() || second == indexOf.end())
            return false;
        return detail::MatchesPair(Settings, run, first->second, second->second);
    };
    options.HasSnapshot = [&indexOf](const FileEntry& entry) { return indexOf.contains(&entry); };
    options.Degree = run.Degree;
    // Never more than half of what the process may still allocate.
    options.BudgetBytes = MatrixBudgetBytes;
    if (const auto allowance = MemoryAllowanceBytes())
        options.BudgetBytes = std::min(options.BudgetBytes, *allowance / 2);
    options.Percent = Settings.Percent;
    options.Token = Token();
    options.InitProgress = [this](std::int32_t total, const std::string& stage) {
        InitProgress(total, stage);
    };
    options.IncrementProgress = [this](const std::string& path) { IncrementProgress(path); };
    options.Log = &Log();
    DaisyChainValidation::SplitDaisyChainGroups(Duplicates, members, options);
}

void ScanEngine::LogGroupStatistics() {
    DuplicateGroupUtils::LogGroupStatistics(Duplicates, Log());
}

void ScanEngine::HighlightBestMatches() {
    DuplicateGroupUtils::HighlightBestMatches(Duplicates);
}

}  // namespace qen
