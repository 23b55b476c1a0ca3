/*
 * Tests that drive a ScanEngine through StartSearch and StartCompare over a scratch folder of
 * small written files, with a manual clock. They check which events were raised and whether the
 * engine still reported scanning at each one. They also check the lines of the engine's log file
 * and what the catalogue holds in memory and on disk. The fixture points the engine's log at a
 * file, subscribes to four events and records each as a string. Hooks set through
 * ScanEngineTestAccess stop or fail a run at a chosen stage. Every run is awaited with WaitForRun
 * before its effects are checked.
 */
#include "core/engine/run/ScanEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "core/catalogue/DatabaseUtils.h"
#include "core/engine/filelist/OsHashUtils.h"
#include "core/engine/journal/CrashStamp.h"
#include "core/media/grabs/FfmpegEngine.h"
#include "core/media/probing/FFProbeEngine.h"
#include "core/media/tools/FFToolsUtils.h"
#include "core/runtime/Logger.h"
#include "support/ScanEngineTestAccess.h"
#include "support/ScratchFolder.h"
#include "support/StoredCatalogue.h"

namespace qen {
namespace {

namespace fs = std::filesystem;

class ScanEngineRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        // An empty path for either tool skips the whole test before any folder or catalogue is
        // made.
        if (FfmpegEngine::FFmpegPath().empty() || FFProbeEngine::FFprobePath().empty())
            GTEST_SKIP() << "ffmpeg and ffprobe are needed by the scan's preparation";
        fs::create_directories(DbFolder);
        fs::create_directories(Media);
        // One shared catalogue on DbFolder, handed to most runs through Db(), so a test can
        // inspect the in-memory result of a run.
        Store = std::make_shared<Catalogue>(CatalogueFolder(DbFolder));
        // Engine messages go to Log, which writes to LogPath; Lines and Logged read that file
        // back.
        ScanEngineTestAccess(Engine).EngineLog() = &Log;
        Engine.Settings.IncludeList().Add(Media);
        // A scan is recorded with 4 samples; ChangedSampleCountFailsTheComparison moves this to 5
        // between runs to make the comparison fail.
        Engine.Settings.ThumbnailCount = 4;
        SubscribeAll();
    }
    // Waiting here keeps a run from going on while the fixture's members, which the handlers and
    // hooks capture, are destroyed.
    void TearDown() override { Engine.WaitForRun(); }

