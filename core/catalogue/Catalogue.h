#pragma once
// One command's catalogue as a value: the folder that keeps it, the entries
// in memory, and what a load leaves for the saves that follow (the repair
// marker still to be written, where a damaged file was moved). The command
// makes it for its folder and hands it to whatever loads, changes or saves
// the catalogue (the store, the engine), so that entries read from one
// folder are never written into another.
//
// The catalogue has no lock of its own: its users keep loads and saves
// apart (the engine has one save lock), and analysis workers change an
// entry only under its FileEntryLock.

#include <optional>
#include <string>
#include <utility>

#include "core/catalogue/CatalogueFolder.h"
#include "core/catalogue/DatabaseWrapper.h"

namespace qen {

class Catalogue {
public:
    // A catalogue that no folder keeps: filled by hand, never loaded or
    // saved.
    Catalogue() = default;
    explicit Catalogue(CatalogueFolder folder) : TheFolder(std::move(folder)) {}

    // The folder that keeps it. Throws std::logic_error without one.
    const CatalogueFolder& Folder() const;

    // The entries and the file's header values.
    DatabaseWrapper Database;
    // True once the fingerprint repair ran while the folder's marker was
    // missing; the next save writes the marker and clears it.
    bool HealMarkerPending = false;
    // Where the last failed load moved the catalogue file; empty when it
    // could not be moved (or no load has failed).
    std::string DamagedCopyPath;

private:
    std::optional<CatalogueFolder> TheFolder;
};

}  // namespace qen
