/*
 * Extracts an audio fingerprint from a media file by decoding it to mono 16-bit samples at 11025
 * Hz and feeding them to a ChromaContext. The in-process FFmpeg libraries are tried first. If they
 * are not used or not loadable, or if they throw for a reason other than cancellation, the
 * external ffmpeg tool is run instead and its raw output is read from a pipe. Both paths return
 * nullopt on cancellation, on failure or on too little audio. The native path returns an empty
 * fingerprint for a file that has no audio stream.
 */
#include "core/media/ChromaprintEngine.h"
#include "core/media/FfmpegEngine.h"

#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <span>
#include <string_view>

#include "core/common/Errors.h"
#include "core/media/AudioStreamDecoder.h"
#include "core/media/ChromaContext.h"
#include "core/media/FFToolsUtils.h"
#include "core/media/FFmpegApi.h"
#include "core/media/FFmpegHelper.h"
#include "core/media/MediaLog.h"
#include "core/platform/ChildProcess.h"

namespace qen {

namespace {

// The tool receives the same rate through "-ar", so both paths feed the context identical sample
// streams.
constexpr int kOutputSampleRate = 11025;
// The decoder uses this as an inactivity limit, and extends it with every packet read, so a long
// file is not cut off.
constexpr int kNativeTimeoutMs = 120000;
// Fewer samples than one frame cannot make even the first frame.
constexpr std::int64_t kMinimumSamples = 4096;
// 32768 bytes is 16384 samples per read.
constexpr std::size_t kReadBlockBytes = 32768;
// FFmpeg's log levels: AV_LOG_ERROR and AV_LOG_FATAL.
constexpr int kLogLevelErrors = 16;
// Without extended logging, only fatal messages from FFmpeg get through.
constexpr int kLogLevelFatal = 8;

std::string FileName(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

long ElapsedMs(std::chrono::steady_clock::time_point start) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now() - start)
                                 .count());
}

// The message of an error; an error that only wraps one other error stands
// for that one.
std::string MessageOf(const std::exception& error) {
    // rethrow_if_nested throws only when the error carries a nested exception. Otherwise it
    // returns and the outer message is used, as it is when the nested one is not a std::exception.
    try {
        std::rethrow_if_nested(error);
    } catch (const std::exception& inner) {
        return inner.what();
    } catch (...) {
    }
    return error.what();
}

// FFmpeg's log level is process-wide; the extraction lowers it and puts the
// previous value back whatever happens.
class LogLevelScope {
public:
    // The previous level is read before the new one is set, so the destructor restores it even if
    // extraction throws.
    LogLevelScope(const FFmpegApi& ff, int level) : ff_(ff), previous_(ff.av_log_get_level()) {
        ff_.av_log_set_level(level);
    }
    ~LogLevelScope() { ff_.av_log_set_level(previous_); }
    LogLevelScope(const LogLevelScope&) = delete;
    LogLevelScope& operator=(const LogLevelScope&) = delete;

private:
    const FFmpegApi& ff_;
    int previous_;
};

}  // namespace

std::optional<AudioFingerprint> ChromaprintEngine::ExtractFingerprint(
    const std::string& file, bool extendedLogging, std::stop_token token,
    const ProgressCallback& progress) {
    // Without loaded libraries there is no native path to try.
    if (FfmpegEngine::UseNativeBinding() && FFmpegHelper::CanLoadNativeLibraries()) {
        // Only an exception falls back to the tool. A native nullopt, such as for too little
        // audio, is final.
        try {
            return ExtractFingerprintNative(file, extendedLogging, token, progress);
        } catch (const std::exception& error) {
            // A cancelled extraction is over: the tool would only be started
            // to be killed again.
            if (token.stop_requested())
                return std::nullopt;
            detail::MediaLogWarn("[ChromaprintEngine] Native binding failed on '" + FileName(file) +
                                 "', " +
                                 "falling back to process mode. Exception: " + MessageOf(error));
        }
    }
    // Reached when the native path is switched off, its libraries cannot load, or it failed
    // without being cancelled.
    return ExtractFingerprintProcess(file, extendedLogging, token);
}

