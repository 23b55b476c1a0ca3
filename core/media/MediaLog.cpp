/*
 * Sends info, warning and error messages to the sink installed with SetMediaLogSink or, when none
 * is installed, to standard error. The sink is copied under a mutex and called after the lock is
 * released, so a sink that logs or swaps the sink itself does not deadlock.
 */
#include "core/media/MediaLog.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <utility>

namespace qen::detail {

namespace {

std::mutex& SinkMutex() {
    static std::mutex m;
    return m;
}

// Guarded by SinkMutex().
MediaLogSink& Sink() {
    static MediaLogSink sink;
    return sink;
}

void Write(MediaLogLevel level, std::string_view message) {
    MediaLogSink sink;
    {
        std::lock_guard lock(SinkMutex());
        // Copying keeps the sink alive for this call even if another thread replaces it meanwhile.
        sink = Sink();
    }
    if (sink) {
        sink(level, message);
        return;
    }
    // Info lines carry no tag.
    const char* tag = level == MediaLogLevel::Warning ? "[WARNING] "
                      : level == MediaLogLevel::Error ? "[ERROR] "
                                                      : "";
    std::string line = tag;
    line.append(message);
    line.push_back('\n');
    // The whole line, tag and newline included, goes out in one write call.
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

MediaLogSink SetMediaLogSink(MediaLogSink sink) {
    std::lock_guard lock(SinkMutex());
    // Returns the sink it replaced, so a caller can put it back.
    return std::exchange(Sink(), std::move(sink));
}

void MediaLogInfo(std::string_view message) { Write(MediaLogLevel::Info, message); }
void MediaLogWarn(std::string_view message) { Write(MediaLogLevel::Warning, message); }
void MediaLogError(std::string_view message) { Write(MediaLogLevel::Error, message); }

}  // namespace qen::detail
