// The current catalogue form's entry stream, cut into blocks of a size the
// first input byte picks (down to a few bytes, so that records straddle
// many blocks), and read both as a stream (in order) and as a file (at its
// offsets, on the worker threads). The result must not depend on either:
// the same entries in the same order, or the same first error, as one
// stream read in the default block size (every member of every entry
// compared). Any error other than a format error is a finding.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "core/catalogue/EntryStreamReader.h"
#include "core/catalogue/RecordCodec.h"
#include "fuzz/CatalogueCompare.h"

namespace {

struct Outcome {
    qen::FileEntrySet Entries;
    std::string Error;  // empty: read whole
};

template <typename ReadInto>
Outcome Read(ReadInto read) {
    qen::FileEntrySet entries;
    Outcome outcome;
    try {
        read(entries);
    } catch (const qen::CatalogueFormatError& error) {
        outcome.Error = std::string("format: ") + error.what();
        return outcome;
    }
    outcome.Entries = std::move(entries);
    return outcome;
}

Outcome ReadStream(const std::string& bytes, bool sized, std::size_t blockSize) {
    return Read([&](qen::FileEntrySet& entries) {
        std::istringstream stream(bytes);
        qen::detail::ReadEntryStream(
            stream, sized ? std::optional<std::uint64_t>(bytes.size()) : std::nullopt, entries,
            blockSize);
    });
}

// The bytes behind a few bytes of header, in a file of memory.
Outcome ReadFile(const std::string& bytes, std::size_t blockSize) {
    static const int fd = ::memfd_create("entry-stream", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, 0) != 0)
        std::abort();
    const std::string file = "head" + bytes;
    if (::pwrite(fd, file.data(), file.size(), 0) != static_cast<ssize_t>(file.size()))
        std::abort();
    return Read([&](qen::FileEntrySet& entries) {
        qen::detail::ReadEntryFile(fd, 4, bytes.size(), entries, blockSize);
    });
}

bool Same(const Outcome& a, const Outcome& b) {
    return a.Error == b.Error && qen::fuzz::SameEntries(a.Entries, b.Entries);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    static constexpr std::size_t kBlockSizes[] = {1, 4, 7, 16, 64, 256, 4096};
    const std::size_t blockSize = kBlockSizes[data[0] % std::size(kBlockSizes)];
    const bool sized = (data[0] & 0x80) != 0;
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    const Outcome whole = ReadStream(bytes, sized, qen::detail::kEntryStreamBlockSize);
    if (!Same(ReadStream(bytes, sized, blockSize), whole) ||
        !Same(ReadFile(bytes, blockSize), whole) ||
        !Same(ReadFile(bytes, qen::detail::kEntryStreamBlockSize), whole))
        std::abort();
    return 0;
}
