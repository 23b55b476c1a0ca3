#include "core/platform/DriveInfo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/engine/DriveScanPlanner.h"

namespace qen {
namespace {

TEST(DriveInfoTest, ParsesMountInfoLines) {
    const char* text =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "35 22 0:31 / /media/my\\040disk rw master:3 shared:9 - vfat /dev/sdb1 rw\n"
        "40 22 0:40 / /mnt/share rw - nfs4 server:/export rw\n"
        "garbage line without separator\n"
        "41 22 0:41 / /x rw -\n";
    const auto lines = DriveInfo::ParseMountInfo(text);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].MountPoint, "/");
    EXPECT_EQ(lines[0].FileSystemType, "ext4");
    EXPECT_EQ(lines[1].MountPoint, "/media/my disk");
    EXPECT_EQ(lines[1].FileSystemType, "vfat");
    EXPECT_EQ(lines[2].FileSystemType, "nfs4");
    EXPECT_TRUE(DriveInfo::IsNetworkFileSystemType("nfs4"));
    EXPECT_TRUE(DriveInfo::IsNetworkFileSystemType("cifs"));
    EXPECT_FALSE(DriveInfo::IsNetworkFileSystemType("ext4"));
}

TEST(DriveInfoTest, QueriesOfThisSystemAnswerWithoutThrowing) {
    const auto roots = DriveScanPlanner::SnapshotMountRoots();
    ASSERT_FALSE(roots.empty());
    EXPECT_NE(std::find(roots.begin(), roots.end(), "/"), roots.end());
    EXPECT_TRUE(std::is_sorted(roots.begin(), roots.end(),
                               [](const std::string& a, const std::string& b) { return a.size() > b.size(); }));
    for (const auto& root : roots)
        EXPECT_TRUE(std::filesystem::is_directory(root)) << root;

    EXPECT_TRUE(DriveInfo::IsNetworkRoot("\\\\server\\share"));
    EXPECT_FALSE(DriveInfo::IsNetworkRoot("/no/such/mount"));
    EXPECT_FALSE(DriveInfo::QueryHasSeekPenalty("/no/such/mount").has_value());
    EXPECT_FALSE(DriveInfo::QueryHasSeekPenalty("").has_value());
    (void)DriveInfo::QueryHasSeekPenalty("/");  // any answer, or none, but no error
}

}  // namespace
}  // namespace qen
