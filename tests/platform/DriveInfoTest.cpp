/*
 * Checks DriveInfo's mountinfo parsing and network-type test on fixed text, then its answers for
 * this machine: mount roots, network roots and seek penalty, the last compared with the kernel's
 * rotational flag read from sysfs.
 */
#include "core/platform/DriveInfo.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "core/engine/progress/DriveScanPlanner.h"

namespace qen {
namespace {

TEST(DriveInfoTest, ParsesMountInfoLines) {
    const char* text =
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "35 22 0:31 / /media/my\\040disk rw master:3 shared:9 - vfat /dev/sdb1 rw\n"
        "40 22 0:40 / /mnt/share rw - nfs4 server:/export rw\n"
        "garbage line without separator\n"
        "41 22 0:41 / /x rw -\n";
    // Fields after the lone "-" give the type and "\040" is decoded as a space; a line with no
    // separator, or with nothing after it, is dropped, leaving 3 of the 5.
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
    // Roots must come longest first, e.g. "/mnt/share" before "/".
    EXPECT_TRUE(std::is_sorted(
        roots.begin(), roots.end(),
        [](const std::string& a, const std::string& b) { return a.size() > b.size(); }));
    for (const auto& root : roots)
        EXPECT_TRUE(std::filesystem::is_directory(root)) << root;

    EXPECT_TRUE(DriveInfo::IsNetworkRoot("\\\\server\\share"));
    EXPECT_FALSE(DriveInfo::IsNetworkRoot("/no/such/mount"));
    // A path that is no mount, or an empty one, gets no answer at all.
    EXPECT_FALSE(DriveInfo::QueryHasSeekPenalty("/no/such/mount").has_value());
    EXPECT_FALSE(DriveInfo::QueryHasSeekPenalty("").has_value());
    (void)DriveInfo::QueryHasSeekPenalty("/");  // any answer, or none, but no error
}

// The kernel's rotational flag of the disk that holds a folder: the block
// device's own queue, or its disk's when the device is a partition.
std::optional<bool> KernelRotationalFlag(const std::string& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0)
        return std::nullopt;
    std::error_code ec;
    // /sys/dev/block/major:minor is a link; canonical resolves it to the device's own sysfs
    // folder, whose parent is the disk when the device is a partition. A file system on no block
    // device, such as the 0:31 of the parsed text, has no such entry and gives no flag.
    std::filesystem::path device =
        std::filesystem::canonical("/sys/dev/block/" + std::to_string(major(info.st_dev)) + ":" +
                                       std::to_string(minor(info.st_dev)),
                                   ec);
    if (ec)
        return std::nullopt;
    if (std::filesystem::exists(device / "partition"))
        device = device.parent_path();
    std::ifstream in(device / "queue" / "rotational");
    char flag = 0;
    if (!(in >> flag) || (flag != '0' && flag != '1'))
        return std::nullopt;
    return flag == '1';
}

TEST(DriveInfoTest, SeekPenaltyIsTheDisksRotationalFlag) {
    for (const auto& root : DriveScanPlanner::SnapshotMountRoots()) {
        // For every root the query must give the kernel's flag, or none exactly where the kernel
        // has none.
        EXPECT_EQ(DriveInfo::QueryHasSeekPenalty(root), KernelRotationalFlag(root)) << root;
    }
    // The planner asks only for drive-letter roots; elsewhere the latency
    // probe decides.
    EXPECT_EQ(DriveScanPlanner::QueryHasSeekPenalty("/"), std::nullopt);
}

}  // namespace
}  // namespace qen
