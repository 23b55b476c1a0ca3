#pragma once
// Media file extensions, file enumeration and path helpers.

#include <array>
#include <string>
#include <string_view>

namespace qen {

class FileUtils {
public:
    // Extensions with their dot, compared without regard to case.
    static constexpr std::array<std::string_view, 20> VideoExtensions = {
        ".mp4", ".wmv", ".avi", ".mkv", ".flv",  ".mov",  ".mpg", ".mpeg", ".m4v", ".asf",
        ".f4v", ".webm", ".divx", ".m2t", ".m2ts", ".mts", ".vob", ".ts",   ".rmvb", ".rm"};
    static constexpr std::array<std::string_view, 9> ImageExtensions = {
        ".jpg", ".jpeg", ".png", ".gif", ".bmp", ".tiff", ".webp", ".heic", ".heif"};

    // The file name's extension from its last "." on ("" when the name has none).
    static std::string GetExtension(std::string_view path);
    static bool IsImageExtension(std::string_view extension);
    static bool IsVideoExtension(std::string_view extension);
};

}  // namespace qen
