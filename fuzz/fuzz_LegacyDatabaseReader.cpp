// The reader of the older tagged catalogue form.
#include <span>

#include "core/catalogue/LegacyDatabaseReader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        (void)qen::LegacyDatabaseReader::Read(qen::LegacyDatabaseReader::Bytes(data, size));
    } catch (const std::exception&) {
    }
    return 0;
}
