#pragma once
// Standard Base64 (alphabet with "+" and "/", "=" padding), the form byte
// arrays take in JSON documents.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qen::Base64 {

std::string Encode(std::span<const std::uint8_t> bytes);
// Appends the encoding to `out`, for writers that build one buffer.
void EncodeTo(std::span<const std::uint8_t> bytes, std::string& out);

// Nothing when the text is not padded standard Base64: a length that is not
// a multiple of four, a character outside the alphabet (white space
// included), padding anywhere but at the end, or non-zero bits left over
// in the last character.
std::optional<std::vector<std::uint8_t>> Decode(std::string_view text);

}  // namespace qen::Base64
