#pragma once
// A look at a shared library before the loader maps it. The loader maps
// each load segment of an ELF object from the file; a segment that reaches
// past the end of a file cut short is mapped all the same, and the first
// touch of its missing pages kills the process with SIGBUS inside dlopen.
// So a library file is loaded only when its ELF header, its program header
// table and every load segment lie within the file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qen {

class ElfImage {
public:
    // Nothing when the file is a complete ELF object of this system's
    // class and byte order; otherwise why not.
    static std::optional<std::string> CheckComplete(const std::string& path);
    // The same of an open file (read with pread: its offset is left alone).
    static std::optional<std::string> CheckComplete(int fd);
    // The same over the bytes of a whole file.
    static std::optional<std::string> CheckComplete(std::string_view bytes);
};

}  // namespace qen
