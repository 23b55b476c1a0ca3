#pragma once
// Shared pieces of the media tests: stub tools written as shell scripts, and
// small media files made with ffmpeg's lavfi sources.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/platform/ChildProcess.h"
#include "support/ScratchFolder.h"
#include "support/TestPaths.h"

namespace qen::test {

inline void WriteFile(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

// The first line of a stand-in tool's script: like the real ffmpeg and
// ffprobe, it answers "-demuxers" with its table of demuxers (which the
// program asks once per tool for its format white list), and that run
// leaves no other trace.
inline constexpr std::string_view kStubToolPreamble =
    "case \"$*\" in *-demuxers*) printf 'File formats:\\n --\\n D  matroska,webm Matroska\\n"
    " D  mov,mp4,m4a,3gp,3g2,mj2 QuickTime\\n D  mpegts MPEG-TS\\n D  hls HLS\\n"
    " D  concat Concat\\n'; exit 0;; esac\n";

// Shell lines that set $policy to the stand-in's scheduling policy (5 is
// SCHED_IDLE): the 41st field of its stat line, the 39th after the name.
// They replace the positional parameters.
// Builtins only, so that /proc/self is the stand-in itself: a stand-in at normal priority that
// waited for a child of its own would neither write nor use processor time, and could be taken for
// a stalled one on a busy machine.
inline constexpr std::string_view kStubPolicyLines =
    "read -r stat < /proc/self/stat\nset -- ${stat##*) }\nshift 38\npolicy=$1\n";

// An executable /bin/sh script; a stand-in tool (kStubToolPreamble).
inline std::string WriteScript(const std::string& path, const std::string& body) {
    WriteFile(path, "#!/bin/sh\n" + std::string(kStubToolPreamble) + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
}

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// True when `pid` names no live process (gone, or a zombie nobody reaps).
inline bool IsProcessGone(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat)
        return true;
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

inline bool HasTool(const char* name) {
    for (const char* folder : {"/usr/bin", "/usr/local/bin", "/bin"})
        if (::access((std::string(folder) + "/" + name).c_str(), X_OK) == 0)
            return true;
    return false;
}

// Runs ffmpeg with `arguments` and returns whether it succeeded.
inline bool RunFfmpeg(const std::vector<std::string>& arguments) {
    ChildProcessStartInfo info;
    info.Executable = "/usr/bin/ffmpeg";
    info.Arguments = {"-hide_banner", "-loglevel", "error", "-y"};
    info.Arguments.insert(info.Arguments.end(), arguments.begin(), arguments.end());
    info.RedirectStdout = false;
    auto child = ChildProcess::Start(info);
    return child.WaitForExit(std::chrono::seconds(120)) && child.ExitCode() == 0;
}

// A media file made once: `name` in the test media folder (MediaDir(), which
// the build trees of one checkout share), made by ffmpeg with
// `arguments` (the output path is appended). Concurrent test
// processes each write a private file and rename it into place, so a reader
// never sees half a file. Returns "" when ffmpeg is missing or fails.
inline std::string MakeMedia(const std::string& name, std::vector<std::string> arguments) {
    const std::string folder = std::string(MediaDir());
    const std::string target = folder + "/" + name;
    if (std::filesystem::exists(target))
        return target;
    if (!HasTool("ffmpeg"))
        return "";
    std::filesystem::create_directories(folder);
    const auto dot = name.rfind('.');
    const std::string temp = folder + "/tmp-" + std::to_string(::getpid()) + "-" +
                             name.substr(0, dot) +
                             (dot == std::string::npos ? "" : name.substr(dot));
    arguments.push_back(temp);
    if (!RunFfmpeg(arguments)) {
        std::filesystem::remove(temp);
        return "";
    }
    std::filesystem::rename(temp, target);
    return target;
}

}  // namespace qen::test
