/*
 * Keeps FFmpeg's log lines of warning severity or worse in a ring of eight per thread. The
 * callback is installed once under a mutex and formats each line with FFmpeg's own formatter.
 * Record then trims the line and writes it over the oldest slot. GetRecent reads the calling
 * thread's ring oldest first, and Clear resets only its counters. Any exception inside the
 * callback is swallowed, because it runs inside C code.
 */
#include "core/media/libraries/FfmpegLogCapture.h"

#include <array>
#include <atomic>
#include <mutex>

#include "core/media/libraries/FFmpegApi.h"

namespace qen {

namespace {

struct Ring {
    std::array<std::string, FfmpegLogCapture::kLinesPerThread> Slots;
    int Next = 0;   // slot written next, 0..7
    int Count = 0;  // lines held, 0..8
};

// The ring is thread_local, so each thread touches only its own ring and needs no lock.
thread_local Ring t_ring;

// Written once under InstallMutex before the callback is handed to FFmpeg,
// read by the callback on any thread.
std::atomic<decltype(&::av_log_format_line2)> g_formatLine{nullptr};
std::atomic<bool> g_installed{false};

std::mutex& InstallMutex() {
    static std::mutex m;
    return m;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && IsBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

}  // namespace

void FfmpegLogCapture::EnsureInstalled() {
    if (g_installed.load(std::memory_order_acquire))
        return;
    if (const FFmpegApi* api = FFmpegBinding::TryGet())
        InstallWith(*api);
}

void FfmpegLogCapture::InstallWith(const FFmpegApi& api) {
    if (g_installed.load(std::memory_order_acquire))
        return;
    std::lock_guard lock(InstallMutex());
    // This is checked again under the lock because two threads can both pass the first check; only
    // the first one installs.
    if (g_installed.load(std::memory_order_relaxed))
        return;
    // The formatter is stored before the callback is handed over; while it is still null, the
    // callback drops the line.
    g_formatLine.store(api.av_log_format_line2, std::memory_order_release);
    api.av_log_set_callback(&FfmpegLogCapture::LogCallback);
    g_installed.store(true, std::memory_order_release);
}

// Only the counters are reset and the old strings stay in their slots; GetRecent reads just Count
// slots, so those strings are never shown.
void FfmpegLogCapture::Clear() {
    t_ring.Next = 0;
    t_ring.Count = 0;
}

std::string FfmpegLogCapture::GetRecent() {
    const Ring& ring = t_ring;
    std::string joined;
    for (int i = 0; i < ring.Count; ++i) {
        // The oldest slot is Next minus Count, wrapped. With Next=3 and Count=8 it starts at 3 and
        // reads slots 3..7, then 0..2. With Next=2 and Count=2 it reads slots 0 and 1.
        int slot =
            ((ring.Next - ring.Count + kLinesPerThread) % kLinesPerThread + i) % kLinesPerThread;
        if (i > 0)
            joined += " | ";
        joined += ring.Slots[static_cast<std::size_t>(slot)];
    }
    return joined;
}

void FfmpegLogCapture::Record(int level, std::string_view text) {
    if (level > kMaxLevel)
        return;
    text = Trim(text);
    if (text.empty())
        return;
    Ring& ring = t_ring;
    ring.Slots[static_cast<std::size_t>(ring.Next)].assign(text);
    // Once Count reaches 8, each new line overwrites the oldest one.
    ring.Next = (ring.Next + 1) % kLinesPerThread;
    if (ring.Count < kLinesPerThread)
        ++ring.Count;
}

void FfmpegLogCapture::LogCallback(void* context, int level, const char* format,
                                   va_list arguments) {
    if (level > kMaxLevel)
        return;
    try {
        auto formatLine = g_formatLine.load(std::memory_order_acquire);
        if (formatLine == nullptr || format == nullptr)
            return;
        char line[1024] = {};
        int printPrefix = 0;
        formatLine(context, level, format, arguments, line, sizeof line, &printPrefix);
        // The last byte is forced to zero, so Record always gets a string that ends inside the
        // buffer.
        line[sizeof line - 1] = '\0';
        Record(level, line);
    } catch (...) {
        // Nothing may propagate back into FFmpeg's C code.
    }
}

}  // namespace qen
