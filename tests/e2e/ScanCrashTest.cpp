// A process that dies inside a risky phase. Killed: the built qen-cli scans
// a real video while a stand-in ffmpeg (found first, in the program's own
// "bin" folder) holds it in the sampling phase, and the test kills the
// program with SIGKILL; a file in progress at a kill is only a suspect,
// tried again on its own after the other files, and quarantined only when
// that try has ended three scans in a row. Crashed: a preload makes the
// in-process decoding of one file fault; that file is quarantined at once
// and named on the terminal. A second scan of the same catalogue folder at
// the same time is refused.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/catalogue/DatabaseUtils.h"
#include "e2e/CliSandbox.h"
#include "media/MediaTestSupport.h"
#include "support/StoredCatalogue.h"
#include "support/TestPaths.h"

namespace qen {
namespace {

namespace fs = std::filesystem;

std::string SourceVideo() {
    return test::MakeMedia("crash-clip.mp4", {"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=2",
                                              "-c:v", "libx264", "-pix_fmt", "yuv420p"});
}

// A tool that tells the test which process ran it (one file per run,
// "started.<its pid>", holding the program's pid and then the run's
// arguments), then waits until the test lets it go and fails.
void InstallHangingTool(const fs::path& program, const std::string& name, const fs::path& control) {
    const std::string started = (control / "started.").string();
    const std::string release = (control / "release").string();
    test::WriteScript((program / "bin" / name).string(),
                      "printf '%s\\n%s\\n' $PPID \"$*\" > '" + started + "'$$.tmp && mv '" +
                          started + "'$$.tmp '" + started +
                          "'$$\n"
                          "exec >/dev/null 2>&1 </dev/null\n"
                          "i=0\n"
                          "while [ ! -e '" +
                          release +
                          "' ] && [ $i -lt 5600 ]; do sleep 0.05; i=$((i+1)); done\n"
                          "exit 1");
}

void InstallHangingFfmpeg(const fs::path& program, const fs::path& control) {
    InstallHangingTool(program, "ffmpeg", control);
}

// An ffprobe that answers at once with the real report of `video`, so a
// busy machine cannot time the probe out before the phase under test.
void InstallCannedFfprobe(const fs::path& program, const std::string& video,
                          const fs::path& control) {
    const fs::path report = control / "probe-report.json";
    const std::string capture =
        "ffprobe -hide_banner -loglevel quiet -print_format json -sexagesimal -show_format "
        "-show_streams '" +
        video + "' > '" + report.string() + "' < /dev/null";
    ASSERT_EQ(std::system(capture.c_str()), 0);
    test::WriteScript((program / "bin/ffprobe").string(), "cat '" + report.string() + "'");
}

// A tool that fails and notes that it ran.
void InstallFailingTool(const fs::path& program, const std::string& name, const fs::path& runs) {
    test::WriteScript((program / "bin" / name).string(),
                      "echo " + name + " >> '" + runs.string() + "'; exit 1");
}

// The runs of the hanging ffmpeg under way (their started files).
std::vector<fs::path> StartedRuns(const fs::path& control) {
    std::vector<fs::path> runs;
    for (const auto& item : fs::directory_iterator(control)) {
        const std::string name = item.path().filename().string();
        if (name.starts_with("started.") && !name.ends_with(".tmp"))
            runs.push_back(item.path());
    }
    return runs;
}

// The program's pid once runs of the hanging ffmpeg with `count` different
// argument vectors have started; 0 when they did not in time. On a busy
// machine a run given up at idle priority is run once more with the same
// arguments: both are one grab. The started files are removed, so the next
// wait counts fresh runs only.
pid_t WaitForHangingFfmpeg(const fs::path& control, std::size_t count = 1) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        const auto runs = StartedRuns(control);
        std::set<std::string> grabs;
        for (const auto& run : runs) {
            const std::string text = test::ReadFile(run.string());
            grabs.insert(text.substr(text.find('\n') + 1));
        }
        if (grabs.size() >= count) {
            const auto program =
                static_cast<pid_t>(std::stol(test::ReadFile(runs.front().string())));
            for (const auto& run : runs)
                fs::remove(run);
            return program;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

// The text of every marker file in the folder.
std::vector<std::string> Markers(const fs::path& folder) {
    std::vector<std::string> texts;
    for (const auto& item : fs::directory_iterator(folder))
        if (item.path().filename().string().starts_with("scan-inflight-"))
            texts.push_back(test::ReadFile(item.path().string()));
    return texts;
}

bool HasMarker(const fs::path& folder, const std::string& text) {
    const auto texts = Markers(folder);
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// The catalogue entry of the path as the catalogue folder holds it.
FileEntryPtr StoredEntry(const fs::path& db, const std::string& path) {
    return test::StoredCatalogue(db.string()).Entry(path);
}

std::string QuarantineLine(const std::string& path) {
    return "[WARNING] A previous session crashed while processing '" + path +
           "'. The file has been flagged and will be skipped from now on; enable 'Always retry "
           "failed sampling' in "
           "the settings to re-attempt it.";
}

class ScanCrashTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::HasTool("ffmpeg") || !test::HasTool("ffprobe"))
            GTEST_SKIP() << "ffmpeg and ffprobe are needed";
        Video = SourceVideo();
        ASSERT_FALSE(Video.empty());
    }
    std::string Video;
};

// An ffmpeg that answers every grab at once with a mid-gray frame: a busy
// machine cannot make a verdict of its own here.
void InstallAnsweringFfmpeg(const fs::path& program) {
    test::WriteScript((program / "bin/ffmpeg").string(),
                      "head -c 1024 /dev/zero | tr '\\000' '\\200'");
}

// An ffmpeg that kills the program that runs it, as the out-of-memory
// killer would, when it is given `victim`, and answers every other grab at
// once with a mid-gray frame.
void InstallKillingFfmpeg(const fs::path& program, const std::string& victim) {
    test::WriteScript((program / "bin/ffmpeg").string(),
                      "case \"$*\" in *'" + victim +
                          "'*) kill -KILL $PPID; exit 1 ;; esac\n"
                          "head -c 1024 /dev/zero | tr '\\000' '\\200'");
}

TEST_F(ScanCrashTest, KilledScansNeverQuarantineAndTryTheFileAgainFirst) {
    // Killed while the file was new (never saved), and while it was already
    // in the catalogue (its probe had failed before, so it is worked on again).
    for (const bool catalogued : {false, true}) {
        SCOPED_TRACE(catalogued ? "catalogued" : "new");
        test::CliSandbox sandbox;
        const fs::path root = sandbox.Folder();
        const fs::path media = root / "media", db = root / "db", control = root / "control";
        fs::create_directories(media);
        fs::create_directories(db);
        fs::create_directories(control);
        const std::string clip = (media / "clip.mp4").string();
        fs::copy_file(Video, clip);
        const std::vector<std::string> scan = {"scan", "-i", media.string(), "--db", db.string()};
        if (catalogued) {
            InstallFailingTool(root, "ffprobe", control / "probe-runs");
            ASSERT_EQ(sandbox.Run(scan).ExitCode, 0);
            const auto entry = StoredEntry(db, clip);
            ASSERT_TRUE(entry);
            ASSERT_FALSE(entry->mediaInfo);
        }

        InstallCannedFfprobe(root, Video, control);
        InstallHangingFfmpeg(root, control);
        // The second kill lands in the file's retry on its own: still a kill.
        for (int kill = 1; kill <= 2; ++kill) {
            SCOPED_TRACE("kill " + std::to_string(kill));
            auto killed = std::async(std::launch::async, [&] { return sandbox.Run(scan); });
            const pid_t program = WaitForHangingFfmpeg(control);
            ASSERT_GT(program, 0) << "ffmpeg was never run";
            EXPECT_TRUE(HasMarker(db, "sampling|" + clip));
            ::kill(program, SIGKILL);
            const test::CliResult result = killed.get();
            EXPECT_EQ(result.ExitCode, 128 + SIGKILL);
            if (kill == 2) {
                EXPECT_NE(result.Err.find(
                              "[scan] 1 file(s) in progress when an earlier scan ended without "
                              "finishing are tried again, one at a time, after the other files."),
                          std::string::npos)
                    << result.Err;
            }
            if (const auto entry = StoredEntry(db, clip)) {
                EXPECT_FALSE(entry->HasThubmanilError());
            }
        }
        test::WriteFile((control / "release").string(), "");

        InstallAnsweringFfmpeg(root);
        const test::CliResult next = sandbox.Run(scan);
        EXPECT_EQ(next.ExitCode, 0) << next.Err;
        EXPECT_EQ(next.Err.find("quarantined"), std::string::npos) << next.Err;
        const std::string log = test::ReadFile((root / "log.txt").string());
        EXPECT_EQ(log.find("A previous session crashed"), std::string::npos) << log;
        EXPECT_NE(log.find("a scan tries them again after the other files, one at a time: '" +
                           clip + "'"),
                  std::string::npos)
            << log;
        const auto entry = StoredEntry(db, clip);
        ASSERT_TRUE(entry);
        EXPECT_FALSE(entry->HasThubmanilError());
        EXPECT_FALSE(entry->grayBytes.empty());
        for (const auto& text : Markers(db))
            EXPECT_EQ(text, "");
        EXPECT_FALSE(fs::exists(db / "scan-suspects.txt"));
    }
}

TEST_F(ScanCrashTest, KillsDuringTheProbeMakeASuspectNeverAQuarantine) {
    // The probe may run inside the process too (libavformat), so it is a
    // risky phase of its own; killing the scan there twice is no crash.
    test::CliSandbox sandbox;
    const fs::path root = sandbox.Folder();
    const fs::path media = root / "media", db = root / "db", control = root / "control";
    fs::create_directories(media);
    fs::create_directories(db);
    fs::create_directories(control);
    const std::string clip = (media / "clip.mp4").string();
    fs::copy_file(Video, clip);
    const std::vector<std::string> scan = {"scan", "-i", media.string(), "--db", db.string()};
    InstallHangingTool(root, "ffprobe", control);
    for (int kill = 1; kill <= 2; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        auto killed = std::async(std::launch::async, [&] { return sandbox.Run(scan); });
        const pid_t program = WaitForHangingFfmpeg(control);
        ASSERT_GT(program, 0) << "ffprobe was never run";
        EXPECT_TRUE(HasMarker(db, "probe|" + clip));
        ::kill(program, SIGKILL);
        EXPECT_EQ(killed.get().ExitCode, 128 + SIGKILL);
    }
    test::WriteFile((control / "release").string(), "");

    InstallCannedFfprobe(root, Video, control);
    InstallAnsweringFfmpeg(root);
    const test::CliResult next = sandbox.Run(scan);
    EXPECT_EQ(next.ExitCode, 0) << next.Err;
    EXPECT_EQ(next.Err.find("quarantined"), std::string::npos) << next.Err;
    const auto entry = StoredEntry(db, clip);
    ASSERT_TRUE(entry);
    EXPECT_FALSE(entry->HasThubmanilError());
    EXPECT_TRUE(entry->mediaInfo);
}

// The environment of the runs in a scope: the preload that crashes the
// decoding of the named file.
class CrashOnReadScope {
public:
    explicit CrashOnReadScope(const std::string& file) {
        ::setenv("LD_PRELOAD", test::CrashOnReadLibrary(), 1);
        ::setenv("QEN_TEST_CRASH_ON_READ", file.c_str(), 1);
        // A sanitizer runtime is then no longer the first library loaded.
        const char* asan = ::getenv("ASAN_OPTIONS");
        SavedAsan = asan ? std::optional<std::string>(asan) : std::nullopt;
        ::setenv("ASAN_OPTIONS",
                 ("verify_asan_link_order=0" + (asan ? ":" + std::string(asan) : "")).c_str(), 1);
    }
    ~CrashOnReadScope() {
        ::unsetenv("LD_PRELOAD");
        ::unsetenv("QEN_TEST_CRASH_ON_READ");
        if (SavedAsan)
            ::setenv("ASAN_OPTIONS", SavedAsan->c_str(), 1);
        else
            ::unsetenv("ASAN_OPTIONS");
    }

private:
    std::optional<std::string> SavedAsan;
};

// A decode that crashes the process stamps its marker: the next scan
// quarantines the file at once, without any tool touching it, names it on
// the terminal and says how to have it tried again; the healthy file beside
// it is analysed.
TEST_F(ScanCrashTest, CrashInADecodeIsQuarantinedAtOnceAndNamed) {
    test::CliSandbox sandbox;
    const fs::path root = sandbox.Folder();
    const fs::path media = root / "media", db = root / "db";
    fs::create_directories(media);
    fs::create_directories(db);
    const std::string broken = (media / "broken.mp4").string();
    const std::string healthy = (media / "healthy.mp4").string();
    const std::string longer = test::MakeMedia(
        "crash-clip-320x240.mp4", {"-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=10", "-c:v",
                                   "libx264", "-pix_fmt", "yuv420p"});
    ASSERT_FALSE(longer.empty());
    fs::copy_file(longer, broken);
    fs::copy_file(Video, healthy);
    const std::string settings = (root / "settings.json").string();
    test::WriteFile(settings, "{\"UseNativeFfmpegBinding\": true}");
    const std::vector<std::string> scan = {"scan", "-i",         media.string(),
                                           "--db", db.string(),  "--parallelism",
                                           "1",    "--settings", settings};

    test::CliResult crashed;
    {
        const CrashOnReadScope preload("/broken.mp4");
        crashed = sandbox.Run(scan);
    }
    // Killed by the fault; a sanitizer's report ends the process with 1.
    ASSERT_NE(crashed.ExitCode, 0) << crashed.Err;
    EXPECT_TRUE(HasMarker(db, "sampling|" + broken + std::string("\0crash:here", 11)))
        << crashed.Err;

    const test::CliResult next = sandbox.Run(scan);
    EXPECT_EQ(next.ExitCode, 0) << next.Err;
    EXPECT_NE(next.Err.find("[scan] 1 file(s) quarantined after crashing the scan: '" + broken +
                            "'. They are skipped from now on; set AlwaysRetryFailedSampling to "
                            "true in the settings file to try them again."),
              std::string::npos)
        << next.Err;
    EXPECT_EQ(next.Err.find("are tried again"), std::string::npos) << next.Err;
    const std::string log = test::ReadFile((root / "log.txt").string());
    EXPECT_NE(log.find(QuarantineLine(broken)), std::string::npos) << log;
    const auto flagged = StoredEntry(db, broken);
    ASSERT_TRUE(flagged);
    EXPECT_TRUE(flagged->HasThubmanilError());
    const auto analysed = StoredEntry(db, healthy);
    ASSERT_TRUE(analysed);
    EXPECT_FALSE(analysed->HasThubmanilError());
    EXPECT_FALSE(analysed->grayBytes.empty());
    for (const auto& text : Markers(db))
        EXPECT_EQ(text, "");
    EXPECT_FALSE(fs::exists(db / "scan-suspects.txt"));
}

// A fault signal that another process sends is a kill, not a crash: the
// marker stays without a stamp, and the file is a suspect, analysed by the
// next scan, never quarantined.
TEST_F(ScanCrashTest, FaultSignalsSentByAnotherProcessAreKillsNotCrashes) {
    for (const int signal : {SIGSEGV, SIGABRT}) {
        SCOPED_TRACE(::strsignal(signal));
        test::CliSandbox sandbox;
        const fs::path root = sandbox.Folder();
        const fs::path media = root / "media", db = root / "db", control = root / "control";
        for (const auto& folder : {media, db, control})
            fs::create_directories(folder);
        const std::string clip = (media / "clip.mp4").string();
        fs::copy_file(Video, clip);
        const std::vector<std::string> scan = {"scan", "-i", media.string(), "--db", db.string()};

        InstallCannedFfprobe(root, Video, control);
        InstallHangingFfmpeg(root, control);
        auto killed = std::async(std::launch::async, [&] { return sandbox.Run(scan); });
        const pid_t program = WaitForHangingFfmpeg(control);
        ASSERT_GT(program, 0) << "ffmpeg was never run";
        ::kill(program, signal);
        const test::CliResult result = killed.get();
        test::WriteFile((control / "release").string(), "");
        EXPECT_NE(result.ExitCode, 0) << result.Err;
        const auto markers = Markers(db);
        EXPECT_EQ(markers, std::vector<std::string>{"sampling|" + clip});

        InstallAnsweringFfmpeg(root);
        const test::CliResult next = sandbox.Run(scan);
        EXPECT_EQ(next.ExitCode, 0) << next.Err;
        EXPECT_EQ(next.Err.find("quarantined"), std::string::npos) << next.Err;
        EXPECT_NE(next.Err.find("[scan] 1 file(s) in progress when an earlier scan ended without "
                                "finishing are tried again"),
                  std::string::npos)
            << next.Err;
        const auto entry = StoredEntry(db, clip);
        ASSERT_TRUE(entry);
        EXPECT_FALSE(entry->HasThubmanilError());
        EXPECT_FALSE(entry->grayBytes.empty());
    }
}

// A file whose analysis ends the scan every time without a crash report:
// the files beside it are analysed and saved by the next scan all the same,
// and once its own try has ended three scans in a row it is quarantined,
// named, and tried again only when asked to.
TEST_F(ScanCrashTest, FileThatEndsEveryScanLetsTheOthersBeAnalysedAndIsQuarantined) {
    test::CliSandbox sandbox;
    const fs::path root = sandbox.Folder();
    const fs::path media = root / "media", db = root / "db", control = root / "control";
    for (const auto& folder : {media, db, control})
        fs::create_directories(folder);
    // The killer comes first in every order the scan may take.
    const std::string killer = (media / "a-killer.mp4").string();
    const std::vector<std::string> healthy = {(media / "b.mp4").string(),
                                              (media / "c.mp4").string()};
    for (const std::string& path : {killer, healthy[0], healthy[1]}) {
        fs::copy_file(Video, path);
        std::ofstream(path, std::ios::app) << path;  // contents of their own
    }
    const std::string settings = (root / "settings.json").string();
    test::WriteFile(settings, "{}");
    const std::vector<std::string> scan = {"scan", "-i",         media.string(),
                                           "--db", db.string(),  "--parallelism",
                                           "1",    "--settings", settings};
    InstallCannedFfprobe(root, Video, control);
    InstallKillingFfmpeg(root, killer);

    const std::string setAside =
        "[scan] 1 file(s) in progress when an earlier scan ended without finishing are tried "
        "again, one at a time, after the other files.";
    test::CliResult last;
    int ended = 0;
    for (; ended < 8; ++ended) {
        SCOPED_TRACE("scan " + std::to_string(ended + 1));
        last = sandbox.Run(scan);
        if (last.ExitCode != 128 + SIGKILL)
            break;
        if (ended >= 1) {
            EXPECT_NE(last.Err.find(setAside), std::string::npos) << last.Err;
            for (const std::string& path : healthy) {
                const auto entry = StoredEntry(db, path);
                ASSERT_TRUE(entry) << path;
                EXPECT_FALSE(entry->grayBytes.empty()) << path << " was not analysed";
            }
        }
        if (const auto entry = StoredEntry(db, killer)) {
            EXPECT_FALSE(entry->HasThubmanilError());
        }
    }
    // The first end (in the analysis of all files) and three of its own try.
    EXPECT_EQ(ended, 4);
    EXPECT_EQ(last.ExitCode, 0) << last.Err;
    EXPECT_NE(last.Err.find("[scan] 1 file(s) quarantined after each ended 3 scans in a row "
                            "without a crash report (killed, perhaps for lack of memory) while "
                            "the only file in progress: '" +
                            killer +
                            "'. They are skipped from now on; set AlwaysRetryFailedSampling to "
                            "true in the settings file to try them again."),
              std::string::npos)
        << last.Err;
    const std::string log = test::ReadFile((root / "log.txt").string());
    EXPECT_NE(log.find("'" + killer +
                       "' was the only file in progress when 3 scans in a row "
                       "ended without a crash report"),
              std::string::npos)
        << log;
    const auto flagged = StoredEntry(db, killer);
    ASSERT_TRUE(flagged);
    EXPECT_TRUE(flagged->HasThubmanilError());
    EXPECT_FALSE(fs::exists(db / "scan-suspects.txt"));

    // Skipped from then on; tried again when the setting asks for it.
    const test::CliResult skipped = sandbox.Run(scan);
    EXPECT_EQ(skipped.ExitCode, 0) << skipped.Err;
    test::WriteFile(settings, "{\"AlwaysRetryFailedSampling\": true}");
    InstallAnsweringFfmpeg(root);
    const test::CliResult retried = sandbox.Run(scan);
    EXPECT_EQ(retried.ExitCode, 0) << retried.Err;
    const auto analysed = StoredEntry(db, killer);
    ASSERT_TRUE(analysed);
    EXPECT_FALSE(analysed->grayBytes.empty());
}

// An ffmpeg that kills the program that runs it when it is given the file
// named in `victim` (read at each run; none while it is empty or missing),
// and answers every other grab at once with a mid-gray frame.
void InstallKillingFfmpegOf(const fs::path& program, const fs::path& victim) {
    test::WriteScript((program / "bin/ffmpeg").string(),
                      "victim=$(cat '" + victim.string() +
                          "' 2>/dev/null)\n"
                          "if [ -n \"$victim\" ]; then case \"$*\" in *\"$victim\"*) kill -KILL "
                          "$PPID; exit 1 ;; esac; fi\n"
                          "head -c 1024 /dev/zero | tr '\\000' '\\200'");
}

// Three kills in a healthy file's own try, with a kill before the tries
// between each two: the row is broken every time, so the file is never
// quarantined, and the scan that is not killed analyses it.
TEST_F(ScanCrashTest, KillsInAFilesTryThatAreNotInARowNeverQuarantineIt) {
    test::CliSandbox sandbox;
    const fs::path root = sandbox.Folder();
    const fs::path media = root / "media", db = root / "db", control = root / "control";
    for (const auto& folder : {media, db, control})
        fs::create_directories(folder);
    const auto addClip = [&](const std::string& name) {
        const std::string path = (media / name).string();
        fs::copy_file(Video, path);
        std::ofstream(path, std::ios::app) << name;  // contents of their own
        return path;
    };
    const std::string healthy = addClip("healthy.mp4");
    const std::string settings = (root / "settings.json").string();
    test::WriteFile(settings, "{}");
    const std::vector<std::string> scan = {"scan", "-i",         media.string(),
                                           "--db", db.string(),  "--parallelism",
                                           "1",    "--settings", settings};
    InstallCannedFfprobe(root, Video, control);
    const fs::path victim = control / "victim";
    InstallKillingFfmpegOf(root, victim);

    // Killed in its first analysis, then in its own try; then a new file
    // ends the scan before the tries, and the healthy file's try is killed
    // again; and so on.
    const std::vector<std::string> victims = {"/healthy.mp4", "/healthy.mp4", "/new-1.mp4",
                                              "/healthy.mp4", "/new-2.mp4",   "/healthy.mp4"};
    for (std::size_t i = 0; i < victims.size(); ++i) {
        SCOPED_TRACE("scan " + std::to_string(i + 1) + " killed in " + victims[i]);
        if (victims[i].starts_with("/new-"))
            addClip(victims[i].substr(1));
        test::WriteFile(victim.string(), victims[i]);
        const test::CliResult killed = sandbox.Run(scan);
        ASSERT_EQ(killed.ExitCode, 128 + SIGKILL) << killed.Err;
        EXPECT_EQ(killed.Err.find("quarantined"), std::string::npos) << killed.Err;
    }

    test::WriteFile(victim.string(), "");
    const test::CliResult next = sandbox.Run(scan);
    EXPECT_EQ(next.ExitCode, 0) << next.Err;
    EXPECT_EQ(next.Err.find("quarantined"), std::string::npos) << next.Err;
    for (const char* name : {"healthy.mp4", "new-1.mp4", "new-2.mp4"}) {
        const auto entry = StoredEntry(db, (media / name).string());
        ASSERT_TRUE(entry) << name;
        EXPECT_FALSE(entry->HasThubmanilError()) << name;
        EXPECT_FALSE(entry->grayBytes.empty()) << name;
    }
    EXPECT_FALSE(fs::exists(db / "scan-suspects.txt"));
}

// The kill soak: kills at random moments of scans of a small library at 40
// frames a file, through both ways of decoding; a healthy file is never
// quarantined, and a last scan analyses every file. It takes minutes, so
// it runs only when asked: QEN_KILL_SOAK=<kills per way> (25 for the
// soak of 50 kills).
TEST_F(ScanCrashTest, RandomKillsNeverQuarantineAHealthyFile) {
    const char* soak = std::getenv("QEN_KILL_SOAK");
    if (!soak)
        GTEST_SKIP() << "the kill soak runs with QEN_KILL_SOAK=<kills per way>";
    const int kills = std::max(1, std::atoi(soak));
    for (const bool native : {false, true}) {
        SCOPED_TRACE(native ? "decoded in the process" : "decoded by the ffmpeg tool");
        test::CliSandbox sandbox;
        const fs::path root = sandbox.Folder();
        const fs::path media = root / "media", db = root / "db";
        fs::create_directories(media);
        fs::create_directories(db);
        std::vector<std::string> clips;
        for (int i = 0; i < 10; ++i) {
            clips.push_back((media / ("clip" + std::to_string(i) + ".mp4")).string());
            fs::copy_file(Video, clips.back());
            std::ofstream(clips.back(), std::ios::app) << i;  // contents of their own
        }
        const std::string settings = (root / "settings.json").string();
        test::WriteFile(settings,
                        std::string("{\"ThumbnailCount\": 40, \"UseNativeFfmpegBinding\": ") +
                            (native ? "true" : "false") + "}");
        const std::vector<std::string> scan = {"scan",      "-i",         media.string(), "--db",
                                               db.string(), "--settings", settings};
        // The kills are spread over the time a whole scan takes.
        const test::CliResult whole = sandbox.Run(scan);
        ASSERT_EQ(whole.ExitCode, 0) << whole.Err;
        const auto startOver = [&] { fs::remove(db / "ScannedFiles.db"); };
        startOver();
        std::mt19937 random(native ? 4702 : 4701);  // the same moments every run
        std::uniform_int_distribution<std::int64_t> moment(0, whole.Elapsed.count());
        int killed = 0;
        for (int kill = 0; kill < kills; ++kill) {
            SCOPED_TRACE("kill " + std::to_string(kill + 1));
            const auto at =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(moment(random));
            const test::CliResult r = sandbox.RunAndSignalWhen(
                scan, [at](const std::string&) { return std::chrono::steady_clock::now() >= at; },
                SIGKILL);
            EXPECT_EQ(r.Err.find("quarantined"), std::string::npos) << r.Err;
            if (r.ExitCode == 0)
                startOver();  // it finished first: the next kill has work to cut short
            else
                ++killed;
        }
        const test::CliResult last = sandbox.Run(scan);
        EXPECT_EQ(last.ExitCode, 0) << last.Err;
        EXPECT_EQ(last.Err.find("quarantined"), std::string::npos) << last.Err;
        for (const auto& clip : clips) {
            const auto entry = StoredEntry(db, clip);
            ASSERT_TRUE(entry) << clip;
            EXPECT_FALSE(entry->HasThubmanilError()) << clip;
            EXPECT_FALSE(entry->grayBytes.empty()) << clip;
        }
        std::printf("[ kill soak ] %s: %d of %d scans killed\n",
                    native ? "in the process" : "ffmpeg tool", killed, kills);
    }
}

// Without a list of suspects that it can write, a scan could not tell a
// kill from a crash the next time: it is not started.
TEST_F(ScanCrashTest, ScanThatCannotWriteItsSuspectsListIsRefused) {
    test::CliSandbox sandbox;
    const fs::path media = sandbox.Folder() / "media", db = sandbox.Folder() / "db";
    fs::create_directories(media);
    fs::create_directories(db / "scan-suspects.txt");
    fs::copy_file(Video, media / "clip.mp4");
    const test::CliResult refused =
        sandbox.Run({"scan", "-i", media.string(), "--db", db.string()});
    EXPECT_EQ(refused.ExitCode, 1);
    EXPECT_EQ(refused.Err,
              "Error: the list of files in progress at a crash cannot be written in the "
              "catalogue folder ('" +
                  (db / "scan-suspects.txt").string() + "' is a folder); no scan is started.\n");
    EXPECT_FALSE(fs::exists(db / "ScannedFiles.db"));
}

// One kill with four files in progress: each is a suspect, none is to
// blame, and the next scan analyses all four.
TEST_F(ScanCrashTest, OneKillAtFourWorkersLeavesEveryFileToTheNextScan) {
    test::CliSandbox sandbox;
    const fs::path root = sandbox.Folder();
    const fs::path media = root / "media", db = root / "db", control = root / "control";
    for (const auto& folder : {media, db, control})
        fs::create_directories(folder);
    std::vector<std::string> clips;
    for (int i = 0; i < 4; ++i) {
        clips.push_back((media / ("clip" + std::to_string(i) + ".mp4")).string());
        fs::copy_file(Video, clips.back());
    }
    // Four workers whatever kind of drive the folder is on.
    const std::string settings = (root / "settings.json").string();
    test::WriteFile(settings, "{\"HddMaxDegreeOfParallelism\": 4}");
    const std::vector<std::string> scan = {"scan", "-i",         media.string(),
                                           "--db", db.string(),  "--parallelism",
                                           "4",    "--settings", settings};

    InstallCannedFfprobe(root, Video, control);
    InstallHangingFfmpeg(root, control);
    auto killed = std::async(std::launch::async, [&] { return sandbox.Run(scan); });
    const pid_t program = WaitForHangingFfmpeg(control, 4);
    ASSERT_GT(program, 0) << "four ffmpeg runs never were under way at once";
    for (const auto& clip : clips)
        EXPECT_TRUE(HasMarker(db, "sampling|" + clip)) << clip;
    ::kill(program, SIGKILL);
    EXPECT_EQ(killed.get().ExitCode, 128 + SIGKILL);
    test::WriteFile((control / "release").string(), "");

    InstallAnsweringFfmpeg(root);
    const test::CliResult next = sandbox.Run(scan);
    EXPECT_EQ(next.ExitCode, 0) << next.Err;
    EXPECT_NE(next.Err.find("[scan] 4 file(s) in progress when an earlier scan ended without "
                            "finishing are tried again, one at a time, after the other files."),
              std::string::npos)
        << next.Err;
    const std::string log = test::ReadFile((root / "log.txt").string());
    EXPECT_EQ(log.find("A previous session crashed"), std::string::npos) << log;
    for (const auto& clip : clips) {
        const auto entry = StoredEntry(db, clip);
        ASSERT_TRUE(entry) << clip;
        EXPECT_FALSE(entry->HasThubmanilError()) << clip;
        EXPECT_FALSE(entry->grayBytes.empty()) << clip;
    }
    EXPECT_FALSE(fs::exists(db / "scan-suspects.txt"));
}

// A second scan of a catalogue folder that a scan is using is refused
// before it loads anything; the first one's marker and work are left alone,
// and run again later the second scan adds its own.
TEST_F(ScanCrashTest, SecondScanOfABusyCatalogueFolderIsRefusedAndLosesNothing) {
    test::CliSandbox first, second;
    const fs::path db = first.Folder() / "db", control = first.Folder() / "control";
    const fs::path mediaA = first.Folder() / "a", mediaB = second.Folder() / "b";
    for (const auto& folder : {db, control, mediaA, mediaB})
        fs::create_directories(folder);
    const std::string clipA = (mediaA / "clip.mp4").string();
    const std::string clipB = (mediaB / "other.mp4").string();
    fs::copy_file(Video, clipA);
    fs::copy_file(Video, clipB);

    InstallCannedFfprobe(first.Folder(), Video, control);
    InstallCannedFfprobe(second.Folder(), Video, control);
    InstallHangingFfmpeg(first.Folder(), control);
    InstallFailingTool(second.Folder(), "ffmpeg", control / "second-ffmpeg-runs");
    auto running = std::async(std::launch::async, [&] {
        return first.Run({"scan", "-i", mediaA.string(), "--db", db.string()});
    });
    const pid_t holder = WaitForHangingFfmpeg(control);
    ASSERT_GT(holder, 0) << "ffmpeg was never run";
    ASSERT_TRUE(HasMarker(db, "sampling|" + clipA));

    const std::vector<std::string> scanB = {"scan", "-i", mediaB.string(), "--db", db.string()};
    const test::CliResult refused = second.Run(scanB);
    EXPECT_EQ(refused.ExitCode, 1) << refused.Err;
    EXPECT_NE(refused.Err.find("Error: The catalogue folder '"), std::string::npos) << refused.Err;
    EXPECT_NE(refused.Err.find("is in use by another qen-cli process (process " +
                               std::to_string(holder) + ")."),
              std::string::npos)
        << refused.Err;
    EXPECT_FALSE(fs::exists(control / "second-ffmpeg-runs"));
    EXPECT_TRUE(HasMarker(db, "sampling|" + clipA));

    test::WriteFile((control / "release").string(), "");
    EXPECT_EQ(running.get().ExitCode, 0);
    // A clean exit leaves only empty markers behind.
    for (const auto& text : Markers(db))
        EXPECT_EQ(text, "");
    EXPECT_EQ(
        test::ReadFile((first.Folder() / "log.txt").string()).find("A previous session crashed"),
        std::string::npos);

    const test::CliResult later = second.Run(scanB);
    EXPECT_EQ(later.ExitCode, 0) << later.Err;
    EXPECT_TRUE(StoredEntry(db, clipA));
    EXPECT_TRUE(StoredEntry(db, clipB));
}

}  // namespace
}  // namespace qen
