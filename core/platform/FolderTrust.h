#pragma once
// The one answer to "can another user change this?", for every folder the
// program believes, keeps its files in or writes into, and for the files it
// reads its orders from.
//
// This user and root are trusted owners; anyone else is another user. A
// folder's names can be changed by another user when he owns it, or when he
// may write it: through the bits for others, or through the group's when
// someone else can be in the group. Only a user private group, as umask
// 002 systems give every user, is no other user: the group of this user's
// (or root's) name and id, with no other member listed and no password to
// join it by. Whether a group is one is told from the group and the user
// alone, never from a walk of all users, which a directory service need
// not list in full; any other group counts as shared. An access ACL is
// read as well: a named user other than this one or root, or a named group
// that is shared, with write permission (within the ACL's mask) is another
// user who can write, and the owning group's entry is judged as the group
// bits are without one. The sticky bit keeps each name for its owner, so in
// a sticky folder others may add names but not remove or rename ours.
//
// A file's bytes can be changed by another user when he owns it or may
// write it, by the same rule.

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "core/platform/AccessAcl.h"

namespace qen {

class FolderTrust {
public:
    // The trust of a folder (or a file) open as `fd` (an O_PATH descriptor
    // too), whose fstat is `info`: its mode and its access ACL.
    static FolderTrust Of(int fd, const struct stat& info);
    // The same for the path, links followed; nothing when it cannot be
    // opened.
    static std::optional<FolderTrust> OfPath(const std::string& path);
    // The trust of a mode and the access ACL that goes with it (an empty
    // one when there is none); an ACL that could not be read (nothing)
    // never lets a group's write bit pass as private.
    static FolderTrust Of(const struct stat& info, const std::optional<AccessAcl>& acl);

    // Another user can add names to the folder (or write the file).
    bool OthersCanWrite() const { return ForeignOwner || OthersWrite; }
    // Another user can remove or rename a name of this user's in the
    // folder: he owns it, or he may write it and no sticky bit keeps names
    // for their owners.
    bool OthersCanReplace() const { return ForeignOwner || (OthersWrite && !Sticky); }

    // "" when no other user can write, else "belongs to another user" or
    // "can be written by other users".
    std::string WhyOthersCanWrite() const;
    // The same for OthersCanReplace.
    std::string WhyOthersCanReplace() const;

    // Whether the sticky bit of the folder whose fstat is `folder` keeps
    // the name of `entry` in it from this user, who can then neither
    // replace nor remove it: the entry is another user's, the folder is
    // not this user's, and he is not root.
    static bool StickyKeepsName(const struct stat& folder, const struct stat& entry);

    // This user or root.
    static bool IsTrustedOwner(uid_t owner);
    // True when the group is the user private group of this user or root.
    // A group the system cannot tell about is not private.
    static bool IsPrivateGroup(gid_t group);

    // What the system tells of a group, for the rule above.
    struct GroupFacts {
        gid_t Id = 0;
        std::string Name;
        std::vector<std::string> Members;
        std::string Password;  // the field of the group list ("x": see the shadow list)
        std::optional<std::string> ShadowPassword;  // nothing when it cannot be read
        std::optional<std::string> UserName;        // of the user whose id is the group's
    };
    static bool IsPrivateGroup(const GroupFacts& facts);

    // Whether another user could have changed the open file `fd`: "" when
    // not, else why ("the file belongs to another user", "the file can be
    // written by other users", "its folder '<folder>' can be written by
    // other users", ...). Judged on the descriptor's own fstat and on the
    // folder that really holds the file (found from the descriptor, kept
    // only while the name there still holds this file); a folder that
    // cannot be told counts as changeable.
    static std::string WhyFileChangeable(int fd);

private:
    bool ForeignOwner = false;
    bool OthersWrite = false;
    bool Sticky = false;
};

}  // namespace qen
