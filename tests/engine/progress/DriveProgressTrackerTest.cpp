/*
 * Checks that DriveProgressTracker builds per-drive snapshots from drive groups, a scope test and
 * a flag for reporting speed classes, and that done counts added from many threads all arrive. A
 * group with no entry in scope still counts in size() but is left out of Snapshot().
 */
#include "core/engine/progress/DriveProgressTracker.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qen {
namespace {

std::shared_ptr<FileEntry> Entry(const std::string& path, std::int64_t size) {
    auto entry = std::make_shared<FileEntry>();
    entry->_Path = path;
    entry->FileSize = size;
    return entry;
}

std::vector<DriveScanGroup> Groups() {
    std::vector<DriveScanGroup> groups(3);
    groups[0].Key = "/a";
    groups[0].SpeedClass = DriveSpeedClass::Ssd;
    groups[0].Entries = {Entry("/a/in1", 100), Entry("/a/out", 7), Entry("/a/in2", 50)};
    groups[1].Key = "/b";  // nothing in scope: left out of the snapshots
    groups[1].Entries = {Entry("/b/out", 9)};
    groups[2].Key = "/c";
    groups[2].Entries = {Entry("/c/in", 1)};
    return groups;
}

TEST(DriveProgressTrackerTest, TotalsCountOnlyEntriesInScope) {
    const auto inScope = [](const FileEntry& e) {
        // Accepts /a/in1, /a/in2 and /c/in, so /a totals 100 + 50 = 150 bytes over 2 files; the
        // first flag in each row follows WithSpeedClass, the second is set only for the Ssd group
        // /a when classes are reported.
        return e.Path().find("/in") != std::string::npos;
    };
    const struct {
        const char* Name;
        bool WithSpeedClass;
        std::vector<DriveProgress> Expected;
    } cases[] = {
        {"classified", true, {{"/a", 150, 0, 2, 0, true, true}, {"/c", 1, 0, 1, 0, true, false}}},
        {"unclassified",
         false,
         {{"/a", 150, 0, 2, 0, false, false}, {"/c", 1, 0, 1, 0, false, false}}},
    };
    for (const auto& c : cases) {
        DriveProgressTracker tracker(Groups(), inScope, c.WithSpeedClass);
        EXPECT_EQ(tracker.size(), 3u) << c.Name;
        EXPECT_EQ(tracker.Snapshot(), c.Expected) << c.Name;
    }
}

TEST(DriveProgressTrackerTest, WorkersAddConcurrentlyWithoutLoss) {
    // An empty scope test counts every entry, so group 0 totals all three files.
    DriveProgressTracker tracker(Groups(), {}, true);
    {
        // The jthreads join when this block ends, so the final snapshot sees every add.
        std::vector<std::jthread> workers;
        for (int t = 0; t < 4; ++t) {
            workers.emplace_back([&] {
                for (int i = 0; i < 1000; ++i) {
                    // Each call adds one file and 3 bytes: 4 workers × 1000 calls give 4000 files
                    // and 12000 bytes.
                    tracker.CounterAt(0).AddDone(3);
                    (void)tracker.Snapshot();
                }
            });
        }
    }
    const auto drives = tracker.Snapshot();
    ASSERT_EQ(drives.size(), 3u);
    EXPECT_EQ(drives[0].DoneFiles, 4000);
    EXPECT_EQ(drives[0].DoneBytes, 12000);
    EXPECT_EQ(drives[0].TotalFiles, 3);
}

}  // namespace
}  // namespace qen
