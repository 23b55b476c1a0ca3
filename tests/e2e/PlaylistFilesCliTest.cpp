// Playlists and concatenation lists in a library, on the default tools path
// and on the libraries: each is refused at once with the same log line and
// flagged, nothing it names is read through it, and the real videos beside
// it are still grouped.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/platform/NewLine.h"
#include "e2e/CliSandbox.h"
#include "e2e/GeneratedMedia.h"
#include "e2e/ResultGroups.h"
#include "media/MediaTestSupport.h"

namespace qen::test {
namespace {

namespace fs = std::filesystem;

// Whether the exported catalogue has the entry of `path` flagged with a
// metadata error; none when the entry is not there.
std::optional<bool> HasMetadataError(const std::string& catalogue, const std::string& path) {
    const auto entry = catalogue.find("\"" + path + "\"");
    if (entry == std::string::npos)
        return std::nullopt;
    const std::string key = "\"HasMetadataError\":";
    auto at = catalogue.find(key, entry);
    if (at == std::string::npos)
        return std::nullopt;
    at = catalogue.find_first_not_of(' ', at + key.size());
    return catalogue.compare(at, 4, "true") == 0;
}

struct Playlist {
    const char* Name;
    const char* Format;  // as the refusal names it
    std::string Text;
};

class PlaylistFilesCliTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HaveGeneratedMedia())
            GTEST_SKIP() << "ffmpeg cannot make the test media here";
        Segment =
            MakeMedia("e2e-clip-segment.ts", {"-i", GeneratedMediaSources()[0], "-c", "copy"});
        if (Segment.empty())
            GTEST_SKIP() << "ffmpeg cannot make the test media here";
    }

    // The library: a clip and the same clip as a transport stream (one
    // group), a video in a subfolder, and the lists that name them.
    fs::path MakeLibrary(const CliSandbox& sandbox) const {
        const fs::path folder = sandbox.Folder() / "library";
        fs::create_directories(folder / "target");
        const auto& sources = GeneratedMediaSources();
        fs::copy_file(sources[0], folder / "clip.mp4");
        fs::copy_file(Segment, folder / "segment.ts");
        fs::copy_file(sources[2], folder / "target" / "other.mp4");
        for (const Playlist& list : kLists)
            std::ofstream(folder / list.Name, std::ios::binary) << list.Text;
        return folder;
    }

    static std::string Refusal(const fs::path& folder, const Playlist& list) {
        const std::string path = (folder / list.Name).string();
        return "Failed to retrieve media info from: " + path + std::string(kNewLine) + "'" + path +
               "' is a playlist (" + list.Format + "), which names other files; it is not read.";
    }

    const std::vector<Playlist> kLists = {
        {"hls-list.ts", "hls",
         "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:6\n#EXT-X-MEDIA-SEQUENCE:0\n"
         "#EXTINF:6.0,\nsegment.ts\n#EXT-X-ENDLIST\n"},
        {"manifest.mp4", "dash",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<MPD xmlns=\"urn:mpeg:dash:schema:mpd:2011\" type=\"static\" "
         "mediaPresentationDuration=\"PT6S\" minBufferTime=\"PT1S\" "
         "profiles=\"urn:mpeg:dash:profile:isoff-on-demand:2011\">\n"
         " <Period><AdaptationSet mimeType=\"video/mp4\">\n"
         "  <Representation id=\"1\" bandwidth=\"100000\" width=\"320\" height=\"240\" "
         "codecs=\"avc1.64000d\"><BaseURL>clip.mp4</BaseURL></Representation>\n"
         " </AdaptationSet></Period>\n</MPD>\n"},
        {"list-a.mkv", "concat", "ffconcat version 1.0\nfile target/other.mp4\n"},
        {"list-b.mkv", "concat", "ffconcat version 1.0\nfile target/other.mp4\n"},
        {"self.mkv", "concat", "ffconcat version 1.0\nfile self.mkv\nfile self.mkv\n"},
        // Named like a picture: the same verdict as the lists named like
        // videos, and no tool is run on it.
        {"still.jpg", "hls",
         "#EXTM3U\n#EXT-X-TARGETDURATION:6\n#EXTINF:6.0,\nsegment.ts\n#EXT-X-ENDLIST\n"},
    };
    std::string Segment;
};

// Before, the tools path analysed the HLS list through its segment, grouped
// the DASH manifest with the clip it names and the two concatenation lists
// with each other, and the self-naming list cost two probe time-outs on
// every scan.
TEST_F(PlaylistFilesCliTest, ListsAreRefusedOnBothPathsWithTheSameLine) {
    for (const bool native : {false, true}) {
        SCOPED_TRACE(native ? "libraries" : "tools");
        CliSandbox sandbox;
        const fs::path folder = MakeLibrary(sandbox);
        std::vector<std::string> args = {"scan-and-compare", "-i", folder.string(), "-f", "json"};
        if (native)
            args.push_back("--native-ffmpeg");
        const CliResult r = sandbox.Run(args);
        ASSERT_EQ(r.ExitCode, 0) << r.Err;
        EXPECT_EQ(GroupsOf(r.Out),
                  (PathGroups{{(folder / "clip.mp4").string(), (folder / "segment.ts").string()}}))
            << r.Out;

        const std::string log = ReadFile((sandbox.Folder() / "log.txt").string());
        const std::string catalogue = sandbox.ExportCatalogue();
        for (const Playlist& list : kLists) {
            const std::string refusal = Refusal(folder, list);
            const auto first = log.find(refusal);
            EXPECT_NE(first, std::string::npos) << list.Name << "\n" << log;
            EXPECT_EQ(log.find(refusal, first + 1), std::string::npos) << list.Name << " twice";
            // Refused before anything is read: a busy machine may slow the
            // probe, but the verdict is never left to a time-out.
            EXPECT_EQ(log.find("timed out on file: " + (folder / list.Name).string()),
                      std::string::npos)
                << log;
            EXPECT_EQ(HasMetadataError(catalogue, (folder / list.Name).string()), true)
                << list.Name;
        }
        EXPECT_EQ(HasMetadataError(catalogue, (folder / "target" / "other.mp4").string()), false);
        EXPECT_EQ(log.find("Format not on whitelist"), std::string::npos) << log;
    }
}

}  // namespace
}  // namespace qen::test
