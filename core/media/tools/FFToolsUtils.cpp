/*
 * Finds the ffmpeg and ffprobe executables, remembers their paths, starts them as child processes
 * and reads their standard output under limits of time, size and processor use. FindExecutable
 * looks in the program folder and its bin subfolder when those are trusted, then in the absolute
 * PATH entries, then in fixed system folders; CachedPath keeps one answer per tool behind a mutex,
 * and a set override always wins. ReadBounded waits against fixed deadlines, cutting its waits
 * into slices when a starvation watch is given, while ReadStdoutWhileProgressing lets a run go on
 * for as long as a ToolProgressWatch sees it advance. Both read paths kill the child on any
 * exception before rethrowing it, and a starved idle run is recorded in a process-wide time that
 * IdleRunsStarve consults.
 */
#include "core/media/tools/FFToolsUtils.h"
#include "core/platform/FileSystem.h"

#include <dirent.h>
#include <sched.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "core/common/CancellationScope.h"
#include "core/common/Errors.h"
#include "core/common/PlatformInfo.h"
#include "core/media/tools/FfmpegCliTimeouts.h"
#include "core/media/tools/ToolInputRestrictions.h"
#include "core/platform/ChildStarvationWatch.h"
#include "core/runtime/CoreUtils.h"

namespace qen {

namespace detail {

// An empty path is false without a call to stat; stat follows symbolic links, so a link to a
// folder counts as a folder.
bool IsExistingFolder(const std::string& path) {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// As IsExistingFolder, but for regular files; a symbolic link to a regular file counts.
bool IsExistingFile(const std::string& path) {
    struct stat st;
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A slash is added only when the folder is non-empty and does not already end in one: ("/usr/bin",
// "ffmpeg") gives "/usr/bin/ffmpeg", ("/", "x") gives "/x", and ("", "x") gives "x".
std::string JoinPath(std::string_view folder, std::string_view name) {
    std::string r(folder);
    if (!r.empty() && r.back() != '/')
        r.push_back('/');
    r.append(name);
    return r;
}

// Trailing slashes go first, but a lone "/" stays: "/a/b/" gives "/a", "/a" gives "/", "a" gives
// "", and "/" gives "/".
std::string ParentFolder(std::string_view path) {
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    auto slash = path.find_last_of('/');
    if (slash == std::string_view::npos)
        return "";
    if (slash == 0)
        return "/";
    return std::string(path.substr(0, slash));
}

const std::string& ProgramFolder() {
    return CoreUtils::ProgramFolder();
}

// Only entries that start with '/' are kept, so empty and relative entries are dropped. The loop
// runs while start is at most the size so that the text after the last colon is read as well:
// "a::/bin:" gives just "/bin".
std::vector<std::string> SplitAbsoluteSearchPath(std::string_view value) {
    std::vector<std::string> entries;
    std::size_t start = 0;
    while (start <= value.size()) {
        auto end = value.find(':', start);
        if (end == std::string_view::npos)
            end = value.size();
        auto entry = value.substr(start, end - start);
        if (!entry.empty() && entry.front() == '/')
            entries.emplace_back(entry);
        start = end + 1;
    }
    return entries;
}

// With PATH unset, PathVariable stays empty and the PATH step of the search is skipped; platforms
// other than macOS and Linux get no system folders.
ToolSearchPlaces CurrentToolSearchPlaces() {
    ToolSearchPlaces places;
    // Tools are run from the program folder only when no other user can have put them there.
    if (FileSystem::IsTrustedFolder(ProgramFolder()))
        places.ProgramFolder = ProgramFolder();
    if (const char* path = std::getenv("PATH"))
        places.PathVariable = path;
    if constexpr (PlatformInfo::IsMacOS)
        places.SystemFolders = {"/opt/homebrew/bin", "/usr/local/bin", "/opt/local/bin"};
    else if constexpr (PlatformInfo::IsLinux)
        places.SystemFolders = {"/usr/local/bin", "/usr/bin", "/bin", "/snap/bin"};
    return places;
}

namespace {

// A file named `fileName` in `folder`, the exact name first, then any letter
// case; hidden entries are passed over.
std::optional<std::string> FindInFolder(const std::string& folder, std::string_view fileName) {
    if (!IsExistingFolder(folder))
        return std::nullopt;
    // The exact name is tried first, so the folder listing below is read only when it is absent.
    std::string exact = JoinPath(folder, fileName);
    if (IsExistingFile(exact))
        return exact;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return std::nullopt;
    std::optional<std::string> found;
    // Names must match in length and then case-insensitively, so "FFmpeg" matches "ffmpeg" but
    // "ffmpeg.old" does not; with several case variants present, the first one readdir returns is
    // taken.
    while (dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        if (name.empty() || name.front() == '.')
            continue;
        if (name.size() == fileName.size() &&
            ::strncasecmp(name.data(), fileName.data(), name.size()) == 0) {
            std::string candidate = JoinPath(folder, name);
            if (IsExistingFile(candidate)) {
                found = std::move(candidate);
                break;
            }
        }
    }
    ::closedir(dir);
    return found;
}

}  // namespace

// The first hit wins, in this order: program folder's bin subfolder, program folder, each PATH
// entry in turn (with the any-case fallback), then the system folders with the exact name only.
std::optional<std::string> FindExecutable(std::string_view fileName,
                                          const ToolSearchPlaces& places) {
    if (FileSystem::IsTrustedFolder(places.ProgramFolder)) {
        // Each of the two folders is checked for trust on its own, so a trusted program folder
        // does not vouch for its bin subfolder.
        for (const auto& folder : {JoinPath(places.ProgramFolder, "bin"), places.ProgramFolder}) {
            if (!FileSystem::IsTrustedFolder(folder))
                continue;
            std::string candidate = JoinPath(folder, fileName);
            if (IsExistingFile(candidate))
                return candidate;
        }
    }
    if (places.PathVariable) {
        for (const auto& entry : SplitAbsoluteSearchPath(*places.PathVariable)) {
            if (auto hit = FindInFolder(entry, fileName))
                return hit;
        }
    }
    for (const auto& folder : places.SystemFolders) {
        std::string candidate = JoinPath(folder, fileName);
        if (IsExistingFile(candidate))
            return candidate;
    }
    return std::nullopt;
}

}  // namespace detail

namespace {

// The current folder joined with a relative path; "/" + path when the
// current folder cannot be read (the result must be absolute either way).
std::string JoinCurrentFolder(const std::string& path) {
    // A current folder longer than the buffer makes getcwd fail, which takes the "/" fallback.
    char buffer[4096];
    if (::getcwd(buffer, sizeof buffer) != nullptr)
        return detail::JoinPath(buffer, path);
    return "/" + path;
}

}  // namespace

std::string_view FFToolsUtils::ExecutableName(FFTool tool) {
    if constexpr (PlatformInfo::IsWindows)
        return tool == FFTool::FFprobe ? "ffprobe.exe" : "ffmpeg.exe";
    else
        return tool == FFTool::FFprobe ? "ffprobe" : "ffmpeg";
}

// Searches the file system on every call; CachedPath is the remembering form.
std::optional<std::string> FFToolsUtils::GetPath(FFTool tool) {
    return detail::FindExecutable(ExecutableName(tool), detail::CurrentToolSearchPlaces());
}

namespace {

// Slot 0 holds ffprobe and slot 1 ffmpeg, as the index choice in SetToolPathOverride and
// CachedPath shows.
struct PathCache {
    std::mutex Mutex;
    std::string Cached[2];                   // guarded by Mutex
    std::optional<std::string> Override[2];  // guarded by Mutex
};

PathCache& Paths() {
    static PathCache cache;
    return cache;
}

}  // namespace

// Passing none clears the override, so CachedPath goes back to the cache and the search.
void detail::SetToolPathOverride(FFToolsUtils::FFTool tool, std::optional<std::string> path) {
    auto& paths = Paths();
    std::lock_guard lock(paths.Mutex);
    paths.Override[tool == FFToolsUtils::FFTool::FFprobe ? 0 : 1] = std::move(path);
}

// An override is returned without checking that the file exists. A cached path is reused only
// while it still names a regular file; a failed search stores "", which never passes that check,
// so the next call searches again.
std::string FFToolsUtils::CachedPath(FFTool tool) {
    auto& paths = Paths();
    const int index = tool == FFTool::FFprobe ? 0 : 1;
    {
        std::lock_guard lock(paths.Mutex);
        if (paths.Override[index])
            return *paths.Override[index];
        if (detail::IsExistingFile(paths.Cached[index]))
            return paths.Cached[index];
    }
    // The search runs with the lock released, so slow file system checks do not hold up other
    // callers; two callers may both search, and the last to store wins.
    std::string found = GetPath(tool).value_or(std::string());
    std::lock_guard lock(paths.Mutex);
    paths.Cached[index] = found;
    return found;
}

// On Windows, paths of 260 or more characters that lack the "\\?\" prefix get it; a path starting
// with a backslash is taken as UNC, so "\\server\share\..." becomes "\\?\UNC\server\share\...".
// Elsewhere the path is returned unchanged.
std::string FFToolsUtils::LongPathFix(std::string path) {
    if constexpr (!PlatformInfo::IsWindows) {
        return path;
    } else {
        if (path.starts_with("\\\\?\\") || path.size() < 260)
            return path;
        if (path.starts_with("\\")) {
            auto first = path.find_first_not_of('\\');
            return "\\\\?\\UNC\\" +
                   (first == std::string::npos ? std::string() : path.substr(first));
        }
        return "\\\\?\\" + path;
    }
}

// Empty and '/'-rooted paths are kept as they are; a relative one is made absolute, with getcwd as
// the fallback when std::filesystem::absolute reports an error, so "clip.mkv" run from /home/u
// becomes "/home/u/clip.mkv".
std::string FFToolsUtils::ToolFileArgument(const std::string& path) {
    if (path.empty() || path.front() == '/')
        return LongPathFix(path);
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    std::string result = ec ? JoinCurrentFolder(path) : absolute.string();
    return LongPathFix(std::move(result));
}

ChildProcess FFToolsUtils::StartTool(const std::string& executable,
                                     std::vector<std::string> arguments, bool redirectStderr,
                                     bool idlePriority, std::uint64_t dataLimitBytes) {
    ChildProcessStartInfo info;
    info.DataLimitBytes = dataLimitBytes;
    info.Executable = executable;
    info.Arguments = std::move(arguments);
    // The child runs in the executable's own folder, whatever the caller's current folder is.
    info.WorkingDirectory = detail::ParentFolder(executable);
    info.RedirectStdout = true;
    info.RedirectStderr = redirectStderr;
    info.IdlePriority = idlePriority;
    return ChildProcess::Start(info);
}

ChildProcess FFToolsUtils::StartToolOnMedia(const std::string& executable,
                                            std::vector<std::string> arguments, bool redirectStderr,
                                            bool idlePriority) {
    // Media runs always carry the input restrictions and the fixed data limit, which StartTool
    // alone leaves to the caller.
    return StartTool(executable, ToolInputRestrictions::Apply(executable, std::move(arguments)),
                     redirectStderr, idlePriority, kMediaRunDataLimitBytes);
}

void FFToolsUtils::LowerChildPriority(const ChildProcess& process) noexcept {
    // An id of zero or less names no process to adjust.
    if (process.Id() <= 0)
        return;
    // Scheduling policy and nice value are per thread on Linux: walk them all.
    std::string tasks = "/proc/" + std::to_string(process.Id()) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr)
        return;
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        // atoi gives 0 for a name that is not a number, which the next check skips.
        pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
        if (tid <= 0)
            continue;
        sched_param param{};
        ::sched_setscheduler(tid, SCHED_IDLE, &param);
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), 19);
    }
    ::closedir(dir);
}

