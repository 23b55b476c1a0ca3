#pragma once
// Whether the configured hardware decoding can be used on this machine.
//
// A hardware-acceleration mode whose device this machine lacks makes every
// video decode fail. That is the setting's fault, not the files': the scan
// checks the device once before it samples anything and decodes in software
// when the device cannot be opened, so that no file is marked as failed
// because of it.

#include <optional>
#include <string>
#include <string_view>

namespace qen {

class HardwareAccelerationCheck {
public:
    // None when `mode` can be used, or names no device ("none", "auto",
    // blank); otherwise why it cannot. The ffmpeg tool at `ffmpegPath` (when
    // not empty) must open the device, and so must FFmpeg's libraries when
    // `libraryPathInUse`.
    static std::optional<std::string> FindProblem(std::string_view mode,
                                                  const std::string& ffmpegPath,
                                                  bool libraryPathInUse);

    // The tool's part alone.
    static std::optional<std::string> FindToolProblem(std::string_view mode,
                                                      const std::string& ffmpegPath);
};

}  // namespace qen
