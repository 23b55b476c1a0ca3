/*
 * Plans an analysis by storage device. Entries are grouped by the mount point or path root they
 * live under, each group gets a speed class, and the classes decide how many workers each group
 * may run. The expected order is PartitionByDrive, then ClassifyGroups, then AssignParallelism.
 * ClassifyGroups tries an override, the network test, the system's seek-penalty answer and then a
 * timed read probe, and the first answer wins. MapEntryIndexes turns each group back into
 * positions in the flat entry list. Path comparisons fold letter case except on Linux.
 */
#include "core/engine/progress/DriveScanPlanner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <unordered_map>

#include "core/common/CaseFolding.h"
#include "core/common/NumberFormat.h"
#include "core/common/PlatformInfo.h"
#include "core/platform/DriveInfo.h"
#include "core/platform/FileDescriptor.h"
#include "core/runtime/Logger.h"

namespace qen {

namespace {

constexpr std::int64_t kProbeMinimumSize = 1'048'577;  // more than 1 MiB
constexpr std::int64_t kProbeReadSize = 65'536;
constexpr int kProbeReads = 6;
constexpr std::uint32_t kProbeSeed = 0x5EED;
constexpr double kSsdLatencyLimitMs = 3.0;

// Paths of Windows and macOS ignore letter case; Linux paths do not, and
// two mount points that differ only in case are two devices there.
constexpr bool kPathsIgnoreCase = !PlatformInfo::IsLinux;

// The key for hashing groups and folders; it is folded on case-insensitive platforms, so "C:\A"
// and "c:\a" fall in one group.
std::string PathKey(std::string_view text) {
    if constexpr (kPathsIgnoreCase)
        return CaseInsensitiveTextMap::FoldKey(text);
    return std::string(text);
}

// A bare prefix test; PathStartsAtMount adds the boundary check.
bool StartsWithPath(std::string_view path, std::string_view root) {
    if (path.size() < root.size())
        return false;
    if constexpr (kPathsIgnoreCase)
        return CaseFolding::EqualsIgnoreCase(path.substr(0, root.size()), root);
    return path.substr(0, root.size()) == root;
}

bool IsSeparator(char c) {
    return c == '/' || c == '\\';
}

// The root of a path: "/" for an absolute Linux path; on Windows "C:\",
// "C:" or the "\\server\share" part of a UNC path. Empty for a relative path.
std::string PathRoot(std::string_view path) {
    if constexpr (PlatformInfo::IsWindows) {
        // Two leading separators start a UNC path, whose root runs to the end of the share name.
        // For example, "\\srv\share\dir\f" gives "\\srv\share", and a path with no separator after
        // the server is returned whole.
        if (path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1])) {
            std::size_t server = path.find_first_of("\\/", 2);
            if (server == std::string_view::npos)
                return std::string(path);
            std::size_t share = path.find_first_of("\\/", server + 1);
            return std::string(
                path.substr(0, share == std::string_view::npos ? path.size() : share));
        }
        // The drive letter keeps a following separator: "C:\x" gives "C:\", and "C:x" gives "C:".
        if (path.size() >= 2 && path[1] == ':')
            return std::string(path.substr(0, path.size() >= 3 && IsSeparator(path[2]) ? 3 : 2));
        return path.empty() || !IsSeparator(path[0]) ? std::string() : std::string(1, path[0]);
    }
    return !path.empty() && path[0] == '/' ? std::string("/") : std::string();
}

// Keys ordered by their upper-case form, then byte by byte so the order is total.
bool KeyLess(const std::string& a, const std::string& b) {
    // Comparing upper-case forms first places "c:\" beside "C:\"; the byte comparison then breaks
    // ties, so stable_sort sees a strict weak order.
    const std::u32string ua = CaseFolding::ToUpper(a), ub = CaseFolding::ToUpper(b);
    if (ua != ub)
        return ua < ub;
    return a < b;
}

// "C:" or "C:\" (or "C:/"): the only roots the system's seek-penalty
// property is asked for.
bool IsDriveLetterRoot(std::string_view root) {
    if (root.size() < 2 || root.size() > 3 || root[1] != ':')
        return false;
    const char letter = root[0];
    return (letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z');
}

// Opens a probe file: only a regular file (a FIFO under a media name must
// not block), and past the page cache where the file system allows it, so
// that a file read a moment ago does not pass for a fast device.
FileDescriptor OpenForProbe(const std::string& path, bool direct) {
    // O_CLOEXEC keeps the descriptor out of child processes, and O_NOCTTY keeps a terminal device
    // from becoming the controlling terminal.
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (direct ? O_DIRECT : 0);
    FileDescriptor fd(::open(path.c_str(), flags));
    if (!fd.IsValid())
        return fd;
    struct stat st {};
    // The type is checked on the open descriptor, not the path, so the file tested is the file
    // read. Anything but a regular file is closed and returned invalid.
    if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        fd.Reset();
    return fd;
}

// Direct reads need a buffer aligned to the device's block size; a page
// covers every common one.
constexpr std::size_t kProbeAlignment = 4096;
struct AlignedFree {
    // Memory from std::aligned_alloc is released with std::free.
    void operator()(void* p) const { std::free(p); }
};

void LogInfo(const DriveScanPlanner::InfoLog& log, std::string_view line) {
    if (log)
        log(line);
    else
        Logger::Instance().Info(line);
}

}  // namespace

