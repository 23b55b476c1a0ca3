/*
 * Builds the messages about the catalogue file and its folder from direct checks of the file
 * system: lstat for a file's owner, type and size, faccessat for write permission, and the
 * folder-trust check of the state folder. Each function stands alone and returns only text or
 * nothing; none of them changes a file. Damaged sends the user to the log through LogPath, which
 * falls back to a bare file name when the process state cannot give a path.
 */
#include "cli/output/CatalogueMessages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <filesystem>

#include "core/catalogue/Catalogue.h"
#include "core/catalogue/CatalogueFolder.h"
#include "core/platform/FolderTrust.h"
#include "core/platform/ProcessInfo.h"
#include "core/platform/TrustedFile.h"
#include "core/runtime/CoreUtils.h"

namespace qen {

// Any std::exception thrown while the log path is resolved gives "log.txt" instead, so a message
// about a damaged catalogue can still be built.
std::string CatalogueMessages::LogPath() {
    try {
        return detail::ProcessStateChoice().LogFilePath();
    } catch (const std::exception&) {
        return "log.txt";
    }
}

namespace {

// "; '<folder>' belongs to user ..." for the nearest folder on the way
// down to `path` (itself included) that another user owns, if any.
std::string ForeignOwnerOnTheWay(const std::string& path) {
    // Climbs from the path itself through its parents. lstat looks at a link itself rather than
    // its target, and a step that cannot be examined is passed over. For example,
    // "/home/u/.local/state/qen" is checked first, then "/home/u/.local/state", and so on up to
    // "/". The walk stops at a path with no relative part, which is the root, or the empty parent
    // of a relative path.
    for (std::filesystem::path at = path;; at = at.parent_path()) {
        struct stat info {};
        if (::lstat(at.c_str(), &info) == 0 && !FolderTrust::IsTrustedOwner(info.st_uid))
            return "; '" + at.string() + "' belongs to " + ProcessInfo::DescribeUser(info.st_uid);
        if (!at.has_relative_path())
            return "";
    }
}

}  // namespace

std::vector<std::string> CatalogueMessages::Planted(const CatalogueFolder& folder, bool saves) {
    std::vector<std::string> warnings;
    // Only a default folder (none chosen) given as an absolute path is checked for other users'
    // write access.
    if (folder.Chosen().empty() && !folder.Path().empty() && folder.Path().front() == '/') {
        if (const std::string problem = TrustedFile::FolderProblem(folder.Path());
            !problem.empty()) {
            warnings.push_back("Warning: the state folder '" + folder.Path() +
                               "' can be changed by other users (" + problem +
                               ForeignOwnerOnTheWay(folder.Path()) +
                               "); it is used all the same, but another user can replace the "
                               "catalogue and the log kept there: set XDG_STATE_HOME to a "
                               "folder of your own.");
        }
    }
    // Checks both the catalogue's name and its temporary name. A missing entry, a directory, or a
    // file owned by the effective user gives no warning.
    for (const std::string& path : {folder.CataloguePath(), folder.TempCataloguePath()}) {
        struct stat named {};
        if (::lstat(path.c_str(), &named) != 0 || S_ISDIR(named.st_mode) ||
            named.st_uid == ::geteuid())
            continue;
        warnings.push_back("Warning: the catalogue file '" + path + "' belongs to " +
                           ProcessInfo::DescribeUser(named.st_uid) +
                           ", not to you: it is not read" +
                           (saves ? ", and this command's save replaces it." : "."));
    }
    return warnings;
}

// AT_EACCESS makes the check use the effective ids. Creating a file in the folder needs both write
// and search permission.
std::optional<std::string> CatalogueMessages::FolderWriteProblem(const std::string& folder) {
    // The effective user's permission, and read-only media even for root.
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0)
        return std::nullopt;
    // Kept before strerror is called.
    const int error = errno;
    // Only "read-only", "access denied" and "not permitted" are reported. A missing folder, for
    // example, gives nothing here.
    if (error != EROFS && error != EACCES && error != EPERM)
        return std::nullopt;  // anything else shows at the save itself
    return std::string(std::strerror(error));
}

// Only a regular file of exactly 0 bytes qualifies. A link is not followed, so a link named like
// the catalogue gives nothing.
std::optional<std::string> CatalogueMessages::EmptyFile(const CatalogueFolder& folder) {
    const std::string path = folder.CataloguePath();
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != 0)
        return std::nullopt;
    return "Warning: the catalogue file '" + path +
           "' is empty (0 bytes); it is removed and the catalogue starts empty.";
}

std::string CatalogueMessages::CannotWrite(const std::string& folder, const std::string& problem) {
    return "Error: the catalogue folder '" + folder + "' cannot be written (" + problem +
           "); this command must save the catalogue there.";
}

// An empty DamagedCopyPath leaves out the "moved aside" part.
std::string CatalogueMessages::Damaged(const Catalogue& catalogue) {
    std::string text = "The catalogue file '" + catalogue.Folder().CataloguePath() +
                       "' is damaged and could not be read";
    if (const std::string& copy = catalogue.DamagedCopyPath; !copy.empty())
        text += "; it was moved aside to '" + copy + "'";
    return text + ". The reason is in the log: " + LogPath();
}

}  // namespace qen
