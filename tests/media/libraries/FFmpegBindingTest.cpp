/*
 * Tests the runtime-loaded FFmpeg function table. It checks that every slot is filled and that the
 * library major versions match the headers. It covers the rule detail::VersionMismatch applies to
 * a reported version, and that FFmpegHelper turns error codes into FFmpeg's own texts. It also
 * checks that FfmpegLogCapture formats log calls through the loaded library. Tests that need the
 * libraries skip when they cannot be found or loaded.
 */
#include "core/media/libraries/FFmpegApi.h"

#include <gtest/gtest.h>

#include <cstdarg>

#include "core/media/grabs/FfmpegErrorClassifier.h"
#include "core/media/libraries/FFmpegHelper.h"
#include "core/media/libraries/FfmpegLogCapture.h"
#include "core/media/libraries/ffcompat/StreamGroups.h"
#include "core/media/tools/FFExceptions.h"

namespace qen {
namespace {

TEST(FFmpegBindingTest, LoadsEveryFunctionAndMatchesTheHeaderMajors) {
    if (!FFmpegHelper::DoFFmpegLibraryFilesExist())
        GTEST_SKIP() << "FFmpeg libraries not installed";
    const FFmpegApi* ff = FFmpegBinding::TryGet();
    ASSERT_NE(ff, nullptr) << FFmpegBinding::FailureReason();
    EXPECT_TRUE(FFmpegHelper::CanLoadNativeLibraries());
    // AV_VERSION_INT packs major<<16 | minor<<8 | micro, so shifting right by 16 leaves the major,
    // e.g. AV_VERSION_INT(59, 37, 100) >> 16 = 59.
    EXPECT_EQ(ff->avutil_version() >> 16, unsigned(LIBAVUTIL_VERSION_MAJOR));
    EXPECT_EQ(ff->avcodec_version() >> 16, unsigned(LIBAVCODEC_VERSION_MAJOR));
    EXPECT_EQ(ff->avformat_version() >> 16, unsigned(LIBAVFORMAT_VERSION_MAJOR));
    // Every slot is filled.
#define QEN_CHECK_SLOT(lib, name) EXPECT_NE(ff->name, nullptr) << #name;
    // QEN_FFMPEG_FUNCTIONS expands the given macro once per (library, function) pair, so every
    // function gets its own check that names it on failure.
    QEN_FFMPEG_FUNCTIONS(QEN_CHECK_SLOT)
#undef QEN_CHECK_SLOT
    // A call through the table does real work.
    AVFrame* frame = ff->av_frame_alloc();
    ASSERT_NE(frame, nullptr);
    // av_frame_free also sets the caller's pointer to null, so the null check below shows the call
    // reached the library.
    ff->av_frame_free(&frame);
    EXPECT_EQ(frame, nullptr);
    EXPECT_EQ(ffcompat::StreamGroupCount(nullptr), 0u);
}

// Against a header of 59.37.100, any 59.x with x ≥ 37 fits whatever its micro (59.37.0 fits
// although 0 < 100). 59.36.200 fails on the minor despite its higher micro. A different major
// fails with its own message.
TEST(FFmpegBindingTest, VersionsMustMatchTheMajorAndReachTheMinor) {
    const unsigned header = AV_VERSION_INT(59, 37, 100);
    const struct {
        unsigned Reported;
        const char* Expected;  // "" = fits
    } cases[] = {
        {AV_VERSION_INT(59, 37, 100), ""},
        {AV_VERSION_INT(59, 37, 0), ""},
        {AV_VERSION_INT(59, 40, 0), ""},
        {AV_VERSION_INT(59, 36, 200),
         "Version mismatch: libx.so.59 reports version 59.36, this program is built for 59.37 or a "
         "later minor version"},
        {AV_VERSION_INT(60, 1, 0),
         "Version mismatch: libx.so.59 reports major version 60, this program is built for 59"},
    };
    for (const auto& c : cases) {
        const auto why = detail::VersionMismatch("libx.so.59", c.Reported, header);
        // value_or("") turns "fits" (no reason) into "", so every case compares as a string.
        EXPECT_EQ(why.value_or(""), c.Expected) << c.Reported;
    }
}

TEST(FFmpegBindingTest, ErrorTextsComeFromFFmpeg) {
    if (FFmpegBinding::TryGet() == nullptr)
        GTEST_SKIP() << "FFmpeg libraries not loadable";
    // Zero and positive codes pass through unchanged; only negative ones throw, carrying FFmpeg's
    // text for the code.
    EXPECT_EQ(FFmpegHelper::ThrowExceptionIfError(0), 0);
    EXPECT_EQ(FFmpegHelper::ThrowExceptionIfError(17), 17);
    try {
        FFmpegHelper::ThrowExceptionIfError(AVERROR(ENOENT));
        FAIL() << "no exception";
    } catch (const FFInvalidExitCodeException& e) {
        EXPECT_STREQ(e.what(), "No such file or directory");
    }
    EXPECT_EQ(FFmpegHelper::Av_strerror(AVERROR_INVALIDDATA),
              "Invalid data found when processing input");
    // -1 is FFmpeg's unnamed failure (a demuxer that cannot seek, say), not a
    // question of permissions: its text says so and suggests no remedy.
    try {
        FFmpegHelper::ThrowExceptionIfError(-1);
        FAIL() << "no exception";
    } catch (const FFInvalidExitCodeException& e) {
        // The -1 text is a fixed one of FFmpegHelper's rather than the library's. The classifier
        // finds nothing in it to act on.
        EXPECT_EQ(e.what(), FFmpegHelper::kGenericFailureText);
        EXPECT_FALSE(FfmpegErrorClassifier::Classify(e.what()));
    }
}

// Builds a real va_list so LogCallback is called the way the library calls its log callback, with
// no context object; va_start and va_end bracket the call.
void CallLog(int level, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    FfmpegLogCapture::LogCallback(nullptr, level, format, arguments);
    va_end(arguments);
}

TEST(FFmpegBindingTest, LogCallbackFormatsThroughTheLoadedLibrary) {
    if (FFmpegBinding::TryGet() == nullptr)
        GTEST_SKIP() << "FFmpeg libraries not loadable";
    // The callback is installed before Clear, so the buffer starts empty under the active
    // callback.
    FfmpegLogCapture::EnsureInstalled();
    FfmpegLogCapture::Clear();
    CallLog(AV_LOG_ERROR, "decoder %s failed with %d\n", "h264", 42);
    CallLog(AV_LOG_INFO, "an information line %d\n", 1);
    CallLog(AV_LOG_WARNING, "  spaced  \n");
    // The info line is dropped and the error and warning are kept in order. Each is formatted with
    // its arguments, stripped of surrounding spaces and the newline, and joined with " | ".
    EXPECT_EQ(FfmpegLogCapture::GetRecent(), "decoder h264 failed with 42 | spaced");
    FfmpegLogCapture::Clear();
}

}  // namespace
}  // namespace qen
