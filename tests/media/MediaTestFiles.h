/*
 * Writes bytes to a file and builds byte vectors for hand-made headers. WriteBytes returns its
 * path so a call can sit inside an expression, Append adds text or bytes, and the Be and Le
 * helpers write unsigned values big-endian or little-endian.
 */
#pragma once
// Small byte writers for the fixtures of the media tests.

#include <cstdint>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace qen::test {

using Bytes = std::vector<std::uint8_t>;

inline std::string WriteBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return path;
}

inline void Append(Bytes& b, std::string_view text) {
    b.insert(b.end(), text.begin(), text.end());
}
inline void Append(Bytes& b, const Bytes& more) {
    b.insert(b.end(), more.begin(), more.end());
}
// Only the low 16 bits of v are kept: 0x12345 writes 0x23, 0x45.
inline void Be16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
// The high half is written first, so 13 becomes 00 00 00 0D.
inline void Be32(Bytes& b, std::uint32_t v) {
    Be16(b, v >> 16);
    Be16(b, v & 0xFFFF);
}
inline void Le16(Bytes& b, std::uint32_t v) {
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
}
// The low half is written first, so 54 becomes 36 00 00 00.
inline void Le32(Bytes& b, std::uint32_t v) {
    Le16(b, v & 0xFFFF);
    Le16(b, v >> 16);
}

}  // namespace qen::test
