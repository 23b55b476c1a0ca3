/*
 * Answers questions about mounted storage. On Linux, mount roots and network status come from
 * /proc/self/mountinfo, parsed into pairs of mount point and file system type. The seek penalty
 * comes from the rotational flag in /sys of the block device under the root. On Windows, the
 * drive-letter bitmask, the drive type and a storage property query on the volume device give the
 * same answers. Failures become empty lists, false or nothing rather than errors.
 */
#include "core/platform/DriveInfo.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "core/common/PlatformInfo.h"

#if defined(_WIN32)
#include <windows.h>
#include <winioctl.h>
#else
#include <sys/stat.h>
#include <sys/sysmacros.h>
#endif

namespace qen {

namespace {

// mountinfo writes space, tab, newline and backslash in a path as \ooo.
std::string UnescapeOctal(std::string_view field) {
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        // An escape needs the backslash plus three digits; a shorter tail is copied as it is.
        if (field[i] == '\\' && field.size() - i >= 4) {
            const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
            // A first digit of 0 to 3 keeps the value within a byte: "\040" is 4*8 = 32, a space.
            // A backslash without a valid octal triple stays literal.
            if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
                out += static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
                i += 3;
                continue;
            }
        }
        out += field[i];
    }
    return out;
}

// File systems of the kernel's own objects: no media lives there.
bool IsPseudoFileSystemType(std::string_view type) {
    static constexpr std::array<std::string_view, 17> kPseudo = {
        "proc",    "sysfs",       "cgroup",     "cgroup2",   "devpts",    "mqueue",
        "debugfs", "tracefs",     "securityfs", "pstore",    "bpf",       "configfs",
        "fusectl", "binfmt_misc", "autofs",     "hugetlbfs", "rpc_pipefs"};
    // Types are matched whole, so only these exact names count as pseudo.
    return std::find(kPseudo.begin(), kPseudo.end(), type) != kPseudo.end();
}

std::optional<std::string> ReadSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    // Only a read error rejects the text; an empty file is returned as an empty string.
    if (in.bad())
        return std::nullopt;
    return text.str();
}

std::vector<MountInfoLine> ReadMountTable() {
    const auto text = ReadSmallFile("/proc/self/mountinfo");
    // A missing or unreadable mountinfo gives an empty table, so callers see no roots and no
    // network mounts.
    return text ? DriveInfo::ParseMountInfo(*text) : std::vector<MountInfoLine>{};
}

bool IsUncRoot(const std::string& root) {
    // Two leading backslashes mark a UNC path such as \\server\share.
    return root.size() > 1 && root[0] == '\\' && root[1] == '\\';
}

}  // namespace

std::vector<MountInfoLine> DriveInfo::ParseMountInfo(std::string_view text) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    std::vector<MountInfoLine> lines;
    // Lines are split at '\n'; the last one need not end with one.
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;

        std::vector<std::string_view> fields;
        std::size_t pos = 0;
        while (pos < line.size()) {
            // Fields are split at single spaces, and runs of spaces give no empty fields.
            const std::size_t next = std::min(line.find(' ', pos), line.size());
            if (next > pos)
                fields.push_back(line.substr(pos, next - pos));
            pos = next + 1;
        }
        const auto dash = std::find(fields.begin(), fields.end(), std::string_view("-"));
        // The "-" must come after the six fixed fields (optional fields may sit between) and be
        // followed by the type. In "36 35 98:0 /mnt1 /mnt2 rw,noatime master:1 - ext3 /dev/root
        // rw" the dash is field 7, the type "ext3", the mount point field 4, "/mnt2".
        if (fields.size() < 5 || dash == fields.end() || dash - fields.begin() < 6 ||
            dash + 1 == fields.end())
            continue;
        lines.push_back({UnescapeOctal(fields[4]), std::string(*(dash + 1))});
    }
    return lines;
}

bool DriveInfo::IsNetworkFileSystemType(std::string_view type) {
    static constexpr std::array<std::string_view, 15> kNetwork = {
        "nfs",         "nfs4",  "cifs",       "smb3",      "smbfs",      "ncpfs",
        "afs",         "9p",    "ceph",       "glusterfs", "fuse.sshfs", "fuse.glusterfs",
        "fuse.rclone", "davfs", "fuse.davfs2"};
    // Exact names only, so a bare "fuse" or another fuse.* type is not counted as network.
    return std::find(kNetwork.begin(), kNetwork.end(), type) != kNetwork.end();
}

#if defined(_WIN32)

