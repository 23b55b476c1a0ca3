#pragma once
// Synthetic catalogue entries for the comparison's tests and benchmarks:
// gray frames that look like downscaled pictures (smooth gradients and
// blobs of random brightness and contrast), near copies of them, mirrors,
// and entries that carry them at the sample keys the comparison looks up.
// Header-only so that benchmarks can include it too.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/catalogue/DatabaseWrapper.h"
#include "core/catalogue/FileEntry.h"

namespace qen::test {

inline GrayFrame SmoothFrame(std::mt19937& rng) {
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const float base = 20.0f + 200.0f * unit(rng);
    const float contrast = 20.0f + 80.0f * unit(rng);
    const float gx = unit(rng) - 0.5f, gy = unit(rng) - 0.5f;
    float bx[3], by[3], br[3], bw[3];
    for (int k = 0; k < 3; ++k) {
        bx[k] = 32.0f * unit(rng);
        by[k] = 32.0f * unit(rng);
        br[k] = 3.0f + 8.0f * unit(rng);
        bw[k] = 2.0f * unit(rng) - 1.0f;
    }
    GrayFrame frame(1024);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            float v = base + contrast * (gx * (x - 16) + gy * (y - 16)) / 16.0f;
            for (int k = 0; k < 3; ++k) {
                const float dx = x - bx[k], dy = y - by[k];
                v += contrast * bw[k] * std::exp(-(dx * dx + dy * dy) / (2 * br[k] * br[k]));
            }
            frame[static_cast<std::size_t>(y * 32 + x)] =
                static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
        }
    }
    return frame;
}

// The frame with every byte moved by up to +-amplitude (a re-encode).
inline GrayFrame NearCopy(const GrayFrame& frame, std::mt19937& rng, int amplitude) {
    std::uniform_int_distribution<int> noise(-amplitude, amplitude);
    GrayFrame copy(frame.size());
    for (std::size_t i = 0; i < frame.size(); ++i)
        copy[i] = static_cast<std::uint8_t>(std::clamp(frame[i] + noise(rng), 0, 255));
    return copy;
}

inline GrayFrame Mirror(const GrayFrame& frame) {
    GrayFrame out(frame.size());
    for (std::size_t row = 0; row < 32; ++row)
        for (std::size_t x = 0; x < 32; ++x)
            out[row * 32 + x] = frame[row * 32 + 31 - x];
    return out;
}

inline std::vector<GrayFrame> SmoothFrames(std::mt19937& rng, std::size_t count) {
    std::vector<GrayFrame> frames;
    for (std::size_t i = 0; i < count; ++i)
        frames.push_back(SmoothFrame(rng));
    return frames;
}

inline std::vector<GrayFrame> NearCopies(const std::vector<GrayFrame>& frames, std::mt19937& rng,
                                         int amplitude) {
    std::vector<GrayFrame> out;
    for (const auto& f : frames)
        out.push_back(NearCopy(f, rng, amplitude));
    return out;
}

// `count` sample positions spread evenly over a video, as fractions of its
// duration, the ends left out.
inline std::vector<float> SamplePositions(int count) {
    std::vector<float> positions;
    const float step = 1.0f / static_cast<float>(count + 1);
    float position = 0.0f;
    for (int i = 0; i < count; ++i)
        positions.push_back(position += step);
    return positions;
}

// An entry of a file not analysed yet, with only its duration known.
inline FileEntryPtr EntryOf(const std::string& path, double durationSeconds) {
    auto entry = std::make_shared<FileEntry>();
    entry->SetPath(path);
    entry->mediaInfo = MediaInfo{};
    entry->mediaInfo->Duration = TimeSpan::FromSeconds(durationSeconds);
    return entry;
}

// A valid video entry (not on disk) with its frames at the sample keys of
// `positions` for its duration.
inline FileEntryPtr VideoEntry(const std::string& path, double durationSeconds,
                               const std::vector<GrayFrame>& frames,
                               const std::vector<float>& positions,
                               std::int64_t fileSize = 1'000'000) {
    auto entry = std::make_shared<FileEntry>();
    entry->SetPath(path);
    MediaInfo info;
    info.Duration =
        TimeSpan{static_cast<std::int64_t>(std::llround(durationSeconds * 10'000'000.0))};
    MediaInfo::StreamInfo video;
    video.CodecType = "video";
    video.CodecName = "h264";
    video.Width = 1280;
    video.Height = 720;
    info.Streams = std::vector<MediaInfo::StreamInfo>{video};
    entry->mediaInfo = info;
    entry->FileSize = fileSize;
    for (std::size_t i = 0; i < positions.size() && i < frames.size(); ++i)
        entry->grayBytes.Set(entry->GetGrayBytesIndex(positions[i]), frames[i]);
    entry->invalid = false;
    return entry;
}

inline FileEntryPtr ImageEntry(const std::string& path, const GrayFrame& frame,
                               std::int64_t fileSize = 100'000) {
    auto entry = std::make_shared<FileEntry>();
    entry->SetPath(path);
    entry->SetIsImage(true);
    MediaInfo info;
    MediaInfo::StreamInfo stream;
    stream.CodecType = "video";
    stream.Width = 640;
    stream.Height = 480;
    info.Streams = std::vector<MediaInfo::StreamInfo>{stream};
    entry->mediaInfo = info;
    entry->FileSize = fileSize;
    entry->grayBytes.Set(0.0, frame);
    entry->invalid = false;
    return entry;
}

