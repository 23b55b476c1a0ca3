#pragma once
// The whole text of a file the user names on the command line (a settings
// file, a results file). Such a name may point at anything: the file is
// opened without blocking (a FIFO cannot stall the open), kept only when it
// is a regular file (a device such as /dev/zero would read without end),
// and read only when it is no larger than the caller's bound.

#include <cstdint>
#include <string>

namespace qen {

// Throws std::runtime_error with a message for the user: "The file could
// not be opened.", "The file is not a regular file.", "The file is larger
// than N MiB." or "The file could not be read.".
std::string ReadRegularFileText(const std::string& path, std::uint64_t maxBytes);

}  // namespace qen
