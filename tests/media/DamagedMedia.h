#pragma once
// Small H.264 MKV files with bit flips in them, such that the decoder
// conceals the damage: it reports decode errors and makes up the missing
// picture (mostly flat gray) instead of failing. Two of them, of unrelated
// content, used to pass for duplicates.
//
// Made at test time, deterministically: the bytes are flipped at positions
// drawn from a fixed seed, and the first seed whose copy the decoder really
// conceals, while a plain grab of it still gives a frame, is kept.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/platform/ChildProcess.h"
#include "media/MediaTestFiles.h"
#include "media/MediaTestSupport.h"

namespace qen::test {

struct ToolOutcome {
    int ExitCode = -1;
    std::vector<std::uint8_t> Out;
    std::string Err;
};

// ffmpeg with `arguments`, its outputs collected; exit code -1 when it did
// not end within two minutes.
inline ToolOutcome RunFfmpegCollecting(const std::vector<std::string>& arguments) {
    ChildProcessStartInfo info;
    info.Executable = "/usr/bin/ffmpeg";
    info.Arguments = {"-hide_banner", "-nostdin"};
    info.Arguments.insert(info.Arguments.end(), arguments.begin(), arguments.end());
    info.RedirectStderr = true;
    ToolOutcome outcome;
    auto child = ChildProcess::Start(info);
    child.SetStderrLineHandler([&outcome](std::string_view line) {
        outcome.Err += line;
        outcome.Err += '\n';
    });
    if (child.ReadStdoutToEnd(outcome.Out, std::chrono::seconds(120)) &&
        child.WaitForExit(std::chrono::seconds(120)))
        outcome.ExitCode = child.ExitCode();
    return outcome;
}

// Whether decoding `file` single-threaded makes the decoder report damage
// that it conceals, while a grab at `seconds` without any error checks still
// gives a gray frame: the damage the grabs must not take for a sample.
inline bool DecoderConcealsDamage(const std::string& file, double seconds) {
    const ToolOutcome decode =
        RunFfmpegCollecting({"-loglevel", "error", "-threads", "1", "-i", file, "-f", "null", "-"});
    if (decode.Err.find("error while decoding MB") == std::string::npos)
        return false;
    const ToolOutcome grab = RunFfmpegCollecting(
        {"-loglevel", "error", "-ss", std::to_string(seconds), "-i", file, "-frames:v", "1", "-vf",
         "scale=32:32:flags=bicubic,format=gray", "-f", "rawvideo", "pipe:1"});
    return grab.ExitCode == 0 && grab.Out.size() == 1024;
}

// A damaged copy of `source` at `target` (4 s, so `checkSeconds` lies
// inside); "" when no seed of the few tried gives one.
inline std::string MakeDamagedCopy(const std::string& source, const std::string& target,
                                   double checkSeconds) {
    const std::string text = ReadFile(source);
    const Bytes original(text.begin(), text.end());
    // Past the header with the codec setup, which would make the file unreadable.
    const std::size_t first = 2048;
    if (original.size() < first + 4096)
        return "";
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        Bytes damaged = original;
        std::uint32_t state = seed;
        for (int flip = 0; flip < 40; ++flip) {
            state = state * 1664525u + 1013904223u;  // a fixed LCG: the same bytes everywhere
            damaged[first + state % (damaged.size() - first - 64)] ^= 0xFF;
        }
        WriteBytes(target, damaged);
        if (DecoderConcealsDamage(target, checkSeconds))
            return target;
    }
    std::filesystem::remove(target);
    return "";
}

// The two unrelated sources, 4 s of 96x64 H.264 in MKV with a key frame a second.
inline std::vector<std::string> DamageSources() {
    return {MakeMedia("damage-testsrc.mkv", {"-f", "lavfi", "-i", "testsrc2=s=96x64:r=25:d=4",
                                             "-c:v", "libx264", "-g", "25", "-pix_fmt", "yuv420p"}),
            MakeMedia("damage-mandelbrot.mkv",
                      {"-f", "lavfi", "-i", "mandelbrot=s=96x64:r=25", "-t", "4", "-c:v", "libx264",
                       "-g", "25", "-pix_fmt", "yuv420p"})};
}

}  // namespace qen::test