    // Notes every event with whether the engine was still scanning.
    void SubscribeAll() {
        // Removing the earlier handlers first keeps a second call from recording each event twice.
        // It also removes handlers a case appended to Subscriptions, such as the throwing one.
        for (auto& [event, token] : Subscriptions)
            event->Unsubscribe(token);
        Subscriptions.clear();
        for (auto* event : {&Engine.BuildingHashesDone, &Engine.ScanDone, &Engine.ScanAborted,
                            &Engine.FilesEnumerated}) {
            // The event is told apart by its address, so the recorded name matches the member
            // subscribed to.
            const char* name = event == &Engine.BuildingHashesDone ? "BuildingHashesDone"
                               : event == &Engine.ScanDone         ? "ScanDone"
                               : event == &Engine.ScanAborted      ? "ScanAborted"
                                                                   : "FilesEnumerated";
            // The token is stored with its event so that the next SubscribeAll can unsubscribe it.
            Subscriptions.emplace_back(event, event->Subscribe([this, name](ScanEngine& engine) {
                // Handlers may be raised off the test's thread while TakeEvents reads, so both
                // sides take EventsMutex.
                std::lock_guard lock(EventsMutex);
                // For example, FilesEnumerated raised while IsScanning() is true is recorded as
                // "FilesEnumerated+scanning".
                Events.push_back(std::string(name) + (engine.IsScanning() ? "+scanning" : ""));
            }));
        }
    }
    std::vector<std::string> TakeEvents() {
        std::lock_guard lock(EventsMutex);
        // Hands back what was recorded and leaves the list empty, so each check sees only the
        // events since the last take.
        return std::exchange(Events, {});
    }
    // The messages of the log, without their times.
    std::vector<std::string> Lines() const {
        std::ifstream file(LogPath);
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);) {
            // A log line reads as a time, " => ", then the message. Only the text after the first
            // marker is kept (at + 4 skips its four characters), and lines without the marker are
            // dropped.
            const auto at = line.find(" => ");
            if (at != std::string::npos)
                lines.push_back(line.substr(at + 4));
        }
        return lines;
    }
    bool Logged(const std::string& text) const {
        const auto lines = Lines();
        // Only an exact match of a whole message counts, not a substring.
        return std::find(lines.begin(), lines.end(), text) != lines.end();
    }
    // An empty catalogue folder and an empty catalogue, with one file to scan.
    void StartAfresh() {
        // Removes the log and the saved catalogue too, so each case's line and file checks see
        // only its own run.
        fs::remove_all(Folder.Path());
        fs::create_directories(DbFolder);
        fs::create_directories(Media);
        WriteMedia("a.mp4", 70'000, 'a');
        // Empties the in-memory catalogue as well, so the run starts with no entries.
        Store->Database = DatabaseWrapper();
    }
    // The catalogue the runs are given (made by SetUp).
    const std::shared_ptr<Catalogue>& Db() const { return Store; }
    std::string WriteMedia(const std::string& name, std::size_t size, char fill) {
        const std::string path = Media + "/" + name;
        // size copies of fill; files written with different fill characters differ in content but
        // not in size.
        std::ofstream(path, std::ios::binary) << std::string(size, fill);
        return path;
    }

    test::ScratchFolder Folder;
    // Folder is declared first because these paths are built from it during member initialisation.
    std::string DbFolder = Folder / "db";
    std::shared_ptr<Catalogue> Store;
    std::string Media = Folder / "media";
    std::string LogPath = Folder / "log.txt";
    // The logger asks the lambda for its path rather than taking a copy at construction.
    Logger Log{[this] { return LogPath; }};
    std::mutex EventsMutex;
    std::vector<std::string> Events;  // guarded by EventsMutex
    std::vector<std::pair<Event<ScanEngine&>*, Event<ScanEngine&>::Token>> Subscriptions;
    // Timers, stopwatches and checkpoints move only when the test says so.
    ManualClock TheClock;
    // Declared after TheClock because the engine is built on it; being last, it is also destroyed
    // first.
    ScanEngine Engine{TheClock};
};

TEST_F(ScanEngineRunTest, ScanThenCompareRaiseTheirEventsOnceIdle) {
    WriteMedia("a.mp4", 70'000, 'a');
    Engine.StartSearch(Db(), false);
    // Blocks until the run has ended, so the events and files below are final.
    Engine.WaitForRun();
    // The scan is wound down before BuildingHashesDone: a comparison may
    // be started from it.
    EXPECT_EQ(TakeEvents(),
              (std::vector<std::string>{"FilesEnumerated+scanning", "BuildingHashesDone"}));
    EXPECT_FALSE(Engine.IsScanning());
    ASSERT_TRUE(Store->Database.Entries.Contains(Media + "/a.mp4"));
    EXPECT_TRUE(fs::exists(DbFolder + "/ScannedFiles.db"));
    // The count line shows that the one file was added and that the catalogue was saved to
    // ScannedFiles.db.
    EXPECT_TRUE(Logged("Files in database: 1 (1 files added)"));

    // A comparison on the catalogue the scan just filled; on its own it raises only ScanDone.
    Engine.StartCompare(Db());
    Engine.WaitForRun();
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"ScanDone"}));
    EXPECT_TRUE(Logged("Scan done."));
    // The comparison's own lines go to the engine's log too.
    EXPECT_TRUE(Logged("Prepare list of items to compare..."));
    const auto lines = Lines();
    for (const char* prefix :
         {"Scanning for duplicates in ", "Matching settings: ", "Matching concurrency: "})
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
            // rfind from position 0 matches only at the start, so this is a starts-with test.
            return line.rfind(prefix, 0) == 0;
        })) << prefix;
}

