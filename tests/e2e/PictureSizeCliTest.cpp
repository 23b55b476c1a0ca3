// Pictures of every size a camera takes are analysed on both paths (the
// default tools path and --native-ffmpeg) and grouped with their small
// copies; pictures whose files cannot hold what their headers declare, or
// that no decode within the memory budget reads, are refused at once and
// flagged once; and a video's cover art is no reason to refuse the video.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/CliSandbox.h"
#include "e2e/GeneratedMedia.h"
#include "e2e/MediaSandboxTest.h"
#include "media/PngFixtures.h"
#include "support/FileText.h"

namespace qen::test {
namespace {

namespace fs = std::filesystem;
using qen::test::Bytes;

std::string Le16(std::uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8)};
}
std::string Le32(std::uint32_t v) {
    return Le16(v & 0xFFFF) + Le16(v >> 16);
}

// A 38-byte lossless WebP whose header declares width x height.
std::string WebPBomb(std::uint32_t width, std::uint32_t height) {
    const std::string payload =
        "\x2F" + Le32((width - 1) | ((height - 1) << 14)) + std::string(13, '\0');
    return "RIFF" + Le32(30) + "WEBP" + "VP8L" + Le32(18) + payload;
}

// A TIFF of width x height (gray unless told) whose one deflate strip takes
// `stripBytes` (zeros) after the directory; no strip at all for 0.
std::string Tiff(std::uint32_t width, std::uint32_t height, std::uint32_t stripBytes,
                 std::uint32_t bits = 8, std::uint32_t samples = 1) {
    struct Entry {
        std::uint16_t Tag, Type;
        std::uint32_t Value;
    };
    std::vector<Entry> entries = {{256, 4, width}, {257, 4, height},  {258, 3, bits},  {259, 3, 8},
                                  {262, 3, 1},     {277, 3, samples}, {278, 4, height}};
    if (stripBytes > 0) {
        const auto dataOffset = static_cast<std::uint32_t>(8 + 2 + 12 * (entries.size() + 2) + 4);
        entries.insert(entries.begin() + 5, {273, 4, dataOffset});
        entries.push_back({279, 4, stripBytes});
    }
    std::string file = std::string("II*\0", 4) + Le32(8) + Le16(entries.size());
    for (const Entry& e : entries)
        file += Le16(e.Tag) + Le16(e.Type) + Le32(1) + Le32(e.Value);
    return file + Le32(0) + std::string(stripBytes, '\0');
}

// A phone camera's 108-megapixel photo and its copy at a tenth of the sides,
// made once per build tree; empty when ffmpeg cannot make them.
struct BigPhotos {
    std::string Photo, Copy, Png;
};
const BigPhotos& Photos() {
    static const BigPhotos photos = [] {
        BigPhotos p;
        p.Photo = MakeMedia("e2e-photo-108mp.jpg", {"-f", "lavfi", "-i", "testsrc2=s=12000x9000",
                                                    "-frames:v", "1", "-q:v", "3"});
        if (!p.Photo.empty())
            p.Copy =
                MakeMedia("e2e-photo-108mp-copy.jpg", {"-i", p.Photo, "-vf", "scale=1200:900"});
        // The same picture losslessly: 11 MB, decoded whole.
        p.Png = MakeMedia("e2e-photo-108mp.png",
                          {"-f", "lavfi", "-i", "testsrc2=s=12000x9000", "-frames:v", "1"});
        return p;
    }();
    return photos;
}

class PictureSizeCliTest : public MediaSandboxTestOf<::testing::TestWithParam<bool>> {
protected:
    void SetUp() override {
        MediaSandboxTestOf::SetUp();
        if (IsSkipped())
            return;
        if (Photos().Copy.empty() || Photos().Png.empty())
            GTEST_SKIP() << "ffmpeg cannot make the test media here";
        Library = Sandbox.Folder() / "library";
        fs::create_directories(Library);
    }

