#pragma once
// Whether two paths name one and the same file on disk (hard links of one
// file), so the comparison can leave such pairs out. Callers pick the form
// by system: the Windows form on Windows, the POSIX form elsewhere. Every
// operation answers (false or an empty list) instead of failing, and keeps
// no state, so any number of threads may call at once.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/FileIdentity.h"

namespace qen {

class HardLinkUtils {
public:
    // Both paths stat and have equal device and inode numbers.
    static bool AreSameFilePosix(const std::string& path1, const std::string& path2);

    // By file identity when both paths have one; otherwise by the link list
    // of path1 (FallbackWindows).
    static bool AreSameFileWindows(const std::string& path1, const std::string& path2);
    // A failure gives false; one that leaves a reason is logged as a warning.
    static bool TryGetFileIdWindows(const std::string& path, WindowsFileId& id);
    static std::vector<std::string> GetHardLinksWindows(const std::string& path);
    // path2 is one of the links of path1, compared exactly (letter case too).
    static bool FallbackWindows(const std::string& path1, const std::string& path2);
};

namespace detail {

// The decision of AreSameFileWindows over identities already looked up (an
// absent or all-zero identity is none); fallback runs only without both.
bool AreSameByWindowsIds(const std::optional<WindowsFileId>& id1,
                         const std::optional<WindowsFileId>& id2,
                         const std::function<bool()>& fallback);

}  // namespace detail
}  // namespace qen
