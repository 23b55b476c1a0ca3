#include "cli/output/CatalogueMessages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

#include "core/catalogue/CatalogueFolder.h"
#include "core/catalogue/DatabaseUtils.h"
#include "core/runtime/CoreUtils.h"

namespace qen {

std::string CatalogueMessages::LogPath() {
    try {
        return detail::ProcessStateChoice().LogFilePath();
    } catch (const std::exception&) {
        return "log.txt";
    }
}

std::optional<std::string> CatalogueMessages::FolderWriteProblem(const std::string& folder) {
    // The effective user's permission, and read-only media even for root.
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0)
        return std::nullopt;
    const int error = errno;
    if (error != EROFS && error != EACCES && error != EPERM)
        return std::nullopt;  // anything else shows at the save itself
    return std::string(std::strerror(error));
}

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

std::string CatalogueMessages::Damaged(const CatalogueFolder& folder) {
    std::string text =
        "The catalogue file '" + folder.CataloguePath() + "' is damaged and could not be read";
    if (const std::string copy = DatabaseUtils::LastDamagedCopyPath(); !copy.empty())
        text += "; it was moved aside to '" + copy + "'";
    return text + ". The reason is in the log: " + LogPath();
}

}  // namespace qen
