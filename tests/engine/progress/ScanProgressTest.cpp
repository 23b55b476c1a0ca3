/*
 * Tests ScanProgress, which stores one snapshot, rebuilds it through a builder function on each
 * Update and publishes it to the Progress event's subscribers. Unforced updates within 300 ms of
 * the last publication are dropped before their builder runs, while forced ones always pass.
 * Heartbeat publishes a changed copy without storing it or touching the throttle, and only after a
 * quiet spell. Reset publishes and clears the throttle, while ResetWithoutPublish silently returns
 * to the empty snapshot. Further tests cover concurrent and re-entrant updates, and snapshot
 * equality and text.
 */
#include "core/engine/progress/ScanProgress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace qen {
namespace {

using namespace std::chrono_literals;

// Copies the snapshot and changes only the position, so each builder in the tests stays one
// expression.
ScanProgressSnapshot WithPosition(const ScanProgressSnapshot& s, std::int32_t position) {
    ScanProgressSnapshot next = s;
    next.CurrentPosition = position;
    return next;
}

// Keeps every published snapshot in order and checks that it came from the subscribed progress;
// the handler captures this, so a Recorder must stay alive and in place while the progress
// publishes.
struct Recorder {
    explicit Recorder(ScanProgress& progress) {
        progress.Progress.Subscribe(
            [this, &progress](const ScanProgress& sender, const ScanProgressSnapshot& s) {
                EXPECT_EQ(&sender, &progress);
                Seen.push_back(s);
            });
    }
    std::vector<ScanProgressSnapshot> Seen;
};

TEST(ScanProgressTest, ThrottleDropsUnforcedUpdatesInsideTheInterval) {
    const struct {
        const char* Name;
        std::chrono::milliseconds Gap;
        bool Force;
        bool Published;
    } cases[] = {
        {"100 ms later, unforced", 100ms, false, false},
        {"299 ms later, unforced", 299ms, false, false},
        {"exactly the interval", 300ms, false, true},
        {"100 ms later, forced", 100ms, true, true},
        {"at once, forced", 0ms, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ManualClock clock;
        ScanProgress progress(clock);
        Recorder recorder(progress);
        // Nothing has been published yet, so this unforced update passes and starts the interval
        // the gap is measured from.
        ASSERT_TRUE(progress.Update([](const auto& s) { return WithPosition(s, 1); }, false));
        clock.Advance(c.Gap);
        bool built = false;
        const bool published = progress.Update(
            [&](const auto& s) {
                built = true;
                return WithPosition(s, s.CurrentPosition + 1);
            },
            c.Force);
        EXPECT_EQ(published, c.Published);
        EXPECT_EQ(built, c.Published) << "a dropped update must not build its snapshot";
        // In the 299 ms case, for example, the position stays 1 and only the first snapshot was
        // recorded.
        EXPECT_EQ(progress.Current()->CurrentPosition, c.Published ? 2 : 1);
        EXPECT_EQ(recorder.Seen.size(), c.Published ? 2u : 1u);
    }
}

TEST(ScanProgressTest, HeartbeatRepublishesWithoutStoringOnlyWhenQuiet) {
    const struct {
        const char* Name;
        std::chrono::milliseconds Gap;
        bool Published;
    } cases[] = {
        {"200 ms after a publication", 200ms, false},
        {"exactly the interval", 300ms, false},
        {"400 ms after a publication", 400ms, true},
    };
    // Unlike Update, the heartbeat needs more than the interval: at exactly 300 ms it stays
    // silent, and at 400 ms it speaks.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ManualClock clock;
        ScanProgress progress(clock);
        progress.Update([](const auto& s) { return WithPosition(s, 5); }, true);
        // Subscribed after the forced update, so only what the heartbeat publishes is counted.
        Recorder recorder(progress);
        clock.Advance(c.Gap);
        const auto before = progress.Current();
        const bool published = progress.Heartbeat([](const ScanProgressSnapshot& s) {
            ScanProgressSnapshot next = s;
            next.Elapsed = TimeSpan::FromSeconds(9);
            return next;
        });
        EXPECT_EQ(published, c.Published);
        ASSERT_EQ(recorder.Seen.size(), c.Published ? 1u : 0u);
        if (c.Published) {
            EXPECT_EQ(recorder.Seen[0].Elapsed, TimeSpan::FromSeconds(9));
            EXPECT_EQ(recorder.Seen[0].CurrentPosition, 5);
        }
        // The stored snapshot and the throttle are untouched, so the next
        // update still starts from what was stored.
        EXPECT_EQ(progress.Current(), before);
        EXPECT_EQ(progress.Current()->Elapsed, TimeSpan());
    }
}

TEST(ScanProgressTest, ResetsDecideWhetherTheHeartbeatSpeaks) {
    ManualClock clock;
    ScanProgress progress(clock);
    Recorder recorder(progress);
    // Returns the snapshot unchanged, so the checks concern only whether the heartbeat publishes.
    const auto beat = [](const ScanProgressSnapshot& s) { return s; };

    // Before any run: the empty snapshot, whatever the time.
    clock.Advance(10s);
    EXPECT_FALSE(progress.Heartbeat(beat));

    // A stage start publishes at once and clears the throttle, so the next
    // unforced update and a heartbeat both go through without waiting.
    progress.Reset([](const ScanProgressSnapshot& s) {
        ScanProgressSnapshot next = s;
        next.MaxPosition = 3;
        return next;
    });
    ASSERT_EQ(recorder.Seen.size(), 1u);
    EXPECT_EQ(recorder.Seen[0].MaxPosition, 3);
    // Reset has just published, yet it leaves no publication time behind, which is what lets the
    // unforced update below through.
    EXPECT_FALSE(progress.LastPublish().has_value());
    EXPECT_TRUE(progress.Heartbeat(beat));
    EXPECT_TRUE(progress.Update([](const auto& s) { return WithPosition(s, 1); }, false));
    EXPECT_EQ(progress.Current()->MaxPosition, 3);

    // The run ends: back to the empty snapshot, nothing published, silence.
    progress.ResetWithoutPublish();
    EXPECT_EQ(progress.Current(), ScanProgressSnapshot::Empty());
    clock.Advance(10s);
    EXPECT_FALSE(progress.Heartbeat(beat));
    // The three publications are the reset, the heartbeat and the update; ResetWithoutPublish and
    // the last heartbeat add none.
    EXPECT_EQ(recorder.Seen.size(), 3u);
}

// Runs 8 threads of 500 forced increments each: a final position of 4000 shows no builder worked
// from a stale snapshot, and 4000 events show no forced update was dropped.
TEST(ScanProgressTest, ConcurrentForcedUpdatesLoseNoChange) {
    ScanProgress progress;
    std::atomic<int> events{0};
    progress.Progress.Subscribe(
        [&](const ScanProgress&, const ScanProgressSnapshot&) { ++events; });
    constexpr int kThreads = 8, kEach = 500;
    {
        // The jthreads join when this block ends, so the checks below run only after every worker
        // has finished.
        std::vector<std::jthread> workers;
        for (int t = 0; t < kThreads; ++t) {
            workers.emplace_back([&] {
                for (int i = 0; i < kEach; ++i)
                    progress.Update(
                        [](const auto& s) { return WithPosition(s, s.CurrentPosition + 1); }, true);
            });
        }
    }
    EXPECT_EQ(progress.Current()->CurrentPosition, kThreads * kEach);
    EXPECT_EQ(events.load(), kThreads * kEach);
}

// The handler calls Update again from inside a publication; the depth counter allows one nested
// call, so depth 2 means the handler ran for both publications.
TEST(ScanProgressTest, AHandlerMayReportAgainWithoutDeadlock) {
    ScanProgress progress;
    int depth = 0;
    progress.Progress.Subscribe([&](const ScanProgress& sender, const ScanProgressSnapshot&) {
        if (depth++ == 0)
            const_cast<ScanProgress&>(sender).Update(
                [](const auto& s) { return WithPosition(s, 7); }, true);
    });
    progress.Update([](const auto& s) { return WithPosition(s, 1); }, true);
    EXPECT_EQ(depth, 2);
    // Shows that the nested update was stored after the outer one.
    EXPECT_EQ(progress.Current()->CurrentPosition, 7);
}

TEST(ScanProgressTest, SnapshotsCompareByValueAndNameEveryMemberInText) {
    ScanProgressSnapshot a;
    a.CurrentFile = "/m/a.mp4";
    a.CurrentPosition = 2;
    a.MaxPosition = 9;
    a.Elapsed = TimeSpan::FromSeconds(61.5);
    a.CurrentStage = "sampling frames";
    a.StageCurrent = 3;
    a.StageMax = 4;
    a.Drives = std::vector<DriveProgress>{{"/m", 100, 50, 2, 1, true, true}};
    ScanProgressSnapshot b = a;
    EXPECT_EQ(a, b);
    // Changing only b's drive makes the snapshots differ, so a and b hold separate drive lists and
    // Drives takes part in equality.
    b.Drives->at(0).DoneFiles = 2;
    EXPECT_NE(a, b);
    // Empty returns a pointer to a snapshot equal to a default-constructed one.
    EXPECT_EQ(*ScanProgressSnapshot::Empty(), ScanProgressSnapshot());

    // The expected text gives Elapsed with seven fractional digits, a zero Remaining as 00:00:00,
    // and the booleans as True.
    EXPECT_EQ(
        a.ToString(),
        "ScanProgressSnapshot { CurrentFile = /m/a.mp4, CurrentPosition = 2, MaxPosition = 9, "
        "Elapsed = 00:01:01.5000000, Remaining = 00:00:00, CurrentStage = sampling frames, "
        "StageCurrent = 3, StageMax = 4, Drives = [DriveProgress { Root = /m, TotalBytes = 100, "
        "DoneBytes = 50, TotalFiles = 2, DoneFiles = 1, HasSpeedClass = True, IsSsd = True }] }");
}

}  // namespace
}  // namespace qen
