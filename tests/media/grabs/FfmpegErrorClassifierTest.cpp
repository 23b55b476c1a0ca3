/*
 * Checks how ffmpeg error text is sorted into categories and turned into user hints, and how the
 * ffmpeg log capture keeps recent warnings. Categorize applies its rules in a fixed order, so text
 * matching several rules gets the category of the first. HintFor gives a hint for each known
 * category and none for Unknown or out-of-range values. Classify combines the two. The capture
 * keeps per-thread lists of trimmed warning-or-worse lines, and each test clears them first.
 */
#include "core/media/grabs/FfmpegErrorClassifier.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/media/libraries/FfmpegLogCapture.h"

namespace qen {
namespace {

using Cat = FfmpegErrorCategory;

TEST(FfmpegErrorClassifierTest, RulesInTableOrder) {
    const struct {
        const char* Text;
        Cat Expected;
    } cases[] = {
        {"Error while decoding stream #0:0: Invalid data found when processing input",
         Cat::CorruptOrTruncated},
        {"Failed setup for format cuda: hwaccel initialisation returned error",
         Cat::HardwareAcceleration},
        {"PERMISSION DENIED", Cat::FileAccess},
        {"Generic error in an external library", Cat::HardwareAcceleration},
        {"Generic error in an external library | Permission denied", Cat::FileAccess},
        {"[h264 @ 0x1] moov atom NOT found", Cat::CorruptOrTruncated},
        {"Decoder not found; also Permission denied",
         Cat::UnsupportedCodec},  // rule 3 before rule 5
        {"hw_device_ctx missing, moov atom not found", Cat::HardwareAcceleration},
        {"Unable to load shared library 'libavcodec.so.59'", Cat::LibraryLoad},
        {"Version mismatch: libavcodec.so.59 reports major version 58", Cat::LibraryLoad},
        {"file ends early: truncated", Cat::CorruptOrTruncated},
        {"Protocol not found", Cat::FileAccess},
        {"something else entirely", Cat::Unknown},
        {"", Cat::Unknown},
        {" \t\r\n", Cat::Unknown},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FfmpegErrorClassifier::Categorize(c.Text), c.Expected) << c.Text;
}

TEST(FfmpegErrorClassifierTest, HintsPerCategory) {
    EXPECT_FALSE(FfmpegErrorClassifier::HintFor(Cat::Unknown));
    // 42 is no named category, so it gets no hint. Whitespace alone classifies to no hint.
    EXPECT_FALSE(FfmpegErrorClassifier::HintFor(static_cast<Cat>(42)));
    EXPECT_FALSE(FfmpegErrorClassifier::Classify("   "));
    const struct {
        Cat Category;
        const char* Begins;
    } cases[] = {
        {Cat::HardwareAcceleration, "This looks like a GPU/hardware-decoding problem — "},
        {Cat::CorruptOrTruncated, "The file appears to be truncated or corrupt."},
        {Cat::UnsupportedCodec, "This FFmpeg build has no decoder for the file's codec."},
        {Cat::FileAccess,
         "QEN could not read the file (permissions, a locked file, or an invalid/too-long path)."},
        {Cat::LibraryLoad,
         "The FFmpeg shared libraries could not be loaded or are the wrong version."},
    };
    for (const auto& c : cases) {
        auto hint = FfmpegErrorClassifier::HintFor(c.Category);
        ASSERT_TRUE(hint);
        EXPECT_TRUE(hint->starts_with(c.Begins)) << *hint;
    }
    // Classify returns the same hint as HintFor applied to the category Categorize finds.
    EXPECT_EQ(
        FfmpegErrorClassifier::Classify("Error while decoding stream #0:0: Invalid data found"),
        FfmpegErrorClassifier::HintFor(Cat::CorruptOrTruncated));
}

TEST(FfmpegLogCaptureTest, KeepsTheLastEightWarningsOfEachThreadOldestFirst) {
    const struct {
        const char* Name;
        int Lines;
        const char* Expected;
    } cases[] = {
        {"none", 0, ""},
        {"three", 3, "w0 | w1 | w2"},
        {"eight", 8, "w0 | w1 | w2 | w3 | w4 | w5 | w6 | w7"},
        {"ten", 10, "w2 | w3 | w4 | w5 | w6 | w7 | w8 | w9"},
        {"seventeen", 17, "w9 | w10 | w11 | w12 | w13 | w14 | w15 | w16"},
    };
    for (const auto& c : cases) {
        FfmpegLogCapture::Clear();
        for (int i = 0; i < c.Lines; ++i)
            FfmpegLogCapture::Record(24, "  w" + std::to_string(i) + "\r\n");
        EXPECT_EQ(FfmpegLogCapture::GetRecent(), c.Expected) << c.Name;
    }
    FfmpegLogCapture::Clear();
}

TEST(FfmpegLogCaptureTest, IgnoresQuietLevelsAndBlankLinesAndSeparatesThreads) {
    FfmpegLogCapture::Clear();
    // Info (32) and debug (48) are quieter than warning and are dropped; fatal (8) and error (16)
    // are kept, and so is the blank line dropped.
    FfmpegLogCapture::Record(32, "info");       // AV_LOG_INFO
    FfmpegLogCapture::Record(48, "debug");      // AV_LOG_DEBUG
    FfmpegLogCapture::Record(16, "  \n");       // blank
    FfmpegLogCapture::Record(8, "fatal line");  // AV_LOG_FATAL
    FfmpegLogCapture::Record(16, "error line");
    std::string other = "unset";
    // The other thread sees only its own line, and its line never reaches this thread's list.
    std::thread([&] {
        FfmpegLogCapture::Record(16, "other thread");
        other = FfmpegLogCapture::GetRecent();
    }).join();
    EXPECT_EQ(other, "other thread");
    EXPECT_EQ(FfmpegLogCapture::GetRecent(), "fatal line | error line");
    FfmpegLogCapture::Clear();
    EXPECT_EQ(FfmpegLogCapture::GetRecent(), "");
}

}  // namespace
}  // namespace qen
