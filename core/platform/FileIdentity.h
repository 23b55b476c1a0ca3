#pragma once
// Which file on disk a path names, for telling hard links of one file from
// copies. POSIX systems answer with the (device, inode) pair of stat; Windows
// with the (volume serial number, file index) triple of an open handle and
// with the list of a file's link names. The Windows calls exist only in a
// Windows build; elsewhere they give no identity and no link names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qen {

struct PosixFileId {
    std::uint64_t Device = 0;
    std::uint64_t Inode = 0;
    bool operator==(const PosixFileId&) const = default;
};

// BY_HANDLE_FILE_INFORMATION's dwVolumeSerialNumber, nFileIndexHigh and
// nFileIndexLow. All three zero means the file system gave no identity.
struct WindowsFileId {
    std::uint32_t VolumeSerialNumber = 0;
    std::uint32_t FileIndexHigh = 0;
    std::uint32_t FileIndexLow = 0;
    bool operator==(const WindowsFileId&) const = default;
    bool IsNone() const {
        return VolumeSerialNumber == 0 && FileIndexHigh == 0 && FileIndexLow == 0;
    }
};

class FileIdentity {
public:
    // stat of the path (links followed): nothing when it fails.
    static std::optional<PosixFileId> TryGetPosix(const std::string& path);

    // Opens the path for reading attributes only (folders too), sharing
    // everything, and reads its identity. A file that cannot be opened or
    // read gives nothing; a path that cannot be given to the system at all
    // also sets error.
    static std::optional<WindowsFileId> TryGetWindows(const std::string& path, std::string& error);

    // Every name of the file, each as the volume prefix ("C:") followed by
    // the name below the volume root ("\Media\a.mp4"). Stops at the first
    // failure with what it found; error is set as by TryGetWindows.
    static std::vector<std::string> ListHardLinksWindows(const std::string& path,
                                                         std::string& error);
};

namespace detail {

// The volume prefix from a mount point as GetVolumePathNameW gives it
// ("C:\" and trailing NULs of the buffer): NULs dropped, then trailing '\'.
std::string VolumePrefixFromMountPoint(std::string_view mountPoint);

}  // namespace detail
}  // namespace qen
