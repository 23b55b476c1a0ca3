#pragma once
// The one answer to "can another user change this?", for every folder the
// program believes, keeps its files in or writes into, and for the files it
// reads its orders from.
//
// This user and root are trusted owners; anyone else is another user. A
// folder's names can be changed by another user when he owns it, or when he
// may write it: through the bits for others, or through the group's when
// someone else is in the group. A group with no member but this user (a
// user private group, as umask 002 systems give every user) is no other
// user: its write bit is as private as the owner's. The sticky bit keeps
// each name for its owner, so in a sticky folder others may add names but
// not remove or rename ours.
//
// A file's bytes can be changed by another user when he owns it or may
// write it, by the same rule.

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace qen {

class FolderTrust {
public:
    // The trust of a folder's (or a file's) fstat.
    static FolderTrust Of(const struct stat& info);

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

    // This user or root.
    static bool IsTrustedOwner(uid_t owner);
    // True when no user but this one (or root) is in the group: no member
    // in its member list but this user, and no other user's primary group.
    // A group the system cannot tell about is not private.
    static bool IsPrivateGroup(gid_t group);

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
