// The whole catalogue load from a folder: current form, QENDB001, the tagged
// form, the "_new" file and the damaged-file fallback.
#include <filesystem>
#include <span>

#include "core/catalogue/DatabaseUtils.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    namespace fs = std::filesystem;
    const std::string folder = qen::fuzz::ScratchFolder() + "/db";
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    fs::create_directories(folder);
    qen::DatabaseUtils::SetCustomDatabaseFolder(folder);
    qen::fuzz::WriteFile(qen::DatabaseUtils::DatabasePath(), std::span<const std::uint8_t>(data, size));
    try {
        (void)qen::DatabaseUtils::LoadDatabase();
    } catch (const std::exception&) {
    }
    return 0;
}