std::optional<AudioFingerprint> ChromaprintEngine::ExtractFingerprintNative(
    const std::string& file, bool extendedLogging, std::stop_token token,
    const ProgressCallback& progress) {
    const auto start = std::chrono::steady_clock::now();
    const FFmpegApi& ff = FFmpegBinding::Get();
    LogLevelScope logLevel(ff, extendedLogging ? kLogLevelErrors : kLogLevelFatal);

    // The context lives outside the try, so the decoder and its FFmpeg objects are freed at the
    // end of the try before Finish runs.
    ChromaContext context;
    std::int64_t delivered = 0;
    try {
        AudioStreamDecoder decoder(file, kOutputSampleRate, token, kNativeTimeoutMs);
        // An empty fingerprint, unlike nullopt, tells the caller that the file simply has no
        // audio.
        if (!decoder.HasAudio())
            return AudioFingerprint{};
        context.Start();
        delivered = decoder.DecodeAll(
            [&context](std::span<const std::int16_t> samples) { context.Feed(samples); }, token,
            progress);
    } catch (const std::exception&) {
        // The interrupt callback aborts FFmpeg's blocked call on cancellation;
        // that is not a failure of the file.
        if (token.stop_requested())
            return std::nullopt;
        throw;
    }
    // 4000 delivered samples, for example, give nullopt: they are fewer than the 4096 needed to
    // build even one frame.
    if (token.stop_requested() || delivered < kMinimumSamples)
        return std::nullopt;

    context.Finish();
    AudioFingerprint values = context.Fingerprint();
    if (extendedLogging) {
        detail::MediaLogInfo("[ChromaprintEngine] " + FileName(file) + ": " +
                             "native, total=" + std::to_string(ElapsedMs(start)) + "ms, " +
                             "samples=" + std::to_string(delivered) +
                             ", blocks=" + std::to_string(values.size()) + ", " +
                             "thread=" + std::to_string(static_cast<long>(::gettid())));
    }
    return values;
}

std::optional<AudioFingerprint> ChromaprintEngine::ExtractFingerprintProcess(
    const std::string& file, bool extendedLogging, std::stop_token token) {
    // The kept path of the ffmpeg tool, not a search of PATH per file.
    const std::string executable = FfmpegEngine::FFmpegPath();
    // An empty path means the tool could not be found; the file fails without starting a process.
    if (executable.empty()) {
        detail::MediaLogWarn("[ChromaprintEngine] Failed on '" + file +
                             "': " + "Cannot find FFmpeg");
        return std::nullopt;
    }
    return detail::ExtractFingerprintWithTool({executable}, file, extendedLogging,
                                              std::move(token));
}

// Any error from the kill is swallowed, so this can run inside catch blocks and cancellation
// paths.
void ChromaprintEngine::KillProcess(ChildProcess& process) noexcept {
    try {
        if (!process.HasExited())
            process.Kill();
    } catch (...) {
    }
}