namespace {

// When the last idle run was seen to starve, in steady-clock ticks; the
// clock's least value when none has.
std::atomic<std::chrono::steady_clock::rep> gLastIdleStarvation{
    std::chrono::steady_clock::time_point::min().time_since_epoch().count()};

}  // namespace

// The least time point means no starvation has been noted or it was forgotten. Otherwise this is
// true while less than StarvedHoldMs has passed since the last one: with a hold of 30000 ms, a
// starvation 10 s ago still answers true. The hold is read on each call.
bool FFToolsUtils::IdleRunsStarve() {
    const std::chrono::steady_clock::time_point last{
        std::chrono::steady_clock::duration(gLastIdleStarvation.load())};
    if (last == std::chrono::steady_clock::time_point::min())
        return false;
    return std::chrono::steady_clock::now() - last <
           std::chrono::milliseconds(detail::CliTimeouts().StarvedHoldMs.load());
}

void FFToolsUtils::NoteIdleRunStarved() {
    gLastIdleStarvation = std::chrono::steady_clock::now().time_since_epoch().count();
}

void detail::ForgetIdleRunStarvation() {
    gLastIdleStarvation = std::chrono::steady_clock::time_point::min().time_since_epoch().count();
}

namespace {

// How often a child's limits are looked at while its output is awaited.
constexpr std::chrono::milliseconds kProgressSlice{200};

// The body of ReadStdoutBounded and ReadStdoutAtIdlePriority: with a
// starvation watch the waits are cut into slices, and the child is given up
// as soon as it is starved.
void ReadBounded(ChildProcess& process, std::vector<std::uint8_t>& destination, int timeoutMs,
                 std::string_view toolLabel, std::string_view file, std::stop_token token,
                 std::size_t maxBytes, ChildStarvationWatch* starvation) {
    // Without a token of its own the run stops with the thread's work.
    if (!token.stop_possible())
        token = CancellationScope::Current();
    // The timeout applies twice, once to reading up to the end of output and again to waiting for
    // the exit, so a run can last up to twice timeoutMs.
    const auto timeout = std::chrono::milliseconds(timeoutMs);
    const auto starved = [&] {
        FFToolsUtils::NoteIdleRunStarved();
        return TimeoutException(std::string(toolLabel) +
                                " got no processor time on file: " + std::string(file));
    };
    // Without a watch, each wait takes all the time left in one go.
    const auto slice = [&](std::chrono::milliseconds left) {
        return starvation != nullptr ? std::min(left, kProgressSlice) : left;
    };
    const auto leftUntil = [](std::chrono::steady_clock::time_point deadline) {
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now()));
    };
    try {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::byte chunk[64 * 1024];
        for (;;) {
            const auto left = leftUntil(deadline);
            const auto n = process.ReadStdout(chunk, slice(left), token);
            if (!n) {
                // With a watch, an empty wait while more than one slice remains only checks for
                // starvation and waits again; an empty final slice is a timeout. With 1000 ms,
                // waits of 200 ms repeat until 200 ms or less is left.
                if (left > kProgressSlice && starvation != nullptr) {
                    if (starvation->Starved())
                        throw starved();
                    continue;
                }
                throw TimeoutException(std::string(toolLabel) +
                                       " timed out on file: " + std::string(file));
            }
            // A read of zero bytes is the end of output, which moves on to the exit wait.
            if (*n == 0)
                break;
            // The test subtracts instead of adding so it cannot overflow: with maxBytes 100, 90
            // bytes held and 20 read, 90 > 100 - 20 throws.
            if (*n > maxBytes || destination.size() > maxBytes - *n)
                throw std::length_error(std::string(toolLabel) + " wrote more than " +
                                        std::to_string(maxBytes) +
                                        " bytes for file: " + std::string(file));
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(chunk);
            destination.insert(destination.end(), bytes, bytes + *n);
        }
        const auto exitDeadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left = leftUntil(exitDeadline);
            if (process.WaitForExit(slice(left), token))
                break;
            if (left <= kProgressSlice || starvation == nullptr)
                throw TimeoutException(
                    std::string(toolLabel) +
                    " did not exit after closing its output: " + std::string(file));
            if (starvation->Starved())
                throw starved();
        }
    } catch (...) {
        // Every failure, including a stop, a timeout or too much output, kills the child before
        // the exception goes on.
        FFToolsUtils::KillAndDrain(process);
        throw;
    }
}

}  // namespace

