// Hostile files against the in-process readers: a playlist that names
// itself (or one segment thousands of times) fails the probe and both
// decoders at once, without a nested open and without asking ffprobe; a
// picture that declares a huge size is refused before it is decoded.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

#include "core/media/grabs/FfmpegEngine.h"
#include "core/media/libraries/AudioStreamDecoder.h"
#include "core/media/libraries/FFmpegApi.h"
#include "core/media/libraries/LocalMediaInput.h"
#include "core/media/libraries/VideoStreamDecoder.h"
#include "core/media/pictures/ImageHeader.h"
#include "core/media/pictures/PictureSizeRule.h"
#include "core/media/probing/FFProbeEngine.h"
#include "core/media/probing/NativeMediaProbe.h"
#include "core/media/tools/FFToolsUtils.h"
#include "media/FfmpegStub.h"
#include "media/MediaTestSupport.h"

namespace qen {
namespace {

// Bitwise CRC-32 as PNG chunks need it. (0u - (crc & 1u)) is all ones when the low bit is set and
// zero otherwise, so the polynomial is XORed in only then, without a branch; the result is
// inverted at the end.
std::uint32_t Crc32(const std::string& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (const unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Most significant byte first; each cast keeps the low 8 bits of its shift, e.g. 0x01020304 gives
// bytes 01 02 03 04.
std::string BigEndian32(std::uint32_t value) {
    return {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
            static_cast<char>(value >> 8), static_cast<char>(value)};
}

// Chunk layout: a length that counts the data only, then type, data, and a CRC over type plus
// data. An empty IEND chunk is thus 12 bytes.
std::string PngChunk(const std::string& type, const std::string& data) {
    return BigEndian32(static_cast<std::uint32_t>(data.size())) + type + data +
           BigEndian32(Crc32(type + data));
}

// A PNG of under 70 bytes whose header declares width x height of 8-bit RGB, with a
// few bytes of image data.
std::string HugePng(std::uint32_t width, std::uint32_t height) {
    // Thirteen bytes: width and height, then the five bytes the comment above describes.
    const std::string header =
        BigEndian32(width) + BigEndian32(height) + std::string("\x08\x02\x00\x00\x00", 5);
    const std::string data("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9);  // zlib of one 0 byte
    // Size: 8 (signature) + 25 (IHDR, 12 + 13) + 21 (IDAT, 12 + 9) + 12 (IEND) = 66 bytes.
    return std::string("\x89PNG\r\n\x1a\n", 8) + PngChunk("IHDR", header) + PngChunk("IDAT", data) +
           PngChunk("IEND", "");
}

// Skips without the libraries and forces the native binding on. It points ffprobe at a script that
// appends to "starts" and fails, so FfprobeRan shows whether any call fell back to the tool.
// TearDown restores both settings.
class HostileMediaInputTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (FFmpegBinding::TryGet() == nullptr)
            GTEST_SKIP() << "FFmpeg libraries not loadable";
        FfmpegEngine::SetUseNativeBinding(true);
        // Any ffprobe run notes itself and fails.
        const std::string script =
            test::WriteScript(Dir / "ffprobe", "echo run >> '" + Dir / "starts" + "'; exit 1");
        detail::SetToolPathOverride(FFToolsUtils::FFTool::FFprobe, script);
    }
    void TearDown() override {
        detail::SetToolPathOverride(FFToolsUtils::FFTool::FFprobe, std::nullopt);
        FfmpegEngine::SetUseNativeBinding(false);
    }
    bool FfprobeRan() const { return !test::ReadFile(Dir / "starts").empty(); }

    test::ScratchFolder Dir;
};

// Covers three playlists: a concat list naming itself, a concat list naming another file 20,000
// times, and an HLS list naming one segment 20,000 times. Each must be refused by the native probe
// and by the ffprobe engine, with the script never run. Both decoders and the image path must
// throw RefusedMediaException.
TEST_F(HostileMediaInputTest, PlaylistsFailAtOnceOnTheProbeAndBothDecoders) {
    std::string manyEntries = "ffconcat version 1.0\n";
    for (int i = 0; i < 20'000; ++i)
        manyEntries += "file many.mkv\n";
    std::string hls = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
    for (int i = 0; i < 20'000; ++i)
        hls += "#EXTINF:1,\nlist.mp4\n";
    hls += "#EXT-X-ENDLIST\n";
    const struct {
        const char* Name;
        std::string Text;
        const char* Format;
    } kCases[] = {
        {"self.mp4", "ffconcat version 1.0\nfile self.mp4\n", "concat"},
        {"many.mkv", manyEntries, "concat"},
        {"list.mp4", hls, "hls"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.Name);
        const std::string file = Dir / c.Name;
        test::WriteFile(file, c.Text);
        // E.g. for the first case: "'<Dir>/self.mp4' is a playlist (concat), which names other
        // files".
        const std::string reason =
            "'" + file + "' is a playlist (" + c.Format + "), which names other files";

        std::string refusal;
        EXPECT_FALSE(NativeMediaProbe::TryGetMediaInfo(file, &refusal));
        EXPECT_NE(refusal.find(reason), std::string::npos) << refusal;
        // The refusal can be read back alone, and must be the same text the probe gave.
        EXPECT_EQ(NativeMediaProbe::TryGetRefusal(file).value_or(""), refusal);

        // Not handed to ffprobe, which would follow the list just the same.
        for (const bool extendedLogging : {false, true}) {
            test::LogCapture log;
            EXPECT_FALSE(FFProbeEngine::GetMediaInfo(file, extendedLogging));
            EXPECT_NE(log.All().find("Failed to retrieve media info from: " + file),
                      std::string::npos);
            EXPECT_NE(log.All().find(reason), std::string::npos) << log.All();
        }
        EXPECT_FALSE(FFProbeEngine::GetCreationTime(file));
        // Checked once per case, after every ffprobe-engine call in both logging modes.
        EXPECT_FALSE(FfprobeRan());

        try {
            VideoStreamDecoder decoder(file, AV_HWDEVICE_TYPE_NONE, 30'000);
            ADD_FAILURE() << "the video decoder opened a playlist";
        } catch (const RefusedMediaException& error) {
            EXPECT_NE(std::string(error.what()).find(reason), std::string::npos);
        }
        EXPECT_THROW(AudioStreamDecoder(file, 11'025, {}, 30'000), RefusedMediaException);
        std::optional<GrayFrame> gray;
        std::int32_t width = 0, height = 0;
        EXPECT_THROW(FfmpegEngine::TryGetImageInfoAndGrayBytes(file, gray, width, height, false),
                     RefusedMediaException);
    }
}

// Control case: an ordinary Matroska file passes the probe with no refusal and opens. The demuxer
// whitelist leaves out concat but names matroska,webm.
TEST_F(HostileMediaInputTest, OrdinaryMediaStillOpens) {
    const std::string video =
        test::MakeMedia("hostile-ordinary.mkv", {"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=1"});
    if (video.empty())
        GTEST_SKIP() << "ffmpeg cannot make the test media here";
    EXPECT_TRUE(NativeMediaProbe::TryGetMediaInfo(video));
    EXPECT_FALSE(NativeMediaProbe::TryGetRefusal(video));
    EXPECT_NO_THROW(VideoStreamDecoder(video, AV_HWDEVICE_TYPE_NONE, 30'000));
    EXPECT_EQ(LocalMediaInput::FormatWhitelist(FFmpegBinding::Get()).find("concat"),
              std::string::npos);
    EXPECT_NE(LocalMediaInput::FormatWhitelist(FFmpegBinding::Get()).find("matroska,webm"),
              std::string::npos);
}

// A 66-byte file declaring 16000×16000 must be refused from its header alone. At 3 bytes per RGB
// pixel that is 16000 × 16000 × 3 = 768,000,000 bytes, the 768 MB the comment below refers to.
TEST_F(HostileMediaInputTest, HugePicturesAreRefusedBeforeDecoding) {
    const std::string file = Dir / "huge.png";
    test::WriteFile(file, HugePng(16000, 16000));
    const auto header = ImageHeader::Read(file);
    ASSERT_TRUE(header);
    // The refusal quotes the declared size and the header's DataBytes, so the expected text is
    // built from the same header.
    EXPECT_EQ(PictureSizeRule::JudgeImage(file, *header).Refusal.value_or(""),
              "'" + file + "' declares a picture of 16000x16000 pixels in " +
                  std::to_string(header->DataBytes) + " bytes, more than such a file can hold.");
    std::int32_t width = 0, height = 0;

    // The decoders never allocate the picture: they fail, quickly.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW(VideoStreamDecoder(file, AV_HWDEVICE_TYPE_NONE, 60'000), RefusedMediaException);
    std::optional<GrayFrame> gray;
    EXPECT_THROW(FfmpegEngine::TryGetImageInfoAndGrayBytes(file, gray, width, height, false),
                 RefusedMediaException);
    // Far below what decoding 768 MB of pixels takes, even on a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

}  // namespace
}  // namespace qen
