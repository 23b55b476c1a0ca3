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
// - every stream's decoder is bound by PictureSizeRule, also while the
//   stream information is searched: a refused picture is not decoded there
//   at all, a JPEG above the budget is decoded at reduced size;
// - "%d" in a name is part of the name, not an image-sequence pattern;
// - the caller's interrupt callback is in place before the first read.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/media/libraries/FFmpegHeaders.h"
#include "core/media/libraries/FFmpegOwners.h"
#include "core/media/pictures/ImageHeader.h"
#include "core/media/pictures/PictureSizeRule.h"

namespace qen {

struct FFmpegApi;

// A file that the in-process readers will not read: a playlist, or a
// picture too large to sample. The message names the file and the reason.
class RefusedMediaException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A stream's picture as declared (by the container, else by the image
// file's header) and the rule's verdict on it.
struct StreamPicture {
    std::int64_t Width = 0;
    std::int64_t Height = 0;
    PictureVerdict Verdict;
};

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

    // avformat_find_stream_info with every stream's decoder bound by
    // PictureSizeRule. Throws FFInvalidExitCodeException, or
    // RefusedMediaException when it fails and the video stream that would
    // be sampled is refused by the rule.
    void FindStreamInfo(const FFmpegApi& ff);

    // The declared picture of a stream and the rule's verdict on it.
    StreamPicture JudgeStream(const AVStream& stream) const;

    // The format names of the white list: every demuxer of the loaded
    // libavformat but the playlist ones, joined by ",".
    static const std::string& FormatWhitelist(const FFmpegApi& ff);

    // True for a demuxer (by its name, "mov,mp4,..." or "concat") that opens
    // the sources a file names.
    static bool IsPlaylistFormat(const std::string& name);

private:
    std::string Path;
    // The file's image header, when it is an image the header reader knows.
    std::optional<ImageHeaderInfo> Header;
    std::optional<std::uint64_t> FileBytes;
    OwnedAvFormatContext FormatContext;
};

}  // namespace qen
