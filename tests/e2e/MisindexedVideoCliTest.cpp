// A healthy video whose index points into its groups of pictures (a cue at
// every cluster start, a key frame every 4 s) is analysed by a scan on both
// paths, also at the positions after its last key frame, and stays
// unflagged for later scans.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/CliSandbox.h"
#include "media/MisindexedMedia.h"

namespace qen::test {
namespace {

namespace fs = std::filesystem;

TEST(MisindexedVideoCliTest, CuesInsideGroupsAreNoDamageOnEitherPath) {
    const std::string source = MisindexedWebm();
    if (source.empty())
        GTEST_SKIP() << "ffmpeg cannot make the test media here";
    for (const bool native : {false, true}) {
        SCOPED_TRACE(native ? "libraries" : "tools");
        CliSandbox sandbox;
        const fs::path folder = sandbox.Folder() / "library";
        fs::create_directories(folder);
        const std::string video = (folder / "display-dual-monitors.webm").string();
        fs::copy_file(source, video);
        // 40 positions of 37 s: the last ones after the key frame at 35.27 s.
        const std::string settings = (sandbox.Folder() / "settings.json").string();
        std::ofstream(settings) << R"({"ThumbnailCount": 40})";
        std::vector<std::string> args = {"scan", "-i", folder.string(), "-s", settings};
        if (native)
            args.push_back("--native-ffmpeg");
        const CliResult r = sandbox.Run(args);
        ASSERT_EQ(r.ExitCode, 0) << r.Err;
        EXPECT_EQ(r.Err.find("could not be analysed"), std::string::npos) << r.Err << "\nlog:\n"
                                                                          << sandbox.LogText();
        EXPECT_EQ(MarkedFailed(sandbox.ExportCatalogue(), video), false);
    }
}

}  // namespace
}  // namespace qen::test
