#pragma once
// Moving a file to the user's trash, as the freedesktop trash lays it out:
// a `files` folder for the trashed entries and an `info` folder with one
// "<name>.trashinfo" per entry that tells where it came from and when.
//
// The entry leaves its folder by a rename from the held folder's descriptor,
// so no path is looked up again after the folder was checked, and a rename
// never leaves the file system: the trash used is the home trash when it is
// on the file's file system, else the trash at the top of that file system
// ($topdir/.Trash/$uid when $topdir/.Trash is a sticky folder of root's that
// is no link, else $topdir/.Trash-$uid). Only folders of the user's own are
// used as the trash and its `files` and `info`, and each is made 0700
// first when another user could write it: a trashed file is never left
// where another user can take it. Where none can be used the move fails;
// the file is never copied and deleted in its place.

#include <optional>
#include <string>
#include <string_view>

#include "core/platform/HeldFolder.h"

namespace qen {

class Trash {
public:
    // Moves the entry `name` of `folder` (a symbolic link itself, not its
    // target), whose absolute path is `folderPath`, to the trash. `expected`
    // is the entry as it was checked: an entry that turns out to be another
    // one after the move is moved back and the move fails. Returns nothing
    // on success, else the reason.
    static std::optional<std::string> MoveToTrash(const HeldFolder& folder,
                                                  const std::string& folderPath,
                                                  const std::string& name,
                                                  const FolderItemId& expected);

    // The "Path=" value of a trash info file: the absolute path with every
    // byte outside the unreserved URL characters and '/' as %XX.
    static std::string EscapePath(const std::string& absolutePath);

    // The home trash folder: $XDG_DATA_HOME/Trash, else
    // $HOME/.local/share/Trash (a relative value counts as none), lexically
    // normal and without a trailing '/'; "" when neither is set.
    static std::string HomeTrashFolder();

    // Whether a folder's name is that of a trash at the top of a file
    // system: ".Trash" (shared by all users) or ".Trash-<uid>".
    static bool IsTopTrashName(std::string_view name);
};

}  // namespace qen
