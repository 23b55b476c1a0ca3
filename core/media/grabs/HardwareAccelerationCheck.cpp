#include "core/media/grabs/HardwareAccelerationCheck.h"

#include <chrono>
#include <exception>
#include <vector>

#include "core/common/Errors.h"
#include "core/media/grabs/FfmpegEngine.h"
#include "core/media/libraries/FFmpegApi.h"
#include "core/media/libraries/FFmpegHeaders.h"
#include "core/media/libraries/FFmpegHelper.h"
#include "core/media/libraries/FFmpegOwners.h"
#include "core/media/tools/FFToolsUtils.h"

namespace qen {
namespace {

// The check decodes nothing; these only bound a tool that hangs.
constexpr FFToolsUtils::ProgressLimits kCheckLimits{
    std::chrono::seconds(15), std::chrono::seconds(15), std::chrono::seconds(60)};

// At most this many of the tool's error lines go into the reason.
constexpr std::size_t kReasonLines = 4;

bool NamesNoDevice(std::string_view mode) {
    return mode.empty() || mode == "none" || mode == "auto";
}

std::optional<std::string> FindLibraryProblem(std::string_view mode) {
    const std::int32_t device = FfmpegEngine::HardwareDeviceForMode(mode);
    // Modes the libraries decode in software anyway (vulkan) need no device.
    if (device == AV_HWDEVICE_TYPE_NONE)
        return std::nullopt;
    const FFmpegApi* ff = FFmpegBinding::TryGet();
    // Without the libraries the library path is not used at all.
    if (!ff)
        return std::nullopt;
    OwnedAvBuffer context;
    const int result = ff->av_hwdevice_ctx_create(
        OutParam(context), static_cast<AVHWDeviceType>(device), nullptr, nullptr, 0);
    if (result >= 0)
        return std::nullopt;
    return "FFmpeg's libraries cannot open the device: " + FFmpegHelper::Av_strerror(result);
}

}  // namespace

std::optional<std::string> HardwareAccelerationCheck::FindToolProblem(
    std::string_view mode, const std::string& ffmpegPath) {
    // One frame of a generated picture, decoded nowhere: ffmpeg opens the
    // device while it reads its options and fails at once when it cannot.
    const std::vector<std::string> arguments = {
        "-hide_banner",    "-loglevel", "error", "-nostdin", "-init_hw_device",
        std::string(mode), "-f",        "lavfi", "-i",       "nullsrc=s=16x16:d=0.04",
        "-frames:v",       "1",         "-f",    "null",     "-"};
    std::vector<std::string> lines;
    try {
        ChildProcess child = FFToolsUtils::StartTool(ffmpegPath, arguments, true, false);
        child.SetStderrLineHandler([&lines](std::string_view line) {
            if (!line.empty() && lines.size() < kReasonLines)
                lines.emplace_back(line);
        });
        std::vector<std::uint8_t> output;
        FFToolsUtils::ReadStdoutWhileProgressing(child, output, kCheckLimits, "FFmpeg",
                                                 "-init_hw_device");
        if (child.ExitCode() == 0)
            return std::nullopt;
    } catch (const TimeoutException&) {
        return std::string("ffmpeg did not finish opening the device");
    } catch (const std::exception& error) {
        return std::string("ffmpeg could not be run to open the device: ") + error.what();
    }
    std::string reason = "ffmpeg cannot open the device";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        reason += i == 0 ? ": " : "; ";
        reason += lines[i];
    }
    return reason;
}

std::optional<std::string> HardwareAccelerationCheck::FindProblem(std::string_view mode,
                                                                  const std::string& ffmpegPath,
                                                                  bool libraryPathInUse) {
    if (NamesNoDevice(mode))
        return std::nullopt;
    if (libraryPathInUse) {
        if (auto problem = FindLibraryProblem(mode))
            return problem;
    }
    if (!ffmpegPath.empty())
        return FindToolProblem(mode, ffmpegPath);
    return std::nullopt;
}

}  // namespace qen
