#pragma once
// The failure account of the in-process FFmpeg path over one scan.
//
// Every library-path failure of a video is recorded here. Five failures in a
// row give the library path up for the rest of the scan (every later file
// goes to the ffmpeg tool); a complete library pass in between starts the
// row again. The log stays readable when a whole collection fails: full
// reports for the first 20 failures, short lines up to 200, then one summary
// per 100.
//
// All workers of a scan share one account. Its counters are atomics used
// with relaxed order: they count, they guard no other data, and the exact
// moment of the switch under concurrent failures does not matter (a few more
// files may still try the library path).

#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

namespace qen {

enum class NativeFailureLogMode { None, Full, Short, Summary };

class NativeFailureAccount {
public:
    static constexpr std::int32_t kConsecutiveFailuresToDisable = 5;
    static constexpr std::int32_t kFullReports = 20;
    static constexpr std::int32_t kShortReports = 200;
    static constexpr std::int32_t kSummaryEvery = 100;

    // Starts the account of a new scan.
    void Reset();

    bool IsDisabled() const { return NativeDisabledForScan.load(std::memory_order_relaxed); }
    // A complete library pass over a file.
    void RecordSuccess() { ConsecutiveNativeFailures.store(0, std::memory_order_relaxed); }

    // Counts one failure and returns the warning to log, if any. `detail`
    // is appended to the per-file and the switch lines (the captured FFmpeg
    // log and the hint).
    std::optional<std::string> RecordFailure(const std::string& path, const std::exception& error,
                                             const std::string& detail);

    // True only for the first caller in a scan (the Vulkan warning is
    // written once).
    bool TakeVulkanWarning() {
        return !VulkanWarningLogged.exchange(true, std::memory_order_relaxed);
    }

    static NativeFailureLogMode GetNativeFailureLogMode(std::int32_t failureCount);

    std::atomic<std::int32_t> ConsecutiveNativeFailures{0};
    std::atomic<std::int32_t> NativeFailureCount{0};
    std::atomic<bool> NativeDisabledForScan{false};
    std::atomic<bool> VulkanWarningLogged{false};
};

// The unqualified class name of an error ("FFInvalidExitCodeException").
std::string ErrorTypeName(const std::exception& error);
// The error as a log shows it in full: its type name, ": ", its message.
std::string FullErrorText(const std::exception& error);

}  // namespace qen
