#pragma once
// Reads the entries of the current catalogue form: int32 byte length L,
// then an L-byte FileEntry record, repeated until the length -1.
//
// The bytes are taken in blocks of about a mebibyte. From a stream the
// blocks are read one after the other; from a file they are read at their
// offsets on the worker threads, side by side. The blocks are then cut into
// whole records in file order (a record that runs over a block's end is
// joined from the blocks it spans), the records of a block are decoded on
// the worker threads, and the entries are added to the set in file order,
// so the set is the same as one read record by record. A damaged file
// fails with the error of its first bad place in file order, whatever the
// workers did. Only a few blocks are in memory at a time, so a load never
// holds the whole file as one block.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>

#include "core/catalogue/DatabaseWrapper.h"

namespace qen::detail {

// `blockSize`: the bytes a block holds; by default the size of a plain
// sequential read (smaller in tests, to cross many block boundaries).
constexpr std::size_t kEntryStreamBlockSize = 1024 * 1024;

// Reads from the stream's position up to and including the end marker and
// adds the entries to `entries` (an entry whose path is already there is
// dropped). `streamBytes`, when known, is the number of bytes from the
// position to the end of the stream; the set is sized from it. Throws
// CatalogueFormatError for a damaged stream and std::ios_base::failure
// when reading fails.
void ReadEntryStream(std::istream& stream, std::optional<std::uint64_t> streamBytes,
                     FileEntrySet& entries, std::size_t blockSize = kEntryStreamBlockSize);

// The same from the bytes [offset, offset + size) of a regular file, read
// with pread on the worker threads (the descriptor's own position is not
// used). A file that turns out shorter ends there.
void ReadEntryFile(int fd, std::uint64_t offset, std::uint64_t size, FileEntrySet& entries,
                   std::size_t blockSize = kEntryStreamBlockSize);

}  // namespace qen::detail
