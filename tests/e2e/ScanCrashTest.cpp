// A process that dies inside a risky phase: the built qen-cli scans a real
// video while a stand-in ffmpeg (found first, in the program's own "bin"
// folder) holds it in the sampling phase, and the test kills the program
// with SIGKILL. The next scan must quarantine that file; a second scan of
// the same catalogue folder running at the same time must not.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/catalogue/DatabaseUtils.h"
#include "e2e/CliSandbox.h"
#include "media/MediaTestSupport.h"

namespace qen {
namespace {

namespace fs = std::filesystem;

std::string SourceVideo() {
    return test::MakeMedia("crash-clip.mp4", {"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=2", "-c:v", "libx264",
                                              "-pix_fmt", "yuv420p"});
}

// An ffmpeg that tells the test which process ran it, then waits until the
// test lets it go and fails.
void InstallHangingFfmpeg(const fs::path& program, const fs::path& control) {
    const std::string started = (control / "started").string();
    const std::string release = (control / "release").string();
    test::WriteScript((program / "bin/ffmpeg").string(),
                      "echo $PPID > '" + started + ".tmp' && mv '" + started + ".tmp' '" + started +
                          "'\n"
                          "exec >/dev/null 2>&1 </dev/null\n"
                          "i=0\n"
                          "while [ ! -e '" + release + "' ] && [ $i -lt 5600 ]; do sleep 0.05; i=$((i+1)); done\n"
                          "exit 1");
}

// An ffprobe that answers at once with the real report of `video`, so a
// busy machine cannot time the probe out before the phase under test.
void InstallCannedFfprobe(const fs::path& program, const std::string& video, const fs::path& control) {
    const fs::path report = control / "probe-report.json";
    const std::string capture = "ffprobe -hide_banner -loglevel quiet -print_format json -sexagesimal -show_format "
                                "-show_streams '" + video + "' > '" + report.string() + "' < /dev/null";
    ASSERT_EQ(std::system(capture.c_str()), 0);
    test::WriteScript((program / "bin/ffprobe").string(), "cat '" + report.string() + "'");
}

// A tool that fails and notes that it ran.
void InstallFailingTool(const fs::path& program, const std::string& name, const fs::path& runs) {
    test::WriteScript((program / "bin" / name).string(), "echo " + name + " >> '" + runs.string() + "'; exit 1");
}

// The pid the hanging ffmpeg wrote; 0 when it did not start in time.
pid_t WaitForHangingFfmpeg(const fs::path& control) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(control / "started"))
            return static_cast<pid_t>(std::stol(test::ReadFile((control / "started").string())));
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
    DatabaseUtils::SetCustomDatabaseFolder(db.string());
    DatabaseUtils::Database() = DatabaseWrapper();
    DatabaseUtils::LoadDatabase();
    FileEntryPtr entry = DatabaseUtils::Database().Entries.Find(path);
    DatabaseUtils::Database() = DatabaseWrapper();
    DatabaseUtils::SetCustomDatabaseFolder(std::nullopt);
    return entry;
}

std::string QuarantineLine(const std::string& path) {
    return "[WARNING] A previous session crashed while processing '" + path +
           "'. The file has been flagged and will be skipped from now on; enable 'Always retry failed sampling' in "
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

TEST_F(ScanCrashTest, FileThatKilledTheScanIsQuarantinedNextTime) {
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
        auto killed = std::async(std::launch::async, [&] { return sandbox.Run(scan); });
        const pid_t program = WaitForHangingFfmpeg(control);
        ASSERT_GT(program, 0) << "ffmpeg was never run";
        EXPECT_TRUE(HasMarker(db, "sampling|" + clip));
        ::kill(program, SIGKILL);
        EXPECT_EQ(killed.get().ExitCode, 128 + SIGKILL);
        test::WriteFile((control / "release").string(), "");

        // The next scan flags the file before any tool touches it.
        InstallFailingTool(root, "ffmpeg", control / "ffmpeg-runs");
        const test::CliResult next = sandbox.Run(scan);
        EXPECT_EQ(next.ExitCode, 0) << next.Err;
        const std::string log = test::ReadFile((root / "log.txt").string());
        EXPECT_NE(log.find(QuarantineLine(clip)), std::string::npos) << log;
        EXPECT_FALSE(fs::exists(control / "ffmpeg-runs"));
        const auto entry = StoredEntry(db, clip);
        ASSERT_TRUE(entry);
        EXPECT_TRUE(entry->HasThubmanilError());
        for (const auto& text : Markers(db))
            EXPECT_EQ(text, "");
    }
}

TEST_F(ScanCrashTest, SecondScanOfTheSameCatalogueFolderLeavesTheFirstOnesMarker) {
    test::CliSandbox first, second;
    const fs::path db = first.Folder() / "db", control = first.Folder() / "control";
    const fs::path mediaA = first.Folder() / "a", mediaB = second.Folder() / "b";
    for (const auto& folder : {db, control, mediaA, mediaB})
        fs::create_directories(folder);
    const std::string clipA = (mediaA / "clip.mp4").string();
    fs::copy_file(Video, clipA);
    fs::copy_file(Video, mediaB / "other.mp4");

    InstallCannedFfprobe(first.Folder(), Video, control);
    InstallCannedFfprobe(second.Folder(), Video, control);
    InstallHangingFfmpeg(first.Folder(), control);
    // The second scan needs no real frames: a failing ffmpeg keeps its run
    // short however busy the machine is, while the first one is held.
    InstallFailingTool(second.Folder(), "ffmpeg", control / "second-ffmpeg-runs");
    auto running =
        std::async(std::launch::async, [&] { return first.Run({"scan", "-i", mediaA.string(), "--db", db.string()}); });
    ASSERT_GT(WaitForHangingFfmpeg(control), 0) << "ffmpeg was never run";
    ASSERT_TRUE(HasMarker(db, "sampling|" + clipA));

    const test::CliResult other = second.Run({"scan", "-i", mediaB.string(), "--db", db.string()});
    EXPECT_EQ(other.ExitCode, 0) << other.Err;
    // The live scan's marker is neither taken for a crash nor deleted.
    EXPECT_TRUE(HasMarker(db, "sampling|" + clipA));
    const std::string log = test::ReadFile((second.Folder() / "log.txt").string());
    EXPECT_EQ(log.find("A previous session crashed"), std::string::npos) << log;

    test::WriteFile((control / "release").string(), "");
    EXPECT_EQ(running.get().ExitCode, 0);
    // A clean exit leaves only empty markers behind.
    for (const auto& text : Markers(db))
        EXPECT_EQ(text, "");
    EXPECT_EQ(test::ReadFile((first.Folder() / "log.txt").string()).find("A previous session crashed"),
              std::string::npos);
}

}  // namespace
}  // namespace qen
