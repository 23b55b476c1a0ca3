#pragma once
// Moving a file to the user's trash. On Linux this is the freedesktop trash
// reached through GIO; a file system that offers no trash is an error, the
// file is never deleted in its place.

#include <optional>
#include <string>

namespace qen {

class Trash {
public:
    // Moves the directory entry at `path` (a symbolic link itself, not its
    // target) to the trash. Returns nothing on success, else the reason.
    static std::optional<std::string> MoveToTrash(const std::string& path);
};

}  // namespace qen
