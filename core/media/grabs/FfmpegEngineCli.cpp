// The process path of FfmpegEngine: frames by running the ffmpeg tool.
//
// Every run is one child process started with an argument vector (no shell),
// in the tool's folder, at idle priority. Its standard-error lines are
// delivered on the calling thread while it waits for the output, so the
// error text needs no lock.
//
// An idle child gets no processor time while other programs keep every core
// busy, so a grab that runs out of time at idle priority, or is seen to get
// no processor time there, is run once more at normal priority, limited by
// its own progress rather than the wall clock. A
// time-out of that run as well is the machine's state, not the file's: the
// grab's outcome then has no verdict, so that the file is not marked as
// failed; but a run that used up its processor time spent it on the file,
// and fails the file like any other error.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/common/Errors.h"
#include "core/common/Guid.h"
#include "core/media/frames/FramePool.h"
#include "core/media/grabs/FfmpegCliArguments.h"
#include "core/media/grabs/FfmpegEngine.h"
#include "core/media/grabs/FfmpegErrorClassifier.h"
#include "core/media/probing/FFProbeKeyFrames.h"
#include "core/media/tools/FFExceptions.h"
#include "core/media/tools/FFToolsUtils.h"
#include "core/media/tools/FfmpegCliTimeouts.h"
#include "core/media/tools/MediaLog.h"
#include "core/media/tools/ToolErrorText.h"
#include "core/media/tools/ToolOutputWait.h"
#include "core/platform/DescriptorIo.h"
#include "core/platform/FileDescriptor.h"
#include "core/platform/NewLine.h"
#include "core/runtime/FileUtils.h"

namespace qen {
namespace {

using detail::GrabMode;

constexpr std::string_view kCrLf = "\r\n";
// The system's line end: what an error's message is joined with.
constexpr std::string_view kLineSeparator = kNewLine;

constexpr std::string_view kBenignImageMessages[] = {"invalid png signature", "chunk too big"};

bool IsImage(const std::string& file) {
    return FileUtils::IsImageExtension(FileUtils::GetExtension(file));
}

bool ContainsIgnoreCase(std::string_view text, std::string_view lowerNeedle) {
    if (lowerNeedle.size() > text.size())
        return false;
    for (std::size_t i = 0; i + lowerNeedle.size() <= text.size(); ++i) {
        std::size_t k = 0;
        while (k < lowerNeedle.size()) {
            char c = text[i + k];
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c + 32);
            if (c != lowerNeedle[k])
                break;
            ++k;
        }
        if (k == lowerNeedle.size())
            return true;
    }
    return false;
}

std::string Join(const std::vector<std::string>& arguments) {
    std::string text;
    for (const auto& a : arguments) {
        if (!text.empty())
            text += ' ';
        text += a;
    }
    return text;
}

// Collects a run's standard-error lines into an error text, each after
// "\r\n"; with repeat counting a run of identical lines is written once with
// " (repeated N more time(s))". The text is kept within ToolErrorText's
// budget; Finish tells how many lines were left out.
class ErrorTextCollector {
public:
    ErrorTextCollector(std::string& text, bool countRepeats)
        : Text(text),
          Start(text.size()),
          Bounded(std::in_place, text),
          CountRepeats(countRepeats) {}

    // A run at idle priority given up for `reason`: its lines are
    // forgotten, since the run at normal priority after it runs the same
    // arguments and writes them again, and only the reason is kept.
    void GiveUpIdleRun(const std::exception& reason) {
        Text.resize(Start);
        Bounded.emplace(Text);
        Last.clear();
        HasLast = LastKept = false;
        Repeats = 0;
        OnLine(std::string(reason.what()) + " (at idle priority; retrying at normal priority)");
    }

    void OnLine(std::string_view line) {
        if (line.empty())
            return;
        if (CountRepeats) {
            if (HasLast && line == Last) {
                ++Repeats;
                return;
            }
            FlushRepeats();
            Last = line;
            HasLast = true;
        }
        LastKept = Bounded->AppendLine(kCrLf, line);
    }