// A catalogue of `count` entries of one kind: about `duplicateShare` of
// them are near copies (or mirrors, when `mirrorShare` picks them) of an
// earlier entry; paths are shuffled against the order of creation.
struct SyntheticOptions {
    std::size_t Count = 1000;
    bool Images = false;
    std::size_t Frames = 8;               // per video
    double DurationSpreadSeconds = 3600;  // 0: every video equally long
    double DuplicateShare = 0.1;
    double MirrorShare = 0.0;
    int NoiseAmplitude = 4;
    // Near copies are also made brighter or darker by up to this much: the
    // gray test moves away while the hashes barely do.
    int ShiftAmplitude = 0;
    std::size_t Folders = 20;
    unsigned Seed = 1;
};

inline std::vector<FileEntryPtr> SyntheticEntries(const SyntheticOptions& options,
                                                  const std::vector<float>& positions) {
    std::mt19937 rng(options.Seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<std::vector<GrayFrame>> frames;
    std::vector<double> durations;
    std::vector<FileEntryPtr> entries;
    const std::size_t perEntry = options.Images ? 1 : options.Frames;
    for (std::size_t i = 0; i < options.Count; ++i) {
        std::vector<GrayFrame> own;
        double duration = 60.0 + options.DurationSpreadSeconds * unit(rng);
        if (i > 0 && unit(rng) < options.DuplicateShare) {
            const std::size_t source =
                static_cast<std::size_t>(unit(rng) * static_cast<double>(i)) % i;
            own = NearCopies(frames[source], rng, options.NoiseAmplitude);
            if (unit(rng) < options.MirrorShare)
                for (auto& f : own)
                    f = Mirror(f);
            if (options.ShiftAmplitude > 0) {
                const int shift = std::uniform_int_distribution<int>(-options.ShiftAmplitude,
                                                                     options.ShiftAmplitude)(rng);
                for (auto& f : own)
                    for (auto& b : f)
                        b = static_cast<std::uint8_t>(std::clamp(b + shift, 0, 255));
            }
            duration = durations[source] + (unit(rng) - 0.5);
        } else {
            own = SmoothFrames(rng, perEntry);
        }
        if (options.DurationSpreadSeconds == 0)
            duration = 600.0;
        const std::string path = "/media/folder" +
                                 std::to_string(rng() % std::max<std::size_t>(options.Folders, 1)) +
                                 "/file" + std::to_string(rng()) + "_" + std::to_string(i) +
                                 (options.Images ? ".jpg" : ".mp4");
        entries.push_back(options.Images ? ImageEntry(path, own.front())
                                         : VideoEntry(path, duration, own, positions));
        frames.push_back(std::move(own));
        durations.push_back(duration);
    }
    return entries;
}

// The streams of a typical video file: 1080p H.264 at 29.97 frames per
// second (stream "0") and stereo AAC at 48 kHz (stream "1").
inline MediaInfo::StreamInfo SampleVideoStream() {
    MediaInfo::StreamInfo video;
    video.Index = "0";
    video.CodecName = "h264";
    video.CodecLongName = "H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10";
    video.CodecType = "video";
    video.PixelFormat = "yuv420p";
    video.Width = 1920;
    video.Height = 1080;
    video.BitRate = 8'000'000;
    video.FrameRate = 29.97f;
    return video;
}

inline MediaInfo::StreamInfo SampleAudioStream() {
    MediaInfo::StreamInfo audio;
    audio.Index = "1";
    audio.CodecName = "aac";
    audio.CodecLongName = "AAC (Advanced Audio Coding)";
    audio.CodecType = "audio";
    audio.SampleRate = 48000;
    audio.ChannelLayout = "stereo";
    audio.Channels = 2;
    audio.BitRate = 192'000;
    return audio;
}

// The `index`th video of a large analysed library, as the catalogue's
// benchmarks store it: 500 to a folder, one random gray frame and hash at
// 15.5 s, the sample streams, 310 s long, about 700 MB.
inline FileEntryPtr LibraryVideoEntry(int index, std::mt19937& random) {
    auto e = std::make_shared<FileEntry>();
    e->Folder = "/srv/media/library/collection " + std::to_string(index / 500);
    e->_Path = e->Folder + "/holiday video " + std::to_string(index) + ".mp4";
    GrayFrame frame(1024);
    for (auto& b : frame)
        b = static_cast<std::uint8_t>(random());
    e->grayBytes.Set(15.5, std::move(frame));
    e->PHashes.Set(15.5, (static_cast<std::uint64_t>(random()) << 32) | random());
    MediaInfo info;
    info.Streams = std::vector{SampleVideoStream(), SampleAudioStream()};
    info.Duration = TimeSpan(310 * TimeSpan::kTicksPerSecond);
    e->mediaInfo = std::move(info);
    e->Flags = EntryFlags::ReparsePointChecked;
    e->DateCreated = DateTime::FromUnixTime(1'600'000'000 + index, 0);
    e->DateModified = e->DateCreated;
    e->FileSize = 700'000'000 + index;
    e->OsHash = "0123456789abcdef";
    return e;
}

// The catalogue holds `count` library videos (made again only when it holds
// another number of entries).
inline void FillLibraryCatalogue(DatabaseWrapper& db, int count) {
    if (db.Entries.size() == static_cast<std::size_t>(count))
        return;
    db = DatabaseWrapper();
    db.ImageHashPipeline = 1;
    db.Entries.Reserve(static_cast<std::size_t>(count));
    std::mt19937 random(7);
    for (int i = 0; i < count; ++i)
        db.Entries.Add(LibraryVideoEntry(i, random));
}

inline void FillCatalogue(DatabaseWrapper& database, const std::vector<FileEntryPtr>& entries) {
    database.Entries.Clear();
    database.Entries.Reserve(entries.size());
    for (const auto& entry : entries)
        database.Entries.Add(entry);
}

}  // namespace qen::test