std::vector<DriveScanGroup> DriveScanPlanner::PartitionByDrive(
    const EntryList& entries, const std::optional<std::vector<std::string>>& mountRoots) {
    // A caller's list is used as given, so its order decides which of two nested mounts matches
    // first.
    const std::vector<std::string> roots = mountRoots ? *mountRoots : SnapshotMountRoots();
    std::vector<DriveScanGroup> groups;
    std::unordered_map<std::string, std::size_t> byKey;     // PathKey(key) -> group
    std::unordered_map<std::string, std::size_t> byFolder;  // PathKey(folder) -> group
    for (const auto& entry : entries) {
        if (!entry)
            continue;
        // Entries of one folder share a root, so the folder cache skips the mount search for all
        // but the first entry of each folder. An empty folder is never cached and is searched
        // every time.
        const std::string folderKey =
            entry->Folder.empty() ? std::string() : PathKey(entry->Folder);
        std::size_t index;
        if (auto cached = folderKey.empty() ? byFolder.end() : byFolder.find(folderKey);
            cached != byFolder.end()) {
            index = cached->second;
        } else {
            std::string key = GetRootKey(entry->Path(), roots);
            // Groups are found by the folded key but keep the first spelling met as their Key.
            auto [it, added] = byKey.try_emplace(PathKey(key), groups.size());
            if (added) {
                DriveScanGroup group;
                group.Key = std::move(key);
                groups.push_back(std::move(group));
            }
            index = it->second;
            if (!folderKey.empty())
                byFolder.emplace(folderKey, index);
        }
        groups[index].Entries.push_back(entry);
    }
    // A stable sort by KeyLess gives a fixed group order. The map indexes refer to the unsorted
    // order and are not used after this.
    std::stable_sort(
        groups.begin(), groups.end(),
        [](const DriveScanGroup& a, const DriveScanGroup& b) { return KeyLess(a.Key, b.Key); });
    return groups;
}

std::vector<std::string> DriveScanPlanner::SnapshotMountRoots() {
    std::vector<std::string> roots = DriveInfo::ListMountRoots();
    // Sorting longest first means a nested mount such as "/mnt/data" is tried before "/" in
    // GetRootKey; the stable sort keeps the system's order among equal lengths.
    std::stable_sort(roots.begin(), roots.end(), [](const std::string& a, const std::string& b) {
        return a.size() > b.size();
    });
    return roots;
}

std::string DriveScanPlanner::GetRootKey(std::string_view path,
                                         const std::vector<std::string>& roots) {
    for (const std::string& root : roots) {
        if (PathStartsAtMount(path, root))
            return root;
    }
    std::string root = PathRoot(path);
    // Paths under no mount and with no root, such as relative paths, all share the "?" group.
    return root.empty() ? std::string("?") : root;
}

bool DriveScanPlanner::PathStartsAtMount(std::string_view path, std::string_view root) {
    if (root.empty() || !StartsWithPath(path, root))
        return false;
    // The match must end at a path boundary: "/mnt/a" matches "/mnt/a" and "/mnt/a/x" but not
    // "/mnt/ab". A root ending in a separator, such as "/", needs no check.
    return path.size() == root.size() || IsSeparator(root.back()) || IsSeparator(path[root.size()]);
}

