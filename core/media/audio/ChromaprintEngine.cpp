#include "core/media/audio/ChromaprintEngine.h"
#include "core/media/grabs/FfmpegEngine.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "core/common/BoundedBlockingQueue.h"
#include "core/common/Errors.h"
#include "core/media/audio/ChromaContext.h"
#include "core/media/libraries/AudioStreamDecoder.h"
#include "core/media/libraries/FFmpegApi.h"
#include "core/media/libraries/FFmpegHelper.h"
#include "core/media/tools/FFToolsUtils.h"
#include "core/media/tools/FfmpegCliTimeouts.h"
#include "core/media/tools/MediaLog.h"
#include "core/media/tools/ToolOutputWait.h"
#include "core/platform/ChildProcess.h"

namespace qen {

namespace {

constexpr int kOutputSampleRate = 11025;
constexpr int kNativeTimeoutMs = 120000;
// Fewer samples than one frame cannot make even the first frame.
constexpr std::int64_t kMinimumSamples = 4096;
constexpr std::size_t kReadBlockBytes = 32768;
// FFmpeg's log levels: AV_LOG_ERROR and AV_LOG_FATAL.
constexpr int kLogLevelErrors = 16;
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
    LogLevelScope(const FFmpegApi& ff, int level) : Api(ff), PreviousLevel(ff.av_log_get_level()) {
        Api.av_log_set_level(level);
    }
    ~LogLevelScope() { Api.av_log_set_level(PreviousLevel); }
    LogLevelScope(const LogLevelScope&) = delete;
    LogLevelScope& operator=(const LogLevelScope&) = delete;

private:
    const FFmpegApi& Api;
    int PreviousLevel;
};

// Runs the calculation on a thread of its own while the caller decodes, so
// that an extraction costs about one decode instead of decode plus
// calculation. Samples are handed over in blocks of kBlockSamples through a
// short queue; emptied blocks come back for reuse, so a track allocates a
// handful of blocks, not one per decoded frame. The context belongs to the
// calculation thread until Finish has joined it.
class OverlappedFeed {
public:
    explicit OverlappedFeed(ChromaContext& context)
        : Context(context), Thread([this] { Calculate(); }) {}
    ~OverlappedFeed() { Stop(); }
    OverlappedFeed(const OverlappedFeed&) = delete;
    OverlappedFeed& operator=(const OverlappedFeed&) = delete;

    // On the decoding thread.
    void Feed(std::span<const std::int16_t> samples, const std::stop_token& token) {
        while (!samples.empty()) {
            if (Block.capacity() == 0)
                Block = TakeSpare();
            const std::size_t n = std::min(samples.size(), kBlockSamples - Block.size());
            Block.insert(Block.end(), samples.begin(),
                         samples.begin() + static_cast<std::ptrdiff_t>(n));
            samples = samples.subspan(n);
            if (Block.size() == kBlockSamples)
                Hand(token);
        }
    }

    // Hands over the last block and waits until every block is calculated;
    // rethrows a failure of the calculation.
    void Finish(const std::stop_token& token) {
        if (!Block.empty())
            Hand(token);
        Stop();
        if (Failure)
            std::rethrow_exception(Failure);
    }

private:
    static constexpr std::size_t kBlockSamples = 32'768;
    static constexpr std::size_t kQueuedBlocks = 4;

    std::vector<std::int16_t> TakeSpare() {
        std::vector<std::int16_t> block;
        if (auto spare = Spare.TryTake())
            block = std::move(*spare);
        block.clear();
        block.reserve(kBlockSamples);
        return block;
    }

    void Hand(const std::stop_token& token) {
        // Refused only on cancellation or after a failed calculation: the
        // samples no longer matter then.
        (void)Filled.Add(Block, token);
        Block = {};
    }

    void Calculate() {
        try {
            while (auto block = Filled.Take(std::stop_token{})) {
                Context.Feed(*block);
                Spare.Add(*block, std::stop_token{});
            }
        } catch (...) {
            Failure = std::current_exception();
            Filled.CompleteAdding();
        }
    }

