#include "core/catalogue/CatalogueFolder.h"

#include <array>
#include <filesystem>
#include <system_error>

#include "core/catalogue/CatalogueFolderLock.h"
#include "core/catalogue/DatabaseUtils.h"

namespace qen {
namespace {

// The cache files belong to the AI layer above; their names are part of
// the folder's layout all the same.
constexpr std::array<std::string_view, 5> kFileNames = {
    DatabaseUtils::kDatabaseFileName, DatabaseUtils::kTempDatabaseFileName, "UnionEmbeddings.db",
    "DenseEmbeddings.db", CatalogueFolderLock::kFileName};

}  // namespace

std::optional<CatalogueFolder> CatalogueFolder::Resolve(const std::optional<std::string>& db,
                                                        const std::string& fromSettings,
                                                        std::string& problem) {
    problem.clear();
    if (db && !db->empty()) {
        std::error_code ec;
        if (!std::filesystem::is_directory(*db, ec)) {
            problem = "The database folder '" + *db + "' does not exist or is not a folder.";
            return std::nullopt;
        }
        return CatalogueFolder(*db);
    }
    // An empty --db asks for the default folder, whatever the settings say.
    return CatalogueFolder(db ? std::string() : fromSettings);
}

void CatalogueFolder::Use() const {
    DatabaseUtils::SetCustomDatabaseFolder(Custom.empty() ? std::nullopt
                                                          : std::optional<std::string>(Custom));
}

std::span<const std::string_view> CatalogueFolder::FileNames() {
    return kFileNames;
}

}  // namespace qen
