#pragma once
// Which operating system this build runs on.

namespace qen::PlatformInfo {

#if defined(_WIN32)
inline constexpr bool IsWindows = true;
#else
inline constexpr bool IsWindows = false;
#endif
#if defined(__APPLE__)
inline constexpr bool IsMacOS = true;
#else
inline constexpr bool IsMacOS = false;
#endif
#if defined(__linux__)
inline constexpr bool IsLinux = true;
#else
inline constexpr bool IsLinux = false;
#endif

}  // namespace qen::PlatformInfo