namespace detail {

std::optional<AudioFingerprint> ExtractFingerprintWithTool(const FingerprintToolRun& tool,
                                                           const std::string& file,
                                                           bool extendedLogging,
                                                           std::stop_token token) {
    const auto start = std::chrono::steady_clock::now();
    // Declared before the process: its standard-error handler writes here
    // until the process is gone.
    std::string errorText;
    // Held in an optional so the catch blocks kill the tool only if it was actually started.
    std::optional<ChildProcess> process;
    try {
        // "-vn" drops video, "-ac 1" and "-ar" give mono at the shared rate, and "-f s16le pipe:1"
        // writes raw little-endian samples to standard output. "-nostdin" stops the tool from
        // reading input. Standard error is captured only with extended logging.
        process.emplace(FFToolsUtils::StartTool(
            tool.Executable,
            {"-hide_banner", "-loglevel", extendedLogging ? "error" : "quiet", "-nostdin", "-i",
             FFToolsUtils::ToolFileArgument(file), "-vn", "-ac", "1", "-ar",
             std::to_string(kOutputSampleRate), "-f", "s16le", "pipe:1"},
            /*redirectStderr=*/extendedLogging, /*idlePriority=*/true));
        if (extendedLogging) {
            // Each non-empty line is prefixed with CRLF, so the collected text starts on a new
            // line after the file name in the log.
            process->SetStderrLineHandler([&errorText](std::string_view line) {
                if (!line.empty()) {
                    errorText += "\r\n";
                    errorText += line;
                }
            });
        }

        ChromaContext context;
        context.Start();
        // One spare sample in front holds the odd byte of the previous read,
        // so a sample split between two reads is joined in place.
        std::array<std::int16_t, kReadBlockBytes / 2 + 1> samples{};
        auto* bytes = reinterpret_cast<std::byte*>(samples.data());
        std::size_t carried = 0;  // 0 or 1 byte at bytes[0]
        std::uint64_t totalBytes = 0;

        for (;;) {
            if (token.stop_requested()) {
                ChromaprintEngine::KillProcess(*process);
                return std::nullopt;
            }
            // Reading at bytes + carried places a leftover byte in front of the new data. With
            // carried set to 1, the read ends at byte 32768, which still fits inside the
            // 16385-sample array.
            const std::optional<std::size_t> read = process->ReadStdout(
                std::span<std::byte>(bytes + carried, kReadBlockBytes), tool.ReadTimeout, token);
            // No answer within ReadTimeout means the tool stalled. It is killed and the file is
            // given up.
            if (!read) {
                ChromaprintEngine::KillProcess(*process);
                MediaLogWarn("[ChromaprintEngine] " + FileName(file) + ": " +
                             "FFmpeg stopped producing audio for " +
                             std::to_string(tool.ReadTimeout.count() / 1000) +
                             "s, giving up on this file.");
                return std::nullopt;
            }
            // A read of zero bytes is the end of the tool's output.
            if (*read == 0)
                break;
            totalBytes += *read;
            // For example, carried 0 and a read of 7 give available 7, count 3 and carried 1, so
            // bytes[6] moves to bytes[0]. A next read of 5 then gives available 6, count 3 and
            // carried 0.
            const std::size_t available = carried + *read;
            const std::size_t count = available / 2;
            // The stream is little-endian, so on big-endian hosts each complete sample is swapped
            // in place before it is fed.
            if constexpr (std::endian::native == std::endian::big) {
                for (std::size_t i = 0; i < count; ++i)
                    samples[i] = static_cast<std::int16_t>(
                        __builtin_bswap16(static_cast<std::uint16_t>(samples[i])));
            }
            context.Feed(std::span<const std::int16_t>(samples.data(), count));
            carried = available % 2;
            if (carried != 0)
                bytes[0] = bytes[available - 1];
        }

        // The tool is waited for only after its output has ended, and for no longer than
        // ExitTimeout.
        process->WaitForExit(tool.ExitTimeout, token);
        if (extendedLogging && !errorText.empty()) {
            MediaLogInfo("[ChromaprintEngine] " + FileName(file) + ": " + errorText);
        }
        // This is the same 4096-sample minimum as the native path, measured in bytes: 8192.
        if (totalBytes < 2 * static_cast<std::uint64_t>(kMinimumSamples))
            return std::nullopt;
        context.Finish();
        AudioFingerprint values = context.Fingerprint();
        if (extendedLogging) {
            MediaLogInfo("[ChromaprintEngine] " + FileName(file) + ": " +
                         "process, total=" + std::to_string(ElapsedMs(start)) + "ms, " +
                         "pcm=" + std::to_string(totalBytes / 1024) +
                         "KB, blocks=" + std::to_string(values.size()));
        }
        return values;
    } catch (const OperationCanceledException&) {
        if (process)
            ChromaprintEngine::KillProcess(*process);
        return std::nullopt;
    } catch (const std::exception& error) {
        if (process)
            ChromaprintEngine::KillProcess(*process);
        MediaLogWarn("[ChromaprintEngine] Failed on '" + file + "': " + MessageOf(error));
        return std::nullopt;
    }
}

}  // namespace detail

}  // namespace qen
