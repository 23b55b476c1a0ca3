// The whole catalogue load from a folder: current form, QENDB001, the tagged
// form, the "_new" file and the damaged-file fallback. A catalogue that
// loads must save in the current form and load again with the same
// entries, every member of them; anything else loses the user's data.
#include <cstdlib>
#include <filesystem>
#include <span>

#include "core/catalogue/Catalogue.h"
#include "core/catalogue/DatabaseUtils.h"
#include "fuzz/CatalogueCompare.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace fs = std::filesystem;
    using qen::DatabaseUtils;
    const std::string folder = qen::fuzz::ScratchFolder() + "/db";
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    fs::create_directories(folder);
    qen::Catalogue catalogue{qen::CatalogueFolder(folder)};
    qen::fuzz::WriteFile(catalogue.Folder().CataloguePath(),
                         std::span<const std::uint8_t>(data, size));
    try {
        if (!DatabaseUtils::LoadDatabase(catalogue))
            return 0;
    } catch (const std::exception&) {
        return 0;
    }
    // The one-time repairs have run on the first load; the save records
    // that, so the second load sees the entries as they were saved.
    DatabaseUtils::SaveDatabase(catalogue);
    const qen::DatabaseWrapper first = std::move(catalogue.Database);
    catalogue.Database = qen::DatabaseWrapper();
    if (!DatabaseUtils::LoadDatabase(catalogue) ||
        !qen::fuzz::SameDatabase(first, catalogue.Database))
        std::abort();
    return 0;
}
