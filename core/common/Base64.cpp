/*
 * Encode turns each three bytes into four alphabet characters and pads a last group of one or two
 * bytes with "=". Decode accepts only text that Encode could have produced; for anything else it
 * returns nothing, so no input is ever partly decoded. Both lookup tables are built at compile
 * time from the alphabet: one maps characters to 6-bit values, the other maps 12-bit values to
 * character pairs.
 */
#include "core/common/Base64.h"

#include <array>
#include <cstring>

namespace qen::Base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// 0..63 for a character of the alphabet, -1 otherwise.
constexpr std::array<std::int8_t, 256> kValues = [] {
    std::array<std::int8_t, 256> values{};
    values.fill(-1);
    for (int i = 0; i < 64; ++i)
        values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return values;
}();

// The two characters of every 12-bit value, so three bytes take two
// look-ups instead of four.
constexpr std::array<std::array<char, 2>, 4096> kPairs = [] {
    std::array<std::array<char, 2>, 4096> pairs{};
    for (int i = 0; i < 4096; ++i)
        pairs[static_cast<std::size_t>(i)] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
    return pairs;
}();

}  // namespace

void EncodeTo(std::span<const std::uint8_t> bytes, std::string& out) {
    const std::size_t start = out.size();
    // The length is rounded up to whole groups of four; for example, four bytes give (4 + 2) / 3 *
    // 4 = 8 characters.
    out.resize(start + (bytes.size() + 2) / 3 * 4);
    char* p = out.data() + start;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        // The top 12 bits of the 24-bit group give the first two characters, and the low 12 bits
        // give the last two.
        std::memcpy(p, kPairs[v >> 12].data(), 2);
        std::memcpy(p + 2, kPairs[v & 0xFFF].data(), 2);
        p += 4;
    }
    const std::size_t rest = bytes.size() - i;
    // For one leftover byte such as 0xFF, v is 0xFF0000, so the indices are 63 and 48, giving
    // "/w==".
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        p[0] = kAlphabet[(v >> 18) & 63];
        p[1] = kAlphabet[(v >> 12) & 63];
        p[2] = '=';
        p[3] = '=';
    } else if (rest == 2) {
        const std::uint32_t v =
            (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8);
        p[0] = kAlphabet[(v >> 18) & 63];
        p[1] = kAlphabet[(v >> 12) & 63];
        p[2] = kAlphabet[(v >> 6) & 63];
        p[3] = '=';
    }
}

std::string Encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    EncodeTo(bytes, out);
    return out;
}

std::optional<std::vector<std::uint8_t>> Decode(std::string_view text) {
    // An empty text passes this check and decodes to no bytes.
    if (text.size() % 4 != 0)
        return std::nullopt;
    std::size_t padding = 0;
    // Only the last two characters can count as padding; an "=" further in stays among the data
    // characters and fails the lookup, because "=" maps to -1.
    if (!text.empty() && text.back() == '=')
        ++padding;
    if (text.size() >= 2 && text[text.size() - 2] == '=')
        ++padding;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    const std::size_t dataChars = text.size() - padding;
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < dataChars; ++i) {
        const std::int8_t v = kValues[static_cast<unsigned char>(text[i])];
        if (v < 0)
            return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        // Each character adds six bits, and every time eight or more are collected the oldest
        // eight become a byte.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
        }
    }
    // Bits below the last whole byte must be zero: otherwise two texts would
    // decode to the same bytes.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
        return std::nullopt;
    return out;
}

}  // namespace qen::Base64
