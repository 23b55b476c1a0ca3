#pragma once
// Decoding text that may be damaged into well-formed UTF-8. Older catalogue
// forms and foreign tools hand us bytes that promise UTF-8 or UTF-16 but
// need not keep the promise; what cannot be decoded becomes U+FFFD.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qen::Utf8 {

// The bytes as well-formed UTF-8: each maximal ill-formed subsequence is
// replaced by one U+FFFD (the usual decoder rule), valid text is unchanged.
std::string ReplaceInvalid(std::string_view bytes);

// UTF-16 little-endian text of `units` code units as UTF-8; an unpaired
// surrogate becomes U+FFFD.
std::string FromUtf16Le(const std::uint8_t* data, std::size_t units);

}  // namespace qen::Utf8
