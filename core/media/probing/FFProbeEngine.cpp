#include "core/media/probing/FFProbeEngine.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "core/common/Errors.h"
#include "core/common/OperationCanceled.h"
#include "core/media/pictures/FormatWhitelistUtils.h"
#include "core/media/probing/FFProbeJsonReader.h"
#include "core/media/probing/NativeMediaProbe.h"
#include "core/media/tools/FFExceptions.h"
#include "core/media/tools/FFToolsUtils.h"
#include "core/media/tools/FfmpegCliTimeouts.h"
#include "core/media/tools/MediaLog.h"
#include "core/media/tools/ToolErrorText.h"
#include "core/platform/NewLine.h"

namespace qen {

namespace {

// The JSON report of one file is a few KiB; anything near this is not a
// report of a media file.
constexpr std::size_t kMaxReportBytes = 4 * 1024 * 1024;
constexpr std::string_view kLineEnd = kNewLine;
constexpr std::string_view kBenignQtLine = "Referenced QT chapter track not found";

std::string JoinArguments(const std::vector<std::string>& arguments) {
    std::string r;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0)
            r += ' ';
        r += arguments[i];
    }
    return r;
}

// The playlist format that the white list refused `file` for, by one short
// run at error level: a quiet probe does not say why it failed, and the
// refusal comes before the file's header is read. Done with none for any
// other file; a run that ran out of time is no answer.
ToolResult<std::optional<std::string>> ToolPlaylistRefusal(const std::string& probe,
                                                           const std::string& file) {
    // Written by the child's line handler until the child is reaped.
    std::optional<std::string> format;
    try {
        ChildProcess child = FFToolsUtils::StartToolOnMedia(
            probe, {"-hide_banner", "-loglevel", "error", FFToolsUtils::ToolFileArgument(file)},
            true, false);
        child.SetStderrLineHandler([&format](std::string_view line) {
            if (!format)
                format = FormatWhitelistUtils::RefusedPlaylistOfToolLine(line);
        });
        std::vector<std::uint8_t> output;
        FFToolsUtils::ReadStdoutWhileProgressing(child, output, FFToolsUtils::ProbeLimits(),
                                                 "FFprobe", file, {}, kMaxReportBytes);
    } catch (const std::exception& error) {
        ToolOutcome outcome = ToolOutcome::OfError(error);
        // Any other failure of this run only means it found no playlist.
        if (outcome.IsNoVerdict())
            return {std::nullopt, std::move(outcome)};
        return {std::optional<std::string>(), ToolOutcome::Done()};
    }
    return {std::move(format), ToolOutcome::Done()};
}

// The answer of the FFmpeg libraries, while a scan uses them: the media
// information, or the refusal of a playlist (logged). None when ffprobe is
// to run: the libraries cannot read the file, or extended logging asks for
// the tool's own error lines and command. A file the libraries refuse is
// not handed to ffprobe, which would follow the playlist just the same.
std::optional<ToolResult<MediaInfo>> NativeProbe(const std::string& file, bool extendedLogging) {
    if (!NativeMediaProbe::IsEnabled())
        return std::nullopt;
    std::string refusal;
    if (!extendedLogging) {
        if (auto info = NativeMediaProbe::TryGetMediaInfo(file, &refusal))
            return ToolResult<MediaInfo>{std::move(info), ToolOutcome::Done()};
    } else if (auto reason = NativeMediaProbe::TryGetRefusal(file)) {
        refusal = std::move(*reason);
    }
    if (refusal.empty())
        return std::nullopt;
    detail::MediaLogWarn("Failed to retrieve media info from: " + file + std::string(kLineEnd) +
                         refusal);
    return ToolResult<MediaInfo>{std::nullopt, ToolOutcome::FileFault(std::move(refusal))};
}

// One ffprobe run that writes its report to `report`; `byProgress` judges
// it by its own progress instead of the wall clock. Extended logging keeps
// the tool's error lines in `errorLines`. A report beyond the limit fails
// the probe rather than our memory.
ChildProcess RunProbe(const std::string& probe, const std::vector<std::string>& arguments,
                      const std::string& file, bool extendedLogging, bool byProgress,
                      ToolErrorText& errorLines, std::vector<std::uint8_t>& report) {
    ChildProcess child = FFToolsUtils::StartToolOnMedia(probe, arguments, extendedLogging, false);
    if (extendedLogging) {
        child.SetStderrLineHandler([&errorLines](std::string_view line) {
            if (line.empty() || line.find(kBenignQtLine) != std::string_view::npos)
                return;
            errorLines.AppendLine("\r\n", line);
        });
    }
    report.clear();
    if (!byProgress) {
        FFToolsUtils::ReadStdoutBounded(child, report, detail::CliTimeouts().ProbeMs.load(),
                                        "FFprobe", file, {}, kMaxReportBytes);
    } else {
        FFToolsUtils::ReadStdoutWhileProgressing(child, report, FFToolsUtils::ProbeLimits(),
                                                 "FFprobe", file, {}, kMaxReportBytes);
    }
    return child;
}