std::vector<std::string> DriveInfo::ListMountRoots() {
    std::vector<std::string> roots;
    const DWORD mask = ::GetLogicalDrives();
    for (int i = 0; i < 26; ++i) {
        if (!(mask & (1u << i)))
            continue;
        std::string root = std::string(1, static_cast<char>('A' + i)) + ":\\";
        const DWORD attributes = ::GetFileAttributesA(root.c_str());
        // A letter whose root cannot be read as a folder is left out.
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
            roots.push_back(root);
    }
    return roots;
}

bool DriveInfo::IsNetworkRoot(const std::string& root) {
    if (IsUncRoot(root))
        return true;
    std::string withSeparator = root;
    // GetDriveTypeA is given a root with a trailing separator, so "D:" becomes "D:\".
    if (!withSeparator.empty() && withSeparator.back() != '\\' && withSeparator.back() != '/')
        withSeparator += '\\';
    return ::GetDriveTypeA(withSeparator.c_str()) == DRIVE_REMOTE;
}

std::optional<bool> DriveInfo::QueryHasSeekPenalty(const std::string& root) {
    // Only "X:" or "X:\" roots are asked; mount folders and UNC paths give nothing.
    if (root.size() < 2 || root.size() > 3 ||
        !((root[0] >= 'A' && root[0] <= 'Z') || (root[0] >= 'a' && root[0] <= 'z')) ||
        root[1] != ':')
        return std::nullopt;
    const std::wstring device = std::wstring(L"\\\\.\\") + static_cast<wchar_t>(root[0]) + L":";
    // An access of 0 opens the volume device for queries without asking for read rights.
    HANDLE handle = ::CreateFileW(device.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return std::nullopt;
    // Closes the handle on every return after a successful open.
    struct HandleCloser {
        HANDLE H;
        ~HandleCloser() { ::CloseHandle(H); }
    } closer{handle};
    STORAGE_PROPERTY_QUERY query{};
    query.PropertyId = StorageDeviceSeekPenaltyProperty;  // 7
    query.QueryType = PropertyStandardQuery;              // 0
    DEVICE_SEEK_PENALTY_DESCRIPTOR answer{};
    DWORD returned = 0;
    if (!::DeviceIoControl(handle, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query, &answer,
                           sizeof answer, &returned, nullptr))
        return std::nullopt;
    return answer.IncursSeekPenalty != 0;
}

#else

std::vector<std::string> DriveInfo::ListMountRoots() {
    std::vector<std::string> roots;
    // Roots come in mountinfo order.
    for (const MountInfoLine& line : ReadMountTable()) {
        if (IsPseudoFileSystemType(line.FileSystemType))
            continue;
        std::error_code error;
        // The error_code form skips mount points that are missing or unreadable instead of
        // throwing.
        if (!std::filesystem::is_directory(line.MountPoint, error))
            continue;
        // A folder mounted over twice is listed once.
        if (std::find(roots.begin(), roots.end(), line.MountPoint) == roots.end())
            roots.push_back(line.MountPoint);
    }
    return roots;
}

bool DriveInfo::IsNetworkRoot(const std::string& root) {
    if (IsUncRoot(root))
        return true;
    // The last mount at a point is the one in effect.
    std::optional<bool> network;
    // The comparison is exact, so "/mnt/nas/" does not match a mount at "/mnt/nas".
    for (const MountInfoLine& line : ReadMountTable()) {
        if (line.MountPoint == root)
            network = IsNetworkFileSystemType(line.FileSystemType);
    }
    // A root with no mount line is not network.
    return network.value_or(false);
}

std::optional<bool> DriveInfo::QueryHasSeekPenalty(const std::string& root) {
    struct stat info {};
    // stat follows links; st_dev is the device of the file system that holds the root.
    if (root.empty() || ::stat(root.c_str(), &info) != 0)
        return std::nullopt;
    // A st_dev of 8:1 gives /sys/dev/block/8:1.
    const std::string device = "/sys/dev/block/" + std::to_string(major(info.st_dev)) + ":" +
                               std::to_string(minor(info.st_dev));
    // A partition has no queue of its own; its disk is the parent folder.
    for (const std::string& queue :
         {device + "/queue/rotational", device + "/../queue/rotational"}) {
        const auto text = ReadSmallFile(queue);
        if (!text || text->empty())
            continue;
        // Only a first character of '1' or '0' is an answer; anything else tries the next path,
        // then gives nothing.
        if ((*text)[0] == '1')
            return true;
        if ((*text)[0] == '0')
            return false;
    }
    return std::nullopt;
}

#endif

}  // namespace qen