void DriveScanPlanner::ClassifyGroups(std::vector<DriveScanGroup>& groups,
                                      const CaseInsensitiveTextMap& overrides,
                                      const NetworkTest& isNetwork, const LatencyProbe& probe,
                                      const SeekPenaltyQuery& seekPenalty, const InfoLog& log) {
    for (DriveScanGroup& group : groups) {
        DriveSpeedClass overridden = DriveSpeedClass::Hdd;
        // An override beats every test. An override with a bad value is logged, and the group
        // falls through to the other tests.
        if (TryGetOverride(overrides, group.Key, overridden, log)) {
            group.SpeedClass = overridden;
            group.Reason = "user override";
            continue;
        }
        // Network shares are classed as HDD without probing.
        if (isNetwork && isNetwork(group.Key)) {
            group.SpeedClass = DriveSpeedClass::Hdd;
            group.Reason = "network share";
            continue;
        }
        if (seekPenalty) {
            // A query with no answer (nullopt) falls through to the probe.
            if (const std::optional<bool> penalty = seekPenalty(group.Key)) {
                group.SpeedClass = *penalty ? DriveSpeedClass::Hdd : DriveSpeedClass::Ssd;
                group.Reason =
                    *penalty ? "OS reports a seek penalty" : "OS reports no seek penalty";
                continue;
            }
        }
        if (probe) {
            // The probe's median milliseconds decide the class: 0.4 ms gives SSD, and 8.2 ms gives
            // HDD.
            if (const std::optional<double> ms = probe(group)) {
                group.SpeedClass =
                    *ms < kSsdLatencyLimitMs ? DriveSpeedClass::Ssd : DriveSpeedClass::Hdd;
                // The reason uses a copy of the current number format with grouping removed, so it
                // reads like "seek probe 0.4 ms" with that format's decimal mark.
                NumberFormat format = *NumberFormat::Current();
                format.GroupSizes.clear();  // the "0.0" pattern: no digit groups
                group.Reason = "seek probe " + format.FormatGrouped(*ms, 1) + " ms";
                continue;
            }
        }
        group.SpeedClass = DriveSpeedClass::Hdd;
        group.Reason = "no probe candidate";
    }
}

bool DriveScanPlanner::TryGetOverride(const CaseInsensitiveTextMap& overrides,
                                      std::string_view root, DriveSpeedClass& speedClass,
                                      const InfoLog& log) {
    speedClass = DriveSpeedClass::Hdd;
    if (overrides.empty())
        return false;
    // Trailing separators are dropped on both sides before a case-insensitive compare, so an
    // override for "D:\" matches the group "D:", and the reverse.
    const std::string key = NormalizeRoot(root);
    // Only the first override whose key matches is used. A later one with the same normalized key
    // is never reached, even when the first holds a bad value.
    for (const auto& [overrideKey, value] : overrides) {
        if (!CaseFolding::EqualsIgnoreCase(NormalizeRoot(overrideKey), key))
            continue;
        // Values match case-insensitively, so "ssd", "Ssd" and "SSD" all give SSD.
        if (CaseFolding::EqualsIgnoreCase(value, "SSD")) {
            speedClass = DriveSpeedClass::Ssd;
            return true;
        }
        if (CaseFolding::EqualsIgnoreCase(value, "HDD")) {
            speedClass = DriveSpeedClass::Hdd;
            return true;
        }
        LogInfo(log, "Ignoring drive type override '" + overrideKey + "' = '" + value +
                         "' \xE2\x80\x94 expected 'SSD' or 'HDD'.");
        return false;
    }
    return false;
}

std::string DriveScanPlanner::NormalizeRoot(std::string_view root) {
    // Removes every trailing separator: "C:\\" gives "C:", and "/" gives the empty string.
    while (!root.empty() && IsSeparator(root.back()))
        root.remove_suffix(1);
    return std::string(root);
}

bool DriveScanPlanner::IsNetworkRoot(const std::string& root) {
    return DriveInfo::IsNetworkRoot(root);
}

std::optional<bool> DriveScanPlanner::QueryHasSeekPenalty(const std::string& root) {
    // The property belongs to drive letters; everywhere else the latency
    // probe decides (a virtual disk's rotational flag says little).
    if (!IsDriveLetterRoot(root))
        return std::nullopt;
    return DriveInfo::QueryHasSeekPenalty(root);
}

