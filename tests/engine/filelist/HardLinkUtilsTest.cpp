/*
 * Tests the checks that decide whether two paths name the same file. On POSIX the decision
 * compares device and inode from stat. The Windows decision takes two optional file identities and
 * asks a supplied fallback only when either identity is absent or empty.
 * VolumePrefixFromMountPoint reduces a mount point string to its volume prefix.
 */
#include "core/engine/filelist/HardLinkUtils.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "support/ScratchFolder.h"

namespace qen {
namespace {

TEST(HardLinkUtilsTest, PosixSameFileByDeviceAndInode) {
    test::ScratchFolder folder;
    const std::string original = folder.Write("a/clip.mp4", "content");
    const std::string copy = folder.Write("b/clip.mp4", "content");
    const std::string link = folder / "b/link.mp4";
    // A hard link shares the original's inode, whereas the copy has its own inode despite equal
    // content.
    ASSERT_EQ(::link(original.c_str(), link.c_str()), 0);
    const std::string symlink = folder / "b/symlink.mp4";
    ASSERT_EQ(::symlink(original.c_str(), symlink.c_str()), 0);
    // This path is never created, so stat fails for it, and any pair involving it is not the same
    // file, even when paired with itself.
    const std::string missing = folder / "missing.mp4";

    const struct {
        const char* Name;
        std::string Path1;
        std::string Path2;
        bool Expected;
    } cases[] = {
        {"hard link", original, link, true},
        {"hard link, other order", link, original, true},
        {"same path", original, original, true},
        // stat follows the link to its target.
        {"symbolic link", symlink, original, true},
        {"copy with equal content", original, copy, false},
        {"second path missing", original, missing, false},
        {"first path missing", missing, original, false},
        {"both missing", missing, missing, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(HardLinkUtils::AreSameFilePosix(c.Path1, c.Path2), c.Expected);
    }
}

TEST(HardLinkUtilsTest, WindowsIdentityDecision) {
    // The first field differs for the other volume and the last field for the other file index.
    // The middle field stays equal throughout.
    const WindowsFileId a{0x1234, 1, 42};
    const WindowsFileId otherIndex{0x1234, 1, 43};
    const WindowsFileId otherVolume{0x1235, 1, 42};
    // A value-initialised identity counts as having none, so the fallback decides even when both
    // sides hold it.
    const WindowsFileId none{};
    const struct {
        const char* Name;
        std::optional<WindowsFileId> Id1;
        std::optional<WindowsFileId> Id2;
        bool FallbackAnswer;
        bool Expected;
        bool FallbackAsked;
    } cases[] = {
        {"equal identities", a, a, false, true, false},
        {"other file index", a, otherIndex, true, false, false},
        {"other volume", a, otherVolume, true, false, false},
        {"first has none (all zero)", none, none, true, true, true},
        {"second has none", a, none, false, false, true},
        {"first not readable", std::nullopt, a, true, true, true},
        {"second not readable", a, std::nullopt, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        bool asked = false;
        // asked records whether the fallback ran. Each case therefore checks both the answer and
        // that the identities alone decided whenever both were present.
        const bool same = detail::AreSameByWindowsIds(c.Id1, c.Id2, [&] {
            asked = true;
            return c.FallbackAnswer;
        });
        EXPECT_EQ(same, c.Expected);
        EXPECT_EQ(asked, c.FallbackAsked);
    }
}

TEST(HardLinkUtilsTest, VolumePrefixFromMountPoint) {
    // Trailing NUL padding and the final backslash are dropped, and a string of only NULs or an
    // empty string gives an empty prefix. The explicit lengths keep the NULs in the strings, which
    // plain literals would cut off at the first NUL.
    const struct {
        std::string MountPoint;
        std::string Expected;
    } cases[] = {
        {std::string("C:\\\0\0\0", 6), "C:"},
        {"D:\\Mounts\\Media\\", "D:\\Mounts\\Media"},
        {"\\\\server\\share\\", "\\\\server\\share"},
        {std::string("\0\0", 2), ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Expected);
        EXPECT_EQ(detail::VolumePrefixFromMountPoint(c.MountPoint), c.Expected);
    }
}

}  // namespace
}  // namespace qen
