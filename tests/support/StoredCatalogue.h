#pragma once
// The catalogue a folder holds, as the store reads it: for tests that let a
// run (or a child process) save a catalogue and then look at what it wrote.
//
//   const DatabaseWrapper stored = test::StoredCatalogue(db).Read();

#include <string>
#include <utility>

#include "core/catalogue/Catalogue.h"
#include "core/catalogue/CatalogueFolder.h"
#include "core/catalogue/DatabaseUtils.h"

namespace qen::test {

class StoredCatalogue {
public:
    explicit StoredCatalogue(const std::string& folder) : Folder(folder) {}

    // The folder's catalogue; `loaded` (when given) is LoadDatabase's answer.
    DatabaseWrapper Read(bool* loaded = nullptr) const {
        Catalogue catalogue(Folder);
        const bool ok = DatabaseUtils::LoadDatabase(catalogue);
        if (loaded)
            *loaded = ok;
        return std::move(catalogue.Database);
    }
    // The entry of one path in it; null when there is none.
    FileEntryPtr Entry(const std::string& path) const { return Read().Entries.Find(path); }

private:
    CatalogueFolder Folder;
};

}  // namespace qen::test
