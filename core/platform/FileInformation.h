#pragma once
// What one look at a file system item tells: its full path, attributes,
// size, times and identity. Links are followed for everything but
// IsReparsePoint, which tells whether the item itself is a link.

#include <cstdint>
#include <string>

#include "core/common/DateTime.h"

namespace qen {

struct FileInformation {
    std::string FullPath;
    bool IsDirectory = false;
    // A regular file (links followed): not a folder, FIFO, socket or device.
    bool IsRegularFile = false;
    // No write permission for the class (owner, group, others) that the
    // process falls in. On Windows the file's own read-only attribute.
    bool IsReadOnly = false;
    // Linux and macOS: the name begins with a dot.
    bool IsHidden = false;
    // Only Windows has a system attribute.
    bool IsSystem = false;
    bool IsReparsePoint = false;
    std::int64_t Length = 0;
    DateTime CreationTimeUtc;
    DateTime LastWriteTimeUtc;
    // (Device, Inode) identify the item (a link's target) while it exists.
    std::uint64_t Device = 0;
    std::uint64_t Inode = 0;
};

}  // namespace qen
