#pragma once
// The system's line end, which ends every line the program writes.

#include <string_view>

namespace qen {

#if defined(_WIN32)
inline constexpr std::string_view kNewLine = "\r\n";
#else
inline constexpr std::string_view kNewLine = "\n";
#endif

}  // namespace qen
