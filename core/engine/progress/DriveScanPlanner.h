#pragma once
// Plans the analysis of a scan across storage devices: the catalogue
// entries are split into one group per mount root, each group is classed as
// a solid-state or a seeking (rotating) device, and each class gets its
// worker count, so that every device is read at once without making a
// rotating disk thrash between many readers.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalogue/FileEntry.h"
#include "core/catalogue/TextCollections.h"

namespace qen {

enum class DriveSpeedClass : std::int32_t { Ssd = 0, Hdd = 1 };

struct DriveScanGroup {
    std::string Key;                                  // mount root, else the path's root, else "?"
    std::vector<std::shared_ptr<FileEntry>> Entries;  // in catalogue order
    std::string Reason;                               // why SpeedClass was chosen, for the log
    DriveSpeedClass SpeedClass = DriveSpeedClass::Hdd;
    std::int32_t MaxDegreeOfParallelism = 1;
};

class DriveScanPlanner {
public:
    using EntryList = std::vector<std::shared_ptr<FileEntry>>;
    using NetworkTest = std::function<bool(const std::string& root)>;
    // Milliseconds of one random read on the group's device, or nothing.
    using LatencyProbe = std::function<std::optional<double>(const DriveScanGroup& group)>;
    using SeekPenaltyQuery = std::function<std::optional<bool>(const std::string& root)>;
    using InfoLog = std::function<void(std::string_view line)>;

    // Groups ordered by key (letter case ignored). Without mount roots the
    // current ones are taken.
    static std::vector<DriveScanGroup> PartitionByDrive(
        const EntryList& entries, const std::optional<std::vector<std::string>>& mountRoots = {});
    // The existing mount roots, longest first, so a device mounted in a
    // folder of another one wins over it.
    static std::vector<std::string> SnapshotMountRoots();
    static std::string GetRootKey(std::string_view path, const std::vector<std::string>& roots);
    // The path is the root or lies below it (a whole path component).
    static bool PathStartsAtMount(std::string_view path, std::string_view root);

    // Sets SpeedClass and Reason of every group: an override, a network
    // share, the OS's answer, the probe's, else rotating. An empty query or
    // probe is skipped.
    static void ClassifyGroups(std::vector<DriveScanGroup>& groups,
                               const CaseInsensitiveTextMap& overrides,
                               const NetworkTest& isNetwork, const LatencyProbe& probe,
                               const SeekPenaltyQuery& seekPenalty, const InfoLog& log = {});
    // An override value other than "SSD" or "HDD" is logged and ends the search.
    static bool TryGetOverride(const CaseInsensitiveTextMap& overrides, std::string_view root,
                               DriveSpeedClass& speedClass, const InfoLog& log = {});
    // The text without trailing '\' and '/'.
    static std::string NormalizeRoot(std::string_view root);
    static bool IsNetworkRoot(const std::string& root);
    // Answers only for drive-letter roots ("C:", "C:\\"); nothing elsewhere.
    static std::optional<bool> QueryHasSeekPenalty(const std::string& root);
    // The median time of six 64 KiB reads at fixed pseudo-random offsets of
    // the first existing entry larger than 1 MiB; nothing when there is none
    // or no read succeeds. Reads bypass the page cache where the file
    // system allows it, and only a regular file is opened.
    static std::optional<double> ProbeSeekLatencyMs(const EntryList& entries);

    // Maximum 1: one worker each. Otherwise rotating groups get
    // min(budget, cap) and solid-state ones share the budget.
    static void AssignParallelism(std::vector<DriveScanGroup>& groups, std::int32_t maxDegree,
                                  std::int32_t hddMaxDegree, std::int32_t processorCount);
    // For each group, the positions of its entries in the flat list (found
    // by identity); entries not in the list are left out.
    static std::vector<std::vector<std::int32_t>> MapEntryIndexes(
        const EntryList& flat, const std::vector<DriveScanGroup>& groups);
};

}  // namespace qen
