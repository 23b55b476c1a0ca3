#pragma once
// Media file extensions, file enumeration and path helpers.

#include <array>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/FileInformation.h"

namespace qen {

class FileUtils {
public:
    // Extensions with their dot, compared without regard to case.
    static constexpr std::array<std::string_view, 20> VideoExtensions = {
        ".mp4", ".wmv",  ".avi",  ".mkv", ".flv",  ".mov", ".mpg", ".mpeg", ".m4v",  ".asf",
        ".f4v", ".webm", ".divx", ".m2t", ".m2ts", ".mts", ".vob", ".ts",   ".rmvb", ".rm"};
    static constexpr std::array<std::string_view, 9> ImageExtensions = {
        ".jpg", ".jpeg", ".png", ".gif", ".bmp", ".tiff", ".webp", ".heic", ".heif"};

    // The file name's text from its last "." to its end, the dot included;
    // "" when the name has no dot or ends in one.
    static std::string GetExtension(std::string_view path);
    static bool IsImageExtension(std::string_view extension);
    static bool IsVideoExtension(std::string_view extension);
    static bool IsMediaExtension(std::string_view extension) {
        return IsVideoExtension(extension) || IsImageExtension(extension);
    }

    // The media files below root, breadth-first, each folder's files in the
    // order the file system lists them. Subfolders that an exclusion entry
    // matches are dropped silently; hidden-and-system subfolders always,
    // and read-only ones or links when asked, are skipped and counted in
    // one information line. A folder link back to a folder on the current
    // path is never entered, so link loops end. Never throws: errors are
    // logged and skipped; a cancelled walk returns what it found so far.
    // `unreadableFolders` (may be null) gets each folder whose listing was
    // refused or failed, so that the user can be told.
    static std::vector<FileInformation> GetFilesRecursive(
        const std::string& root, bool ignoreReadOnlyFolders, bool ignoreReparsePoints,
        bool includeSubDirectories, bool includeImages,
        const std::vector<std::string>& excludedFolders, std::stop_token token,
        std::vector<std::string>* unreadableFolders = nullptr);

    // True when the path's extension is ".heic" or ".heif", in any case.
    static bool IsHeifImageFile(std::string_view path);

    // Joins a folder and a file name; leading separators of a rooted name
    // are dropped first, so such a name stays inside the folder.
    static std::string SafePathCombine(std::string_view folder, std::string_view name);

    // FFmpeg takes paths as UTF-8: true for an empty path and for one that
    // is well-formed UTF-8 (no lone surrogate halves, no stray bytes).
    static bool IsPathFFmpegSafe(std::string_view path);

    // A byte count for people, as Extensions::BytesToString ("1.5 KB").
    static std::string BytesToString(std::int64_t bytes);
};

}  // namespace qen
