/*
 * Tests ScanProgressReporter, which turns stage starts and per-item increments into snapshots
 * published on a ScanProgress. A fixture drives it with a manual clock and hooks that record
 * checkpoints, log lines and every published snapshot, so tests can check throttling,
 * remaining-time estimates, the drive rows a DriveProgressTracker adds, and the heartbeat that
 * republishes refreshed times while a scan runs.
 */
#include "core/engine/progress/ScanProgressReporter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace qen {
namespace {

using namespace std::chrono_literals;

TimeSpan Seconds(double s) {
    return TimeSpan::FromSeconds(s);
}

// The cases count the item in hand as done: 1 of 10 after 10 s is 2 done and 8 left, so 10 × 8 / 2
// = 40 s. Division truncates (11 × 1 / 2 = 5 ticks), nothing left or a negative count gives zero,
// done equal to total at the int32 limit gives zero, and a product too large for 64 bits is held
// at the maximum.
TEST(ScanProgressReporterTest, EstimateRemaining) {
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    const struct {
        const char* Name;
        TimeSpan Elapsed;
        std::int32_t Done, Total;
        TimeSpan Expected;
    } cases[] = {
        {"1 of 10 after 10 s", Seconds(10), 1, 10, Seconds(40)},
        {"0 of 1 (nothing left)", Seconds(10), 0, 1, TimeSpan()},
        {"9 of 10", Seconds(10), 9, 10, TimeSpan()},
        {"total 0", Seconds(10), 0, 0, TimeSpan()},
        {"no time passed", TimeSpan(), 1, 10, TimeSpan()},
        {"negative done", Seconds(10), -1, 10, TimeSpan()},
        {"truncating division", TimeSpan(11), 1, 3, TimeSpan(5)},
        {"done at the int32 limit", Seconds(10), kMax, kMax, TimeSpan()},
        {"huge product is held at the maximum",
         TimeSpan(std::numeric_limits<std::int64_t>::max() / 2), 0, kMax,
         TimeSpan(std::numeric_limits<std::int64_t>::max())},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ScanProgressReporter::EstimateRemaining(c.Elapsed, c.Done, c.Total), c.Expected)
            << c.Name;
}

// A reporter on a manual clock whose run stopwatch started at time zero.
struct ScanProgressReporterRunTest : ::testing::Test {
    ManualClock Time;
    ScanProgress Progress{Time};
    std::atomic<bool> StopwatchRunning{true};
    std::atomic<int> Checkpoints{0};
    std::mutex LogMutex;
    std::vector<std::string> Infos, Warnings;
    std::mutex SeenMutex;
    std::vector<ScanProgressSnapshot> Seen;
    // Declared last so the clock, progress and hook state it uses are built first, since members
    // start in declaration order.
    ScanProgressReporter Reporter{Progress, MakeHooks(), Time};

    ScanProgressReporterRunTest() {
        // Publications may come from the heartbeat loop while the test thread reads Seen, so it is
        // kept under a lock.
        Progress.Progress.Subscribe([this](const ScanProgress&, const ScanProgressSnapshot& s) {
            std::lock_guard lock(SeenMutex);
            Seen.push_back(s);
        });
    }

    ScanProgressReporter::Hooks MakeHooks() {
        ScanProgressReporter::Hooks hooks;
        hooks.RunElapsed = [this] {
            // Divides the manual clock's steady count by 100 to get TimeSpan ticks, so run elapsed
            // equals the time advanced so far.
            return TimeSpan(Time.SteadyNow().time_since_epoch().count() / 100);
        };
        hooks.IsRunStopwatchRunning = [this] { return StopwatchRunning.load(); };
        hooks.TryDatabaseCheckpoint = [this] { ++Checkpoints; };
        hooks.DescribeMemory = [] { return "12 MB"; };
        hooks.LogInfo = [this](std::string_view line) {
            std::lock_guard lock(LogMutex);
            Infos.emplace_back(line);
        };
        hooks.LogWarning = [this](std::string_view line) {
            std::lock_guard lock(LogMutex);
            Warnings.emplace_back(line);
        };
        return hooks;
    }

