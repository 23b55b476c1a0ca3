#pragma once
// A file's or folder's POSIX access ACL, as the kernel keeps it in the
// extended attribute "system.posix_acl_access": a 4-byte version (2), then
// 8-byte entries of tag (16 bits), permission bits (16 bits) and user or
// group id (32 bits), all little-endian.
//
// With such an ACL the group bits of st_mode are the ACL's mask: they cover
// the named users and groups as well as the owning group, so the mode alone
// no longer tells who may write.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qen {

class AccessAcl {
public:
    enum class Tag : std::uint16_t {
        UserObj = 0x01,
        User = 0x02,
        GroupObj = 0x04,
        Group = 0x08,
        Mask = 0x10,
        Other = 0x20,
    };
    static constexpr std::uint16_t kWrite = 0x02;

    struct Entry {
        Tag EntryTag = Tag::Other;
        std::uint16_t Permissions = 0;
        std::uint32_t Id = 0;
    };

    // The entries of the attribute's bytes; nothing when they are not a
    // well-formed ACL (wrong version or size, an unknown tag).
    static std::optional<AccessAcl> Parse(std::string_view bytes);

    // The access ACL of the open `fd` (an O_PATH descriptor too). An empty
    // ACL when it has none (or the file system keeps none); nothing when
    // the attribute is there but cannot be read or understood.
    static std::optional<AccessAcl> Read(int fd);

    // No entry beyond the three the mode bits stand for.
    bool IsMinimal() const;

    const std::vector<Entry>& Entries() const { return EntryList; }

private:
    std::vector<Entry> EntryList;
};

}  // namespace qen
