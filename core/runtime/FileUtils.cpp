/*
 * Finds a path's extension, tests extensions against the class's video and image lists, joins a
 * folder and a file name so the name stays inside the folder, and checks that a path is UTF-8. The
 * helpers IsOneOf, IsSeparator and IsRooted are shared by these methods. What counts as a
 * separator or a rooted path depends on PlatformInfo::IsWindows.
 */
#include "core/runtime/FileUtils.h"

#include <algorithm>

#include "core/common/CaseFolding.h"
#include "core/common/Extensions.h"
#include "core/common/PlatformInfo.h"
#include "core/common/Utf8.h"

namespace qen {
namespace {

template <std::size_t N>
bool IsOneOf(std::string_view ext, const std::array<std::string_view, N>& list) {
    // An empty extension, which GetExtension returns for a name without one, never matches any
    // list entry.
    if (ext.empty())
        return false;
    return std::any_of(list.begin(), list.end(),
                       [&](std::string_view e) { return CaseFolding::EqualsIgnoreCase(e, ext); });
}

bool IsSeparator(char c) {
    return c == '/' || (PlatformInfo::IsWindows && c == '\\');
}

bool IsRooted(std::string_view path) {
    if (path.empty())
        return false;
    if (IsSeparator(path[0]))
        return true;
    // On Windows a second character ':' makes a drive form such as "C:x" rooted, whatever the
    // first character is.
    return PlatformInfo::IsWindows && path.size() >= 2 && path[1] == ':';
}

}  // namespace

std::string FileUtils::GetExtension(std::string_view path) {
    // On Windows ':' also ends the folder part, so "C:clip.mp4" gives the name "clip.mp4".
    // Example: "/v/clip.MP4" gives slash 2, name "clip.MP4", dot 4, and returns ".MP4".
    const auto slash = PlatformInfo::IsWindows ? path.find_last_of("/\\:") : path.find_last_of('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.find_last_of('.');
    // "movie." ends in its dot and gives "". A folder dot is not found: "a.b/file" is cut to
    // "file", which has no dot.
    if (dot == std::string_view::npos || dot + 1 == name.size())
        return "";
    return std::string(name.substr(dot));
}

bool FileUtils::IsImageExtension(std::string_view extension) {
    return IsOneOf(extension, ImageExtensions);
}

bool FileUtils::IsVideoExtension(std::string_view extension) {
    return IsOneOf(extension, VideoExtensions);
}

bool FileUtils::IsHeifImageFile(std::string_view path) {
    const std::string ext = GetExtension(path);
    return CaseFolding::EqualsIgnoreCase(ext, ".heic") ||
           CaseFolding::EqualsIgnoreCase(ext, ".heif");
}

std::string FileUtils::SafePathCombine(std::string_view folder, std::string_view name) {
    if (IsRooted(name)) {
        // Both separators go, also where only one of them is a separator:
        // a name written for another system must not climb out either.
        const auto first = name.find_first_not_of("/\\");
        // Example: "/etc/x" becomes "etc/x", so SafePathCombine("/media", "/etc/x") gives
        // "/media/etc/x". A name made only of separators becomes empty.
        name = first == std::string_view::npos ? std::string_view() : name.substr(first);
    }
    if (name.empty())
        return std::string(folder);
    // With no folder, the name stands alone.
    if (folder.empty() || IsRooted(name))
        return std::string(name);
    std::string joined(folder);
    // back() is safe here because an empty folder has already returned. A folder that ends in a
    // separator gets no second one: "/media/" and "a" give "/media/a".
    if (!IsSeparator(joined.back()))
        joined += PlatformInfo::IsWindows ? '\\' : '/';
    joined += name;
    return joined;
}

bool FileUtils::IsPathFFmpegSafe(std::string_view path) {
    return path.empty() || Utf8::IsValid(path);
}

std::string FileUtils::BytesToString(std::int64_t bytes) {
    return Extensions::BytesToString(bytes);
}

}  // namespace qen
