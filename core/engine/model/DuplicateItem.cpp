/*
 * Builds one result row from a catalogue entry. For a non-image with streams it takes the
 * duration, the audio stream with the most channels and the stream SelectVideoStream picks, and
 * turns both bit rates into whole kbit/s. An image with streams gets only the frame size of its
 * first stream, and its format from the extension. The size is read from the file on disk when it
 * can be, else taken from the catalogue. The remaining methods derive display values from the
 * stored members.
 */
#include "core/engine/model/DuplicateItem.h"

#include <array>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/catalogue/FileEntry.h"
#include "core/runtime/FileUtils.h"

namespace qen {
namespace {

constexpr char kUnknown[] = "<Unknown>";

// Only A–Z are folded, so any other byte, including every byte of a multibyte UTF-8 character,
// must match exactly.
bool EqualsAsciiIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) {
            return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// A stream without a codec type never matches.
bool HasCodecType(const MediaInfo::StreamInfo& stream, std::string_view type) {
    return stream.CodecType && EqualsAsciiIgnoreCase(*stream.CodecType, type);
}

std::string FrameSizeText(const MediaInfo::StreamInfo& stream) {
    return fmt::format("{}x{}", stream.Width, stream.Height);
}

// Width plus height, in 64 bits so that absurd probed sizes cannot overflow
// before they are narrowed.
std::int32_t FrameSizeSum(const MediaInfo::StreamInfo& stream) {
    return static_cast<std::int32_t>(static_cast<std::int64_t>(stream.Width) + stream.Height);
}

// The current length of a regular file, or nothing when it is gone.
std::optional<std::int64_t> CurrentFileLength(const std::string& path) {
    if (path.empty())
        return std::nullopt;
    std::error_code error;
    const std::filesystem::path fsPath(path);
    if (!std::filesystem::is_regular_file(fsPath, error))
        return std::nullopt;
    const auto length = std::filesystem::file_size(fsPath, error);
    if (error)
        return std::nullopt;
    return static_cast<std::int64_t>(length);
}

}  // namespace

// Integer division truncates toward zero, so the dropped part is fixed afterwards. For example,
// 1500 gives quotient 1 and remainder 500, a tie with an odd quotient, so the result is 2. Also
// 2500 stays 2, 1499 gives 1, and -1500 gives -2.
std::int64_t DuplicateItem::BitsToKbsRounded(std::int64_t bitsPerSecond) {
    std::int64_t quotient = bitsPerSecond / 1000;
    const std::int64_t remainder = bitsPerSecond % 1000;  // same sign as the dividend
    // This is twice the magnitude of the dropped part, so comparing it with 1000 tells whether the
    // part is above, at or below one half.
    const std::int64_t twice = remainder < 0 ? -2 * remainder : 2 * remainder;
    // Rounding moves away from zero, the opposite of the direction truncation took.
    const std::int64_t step = bitsPerSecond < 0 ? -1 : 1;
    if (twice > 1000 || (twice == 1000 && quotient % 2 != 0))
        quotient += step;
    return quotient;
}

// SetPath must run before CurrentFileLength, because that call reads _Path.
DuplicateItem::DuplicateItem(const FileEntry& entry, float difference, const Guid& groupId,
                             DuplicateFlags flags) {
    SetPath(entry.Path());
    Folder = entry.Folder;
    GroupId = groupId;
    Flags = flags;

    // Null when there is no media information or the stream list is empty, so streams->front()
    // below is only reached with at least one stream.
    const std::vector<MediaInfo::StreamInfo>* streams = nullptr;
    if (entry.mediaInfo && entry.mediaInfo->Streams && !entry.mediaInfo->Streams->empty())
        streams = &*entry.mediaInfo->Streams;

    // A non-image without streams keeps Duration zero and empty video and audio fields; only its
    // dates, size, similarity and format marker are filled.
    if (!entry.IsImage() && streams) {
        Duration = entry.mediaInfo->Duration;

        // From the last stream to the first, ">=" keeps the first of equal
        // channel counts.
        const MediaInfo::StreamInfo* audio = nullptr;
        // Starting at 0 with ">=" means even an audio stream that reports zero channels is chosen.
        std::int32_t maxChannels = 0;
        for (auto it = streams->rbegin(); it != streams->rend(); ++it) {
            if (!HasCodecType(*it, "audio"))
                continue;
            if (it->Channels >= maxChannels) {
                maxChannels = it->Channels;
                audio = &*it;
            }
        }

        // When this is -1, every video field keeps its default.
        const int videoIndex = SelectVideoStream(*streams);
        if (videoIndex >= 0) {
            const auto& video = (*streams)[static_cast<std::size_t>(videoIndex)];
            Format = video.CodecName.value_or(kUnknown);
            Fps = video.FrameRate;
            BitRateKbs = BitsToKbsRounded(video.BitRate);
            FrameSize = FrameSizeText(video);
            FrameSizeInt = FrameSizeSum(video);
            HdrFormat = video.HdrFormat.value_or("");
        }
        if (audio) {
            AudioFormat = audio->CodecName.value_or(kUnknown);
            AudioChannel = audio->ChannelLayout.value_or(kUnknown);
            AudioSampleRate = audio->SampleRate;
            AudioBitRateKbs = BitsToKbsRounded(audio->BitRate);
        }
    } else if (streams) {
        // For images the first stream is used, whatever its codec type.
        FrameSize = FrameSizeText(streams->front());
        FrameSizeInt = FrameSizeSum(streams->front());
    }

    DateCreated = entry.DateCreated;
    DateModified = entry.DateModified;
    // If the file is gone or its length cannot be read, the catalogue's size stands in.
    SizeLong = CurrentFileLength(_Path).value_or(entry.FileSize);

    if (entry.IsImage()) {
        // A name without an extension gives an empty format.
        const std::string extension = FileUtils::GetExtension(_Path);
        // Format is the extension without its first character, and this replaces any format set
        // for non-images only because the branch above never runs for images.
        Format = extension.empty() ? std::string() : extension.substr(1);
    }

    // For example, a difference of 0.25 gives a similarity of 75.
    Similarity = (1.0f - difference) * 100.0f;
    IsImage = entry.IsImage();
}

void DuplicateItem::SetPath(std::string path) {
    if (path == _Path)
        return;
    _Path = std::move(path);
    OnPropertyChanged("Path");
}

// A first pass asks whether any video stream is neither a cover picture nor a still-image codec.
// Without one, still-codec streams compete as primary, so a video made only of mjpeg frames is
// still chosen as primary. Cover pictures are always fallbacks. The areas start at -1, so even a
// 0x0 stream can win, and the strict ">" keeps the first of equal areas. For example, given a
// cover picture at index 0 and an h264 stream at index 1, the result is 1.
int DuplicateItem::SelectVideoStream(const std::vector<MediaInfo::StreamInfo>& streams) {
    bool hasRealVideo = false;
    for (const auto& stream : streams)
        if (HasCodecType(stream, "video") && !stream.IsAttachedPicture &&
            !IsStillImageCodec(stream.CodecName))
            hasRealVideo = true;

    int primary = -1, fallback = -1;
    std::int64_t primaryArea = -1, fallbackArea = -1;
    for (std::size_t i = 0; i < streams.size(); ++i) {
        const auto& stream = streams[i];
        if (!HasCodecType(stream, "video"))
            continue;
        // The product is taken in 64 bits, so large probed sizes do not overflow.
        const std::int64_t area = static_cast<std::int64_t>(stream.Width) * stream.Height;
        const bool isFallback =
            stream.IsAttachedPicture || (hasRealVideo && IsStillImageCodec(stream.CodecName));
        int& choice = isFallback ? fallback : primary;
        std::int64_t& best = isFallback ? fallbackArea : primaryArea;
        if (area > best) {
            best = area;
            choice = static_cast<int>(i);
        }
    }
    return primary >= 0 ? primary : fallback;
}

bool DuplicateItem::IsStillImageCodec(const std::optional<std::string>& codecName) {
    if (!codecName)
        return false;
    static constexpr std::array<std::string_view, 6> kStillCodecs = {"mjpeg", "png",  "bmp",
                                                                     "gif",   "webp", "tiff"};
    for (auto codec : kStillCodecs)
        if (EqualsAsciiIgnoreCase(*codecName, codec))
            return true;
    return false;
}

std::string DuplicateItem::Size() const {
    return FileUtils::BytesToString(SizeLong);
}

std::int32_t DuplicateItem::FolderDepth() const {
    std::int32_t depth = 0;
    // Both separator kinds count, and a trailing separator counts too.
    for (char c : _Path)
        if (c == '\\' || c == '/')
            ++depth;
    return depth;
}

std::int32_t DuplicateItem::HdrFormatRank() const {
    if (HdrFormat == "Dolby Vision")
        return 4;
    if (HdrFormat == "HDR10+")
        return 3;
    if (HdrFormat == "HDR10")
        return 2;
    if (HdrFormat == "HLG")
        return 1;
    return 0;
}

std::string DuplicateItem::PartialClipOffsetDisplay() const {
    if (!HasFlag(Flags, DuplicateFlags::PartialClip) || PartialClipOffset.Ticks <= 0)
        return {};
    const std::int64_t ticks = PartialClipOffset.Ticks;
    // For example, 90061 seconds gives (25 % 24) hours, 1 minute and 1 second, shown as "@
    // 01:01:01".
    const std::int64_t hours = (ticks / TimeSpan::kTicksPerHour) % 24;
    const std::int64_t minutes = (ticks / TimeSpan::kTicksPerMinute) % 60;
    const std::int64_t seconds = (ticks / TimeSpan::kTicksPerSecond) % 60;
    return fmt::format("@ {:02}:{:02}:{:02}", hours, minutes, seconds);
}

}  // namespace qen
