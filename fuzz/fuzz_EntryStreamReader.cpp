// The current catalogue form's entry stream, cut into blocks of a size the
// first input byte picks (down to a few bytes, so that records straddle
// many blocks and grow them). The result must not depend on the blocks:
// the same entries in the same order, or the same first error, as one read
// in the default block size. Any error other than a format error is a
// finding.
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "core/catalogue/EntryStreamReader.h"
#include "core/catalogue/RecordCodec.h"

namespace {

struct Outcome {
    std::vector<std::string> Paths;
    std::string Error;  // empty: read whole
};

Outcome Read(const std::string& bytes, bool sized, std::size_t blockSize) {
    std::istringstream stream(bytes);
    qen::FileEntrySet entries;
    Outcome outcome;
    try {
        qen::detail::ReadEntryStream(stream, sized ? std::optional<std::uint64_t>(bytes.size()) : std::nullopt,
                                     entries, blockSize);
    } catch (const qen::CatalogueFormatError& error) {
        outcome.Error = std::string("format: ") + error.what();
        return outcome;
    }
    for (const auto& entry : entries)
        outcome.Paths.push_back(entry->Path());
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    static constexpr std::size_t kBlockSizes[] = {1, 4, 7, 16, 64, 256, 4096};
    const std::size_t blockSize = kBlockSizes[data[0] % std::size(kBlockSizes)];
    const bool sized = (data[0] & 0x80) != 0;
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const Outcome small = Read(bytes, sized, blockSize);
    const Outcome whole = Read(bytes, sized, qen::detail::kEntryStreamBlockSize);
    if (small.Paths != whole.Paths || small.Error != whole.Error)
        std::abort();
    return 0;
}
