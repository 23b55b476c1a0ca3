#pragma once
// One file of one duplicate group in a comparison result: the group it
// belongs to, how similar it is to its group, which method matched it, and
// the display values of the file taken from its catalogue entry (and, for
// the size, from the file itself when the item is made). The comparison marks
// the best value of each property in a group through the IsBest... markers;
// the front end reads the items for reports and deletion strategies and
// rebuilds them from a results file through the empty constructor.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalogue/MediaInfo.h"
#include "core/common/DateTime.h"
#include "core/common/Guid.h"
#include "core/common/ViewModelBase.h"
#include "core/engine/model/DuplicateFlags.h"

namespace qen {

class FileEntry;

class DuplicateItem : public ViewModelBase {
public:
    // The empty record: empty lists, Path and HdrFormat empty, the other
    // texts absent, numbers zero, markers false.
    DuplicateItem() = default;
    // The item of a catalogue entry. difference: 0 (identical) to 1; the item's
    // Similarity is (1 - difference) x 100.
    DuplicateItem(const FileEntry& entry, float difference, const Guid& groupId,
                  DuplicateFlags flags);

    // Index of the stream to describe as the video, or -1. A real video beats
    // cover pictures and still-image codecs; among equals the larger area,
    // the first of equal areas.
    static int SelectVideoStream(const std::vector<MediaInfo::StreamInfo>& streams);
    // "mjpeg", "png", "bmp", "gif", "webp", "tiff", without regard to ASCII case.
    static bool IsStillImageCodec(const std::optional<std::string>& codecName);

    // ---- stored members, in record order ----
    Guid GroupId;
    std::vector<std::vector<std::uint8_t>> ImageList;  // nothing fills or reads it
    std::int32_t ThumbnailWidth = 0;                   // set only by the results-file reader
    std::vector<TimeSpan> ThumbnailTimestamps;         // replaced only by the results-file reader

    const std::string& Path() const { return _Path; }
    // Stores the path and raises PropertyChanged("Path"), unless it is
    // byte-for-byte the current one.
    void SetPath(std::string path);

    std::int64_t SizeLong = 0;  // bytes
    bool IsBestSize = false;
    float Similarity = 0.0f;  // percent, 0 to 100
    std::string Folder;
    TimeSpan Duration;  // zero for images
    bool IsBestDuration = false;
    std::optional<std::string> FrameSize;  // width + "x" + height
    std::int32_t FrameSizeInt = 0;         // width + height: the ranking measure, not the area
    bool IsBestFrameSize = false;
    std::optional<std::string> Format;  // video codec name, or an image's extension
    std::optional<std::string> AudioFormat;
    std::optional<std::string> AudioChannel;
    std::int32_t AudioSampleRate = 0;  // Hz
    bool IsBestAudioSampleRate = false;
    // Bit rates are whole kbit/s: construction rounds bit/s / 1000 halves to even.
    std::int64_t AudioBitRateKbs = 0;
    bool IsBestAudioBitRateKbs = false;
    std::int64_t BitRateKbs = 0;  // video stream
    bool IsBestBitRateKbs = false;
    std::string HdrFormat;  // empty when none
    bool IsBestHdrFormat = false;
    float Fps = 0.0f;
    bool IsBestFps = false;
    DateTime DateCreated;
    DateTime DateModified;
    DuplicateFlags Flags = DuplicateFlags::None;
    bool IsImage = false;
    TimeSpan PartialClipOffset;  // whole seconds into the source; zero when not a clip

    // ---- computed ----
    // SizeLong as FileUtils::BytesToString renders it.
    std::string Size() const;
    // Number of '\' plus '/' characters in Path.
    std::int32_t FolderDepth() const;
    // "Dolby Vision" 4, "HDR10+" 3, "HDR10" 2, "HLG" 1, anything else 0 (case-sensitive).
    std::int32_t HdrFormatRank() const;
    // "@ hh:mm:ss" for a partial clip at a positive offset (whole days not
    // shown), else empty.
    std::string PartialClipOffsetDisplay() const;
    bool IsAiMatched() const { return HasFlag(Flags, DuplicateFlags::AiMatched); }

    // Rounds bit/s to whole kbit/s, halves to even.
    static std::int64_t BitsToKbsRounded(std::int64_t bitsPerSecond);

private:
    std::string _Path;
};

}  // namespace qen
