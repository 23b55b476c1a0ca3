/*
 * Decides whether two paths are one file on disk by comparing platform file identities, with a
 * Windows fallback that searches the first path's hard-link list. Identity lookups and link
 * listings that fail are logged through the process logger where a reason is given, and read as
 * not the same file, so callers get a plain yes or no.
 */
#include "core/engine/filelist/HardLinkUtils.h"

#include <algorithm>

#include "core/runtime/Logger.h"

namespace qen {
namespace {

// Turns the out-parameter form into an optional, so a failed lookup reaches AreSameByWindowsIds as
// an absent identity.
std::optional<WindowsFileId> LookUpWindowsId(const std::string& path) {
    WindowsFileId id;
    if (!HardLinkUtils::TryGetFileIdWindows(path, id))
        return std::nullopt;
    return id;
}

}  // namespace

bool detail::AreSameByWindowsIds(const std::optional<WindowsFileId>& id1,
                                 const std::optional<WindowsFileId>& id2,
                                 const std::function<bool()>& fallback) {
    // Both identities present and not none decide alone: equal means the same file, unequal a
    // different one, and the fallback is not run. Any missing identity defers to the fallback.
    if (id1 && id2 && !id1->IsNone() && !id2->IsNone())
        return *id1 == *id2;
    return fallback();
}

bool HardLinkUtils::AreSameFilePosix(const std::string& path1, const std::string& path2) {
    const auto id1 = FileIdentity::TryGetPosix(path1);
    // A first path without an identity gives false at once, without looking up the second.
    if (!id1)
        return false;
    const auto id2 = FileIdentity::TryGetPosix(path2);
    return id2 && *id1 == *id2;
}

bool HardLinkUtils::AreSameFileWindows(const std::string& path1, const std::string& path2) {
    return detail::AreSameByWindowsIds(LookUpWindowsId(path1), LookUpWindowsId(path2),
                                       [&] { return FallbackWindows(path1, path2); });
}

bool HardLinkUtils::TryGetFileIdWindows(const std::string& path, WindowsFileId& id) {
    std::string error;
    const auto found = FileIdentity::TryGetWindows(path, error);
    if (!found) {
        // A failure that leaves no reason text still gives false but logs nothing.
        if (!error.empty())
            Logger::Instance().Warn("Failed getting file id for file: " + path +
                                    ", reason: " + error);
        return false;
    }
    id = *found;
    return true;
}

std::vector<std::string> HardLinkUtils::GetHardLinksWindows(const std::string& path) {
    std::string error;
    auto links = FileIdentity::ListHardLinksWindows(path, error);
    // Any reported error discards the whole list, even links found before it, so the fallback then
    // answers false.
    if (!error.empty()) {
        Logger::Instance().Warn("Failed getting hard links of file: " + path +
                                ", reason: " + error);
        return {};
    }
    return links;
}

bool HardLinkUtils::FallbackWindows(const std::string& path1, const std::string& path2) {
    const auto links = GetHardLinksWindows(path1);
    return std::find(links.begin(), links.end(), path2) != links.end();
}

}  // namespace qen