// The media information by ffprobe, the tool's error text appended to
// `errorText`. A machine busy with other work can keep the probe from
// finishing in time; that says nothing about the file. It is run once
// more, judged by its own progress, and a second time-out is no verdict,
// unless the probe used up its processor time: then the file kept it busy,
// and that is the file's verdict. `timedOut` tells a probe given up on time
// either way.
ToolResult<MediaInfo> ProbeWithTool(const std::string& probe,
                                    const std::vector<std::string>& arguments,
                                    const std::string& file, bool extendedLogging,
                                    std::string& errorText, bool& timedOut) {
    ToolErrorText errorLines(errorText);
    ToolResult<MediaInfo> result;
    try {
        if (probe.empty())
            throw FFNotFoundException("Cannot find FFprobe");
        std::vector<std::uint8_t> report;
        report.reserve(16 * 1024);
        std::optional<ChildProcess> child;
        try {
            child.emplace(
                RunProbe(probe, arguments, file, extendedLogging, false, errorLines, report));
        } catch (const TimeoutException& e) {
            errorLines.AppendLine(
                "\r\n", std::string(e.what()) + " (retrying under limits on its own progress)");
            child.emplace(
                RunProbe(probe, arguments, file, extendedLogging, true, errorLines, report));
        }
        errorLines.Finish("\r\n");
        if (child->ExitCode() != 0)
            throw FFInvalidExitCodeException("FFprobe exited with: " +
                                             std::to_string(child->ExitCode()));
        result.Value = FFProbeJsonReader::Read(report);
    } catch (const std::exception& e) {
        // The child, if any, was killed and reaped when it went out of scope.
        errorLines.Finish("\r\n");
        errorText.append(kLineEnd).append(e.what());
        result.Value.reset();
        result.Outcome = ToolOutcome::OfError(e);
        timedOut = dynamic_cast<const TimeoutException*>(&e) != nullptr;
    }
    return result;
}

}  // namespace

// ---- FFProbeEngine ------------------------------------------------------------

std::string FFProbeEngine::FFprobePath() {
    return FFToolsUtils::CachedPath(FFToolsUtils::FFTool::FFprobe);
}

ToolResult<std::optional<std::string>> FFProbeEngine::PlaylistRefusal(const std::string& file) {
    using Answer = ToolResult<std::optional<std::string>>;
    if (NativeMediaProbe::IsEnabled())
        return Answer{NativeMediaProbe::TryGetRefusal(file), ToolOutcome::Done()};
    const std::string probe = FFprobePath();
    if (probe.empty())
        return Answer{std::optional<std::string>(), ToolOutcome::Done()};
    Answer answer = ToolPlaylistRefusal(probe, file);
    if (answer && *answer)
        answer.Value->emplace(FormatWhitelistUtils::Refusal(file, **answer));
    return answer;
}

ToolResult<MediaInfo> FFProbeEngine::GetMediaInfo(const std::string& file, bool extendedLogging) {
    if (auto native = NativeProbe(file, extendedLogging))
        return std::move(*native);
    std::string errorText;
    const std::string probe = FFprobePath();
    const std::vector<std::string> arguments = {
        "-hide_banner",  "-loglevel",     extendedLogging ? "error" : "quiet",
        "-print_format", "json",          "-sexagesimal",
        "-show_format",  "-show_streams", FFToolsUtils::ToolFileArgument(file)};
    bool timedOut = false;
    ToolResult<MediaInfo> result =
        ProbeWithTool(probe, arguments, file, extendedLogging, errorText, timedOut);
    if (result && errorText.empty())
        return result;
    // A playlist gets the libraries' verdict and line. (With the libraries
    // in use, they have refused a playlist before ffprobe ran.)
    if (!result && !timedOut && !probe.empty() && !NativeMediaProbe::IsEnabled()) {
        const auto format = ToolPlaylistRefusal(probe, file);
        result.Outcome.Absorb(format.Outcome);
        if (format && *format) {
            std::string refusal = FormatWhitelistUtils::Refusal(file, **format);
            detail::MediaLogWarn("Failed to retrieve media info from: " + file +
                                 std::string(kLineEnd) + refusal);
            return {std::nullopt, ToolOutcome::FileFault(std::move(refusal))};
        }
    }
    std::string warning = result ? "Problems while retrieving" : "Failed to retrieve";
    warning += " media info from: " + file;
    if (extendedLogging)
        warning += ":" + std::string(kLineEnd) + probe + " " + JoinArguments(arguments);
    warning += errorText;
    detail::MediaLogWarn(warning);
    return result;
}

std::optional<DateTime> FFProbeEngine::GetCreationTime(const std::string& file) {
    if (NativeMediaProbe::IsEnabled()) {
        std::string refusal;
        if (auto answer = NativeMediaProbe::TryGetCreationTime(file, &refusal))
            return *answer;
        if (!refusal.empty()) {
            detail::MediaLogWarn("Failed reading creation_time from '" + file + "': " + refusal);
            return std::nullopt;
        }
    }
    try {
        const std::string probe = FFprobePath();
        if (probe.empty())
            throw FFNotFoundException("Cannot find FFprobe");
        ChildProcess child = FFToolsUtils::StartToolOnMedia(
            probe,
            {"-hide_banner", "-loglevel", "quiet", "-show_entries", "format_tags=creation_time",
             "-of", "default=noprint_wrappers=1:nokey=1", FFToolsUtils::ToolFileArgument(file)},
            false, false);
        std::vector<std::uint8_t> output;
        FFToolsUtils::ReadStdoutWhileProgressing(child, output, FFToolsUtils::ProbeLimits(),
                                                 "FFprobe", file);
        if (child.ExitCode() != 0)
            return std::nullopt;
        const std::string text(output.begin(), output.end());
        // A blank answer (no tag) reads as none.
        return FFProbeJsonReader::ParseCreationTime(text);
    } catch (const OperationCanceled&) {
        // Stopped: no answer, rather than "none" stored for the picture.
        throw;
    } catch (const std::exception& e) {
        detail::MediaLogWarn("Failed reading creation_time from '" + file + "': " + e.what());
        return std::nullopt;
    }
}

}  // namespace qen
