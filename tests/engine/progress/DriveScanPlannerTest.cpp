/*
 * Exercises the static steps DriveScanPlanner uses to plan a scan per drive: matching a path to
 * its mount root, grouping catalogue entries by root, classifying each group as SSD or HDD,
 * splitting the worker budget and timing a seek on one large file. Rules that would ask the OS
 * come in as callbacks, so classification runs on fixed answers; only the latency probe reads real
 * files, written into a scratch folder.
 */
#include "core/engine/progress/DriveScanPlanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/common/NumberFormat.h"
#include "core/common/PlatformInfo.h"
#include "tests/support/ScratchFolder.h"

namespace qen {
namespace {

// Folder is the path up to the last '/', or empty for a bare name such as odd.mp4.
std::shared_ptr<FileEntry> PlannedEntry(const std::string& path, std::int64_t size = 0) {
    auto entry = std::make_shared<FileEntry>();
    entry->_Path = path;
    const auto slash = path.find_last_of('/');
    entry->Folder = slash == std::string::npos ? "" : path.substr(0, slash);
    entry->FileSize = size;
    return entry;
}

// A root matches only where the path equals it or goes on past a separator: Disk2 is not under
// Disk, /mnt is not under /mnt/disk, a root ending in a separator matches, and an empty root
// matches nothing.
TEST(DriveScanPlannerTest, PathStartsAtMount) {
    const struct {
        const char* Path;
        const char* Root;
        bool Expected;
    } cases[] = {
        {R"(C:\Media\Disk\a.mp4)", R"(C:\Media\Disk)", true},
        {R"(C:\Media\Disk2\a.mp4)", R"(C:\Media\Disk)", false},
        {R"(C:\Media\Disk)", R"(C:\Media\Disk)", true},
        {R"(C:\a.mp4)", R"(C:\)", true},
        {"/mnt/disk/a.mp4", "/mnt/disk", true},
        {"/mnt/disk2/a.mp4", "/mnt/disk", false},
        {"/mnt/disk/a.mp4", "/", true},
        {"/mnt", "/mnt/disk", false},
        {"/mnt/disk/a.mp4", "", false},
        // Linux paths keep letter case: another folder, another device.
        {"/MNT/disk/a.mp4", "/mnt/disk", !PlatformInfo::IsLinux},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DriveScanPlanner::PathStartsAtMount(c.Path, c.Root), c.Expected)
            << c.Path << " at " << c.Root;
}

// The longest matching root wins, and innerx falls back to /media/usb because the match must end
// at a separator; with no roots an absolute path keys to the platform separator, while a relative
// or empty path keys to '?'.
TEST(DriveScanPlannerTest, RootKeyPrefersTheLongestMountThenThePathRoot) {
    // As SnapshotMountRoots gives them: longest first.
    const std::vector<std::string> roots = {"/media/usb/inner", "/media/usb", "/"};
    const struct {
        const char* Path;
        std::vector<std::string> Roots;
        const char* Expected;
    } cases[] = {
        {"/media/usb/inner/a.mp4", roots, "/media/usb/inner"},
        {"/media/usb/innerx/a.mp4", roots, "/media/usb"},
        {"/home/a.mp4", roots, "/"},
        {"/home/a.mp4", {}, PlatformInfo::IsWindows ? "\\" : "/"},
        {"relative/a.mp4", {}, "?"},
        {"", roots, "?"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DriveScanPlanner::GetRootKey(c.Path, c.Roots), c.Expected) << c.Path;
}

// Keys come out sorted with letter case ignored (alpha, Beta, zeta) and '?' after them, each group
// keeps its entries in input order, and a new group is Hdd with one worker and no reason until
// later steps set them.
TEST(DriveScanPlannerTest, PartitionGroupsByRootInKeyOrderKeepingEntryOrder) {
    const std::vector<std::string> roots = {"/mnt/zeta", "/mnt/Beta", "/mnt/alpha", "/"};
    const auto a1 = PlannedEntry("/mnt/zeta/x/1.mp4"), a2 = PlannedEntry("/home/u/2.mp4"),
               a3 = PlannedEntry("/mnt/alpha/3.mp4"), a4 = PlannedEntry("/mnt/zeta/x/4.mp4"),
               a5 = PlannedEntry("/mnt/Beta/5.mp4"), a6 = PlannedEntry("odd.mp4");
    const auto groups = DriveScanPlanner::PartitionByDrive({a1, a2, a3, a4, a5, a6}, roots);

    std::vector<std::string> keys;
    for (const auto& g : groups) {
        keys.push_back(g.Key);
        EXPECT_EQ(g.SpeedClass, DriveSpeedClass::Hdd);
        EXPECT_EQ(g.MaxDegreeOfParallelism, 1);
        EXPECT_EQ(g.Reason, "");
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"/", "/mnt/alpha", "/mnt/Beta", "/mnt/zeta", "?"}));
    EXPECT_EQ(groups[3].Entries, (std::vector<std::shared_ptr<FileEntry>>{a1, a4}));
    EXPECT_EQ(groups[4].Entries, (std::vector<std::shared_ptr<FileEntry>>{a6}));