TEST_F(ScanEngineRunTest, EventsAndLinesOfEachWayARunEnds) {
    const std::string catalogue = DbFolder + "/ScannedFiles.db";
    struct Case {
        const char* Name;
        std::function<void()> Arrange;
        std::vector<std::string> Events;
        bool Saved;                        // the final catalogue save happened
        std::vector<std::string> Present;  // lines of the engine's log
        std::vector<std::string> Absent;
        std::string ErrorEnding;  // of the "Scan aborted because ..." line; empty: none
    };
    // Each case names the full ordered event list. "+scanning" marks events raised while the run
    // was live. Saved tells whether ScannedFiles.db exists afterwards, which StartAfresh makes
    // meaningful by deleting it. In the preparation case the first ScanAborted carries no
    // "+scanning", because Stop raises it before the run is live.
    const Case cases[] = {
        // The comparison follows on the scan's run, which is still live
        // when BuildingHashesDone is raised.
        {"normal",
         [] {},
         {"FilesEnumerated+scanning", "BuildingHashesDone+scanning", "ScanDone"},
         true,
         {"Files in database: 1 (1 files added)", "Scan for duplicates...", "Scan done."},
         {"Scan aborted.", "Scan stopped by user"},
         ""},
        // A handler's error is logged and ends nothing.
        {"throwing handler",
         [&] {
             // Appended to Subscriptions so that the next case's SubscribeAll removes this handler
             // too.
             Subscriptions.emplace_back(&Engine.FilesEnumerated,
                                        Engine.FilesEnumerated.Subscribe([](ScanEngine&) {
                                            throw std::runtime_error("handler broke");
                                        }));
         },
         {"FilesEnumerated+scanning", "BuildingHashesDone+scanning", "ScanDone"},
         true,
         {"[WARNING] An event handler failed: runtime_error: handler broke", "Scan done."},
         {"Scan aborted."},
         ""},
        // The stop reaches the run although it is not live yet: the walk
        // stops at once, the catalogue is still saved, nothing is compared.
        {"stopped during the preparation",
         [&] { ScanEngineTestAccess(Engine).PreparationHook() = [&] { Engine.Stop(); }; },
         {"ScanAborted", "FilesEnumerated+scanning", "BuildingHashesDone", "ScanAborted"},
         true,
         {"Scan stopped by user", "Scan aborted."},
         {"Files in database: 1 (1 files added)", "Scan for duplicates..."},
         ""},
        // The walk ends early: the file is not listed, the catalogue is still
        // saved and nothing is compared.
        {"stopped during the walk",
         [&] {
             // Stops on the first path the walk reports, so the file is never listed.
             ScanEngineTestAccess(Engine).WalkHook() = [&](const std::string&) { Engine.Stop(); };
         },
         {"ScanAborted+scanning", "FilesEnumerated+scanning", "BuildingHashesDone", "ScanAborted"},
         true,
         {"Building file list...", "Scan stopped by user", "Scan aborted."},
         {"Files in database: 1 (1 files added)", "Scan for duplicates..."},
         ""},
        {"stopped during the analysis",
         [&] {
             // The stop comes from another thread and is joined before the check, so the token
             // handed to the analysis must already show the request.
             ScanEngineTestAccess(Engine).AnalysisOverride() = [&](std::stop_token token) {
                 std::thread([&] { Engine.Stop(); }).join();
                 EXPECT_TRUE(token.stop_requested());
             };
         },
         {"FilesEnumerated+scanning", "ScanAborted+scanning", "BuildingHashesDone", "ScanAborted"},
         true,
         {"Files in database: 1 (1 files added)", "Scan stopped by user", "Scan aborted."},
         {"Scan for duplicates..."},
         ""},
        {"failed analysis",
         [&] {
             // A throw from the analysis gives a single ScanAborted, no save and an "[ERROR] Scan
             // aborted because ..." line ending in the message.
             ScanEngineTestAccess(Engine).AnalysisOverride() = [](std::stop_token) {
                 throw std::runtime_error("disk on fire");
             };
         },
         {"FilesEnumerated+scanning", "ScanAborted"},
         false,
         {"Files in database: 1 (1 files added)"},
         {"Scan aborted.", "Scan for duplicates..."},
         "disk on fire"},
        {"failed preparation",
         [] { detail::SetToolPathOverride(FFToolsUtils::FFTool::FFprobe, std::string()); },
         {"ScanAborted"},
         false,
         {},
         {"Building file list...", "Scan aborted."},
         "Cannot find FFprobe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        StartAfresh();
        // Hooks set by the previous case are cleared so that each case sees only its own Arrange.
        ScanEngineTestAccess(Engine).AnalysisOverride() = nullptr;
        ScanEngineTestAccess(Engine).PreparationHook() = nullptr;
        ScanEngineTestAccess(Engine).WalkHook() = nullptr;
        // Subscribing afresh also drops any handler the previous case added.
        SubscribeAll();
        c.Arrange();
        Engine.StartSearch(Db(), /*compareAfter=*/true);
        Engine.WaitForRun();
        // nullopt removes the FFprobe override, so the empty path set by "failed preparation"
        // reaches no later case or test.
        detail::SetToolPathOverride(FFToolsUtils::FFTool::FFprobe, std::nullopt);

        EXPECT_EQ(TakeEvents(), c.Events);
        EXPECT_FALSE(Engine.IsScanning());
        EXPECT_EQ(fs::exists(catalogue), c.Saved);
        for (const auto& line : c.Present)
            EXPECT_TRUE(Logged(line)) << line;
        for (const auto& line : c.Absent)
            EXPECT_FALSE(Logged(line)) << line;
        const auto lines = Lines();
        const auto error = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.starts_with("[ERROR] Scan aborted because of an unexpected error: ");
        });
        // An empty ending demands that no error line was written at all.
        if (c.ErrorEnding.empty()) {
            EXPECT_EQ(error, lines.end());
        } else {
            ASSERT_NE(error, lines.end());
            EXPECT_TRUE(error->ends_with(c.ErrorEnding)) << *error;
        }
    }
}