    void FlushRepeats() {
        if (Repeats == 0)
            return;
        if (LastKept)
            Text += fmt::format(" (repeated {} more time{})", Repeats, Repeats == 1 ? "" : "s");
        Repeats = 0;
    }

    // The end of the run's lines.
    void Finish() {
        FlushRepeats();
        Bounded->Finish(kCrLf);
    }

private:
    std::string& Text;
    std::size_t Start;
    std::optional<ToolErrorText> Bounded;
    bool CountRepeats;
    std::string Last;
    bool HasLast = false;
    bool LastKept = false;
    int Repeats = 0;
};

std::string_view LengthLabel(GrabMode mode) {
    return mode == GrabMode::AiFrame ? "AI frame" : "graybytes";
}

std::string_view ModeLabel(GrabMode mode) {
    switch (mode) {
        case GrabMode::AiFrame:
            return "AI frame";
        case GrabMode::Gray:
            return "graybytes";
        case GrabMode::Thumbnail:
            return "thumbnail";
    }
    return "thumbnail";
}

// The limits of the normal-priority retry: as much processor time as the
// idle run had wall time, and as long a stall.
FFToolsUtils::ProgressLimits RetryLimits() {
    const std::chrono::milliseconds limit(detail::CliTimeouts().GrabMs.load());
    return {limit, limit, limit * detail::CliTimeouts().RetryCeilingFactor.load()};
}

// Runs ffmpeg with `arguments` and copies its standard output into `output`,
// first at idle priority under the wall-clock limit, then, when that timed
// out or got no processor time, once more at normal priority under
// RetryLimits (the output and error lines of the first run are dropped, a
// note of why it was given up is kept); while idle runs starve
// (FFToolsUtils::IdleRunsStarve) only the second. Returns the child
// after its exit; a time-out of the run at normal priority is thrown.
ChildProcess RunToolCapture(const std::string& executable,
                            const std::vector<std::string>& arguments, const std::string& file,
                            std::vector<std::uint8_t>& output, ErrorTextCollector& collector) {
    const auto onLine = [&collector](std::string_view line) { collector.OnLine(line); };
    if (!FFToolsUtils::IdleRunsStarve()) {
        try {
            ChildProcess child = FFToolsUtils::StartToolOnMedia(executable, arguments, true, true);
            child.SetStderrLineHandler(onLine);
            FFToolsUtils::ReadStdoutAtIdlePriority(
                child, output, detail::CliTimeouts().GrabMs.load(), "FFmpeg", file);
            return child;
        } catch (const TimeoutException& e) {
            collector.GiveUpIdleRun(e);
        }
        output.clear();
    }
    ChildProcess child = FFToolsUtils::StartToolOnMedia(executable, arguments, true, false);
    child.SetStderrLineHandler(onLine);
    FFToolsUtils::ReadStdoutWhileProgressing(child, output, RetryLimits(), "FFmpeg", file);
    return child;
}

void ThrowIfFailedExit(const ChildProcess& child) {
    if (child.ExitCode() != 0) {
        throw FFInvalidExitCodeException("FFmpeg exited with: " + std::to_string(child.ExitCode()));
    }
}

// One process grab. Appends the run's error text to `errorText`; `noFrame`
// tells a run that ended well without writing anything (its seek reached no
// frame). A stop is thrown.
ToolResult<std::vector<std::uint8_t>> RunGrab(const std::string& executable,
                                              const detail::GrabCommand& command,
                                              const std::string& file, GrabMode mode,
                                              std::string& errorText, bool& noFrame) {
    noFrame = false;
    std::string runText;
    ErrorTextCollector collector(runText, true);
    // An AI frame lands straight in a pooled buffer (clear() keeps its memory).
    std::vector<std::uint8_t> output;
    if (mode == GrabMode::AiFrame) {
        output = FramePool::Shared().Rent();
        output.clear();
    }
    ToolResult<std::vector<std::uint8_t>> result;
    try {
        ChildProcess child = RunToolCapture(executable, command.Arguments, file, output, collector);
        ThrowIfFailedExit(child);
        collector.Finish();
        noFrame = output.empty();
        if (noFrame) {
            result.Outcome = ToolOutcome::FileFault("no frame at the position");
        } else if (command.ExpectedSize && output.size() != *command.ExpectedSize) {
            const std::string reason = fmt::format("{} length != {} (got {})", LengthLabel(mode),
                                                   *command.ExpectedSize, output.size());
            runText += kCrLf;
            runText += reason;
            result.Outcome = ToolOutcome::FileFault(reason);
        } else {
            result.Value = std::move(output);
        }
    } catch (const OperationCanceled&) {
        // Stopped: the child was killed and reaped; no retry, no error line.
        if (mode == GrabMode::AiFrame) {
            output.resize(FramePool::kFrameBytes);
            FramePool::Shared().Return(std::move(output));
        }
        throw;
    } catch (const std::exception& e) {
        // The child, if still running, was killed and reaped by its owner.
        collector.Finish();
        runText += kLineSeparator;
        runText += e.what();
        result.Outcome = ToolOutcome::OfError(e);
    }
    if (!result && mode == GrabMode::AiFrame) {
        output.resize(FramePool::kFrameBytes);
        FramePool::Shared().Return(std::move(output));
    }
    errorText += runText;
    return result;
}

// The file the combined run writes its AI frame to, made before ffmpeg runs:
// new (never an existing file or a planted link) and readable by the owner
// alone, so no other user of the temporary folder can read the frames.
// ffmpeg then overwrites it in place, keeping its mode. The frame is read
// back through this descriptor, so a name swapped meanwhile cannot hand us
// another file's bytes.
FileDescriptor CreatePrivateFrameFile(std::string& path, const std::filesystem::path& folder) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        path = (folder / ("QEN.AiFrame." + Guid::NewGuid().ToCompactString() + ".rgb")).string();
        FileDescriptor fd(
            ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (fd.IsValid())
            return fd;
        if (errno != EEXIST)
            break;
    }
    throw std::system_error(errno, std::generic_category(),
                            "Cannot create the AI frame file " + path);
}

