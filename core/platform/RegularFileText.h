#pragma once
// The whole text of a file the user names on the command line (a settings
// file, a results file). Such a name may point at anything: the file is
// opened without blocking (a FIFO cannot stall the open), kept only when it
// is a regular file (a device such as /dev/zero would read without end),
// and read only when it is no larger than the caller's bound.
//
// What such a file says steers the program (the ffmpeg arguments of a
// settings file, the files a results file gives up), so the reader also
// tells whether another user could have written what was read. That is
// judged on the file that was read, by its descriptor, and on the folder
// that holds it, never by looking at the name again.

#include <cstdint>
#include <string>

namespace qen {

struct RegularFileContent {
    std::string Text;
    // True when another user could have written the text: the file belongs
    // to a user other than this one or root, or another user may write it;
    // or its folder lets another user put a file under its name (a foreign
    // owner, or others may write it without the sticky bit). The rule is
    // FolderTrust's.
    bool WritableByOthers = false;
    // Why, for the user ("the file can be written by other users", "its
    // folder '<folder>' belongs to another user", ...); empty when not.
    std::string WhyWritableByOthers;
};

// Throws std::runtime_error with a message for the user: "The file could
// not be opened.", "The file is not a regular file.", "The file is larger
// than N MiB." or "The file could not be read.".
RegularFileContent ReadRegularFile(const std::string& path, std::uint64_t maxBytes);

// The same for a file that must be text (a JSON document): a file that
// holds a NUL byte throws "The file is not a text file: it holds NUL
// bytes.", a sparse one before anything is read, any other at the first
// block (1 MiB) that holds one, never after reading the whole file.
RegularFileContent ReadRegularTextFile(const std::string& path, std::uint64_t maxBytes);

// The text alone.
std::string ReadRegularFileText(const std::string& path, std::uint64_t maxBytes);

}  // namespace qen
