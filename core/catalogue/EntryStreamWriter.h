#pragma once
// Writes the entries of the current catalogue form: per entry its int32
// byte length and its FileEntry record, in the order given.
//
// Entries are encoded on the worker threads in runs of about a mebibyte
// while the runs before them are written, so encoding and writing overlap
// and the stream gets large writes; the bytes are those of encoding the
// entries one by one. Each entry is encoded under its FileEntryLock.

#include <cstddef>
#include <iosfwd>
#include <span>

#include "core/catalogue/DatabaseWrapper.h"

namespace qen::detail {

// Returns the number of entries left out because they cannot be encoded.
// A write error of the stream reaches the caller; entries after it are
// not written.
std::size_t WriteEntryStream(std::ostream& stream, std::span<const FileEntryPtr> entries);

}  // namespace qen::detail
