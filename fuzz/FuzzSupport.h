#pragma once
// Shared pieces of the fuzz harnesses: a private scratch folder per process
// and byte helpers.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>

namespace qen::fuzz {

// A folder of this process's own, made once and removed at exit.
inline const std::string& ScratchFolder() {
    static const std::string folder = [] {
        // A memory file system where there is one: the harnesses that write
        // files should measure the reader, not a busy disk (an rmdir on a
        // loaded disk can exceed the time limit of one input).
        for (const char* base : {"/dev/shm", "/tmp"}) {
            std::string pattern = std::string(base) + "/qen-fuzz-XXXXXX";
            if (::mkdtemp(pattern.data()) != nullptr) {
                static std::string created;
                created = pattern;
                std::atexit([] {
                    std::error_code ignored;
                    std::filesystem::remove_all(created, ignored);
                });
                return pattern;
            }
        }
        std::abort();
    }();
    return folder;
}

inline void WriteFile(const std::string& path, std::span<const std::uint8_t> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace qen::fuzz