    void Stop() {
        Filled.CompleteAdding();
        if (Thread.joinable())
            Thread.join();
    }

    ChromaContext& Context;
    std::vector<std::int16_t> Block;  // decoding thread only
    BoundedBlockingQueue<std::vector<std::int16_t>> Filled{kQueuedBlocks};
    // A new block is made only when no spare is left, so at most
    // kQueuedBlocks + 2 blocks exist (queued, calculating, filling): giving
    // one back never waits for room.
    BoundedBlockingQueue<std::vector<std::int16_t>> Spare{kQueuedBlocks + 2};
    std::exception_ptr Failure;  // written by the calculation thread before the join
    std::thread Thread;          // last: starts once the queues exist
};

}  // namespace

ToolResult<AudioFingerprint> ChromaprintEngine::ExtractFingerprint(
    const std::string& file, bool extendedLogging, std::stop_token token,
    const ProgressCallback& progress) {
    // Without loaded libraries there is no native path to try.
    if (FfmpegEngine::UseNativeBinding() && FFmpegHelper::CanLoadNativeLibraries()) {
        try {
            auto values = ExtractFingerprintNative(file, extendedLogging, token, progress);
            if (values)
                return {std::move(values), ToolOutcome::Done()};
            return {std::nullopt, token.stop_requested()
                                      ? ToolOutcome::Stopped()
                                      : ToolOutcome::FileFault("too few audio samples")};
        } catch (const std::exception& error) {
            // A cancelled extraction is over: the tool would only be started
            // to be killed again.
            if (token.stop_requested())
                return {std::nullopt, ToolOutcome::Stopped()};
            detail::MediaLogWarn("[ChromaprintEngine] Native binding failed on '" + FileName(file) +
                                 "', " +
                                 "falling back to process mode. Exception: " + MessageOf(error));
        }
    }
    return ExtractFingerprintProcess(file, extendedLogging, token);
}

