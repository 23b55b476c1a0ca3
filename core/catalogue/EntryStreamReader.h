#pragma once
// Reads the entries of the current catalogue form: int32 byte length L,
// then an L-byte FileEntry record, repeated until the length -1.
//
// The file is read in blocks of about a mebibyte, each holding whole
// records; the records of a block are decoded on the worker threads while
// the next blocks are read, and the entries are added to the set in file
// order, so the set is the same as one read record by record. A damaged
// file fails with the error of its first bad place in file order, whatever
// the workers did. Only a few blocks are in memory at a time, so a load
// never holds the whole file as one block.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>

#include "core/catalogue/DatabaseWrapper.h"

namespace qen::detail {

// Reads from the stream's position up to and including the end marker and
// adds the entries to `entries` (an entry whose path is already there is
// dropped). `streamBytes`, when known, is the number of bytes from the
// position to the end of the stream; the set is sized from it. Throws
// CatalogueFormatError for a damaged stream and std::ios_base::failure
// when reading fails.
// `blockSize`: the bytes a block holds the records of before it grows for
// a larger one; by default the size of a plain sequential read (smaller in
// tests, to cross many block boundaries).
constexpr std::size_t kEntryStreamBlockSize = 1024 * 1024;
void ReadEntryStream(std::istream& stream, std::optional<std::uint64_t> streamBytes,
                     FileEntrySet& entries, std::size_t blockSize = kEntryStreamBlockSize);

}  // namespace qen::detail
