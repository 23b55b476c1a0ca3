#pragma once
// Finding the ffmpeg and ffprobe executables and the helpers every tool run
// shares: starting the tool in its own folder, idle priority for ffmpeg, the
// bounded read of its output, killing and draining.
//
// Search folders are absolute only: an empty or relative PATH entry would
// make the current folder (or one below it) a tool folder, so a file named
// "ffprobe" in the folder being scanned could be run by accident.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/common/Errors.h"
#include "core/media/pictures/PictureSizeRule.h"
#include "core/platform/ChildProcess.h"

namespace qen {

class FFToolsUtils {
public:
    enum class FFTool { FFprobe = 0, FFmpeg = 1 };

    // "ffprobe" / "ffmpeg" ("ffprobe.exe" / "ffmpeg.exe" on Windows).
    static std::string_view ExecutableName(FFTool tool);

    // Full path of the executable, or none when it is nowhere to be found.
    static std::optional<std::string> GetPath(FFTool tool);

    // The last answer of GetPath for the tool, searched again when it is
    // empty or no longer names an existing file; "" when the tool is missing.
    // Backs FFProbeEngine::FFprobePath and FfmpegEngine::FFmpegPath.
    static std::string CachedPath(FFTool tool);

    // The form of a path handed to a tool on its command line (unchanged
    // outside Windows).
    static std::string LongPathFix(std::string path);

    // A media file as a tool argument: made absolute (against the current
    // folder) and passed through LongPathFix. A relative name such as
    // "-f" or "concat:a|b" would otherwise be read by the tool as an option
    // or a protocol; an absolute one always names a file.
    static std::string ToolFileArgument(const std::string& path);

    // Starts a tool: working directory = the executable's folder, standard
    // output piped, standard error piped only when the caller reads it, idle
    // priority when asked (every ffmpeg run; never ffprobe).
    // `dataLimitBytes` bounds the child's data (0: none of its own).
    static ChildProcess StartTool(const std::string& executable, std::vector<std::string> arguments,
                                  bool redirectStderr, bool idlePriority,
                                  std::uint64_t dataLimitBytes = 0);

    // The data a run on a media file may take: the decode budget of the
    // process, which bounds a picture's cost, and 1 GiB for the tool itself
    // and a video's frames (the reference frames, slice buffers and scaler of
    // an 8K HEVC stream take 1.5 GiB all told, a 4K one 0.8 GiB, an ffprobe
    // report 48 MiB).
    static constexpr std::uint64_t kMediaRunDataLimitBytes =
        PictureSizeRule::kBudgetBytes + (1ull << 30);

    // StartTool for a run on a media file: the arguments get the input
    // restrictions (ToolInputRestrictions), so the tool reads that file only
    // and refuses a playlist, and the run's data is bounded by
    // kMediaRunDataLimitBytes.
    static ChildProcess StartToolOnMedia(const std::string& executable,
                                         std::vector<std::string> arguments, bool redirectStderr,
                                         bool idlePriority);

    // Lowers a started child to idle priority (all its present threads);
    // failures (the child already ended) are ignored. StartTool's
    // idlePriority does this atomically at the start and is to be preferred.
    static void LowerChildPriority(const ChildProcess& process) noexcept;

    // Copies the child's standard output into `destination` within
    // `timeoutMs`, then waits at most `timeoutMs` more for the child to exit
    // (delivering its remaining standard-error lines). Failures:
    //   TimeoutException "<label> timed out on file: <file>",
    //   TimeoutException "<label> did not exit after closing its output: <file>",
    //   OperationCanceledException.
    //   std::length_error "<label> wrote more than <maxBytes> bytes for file: <file>".
    // On any failure the child is killed and reaped before the error travels on.
    // Without a token the thread's CancellationScope stops the run: the child
    // is then killed at once.
    static void ReadStdoutBounded(ChildProcess& process, std::vector<std::uint8_t>& destination,
                                  int timeoutMs, std::string_view toolLabel, std::string_view file,
                                  std::stop_token token = {},
                                  std::size_t maxBytes = static_cast<std::size_t>(-1));

    // ReadStdoutBounded for a child at idle priority: the same copy, limits,
    // failures and texts, and one more: a child kept from the processor by
    // the rest of the machine (ChildStarvationWatch) is given up at once with
    //   TimeoutException "<label> got no processor time on file: <file>",
    // rather than when the wall clock runs out, so that the run at normal
    // priority that follows it need not wait for the whole time-out.
    static void ReadStdoutAtIdlePriority(ChildProcess& process,
                                         std::vector<std::uint8_t>& destination, int timeoutMs,
                                         std::string_view toolLabel, std::string_view file,
                                         std::stop_token token = {},
                                         std::size_t maxBytes = static_cast<std::size_t>(-1));