// The AI frame the combined run wrote, in a pooled buffer. An empty file
// means the run wrote nothing.
std::optional<AiFrameBuffer> ReadAiFrameFile(const FileDescriptor& fd, std::string& runText) {
    struct stat st {};
    if (::fstat(fd.Get(), &st) != 0 || st.st_size == 0)
        return std::nullopt;
    const auto size = static_cast<std::uintmax_t>(st.st_size);
    if (size != FfmpegEngine::kAiFrameBytes) {
        runText += fmt::format("{}AI frame length != {} (got {})", kCrLf,
                               FfmpegEngine::kAiFrameBytes, size);
        return std::nullopt;
    }
    AiFrameBuffer frame = FramePool::Shared().Rent();
    const ssize_t got = ReadFullAt(fd.Get(), frame.data(), frame.size(), 0);
    const std::size_t filled = got < 0 ? 0 : static_cast<std::size_t>(got);
    if (filled != frame.size()) {
        runText += fmt::format("{}AI frame length != {} (got {})", kCrLf,
                               FfmpegEngine::kAiFrameBytes, filled);
        FramePool::Shared().Return(std::move(frame));
        return std::nullopt;
    }
    return frame;
}

void AppendHint(std::string& line, const std::string& errorText, std::string_view separator) {
    if (auto hint = FfmpegErrorClassifier::Classify(errorText)) {
        line += separator;
        line += "Hint: ";
        line += *hint;
    }
}

// The temporary folder as an absolute path, since ffmpeg runs in its own
// folder.
std::filesystem::path AbsoluteTempFolder() {
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
    if (ec || !folder.is_absolute())
        folder = "/tmp";
    return folder;
}

