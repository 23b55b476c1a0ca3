#pragma once
// The catalogue a folder holds, as the store reads it: for tests that let a
// run (or a child process) save a catalogue and then look at what it wrote.
// The process-wide catalogue is left empty afterwards.
//
//   const DatabaseWrapper stored = test::StoredCatalogue(db).Read();

#include <string>
#include <utility>

#include "core/catalogue/CatalogueFolder.h"
#include "core/catalogue/DatabaseUtils.h"

namespace qen::test {

class StoredCatalogue {
public:
    explicit StoredCatalogue(const std::string& folder) : Folder(folder) {}

    // The folder's catalogue; `loaded` (when given) is LoadDatabase's answer.
    DatabaseWrapper Read(bool* loaded = nullptr) const {
        DatabaseUtils::Database() = DatabaseWrapper();
        const bool ok = DatabaseUtils::LoadDatabase(Folder);
        if (loaded)
            *loaded = ok;
        DatabaseWrapper stored = std::move(DatabaseUtils::Database());
        DatabaseUtils::Database() = DatabaseWrapper();
        return stored;
    }
    // The entry of one path in it; null when there is none.
    FileEntryPtr Entry(const std::string& path) const { return Read().Entries.Find(path); }

private:
    CatalogueFolder Folder;
};

}  // namespace qen::test
