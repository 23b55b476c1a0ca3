/*
 * Finds a file's extension and checks it against the fixed video and image lists. The comparison
 * folds ASCII case only.
 */
#include "core/catalogue/FileUtils.h"

#include <algorithm>

namespace qen {
namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
    // The lengths are checked first so that std::equal never reads past the end of b. Only A to Z
    // are folded, so any other byte must match exactly.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
               return lower(static_cast<unsigned char>(x)) == lower(static_cast<unsigned char>(y));
           });
}

template <std::size_t N>
bool IsOneOf(std::string_view ext, const std::array<std::string_view, N>& list) {
    return std::any_of(list.begin(), list.end(),
                       [&](std::string_view e) { return EqualsIgnoreCase(e, ext); });
}

}  // namespace

std::string FileUtils::GetExtension(std::string_view path) {
    // For example, "dir/clip.tar.MP4" gives ".MP4", and "dir/.hidden" gives ".hidden".
    const auto slash = path.find_last_of('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const auto dot = name.find_last_of('.');
    if (dot == std::string_view::npos) return "";
    return std::string(name.substr(dot));
}

bool FileUtils::IsImageExtension(std::string_view extension) {
    return IsOneOf(extension, ImageExtensions);
}

bool FileUtils::IsVideoExtension(std::string_view extension) {
    return IsOneOf(extension, VideoExtensions);
}

}  // namespace qen