void FFToolsUtils::ReadStdoutBounded(ChildProcess& process, std::vector<std::uint8_t>& destination,
                                     int timeoutMs, std::string_view toolLabel,
                                     std::string_view file, std::stop_token token,
                                     std::size_t maxBytes) {
    ReadBounded(process, destination, timeoutMs, toolLabel, file, std::move(token), maxBytes,
                nullptr);
}

void FFToolsUtils::ReadStdoutAtIdlePriority(ChildProcess& process,
                                            std::vector<std::uint8_t>& destination, int timeoutMs,
                                            std::string_view toolLabel, std::string_view file,
                                            std::stop_token token, std::size_t maxBytes) {
    // The watch is made before the read and lives through it, including the exit wait.
    ChildStarvationWatch starvation(process);
    ReadBounded(process, destination, timeoutMs, toolLabel, file, std::move(token), maxBytes,
                &starvation);
}

ToolProgressWatch::ToolProgressWatch(const ChildProcess& process,
                                     const FFToolsUtils::ProgressLimits& limits,
                                     bool cpuSinceOutput)
    : Process(process),
      WatchLimits(limits),
      CpuSinceOutput(cpuSinceOutput),
      StartTime(Clock::now()),
      LastProgress(StartTime) {}

// Output resets the stall clock; when CPU use is counted since output, the processor-time budget
// starts again from this point.
void ToolProgressWatch::OutputArrived() {
    LastProgress = Clock::now();
    if (!CpuSinceOutput)
        return;
    if (const auto cpu = Process.CpuTime())
        CpuAtOutput = LastCpu = *cpu;
}