// One combined grab (a gray frame and an AI frame of one decode) across its
// tries: what every run needs, the frames of the last run, the error text
// of the runs, and their failures.
struct CombinedGrab {
    std::string Executable;
    std::string Hardware;
    std::string File;
    TimeSpan Position;
    bool NoHardwareAcceleration = false;
    std::filesystem::path TempFolder;

    std::optional<GrayFrame> Gray;
    std::optional<AiFrameBuffer> Ai;
    std::vector<std::string> Arguments;  // of the last run
    std::string ErrorText;
    // The text of the last run that reached no frame: it is the reason only
    // when no later try gives one.
    std::string NoFrameText;
    ToolOutcome Failure;
};

// The frames of one combined run into `grab`, or the reason in `runText`.
// The retry's ffmpeg overwrites the AI frame file (-y). A stop is thrown.
void RunCombinedOnce(CombinedGrab& grab, std::string_view label, std::optional<TimeSpan> decodeFrom,
                     bool fromKeyFrame, std::string& runText, bool& noFrame) {
    ErrorTextCollector collector(runText, true);
    std::string aiFile;
    FileDescriptor aiFd;
    try {
        aiFd = CreatePrivateFrameFile(aiFile, grab.TempFolder);
        grab.Arguments =
            detail::BuildCombinedArguments(grab.File, grab.Position, grab.NoHardwareAcceleration,
                                           grab.Hardware, label, aiFile, decodeFrom, fromKeyFrame);
        std::vector<std::uint8_t> output;
        output.reserve(FfmpegEngine::kGrayFrameBytes);
        ChildProcess child =
            RunToolCapture(grab.Executable, grab.Arguments, grab.File, output, collector);
        ThrowIfFailedExit(child);
        collector.Finish();
        noFrame = output.empty();
        if (output.size() != FfmpegEngine::kGrayFrameBytes) {
            const std::string reason = fmt::format("graybytes length != {} (got {})",
                                                   FfmpegEngine::kGrayFrameBytes, output.size());
            runText += kCrLf;
            runText += reason;
            grab.Failure.Absorb(ToolOutcome::FileFault(reason));
        } else {
            grab.Gray = std::move(output);
        }
        grab.Ai = ReadAiFrameFile(aiFd, runText);
    } catch (const OperationCanceled&) {
        if (aiFd.IsValid())
            ::unlink(aiFile.c_str());
        throw;
    } catch (const std::exception& e) {
        collector.Finish();
        runText += kLineSeparator;
        runText += e.what();
        grab.Failure.Absorb(ToolOutcome::OfError(e));
        grab.Gray.reset();
        FramePool::Shared().Return(grab.Ai);
    }
    if (aiFd.IsValid())
        ::unlink(aiFile.c_str());
}

// One combined run from `label`'s stream; true when it ended well without
// writing anything.
bool RunCombined(CombinedGrab& grab, std::string_view label, std::optional<TimeSpan> decodeFrom,
                 bool fromKeyFrame) {
    FramePool::Shared().Return(grab.Ai);
    std::string runText;
    bool noFrame = false;
    RunCombinedOnce(grab, label, decodeFrom, fromKeyFrame, runText, noFrame);
    if (noFrame) {
        grab.NoFrameText = std::move(runText);
    } else {
        grab.ErrorText += runText;
    }
    return noFrame;
}