    CliResult Scan(const std::string& command) const {
        std::vector<std::string> args = {command, "-i", Library.string()};
        if (command == "scan-and-compare")
            args.insert(args.end(), {"--format", "text"});
        if (GetParam())
            args.push_back("--native-ffmpeg");
        return Sandbox.Run(args);
    }

    std::string Log() const { return Sandbox.LogText(); }
    std::string InLibrary(const char* name) const { return (Library / name).string(); }

    fs::path Library;
};

TEST_P(PictureSizeCliTest, PhotosAboveTheBudgetAreAnalysedAndGroupWithTheirCopies) {
    fs::copy_file(Photos().Photo, Library / "phone.jpg");
    fs::copy_file(Photos().Copy, Library / "phone-small.jpg");
    // Above 100 million pixels and no JPEG: no reduced decode, and within
    // the budget all the same.
    fs::copy_file(Photos().Png, Library / "phone.png");
    fs::copy_file(Media.OtherImage, Library / "other.png");

    const CliResult r = Scan("scan-and-compare");
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(test::FirstLine(r.Out), "Found 1 duplicate group(s), 3 total file(s).") << r.Out;
    EXPECT_NE(r.Out.find("phone.jpg"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("phone-small.jpg"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("phone.png"), std::string::npos) << r.Out;
    const std::string catalogue = Sandbox.ExportCatalogue();
    EXPECT_EQ(MarkedFailed(catalogue, InLibrary("phone.jpg")), false);
    EXPECT_EQ(MarkedFailed(catalogue, InLibrary("phone.png")), false);
    // The full size is stored, not the size it was decoded at.
    EXPECT_NE(catalogue.find("\"Width\":12000,"), std::string::npos);
    EXPECT_EQ(Log().find("declares a picture"), std::string::npos) << Log();
}

TEST_P(PictureSizeCliTest, PictureBombsAreRefusedAtOnceAndFlaggedOnce) {
    fs::copy_file(Media.Clip, Library / "clip.mp4");
    fs::copy_file(Media.ClipCopy, Library / "clip-640.mp4");
    const auto bytes = [](const Bytes& b) { return std::string(b.begin(), b.end()); };
    const Bytes fewRows = Zlib(Bytes(100, 0));
    const Bytes endlessRows = ZlibOfZeros(64ull << 20);
    const Bytes text = PngChunk("zTXt", AncillaryData("zTXt", ZlibOfZeros(64ull << 20)));
    const struct {
        const char* Name;
        std::string Bytes;
        std::string Refusal;  // after the file's name
    } kBombs[] = {
        {"header-only.tiff", Tiff(640, 480, 0), "declares a picture of 640x480 pixels in "},
        // 32-bit samples, four a pixel: 6 GB to decode, in a file of 3 MB.
        {"deep.tiff", Tiff(16'000, 12'000, 3'000'000, 32, 4),
         "declares a picture of 16000x12000 pixels, whose decode takes about 5882 MiB, more than "
         "the 4096 MiB decode budget."},
        {"rows.png", bytes(GrayPng(16'000, 16'000, {}, &fewRows)),
         "declares a picture of 16000x16000 pixels in "},
        {"inflating.png", bytes(GrayPng(64, 64, {}, &endlessRows)),
         "declares a picture of 64x64 pixels, whose image data inflates to more than "},
        {"text.png", bytes(GrayPng(64, 64, text)),
         "holds compressed text or a colour profile that inflates to more than 8388608 bytes"},
    };
    for (const auto& b : kBombs)
        std::ofstream(Library / b.Name, std::ios::binary) << b.Bytes;
    // WebP's codes pack any number of pixels in a few bytes: no size rule
    // refuses it, the decode fails on its own, and a real screenshot of
    // 4K in a few hundred bytes is analysed like any other picture.
    std::ofstream(Library / "tiny.webp", std::ios::binary) << WebPBomb(10'240, 9'800);
    const std::string page =
        MakeMedia("e2e-page-4k.webp",
                  {"-f", "lavfi", "-i",
                   "color=white:s=3840x2160,drawbox=x=100:y=100:w=400:h=20:c=black:t=fill",
                   "-frames:v", "1", "-c:v", "libwebp", "-lossless", "1"});
    ASSERT_FALSE(page.empty());
    ASSERT_LT(fs::file_size(page), 2'000u);
    fs::copy_file(page, Library / "page.webp");
    // A video stream above the budget: no JPEG reduction for videos, on
    // either path, and the size named on both.
    const std::string mjpeg =
        MakeMedia("e2e-mjpeg-108mp.avi",
                  {"-framerate", "1", "-loop", "1", "-i", Photos().Photo, "-t", "1", "-c", "copy"});
    ASSERT_FALSE(mjpeg.empty());
    fs::copy_file(mjpeg, Library / "mjpeg.avi");

    const CliResult r = Scan("scan-and-compare");
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(test::FirstLine(r.Out), "Found 1 duplicate group(s), 2 total file(s).") << r.Out;
    const std::string log = Log();
    const std::string catalogue = Sandbox.ExportCatalogue();
    for (const auto& b : kBombs) {
        SCOPED_TRACE(b.Name);
        EXPECT_NE(log.find("'" + InLibrary(b.Name) + "' " + b.Refusal), std::string::npos) << log;
        EXPECT_EQ(MarkedFailed(catalogue, InLibrary(b.Name)), true);
    }
    EXPECT_EQ(MarkedFailed(catalogue, InLibrary("tiny.webp")), true);
    EXPECT_EQ(MarkedFailed(catalogue, InLibrary("page.webp")), false);
    EXPECT_EQ(log.find("'" + InLibrary("page.webp") + "' declares"), std::string::npos) << log;
    EXPECT_NE(log.find("Not sampled: '" + InLibrary("mjpeg.avi") +
                       "' declares a picture of 12000x9000 pixels"),
              std::string::npos)
        << log;
    EXPECT_EQ(MarkedFailed(catalogue, InLibrary("mjpeg.avi")), true);
    EXPECT_EQ(catalogue.find("\"IsTooDark\":true"), std::string::npos) << catalogue;

    // The next scan does not try them again.
    const CliResult again = Scan("scan");
    ASSERT_EQ(again.ExitCode, 0) << again.Err;
    const std::string later = Log().substr(log.size());
    for (const auto& b : kBombs)
        EXPECT_EQ(later.find(InLibrary(b.Name)), std::string::npos) << b.Name << ": " << later;
    EXPECT_EQ(later.find(InLibrary("tiny.webp")), std::string::npos) << later;
    EXPECT_EQ(later.find(InLibrary("mjpeg.avi")), std::string::npos) << later;
}

TEST_P(PictureSizeCliTest, CoverArtAboveTheBudgetIsNoReasonToRefuseTheVideo) {
    const std::string withCover =
        MakeMedia("e2e-clip-big-cover.mp4",
                  {"-i", GeneratedMediaSources()[0], "-i", Photos().Photo, "-map", "0", "-map", "1",
                   "-c", "copy", "-disposition:v:1", "attached_pic"});
    ASSERT_FALSE(withCover.empty());
    fs::copy_file(withCover, Library / "clip-cover.mp4");
    fs::copy_file(Media.ClipCopy, Library / "clip-640.mp4");

    const CliResult r = Scan("scan-and-compare");
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(test::FirstLine(r.Out), "Found 1 duplicate group(s), 2 total file(s).") << r.Out;
    EXPECT_EQ(MarkedFailed(Sandbox.ExportCatalogue(), InLibrary("clip-cover.mp4")), false);
    EXPECT_EQ(Log().find("declares a picture"), std::string::npos) << Log();
}

INSTANTIATE_TEST_SUITE_P(BothPaths, PictureSizeCliTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "Libraries" : "Tools";
                         });

}  // namespace
}  // namespace qen::test