// Growing CPU time counts as progress, so a child that computes without writing does not count as
// stalled. Going past the processor-time budget sets Spent and stops; otherwise the run stops once
// the stall or the overall ceiling is exceeded. Without a CPU reading only those two clocks apply.
bool ToolProgressWatch::StillGoing() {
    const auto now = Clock::now();
    if (const auto cpu = Process.CpuTime()) {
        if (*cpu > LastCpu) {
            LastCpu = *cpu;
            LastProgress = now;
        }
        if (*cpu - CpuAtOutput > WatchLimits.CpuTime) {
            Spent = true;
            return false;
        }
    }
    return now - LastProgress < WatchLimits.Stall && now - StartTime < WatchLimits.Ceiling;
}

std::string ToolProgressWatch::SpentText(std::string_view toolLabel, std::string_view file) const {
    // The limit, in milliseconds, is shown in tenths of a second, truncated: 12345 ms reads "12.3
    // s" and 5000 ms reads "5 s".
    const auto tenths = WatchLimits.CpuTime.count() / 100;
    return std::string(toolLabel) + " used its whole processor-time limit of " +
           std::to_string(tenths / 10) +
           (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "") +
           " s on file: " + std::string(file);
}

FFToolsUtils::ProgressLimits FFToolsUtils::ProbeLimits() {
    const std::chrono::milliseconds limit(detail::CliTimeouts().ProbeMs.load());
    // The first two limits both equal ProbeMs and the third is ProbeMs times RetryCeilingFactor:
    // with 10000 ms and a factor of 3, 10 s, 10 s and 30 s.
    return {limit, limit, limit * detail::CliTimeouts().RetryCeilingFactor.load()};
}