std::optional<AudioFingerprint> ChromaprintEngine::ExtractFingerprintNative(
    const std::string& file, bool extendedLogging, std::stop_token token,
    const ProgressCallback& progress) {
    const auto start = std::chrono::steady_clock::now();
    const FFmpegApi& ff = FFmpegBinding::Get();
    LogLevelScope logLevel(ff, extendedLogging ? kLogLevelErrors : kLogLevelFatal);

    ChromaContext context;
    std::int64_t delivered = 0;
    try {
        AudioStreamDecoder decoder(file, kOutputSampleRate, token, kNativeTimeoutMs);
        if (!decoder.HasAudio())
            return AudioFingerprint{};
        context.Start();
        OverlappedFeed feed(context);
        delivered = decoder.DecodeAll(
            [&feed, &token](std::span<const std::int16_t> samples) { feed.Feed(samples, token); },
            token, progress);
        feed.Finish(token);
    } catch (const std::exception&) {
        // The interrupt callback aborts FFmpeg's blocked call on cancellation;
        // that is not a failure of the file.
        if (token.stop_requested())
            return std::nullopt;
        throw;
    }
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

ToolResult<AudioFingerprint> ChromaprintEngine::ExtractFingerprintProcess(const std::string& file,
                                                                          bool extendedLogging,
                                                                          std::stop_token token) {
    // The kept path of the ffmpeg tool, not a search of PATH per file.
    const std::string executable = FfmpegEngine::FFmpegPath();
    if (executable.empty()) {
        detail::MediaLogWarn("[ChromaprintEngine] Failed on '" + file +
                             "': " + "Cannot find FFmpeg");
        return {std::nullopt, ToolOutcome::FileFault("Cannot find FFmpeg")};
    }
    detail::FingerprintToolRun tool;
    tool.Executable = executable;
    tool.ReadTimeout = std::chrono::milliseconds(detail::CliTimeouts().FingerprintReadMs.load());
    return detail::ExtractFingerprintWithTool(tool, file, extendedLogging, std::move(token));
}

void ChromaprintEngine::KillProcess(ChildProcess& process) noexcept {
    try {
        if (!process.HasExited())
            process.Kill();
    } catch (...) {
    }
}

namespace detail {

namespace {

std::vector<std::string> FingerprintToolArguments(const std::string& file, bool extendedLogging) {
    return {"-hide_banner",
            "-loglevel",
            extendedLogging ? "error" : "quiet",
            "-nostdin",
            "-i",
            FFToolsUtils::ToolFileArgument(file),
            "-vn",
            "-ac",
            "1",
            "-ar",
            std::to_string(kOutputSampleRate),
            "-f",
            "s16le",
            "pipe:1"};
}

// The tool writes 16-bit samples in reads of any length. One spare sample in
// front holds the odd byte of the previous read, so a sample split between
// two reads is joined in place.
class PcmReadBuffer {
public:
    // Where the next read goes: after the carried byte, if any.
    std::span<std::byte> Room() { return {Bytes() + Carried, kReadBlockBytes}; }

    // Feeds the whole samples a read of `readBytes` completed and carries
    // its odd byte to the front.
    void FeedRead(ChromaContext& context, std::size_t readBytes) {
        const std::size_t available = Carried + readBytes;
        const std::size_t count = available / 2;
        if constexpr (std::endian::native == std::endian::big) {
            for (std::size_t i = 0; i < count; ++i)
                Samples[i] = static_cast<std::int16_t>(
                    __builtin_bswap16(static_cast<std::uint16_t>(Samples[i])));
        }
        context.Feed(std::span<const std::int16_t>(Samples.data(), count));
        Carried = available % 2;
        if (Carried != 0)
            Bytes()[0] = Bytes()[available - 1];
    }

private:
    std::byte* Bytes() { return reinterpret_cast<std::byte*>(Samples.data()); }

    std::array<std::int16_t, kReadBlockBytes / 2 + 1> Samples{};
    std::size_t Carried = 0;  // 0 or 1 byte at the front
};

// Kills a run that gave no output in time and says why it was given up.
// `timedOut` tells a run given up on time: time spent on the file is its
// verdict, not the machine's.
ToolOutcome GiveUpOnSilentTool(ChildProcess& process, const ToolOutputWait& wait,
                               const FingerprintToolRun& tool, const std::string& file,
                               bool byProgress, bool& timedOut) {
    ChromaprintEngine::KillProcess(process);
    const std::string reason = wait.Starved()
                                   ? std::string("FFmpeg got no processor time")
                                   : "FFmpeg stopped producing audio for " +
                                         std::to_string(tool.ReadTimeout.count() / 1000) + "s";
    MediaLogWarn("[ChromaprintEngine] " + FileName(file) + ": " + reason +
                 (byProgress ? " of its own time, giving up on this file."
                             : " at idle priority; retrying at normal priority."));
    timedOut = !wait.SpentProcessorTime();
    return timedOut ? ToolOutcome::NoVerdict(reason) : ToolOutcome::FileFault(reason);
}

// Feeds the tool's samples to the context up to the end of its output and
// answers the bytes read, or none with the outcome of a run that was
// stopped or given up on time (the tool is killed then).
ToolResult<std::uint64_t> FeedToolSamples(ChildProcess& process, ChromaContext& context,
                                          const FingerprintToolRun& tool, const std::string& file,
                                          const std::stop_token& token, bool byProgress,
                                          bool& timedOut) {
    PcmReadBuffer buffer;
    std::uint64_t totalBytes = 0;
    ToolOutputWait wait(process, tool.ReadTimeout, byProgress);
    for (;;) {
        if (token.stop_requested()) {
            ChromaprintEngine::KillProcess(process);
            return {std::nullopt, ToolOutcome::Stopped()};
        }
        const std::optional<std::size_t> read =
            process.ReadStdout(buffer.Room(), wait.ReadSlice(), token);
        if (!read) {
            if (wait.StillGoing())
                continue;
            return {std::nullopt,
                    GiveUpOnSilentTool(process, wait, tool, file, byProgress, timedOut)};
        }
        wait.OutputArrived();
        if (*read == 0)
            return {totalBytes, ToolOutcome::Done()};
        totalBytes += *read;
        buffer.FeedRead(context, *read);
    }
}

// The fingerprint of a run's samples, once the tool has ended.
ToolResult<AudioFingerprint> FingerprintOfSamples(ChromaContext& context, std::uint64_t totalBytes,
                                                  const std::string& file, bool extendedLogging,
                                                  std::chrono::steady_clock::time_point start) {
    if (totalBytes < 2 * static_cast<std::uint64_t>(kMinimumSamples))
        return {std::nullopt, ToolOutcome::FileFault("too few audio samples")};
    context.Finish();
    AudioFingerprint values = context.Fingerprint();
    if (extendedLogging) {
        MediaLogInfo("[ChromaprintEngine] " + FileName(file) + ": " +
                     "process, total=" + std::to_string(ElapsedMs(start)) + "ms, " +
                     "pcm=" + std::to_string(totalBytes / 1024) +
                     "KB, blocks=" + std::to_string(values.size()));
    }
    return {std::move(values), ToolOutcome::Done()};
}

// One run of the tool, at idle priority or (byProgress) at normal priority
// under ToolOutputWait's limits. `timedOut` tells a run given up on time.
ToolResult<AudioFingerprint> RunFingerprintTool(const FingerprintToolRun& tool,
                                                const std::string& file, bool extendedLogging,
                                                const std::stop_token& token, bool byProgress,
                                                bool& timedOut) {
    timedOut = false;
    const auto start = std::chrono::steady_clock::now();
    // Declared before the process: its standard-error handler writes here
    // until the process is gone.
    std::string errorText;
    std::optional<ChildProcess> process;
    try {
        process.emplace(FFToolsUtils::StartToolOnMedia(
            tool.Executable, FingerprintToolArguments(file, extendedLogging),
            /*redirectStderr=*/extendedLogging, /*idlePriority=*/!byProgress));
        if (extendedLogging) {
            process->SetStderrLineHandler([&errorText](std::string_view line) {
                if (!line.empty()) {
                    errorText += "\r\n";
                    errorText += line;
                }
            });
        }
        ChromaContext context;
        context.Start();
        auto pcmBytes = FeedToolSamples(*process, context, tool, file, token, byProgress, timedOut);
        if (!pcmBytes)
            return {std::nullopt, std::move(pcmBytes.Outcome)};
        process->WaitForExit(tool.ExitTimeout, token);
        if (extendedLogging && !errorText.empty()) {
            MediaLogInfo("[ChromaprintEngine] " + FileName(file) + ": " + errorText);
        }
        return FingerprintOfSamples(context, *pcmBytes, file, extendedLogging, start);
    } catch (const OperationCanceledException&) {
        if (process)
            ChromaprintEngine::KillProcess(*process);
        return {std::nullopt, ToolOutcome::Stopped()};
    } catch (const std::exception& error) {
        if (process)
            ChromaprintEngine::KillProcess(*process);
        MediaLogWarn("[ChromaprintEngine] Failed on '" + file + "': " + MessageOf(error));
        // A list of the tool's demuxers that ran out of time is no verdict.
        return {std::nullopt, ToolOutcome::OfError(error)};
    }
}

}  // namespace

ToolResult<AudioFingerprint> ExtractFingerprintWithTool(const FingerprintToolRun& tool,
                                                        const std::string& file,
                                                        bool extendedLogging,
                                                        std::stop_token token) {
    // An idle child gets no processor time while other programs keep every
    // core busy: a run out of time there is repeated once at normal
    // priority, and a time-out of that run too is the machine's state, not
    // the file's: no verdict, so that the file is left unflagged. While idle
    // runs starve (FFToolsUtils::IdleRunsStarve), the run at normal priority
    // is the only one.
    bool timedOut = false;
    if (!FFToolsUtils::IdleRunsStarve()) {
        auto fingerprint = RunFingerprintTool(tool, file, extendedLogging, token, false, timedOut);
        if (!timedOut)
            return fingerprint;
    }
    return RunFingerprintTool(tool, file, extendedLogging, token, true, timedOut);
}

}  // namespace detail

}  // namespace qen
