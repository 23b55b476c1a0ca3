#pragma once
// One process-wide FFmpeg log callback that keeps, per thread, the last eight
// lines of warning severity or worse, so that a failed native operation can
// quote what FFmpeg said on the thread that ran it. Lines FFmpeg logs on its
// own worker threads (a decoder's frame threads) land in those threads' rings.
//
// FFmpeg hands every line to a custom callback whatever av_log_set_level
// says, so the callback filters by level itself.

#include <cstdarg>
#include <string>
#include <string_view>

namespace qen {

struct FFmpegApi;

class FfmpegLogCapture {
public:
    static constexpr int kLinesPerThread = 8;
    static constexpr int kMaxLevel = 24;  // AV_LOG_WARNING

    // Installs the callback once per process (through the loaded binding;
    // nothing happens while the binding is unusable).
    static void EnsureInstalled();

    // Installs into a table just loaded; the binding calls this itself.
    static void InstallWith(const FFmpegApi& api);

    // Empties the calling thread's ring.
    static void Clear();

    // The calling thread's lines, oldest first, joined by " | "; "" when none.
    static std::string GetRecent();

    // Keeps one line for the calling thread (levels above 24 and blank texts
    // are ignored; surrounding white space is trimmed).
    static void Record(int level, std::string_view text);

    // The function handed to av_log_set_callback.
    static void LogCallback(void* context, int level, const char* format, va_list arguments);
};

}  // namespace qen
