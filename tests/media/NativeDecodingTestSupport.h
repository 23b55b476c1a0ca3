#pragma once
// Media and reference frames for the tests of the library path: small lavfi
// videos made once per build tree, the ffmpeg tool's own frames to compare
// with, and the frame arithmetic the comparisons need.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/ChildProcess.h"
#include "media/MediaTestSupport.h"

namespace qen::test {

// Each frame's luma is 16 + its number (25 frames a second, 8 s, a key
// frame every 2 s, B-frames), so a frame's time can be read from its mean.
inline std::string RampMp4() {
    return MakeMedia(
        "ramp.mp4", {"-f", "lavfi", "-i",
                     "nullsrc=s=64x48:r=25:d=8,format=yuv420p,geq=lum='16+N':cb=128:cr=128", "-c:v",
                     "libx264", "-g", "50", "-bf", "2"});
}

// The ramp in another container; `extra` are the output options.
inline std::string Ramp(const std::string& name, std::vector<std::string> extra) {
    const std::string source = RampMp4();
    if (source.empty())
        return "";
    std::vector<std::string> arguments{"-i", source};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return MakeMedia(name, arguments);
}

// The tool's frame at `seconds` through `filter`, as raw bytes of `size`.
inline std::optional<std::vector<std::uint8_t>> ToolFrame(const std::string& file, double seconds,
                                                          const std::string& filter,
                                                          const std::string& pixelFormat,
                                                          std::size_t size, bool seek = true) {
    ChildProcessStartInfo info;
    info.Executable = "/usr/bin/ffmpeg";
    info.Arguments = {"-hide_banner", "-loglevel", "error", "-nostdin"};
    if (seek) {
        char position[32];
        std::snprintf(position, sizeof(position), "%.7f", seconds);
        info.Arguments.insert(info.Arguments.end(), {"-ss", position});
    }
    info.Arguments.insert(info.Arguments.end(), {"-i", file, "-frames:v", "1", "-vf", filter, "-f",
                                                 "rawvideo", "-pix_fmt", pixelFormat, "pipe:1"});
    auto child = ChildProcess::Start(info);
    std::vector<std::uint8_t> output;
    if (!child.ReadStdoutToEnd(output, std::chrono::seconds(60)))
        return std::nullopt;
    if (!child.WaitForExit(std::chrono::seconds(60)) || child.ExitCode() != 0)
        return std::nullopt;
    if (output.size() != size)
        return std::nullopt;
    return output;
}

inline std::optional<std::vector<std::uint8_t>> ToolGray(const std::string& file, double seconds,
                                                         bool seek = true) {
    return ToolFrame(file, seconds, "scale=32:32:flags=bicubic,format=gray", "gray", 1024, seek);
}

inline double Mean(const std::vector<std::uint8_t>& bytes) {
    return std::accumulate(bytes.begin(), bytes.end(), 0.0) / static_cast<double>(bytes.size());
}

// The gray mean of the ramp's first frame at or after `seconds`.
inline double RampGrayAt(double seconds) {
    return 16.0 + std::ceil(seconds * 25.0 - 1e-9);
}

inline double MeanAbsDiff(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    double sum = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        sum += std::abs(a[i] - b[i]);
    return sum / static_cast<double>(a.size());
}

}  // namespace qen::test