// The tries of a combined grab: each input label, then from the key frame
// before the position (the seek may have landed inside a group), then,
// for a position after the last key frame, decoding forward from earlier
// on. A first round that ran out of time makes no look-up of key frames.
void RunCombinedTries(CombinedGrab& grab, const std::vector<std::string_view>& labels, bool image) {
    bool noFrame = false;
    bool timedOut = false;
    for (std::size_t i = 0; i < labels.size() && !grab.Gray; ++i) {
        if (i > 0)
            grab.ErrorText += fmt::format("{}Retrying with input [{}]:", kCrLf, labels[i]);
        noFrame = RunCombined(grab, labels[i], std::nullopt, false);
        timedOut = timedOut || grab.Failure.IsNoVerdict();
    }
    if (!grab.Gray && !timedOut && !image) {
        const auto key = FFProbeKeyFrames::FindAtOrBefore(grab.File, grab.Position);
        grab.Failure.Absorb(key.Outcome);
        if (key) {
            grab.ErrorText += fmt::format("{}Retrying from the key frame at {}:", kCrLf,
                                          detail::FormatSeekPosition(*key));
            noFrame = RunCombined(grab, labels.back(), key.Value, true);
        }
    }
    if (!grab.Gray && noFrame && !image) {
        for (const TimeSpan from : detail::NoFrameRetryStarts(grab.Position)) {
            if (!RunCombined(grab, labels.back(), from, false) || grab.Gray)
                break;
        }
    }
    if (!grab.Gray)
        grab.ErrorText += grab.NoFrameText;
}

}  // namespace

std::vector<std::string> FfmpegEngine::TokenizeArgs(std::string_view text) {
    std::vector<std::string> tokens;
    std::string current;
    bool quoted = false;
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
        } else if (c == ' ' && !quoted) {
            if (!current.empty())
                tokens.push_back(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty())
        tokens.push_back(std::move(current));
    return tokens;
}

std::string FfmpegEngine::FilterBenignImageDemuxerNoise(std::string_view text) {
    std::string kept;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(kCrLf, start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(start, end - start);
        start = end + kCrLf.size();
        if (line.empty())
            continue;
        bool benign = line.find("/png @") != std::string_view::npos &&
                      line.find("Decoding error") != std::string_view::npos;
        for (std::string_view message : kBenignImageMessages) {
            benign = benign || ContainsIgnoreCase(line, message);
        }
        if (benign)
            continue;
        kept += kCrLf;
        kept += line;
    }
    return kept;
}

ToolResult<std::vector<std::uint8_t>> FfmpegEngine::GetThumbnailCli(const FfmpegSettings& request,
                                                                    bool extendedLogging) {
    const GrabMode mode = detail::ModeOf(request);
    const std::string executable = FFmpegPath();
    const std::string hardware = HardwareAccelerationMode();
    const std::string custom = CustomFFArguments();
    std::string errorText;

    bool noFrame = false;
    detail::GrabCommand command = detail::BuildGrabCommand(request, false, hardware, custom);
    // The failures of every run and look-up the grab made.
    ToolOutcome failure;
    const auto grab = [&]() {
        auto run = RunGrab(executable, command, request.File, mode, errorText, noFrame);
        failure.Absorb(run.Outcome);
        return run;
    };
    ToolResult<std::vector<std::uint8_t>> result = grab();
    const bool timedOut = result.Outcome.IsNoVerdict();
    if (!result && command.HasFilter && FileUtils::IsHeifImageFile(request.File)) {
        errorText += kCrLf;
        errorText += "Retrying with HEIF tile-grid assembly ([0:g:0]):";
        command = detail::BuildGrabCommand(request, true, hardware, custom);
        result = grab();
    }
    // The seek may have landed inside a group (an index that points there):
    // decode again from the key frame before the position.
    if (!result && !timedOut && !IsImage(request.File)) {
        const auto key = FFProbeKeyFrames::FindAtOrBefore(request.File, request.Position);
        failure.Absorb(key.Outcome);
        if (key) {
            errorText += fmt::format("{}Retrying from the key frame at {}:", kCrLf,
                                     detail::FormatSeekPosition(*key));
            command = detail::BuildGrabCommand(request, false, hardware, custom, key.Value, true);
            result = grab();
        }
    }
    // A position after the last key frame: decode forward from earlier on.
    if (!result && noFrame && !IsImage(request.File)) {
        for (const TimeSpan from : detail::NoFrameRetryStarts(request.Position)) {
            command = detail::BuildGrabCommand(request, false, hardware, custom, from);
            result = grab();
            if (result || !noFrame)
                break;
        }
    }
    if (!result)
        result.Outcome = failure;

    if (result && !errorText.empty() && IsImage(request.File)) {
        errorText = FilterBenignImageDemuxerNoise(errorText);
    }
    if (result)
        result.Outcome = ToolOutcome::Done();
    if (result && (!extendedLogging || errorText.empty()))
        return result;

    std::string line = result ? "WARNING: Problems while retrieving" : "ERROR: Failed to retrieve";
    line += fmt::format(" {} from: {}", ModeLabel(mode), request.File);
    if (extendedLogging)
        line += fmt::format(":{}{} {}", kCrLf, executable, Join(command.Arguments));
    line += errorText;
    if (!result)
        AppendHint(line, errorText, kCrLf);
    detail::MediaLogWarn(line);
    return result;
}