    // Whether ffmpeg runs at idle priority starve now: an idle run was seen
    // to get no processor time (NoteIdleRunStarved) within the last
    // StarvedHoldMs. While they do, a run starts at the priority of the
    // thread that starts it, as its retry would after a starved idle run:
    // on a machine whose every core is taken, an idle child only costs the
    // time it takes to see that it starves. The busy machine decides how
    // fast a file is read, never what is found in it.
    static bool IdleRunsStarve();
    static void NoteIdleRunStarved();

    // Limits of a run that is judged by the progress it makes instead of the
    // wall clock, for a child at normal priority on a machine that may be
    // busy: it may take as long as it needs while it keeps running, but not
    // more processor time than `CpuTime`, not `Stall` without writing a byte
    // or using any processor time (stuck on a read), and not `Ceiling` in all.
    struct ProgressLimits {
        std::chrono::milliseconds CpuTime;
        std::chrono::milliseconds Stall;
        std::chrono::milliseconds Ceiling;
    };

    // The limits of a short run at normal priority that reads a file's
    // header or index, or the tool's own tables (an ffprobe report, a key
    // frame listing, the list of demuxers): ProbeMs of processor time, as
    // long without progress, RetryCeilingFactor times ProbeMs in all. A
    // wall-clock limit would make the answer of such a run depend on how
    // busy the machine is.
    static ProgressLimits ProbeLimits();

    // ReadStdoutBounded under ProgressLimits: the same copy, the same wait
    // for the exit, the same failures and texts and the same stop (without
    // a token, the thread's CancellationScope), but a child that used up its
    // processor time fails with ToolCpuLimitException.
    static void ReadStdoutWhileProgressing(ChildProcess& process,
                                           std::vector<std::uint8_t>& destination,
                                           const ProgressLimits& limits, std::string_view toolLabel,
                                           std::string_view file, std::stop_token token = {},
                                           std::size_t maxBytes = static_cast<std::size_t>(-1));

    // Ends a child that has not finished and reaps it; failures are ignored.
    static void KillAndDrain(ChildProcess& process) noexcept;
};

// A run under ProgressLimits that used up its processor time: the file's
// content kept the tool busy, so, unlike a run that got too little of the
// processor, its time-out is a verdict on the file.
class ToolCpuLimitException : public TimeoutException {
public:
    using TimeoutException::TimeoutException;
};

// Whether a child still counts as making progress under ProgressLimits: it
// wrote output or got processor time within the stall limit, stays within
// its processor time and within the ceiling. With `cpuSinceOutput` the
// processor time counts from the last output instead of the start (a child
// that streams its output for as long as the file lasts).
class ToolProgressWatch {
public:
    ToolProgressWatch(const ChildProcess& process, const FFToolsUtils::ProgressLimits& limits,
                      bool cpuSinceOutput = false);

    void OutputArrived();

    // False once a limit is passed.
    bool StillGoing();

    // After StillGoing said false: the child used up its processor time,
    // rather than stalling or reaching the ceiling.
    bool SpentProcessorTime() const { return Spent; }

    // "<label> used its whole processor-time limit of <n> s on file: <file>".
    std::string SpentText(std::string_view toolLabel, std::string_view file) const;

private:
    using Clock = std::chrono::steady_clock;
    const ChildProcess& Process;
    FFToolsUtils::ProgressLimits WatchLimits;
    bool CpuSinceOutput;
    Clock::time_point StartTime;
    Clock::time_point LastProgress;
    std::chrono::milliseconds LastCpu{0};
    std::chrono::milliseconds CpuAtOutput{0};
    bool Spent = false;
};

namespace detail {

// Where GetPath looks; the real one comes from the process, tests build their own.
struct ToolSearchPlaces {
    std::string ProgramFolder;
    std::optional<std::string> PathVariable;  // the value of PATH, none when unset
    std::vector<std::string> SystemFolders;   // tried last, in order
};

ToolSearchPlaces CurrentToolSearchPlaces();

// Forgets the idle runs that starved (tests).
void ForgetIdleRunStarvation();

// Makes CachedPath answer `path` for the tool (none: search again). For
// tests that run stub tools; not used by the program itself.
void SetToolPathOverride(FFToolsUtils::FFTool tool, std::optional<std::string> path);
std::optional<std::string> FindExecutable(std::string_view fileName,
                                          const ToolSearchPlaces& places);

// Splits a search-path value at ':' and keeps only absolute entries.
std::vector<std::string> SplitAbsoluteSearchPath(std::string_view value);

// The folder that holds the running program (CoreUtils::ProgramFolder).
const std::string& ProgramFolder();

bool IsExistingFolder(const std::string& path);
bool IsExistingFile(const std::string& path);
std::string JoinPath(std::string_view folder, std::string_view name);
std::string ParentFolder(std::string_view path);

}  // namespace detail

}  // namespace qen
