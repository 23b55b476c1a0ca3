// The binary record decoder: a whole catalogue body, one entry, one media
// record. Whatever decodes must encode, and decode again to the same record.
#include <cstdlib>
#include <span>
#include <vector>

#include "core/catalogue/RecordCodec.h"
#include "fuzz/CatalogueCompare.h"

namespace {

// Encodes a decoded record and decodes those bytes again with the same decoder. A failed encode,
// an empty result or a mismatch each aborts.
template <typename Record, typename Decode, typename Same>
void RoundTrip(const Record& record, Decode decode, Same same) {
    std::vector<std::uint8_t> bytes;
    if (!qen::RecordCodec::TryEncode(record, bytes))
        std::abort();
    try {
        // This catch sits inside RoundTrip, so a format error from decoding the program's own
        // bytes aborts instead of reaching the caller's handler, which ignores it.
        const auto again = decode(bytes);
        if (!again || !same(record, *again))
            std::abort();
    } catch (const qen::CatalogueFormatError&) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using qen::RecordCodec;
    const std::span<const std::uint8_t> bytes(data, size);
    try {
        // Every input is tried as all three record kinds in turn, and a format error from one kind
        // ends only that attempt.
        if (const auto db = RecordCodec::DecodeDatabaseWrapper(bytes))
            RoundTrip(*db, RecordCodec::DecodeDatabaseWrapper, qen::fuzz::SameDatabase);
    } catch (const qen::CatalogueFormatError&) {
    }
    try {
        if (const auto entry = RecordCodec::DecodeFileEntry(bytes))
            RoundTrip(*entry, RecordCodec::DecodeFileEntry, qen::fuzz::SameEntry);
    } catch (const qen::CatalogueFormatError&) {
    }
    try {
        if (const auto info = RecordCodec::DecodeMediaInfo(bytes))
            RoundTrip(*info, RecordCodec::DecodeMediaInfo,
                      [](const qen::MediaInfo& a, const qen::MediaInfo& b) {
                          return qen::fuzz::SameMedia(a, b);
                      });
    } catch (const qen::CatalogueFormatError&) {
    }
    return 0;
}
