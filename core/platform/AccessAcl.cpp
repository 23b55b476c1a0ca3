/*
 * Decodes the kernel's POSIX access ACL attribute into entries and reads that attribute from an
 * open descriptor. Read fetches the raw bytes through GetAttribute, enlarging its buffer when the
 * attribute is bigger, and hands them to Parse. Parse checks the header, size and tags before it
 * builds any entry. IsMinimal then tells whether any entry goes beyond the owner, owning group and
 * other.
 */
#include "core/platform/AccessAcl.h"

#include <sys/xattr.h>

#include <cerrno>
#include <string>

namespace qen {
namespace {

constexpr const char* kAttributeName = "system.posix_acl_access";
constexpr std::uint32_t kVersion = 2;
constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kEntrySize = 8;
// The kernel refuses ACLs of more entries than this; a larger attribute is
// not one.
constexpr std::size_t kMaxEntries = 8191;

// Builds the value least significant byte first by looping from the last byte down; for example,
// the two bytes 10 00 give 0x0010.
std::uint32_t LittleEndian(std::string_view bytes, std::size_t at, std::size_t width) {
    std::uint32_t value = 0;
    for (std::size_t i = width; i-- > 0;)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// The cast alone rejects nothing; only the six listed tags return true, so 0x03 or 0x40 makes
// Parse fail.
bool IsKnownTag(std::uint32_t tag) {
    switch (static_cast<AccessAcl::Tag>(tag)) {
        case AccessAcl::Tag::UserObj:
        case AccessAcl::Tag::User:
        case AccessAcl::Tag::GroupObj:
        case AccessAcl::Tag::Group:
        case AccessAcl::Tag::Mask:
        case AccessAcl::Tag::Other:
            return true;
    }
    return false;
}

// getxattr on an O_PATH descriptor fails with EBADF; its /proc link
// reaches the same file.
ssize_t GetAttribute(int fd, char* buffer, std::size_t size) {
    const ssize_t n = ::fgetxattr(fd, kAttributeName, buffer, size);
    // The /proc path is tried only on EBADF; any other failure, or a success, is returned as it
    // is.
    if (n >= 0 || errno != EBADF)
        return n;
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    return ::getxattr(link.c_str(), kAttributeName, buffer, size);
}

}  // namespace

std::optional<AccessAcl> AccessAcl::Parse(std::string_view bytes) {
    // Example: 28 bytes is a header plus three entries, but 30 fails because 26 is not a multiple
    // of 8.
    if (bytes.size() < kHeaderSize || (bytes.size() - kHeaderSize) % kEntrySize != 0 ||
        (bytes.size() - kHeaderSize) / kEntrySize > kMaxEntries ||
        LittleEndian(bytes, 0, 4) != kVersion)
        return std::nullopt;
    AccessAcl acl;
    for (std::size_t at = kHeaderSize; at < bytes.size(); at += kEntrySize) {
        const std::uint32_t tag = LittleEndian(bytes, at, 2);
        if (!IsKnownTag(tag))
            return std::nullopt;
        acl.EntryList.push_back({static_cast<Tag>(tag),
                                 static_cast<std::uint16_t>(LittleEndian(bytes, at + 2, 2)),
                                 LittleEndian(bytes, at + 4, 4)});
    }
    return acl;
}

std::optional<AccessAcl> AccessAcl::Read(int fd) {
    // The first try has room for 32 entries (4 + 32 * 8 = 260 bytes), so most ACLs need only one
    // call.
    std::string buffer(kHeaderSize + 32 * kEntrySize, '\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        const ssize_t n = GetAttribute(fd, buffer.data(), buffer.size());
        if (n >= 0) {
            buffer.resize(static_cast<std::size_t>(n));
            return Parse(buffer);
        }
        // With no attribute, or no support for one, the mode bits alone apply, so this is an empty
        // ACL and not a failure.
        if (errno == ENODATA || errno == ENOTSUP)
            return AccessAcl();
        if (errno != ERANGE)
            return std::nullopt;
        // Grown since the first look: ask for its size and try again.
        const ssize_t size = GetAttribute(fd, nullptr, 0);
        // ENODATA here means the attribute was removed between the two calls.
        if (size < 0)
            return errno == ENODATA ? std::optional<AccessAcl>(AccessAcl()) : std::nullopt;
        // One spare entry of room is added in case it grows again before the next read; after four
        // tries Read gives up.
        buffer.assign(static_cast<std::size_t>(size) + kEntrySize, '\0');
    }
    return std::nullopt;
}

// An empty ACL also counts as minimal; any Mask, User or Group entry makes it not minimal.
bool AccessAcl::IsMinimal() const {
    for (const Entry& entry : EntryList) {
        if (entry.EntryTag != Tag::UserObj && entry.EntryTag != Tag::GroupObj &&
            entry.EntryTag != Tag::Other)
            return false;
    }
    return true;
}

}  // namespace qen
