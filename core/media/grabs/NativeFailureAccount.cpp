/*
 * Keeps the per-scan bookkeeping for the in-process FFmpeg path and turns each recorded failure
 * into at most one log message. RecordFailure bumps the consecutive-failure counter, sets the
 * shared disable flag once the threshold is crossed, and otherwise picks how verbose to be from
 * the running total through GetNativeFailureLogMode. ErrorTypeName and FullErrorText supply the
 * exception's demangled type name for those messages. Reset clears the total, the disable flag and
 * the Vulkan flag, so it must run before the account serves a new scan.
 */
#include "core/media/grabs/NativeFailureAccount.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace qen {

void NativeFailureAccount::Reset() {
    ConsecutiveNativeFailures.store(0, std::memory_order_relaxed);
    NativeFailureCount.store(0, std::memory_order_relaxed);
    NativeDisabledForScan.store(false, std::memory_order_relaxed);
    VulkanWarningLogged.store(false, std::memory_order_relaxed);
}

// With the limits 20, 200 and 100: n up to 20 is Full, 21 through 200 is Short, 300 or 400 gives a
// Summary, and 201 or 250 gives None.
NativeFailureLogMode NativeFailureAccount::GetNativeFailureLogMode(std::int32_t n) {
    if (n <= kFullReports)
        return NativeFailureLogMode::Full;
    if (n <= kShortReports)
        return NativeFailureLogMode::Short;
    if (n % kSummaryEvery == 0)
        return NativeFailureLogMode::Summary;
    return NativeFailureLogMode::None;
}

std::optional<std::string> NativeFailureAccount::RecordFailure(const std::string& path,
                                                               const std::exception& error,
                                                               const std::string& detail) {
    // Once the path is disabled, failures are neither counted nor logged, so both counters stay
    // where they were at the switch.
    if (IsDisabled())
        return std::nullopt;
    // fetch_add returns the value before the increment, so with the limit 5 the fifth failure in a
    // row (before == 4) is the one that crosses the threshold.
    const std::int32_t before = ConsecutiveNativeFailures.fetch_add(1, std::memory_order_relaxed);
    if (before >= kConsecutiveFailuresToDisable - 1) {
        // Several workers may cross the line at once; one of them reports it.
        if (NativeDisabledForScan.exchange(true, std::memory_order_relaxed))
            return std::nullopt;
        // The switching failure is not added to NativeFailureCount and produces no per-file line
        // of its own.
        return "Native FFmpeg binding failed on " + std::to_string(before + 1) +
               " consecutive files; using process mode for the rest of this scan. " +
               "Last error on '" + path + "': " + ErrorTypeName(error) + ": " + error.what() + "." +
               detail + " " +
               "If this persists, set hardware acceleration to 'none' or disable 'Use native "
               "FFmpeg binding'.";
    }
    // Counts every logged failure in the scan, independent of the consecutive row that
    // RecordSuccess resets, so n keeps growing across successes.
    const std::int32_t n = NativeFailureCount.fetch_add(1, std::memory_order_relaxed) + 1;
    switch (GetNativeFailureLogMode(n)) {
        case NativeFailureLogMode::Full:
            return "Failed using native FFmpeg binding on '" + path +
                   "', switching to process mode. Exception: " + FullErrorText(error) + detail;
        case NativeFailureLogMode::Short:
            return "Failed using native FFmpeg binding on '" + path +
                   "', switching to process mode (" + std::to_string(n) +
                   " native failures this scan; stack traces suppressed after the first " +
                   std::to_string(kFullReports) + "): " + error.what() + detail;
        case NativeFailureLogMode::Summary:
            return "Native FFmpeg binding has failed on " + std::to_string(n) +
                   " files this scan (per-file warnings suppressed after the first " +
                   std::to_string(kShortReports) + "). Last: '" + path + "': " + error.what();
        case NativeFailureLogMode::None:
            break;
    }
    return std::nullopt;
}

// Uses the C++ ABI demangler and falls back to the raw typeid name when status is non-zero or the
// result is null. The buffer comes from malloc, hence the std::free deleter.
std::string ErrorTypeName(const std::exception& error) {
    const char* mangled = typeid(error).name();
    int status = 0;
    std::unique_ptr<char, decltype(&std::free)> demangled(
        abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
    std::string name = status == 0 && demangled ? demangled.get() : mangled;
    // Drop namespaces, but not the "::" inside template arguments.
    std::size_t cut = 0;
    int depth = 0;
    // Tracks angle-bracket depth so that only a top-level "::" moves the cut. For example,
    // "qen::Wrap<std::string>" cuts at index 5 and leaves "Wrap<std::string>".
    for (std::size_t i = 0; i + 1 < name.size(); ++i) {
        if (name[i] == '<')
            ++depth;
        if (name[i] == '>')
            --depth;
        if (depth == 0 && name[i] == ':' && name[i + 1] == ':')
            cut = i + 2;
    }
    return name.substr(cut);
}

std::string FullErrorText(const std::exception& error) {
    return ErrorTypeName(error) + ": " + error.what();
}

}  // namespace qen