// With a 5 minute interval, a checkpoint comes from either kind of progress call once 5 minutes
// have passed since the previous one. For example, t=4:59 gives none, t=5:00 gives the first,
// t=9:00 none, t=10:00 the second, and a one hour jump only one more. Intervals of 0 and -1 give
// none.
TEST_F(ScanEngineRunTest, CheckpointsFollowTheProgressReportsOnTheMonotonicClock) {
    using namespace std::chrono_literals;
    const std::string catalogue = DbFolder + "/ScannedFiles.db";
    const std::string line = "Database checkpoint (1 files saved to disk).";
    struct Step {
        Clock::Duration Advance;
        bool Increment;           // IncrementProgress, else ReportProgress
        std::size_t Checkpoints;  // lines so far
    };
    const struct {
        std::int32_t Minutes;
        std::vector<Step> Steps;
    } cases[] = {
        {5,
         {{0s, true, 0},
          {4min + 59s, false, 0},
          {1s, true, 1},
          {0s, false, 1},
          {4min, true, 1},
          {1min, false, 2},
          {1h, true, 3}}},
        {0, {{0s, true, 0}, {1h, true, 0}}},
        {-1, {{0s, true, 0}, {1h, false, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Minutes);
        StartAfresh();
        Engine.Settings.DatabaseCheckpointIntervalMinutes = c.Minutes;
        ScanEngineTestAccess(Engine).AnalysisOverride() = [&](std::stop_token) {
            // The progress steps need a total first; 100 is more than the steps ever reach.
            ScanEngineTestAccess(Engine).InitProgress(100, "");
            for (const Step& step : c.Steps) {
                // Time moves only here, as TheClock is manual.
                TheClock.Advance(step.Advance);
                if (step.Increment)
                    ScanEngineTestAccess(Engine).IncrementProgress("a.mp4");
                else
                    ScanEngineTestAccess(Engine).ReportProgress("a.mp4", "probing metadata", 0, 0,
                                                                false);
                const auto lines = Lines();
                EXPECT_EQ(static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line)),
                          step.Checkpoints);
                // The checkpoint itself saved the catalogue (nothing else has yet).
                EXPECT_EQ(fs::exists(catalogue), step.Checkpoints > 0);
            }
        };
        Engine.StartSearch(Db(), false);
        Engine.WaitForRun();
        // Checkpoints leave the run to end normally with its usual events.
        EXPECT_EQ(TakeEvents(),
                  (std::vector<std::string>{"FilesEnumerated+scanning", "BuildingHashesDone"}));
    }
}

TEST_F(ScanEngineRunTest, OldCatalogueSwitchesPerceptualHashingOff) {
    for (const std::int32_t version : {1, 2}) {
        SCOPED_TRACE(version);
        // An empty catalogue of the given version is saved, then memory is emptied, so the run
        // reads the version from disk.
        Store->Database = DatabaseWrapper();
        Store->Database.Version = version;
        DatabaseUtils::SaveDatabase(*Store);
        Store->Database = DatabaseWrapper();
        // Set again on each pass because a version 1 run switches them off.
        Engine.Settings.UsePHashing = true;
        Engine.Settings.CombineGrayscaleAndPHash = true;
        Engine.StartSearch(Db(), false);
        Engine.WaitForRun();
        // Both stay on only for a catalogue of version 2.
        EXPECT_EQ(Engine.Settings.UsePHashing, version >= 2);
        EXPECT_EQ(Engine.Settings.CombineGrayscaleAndPHash, version >= 2);
    }
}

