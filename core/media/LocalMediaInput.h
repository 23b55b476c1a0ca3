#pragma once
// A local media file opened for demuxing inside the process, under the rules
// every in-process reader of media follows:
// - only a regular file: FFmpeg's interrupt callback cannot unblock a read
//   stuck in the kernel, so a FIFO or a device would hang the worker;
// - only the file protocol: the "file:" prefix keeps a name such as
//   "concat:x" or "http:x" from choosing a protocol, and the protocol white
//   list keeps a playlist-like file from opening other sources;
// - "%d" in a name is part of the name, not an image-sequence pattern;
// - the caller's interrupt callback is in place before the first read.

#include <string>
#include <utility>
#include <vector>

#include "core/media/FFmpegHeaders.h"
#include "core/media/FFmpegOwners.h"

namespace qen {

struct FFmpegApi;

class LocalMediaInput {
public:
    // Opens `path` (avformat_open_input only; stream information is the
    // caller's step). `options` are further demuxer options. Throws
    // FFInvalidExitCodeException with FFmpeg's text, or std::runtime_error
    // for a file that is not a regular file.
    LocalMediaInput(const FFmpegApi& ff, const std::string& path, AVIOInterruptCB interrupt,
                    const std::vector<std::pair<std::string, std::string>>& options = {});
    LocalMediaInput(const LocalMediaInput&) = delete;
    LocalMediaInput& operator=(const LocalMediaInput&) = delete;

    AVFormatContext* Context() const { return FormatContext.get(); }

private:
    OwnedAvFormatContext FormatContext;
};

}  // namespace qen
