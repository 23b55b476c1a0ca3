#pragma once
// A folder held open by its descriptor, reached from the root without
// following a symbolic link at any step, so that the file checked inside it
// and the file later removed from it are in the same folder whatever
// happens to the path's text meanwhile (a folder of the path renamed, or
// swapped for a link to another folder).

#include <sys/stat.h>

#include <optional>
#include <string>
#include <system_error>

#include "core/platform/FileDescriptor.h"

namespace qen {

struct FolderItemId {
    dev_t Device = 0;
    ino_t Inode = 0;
    bool operator==(const FolderItemId&) const = default;
    auto operator<=>(const FolderItemId&) const = default;
    static FolderItemId Of(const struct stat& info) { return {info.st_dev, info.st_ino}; }
};

class HeldFolder {
public:
    // Opens the absolute folder path one component at a time (O_PATH,
    // O_DIRECTORY, O_NOFOLLOW). A component that is a symbolic link fails
    // with std::errc::too_many_symbolic_link_levels; a missing one with
    // no_such_file_or_directory.
    static HeldFolder Open(const std::string& absoluteFolder, std::error_code& error);

    bool IsOpen() const { return Fd.IsValid(); }
    int Descriptor() const { return Fd.Get(); }

    // The folder's own identity, or nothing when it cannot be looked at.
    std::optional<FolderItemId> Identity() const;

    // Looks at a name in the folder; `followLink` false looks at a link
    // itself. Nothing (errno set) when the look fails.
    std::optional<struct stat> Look(const std::string& name, bool followLink) const;

    // Removes the name (a file or a link, never a folder) from this folder.
    std::error_code Remove(const std::string& name) const;

private:
    FileDescriptor Fd;
};

}  // namespace qen
