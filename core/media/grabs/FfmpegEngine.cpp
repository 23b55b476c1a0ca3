/*
 * Holds the engine's three process-wide settings in one lazily made static behind a single mutex;
 * every getter returns a copy taken under the lock, so later changes never touch what a caller
 * already holds. The thumbnail grab tries the in-process library path first and runs the ffmpeg
 * tool only when that yields nothing.
 */
#include "core/media/grabs/FfmpegEngine.h"

#include <mutex>

#include "core/media/tools/FFToolsUtils.h"

namespace qen {
namespace {

struct ProcessWideMembers {
    std::mutex Lock;  // guards every member below
    std::string HardwareAccelerationMode = "none";
    std::string CustomFFArguments;
    std::string FFmpegPath;  // set explicitly; empty: searched
};

ProcessWideMembers& Members() {
    // A function-local static is built once on first use, thread-safely, so the lock exists before
    // any member is touched.
    static ProcessWideMembers members;
    return members;
}

}  // namespace

std::string FfmpegEngine::HardwareAccelerationMode() {
    std::lock_guard lock(Members().Lock);
    return Members().HardwareAccelerationMode;
}

void FfmpegEngine::SetHardwareAccelerationMode(std::string modeName) {
    std::lock_guard lock(Members().Lock);
    Members().HardwareAccelerationMode = std::move(modeName);
}

std::string FfmpegEngine::CustomFFArguments() {
    std::lock_guard lock(Members().Lock);
    return Members().CustomFFArguments;
}

void FfmpegEngine::SetCustomFFArguments(std::string arguments) {
    std::lock_guard lock(Members().Lock);
    Members().CustomFFArguments = std::move(arguments);
}

std::string FfmpegEngine::FFmpegPath() {
    {
        std::lock_guard lock(Members().Lock);
        // A set path counts only while it still names an existing file.
        if (detail::IsExistingFile(Members().FFmpegPath))
            return Members().FFmpegPath;
    }
    // Reached after the lock is released, so the search never runs while the settings are locked.
    return FFToolsUtils::CachedPath(FFToolsUtils::FFTool::FFmpeg);
}

void FfmpegEngine::SetFFmpegPath(std::string path) {
    std::lock_guard lock(Members().Lock);
    Members().FFmpegPath = std::move(path);
}

ToolResult<std::vector<std::uint8_t>> FfmpegEngine::GetThumbnail(const FfmpegSettings& request,
                                                                 bool extendedLogging) {
    // A frame from the library path is reported as Done; an empty result falls through to the
    // process grab.
    if (auto frame = TryGetThumbnailNative(request, extendedLogging))
        return {std::move(frame), ToolOutcome::Done()};
    return GetThumbnailCli(request, extendedLogging);
}

}  // namespace qen
