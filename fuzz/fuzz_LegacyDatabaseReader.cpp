// The reader of the older tagged catalogue form. What it reads is written
// back in the current form at the next save: that form must read back the
// same catalogue, every member of every entry.
#include <cstdlib>
#include <span>
#include <sstream>

#include "core/catalogue/DatabaseUtils.h"
#include "core/catalogue/LegacyDatabaseReader.h"
#include "fuzz/CatalogueCompare.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qen::DatabaseWrapper read;
    try {
        read = qen::LegacyDatabaseReader::Read(qen::LegacyDatabaseReader::Bytes(data, size));
    } catch (const qen::CatalogueFormatError&) {
        return 0;
    }
    std::stringstream file;
    if (qen::DatabaseUtils::SerializeDatabaseStreaming(file, read) != 0)
        std::abort();  // an entry read that cannot be saved
    file.seekg(8);     // past the magic
    try {
        if (!qen::fuzz::SameDatabase(read, qen::DatabaseUtils::DeserializeDatabaseStreaming(file)))
            std::abort();
    } catch (const qen::CatalogueFormatError&) {
        std::abort();
    }
    return 0;
}
