#include "core/catalogue/CatalogueFolder.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "core/catalogue/CatalogueFolderLock.h"
#include "core/catalogue/DatabaseUtils.h"

namespace qen {
namespace {

// The caches belong to the AI layer above and the crash journal's files to
// the engine; their names are part of the folder's layout all the same.
constexpr std::string_view kUnionCache = "UnionEmbeddings.db";
constexpr std::string_view kDenseCache = "DenseEmbeddings.db";
constexpr std::string_view kSuspects = "scan-suspects.txt";
constexpr std::string_view kMarkerPrefix = "scan-inflight-";
constexpr std::string_view kMarkerSuffix = ".txt";

constexpr std::array<std::string_view, 9> kFileNames = {DatabaseUtils::kDatabaseFileName,
                                                        DatabaseUtils::kTempDatabaseFileName,
                                                        kUnionCache,
                                                        kDenseCache,
                                                        CatalogueFolderLock::kFileName,
                                                        DatabaseUtils::kDamagedDatabaseFileName,
                                                        DatabaseUtils::kHealMarkerFileName,
                                                        kSuspects,
                                                        "scan-suspects.txt.tmp"};

bool IsDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<stem>.<n>.db": a later damaged copy.
bool IsNumberedDamagedCopy(std::string_view name) {
    const std::string_view full = DatabaseUtils::kDamagedDatabaseFileName;
    const std::string_view stem = full.substr(0, full.size() - std::string_view(".db").size());
    if (!name.starts_with(stem) || !name.ends_with(".db") || name.size() < stem.size() + 5 ||
        name[stem.size()] != '.')
        return false;
    return IsDigits(name.substr(stem.size() + 1, name.size() - stem.size() - 4));
}

// "<cache>.<random>.tmp": a cache's save in progress.
bool IsCacheSave(std::string_view name) {
    for (std::string_view cache : {kUnionCache, kDenseCache})
        if (name.size() > cache.size() + 5 && name.starts_with(cache) &&
            name[cache.size()] == '.' && name.ends_with(".tmp"))
            return true;
    return false;
}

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

bool CatalogueFolder::IsOwnName(std::string_view name) {
    if (std::find(kFileNames.begin(), kFileNames.end(), name) != kFileNames.end())
        return true;
    const bool marker = name.size() > kMarkerPrefix.size() + kMarkerSuffix.size() &&
                        name.starts_with(kMarkerPrefix) && name.ends_with(kMarkerSuffix);
    return marker || IsNumberedDamagedCopy(name) || IsCacheSave(name);
}

}  // namespace qen
