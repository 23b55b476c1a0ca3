#pragma once
// A file the program writes whole on the user's request (a report, an
// export), opened so that a name planted by another user cannot redirect
// the write.
//
// In a folder other users can write (its mode lets its group or others
// write, or another user owns it), the name may be a link to one of the
// user's own files, or a file of another user's. There the content goes to
// a new file created exclusively beside the name, which then replaces the
// name: a link is replaced, never followed, and no other user's file is
// written into. Elsewhere the name is opened and truncated as it is, so
// that names such as /dev/stdout keep working.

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

    // Opens the absolute path for writing; an invalid file and the error
    // when that fails.
    static OutputFile Open(const std::string& path, std::error_code& error);

    // True when the folder of the path is one other users can write to.
    static bool IsSharedFolder(const std::string& folder);

    bool IsOpen() const { return Fd.IsValid(); }
    int Descriptor() const { return Fd.Get(); }

    // Closes the file and, for a temporary one, moves it over the name.
    std::error_code Commit();

private:
    void Discard();

    FileDescriptor Fd;
    std::string Path;
    std::string TemporaryPath;  // empty when the name itself is written
};

}  // namespace qen
