#pragma once
// Gives a file or folder a POSIX ACL by writing its extended attribute
// directly, in the kernel's own form (what setfacl writes), so that tests
// need no ACL tools.

#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "core/platform/AccessAcl.h"

namespace qen::test {

struct AclEntry {
    AccessAcl::Tag EntryTag;
    std::uint16_t Permissions;
    std::uint32_t Id = 0xFFFFFFFF;  // none, for the entries without an id
};

// The attribute's bytes; the entries must come sorted by tag, then id.
inline std::string AccessAclBytes(const std::vector<AclEntry>& entries) {
    std::string bytes;
    const auto put = [&](std::uint32_t value, int width) {
        for (int i = 0; i < width; ++i)
            bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    put(2, 4);
    for (const AclEntry& entry : entries) {
        put(static_cast<std::uint16_t>(entry.EntryTag), 2);
        put(entry.Permissions, 2);
        put(entry.Id, 4);
    }
    return bytes;
}

// 0 on success, else the errno (ENOTSUP where the file system keeps no ACLs).
inline int SetAcl(const std::string& path, const std::vector<AclEntry>& entries,
                  bool isDefault = false) {
    const std::string bytes = AccessAclBytes(entries);
    const char* name = isDefault ? "system.posix_acl_default" : "system.posix_acl_access";
    return ::setxattr(path.c_str(), name, bytes.data(), bytes.size(), 0) == 0 ? 0 : errno;
}

}  // namespace qen::test
