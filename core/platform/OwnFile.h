#pragma once
// Files this user keeps in a folder that other users may write to, such as
// a catalogue folder on a team share.
//
// Another user with write access to the folder can put anything under a
// file's name: a link to one of our private files, a FIFO, a file of his
// own, or a second name of a file of ours. Such a name is never opened
// through: a file is ours only when it is a regular file owned by the
// effective user with a single name, looked at without following a link
// and opened without blocking.

#include <sys/stat.h>

#include <string>
#include <system_error>

#include "core/platform/FileDescriptor.h"

namespace qen {

class OwnFile {
public:
    // A regular file of the effective user with one name.
    static bool IsOwn(const struct stat& st);

    struct Opened {
        enum class Kind {
            File,     // Fd is our file, Info its fstat
            Missing,  // nothing under the name
            Folder,   // a folder under the name
            NotOwn,   // anything else: left alone, not opened
            Failed,   // the look or the open failed; see Error
        } Outcome = Kind::Missing;
        FileDescriptor Fd;
        struct stat Info {};
        std::error_code Error;
    };

    // Opens an existing file of ours with the given access flags (O_RDONLY,
    // O_RDWR, ...); O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC are added.
    static Opened OpenExisting(const std::string& path, int flags);

    // Opens our file under the name, creating it with exactly the mode when it is
    // missing. Anything else under the name (but a folder) is removed and
    // the file made anew with O_CREAT|O_EXCL|O_NOFOLLOW. An invalid
    // descriptor and the error when that does not succeed.
    static FileDescriptor OpenOrCreate(const std::string& path, int flags, mode_t mode,
                                       std::error_code& error);
};

}  // namespace qen