std::optional<double> DriveScanPlanner::ProbeSeekLatencyMs(const EntryList& entries) {
    std::string candidate;
    // Only one file is probed: the first entry of at least kProbeMinimumSize that is still a
    // regular file on disk. The error_code overload keeps a missing file from throwing.
    for (const auto& entry : entries) {
        std::error_code error;
        if (entry && entry->FileSize >= kProbeMinimumSize &&
            std::filesystem::is_regular_file(entry->Path(), error)) {
            candidate = entry->Path();
            break;
        }
    }
    if (candidate.empty())
        return std::nullopt;

    bool direct = true;
    FileDescriptor file = OpenForProbe(candidate, true);
    if (!file.IsValid() && errno == EINVAL) {  // the file system takes no direct reads
        direct = false;
        file = OpenForProbe(candidate, false);
    }
    if (!file.IsValid())
        return std::nullopt;
    // The length comes from the open descriptor, not the catalogued size. A file shorter than one
    // read plus a byte is not probed, and pread does not depend on the position this seek leaves.
    const off_t length = ::lseek(file.Get(), 0, SEEK_END);
    if (length < kProbeReadSize + 1)
        return std::nullopt;

    // One page-aligned buffer of kProbeReadSize bytes serves every read and is freed on every
    // return.
    std::unique_ptr<char, AlignedFree> buffer(static_cast<char*>(
        std::aligned_alloc(kProbeAlignment, static_cast<std::size_t>(kProbeReadSize))));
    if (!buffer)
        return std::nullopt;
    // The same file of the same length is always read at the same offsets.
    std::mt19937 random(kProbeSeed);
    std::vector<double> durations;
    for (int i = 0; i < kProbeReads; ++i) {
        const double r = static_cast<double>(random()) / 4294967296.0;  // [0, 1)
        // The offset is drawn below length minus one read, then rounded down to a multiple of 4096
        // for direct reads. For example, a 10 MiB file and r = 0.3 give 3,126,067, rounded down to
        // 3,125,248.
        auto offset = static_cast<std::int64_t>(static_cast<double>(length - kProbeReadSize) * r);
        offset -= offset % 4096;
        const auto start = std::chrono::steady_clock::now();
        ssize_t got = ::pread(file.Get(), buffer.get(), static_cast<std::size_t>(kProbeReadSize),
                              static_cast<off_t>(offset));
        // The direct flag is cleared before reopening, so this retry happens at most once. --i
        // keeps the total at six reads, though the retry draws a new offset.
        if (got < 0 && errno == EINVAL && direct) {
            // Opened for direct reads but refusing them: read buffered.
            direct = false;
            file = OpenForProbe(candidate, false);
            if (!file.IsValid())
                return std::nullopt;
            --i;
            continue;
        }
        const auto stop = std::chrono::steady_clock::now();
        // Short reads are timed as they are; a failed read or end of file (0) adds no sample.
        if (got > 0)
            durations.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
    }
    if (durations.empty())
        return std::nullopt;
    std::sort(durations.begin(), durations.end());
    // The median, taking the upper middle for an even count: six samples give the fourth smallest.
    return durations[durations.size() / 2];
}

void DriveScanPlanner::AssignParallelism(std::vector<DriveScanGroup>& groups,
                                         std::int32_t maxDegree, std::int32_t hddMaxDegree,
                                         std::int32_t processorCount) {
    // A limit of exactly 1 makes every group sequential, whatever its class.
    if (maxDegree == 1) {
        for (DriveScanGroup& group : groups)
            group.MaxDegreeOfParallelism = 1;
        return;
    }
    // HDD groups get at most hddMaxDegree workers, or 2 when that is not positive, and never more
    // than the whole budget.
    const std::int32_t cap = hddMaxDegree > 0 ? hddMaxDegree : 2;
    // A non-positive maxDegree means the processor count, and a budget below 2 becomes 1.
    std::int32_t budget = maxDegree > 0 ? maxDegree : processorCount;
    if (budget < 2)
        budget = 1;
    const auto ssdCount = static_cast<std::int32_t>(std::count_if(
        groups.begin(), groups.end(),
        [](const DriveScanGroup& g) { return g.SpeedClass == DriveSpeedClass::Ssd; }));
    // SSD groups split the budget evenly, at least one each. A budget of 8 with 3 SSD groups gives
    // 2 each, and HDD groups get min(8, cap).
    const std::int32_t share = ssdCount == 0 ? budget : std::max(1, budget / ssdCount);
    for (DriveScanGroup& group : groups)
        group.MaxDegreeOfParallelism =
            group.SpeedClass == DriveSpeedClass::Ssd ? share : std::min(budget, cap);
}

std::vector<std::vector<std::int32_t>> DriveScanPlanner::MapEntryIndexes(
    const EntryList& flat, const std::vector<DriveScanGroup>& groups) {
    std::unordered_map<const FileEntry*, std::int32_t> positions;
    positions.reserve(flat.size());
    // Positions are keyed by entry address; try_emplace keeps the first position when one entry
    // appears twice in the flat list.
    for (std::size_t i = 0; i < flat.size(); ++i)
        positions.try_emplace(flat[i].get(), static_cast<std::int32_t>(i));
    std::vector<std::vector<std::int32_t>> result;
    result.reserve(groups.size());
    for (const DriveScanGroup& group : groups) {
        std::vector<std::int32_t>& indexes = result.emplace_back();
        indexes.reserve(group.Entries.size());
        for (const auto& entry : group.Entries) {
            // Entries absent from the flat list are skipped, so a group's index list may be
            // shorter than its entries.
            if (auto it = positions.find(entry.get()); it != positions.end())
                indexes.push_back(it->second);
        }
    }
    return result;
}

}  // namespace qen
