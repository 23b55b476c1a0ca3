// Ctrl+C and termination requests against the built qen-cli while it
// samples videos that take seconds each: on the library path eight
// positions of a long video with one key frame (each a long decode), on the
// tool path eight grabs of a stand-in ffmpeg that takes its time; with one
// worker and with four. The stop must reach the
// grab or decode under way, so the run winds down within its grace time
// (exit 1), and the catalogue holds every file finished before the signal,
// and nothing half made of the files it stopped.

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/catalogue/DatabaseUtils.h"
#include "e2e/CliSandbox.h"
#include "media/MediaTestSupport.h"
#include "support/StoredCatalogue.h"

namespace qen::test {
namespace {

namespace fs = std::filesystem;

constexpr int kPositions = 8;

// 30 s at 640x360 with a single key frame: a grab late in the video decodes
// most of it.
std::string SlowVideo() {
    return MakeMedia("stop-slow.mp4", {"-f", "lavfi", "-i", "testsrc2=s=640x360:r=25:d=30", "-c:v",
                                       "libx264", "-preset", "ultrafast", "-g", "1000",
                                       "-keyint_min", "1000", "-pix_fmt", "yuv420p"});
}

// An ffprobe that answers at once with the real report of the video, and
// (for the tool path) an ffmpeg that takes a while over each grab and then
// writes a mid-gray frame: a busy machine can then neither time a tool out
// nor change what a file's verdict is, and the grabs still take seconds.
void InstallTools(const fs::path& program, const std::string& video, bool stubFfmpeg) {
    const fs::path report = program / "probe-report.json";
    const std::string capture =
        "ffprobe -hide_banner -loglevel quiet -print_format json -sexagesimal -show_format "
        "-show_streams '" +
        video + "' > '" + report.string() + "' < /dev/null";
    ASSERT_EQ(std::system(capture.c_str()), 0);
    WriteScript((program / "bin/ffprobe").string(), "cat '" + report.string() + "'");
    if (stubFfmpeg)
        WriteScript((program / "bin/ffmpeg").string(),
                    "sleep 0.4\nhead -c 1024 /dev/zero | tr '\\000' '\\200'");
}

// The files done that the last progress line shows ("[ 12%] 3/24 ...").
int ProgressCount(const std::string& err) {
    const auto at = err.rfind("%] ");
    return at == std::string::npos ? -1 : std::atoi(err.c_str() + at + 3);
}

TEST(ScanStopTest, StopDuringSamplingKeepsEveryFinishedFile) {
    const std::string video = SlowVideo();
    if (video.empty() || !HasTool("ffprobe"))
        GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    const struct {
        const char* Name;
        bool Library;
        int Workers;
        int Signal;
    } cases[] = {
        {"tool, one worker, Ctrl+C", false, 1, SIGINT},
        {"tool, four workers, termination", false, 4, SIGTERM},
        {"library, one worker, termination", true, 1, SIGTERM},
        {"library, four workers, Ctrl+C", true, 4, SIGINT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        CliSandbox sandbox;
        const fs::path media = sandbox.Folder() / "media", db = sandbox.Folder() / "db";
        fs::create_directories(media);
        fs::create_directories(db);
        const int files = c.Workers * 3;
        for (int i = 0; i < files; ++i)
            fs::copy_file(video, media / ("clip" + std::to_string(i) + ".mp4"));
        const std::string settings = (sandbox.Folder() / "settings.json").string();
        WriteFile(settings, "{\"ThumbnailCount\": " + std::to_string(kPositions) +
                                ", \"HddMaxDegreeOfParallelism\": " + std::to_string(c.Workers) +
                                "}");
        std::vector<std::string> args = {"scan",
                                         "-i",
                                         media.string(),
                                         "--db",
                                         db.string(),
                                         "--parallelism",
                                         std::to_string(c.Workers),
                                         "--settings",
                                         settings};
        if (c.Library)
            args.insert(args.begin() + 1, "--native-ffmpeg");
        InstallTools(sandbox.Folder(), video, !c.Library);

        // The signal once a file is done: the others are in the middle of
        // their positions then.
        int doneAtSignal = 0;
        const CliResult r = sandbox.RunAndSignalWhen(
            args,
            [&](const std::string& err) {
                doneAtSignal = ProgressCount(err);
                return doneAtSignal >= 1;
            },
            c.Signal);
        EXPECT_EQ(r.ExitCode, 1) << r.Err;
        // Told once, though the stop and the run's end both raise it.
        const std::size_t aborted = r.Err.find("[scan] Aborted.");
        EXPECT_NE(aborted, std::string::npos) << r.Err;
        EXPECT_EQ(r.Err.find("[scan] Aborted.", aborted + 1), std::string::npos) << r.Err;
        EXPECT_EQ(r.Err.find("Scan complete."), std::string::npos) << r.Err;

        bool loaded = false;
        const DatabaseWrapper stored = test::StoredCatalogue(db.string()).Read(&loaded);
        ASSERT_TRUE(loaded);
        int complete = 0;
        for (const auto& entry : stored.Entries) {
            const auto frames = static_cast<int>(entry->grayBytes.size());
            EXPECT_TRUE(frames == 0 || frames == kPositions)
                << entry->Path() << ": " << frames << " frames";
            EXPECT_FALSE(entry->HasThubmanilError()) << entry->Path();
            EXPECT_FALSE(entry->HasMetadataError()) << entry->Path();
            complete += frames == kPositions ? 1 : 0;
        }
        EXPECT_GE(complete, doneAtSignal);
        EXPECT_LT(complete, files) << "the stop came after the last file";
    }
}

}  // namespace
}  // namespace qen::test
