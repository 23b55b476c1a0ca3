#pragma once
// A local media file opened for demuxing inside the process, under the rules
// every in-process reader of media follows:
// - only a regular file: FFmpeg's interrupt callback cannot unblock a read
//   stuck in the kernel, so a FIFO or a device would hang the worker;
// - only the file protocol: the "file:" prefix keeps a name such as
//   "concat:x" or "http:x" from choosing a protocol, and the protocol white
//   list keeps a playlist-like file from opening other sources;
// - only formats that read the file itself: libavformat picks a format by
//   content whatever the extension, and a playlist (ffconcat, HLS, DASH,
//   IMF, SDP) would open the files it names, itself included, over and over
//   until the deadline. Those formats are left out of the format white list,
//   so such a file fails at once, before its header is read, with
//   RefusedMediaException;
// - no decoder of its streams allocates a picture above kMaxPicturePixels,
//   also while the stream information is searched;
// - "%d" in a name is part of the name, not an image-sequence pattern;
// - the caller's interrupt callback is in place before the first read.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/media/FFmpegHeaders.h"
#include "core/media/FFmpegOwners.h"

namespace qen {

struct FFmpegApi;

// A file that the in-process readers will not read: a playlist, or a
// picture too large to sample. The message names the file and the reason.
class RefusedMediaException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Sampling reduces every picture to 32x32 (or 224x224 for the embedder):
// a picture above 100 million pixels (10,000 x 10,000) is no camera's or
// film's, and decoding one costs gigabytes. Such a picture is refused before
// it is decoded.
inline constexpr std::int64_t kMaxPicturePixels = 100'000'000;

// "'<file>' declares a picture of 16000x16000 pixels, more than the
// 100000000 pixels sampling reads." when width x height is above
// kMaxPicturePixels, none otherwise.
std::optional<std::string> OversizedPictureReason(const std::string& file, std::int64_t width,
                                                  std::int64_t height);

class LocalMediaInput {
public:
    // Opens `path` (avformat_open_input only; stream information is the
    // caller's step, through FindStreamInfo). `options` are further demuxer
    // options. Throws RefusedMediaException for a playlist format,
    // FFInvalidExitCodeException with FFmpeg's text, or std::runtime_error
    // for a file that is not a regular file.
    LocalMediaInput(const FFmpegApi& ff, const std::string& path, AVIOInterruptCB interrupt,
                    const std::vector<std::pair<std::string, std::string>>& options = {});
    LocalMediaInput(const LocalMediaInput&) = delete;
    LocalMediaInput& operator=(const LocalMediaInput&) = delete;

    AVFormatContext* Context() const { return FormatContext.get(); }

    // avformat_find_stream_info with every stream's decoder bound to
    // kMaxPicturePixels. Throws FFInvalidExitCodeException.
    void FindStreamInfo(const FFmpegApi& ff);

    // The format names of the white list: every demuxer of the loaded
    // libavformat but the playlist ones, joined by ",".
    static const std::string& FormatWhitelist(const FFmpegApi& ff);

    // True for a demuxer (by its name, "mov,mp4,..." or "concat") that opens
    // the sources a file names.
    static bool IsPlaylistFormat(const std::string& name);

private:
    OwnedAvFormatContext FormatContext;
};

}  // namespace qen
