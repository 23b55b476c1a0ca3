#pragma once
// The file system calls of the catalogue subsystem: looking at one item,
// listing a folder, appending to a log and the write test. Every call
// answers with an error code instead of throwing.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "core/platform/FileInformation.h"

namespace qen {

class FileSystem {
public:
    // The item at path, links followed (IsReparsePoint tells of the link).
    static std::optional<FileInformation> GetInformation(const std::string& path,
                                                         std::error_code& error);

    // Appends the bytes to the file, creating it when missing (mode 0600).
    // A link at path is never followed, so a planted link cannot redirect
    // the write; a file of ours that others can read is made private.
    static bool AppendNoFollow(const std::string& path, std::string_view bytes);

    // Creates the folder and its missing parents, giving each folder made
    // here exactly `mode`, whatever the umask; a folder that is already
    // there keeps its own. True when the folder exists after; else the
    // error.
    static bool CreateFolder(const std::string& path, mode_t mode, std::error_code& error);

    // Creates the file only when it does not exist (never through a link),
    // removes its name at once and writes one byte to it: true when all of
    // that succeeded. Nothing is left behind either way.
    static bool TryWriteScratchFile(const std::string& path);

    static bool IsDirectory(const std::string& path);

    // A folder whose contents only this user (or the administrator) can
    // have put there: a directory, links followed, that no other user can
    // write (FolderTrust: owned by the effective user or by root, and
    // neither others nor a group with another member may write it).
    // Programs and libraries are loaded from the program folder and its
    // state is kept there only when this holds.
    static bool IsTrustedFolder(const std::string& path);
};

// One pass over a folder's items, in the order the file system lists
// them; "." and ".." are left out.
class FolderReader {
public:
    struct Item {
        std::string Name;
        // Known without a further look only when the file system says so.
        enum class Kind { Unknown, File, Folder, Link } Type = Kind::Unknown;
    };

    FolderReader();
    ~FolderReader();
    FolderReader(const FolderReader&) = delete;
    FolderReader& operator=(const FolderReader&) = delete;

    std::error_code Open(const std::string& path);
    // False at the end or on an error (then error is set).
    bool Next(Item& item, std::error_code& error);
    // Looks at an item of the open folder, links followed.
    std::optional<FileInformation> GetInformation(const Item& item, const std::string& fullPath,
                                                  std::error_code& error) const;

private:
    struct Handle;
    std::unique_ptr<Handle> Dir;
};

}  // namespace qen
