#pragma once
// What the tests read back from files: a file's whole content ("" when it
// cannot be opened) and the first line of a text.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace qen::test {

inline std::string ReadWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string FirstLine(const std::string& text) {
    return text.substr(0, text.find('\n'));
}

}  // namespace qen::test
