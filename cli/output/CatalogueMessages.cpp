#include "cli/output/CatalogueMessages.h"

#include <exception>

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

std::string CatalogueMessages::Damaged() {
    std::string text = "The catalogue file '" + DatabaseUtils::DatabasePath() +
                       "' is damaged and could not be read";
    if (const std::string copy = DatabaseUtils::LastDamagedCopyPath(); !copy.empty())
        text += "; it was moved aside to '" + copy + "'";
    return text + ". The reason is in the log: " + LogPath();
}

}  // namespace qen