FfmpegEngine::GrayAndAiFrames FfmpegEngine::GetGrayAndRgb224Cli(const std::string& file,
                                                                TimeSpan position,
                                                                bool noHardwareAcceleration,
                                                                bool extendedLogging) {
    CombinedGrab grab;
    grab.Executable = FFmpegPath();
    grab.Hardware = HardwareAccelerationMode();
    grab.File = file;
    grab.Position = position;
    grab.NoHardwareAcceleration = noHardwareAcceleration;
    grab.TempFolder = AbsoluteTempFolder();
    std::vector<std::string_view> labels;
    if (FileUtils::IsHeifImageFile(file))
        labels.push_back("0:g:0");
    labels.push_back("0:v");
    RunCombinedTries(grab, labels, IsImage(file));

    ToolOutcome outcome = grab.Gray ? ToolOutcome::Done() : grab.Failure;
    GrayAndAiFrames frames{std::move(grab.Gray), std::move(grab.Ai), std::move(outcome)};
    // Without a gray frame the position failed: no half result.
    if (!frames.Gray)
        FramePool::Shared().Return(frames.Ai);
    std::string& errorText = grab.ErrorText;
    if (frames.Gray && !errorText.empty() && IsImage(file))
        errorText = FilterBenignImageDemuxerNoise(errorText);
    if (frames.Gray && frames.Ai && (!extendedLogging || errorText.empty()))
        return frames;

    std::string line = frames.Gray && frames.Ai ? "WARNING: Problems while retrieving"
                                                : "ERROR: Failed to retrieve";
    line += fmt::format(" {} from: {}", frames.Gray ? "AI frame" : "graybytes+AI frame", file);
    if (extendedLogging)
        line += fmt::format(":{}{} {}", kCrLf, grab.Executable, Join(grab.Arguments));
    line += errorText;
    if (!frames.Gray)
        AppendHint(line, errorText, kCrLf);
    detail::MediaLogWarn(line);
    return frames;
}

