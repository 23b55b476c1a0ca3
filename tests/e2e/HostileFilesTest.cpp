// Hostile files in a library fail their own analysis, at once, and the scan
// goes on: playlists that name themselves or one segment thousands of
// times, and pictures whose headers declare sizes no sampling needs, next
// to a pair of real duplicates that are still found.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/CliSandbox.h"
#include "e2e/GeneratedMedia.h"
#include "e2e/MediaSandboxTest.h"
#include "media/MediaTestSupport.h"
#include "support/FileText.h"

namespace qen::test {
namespace {

namespace fs = std::filesystem;

// Puts the most significant byte first, so BigEndian32(16000), which is 0x00003E80, gives the four
// bytes 00 00 3E 80.
std::string BigEndian32(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
            static_cast<char>(value >> 8), static_cast<char>(value)};
}

// A PNG of a few dozen bytes whose header declares 16000x16000 RGB pixels
// (the chunk checksums are not looked at before the decoder allocates).
std::string HugePng() {
    const std::string header = BigEndian32(16000) + BigEndian32(16000) +
                               std::string("\x08\x02\x00\x00\x00", 5) + BigEndian32(0);
    // Each chunk is written as its length, its type, its bytes and a zero checksum; the two writes
    // of std::string with an explicit length keep the embedded NUL bytes that a plain literal
    // would cut off.
    return std::string("\x89PNG\r\n\x1a\n", 8) + BigEndian32(13) + "IHDR" + header +
           BigEndian32(9) + "IDAT" + std::string("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9) +
           BigEndian32(0) + BigEndian32(0) + "IEND" + BigEndian32(0);
}

// Adds nothing of its own: Sandbox and Media come from MediaSandboxTest.
class HostileFilesTest : public MediaSandboxTest {};

TEST_F(HostileFilesTest, PlaylistsAndHugePicturesFailAtOnceAndTheScanGoesOn) {
    const fs::path folder = Sandbox.Folder() / "library";
    fs::create_directories(folder);
    fs::copy_file(Media.Clip, folder / "clip.mp4");
    fs::copy_file(Media.ClipCopy, folder / "clip-640.mp4");
    std::string hls = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
    // Every entry names list.mp4, the very file this text is written to, so the playlist points at
    // itself twenty thousand times.
    for (int i = 0; i < 20'000; ++i)
        hls += "#EXTINF:1,\nlist.mp4\n";
    const struct {
        const char* Name;
        std::string Bytes;
    } kFiles[] = {
        {"self.mp4", "ffconcat version 1.0\nfile self.mp4\n"},
        {"list.mp4", hls},
        {"huge1.png", HugePng()},
        {"huge2.png", HugePng()},
        {"huge3.png", HugePng()},
        {"huge4.png", HugePng()},
    };
    // The temporary stream is opened in binary mode, so the bytes reach the disk unchanged, and it
    // is closed at the end of the statement, before the program runs.
    for (const auto& f : kFiles)
        std::ofstream(folder / f.Name, std::ios::binary) << f.Bytes;

    const CliResult r = Sandbox.Run({"scan-and-compare", "--native-ffmpeg", "--parallelism", "4",
                                     "-i", folder.string(), "--format", "text"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    // Only clip.mp4 and clip-640.mp4 may form the group; none of the six hostile files is listed.
    EXPECT_EQ(test::FirstLine(r.Out), "Found 1 duplicate group(s), 2 total file(s).") << r.Out;

    const std::string log = Sandbox.LogText();
    for (const char* playlist : {"self.mp4", "list.mp4"}) {
        const std::string path = (folder / playlist).string();
        EXPECT_NE(log.find("Failed to retrieve media info from: " + path), std::string::npos)
            << log;
        // Each playlist is expected twice in the log: once as a failed media-info read, once named
        // as a playlist with its reason.
        EXPECT_NE(log.find("'" + path + "' is a playlist ("), std::string::npos) << log;
    }
    const std::string catalogue = Sandbox.ExportCatalogue();
    for (const char* image : {"huge1.png", "huge2.png", "huge3.png", "huge4.png"}) {
        const std::string path = (folder / image).string();
        EXPECT_NE(log.find("'" + path + "' declares a picture of 16000x16000 pixels"),
                  std::string::npos)
            << log;
        // A picture refused for its declared size is marked as failed in the catalogue, while the
        // real clip next to it is not.
        EXPECT_EQ(MarkedFailed(catalogue, path), true) << image;
    }
    EXPECT_EQ(MarkedFailed(catalogue, (folder / "clip.mp4").string()), false);
}

TEST_F(HostileFilesTest, VideoThatDeclaresAHugePictureIsNeverHandedToTheTool) {
    const fs::path root = Sandbox.Folder();
    const fs::path folder = root / "library";
    fs::create_directories(folder);
    const std::string clip = (folder / "clip.mp4").string();
    fs::copy_file(Media.Clip, clip);
    // The tools in the program's own "bin" folder: ffprobe reports a stream
    // of 20000x20000, ffmpeg notes any run.
    const std::string report =
        R"({"streams":[{"index":0,"codec_name":"h264","codec_type":"video","width":20000,)"
        R"("height":20000,"r_frame_rate":"25/1"}],"format":{"duration":"0:00:02.000000"}})";
    std::ofstream(root / "report.json") << report;
    fs::create_directories(root / "bin");
    // Writes a shell script behind the shared preamble and gives it owner_all permissions so that
    // it can be executed.
    const auto script = [&](const char* name, const std::string& body) {
        const fs::path path = root / "bin" / name;
        std::ofstream(path) << "#!/bin/sh\n" << kStubToolPreamble << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
    };
    script("ffprobe", "cat '" + (root / "report.json").string() + "'");
    // Each run of the ffmpeg stub appends a line to ffmpeg-runs and fails, so that file exists
    // only if ffmpeg was called.
    script("ffmpeg", "echo run >> '" + (root / "ffmpeg-runs").string() + "'; exit 1");

    // Run without --native-ffmpeg, so that the media goes through the stub tools in bin.
    const CliResult r = Sandbox.Run({"scan", "-i", folder.string()});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    // The declared 20000x20000 picture must stop the clip before any ffmpeg run, even a failing
    // one.
    EXPECT_FALSE(fs::exists(root / "ffmpeg-runs"));
    // The log is read from log.txt in the sandbox's root folder.
    const std::string log = test::ReadWholeFile(root / "log.txt");
    EXPECT_NE(log.find("Not sampled: '" + clip + "' declares a picture of 20000x20000 pixels"),
              std::string::npos)
        << log;
    EXPECT_EQ(MarkedFailed(Sandbox.ExportCatalogue(), clip), true);
}

}  // namespace
}  // namespace qen::test
