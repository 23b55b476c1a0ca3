// The binary record decoder: a whole catalogue body, one entry, one media record.
#include <span>

#include "core/catalogue/RecordCodec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    try {
        (void)qen::RecordCodec::DecodeDatabaseWrapper(bytes);
    } catch (const std::exception&) {
    }
    try {
        (void)qen::RecordCodec::DecodeFileEntry(bytes);
    } catch (const std::exception&) {
    }
    try {
        (void)qen::RecordCodec::DecodeMediaInfo(bytes);
    } catch (const std::exception&) {
    }
    return 0;
}