namespace {

// One run of the dense stream, at idle priority or (byProgress) at normal
// priority, each wait for output and for the exit under ToolOutputWait's
// limits. The first `delivered` frames were handed on by an earlier run and
// are skipped: a run of the same arguments decodes the same frames. Counts
// every frame it hands on in `delivered`; a time-out throws TimeoutException
// (ToolCpuLimitException once the tool used up its processor time).
void RunDenseStream(const std::string& executable, const std::vector<std::string>& arguments,
                    const std::string& file, std::int32_t maxFrames, bool byProgress,
                    ErrorTextCollector& collector, const FfmpegEngine::DenseFrameCallback& onFrame,
                    const std::stop_token& token, std::int32_t& delivered) {
    ChildProcess child = FFToolsUtils::StartToolOnMedia(executable, arguments, true, !byProgress);
    child.SetStderrLineHandler([&collector](std::string_view line) { collector.OnLine(line); });
    const auto giveUp = [&](const ToolOutputWait& wait, std::string_view what) {
        FFToolsUtils::KillAndDrain(child);
        if (wait.SpentProcessorTime())
            throw ToolCpuLimitException(wait.SpentText("FFmpeg", file));
        if (wait.Starved())
            throw TimeoutException("FFmpeg got no processor time on file: " + file);
        throw TimeoutException(std::string(what) + file);
    };
    const std::chrono::milliseconds readLimit(detail::CliTimeouts().DenseReadMs.load());
    ToolOutputWait wait(child, readLimit, byProgress);
    std::int32_t seen = 0;
    while (seen < maxFrames) {
        AiFrameBuffer frame = FramePool::Shared().Rent();
        const std::span<std::byte> bytes = std::as_writable_bytes(std::span(frame));
        std::size_t filled = 0;
        try {
            while (filled < bytes.size()) {
                const auto n = child.ReadStdout(bytes.subspan(filled), wait.ReadSlice(), token);
                if (!n) {
                    if (!wait.StillGoing())
                        giveUp(wait, "FFmpeg timed out on file: ");
                    continue;
                }
                if (*n == 0)
                    break;
                filled += *n;
                wait.OutputArrived();
            }
        } catch (...) {
            FramePool::Shared().Return(std::move(frame));
            throw;
        }
        if (filled < bytes.size()) {  // the output ended inside a frame, or at its end
            FramePool::Shared().Return(std::move(frame));
            break;
        }
        if (++seen <= delivered) {
            FramePool::Shared().Return(std::move(frame));
            continue;
        }
        onFrame(std::move(frame));
        ++delivered;
    }
    ToolOutputWait exitWait(
        child, std::chrono::milliseconds(detail::CliTimeouts().DenseExitMs.load()), byProgress);
    while (!child.WaitForExit(exitWait.ReadSlice(), token)) {
        if (!exitWait.StillGoing())
            giveUp(exitWait, "FFmpeg did not exit after closing its output: ");
    }
    ThrowIfFailedExit(child);
}

}  // namespace

// An idle child gets no processor time while other programs keep every core
// busy: a stream that times out or starves at idle priority goes on at
// normal priority from the frame it reached (while idle runs starve, it
// starts there), and a time-out of that run is the machine's state, not the
// file's (an outcome without a verdict).
ToolResult<std::int32_t> FfmpegEngine::StreamDenseAiFrames(
    const std::string& file, double intervalSeconds, std::int32_t maxFrames, bool extendedLogging,
    const DenseFrameCallback& onFrame, std::stop_token token) {
    const std::string executable = FFmpegPath();
    const std::vector<std::string> arguments =
        detail::BuildDenseArguments(file, intervalSeconds, maxFrames);
    std::string errorText;
    ErrorTextCollector collector(errorText, false);
    std::int32_t count = 0;
    try {
        bool finished = false;
        if (!FFToolsUtils::IdleRunsStarve()) {
            try {
                RunDenseStream(executable, arguments, file, maxFrames, false, collector, onFrame,
                               token, count);
                finished = true;
            } catch (const TimeoutException& e) {
                collector.GiveUpIdleRun(e);
            }
        }
        if (!finished) {
            RunDenseStream(executable, arguments, file, maxFrames, true, collector, onFrame, token,
                           count);
        }
        if (count == 0)
            throw std::runtime_error("FFmpeg produced no frames");
    } catch (const OperationCanceledException&) {
        throw;
    } catch (const std::exception& e) {
        collector.Finish();
        std::string line = "ERROR: Failed dense-sampling AI frames from: " + file + errorText;
        line += kLineSeparator;
        line += e.what();
        AppendHint(line, errorText, kLineSeparator);
        detail::MediaLogWarn(line);
        return {std::nullopt, ToolOutcome::OfError(e)};
    }
    collector.Finish();
    if (extendedLogging && !errorText.empty()) {
        detail::MediaLogWarn("WARNING: Problems while dense-sampling AI frames from: " + file +
                             errorText);
    }
    return {count, ToolOutcome::Done()};
}

}  // namespace qen
