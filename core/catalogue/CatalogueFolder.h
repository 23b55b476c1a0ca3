#pragma once
// The folder that holds one command's catalogue and its companions: the
// run lock, the crash journal's markers and list of suspects, and the two
// embedding caches. Resolved once per command, by one rule for --db: an
// absent or empty --db is the default folder (the state folder, or the
// settings file's CustomDatabaseFolder when that is a folder); a folder the
// user names must exist. Use() hands it to the catalogue store, which the
// crash journal and the caches read it from (DatabaseUtils::DatabaseFolder).

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qen {

class CatalogueFolder {
public:
    // The folder for a --db value (none when the option was not given) and
    // the settings file's CustomDatabaseFolder. None, with `problem` the
    // message for the terminal, when --db names something that is no
    // folder: a typing error never means the default catalogue.
    static std::optional<CatalogueFolder> Resolve(const std::optional<std::string>& db,
                                                  const std::string& fromSettings,
                                                  std::string& problem);

    // The folder the user chose, or empty for the default one.
    const std::string& Chosen() const { return Custom; }

    // Makes it the catalogue store's folder for the rest of the command.
    void Use() const;

    // The fixed names of the files the program keeps in a catalogue folder:
    // the catalogue, its save in progress, the two embedding caches, the run
    // lock, the first damaged copy, the repair marker and the crash
    // journal's list of suspects. An export written over one would destroy
    // it.
    static std::span<const std::string_view> FileNames();
    // True for every name the folder's files take: those above, the later
    // damaged copies ("ScannedFiles._DAMAGED.<n>.db"), the crash markers
    // ("scan-inflight-<n>.txt") and the caches' saves in progress.
    static bool IsOwnName(std::string_view name);

private:
    explicit CatalogueFolder(std::string custom) : Custom(std::move(custom)) {}

    std::string Custom;
};

}  // namespace qen