TEST_F(ScanEngineRunTest, StopWithoutARunCancelsNothing) {
    // The token is taken before Stop, to show that a stop with no run cancels no earlier token.
    const std::stop_token before = Engine.Token();
    Engine.Stop();
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"ScanAborted"}));
    EXPECT_FALSE(before.stop_requested());
    // The event and the log line still appear though no run exists.
    EXPECT_TRUE(Logged("Scan stopped by user"));
}

// One engine, a scan of one catalogue, then a comparison of another: the
// comparison reads, compares and saves only the catalogue it is handed.
TEST_F(ScanEngineRunTest, AComparisonWorksOnTheCatalogueItIsHanded) {
    WriteMedia("a.mp4", 70'000, 'a');
    Engine.StartSearch(Db(), false);
    Engine.WaitForRun();
    ASSERT_TRUE(Store->Database.Entries.Contains(Media + "/a.mp4"));
    const std::string otherFolder = Folder / "other-db";
    fs::create_directories(otherFolder);
    {
        // Scoped so that the seeded catalogue is written before the comparison's own Catalogue
        // object reads the folder.
        Catalogue seeded{CatalogueFolder(otherFolder)};
        auto entry = std::make_shared<FileEntry>();
        entry->_Path = "/elsewhere/b.mp4";
        entry->Folder = "/elsewhere";
        seeded.Database.Entries.Add(entry);
        DatabaseUtils::SaveDatabase(seeded);
    }
    // Drops the scan's events so that only the comparison's are checked.
    TakeEvents();

    const auto other = std::make_shared<Catalogue>(CatalogueFolder(otherFolder));
    Engine.StartCompare(other);
    Engine.WaitForRun();
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"ScanDone"}));
    EXPECT_TRUE(other->Database.Entries.Contains("/elsewhere/b.mp4"));
    EXPECT_FALSE(other->Database.Entries.Contains(Media + "/a.mp4"));
    // Read back from disk to show that the comparison saved only its own catalogue.
    const DatabaseWrapper stored = test::StoredCatalogue(otherFolder).Read();
    EXPECT_TRUE(stored.Entries.Contains("/elsewhere/b.mp4"));
    EXPECT_FALSE(stored.Entries.Contains(Media + "/a.mp4"));
    // The scanned catalogue stays as the scan left it, in its own folder.
    EXPECT_TRUE(Store->Database.Entries.Contains(Media + "/a.mp4"));
    EXPECT_TRUE(test::StoredCatalogue(DbFolder).Entry(Media + "/a.mp4"));
}

TEST_F(ScanEngineRunTest, ChangedSampleCountFailsTheComparison) {
    Engine.StartSearch(Db(), false);
    Engine.WaitForRun();
    TakeEvents();
    // The scan recorded 4 samples per file; asking for 5 on the comparison makes it fail with the
    // error line below.
    Engine.Settings.ThumbnailCount = 5;
    Engine.StartCompare(Db());
    Engine.WaitForRun();
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"ScanAborted"}));
    const auto lines = Lines();
    EXPECT_NE(
        std::find_if(lines.begin(), lines.end(),
                     [](const std::string& line) {
                         return line.starts_with(
                                    "[ERROR] Scan aborted because of an unexpected error: ") &&
                                line.ends_with(
                                    "Number of thumbnails can't be changed between quick "
                                    "rescans! Rescan has been aborted.");
                     }),
        lines.end());
    // A failed comparison still leaves the engine idle.
    EXPECT_FALSE(Engine.IsScanning());
}

