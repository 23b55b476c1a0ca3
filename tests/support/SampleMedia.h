#pragma once
// Media files that benchmarks measure, made once by ffmpeg from its lavfi
// sources and kept between runs in "qen-bench-media" below the system's
// temporary folder. A file is written under a temporary name and renamed
// when ffmpeg has finished, so an interrupted run never leaves half a file
// that a later run would take for the whole one.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/platform/ChildProcess.h"

namespace qen::test {

// The path of `name` in the media folder, made first by running ffmpeg with
// `arguments` (inputs, codecs; the output path is added last) when it is not
// there. Empty when ffmpeg cannot make it within `limit`.
inline std::string SampleMedia(const std::string& name, const std::vector<std::string>& arguments,
                               std::chrono::seconds limit = std::chrono::minutes(10)) {
    const auto folder = std::filesystem::temp_directory_path() / "qen-bench-media";
    std::filesystem::create_directories(folder);
    const auto path = folder / name;
    if (std::filesystem::exists(path))
        return path.string();
    // The extension stays last, so that ffmpeg picks the same container.
    const auto part = folder / (".part-" + name);
    ChildProcessStartInfo info;
    info.Executable = "/usr/bin/ffmpeg";
    info.Arguments = {"-hide_banner", "-loglevel", "error", "-y"};
    info.Arguments.insert(info.Arguments.end(), arguments.begin(), arguments.end());
    info.Arguments.push_back(part.string());
    info.RedirectStdout = false;
    auto child = ChildProcess::Start(info);
    if (!child.WaitForExit(limit) || child.ExitCode() != 0)
        return "";
    std::filesystem::rename(part, path);
    return path.string();
}

}  // namespace qen::test
