/*
 * Builds catalogue entries from a path or from file-system information and gives them identity by
 * path. The path constructor makes the path absolute, looks the file up, and hands the result to
 * the information constructor. That constructor rejects folders and fills in the normalised path
 * and folder, the image flag, the UTC dates, the size and the reparse-point flags. Equality and
 * hashing both go through EntryKey, so equal entries always hash alike.
 */
#include "core/catalogue/FileEntry.h"

#include <algorithm>
#include <functional>
#include <system_error>

#include "core/common/CaseFolding.h"
#include "core/common/PlatformInfo.h"
#include "core/platform/FileSystem.h"
#include "core/runtime/FileUtils.h"

namespace qen {
namespace {

std::string FullPath(const std::string& path) {
    std::filesystem::path p(path);
    std::error_code ec;
    // A relative path is made absolute against the current directory; if that fails, the path is
    // kept as given. Either way, lexical normalisation folds "." and ".." without touching the
    // disk, so "/a/./b/../c" becomes "/a/c".
    if (!p.is_absolute()) {
        p = std::filesystem::absolute(p, ec);
        if (ec)
            p = std::filesystem::path(path);
    }
    return p.lexically_normal().string();
}

std::string ParentOf(const std::string& fullPath) {
    const std::filesystem::path p(fullPath);
    // A root such as "/" has no relative part, so it gets an empty folder instead of itself.
    if (!p.has_relative_path())
        return "";  // a root has no parent
    std::filesystem::path parent = p.parent_path();
    // This happens for a bare name, which is only left relative when the absolute lookup failed.
    if (parent.empty())
        return "";
    return parent.string();
}

}  // namespace

FileEntry::FileEntry(const std::string& path)
    : FileEntry([&] {
          const std::string full = FullPath(path);
          std::error_code error;
          auto info = FileSystem::GetInformation(full, error);
          if (!info)
              throw std::filesystem::filesystem_error("Could not find file", full, error);
          return *info;
      }()) {}

FileEntry::FileEntry(const FileInformation& file) {
    if (file.IsDirectory) {
        throw std::filesystem::filesystem_error(
            "Could not find file", file.FullPath,
            std::make_error_code(std::errc::no_such_file_or_directory));
    }
    SetPath(file.FullPath);
    SetIsImage(FileUtils::IsImageExtension(FileUtils::GetExtension(_Path)));
    DateCreated = DateTime::FromTicks(file.CreationTimeUtc.Ticks(), DateTimeKind::Utc);
    DateModified = DateTime::FromTicks(file.LastWriteTimeUtc.Ticks(), DateTimeKind::Utc);
    FileSize = file.Length;
    SetFlag(EntryFlags::ReparsePoint, file.IsReparsePoint);
    SetFlag(EntryFlags::ReparsePointChecked, true);
}

void FileEntry::SetPath(const std::string& path) {
    _Path = FullPath(path);
    Folder = ParentOf(_Path);
}

void FileEntry::ClearCachedMediaData() {
    mediaInfo.reset();
    grayBytes.clear();
    PHashes.clear();
    AudioFingerprint.reset();
    Flags &= ~static_cast<EntryFlags>(252);
    invalid = true;
}

double FileEntry::GetGrayBytesIndex(float position) const {
    return GetGrayBytesIndex(position, std::nullopt);
}

double FileEntry::GetGrayBytesIndex(float position,
                                    std::optional<double> maxSamplingDuration) const {
    // Ticks are 10,000,000 per second. For example, a 90 s file with a 30 s maximum and position
    // 0.5 gives 15.0.
    double duration = static_cast<double>(mediaInfo.value().Duration.Ticks) / 10'000'000.0;
    if (maxSamplingDuration && *maxSamplingDuration > 0 && *maxSamplingDuration < duration) {
        duration = *maxSamplingDuration;
    }
    return static_cast<double>(position) * duration;
}

std::string EntryKey(const std::string& path) {
    if (!PlatformInfo::IsWindows)
        return path;
    // Upper-cased letter by letter, as the file system compares names.
    const std::u32string folded = CaseFolding::ToUpper(path);
    // The key is the raw bytes of the upper-cased code points, so keys compare byte for byte.
    return std::string(reinterpret_cast<const char*>(folded.data()),
                       folded.size() * sizeof(char32_t));
}

bool FileEntry::Equals(const FileEntry& other) const {
    return EntryKey(_Path) == EntryKey(other._Path);
}

std::int32_t FileEntry::GetHashCode() const {
    // The size_t hash is cut to 32 bits.
    return static_cast<std::int32_t>(std::hash<std::string>{}(EntryKey(_Path)));
}

}  // namespace qen
