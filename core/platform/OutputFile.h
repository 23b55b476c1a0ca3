#pragma once
// A file the program writes whole on the user's request (a report, an
// export), opened so that a name or a folder changed by another user cannot
// redirect the write.
//
// The path is walked from the root one folder at a time, each held by its
// descriptor. A link on the way is followed only when it belongs to the
// user or root and lies in a folder where no other user can replace it
// (FolderTrust: not another user's folder, nor one another user may write
// without the sticky bit); a link another user could have put there is
// refused. The
// file is then made in the folder reached, by its descriptor: swapping a
// folder of the path for a link afterwards changes nothing.
//
// The content goes to a new file created exclusively beside the name,
// which replaces the name only on Commit: an output opened before a long
// run leaves the earlier file whole until the run's result is written, and
// a failed or stopped run leaves it as it was. A replaced file of the
// user's own passes its permissions on, wherever it is. When another user can
// write the output's folder, or could change any folder on the way, the
// name itself may be a link to one of the user's own files, or a file of
// another user's: a link is replaced, never followed, and no other user's
// file is written into. A device, a pipe or a name of /proc (/dev/stdout)
// in a private folder is opened and written as it is.

#include <sys/stat.h>

#include <string>
#include <system_error>

#include "core/platform/FileDescriptor.h"

namespace qen {

class OutputFile {
public:
    OutputFile() = default;
    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&& other) noexcept;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // A temporary file that was never committed is removed.
    ~OutputFile();

    // Opens the path (a relative one from the working folder) for writing;
    // an invalid file and the error when that fails.
    static OutputFile Open(const std::string& path, std::error_code& error);

    // True when the folder of the path is one other users can write to
    // (FolderTrust::OthersCanWrite).
    static bool IsSharedFolder(const std::string& folder);
    // The same of a folder open as `fd`, whose fstat is `folder`.
    static bool IsSharedFolder(int fd, const struct stat& folder);

    bool IsOpen() const { return Fd.IsValid(); }
    int Descriptor() const { return Fd.Get(); }

    // Closes the file and, for a temporary one, moves it over the name. An
    // error also when the name, right after, holds another file than the
    // one written ("another file took its name as it was written").
    std::error_code Commit();

private:
    void Discard();

    FileDescriptor Fd;
    FileDescriptor Folder;      // the folder of the name, while a temporary file is open
    std::string Name;           // within Folder
    std::string TemporaryName;  // within Folder; empty when the name itself is written
};

}  // namespace qen