    // For each group, the positions of its entries in the input list: a2 at 1 goes to '/', a1 and
    // a4 at 0 and 3 go to /mnt/zeta.
    const auto indexes = DriveScanPlanner::MapEntryIndexes({a1, a2, a3, a4, a5, a6}, groups);
    EXPECT_EQ(indexes, (std::vector<std::vector<std::int32_t>>{{1}, {2}, {4}, {0, 3}, {5}}));
}

// Rules run in order (user override, network share, OS seek answer, latency probe) and the first
// that answers sets class and reason; with none the group is Hdd. Probe times show with one
// decimal in the current separator, 0.25 as 0.3 and 1234.56 as 1234.6, and 0.25 ms is Ssd while
// 1234.56 ms is Hdd.
TEST(DriveScanPlannerTest, ClassificationTakesTheFirstRuleThatAnswers) {
    const std::string decimal = NumberFormat::Current()->DecimalSeparator;
    CaseInsensitiveTextMap overrides;
    overrides.Add("D:\\", "ssd");
    overrides.Add("/mnt/fast/", "HDD");
    // A value that is neither SSD nor HDD is logged and skipped, so /mnt/odd falls through to the
    // network rule.
    overrides.Add("/mnt/odd", "fast");
    const auto isNetwork = [](const std::string& root) {
        return root.rfind("\\\\", 0) == 0 || root == "/mnt/odd";
    };
    const auto seek = [](const std::string& root) -> std::optional<bool> {
        if (root == "/mnt/hdd")
            return true;
        if (root == "/mnt/ssd" || root == "/mnt/fast")
            return false;
        return std::nullopt;
    };
    const auto probe = [](const DriveScanGroup& g) -> std::optional<double> {
        if (g.Key == "/mnt/quick")
            return 0.25;
        if (g.Key == "/mnt/slow")
            return 1234.56;
        return std::nullopt;
    };
    const struct {
        const char* Key;
        DriveSpeedClass Class;
        std::string Reason;
    } cases[] = {
        {"D:", DriveSpeedClass::Ssd, "user override"},
        {"/mnt/fast", DriveSpeedClass::Hdd, "user override"},
        {"/mnt/odd", DriveSpeedClass::Hdd, "network share"},  // invalid override, then rule 2
        {"\\\\server\\share", DriveSpeedClass::Hdd, "network share"},
        {"/mnt/hdd", DriveSpeedClass::Hdd, "OS reports a seek penalty"},
        {"/mnt/ssd", DriveSpeedClass::Ssd, "OS reports no seek penalty"},
        {"/mnt/quick", DriveSpeedClass::Ssd, "seek probe 0" + decimal + "3 ms"},
        {"/mnt/slow", DriveSpeedClass::Hdd, "seek probe 1234" + decimal + "6 ms"},
        {"/mnt/none", DriveSpeedClass::Hdd, "no probe candidate"},
    };
    std::vector<DriveScanGroup> groups;
    for (const auto& c : cases) {
        DriveScanGroup g;
        g.Key = c.Key;
        // Each group starts on the opposite class, so passing shows every group was written.
        g.SpeedClass =
            c.Class == DriveSpeedClass::Ssd ? DriveSpeedClass::Hdd : DriveSpeedClass::Ssd;
        groups.push_back(g);
    }
    std::vector<std::string> log;
    DriveScanPlanner::ClassifyGroups(groups, overrides, isNetwork, probe, seek,
                                     [&](std::string_view line) { log.emplace_back(line); });
    for (std::size_t i = 0; i < groups.size(); ++i) {
        EXPECT_EQ(groups[i].SpeedClass, cases[i].Class) << cases[i].Key;
        EXPECT_EQ(groups[i].Reason, cases[i].Reason) << cases[i].Key;
    }
    EXPECT_EQ(log, std::vector<std::string>{"Ignoring drive type override '/mnt/odd' = 'fast' "
                                            "\xE2\x80\x94 expected 'SSD' or 'HDD'."});

    // Without a seek query the probe decides.
    std::vector<DriveScanGroup> one(1);
    one[0].Key = "/mnt/quick";
    // No overrides, no seek callback and no log callback: the probe's 0.25 ms decides alone.
    DriveScanPlanner::ClassifyGroups(one, {}, isNetwork, probe, {});
    EXPECT_EQ(one[0].SpeedClass, DriveSpeedClass::Ssd);
}

// With HddMax 0 an HDD group gets 2 workers, and HDD groups do not draw on the budget: 8 workers
// give two SSD groups 4 each while the HDD group still gets 2. SSD groups split by whole division
// (8 / 3 = 2) with at least 1 each, any cap is cut to the budget, and a budget of 0 or less takes
// the processor count.
TEST(DriveScanPlannerTest, AssignParallelism) {
    using enum DriveSpeedClass;
    const struct {
        const char* Name;
        std::int32_t Max, HddMax, Processors;
        std::vector<DriveSpeedClass> Classes;
        std::vector<std::int32_t> Expected;
    } cases[] = {
        {"two fast, one slow, default cap", 8, 0, 4, {Ssd, Ssd, Hdd}, {4, 4, 2}},
        {"three fast share the budget", 8, 2, 4, {Ssd, Ssd, Ssd}, {2, 2, 2}},
        {"no fast drive", 8, 3, 4, {Hdd, Hdd}, {3, 3}},
        {"cap above the budget", 2, 6, 4, {Hdd}, {2}},
        {"one worker in all", 1, 4, 16, {Ssd, Hdd}, {1, 1}},
        {"automatic budget from the processors", 0, 0, 16, {Ssd, Hdd}, {16, 2}},
        {"one processor", -1, 0, 1, {Ssd, Hdd}, {1, 1}},
        {"more fast drives than workers", 3, 0, 4, {Ssd, Ssd, Ssd, Ssd, Ssd}, {1, 1, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        std::vector<DriveScanGroup> groups(c.Classes.size());
        for (std::size_t i = 0; i < groups.size(); ++i)
            groups[i].SpeedClass = c.Classes[i];
        DriveScanPlanner::AssignParallelism(groups, c.Max, c.HddMax, c.Processors);
        std::vector<std::int32_t> got;
        for (const auto& g : groups)
            got.push_back(g.MaxDegreeOfParallelism);
        EXPECT_EQ(got, c.Expected) << c.Name;
    }
}

TEST(DriveScanPlannerTest, OverrideLookupNormalizesKeysAndIgnoresCase) {
    CaseInsensitiveTextMap overrides;
    overrides.Add("E:/", "Hdd");
    overrides.Add("d:\\\\", "SsD");
    const struct {
        const char* Root;
        bool Found;
        DriveSpeedClass Class;
    } cases[] = {
        {"D:\\", true, DriveSpeedClass::Ssd},
        {"e:", true, DriveSpeedClass::Hdd},
        {"F:\\", false, DriveSpeedClass::Hdd},
    };
    for (const auto& c : cases) {
        DriveSpeedClass got = DriveSpeedClass::Ssd;
        EXPECT_EQ(DriveScanPlanner::TryGetOverride(overrides, c.Root, got, [](std::string_view) {}),
                  c.Found)
            << c.Root;
        EXPECT_EQ(got, c.Class) << c.Root;
    }
    DriveSpeedClass got = DriveSpeedClass::Ssd;
    EXPECT_FALSE(DriveScanPlanner::TryGetOverride({}, "D:\\", got));
    EXPECT_EQ(got, DriveSpeedClass::Hdd);
    EXPECT_EQ(DriveScanPlanner::NormalizeRoot("/mnt/a//\\"), "/mnt/a");
    EXPECT_EQ(DriveScanPlanner::NormalizeRoot("/"), "");
}

// Only entries whose catalogue size is over 1 MiB are tried, so exactly 1,048,576 bytes is passed
// over; a missing file is skipped for the next candidate, and one found shorter than a read on
// disk gives no answer.
TEST(DriveScanPlannerTest, LatencyProbeReadsOnlyAFileLargerThanOneMebibyte) {
    test::ScratchFolder folder;
    const std::string big = folder.Write("big.bin", std::string(2 * 1024 * 1024, 'x'));
    const std::string small = folder.Write("small.bin", std::string(1000, 'x'));
    const struct {
        const char* Name;
        DriveScanPlanner::EntryList Entries;
        bool Answers;
    } cases[] = {
        {"no entries", {}, false},
        {"only small files", {PlannedEntry(small, 1000), PlannedEntry(big, 1'048'576)}, false},
        {"a missing file is passed over",
         {PlannedEntry(folder / "gone.bin", 5'000'000), PlannedEntry(big, 2'097'152)},
         true},
        // The catalogue says large, the file on disk is not: no probe.
        {"file shorter than one read", {PlannedEntry(small, 2'000'000)}, false},
    };
    for (const auto& c : cases) {
        const auto ms = DriveScanPlanner::ProbeSeekLatencyMs(c.Entries);
        EXPECT_EQ(ms.has_value(), c.Answers) << c.Name;
        if (ms) {
            EXPECT_GE(*ms, 0.0) << c.Name;
        }
    }
}

}  // namespace
}  // namespace qen
