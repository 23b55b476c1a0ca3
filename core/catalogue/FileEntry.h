#pragma once
// One catalogue record per media file.
//
// Stored members come first, in the order of the catalogue encoding; the
// working member below them is never stored (a comparison keeps its own
// snapshots of the entries it compares). An entry is
// one shared object: the catalogue holds it through a shared pointer and
// every part of a run refers to that same object.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/catalogue/EntryFlags.h"
#include "core/catalogue/MediaInfo.h"
#include "core/catalogue/PositionMap.h"
#include "core/common/DateTime.h"
#include "core/platform/FileInformation.h"

namespace qen {

using GrayFrame = std::vector<std::uint8_t>;

class FileEntry {
public:
    // An empty entry (no path) for the decoders to fill.
    FileEntry() = default;
    // The entry of an existing file; throws std::filesystem::filesystem_error
    // when the path does not exist or names a folder.
    explicit FileEntry(const std::string& path);
    // The entry of a file as the folder walk saw it; throws like the above
    // when the information is that of a folder.
    explicit FileEntry(const FileInformation& file);

    // ---- stored members, in catalogue order ----
    std::string _Path;
    std::string Folder;
    PositionMap<std::optional<GrayFrame>> grayBytes;
    std::optional<MediaInfo> mediaInfo;
    EntryFlags Flags = EntryFlags::None;
    DateTime DateCreated;
    DateTime DateModified;
    std::int64_t FileSize = 0;
    PositionMap<std::optional<std::uint64_t>> PHashes;
    std::optional<std::vector<std::uint32_t>> AudioFingerprint;
    std::optional<std::string> OsHash;
    // A record may give its path or folder as absent instead of empty; an
    // entry read so keeps that, so a load and a save write the same bytes.
    // Only an empty text is written as absent.
    bool PathIsAbsent = false;
    bool FolderIsAbsent = false;

    // ---- working member, never stored ----
    bool invalid = true;

    const std::string& Path() const { return _Path; }
    // Stores the full, normalised form of the path and sets Folder to its
    // parent ("" when it has none).
    void SetPath(const std::string& path);

    bool IsImage() const { return HasFlag(Flags, EntryFlags::IsImage); }
    void SetIsImage(bool value) { SetFlag(EntryFlags::IsImage, value); }
    bool IsManuallyExcluded() const { return HasFlag(Flags, EntryFlags::ManuallyExcluded); }
    void SetIsManuallyExcluded(bool value) { SetFlag(EntryFlags::ManuallyExcluded, value); }
    bool HasThubmanilError() const { return HasFlag(Flags, EntryFlags::ThumbnailError); }
    void SetHasThubmanilError(bool value) { SetFlag(EntryFlags::ThumbnailError, value); }
    bool HasMetadataError() const { return HasFlag(Flags, EntryFlags::MetadataError); }
    void SetHasMetadataError(bool value) { SetFlag(EntryFlags::MetadataError, value); }
    bool IsTooDark() const { return HasFlag(Flags, EntryFlags::TooDark); }
    void SetIsTooDark(bool value) { SetFlag(EntryFlags::TooDark, value); }
    void SetFlag(EntryFlags flag, bool value) {
        if (value) {
            Flags |= flag;
        } else {
            Flags &= ~flag;
        }
    }

    // Forgets all analysis of the file; path, dates, size and content hash stay.
    void ClearCachedMediaData();

    // The sample key of a position: the position widened to double times the
    // duration in seconds, the duration capped by a positive maximum
    // sampling duration shorter than it. Requires mediaInfo.
    double GetGrayBytesIndex(float position) const;
    double GetGrayBytesIndex(float position, std::optional<double> maxSamplingDuration) const;

    // Identity is the path: exact here, without regard to case on Windows.
    bool Equals(const FileEntry& other) const;
    std::int32_t GetHashCode() const;
};

// The key under which the catalogue files an entry (its path, case-folded
// where the file system ignores case).
std::string EntryKey(const std::string& path);

}  // namespace qen