TEST_F(ScanEngineRunTest, MovedFileKeepsItsAnalysisAndTouchedFileItsEntry) {
    const std::string original = WriteMedia("old.mp4", 70'000, 'm');
    const std::string kept = WriteMedia("kept.mp4", 70'000, 'k');
    const std::string changed = WriteMedia("changed.mp4", 70'000, 'c');
    Engine.StartSearch(Db(), false);
    Engine.WaitForRun();
    auto& entries = Store->Database.Entries;
    ASSERT_EQ(entries.size(), 3u);
    for (const auto& entry : entries) {
        // Each entry gets an OsHash and a present mediaInfo, so the checks after the rescan show
        // which entries kept their analysis.
        entry->OsHash = OsHashUtils::TryCompute(entry->Path());
        entry->mediaInfo = MediaInfo();
    }
    // Saved so that the second run loads the hashes from disk.
    DatabaseUtils::SaveDatabase(*Store);

    const std::string moved = Media + "/new name.mp4";
    // The moved file has no entry at its new path and can be matched only through its stored
    // OsHash.
    fs::rename(original, moved);
    // Only the time changes, so kept.mp4 keeps its analysis.
    fs::last_write_time(kept, fs::last_write_time(kept) + std::chrono::hours(1));
    // New content with the same size, plus a later time below, so changed.mp4 loses its analysis.
    WriteMedia("changed.mp4", 70'000, 'd');
    fs::last_write_time(changed, fs::last_write_time(changed) + std::chrono::hours(1));
    Engine.StartSearch(Db(), false);
    Engine.WaitForRun();

    ASSERT_TRUE(entries.Find(moved));
    EXPECT_TRUE(entries.Find(moved)->mediaInfo.has_value());
    EXPECT_TRUE(entries.Find(kept)->mediaInfo.has_value());
    EXPECT_FALSE(entries.Find(changed)->mediaInfo.has_value());
    EXPECT_FALSE(entries.Contains(original));  // the old path went with the move
    EXPECT_TRUE(
        Logged("Moved file relinked (analysis reused): '" + original + "' -> '" + moved + "'"));
    EXPECT_TRUE(Logged(
        "Detected 1 moved/renamed file(s) \xE2\x80\x94 reused existing analysis (no re-decode)"));
}

TEST_F(ScanEngineRunTest, MissingIncludeFolderIsSkippedWithAWarning) {
    const std::string missing = Folder / "nowhere";
    Engine.Settings.IncludeList().Add(missing);
    WriteMedia("a.mp4", 10, 'a');
    Engine.StartSearch(Db(), false);
    Engine.WaitForRun();
    // The message names the missing folder, and the scan goes on with the other folder.
    EXPECT_TRUE(Logged("[WARNING] Search directory not found or inaccessible, skipping: '" +
                       missing +
                       "'. If this is a network drive, make sure it is connected (or use the "
                       "\\\\server\\share UNC path instead of a drive letter)."));
    // The 10-byte file is still listed, since the missing folder ends nothing.
    EXPECT_EQ(Store->Database.Entries.size(), 1u);
}

// A file new to the catalogue left in progress when the process died: after
// a crash it is flagged once the walk has added it; after a kill it is a
// suspect, tried again on its own and taken off the list.
TEST_F(ScanEngineRunTest, FileThatCrashedWhileNewIsQuarantinedAfterTheWalk) {
    // The kill pass runs first and the crash pass second, on the same media folder.
    for (const bool stamped : {false, true}) {
        SCOPED_TRACE(stamped ? "crash" : "kill");
        Store->Database = DatabaseWrapper();
        const std::string path = WriteMedia("crasher.mp4", 70'000, 'x');
        // An in-flight record naming the file at the sampling stage. Only the crash pass appends
        // the CrashStamp marker.
        std::ofstream(DbFolder + "/scan-inflight-424242.txt", std::ios::binary)
            << "sampling|" << path << (stamped ? std::string(CrashStamp::kHere) : "");
        Engine.StartSearch(Db(), false);
        Engine.WaitForRun();
        const auto entry = Store->Database.Entries.Find(path);
        ASSERT_TRUE(entry);
        // Only a stamped record flags the entry; an unstamped one leaves it unflagged after its
        // retry.
        EXPECT_EQ(entry->HasThubmanilError(), stamped);
        // The list of suspects is gone once the retried file is done.
        EXPECT_FALSE(fs::exists(DbFolder + "/scan-suspects.txt"));
        Store->Database = DatabaseWrapper();
        // Reloaded from disk to show that the flag, or its absence, was saved.
        ASSERT_TRUE(DatabaseUtils::LoadDatabase(*Store));
        EXPECT_EQ(Store->Database.Entries.Find(path)->HasThubmanilError(), stamped);
        // The saved catalogue is deleted so that the next pass starts without this entry on disk.
        fs::remove(DbFolder + "/ScannedFiles.db");
    }
}

}  // namespace
}  // namespace qen
