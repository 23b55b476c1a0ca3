/*
 * Decides whether two catalogues, entry sets or entries hold exactly the same stored data, so a
 * harness can check that what it wrote reads back unchanged. The checks nest: SameDatabase
 * compares the header members and passes the entry sets to SameEntries, which walks both in step
 * and calls SameEntry, and SameEntry hands its compound members to SameKeys, SameMedia and
 * SameDate. Floating-point values are compared through SameBits instead of ==, and each optional
 * member must be present on both sides or absent on both before its value is looked at.
 */
#pragma once
// Whole-entry comparison for the round-trip checks of the catalogue
// harnesses: every stored member, floating-point values and sample keys
// by their bits (a NaN must come back as the same NaN), absent and empty
// kept apart.

#include <cstring>

#include "core/catalogue/DatabaseWrapper.h"
#include "core/catalogue/FileEntry.h"

namespace qen::fuzz {

template <typename T>
bool SameBits(T a, T b) {
    // Comparing bytes makes a NaN equal to the identical NaN and keeps 0.0 apart from -0.0, where
    // == would answer the other way in both cases.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

inline bool SameDate(DateTime a, DateTime b) {
    // Equal ticks under a different kind count as different dates.
    return a.Ticks() == b.Ticks() && a.Kind() == b.Kind();
}

template <typename T>
bool SameKeys(const PositionMap<T>& a, const PositionMap<T>& b) {
    if (a.Items.size() != b.Items.size())
        return false;
    for (std::size_t i = 0; i < a.Items.size(); ++i) {
        // Pairs are compared in stored order, so the same keys in another order do not match.
        if (!SameBits(a.Items[i].first, b.Items[i].first) || a.Items[i].second != b.Items[i].second)
            return false;
    }
    return true;
}

inline bool SameStream(const MediaInfo::StreamInfo& a, const MediaInfo::StreamInfo& b) {
    return a.Index == b.Index && a.CodecName == b.CodecName && a.CodecLongName == b.CodecLongName &&
           a.CodecType == b.CodecType && a.PixelFormat == b.PixelFormat && a.Width == b.Width &&
           a.Height == b.Height && a.SampleRate == b.SampleRate &&
           a.ChannelLayout == b.ChannelLayout && a.BitRate == b.BitRate &&
           SameBits(a.FrameRate, b.FrameRate) && a.Channels == b.Channels &&
           a.HdrFormat == b.HdrFormat && a.IsAttachedPicture == b.IsAttachedPicture;
}

inline bool SameMedia(const std::optional<MediaInfo>& a, const std::optional<MediaInfo>& b) {
    if (a.has_value() != b.has_value())
        return false;
    if (!a)
        return true;
    if (a->Duration.Ticks != b->Duration.Ticks || a->Streams.has_value() != b->Streams.has_value())
        return false;
    if (!a->Streams)
        return true;
    if (a->Streams->size() != b->Streams->size())
        return false;
    for (std::size_t i = 0; i < a->Streams->size(); ++i) {
        if (!SameStream((*a->Streams)[i], (*b->Streams)[i]))
            return false;
    }
    return true;
}

inline bool SameEntry(const FileEntry& a, const FileEntry& b) {
    return a._Path == b._Path && a.Folder == b.Folder && a.PathIsAbsent == b.PathIsAbsent &&
           a.FolderIsAbsent == b.FolderIsAbsent && SameKeys(a.grayBytes, b.grayBytes) &&
           SameMedia(a.mediaInfo, b.mediaInfo) && a.Flags == b.Flags &&
           SameDate(a.DateCreated, b.DateCreated) && SameDate(a.DateModified, b.DateModified) &&
           a.FileSize == b.FileSize && SameKeys(a.PHashes, b.PHashes) &&
           a.AudioFingerprint == b.AudioFingerprint && a.OsHash == b.OsHash;
}

// The same entries in the same order.
inline bool SameEntries(const FileEntrySet& a, const FileEntrySet& b) {
    if (a.size() != b.size())
        return false;
    auto j = b.begin();
    // j moves with i; the size check above keeps it inside b.
    for (auto i = a.begin(); i != a.end(); ++i, ++j) {
        if (!SameEntry(**i, **j))
            return false;
    }
    return true;
}

inline bool SameDatabase(const DatabaseWrapper& a, const DatabaseWrapper& b) {
    return a.Version == b.Version && a.ImageHashPipeline == b.ImageHashPipeline &&
           SameEntries(a.Entries, b.Entries);
}

}  // namespace qen::fuzz
