/*
 * Tests the scan command's helpers, each of which turns engine data or a settings file into
 * console lines or a refusal. These helpers are the progress line and the download of AI
 * components through an `AiInstaller`. They also cover the summaries of failed, skipped and
 * quarantined files, and the loading of settings with its warnings. A further test checks that the
 * run entry points start nothing once a stop is requested. Standard error is captured per case
 * through `StderrCapture`, so each expected text is everything the call printed.
 */
#include "cli/commands/ScanRunner.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "core/common/OperationCanceled.h"
#include "core/engine/run/ScanEngine.h"
#include "support/ScratchFolder.h"
#include "support/StderrCapture.h"

namespace qen {
namespace {

// Builds a progress snapshot from plain values; the stage and its counts default to empty and
// zero, which is what the cases without a stage use.
ScanProgressSnapshot Snapshot(std::int32_t position, std::int32_t max, TimeSpan remaining,
                              std::string file, std::string stage = "",
                              std::int32_t stageCurrent = 0, std::int32_t stageMax = 0) {
    ScanProgressSnapshot s;
    s.CurrentPosition = position;
    s.MaxPosition = max;
    s.Remaining = remaining;
    s.CurrentFile = std::move(file);
    s.CurrentStage = std::move(stage);
    s.StageCurrent = stageCurrent;
    s.StageMax = stageMax;
    return s;
}

// Converts to seconds as ((days × 24 + hours) × 60 + minutes) × 60 + seconds, then to ticks; for
// example Hms(1, 0, 0, 5) is 86,405 s.
TimeSpan Hms(std::int64_t days, std::int64_t hours, std::int64_t minutes, std::int64_t seconds) {
    return TimeSpan(((days * 24 + hours) * 60 + minutes) * 60 * TimeSpan::kTicksPerSecond +
                    seconds * TimeSpan::kTicksPerSecond);
}

std::string Repeat(const std::string& unit, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i)
        text += unit;
    return text;
}

// sixty is 60 characters and ends in "b", so a cut of the 61-character longAscii can be checked to
// keep the end of the name, not the start.
TEST(ScanRunnerTest, ProgressLine) {
    const std::string sixty = Repeat("a", 59) + "b";
    const std::string longAscii = "X" + sixty;                         // 61 characters
    const std::string longWide = "\xC3\xA9" + Repeat("\xC3\xA9", 60);  // 61 two-byte characters
    const struct {
        ScanProgressSnapshot Snapshot;
        std::string Expected;
    } cases[] = {
        {Snapshot(0, 0, TimeSpan(), ""), "\r[  0%] 0/0  ETA ...      "},
        {Snapshot(420, 1000, Hms(0, 0, 3, 7), "D:\\Videos\\clip.mp4", "Hashing", 3, 10),
         "\r[ 42%] 420/1000  ETA 3m07s  D:\\\\Videos\\\\clip.mp4  (Hashing 3/10)    "},
        // Minutes in total, never the minutes within the hour or the day.
        {Snapshot(1, 3, Hms(0, 1, 2, 5), "f"), "\r[ 33%] 1/3  ETA 62m05s  f    "},
        {Snapshot(1, 3, Hms(1, 0, 0, 5), "f"), "\r[ 33%] 1/3  ETA 1440m05s  f    "},
        {Snapshot(1, 3, TimeSpan(-Hms(0, 0, 2, 5).Ticks), "f"), "\r[ 33%] 1/3  ETA 2m05s  f    "},
        // Integers are plain digits, never grouped.
        {Snapshot(1234567, 1234567, Hms(0, 0, 0, 1), "f"),
         "\r[100%] 1234567/1234567  ETA 0m01s  f    "},
        {Snapshot(5, 10, TimeSpan(), "f", "Hashing"), "\r[ 50%] 5/10  ETA ...  f  (Hashing)    "},
        {Snapshot(5, 10, TimeSpan(), sixty), "\r[ 50%] 5/10  ETA ...  " + sixty + "    "},
        {Snapshot(5, 10, TimeSpan(), longAscii),
         "\r[ 50%] 5/10  ETA ...  ..." + sixty.substr(3) + "    "},
        // Characters, not bytes, are counted and no sequence is cut.
        {Snapshot(5, 10, TimeSpan(), longWide),
         "\r[ 50%] 5/10  ETA ...  ..." + Repeat("\xC3\xA9", 57) + "    "},
        {Snapshot(5, 10, TimeSpan(), Repeat("\xC3\xA9", 60)),
         "\r[ 50%] 5/10  ETA ...  " + Repeat("\xC3\xA9", 60) + "    "},
        // A name cannot clear the screen nor start a line of its own; a long
        // one is cut before it is escaped, so no escape is cut in two.
        {Snapshot(1, 2, TimeSpan(), "/v/\x1b[2Jx\ny\r\t\x7f.mp4"),
         "\r[ 50%] 1/2  ETA ...  /v/\\x1b[2Jx\\ny\\r\\t\\x7f.mp4    "},
        {Snapshot(1, 2, TimeSpan(), "\n" + Repeat("a", 58) + "\x1b" + "z"),
         "\r[ 50%] 1/2  ETA ...  ..." + Repeat("a", 55) + "\\x1bz    "},
    };
    // Each case traces one rule of the line. The percentage is position over max, rounded down and
    // padded to three places (1/3 gives 33, and 0/0 gives 0). A zero remaining time prints "ETA
    // ...", and a negative one prints its size. Backslashes are doubled. Stage counts appear only
    // when the stage's max is above zero. A name of more than 60 characters becomes "..." followed
    // by its last 57 characters. In the last case, the cut of the 61 characters is made first and
    // the escape of the kept ESC only afterwards.
    for (const auto& c : cases)
        EXPECT_EQ(ScanRunner::ProgressLine(c.Snapshot), c.Expected) << c.Expected;
}

// An installer whose readiness and failure the tests set directly; `Downloads` counts the calls to
// `Download`, so a test can prove no download was started.
class FakeInstaller : public AiInstaller {
public:
    bool Ready = false;
    bool Fail = false;
    int Downloads = 0;
    bool IsReady() const override { return Ready; }
    std::string AiFolder() const override { return "/state/ai"; }
    void Download(const Reporter& report, std::stop_token) override {
        // The progress reports are all sent before the failure is thrown, so a failing download
        // still prints its progress lines.
        ++Downloads;
        // 12 MiB of one download in 512 KiB pieces, and a second download
        // without a known length.
        for (std::int64_t done = 0; done <= 12 * 1024 * 1024; done += 512 * 1024)
            report({"AI model", done, 100 * 1024 * 1024});
        // A report with no total, so the printed line must carry no "/ total" part.
        report({"ONNX Runtime 1.23.2", 3 * 1024 * 1024, std::nullopt});
        if (Fail)
            throw std::runtime_error("network down");
    }
};

// Of the 25 reports for the first download, only those reaching 0, 5 and 10 MB print a line; 12
// MiB does not reach the next step of 15. The lines appear in the order of the reports, and the
// ready line comes last.
TEST(ScanRunnerTest, AiDownloadPrintsOneLinePerFiveMegabytes) {
    Settings settings;
    settings.UseAiMatching = true;
    FakeInstaller installer;
    test::StderrCapture capture;
    ScanRunner::EnsureAiComponentsAsync(settings, {}, installer);
    EXPECT_EQ(capture.Text(),
              "[scan] Downloading AI components (ONNX Runtime 1.23.2 + model, ~100 MB) to "
              "'/state/ai'...\n"
              "[scan]   AI model: 0 MB / 100 MB\n"
              "[scan]   AI model: 5 MB / 100 MB\n"
              "[scan]   AI model: 10 MB / 100 MB\n"
              "[scan]   ONNX Runtime 1.23.2: 3 MB\n"
              "[scan] AI components ready.\n");
}

// First with no AI option set, then with partial AI detection on but the installer ready; neither
// call may print or download.
TEST(ScanRunnerTest, AiDownloadOnlyWhenNeededAndFailuresPassOn) {
    FakeInstaller installer;
    Settings settings;  // no AI option
    {
        test::StderrCapture capture;
        ScanRunner::EnsureAiComponentsAsync(settings, {}, installer);
        settings.EnableAiPartialDetection = true;
        installer.Ready = true;
        ScanRunner::EnsureAiComponentsAsync(settings, {}, installer);
        EXPECT_EQ(capture.Text(), "");
    }
    EXPECT_EQ(installer.Downloads, 0);
    installer.Ready = false;
    installer.Fail = true;
    test::StderrCapture capture;
    // The installer's error passes on unchanged, and the final "ready" line is not printed.
    EXPECT_THROW(ScanRunner::EnsureAiComponentsAsync(settings, {}, installer), std::runtime_error);
    EXPECT_EQ(capture.Text().find("ready"), std::string::npos);
}

// An empty scratch catalogue is enough, because a stop that is already requested must end each
// call before any scan work starts.
TEST(ScanRunnerTest, AStoppedTokenStartsNoRun) {
    test::ScratchFolder scratch;
    const auto folder = std::make_shared<Catalogue>(CatalogueFolder(scratch.Path()));
    ScanEngine engine;
    int aborted = 0;
    engine.ScanAborted.Subscribe([&](ScanEngine&) { ++aborted; });
    std::stop_source source;
    source.request_stop();
    // Each entry point throws `OperationCanceled`, and none of them raises `ScanAborted` or leaves
    // the engine scanning.
    EXPECT_THROW(ScanRunner::RunSearchAsync(engine, folder, source.get_token()), OperationCanceled);
    EXPECT_THROW(ScanRunner::RunCompareAsync(engine, folder, source.get_token()),
                 OperationCanceled);
    EXPECT_THROW(ScanRunner::RunScanAndCompareAsync(engine, folder, source.get_token()),
                 OperationCanceled);
    EXPECT_EQ(aborted, 0);
    EXPECT_FALSE(engine.IsScanning());
}

// Fills only the counts and example lists that `IssueSummary` reads.
TEST(ScanRunnerTest, IssueSummary) {
    const auto issues = [](std::int64_t failed, std::vector<std::string> failedPaths,
                           std::int64_t notUtf8, std::vector<std::string> notUtf8Paths) {
        ScanEngine::ScanIssues i;
        i.FailedCount = failed;
        i.FailedExamples = std::move(failedPaths);
        i.NotUtf8Count = notUtf8;
        i.NotUtf8Examples = std::move(notUtf8Paths);
        return i;
    };
    const struct {
        const char* Name;
        ScanEngine::ScanIssues Issues;
        std::vector<std::string> Lines;
    } cases[] = {
        {"nothing to tell", issues(0, {}, 0, {}), {}},
        {"one failure",
         issues(1, {"/v/a.mp4"}, 0, {}),
         {"[scan] 1 file(s) could not be analysed: '/v/a.mp4'. The reasons are in the log: "
          "/q/log.txt"}},
        {"more failures than examples",
         issues(1234, {"/v/a.mp4", "/v/b.mp4", "/v/c.mp4"}, 0, {}),
         {"[scan] 1,234 file(s) could not be analysed: '/v/a.mp4', '/v/b.mp4', '/v/c.mp4' and "
          "1,231 more. The "
          "reasons are in the log: /q/log.txt"}},
        {"paths that are not UTF-8 are shown readable",
         issues(0, {}, 2, {"/v/\xFF.mp4"}),
         {"[scan] 2 file(s) were left out because their paths are not valid UTF-8 (no tool can "
          "open them and "
          "the catalogue cannot store them): '/v/\xEF\xBF\xBD.mp4' and 1 more."}},
        {"both",
         issues(1, {"/v/a.mp4"}, 1, {"/v/\xFF.mp4"}),
         {"[scan] 1 file(s) could not be analysed: '/v/a.mp4'. The reasons are in the log: "
          "/q/log.txt",
          "[scan] 1 file(s) were left out because their paths are not valid UTF-8 (no tool can "
          "open them and "
          "the catalogue cannot store them): '/v/\xEF\xBF\xBD.mp4'."}},
    };
    // At most three examples are shown, followed by "and N more", where N is the count minus the
    // examples shown (1,234 − 3 gives 1,231). Counts are grouped with commas. The failure line
    // comes before the not-UTF-8 line and is the only one that names the log. An invalid byte in a
    // path example is replaced, so the line stays valid text. With no issues, no line is produced.
    for (const auto& c : cases)
        EXPECT_EQ(ScanRunner::IssueSummary(c.Issues, "/q/log.txt"), c.Lines) << c.Name;
}

TEST(ScanRunnerTest, CrashQuarantineLines) {
    const std::string retry =
        ". They are skipped from now on; set AlwaysRetryFailedSampling to true in the settings "
        "file to try them again.";
    // The remedy sentence is the same on each quarantine line, so it is built once and appended to
    // each expected text.
    EXPECT_EQ(ScanRunner::QuarantineLine({"/v/a.mp4"}),
              "[scan] 1 file(s) quarantined after crashing the scan: '/v/a.mp4'" + retry);
    // Four paths give three examples and "and 1 more".
    EXPECT_EQ(ScanRunner::QuarantineLine({"/v/a.mp4", "/v/b.mp4", "/v/c.mp4", "/v/d.mp4"}),
              "[scan] 4 file(s) quarantined after crashing the scan: '/v/a.mp4', '/v/b.mp4', "
              "'/v/c.mp4' and 1 more" +
                  retry);
    EXPECT_EQ(ScanRunner::UncleanEndsQuarantineLine({"/v/a.mp4"}),
              "[scan] 1 file(s) quarantined after each ended 3 scans in a row without a crash "
              "report (killed, perhaps for lack of memory) while the only file in progress: "
              "'/v/a.mp4'" +
                  retry);
    // The count is grouped with a comma, as in the issue summary.
    EXPECT_EQ(ScanRunner::CrashRetryLine(1234),
              "[scan] 1,234 file(s) in progress when an earlier scan ended without finishing are "
              "tried again, one at a time, after the other files.");
}

TEST(ScanRunnerTest, LoadOrCreateSettings) {
    test::ScratchFolder folder;
    const std::string good =
        folder.Write("good.json", "\xEF\xBB\xBF{\"threshhold\": 8, \"Percent\": 90}");
    // A file holding only JSON null yields the defaults with no warning.
    const std::string null = folder.Write("null.json", " null ");
    // Each unknown key gives its own warning, and the ESC in the third key is written as \x1b. The
    // known key Percent still takes effect.
    const std::string unknown =
        folder.Write("unknown.json", "{\"Percent\": 90, \"Precent\": 80, \"Tr\\u001bsh\": 1}");
    // Values a settings file has always been allowed to hold: a degree of
    // parallelism of 0 or less (one worker per processor), and values out
    // of their range that this run does not read.
    const std::string unread =
        folder.Write("unread.json",
                     "{\"MaxDegreeOfParallelism\": -1, \"Threshhold\": 20, \"AiPercent\": 40, "
                     "\"PHashRequiredMatchingSampleRatio\": 0, \"PartialClipMinRatio\": 5, "
                     "\"PartialClipSimilarityThreshold\": 2, \"PartialClipVisualThreshold\": 3, "
                     "\"AiPartialHitPercent\": 10}");
    // Each warning about a value the run does not read starts with this prefix.
    const std::string unreadWarning = "Warning: the settings file '" + unread + "' sets ";
    // A key of a megabyte is named by its start (never half a character)
    // and its length.
    const std::string longKey = std::string(63, 'a') + "\xC3\xA9" + std::string(1 << 20, 'k');
    const std::string huge = folder.Write("huge.json", "{\"" + longKey + "\": 1}");
    const struct {
        std::optional<std::string> File;
        int Threshhold;
        float Percent;
        // The first case's nullopt means that no settings file was given, and defaults come back
        // silently.
        std::string Warning;  // what standard error must be; empty: nothing at all
    } cases[] = {
        {std::nullopt, 5, 96.0f, ""},
        {folder / "missing.json", 5, 96.0f,
         "Warning: Settings file '" + (folder / "missing.json") +
             "' not found; using the defaults.\n"},
        {null, 5, 96.0f, ""},
        {good, 8, 90.0f, ""},
        // A misspelt key would otherwise leave its setting at the default
        // without a word.
        {unknown, 5, 90.0f,
         "Warning: the settings file '" + unknown +
             "' has the key 'Precent', which names no setting; it is ignored.\n"
             "Warning: the settings file '" +
             unknown + "' has the key 'Tr\\x1bsh', which names no setting; it is ignored.\n"},
        {unread, 20, 96.0f,
         unreadWarning +
             "Threshhold to 20, which is not a valid hash difference threshold (use a whole "
             "number from 0 to 10, e.g. 5); no comparison reads it.\n" +
             unreadWarning +
             "PHashRequiredMatchingSampleRatio to 0, which is not a valid sample ratio (use a "
             "number from 0.01 to 1.0, e.g. 0.6); it is read only with pHash matching "
             "(UsePHashing) on.\n" +
             unreadWarning +
             "PartialClipMinRatio to 5, which is not a valid duration ratio (use a number from "
             "0.0 to 1.0, e.g. 0.1); it is read only with partial clip detection "
             "(EnablePartialClipDetection or EnableAiPartialDetection) on.\n" +
             unreadWarning +
             "PartialClipSimilarityThreshold to 2, which is not a valid similarity threshold "
             "(use a number from 0.0 to 1.0, e.g. 0.8); it is read only with partial clip "
             "detection (EnablePartialClipDetection) on.\n" +
             unreadWarning +
             "PartialClipVisualThreshold to 3, which is not a valid similarity threshold (use a "
             "number from 0.0 to 1.0, e.g. 0.85); it is read only with partial clip detection "
             "and its visual check (EnablePartialClipDetection, PartialClipRequireVisualMatch) "
             "on.\n" +
             unreadWarning +
             "AiPercent to 40, which is not a valid AI similarity percentage (use a number from "
             "50 to 100, e.g. 94); it is read only with AI matching (UseAiMatching) on.\n" +
             unreadWarning +
             "AiPartialHitPercent to 10, which is not a valid hit percentage (use a number from "
             "70 to 99, e.g. 89); it is read only with AI partial detection "
             "(EnableAiPartialDetection) on.\n"},
        {huge, 5, 96.0f,
         "Warning: the settings file '" + huge + "' has the key '" + std::string(63, 'a') +
             "...' (1048641 bytes), which names no setting; it is ignored.\n"},
    };
    // A fresh capture per case keeps each expected warning text to that one call.
    for (const auto& c : cases) {
        test::StderrCapture capture;
        // In the unread case, the out-of-range Threshhold of 20 is still loaded. Its warnings
        // follow a fixed order of settings, not the order of keys in the file.
        const Settings settings = ScanRunner::LoadOrCreateSettings(c.File);
        const std::string label = c.File.value_or("(none)");
        EXPECT_EQ(settings.Threshhold, c.Threshhold) << label;
        EXPECT_EQ(settings.Percent, c.Percent) << label;
        EXPECT_EQ(capture.Text(), c.Warning) << label;
    }
    test::StderrCapture capture;
    // A parallelism of −1 is kept as written and gives no warning of its own beyond those checked
    // above.
    EXPECT_EQ(ScanRunner::LoadOrCreateSettings(unread).MaxDegreeOfParallelism, -1);
}

// A settings file that is there decides what is compared and deleted and
// what the tools are given: when it cannot be used, the command ends
// instead of running with the defaults.
TEST(ScanRunnerTest, SettingsFileThatCannotBeUsedIsRefused) {
    // Each file here must be refused with `SettingsFileRefused` rather than being loaded with
    // defaults.
    test::ScratchFolder folder;
    const std::string comma = folder.Write("comma.json", "{\"Percent\": 99.5,}");
    const std::string brace = folder.Write("brace.json", "{");
    const std::string fifo = folder / "fifo.json";
    // A named pipe is a path that exists but is not a regular file.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string shared = folder.Write("shared.json", "{\"CustomFFArguments\": \"-y\"}");
    // Mode 0666 lets other users write the file, which is enough for a refusal.
    ASSERT_EQ(::chmod(shared.c_str(), 0666), 0);
    // Another user's file, even one only its owner may write.
    const std::string foreign = folder.Write("foreign.json", "{\"CustomFFArguments\": \"-y\"}");
    // Only root can hand a file to another user ID. Without root, the foreign case repeats the
    // shared case, so the table keeps a fixed size.
    const bool asRoot = ::geteuid() == 0;
    if (asRoot) {
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    }
    const std::string range =
        folder.Write("range.json", "{\"Percent\": 120, \"AiPercent\": 10, \"Threshhold\": 50}");
    // Values out of range that the run reads, also once an option has
    // switched on what reads them.
    const std::string used =
        folder.Write("used.json",
                     "{\"UsePHashing\": true, \"PHashRequiredMatchingSampleRatio\": 0, "
                     "\"AiPercent\": 40}");
    const std::string load = "Error: could not load settings file '";
    const struct {
        std::string File;
        std::string Message;  // what() starts with it
    } cases[] = {
        {comma, load + comma + "': "},
        {brace, load + brace + "': "},
        {fifo, load + fifo + "': The file is not a regular file"},
        {"/dev/zero", load + "/dev/zero': The file is not a regular file"},
        {folder.Path(), load + folder.Path() + "': it is a folder, not a settings file."},
        {shared, "Error: the settings file '" + shared + "' can be changed by other users"},
        {asRoot ? foreign : shared, "Error: the settings file '" + (asRoot ? foreign : shared) +
                                        "' can be changed by other users"},
        // Only what the run reads is refused; the rest is not even warned
        // of when the file is refused anyway.
        {range, "Error: the settings file '" + range +
                    "' sets Percent to 120, which is not a valid percentage (use a number from 0 "
                    "to 100, e.g. 96)."},
        // Every value out of range that the run reads is named, each on its
        // own line.
        {used, "Error: the settings file '" + used +
                   "' sets PHashRequiredMatchingSampleRatio to 0, which is not a valid sample "
                   "ratio (use a number from 0.01 to 1.0, e.g. 0.6).\nError: the settings file '" +
                   used +
                   "' sets AiPercent to 40, which is not a valid AI similarity percentage (use "
                   "a number from 50 to 100, e.g. 94)."},
    };
    // The options of the run, as the command line lays them over the file.
    const auto aiOn = [](Settings& settings) { settings.UseAiMatching = true; };
    // The check is only that the message starts with the expected text, and that something longer
    // than the quoted path follows it, so the loader's reason text itself is not pinned.
    for (const auto& c : cases) {
        test::StderrCapture capture;
        try {
            // aiOn switches AI matching on over the file, so an out-of-range AiPercent becomes a
            // value the run reads and must be refused.
            ScanRunner::LoadOrCreateSettings(c.File, aiOn);
            ADD_FAILURE() << c.File << " was used";
        } catch (const SettingsFileRefused& refused) {
            const std::string message = refused.what();
            EXPECT_EQ(message.rfind(c.Message, 0), 0u) << message;
            EXPECT_GT(message.size(), load.size() + c.File.size() + 3) << "the reason follows";
        }
        // A refusal prints nothing to standard error; everything it has to say is carried in the
        // exception's message.
        EXPECT_EQ(capture.Text(), "") << c.File;
    }
}

}  // namespace
}  // namespace qen
