#pragma once
// The folder that holds one command's catalogue and its companions: the
// run lock, the crash journal's markers and list of suspects, and the two
// embedding caches. A value: resolved once per command, by one rule for
// --db (an absent or empty --db is the default folder: the state folder, or
// the settings file's CustomDatabaseFolder when that is a folder; a folder
// the user names must exist), and handed to whatever reads or writes those
// files (the catalogue store, the engine's start calls, the caches, the
// crash journal, the run lock).

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qen {

class CatalogueFolder {
public:
    // The fixed names of the files the program keeps in a catalogue folder.
    static constexpr std::string_view kCatalogueName = "ScannedFiles.db";
    // A save in progress; renamed over the catalogue once it is complete.
    static constexpr std::string_view kTempCatalogueName = "ScannedFiles_new.db";
    // The first damaged copy; later ones are "ScannedFiles._DAMAGED.<n>.db".
    static constexpr std::string_view kDamagedCopyName = "ScannedFiles._DAMAGED.db";
    static constexpr std::string_view kHealMarkerName = "ScannedFiles.fpheal1";
    static constexpr std::string_view kRunLockName = "ScannedFiles.lock";
    // The embedding caches; a save in progress is "<cache>.<random>.tmp".
    static constexpr std::string_view kUnionCacheName = "UnionEmbeddings.db";
    static constexpr std::string_view kDenseCacheName = "DenseEmbeddings.db";
    // The crash journal's list of suspects (and its save in progress), and
    // its markers, "scan-inflight-<n>.txt".
    static constexpr std::string_view kSuspectsName = "scan-suspects.txt";
    static constexpr std::string_view kSuspectsSaveName = "scan-suspects.txt.tmp";
    static constexpr std::string_view kMarkerPrefix = "scan-inflight-";
    static constexpr std::string_view kMarkerSuffix = ".txt";

    // The folder for the user's choice (empty: none): the chosen folder when
    // it names an existing folder, else the state folder. Throws what
    // CoreUtils::StateFolder throws.
    explicit CatalogueFolder(std::string chosen);

    // The folder for a --db value (none when the option was not given) and
    // the settings file's CustomDatabaseFolder. None, with `problem` the
    // message for the terminal, when --db names something that is no
    // folder: a typing error never means the default catalogue.
    static std::optional<CatalogueFolder> Resolve(const std::optional<std::string>& db,
                                                  const std::string& fromSettings,
                                                  std::string& problem);
    // The check of --db alone that Resolve makes first: false, with the
    // message, when it names something that is no folder.
    static bool CheckOption(const std::optional<std::string>& db, std::string& problem);

    // The folder the user chose, or empty for the default one.
    const std::string& Chosen() const { return Custom; }
    // The folder itself, as resolved.
    const std::string& Path() const { return Resolved; }
    // The path of a file in it, by its name.
    std::string FilePath(std::string_view name) const;
    // The catalogue and its save in progress.
    std::string CataloguePath() const { return FilePath(kCatalogueName); }
    std::string TempCataloguePath() const { return FilePath(kTempCatalogueName); }

    // The fixed names above: the catalogue, its save in progress, the two
    // embedding caches, the run lock, the first damaged copy, the repair
    // marker and the crash journal's list of suspects. An export written
    // over one would destroy it.
    static std::span<const std::string_view> FileNames();
    // True for every name the folder's files take: those above, the later
    // damaged copies ("ScannedFiles._DAMAGED.<n>.db"), the crash markers
    // ("scan-inflight-<n>.txt") and the caches' saves in progress.
    static bool IsOwnName(std::string_view name);
    // What the file of an own name is, for a message: "the catalogue file",
    // "a crash-journal marker", ...; empty for any other name.
    static std::string_view Describe(std::string_view name);
    // "scan-inflight-<anything>.txt", with something between the two: the
    // names the crash journal writes, reads and removes.
    static bool IsMarkerName(std::string_view name);
    // The crash marker of one writer: "scan-inflight-<id>.txt".
    static std::string MarkerName(std::string_view id);

private:
    std::string Custom;
    std::string Resolved;
};

}  // namespace qen
