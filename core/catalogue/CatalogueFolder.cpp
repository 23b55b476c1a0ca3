/*
 * Decides which folder keeps the catalogue and recognises the names of the files the program keeps
 * in it. A chosen folder is kept as Custom but used only when it exists as a directory; otherwise
 * the state folder is used. Resolve checks the --db option first, so a named folder that is
 * missing is reported instead of being quietly replaced. Describe turns a file name into a
 * readable kind, covering the fixed names as well as numbered damaged copies, crash-journal
 * markers and cache saves in progress; IsOwnName is true exactly when Describe gives a kind.
 */
#include "core/catalogue/CatalogueFolder.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/runtime/CoreUtils.h"
#include "core/runtime/FileUtils.h"

namespace qen {
namespace {

// Only the fixed names; numbered damaged copies, markers and cache saves are matched by pattern in
// Describe, not listed here.
constexpr std::array<std::string_view, 9> kFileNames = {
    CatalogueFolder::kCatalogueName,   CatalogueFolder::kTempCatalogueName,
    CatalogueFolder::kUnionCacheName,  CatalogueFolder::kDenseCacheName,
    CatalogueFolder::kRunLockName,     CatalogueFolder::kDamagedCopyName,
    CatalogueFolder::kHealMarkerName,  CatalogueFolder::kSuspectsName,
    CatalogueFolder::kSuspectsSaveName};

bool IsDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "<stem>.<n>.db": a later damaged copy.
bool IsNumberedDamagedCopy(std::string_view name) {
    const std::string_view full = CatalogueFolder::kDamagedCopyName;
    const std::string_view stem = full.substr(0, full.size() - std::string_view(".db").size());
    // At least five characters beyond the stem: a dot, one digit and ".db". The text between the
    // dot and ".db" must then be all digits, so "<stem>.12.db" is accepted while "<stem>.x.db" is
    // refused.
    if (!name.starts_with(stem) || !name.ends_with(".db") || name.size() < stem.size() + 5 ||
        name[stem.size()] != '.')
        return false;
    return IsDigits(name.substr(stem.size() + 1, name.size() - stem.size() - 4));
}

// "<cache>.<random>.tmp": a cache's save in progress.
bool IsCacheSave(std::string_view name) {
    for (std::string_view cache :
         {CatalogueFolder::kUnionCacheName, CatalogueFolder::kDenseCacheName})
        if (name.size() > cache.size() + 5 && name.starts_with(cache) &&
            name[cache.size()] == '.' && name.ends_with(".tmp"))
            return true;
    return false;
}

bool IsFolder(const std::string& path) {
    std::error_code ec;
    // An empty path is refused without asking the filesystem, and a filesystem error counts as not
    // a folder.
    return !path.empty() && std::filesystem::is_directory(path, ec);
}

}  // namespace

// An empty or non-existent choice falls back to the state folder; Custom still keeps what was
// chosen.
CatalogueFolder::CatalogueFolder(std::string chosen)
    : Custom(std::move(chosen)), Resolved(IsFolder(Custom) ? Custom : CoreUtils::StateFolder()) {}

bool CatalogueFolder::CheckOption(const std::optional<std::string>& db, std::string& problem) {
    problem.clear();
    // An absent or empty option always passes; only a named path that is not a directory fails.
    if (db && !db->empty() && !IsFolder(*db)) {
        problem = "The database folder '" + *db + "' does not exist or is not a folder.";
        return false;
    }
    return true;
}

std::optional<CatalogueFolder> CatalogueFolder::Resolve(const std::optional<std::string>& db,
                                                        const std::string& fromSettings,
                                                        std::string& problem) {
    if (!CheckOption(db, problem))
        return std::nullopt;
    if (db && !db->empty())
        return CatalogueFolder(*db);
    // An empty --db asks for the default folder, whatever the settings say.
    return CatalogueFolder(db ? std::string() : fromSettings);
}

std::string CatalogueFolder::FilePath(std::string_view name) const {
    // Built from the resolved folder, so files go to the state folder when the chosen one is
    // missing.
    return FileUtils::SafePathCombine(Resolved, name);
}

std::span<const std::string_view> CatalogueFolder::FileNames() {
    return kFileNames;
}

bool CatalogueFolder::IsOwnName(std::string_view name) {
    return !Describe(name).empty();
}

std::string_view CatalogueFolder::Describe(std::string_view name) {
    if (name == kCatalogueName)
        return "the catalogue file";
    if (name == kTempCatalogueName)
        return "the catalogue's save in progress";
    if (name == kUnionCacheName || name == kDenseCacheName)
        return "an embedding cache";
    if (name == kRunLockName)
        return "the catalogue folder's run lock";
    if (name == kDamagedCopyName || IsNumberedDamagedCopy(name))
        return "a damaged copy of the catalogue";
    if (name == kHealMarkerName)
        return "the catalogue's repair marker";
    if (name == kSuspectsName)
        return "the crash journal's list of suspects";
    if (name == kSuspectsSaveName)
        return "the crash journal's list of suspects in its save";
    if (IsMarkerName(name))
        return "a crash-journal marker";
    if (IsCacheSave(name))
        return "an embedding cache's save in progress";
    return {};
}

bool CatalogueFolder::IsMarkerName(std::string_view name) {
    // Strictly longer than prefix plus suffix, so a marker always has a non-empty id between them,
    // the form MarkerName builds.
    return name.size() > kMarkerPrefix.size() + kMarkerSuffix.size() &&
           name.starts_with(kMarkerPrefix) && name.ends_with(kMarkerSuffix);
}

std::string CatalogueFolder::MarkerName(std::string_view id) {
    std::string name(kMarkerPrefix);
    name.append(id).append(kMarkerSuffix);
    return name;
}

}  // namespace qen
