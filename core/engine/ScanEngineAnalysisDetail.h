#pragma once
// Small pieces shared by the two source files of the per-file analysis.

#include <string>

#include "core/catalogue/EntryFlags.h"
#include "core/catalogue/FileEntry.h"

namespace qen::detail {

enum class FileKind { Missing, Regular, Other };

// What the path names, links followed: a FIFO, socket or device file is
// Other and is never opened by the analysis.
FileKind KindOfFile(const std::string& path);

// Sets the entry's invalid member and adds flags, under the entry's lock.
void StoreInvalid(FileEntry& entry, bool invalid, EntryFlags addFlags = EntryFlags::None);

}  // namespace qen::detail
