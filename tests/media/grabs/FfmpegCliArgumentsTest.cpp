/*
 * Builds ffmpeg argument vectors without running any tool, and checks each one item by item
 * against a vector put together from shared pieces. Those pieces are a quiet common head, a video
 * head that adds -xerror and slice threading, the fixed gray and AI scale filters, and a raw-pixel
 * tail that writes one frame to standard output. Images get -max_pixels and never seek. Videos
 * always seek and fail on reported damage. Only the JPEG-bound test touches disk: it writes small
 * header-only files that the grab builder reads to choose its decoder bounds. The tokenizer and
 * the stderr noise filter of FfmpegEngine are checked on literal text.
 */
#include "core/media/grabs/FfmpegCliArguments.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include "core/media/grabs/FfmpegEngine.h"
#include "core/media/pictures/PictureSizeRule.h"
#include "media/MediaTestSupport.h"

namespace qen {
namespace {

using Args = std::vector<std::string>;
using ::testing::ElementsAreArray;

// Both filters scale to a fixed square with bicubic sampling: 32×32 one-byte gray makes the
// 1,024-byte graybytes, and 224×224 rgb24 makes 224·224·3 = 150,528 bytes.
constexpr const char* kGrayVf = "scale=32:32:flags=bicubic,format=gray";
constexpr const char* kAiVf = "scale=224:224:flags=bicubic,format=rgb24";
// The decoder bound of an image whose header cannot be read (the files here
// do not exist): the size rule's budget with a decoder's padding.
const std::string kUnknownLimit = std::to_string(PictureSizeRule::DecoderPixelLimit(0, 0));

// Position defaults to a zero TimeSpan, and as the first grab case shows, a video still gets an
// explicit seek to 00:00:00.
FfmpegSettings Gray(std::string file, TimeSpan at = {}) {
    FfmpegSettings s;
    s.File = std::move(file);
    s.GrayScale = true;
    s.Position = at;
    return s;
}

// The output end shared by every raw grab: exactly one video frame, raw pixels in the given
// format, written to pipe:1 for the engine to read.
Args Tail(const char* pixFmt) {
    return {"-frames:v", "1", "-f", "rawvideo", "-pix_fmt", pixFmt, "pipe:1"};
}

// Joins the pieces in the order given, so an expected vector reads left to right like the command.
Args Concat(std::initializer_list<Args> parts) {
    Args all;
    for (const Args& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// Shared by images and videos; images use it alone, while videos append the two damage-related
// options below.
const Args kHead{"-hide_banner", "-loglevel", "error", "-nostdin"};
// Videos: a frame reported damaged on the way to the position fails the run;
// slice threads keep those reports.
const Args kVideoHead = Concat({kHead, {"-xerror", "-thread_type", "slice"}});

// The hardware mode adds -hwaccel only when it is not "none" and the request allows hardware; -ss
// always comes before -i. A custom -vf is merged in front of the fixed filter and the other custom
// items follow it. AI frames drop the custom filter but keep the other custom items. A % in an
// image name brings image2 with pattern_type none, except for gif; videos never get it.
TEST(FfmpegCliArgumentsTest, GrabArgumentVectors) {
    FfmpegSettings ai = Gray("/m/v.mkv", TimeSpan(15 * TimeSpan::kTicksPerSecond));
    ai.AiFrame = true;
    FfmpegSettings noHw = Gray("/m/v.mp4");
    noHw.NoHardwareAcceleration = true;
    const struct {
        const char* Name;
        FfmpegSettings Request;
        const char* Hw;
        const char* Custom;
        Args Expected;
    } cases[] = {
        {"video at zero still seeks", Gray("/m/v.mp4"), "none", "",
         Concat({kVideoHead, {"-ss", "00:00:00", "-i", "/m/v.mp4", "-vf", kGrayVf}, Tail("gray")})},
        {"image never seeks", Gray("/m/p.PNG", TimeSpan(50'000'000)), "none", "",
         Concat({kHead,
                 {"-max_pixels", kUnknownLimit, "-i", "/m/p.PNG", "-vf", kGrayVf},
                 Tail("gray")})},
        {"ai frame ignores GrayScale and the custom filter", ai, "auto", "-vf crop=100:100 -an",
         Concat({kVideoHead,
                 {"-hwaccel", "auto", "-ss", "00:00:15", "-i", "/m/v.mkv", "-vf", kAiVf, "-an"},
                 Tail("rgb24")})},
        {"vulkan is passed on", Gray("/m/v.mp4"), "vulkan", "",
         Concat({kVideoHead,
                 {"-hwaccel", "vulkan", "-ss", "00:00:00", "-i", "/m/v.mp4", "-vf", kGrayVf},
                 Tail("gray")})},
        {"request without hardware", noHw, "cuda", "",
         Concat({kVideoHead, {"-ss", "00:00:00", "-i", "/m/v.mp4", "-vf", kGrayVf}, Tail("gray")})},
        {"custom filter before the gray filter", Gray("/m/v.mp4"), "none", "-vf crop=100:100 -an",
         Concat({kVideoHead,
                 {"-ss", "00:00:00", "-i", "/m/v.mp4", "-vf",
                  std::string("crop=100:100,") + kGrayVf, "-an"},
                 Tail("gray")})},
        {"last filter pair wins, -filter:v too", Gray("/m/v.mp4"), "none",
         "-vf a -filter:v \"b, c\" -y",
         Concat({kVideoHead,
                 {"-ss", "00:00:00", "-i", "/m/v.mp4", "-vf", std::string("b, c,") + kGrayVf, "-y"},
                 Tail("gray")})},
        {"lone trailing -vf is an argument", Gray("/m/v.mp4"), "none", "-an -vf",
         Concat({kVideoHead,
                 {"-ss", "00:00:00", "-i", "/m/v.mp4", "-vf", kGrayVf, "-an", "-vf"},
                 Tail("gray")})},
        {"blank custom arguments", Gray("/m/v.mp4"), "none", " \t ",
         Concat({kVideoHead, {"-ss", "00:00:00", "-i", "/m/v.mp4", "-vf", kGrayVf}, Tail("gray")})},
        {"image named like a sequence is read as one file", Gray("/m/shot%d.png"), "none", "",
         Concat({kHead,
                 {"-max_pixels", kUnknownLimit, "-f", "image2", "-pattern_type", "none", "-i",
                  "/m/shot%d.png", "-vf", kGrayVf},
                 Tail("gray")})},
        {"gif with % has its own reader, not image2", Gray("/m/shot%d.gif"), "none", "",
         Concat({kHead,
                 {"-max_pixels", kUnknownLimit, "-i", "/m/shot%d.gif", "-vf", kGrayVf},
                 Tail("gray")})},
        {"video with % needs no image options", Gray("/m/100%.mp4"), "none", "",
         Concat(
             {kVideoHead, {"-ss", "00:00:00", "-i", "/m/100%.mp4", "-vf", kGrayVf}, Tail("gray")})},
    };
    // The false argument leaves tile-grid mapping off, so every case here uses a plain -vf, and
    // HasFilter holds because each gray or AI grab carries a scale filter.
    for (const auto& c : cases) {
        const auto command = detail::BuildGrabCommand(c.Request, false, c.Hw, c.Custom);
        EXPECT_THAT(command.Arguments, ElementsAreArray(c.Expected)) << c.Name;
        EXPECT_TRUE(command.HasFilter) << c.Name;
    }
}

// An image's decoder gets the size rule's bounds from its header: a JPEG
// above the budget is decoded at half its sides, as on the library path,
// and its decoder takes its full declared size, which is above the budget.
TEST(FfmpegCliArgumentsTest, ImageDecodersAreBoundByTheirHeaders) {
    // After the four marker bytes, each 16-bit value is written high byte first, so height and
    // width land as big-endian fields. resize then pads the string with zero bytes up to the
    // requested file size.
    const auto jpeg = [](std::uint16_t w, std::uint16_t h, std::size_t bytes) {
        std::string b = "\xFF\xD8\xFF\xC0";
        for (const std::uint16_t v :
             {std::uint16_t{17}, std::uint16_t(8 << 8 | h >> 8),
              std::uint16_t((h & 0xFF) << 8 | w >> 8), std::uint16_t((w & 0xFF) << 8 | 3)})
            b += {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
        b.resize(bytes, '\0');
        return b;
    };
    // 4,000×3,000 stays within the budget and gets the same bound as an unreadable header.
    // 12,000×9,000 = 108,000,000 pixels brings -lowres 1 and a limit of each side plus 128: 12,128
    // × 9,128 = 110,704,384.
    const struct {
        const char* Name;
        std::string Bytes;
        Args Bounds;
    } kCases[] = {
        {"ordinary photo", jpeg(4'000, 3'000, 20'000), {"-max_pixels", kUnknownLimit}},
        {"108-megapixel photo",
         jpeg(12'000, 9'000, 20'000),
         {"-lowres", "1", "-max_pixels", std::to_string(12'128 * 9'128)}},
    };
    test::ScratchFolder dir;
    // Both cases reuse one path, so each builder call must read the header just written rather
    // than anything from the earlier case.
    for (const auto& c : kCases) {
        const std::string file = dir / "photo.jpg";
        test::WriteFile(file, c.Bytes);
        const auto command = detail::BuildGrabCommand(Gray(file), false, "none", "");
        EXPECT_THAT(
            command.Arguments,
            ElementsAreArray(Concat({kHead, c.Bounds, {"-i", file, "-vf", kGrayVf}, Tail("gray")})))
            << c.Name;
    }
}

// With tile-grid mapping on, the gray chain moves into -filter_complex. It reads the first stream
// group and ends in a [qen] label that is mapped explicitly. The custom -an still follows, and
// ExpectedSize stays 32×32 = 1,024.
TEST(FfmpegCliArgumentsTest, TileGridTryMapsTheFirstStreamGroup) {
    const auto command = detail::BuildGrabCommand(Gray("/m/p.heic"), true, "none", "-an");
    EXPECT_THAT(command.Arguments,
                ElementsAreArray(
                    Concat({kHead,
                            {"-max_pixels", kUnknownLimit, "-i", "/m/p.heic", "-filter_complex",
                             std::string("[0:g:0]") + kGrayVf + "[qen]", "-map", "[qen]", "-an"},
                            Tail("gray")})));
    EXPECT_EQ(command.ExpectedSize, 1024u);
}

TEST(FfmpegCliArgumentsTest, ThumbnailFiltersAndQuality) {
    // Widens the width by the sample aspect ratio, reading 0 as 1, keeps iw when the widened width
    // would exceed 65,536, and then sets sar to 1. The backslashes escape commas inside the filter
    // expressions.
    const std::string aspect =
        "scale=if(gt(iw*if(eq(sar\\,0)\\,1\\,sar)\\,65536)\\,iw\\,trunc(iw*if(eq(sar\\,0)\\,1\\,"
        "sar))):"
        "ih,setsar=1";
    // Without Fullsize, each side is bounded by MaxWidth, with 0 giving 100. With Fullsize that
    // bound goes, videos keep the aspect step, and a full-size image without custom text has no
    // -vf at all. Quality 0 and 90 both give -q:v 3, 100 and 250 both give 2, 1 gives 11, and 55
    // gives 6.
    const struct {
        const char* File;
        int MaxWidth, Quality;
        bool Fullsize;
        const char* Custom;
        std::optional<std::string> Filter;
        const char* Q;
    } cases[] = {
        {"/m/v.mp4", 0, 0, false, "",
         aspect + ",scale=min(100\\,iw):min(100\\,ih):force_original_aspect_ratio=decrease", "3"},
        {"/m/p.jpg", 320, 90, false, "-vf hflip",
         "scale=min(320\\,iw):min(320\\,ih):force_original_aspect_ratio=decrease,hflip", "3"},
        {"/m/v.mp4", 0, 100, true, "", aspect, "2"},
        {"/m/v.mp4", 0, 250, true, "-vf hflip", aspect + ",hflip", "2"},
        {"/m/p.jpg", 0, 1, true, "-vf hflip", "hflip", "11"},
        {"/m/p.jpg", 0, 55, true, "", std::nullopt, "6"},
    };
    for (const auto& c : cases) {
        FfmpegSettings s;
        s.File = c.File;
        s.MaxWidth = c.MaxWidth;
        s.Quality = c.Quality;
        s.Fullsize = c.Fullsize;
        const auto command = detail::BuildGrabCommand(s, false, "none", c.Custom);
        const Args& a = command.Arguments;
        const auto vf = std::find(a.begin(), a.end(), "-vf");
        EXPECT_EQ(command.HasFilter, c.Filter.has_value()) << c.File << c.Quality;
        if (c.Filter) {
            ASSERT_NE(vf, a.end());
            EXPECT_EQ(*(vf + 1), *c.Filter);
        } else {
            EXPECT_EQ(vf, a.end());
        }
        // The last six items start at the "1" of -frames:v and show the single MJPEG frame and its
        // quality going to standard output.
        EXPECT_THAT(Args(a.end() - 6, a.end()),
                    ElementsAreArray(Args{"1", "-f", "mjpeg", "-q:v", c.Q, "pipe:1"}));
        // ExpectedSize is empty here, so the length of a JPEG output is not checked.
        EXPECT_FALSE(command.ExpectedSize);
    }
}

// Ticks run 10,000,000 to the second: 15,000,000 prints as 1.5 with seven fraction digits, and
// whole seconds print no fraction. Hours keep counting past 24 and negatives get a leading minus.
// The magnitude of INT64_MIN has no int64 counterpart, yet the expected text is that full
// magnitude.
TEST(FfmpegCliArgumentsTest, SeekPositionCountsHoursPastADay) {
    const struct {
        std::int64_t Ticks;
        const char* Text;
    } cases[] = {
        {0, "00:00:00"},
        {15'000'000, "00:00:01.5000000"},
        {1, "00:00:00.0000001"},
        {25 * TimeSpan::kTicksPerHour, "25:00:00"},
        {100 * TimeSpan::kTicksPerHour + 61 * TimeSpan::kTicksPerSecond + 1234567,
         "100:01:01.1234567"},
        {-90 * TimeSpan::kTicksPerSecond, "-00:01:30"},
        {INT64_MIN, "-256204778:48:05.4775808"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::FormatSeekPosition(TimeSpan(c.Ticks)), c.Text);
}

// One decode is split in two branches. The gray branch goes to the pipe, and the rgb24 branch goes
// to the file named last, with -y so that an existing file there is overwritten.
TEST(FfmpegCliArgumentsTest, CombinedAndDenseArguments) {
    EXPECT_THAT(detail::BuildCombinedArguments("/m/v.mp4", TimeSpan(2 * TimeSpan::kTicksPerSecond),
                                               false, "cuda", "0:v", "/tmp/QEN.AiFrame.x.rgb"),
                ElementsAreArray(
                    Concat({kVideoHead,
                            {"-hwaccel",
                             "cuda",
                             "-ss",
                             "00:00:02",
                             "-i",
                             "/m/v.mp4",
                             "-filter_complex",
                             "[0:v]split=2[g][r];[g]scale=32:32:flags=bicubic,format=gray[gout];"
                             "[r]scale=224:224:flags=bicubic,format=rgb24[rout]",
                             "-map",
                             "[gout]",
                             "-frames:v",
                             "1",
                             "-f",
                             "rawvideo",
                             "-pix_fmt",
                             "gray",
                             "pipe:1",
                             "-map",
                             "[rout]",
                             "-frames:v",
                             "1",
                             "-f",
                             "rawvideo",
                             "-pix_fmt",
                             "rgb24",
                             "-y",
                             "/tmp/QEN.AiFrame.x.rgb"}})));
    // A HEIF input gets the image head and -max_pixels, and the split reads from the stream-group
    // label passed in.
    const auto image =
        detail::BuildCombinedArguments("/m/p.heif", TimeSpan(9), true, "cuda", "0:g:0", "/t/a.rgb");
    // Nine items: the four of kHead plus -max_pixels, its value, -i, the file and -filter_complex.
    EXPECT_THAT(
        Args(image.begin(), image.begin() + 9),
        ElementsAreArray(
            Concat({kHead, {"-max_pixels", kUnknownLimit, "-i", "/m/p.heif", "-filter_complex"}})));
    EXPECT_TRUE(image[9].starts_with("[0:g:0]split=2"));

    // Decodes key frames only and drops audio, subtitle and data streams. fps=1/2.5 with round=up
    // takes one frame per 2.5 s, and -frames:v caps the output at the maximum, 400.
    EXPECT_THAT(detail::BuildDenseArguments("/m/v.mp4", 2.5, 400),
                ElementsAreArray(Concat(
                    {kHead,
                     {"-skip_frame", "nokey", "-an", "-sn", "-dn", "-i", "/m/v.mp4", "-vf",
                      "fps=1/2.5:round=up,scale=224:224:flags=bicubic,format=rgb24", "-frames:v",
                      "400", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"}})));
    // At most three decimals with trailing zeros dropped: 1/3 gives 0.333, 0.0004 rounds to 0, and
    // 10.0 gives 10.
    const struct {
        double Seconds;
        const char* Text;
    } intervals[] = {{10.0, "10"}, {2.5, "2.5"}, {1.0 / 3, "0.333"}, {0.0004, "0"}, {1.25, "1.25"}};
    for (const auto& c : intervals)
        EXPECT_EQ(detail::FormatDenseInterval(c.Seconds), c.Text);
}

// The relative name gets the working directory in front, so the item after -i starts with '/' even
// though the name starts with '-'.
TEST(FfmpegCliArgumentsTest, RelativeInputBecomesAbsolute) {
    Args a;
    detail::AppendInput(a, "-weird name.mp4");
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0], "-i");
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(a[1], std::string(cwd) + "/-weird name.mp4");
}

// Only spaces split, so a tab stays inside its token. Double quotes group text and are removed,
// and a bare "" pair adds no token. An unterminated quote runs to the end, and shell characters
// come back as plain tokens.
TEST(FfmpegEngineTest, TokenizeArgs) {
    const struct {
        const char* Text;
        Args Tokens;
    } cases[] = {
        {"-vf \"crop=10:10, hflip\"  -y", {"-vf", "crop=10:10, hflip", "-y"}},
        {"", {}},
        {"   ", {}},
        {"a\tb c", {"a\tb", "c"}},
        {"x\"\"y \"\" z", {"xy", "z"}},
        {"\"unterminated quote", {"unterminated quote"}},
        {"; rm -rf / $(id)", {";", "rm", "-rf", "/", "$(id)"}},
    };
    for (const auto& c : cases)
        EXPECT_THAT(FfmpegEngine::TokenizeArgs(c.Text), ElementsAreArray(c.Tokens)) << c.Text;
}

// Signature and chunk-size lines from png and image2 are dropped, in capitals too, as is an
// input-tagged png decoding error. A decoding error tagged plain [png] is kept. Runs of blank
// lines collapse to one line break, and empty text stays empty.
TEST(FfmpegEngineTest, FilterBenignImageDemuxerNoise) {
    const struct {
        const char* Text;
        const char* Kept;
    } cases[] = {
        {"\r\n[png @ 0x1] Invalid PNG signature 0x1.\r\n[image2 @ 0x2] CHUNK TOO BIG", ""},
        {"\r\n[in#0/png @ 0x1] Decoding error\r\nreal problem", "\r\nreal problem"},
        {"\r\n[png @ 0x1] Decoding error", "\r\n[png @ 0x1] Decoding error"},
        {"\r\n\r\na\r\n\r\nb", "\r\na\r\nb"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FfmpegEngine::FilterBenignImageDemuxerNoise(c.Text), c.Kept) << c.Text;
}

}  // namespace
}  // namespace qen

namespace qen {
namespace {

// A position that gave no frame is tried again decoding forward: from 10 s
// before it (when it lies further in), then from the start.
TEST(FfmpegCliArgumentsTest, NoFrameRetriesDecodeForwardToThePosition) {
    const auto s = [](double seconds) { return TimeSpan::FromSeconds(seconds); };
    // Position 0 has nothing earlier to start from; 5 s lies within the first 10 s, so only the
    // start is tried; 12.5 s gives 2.5 s, then 0.
    EXPECT_TRUE(detail::NoFrameRetryStarts(TimeSpan(0)).empty());
    EXPECT_EQ(detail::NoFrameRetryStarts(s(5)), std::vector<TimeSpan>{TimeSpan(0)});
    EXPECT_EQ(detail::NoFrameRetryStarts(s(12.5)), (std::vector<TimeSpan>{s(2.5), TimeSpan(0)}));

    FfmpegSettings request;
    request.File = "/m/v.ts";
    request.GrayScale = true;
    request.Position = s(12.5);
    const struct {
        TimeSpan From;
        std::vector<std::string> Seek;
    } kCases[] = {
        {s(2.5), {"-ss", "00:00:02.5000000", "-i", "/m/v.ts", "-ss", "00:00:10"}},
        {TimeSpan(0), {"-i", "/m/v.ts", "-ss", "00:00:12.5000000"}},
    };
    // The input seek goes to From and an output seek covers the rest: 12.5 − 2.5 = 10 s, printed
    // 00:00:10. From 0 there is no input seek, and the output seek is the whole 12.5 s.
    for (const auto& c : kCases) {
        const auto grab = detail::BuildGrabCommand(request, false, "none", "", c.From).Arguments;
        const auto combined = detail::BuildCombinedArguments(request.File, request.Position, true,
                                                             "none", "0:v", "/t/a.rgb", c.From);
        for (const auto* a : {&grab, &combined}) {
            // Hardware mode "none" adds no items, so the seek begins right after the video head in
            // both vectors.
            const std::size_t head = kVideoHead.size();
            ASSERT_GT(a->size(), head + c.Seek.size());
            EXPECT_EQ(
                std::vector<std::string>(a->begin() + head, a->begin() + head + c.Seek.size()),
                c.Seek);
        }
    }
}

}  // namespace
}  // namespace qen
