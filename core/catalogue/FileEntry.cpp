#include "core/catalogue/FileEntry.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <system_error>

#include "core/catalogue/FileUtils.h"
#include "core/platform/PlatformInfo.h"

namespace qen {
namespace {

DateTime ToUtc(const struct statx_timestamp& t) {
    return DateTime::FromUnixTime(t.tv_sec, t.tv_nsec);
}

std::string FullPath(const std::string& path) {
    std::filesystem::path p(path);
    std::error_code ec;
    if (!p.is_absolute()) {
        p = std::filesystem::absolute(p, ec);
        if (ec) p = std::filesystem::path(path);
    }
    return p.lexically_normal().string();
}

std::string ParentOf(const std::string& fullPath) {
    const std::filesystem::path p(fullPath);
    if (!p.has_relative_path()) return "";  // a root has no parent
    std::filesystem::path parent = p.parent_path();
    if (parent.empty()) return "";
    return parent.string();
}

}  // namespace

FileEntry::FileEntry(const std::string& path) {
    SetPath(path);
    SetIsImage(FileUtils::IsImageExtension(FileUtils::GetExtension(_Path)));

    struct statx st {};
    if (statx(AT_FDCWD, _Path.c_str(), 0, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
        throw std::filesystem::filesystem_error("Could not find file", _Path,
                                                std::error_code(errno, std::generic_category()));
    }
    if (S_ISDIR(st.stx_mode)) {
        throw std::filesystem::filesystem_error(
            "Could not find file", _Path, std::make_error_code(std::errc::no_such_file_or_directory));
    }
    DateModified = ToUtc(st.stx_mtime);
    if (st.stx_mask & STATX_BTIME) {
        DateCreated = ToUtc(st.stx_btime);
    } else {
        // No birth time on this file system: the older of change and write time.
        DateCreated = std::min(ToUtc(st.stx_ctime), DateModified);
    }
    FileSize = static_cast<std::int64_t>(st.stx_size);

    struct stat lst {};
    const bool isLink = ::lstat(_Path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
    SetFlag(EntryFlags::ReparsePoint, isLink);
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

double FileEntry::GetGrayBytesIndex(float position, std::optional<double> maxSamplingDuration) const {
    double duration = static_cast<double>(mediaInfo.value().Duration.Ticks) / 10'000'000.0;
    if (maxSamplingDuration && *maxSamplingDuration > 0 && *maxSamplingDuration < duration) {
        duration = *maxSamplingDuration;
    }
    return static_cast<double>(position) * duration;
}

std::string EntryKey(const std::string& path) {
    if (!PlatformInfo::IsWindows) return path;
    std::string key = path;
    std::transform(key.begin(), key.end(), key.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    });
    return key;
}

bool FileEntry::Equals(const FileEntry& other) const {
    return EntryKey(_Path) == EntryKey(other._Path);
}

std::int32_t FileEntry::GetHashCode() const {
    return static_cast<std::int32_t>(std::hash<std::string>{}(EntryKey(_Path)));
}

}  // namespace qen
