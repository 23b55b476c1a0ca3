#pragma once
// A file the program runs or believes (a shared library it loads, a model
// it feeds), opened so that what is checked is what is used.
//
// The file is trusted only when no other user can have put it there or
// changed it (by FolderTrust's rule): it is a regular file of this user or
// root that no other user may write, and every folder from the root down
// to it belongs to this user or root and lets no other user remove or
// rename a name in it (a sticky folder, such as /tmp, keeps each name for
// its owner and so passes). The path is walked one held folder at a time; a link on the way
// is followed when it belongs to this user or root (the folder that holds
// it has passed already), and its target is walked the same way. The
// caller then uses the file by its descriptor (DescriptorPath for an API
// that takes a path), never by its name again.

#include <string>

#include "core/platform/FileDescriptor.h"

namespace qen {

class TrustedFile {
public:
    // The file opened read-only, or an invalid descriptor and why not in
    // `problem` ("'<folder>' can be written by other users", ...). A
    // missing file sets `missing` as well.
    static FileDescriptor Open(const std::string& absolutePath, std::string& problem,
                               bool* missing = nullptr);

    // Why the folder (and every folder above it, links followed) could be
    // changed by another user, or "" when no other user can change it. The
    // folder itself, however the path ends ("/.", ".."), must also let no
    // other user add a name to it, sticky or not.
    static std::string FolderProblem(const std::string& absoluteFolder, bool* missing = nullptr);

    // "/proc/self/fd/<fd>": the open file itself for an API that opens a path.
    static std::string DescriptorPath(int fd);

private:
    static FileDescriptor Walk(const std::string& absolutePath, std::string& problem, bool* missing,
                               bool folderWanted);
};

}  // namespace qen
