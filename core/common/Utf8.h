#pragma once
// UTF-8 checks. Linux paths are raw bytes: whoever writes text somewhere
// that demands UTF-8 checks it here first.

#include <cstdint>
#include <optional>
#include <string_view>

namespace qen::Utf8 {

// True when the bytes are well-formed UTF-8 (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool IsValid(std::string_view text);

// The number of UTF-16 code units of well-formed UTF-8 text, or nothing
// when the text is not well-formed.
std::optional<std::uint64_t> Utf16Length(std::string_view text);

}  // namespace qen::Utf8