    std::size_t SeenCount() {
        std::lock_guard lock(SeenMutex);
        return Seen.size();
    }
    ScanProgressSnapshot Last() {
        std::lock_guard lock(SeenMutex);
        return Seen.back();
    }
};

// InitProgress publishes at once with run elapsed 2 s and logs memory; within a stage the first
// and the last increment always publish, and one 100 ms after a publication is dropped.
TEST_F(ScanProgressReporterRunTest, AStageThrottlesItsItemsButAlwaysPublishesTheLast) {
    Time.Advance(2s);
    Reporter.InitProgress(3, "comparing duplicates");
    ASSERT_EQ(SeenCount(), 1u);
    EXPECT_EQ(Last().MaxPosition, 3);
    EXPECT_EQ(Last().CurrentStage, "comparing duplicates");
    EXPECT_EQ(Last().Elapsed, Seconds(2));
    EXPECT_EQ(Infos, std::vector<std::string>{"Memory: 12 MB"});
    EXPECT_EQ(Reporter.LastCheckpointUtc(), Time.UtcNow());

    Time.Advance(1s);
    Reporter.IncrementProgress("/m/a.mp4");  // first update of the stage: never dropped
    ASSERT_EQ(SeenCount(), 2u);
    EXPECT_EQ(Last().CurrentPosition, 1);
    EXPECT_EQ(Last().CurrentFile, "/m/a.mp4");
    EXPECT_EQ(Last().Remaining, Seconds(0.5));  // 1 s x 1 left / 2 done

    Time.Advance(100ms);
    Reporter.IncrementProgress("/m/b.mp4");  // too soon: dropped
    EXPECT_EQ(SeenCount(), 2u);
    Time.Advance(100ms);
    Reporter.IncrementProgress("/m/c.mp4");  // the last item: forced
    ASSERT_EQ(SeenCount(), 3u);
    EXPECT_EQ(Last().CurrentPosition, 3);
    EXPECT_EQ(Last().MaxPosition, 3);
    EXPECT_EQ(Last().Remaining, TimeSpan());
    EXPECT_EQ(Last().CurrentStage, "comparing duplicates");
    EXPECT_EQ(Checkpoints.load(), 3)
        << "every report gives the checkpoint a chance, dropped ones too";
}

// Both groups hold the same 10-byte entry and everything is in scope, so each totals 10 bytes over
// 1 file; AddDone(10) on counter 1 shows only in /b's done bytes and files.
TEST_F(ScanProgressReporterRunTest, SnapshotsCarryTheDrivesWhileATrackerExists) {
    std::vector<DriveScanGroup> groups(2);
    groups[0].Key = "/a";
    groups[1].Key = "/b";
    auto entry = std::make_shared<FileEntry>();
    entry->FileSize = 10;
    groups[0].Entries = {entry};
    groups[1].Entries = {entry};
    Reporter.InitProgress(5, "");
    Reporter.SetDriveTracker(std::make_shared<DriveProgressTracker>(
        groups, [&](const FileEntry&) { return true; }, false));
    Reporter.DriveTracker()->CounterAt(1).AddDone(10);
    Reporter.ReportProgress("/b/x", "probing metadata", 0, 0, true);
    ASSERT_TRUE(Last().Drives.has_value());
    EXPECT_EQ(*Last().Drives, (std::vector<DriveProgress>{{"/a", 10, 0, 1, 0, false, false},
                                                          {"/b", 10, 10, 1, 1, false, false}}));
    EXPECT_EQ(Last().CurrentStage, "probing metadata");

    Reporter.InitProgress(5, "comparing duplicates");  // a new stage drops the tracker
    EXPECT_EQ(Reporter.DriveTracker(), nullptr);
    Reporter.ReportProgress("", "comparing duplicates", 0, 0, true);
    EXPECT_FALSE(Last().Drives.has_value());
}

// WaitForSleepers(1) waits until the heartbeat sleeps on the manual clock before each Advance. At
// 1.5 s a beat publishes refreshed times (1.5 s × 8 / 2 = 6 s left) without storing them as
// Current; a stopped stopwatch publishes nothing, and SetScanning(false) resets Current to Empty
// and leaves no sleeper.
TEST_F(ScanProgressReporterRunTest, HeartbeatRefreshesTimesWhileRunningAndFallsSilentAfter) {
    Reporter.SetScanning(true);
    Reporter.InitProgress(10, "comparing duplicates");
    Time.Advance(1s);
    Reporter.IncrementProgress("/m/a.mp4");
    const std::size_t published = SeenCount();
    ASSERT_TRUE(Time.WaitForSleepers(1));

    Time.Advance(500ms);  // a tick 500 ms after the last publication
    ASSERT_TRUE(Time.WaitForSleepers(1));
    ASSERT_EQ(SeenCount(), published + 1);
    EXPECT_EQ(Last().Elapsed, Seconds(1.5));
    EXPECT_EQ(Last().Remaining, TimeSpan(Seconds(1.5).Ticks * 8 / 2));
    EXPECT_EQ(Progress.Current()->Elapsed, Seconds(1)) << "a heartbeat does not store its snapshot";

    StopwatchRunning = false;  // the stopwatch stopped: ticks say nothing
    Time.Advance(500ms);
    ASSERT_TRUE(Time.WaitForSleepers(1));
    EXPECT_EQ(SeenCount(), published + 1);

    Reporter.SetScanning(false);
    EXPECT_EQ(Progress.Current(), ScanProgressSnapshot::Empty());
    StopwatchRunning = true;
    Time.Advance(5s);
    EXPECT_TRUE(Time.WaitForSleepers(0));
    EXPECT_EQ(SeenCount(), published + 1);
}

// The publisher catches a handler's error: the heartbeat goes on and has
// nothing of its own to report.
TEST_F(ScanProgressReporterRunTest, AFailingHandlerNeverStopsTheHeartbeat) {
    std::atomic<int> calls{0};
    Progress.Progress.Subscribe([&](const ScanProgress&, const ScanProgressSnapshot&) {
        if (calls++ > 0)  // let the stage start through
            throw std::runtime_error("console gone");
    });
    Reporter.InitProgress(10, "stage");
    Reporter.SetScanning(true);
    for (int tick = 0; tick < 2; ++tick) {
        ASSERT_TRUE(Time.WaitForSleepers(1));
        Time.Advance(500ms);
    }
    ASSERT_TRUE(Time.WaitForSleepers(1));
    Reporter.SetScanning(false);
    // Warnings is read under the same lock the warning hook takes.
    std::lock_guard lock(LogMutex);
    EXPECT_TRUE(Warnings.empty());
    EXPECT_EQ(calls.load(), 3);  // the stage start and both beats
}

}  // namespace
}  // namespace qen
