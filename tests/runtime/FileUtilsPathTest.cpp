#include <gtest/gtest.h>

#include "core/runtime/FileUtils.h"

namespace qen {
namespace {

TEST(FileUtilsPathTest, ExtensionsAndMediaKinds) {
    const struct {
        const char* Path;
        const char* Extension;
        bool Video;
        bool Image;
        bool Heif;
    } cases[] = {
        {"/m/a.JPG", ".JPG", false, true, false},
        {"/m/b.Mp4", ".Mp4", true, false, false},
        {"/m/clip.jpg.mp4", ".mp4", true, false, false},
        {"/m/c.mp4.part", ".part", false, false, false},
        {"/m/d.", "", false, false, false},  // ends in the dot
        {"/m/README", "", false, false, false},
        {"/m.jpg/README", "", false, false, false},  // a dot in a folder is no extension
        {"/m/x.tif", ".tif", false, false, false},
        {"/m/p.HEIC", ".HEIC", false, true, true},
        {"/m/p.heif", ".heif", false, true, true},
        {"/m/.mkv", ".mkv", true, false, false},  // a hidden file is a file like any other
    };
    for (const auto& c : cases) {
        const std::string ext = FileUtils::GetExtension(c.Path);
        EXPECT_EQ(ext, c.Extension) << c.Path;
        EXPECT_EQ(FileUtils::IsVideoExtension(ext), c.Video) << c.Path;
        EXPECT_EQ(FileUtils::IsImageExtension(ext), c.Image) << c.Path;
        EXPECT_EQ(FileUtils::IsMediaExtension(ext), c.Video || c.Image) << c.Path;
        EXPECT_EQ(FileUtils::IsHeifImageFile(c.Path), c.Heif) << c.Path;
    }
}

TEST(FileUtilsPathTest, SafePathCombineKeepsRootedNamesInside) {
    const struct {
        const char* Folder;
        const char* Name;
        const char* Expected;
    } cases[] = {
        {"/state", "x.db", "/state/x.db"},
        {"/state/", "x.db", "/state/x.db"},
        {"/state", "/x.db", "/state/x.db"},
        {"/state", "//\\/x.db", "/state/x.db"},
        {"/state", "/", "/state"},
        {"/state", "", "/state"},
        {"", "x.db", "x.db"},
        {"/state", "sub/x.db", "/state/sub/x.db"},
        // Not rooted here: a backslash is an ordinary character of a name.
        {"/state", "\\x.db", "/state/\\x.db"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FileUtils::SafePathCombine(c.Folder, c.Name), c.Expected)
            << c.Folder << " + " << c.Name;
    }
}

TEST(FileUtilsPathTest, FFmpegSafePathsAreWellFormedUtf8) {
    const struct {
        std::string Path;
        bool Safe;
    } cases[] = {
        {"", true},
        {"/m/plain.mp4", true},
        {"/m/\xC3\xA9t\xC3\xA9.mp4", true},      // é
        {"/m/\xF0\x9F\x8E\xAC clip.mp4", true},  // U+1F3AC, beyond the basic plane
        {"/m/\xED\xA0\xBD.mp4", false},          // a lone high surrogate, as WTF-8
        {"/m/\xED\xB0\x80.mp4", false},          // a lone low surrogate
        {"/m/\xFF.mp4", false},                  // not UTF-8 at all
        {"/m/\xC0\xAF.mp4", false},              // overlong '/'
    };
    for (const auto& c : cases)
        EXPECT_EQ(FileUtils::IsPathFFmpegSafe(c.Path), c.Safe) << c.Path;
}

}  // namespace
}  // namespace qen
