#pragma once
// UTF-8 checks. Linux paths are raw bytes: whoever writes text somewhere
// that demands UTF-8 checks it here first.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qen::Utf8 {

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool IsValid(std::string_view text);

// The number of UTF-16 code units of well-formed UTF-8 text, or nothing
// when the text is not well-formed.
std::optional<std::uint64_t> Utf16Length(std::string_view text);

// Decodes the sequence that starts at text[i]: its length in bytes, with
// the code point in `codePoint`, or 0 when the bytes there are not one
// well-formed sequence (codePoint is then unspecified).
std::size_t DecodeOne(std::string_view text, std::size_t i, char32_t& codePoint);

// The length in bytes of the character at text[i], for text that may not be
// well-formed: a byte that does not start a well-formed sequence counts as
// a character of its own, read as U+FFFD. Never 0.
std::size_t CharAt(std::string_view text, std::size_t i, char32_t& codePoint);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void AppendCodePoint(std::string& out, char32_t codePoint);

}  // namespace qen::Utf8
