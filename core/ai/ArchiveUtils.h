#pragma once
// Extraction of the runtime archives, as data: a zip archive in-process
// (libzip), a gzip-compressed tar archive through the system's `tar`.
//
// Zip: member names are read with both '/' and '\' as separators; absolute,
// drive and UNC names, and names that would lead outside the destination
// (checked on the canonical path, at a separator boundary), fail the whole
// extraction. Every member becomes a plain folder or a regular file; nothing
// is written through a link.
//
// Tar: `tar -xzf <archive> -C <destination> --no-same-owner
// --no-same-permissions`, an argument vector without a shell. GNU tar itself
// refuses members with "..", and it turns links that point outside into
// placeholders until the end, so no member is written through them; links
// that point outside may remain and are the caller's to ignore.

#include <cstdint>
#include <stop_token>
#include <string>

namespace qen {

enum class ArchiveKind : std::int32_t { Zip = 0, TarGz = 1 };

class ArchiveUtils {
public:
    // Throws IOException: "Failed to start tar.", tar's standard error (or
    // "Failed to extract archive." when it wrote nothing), or a zip error.
    static void Extract(const std::string& archivePath, const std::string& destination,
                        ArchiveKind kind, std::stop_token token = {});
};

}  // namespace qen
