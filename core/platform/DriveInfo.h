#pragma once
// What the system says about its storage devices: the mount roots, whether
// a root lies on a network file system, and whether its device seeks.
//
// Every query answers "no answer" (an empty list, false or nothing) when the
// system cannot tell; none throws. Linux reads /proc/self/mountinfo and
// /sys/dev/block; Windows asks for drive letters, drive types and the
// storage seek-penalty property.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qen {

struct MountInfoLine {
    std::string MountPoint;      // unescaped ("\040" back to a space)
    std::string FileSystemType;  // "ext4", "nfs4", "fuse.sshfs", ...
};

class DriveInfo {
public:
    // The full root paths of the mounted file systems that hold files
    // (kernel pseudo file systems left out), in the system's order.
    static std::vector<std::string> ListMountRoots();
    // True when the root is a UNC share or the system reports a network
    // file system mounted exactly there.
    static bool IsNetworkRoot(const std::string& root);
    // Whether the device under a root incurs a seek penalty (rotates).
    static std::optional<bool> QueryHasSeekPenalty(const std::string& root);

    // The lines of a mountinfo text; malformed lines are skipped.
    static std::vector<MountInfoLine> ParseMountInfo(std::string_view text);
    // A file system type whose files travel over the network.
    static bool IsNetworkFileSystemType(std::string_view type);
};

}  // namespace qen