void FFToolsUtils::ReadStdoutWhileProgressing(ChildProcess& process,
                                              std::vector<std::uint8_t>& destination,
                                              const ProgressLimits& limits,
                                              std::string_view toolLabel, std::string_view file,
                                              std::stop_token token, std::size_t maxBytes) {
    // As in ReadBounded: without a token of its own the run stops with the
    // thread's work, so a stop never waits for a probe or a retry to end.
    if (!token.stop_possible())
        token = CancellationScope::Current();
    try {
        ToolProgressWatch watch(process, limits);
        std::byte chunk[64 * 1024];
        for (;;) {
            // No wait lasts more than one slice, so the watch is consulted at least every 200 ms,
            // whether output flows or not.
            const auto n = process.ReadStdout(chunk, kProgressSlice, token);
            if (n && *n == 0)
                break;
            if (n) {
                if (*n > maxBytes || destination.size() > maxBytes - *n)
                    throw std::length_error(std::string(toolLabel) + " wrote more than " +
                                            std::to_string(maxBytes) +
                                            " bytes for file: " + std::string(file));
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(chunk);
                destination.insert(destination.end(), bytes, bytes + *n);
                watch.OutputArrived();
            }
            // Checked after every slice, including those that brought output, so the overall
            // ceiling holds even for a child that keeps writing.
            if (!watch.StillGoing()) {
                if (watch.SpentProcessorTime())
                    throw ToolCpuLimitException(watch.SpentText(toolLabel, file));
                throw TimeoutException(std::string(toolLabel) +
                                       " timed out on file: " + std::string(file));
            }
        }
        // The same watch, with its clocks running on, bounds the wait for the exit after output
        // has closed.
        while (!process.WaitForExit(kProgressSlice, token)) {
            if (!watch.StillGoing()) {
                if (watch.SpentProcessorTime())
                    throw ToolCpuLimitException(watch.SpentText(toolLabel, file));
                throw TimeoutException(
                    std::string(toolLabel) +
                    " did not exit after closing its output: " + std::string(file));
            }
        }
    } catch (...) {
        KillAndDrain(process);
        throw;
    }
}

void FFToolsUtils::KillAndDrain(ChildProcess& process) noexcept {
    process.Kill();
}

}  // namespace qen
