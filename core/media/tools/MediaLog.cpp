/*
 * Routes media log lines to a sink set at run time, or to the program's Logger when none is set.
 */
#include "core/media/tools/MediaLog.h"

#include "core/runtime/Logger.h"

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
    // The sink is copied under the lock and called outside it, so a sink that logs or swaps the
    // sink cannot deadlock, and a swap during the call leaves the running copy intact.
    MediaLogSink sink;
    {
        std::lock_guard lock(SinkMutex());
        sink = Sink();
    }
    if (sink) {
        sink(level, message);
        return;
    }
    auto& log = Logger::Instance();
    switch (level) {
        case MediaLogLevel::Warning:
            log.Warn(message);
            break;
        case MediaLogLevel::Error:
            log.Error(message);
            break;
        // Info and any other level go to the Info log.
        default:
            log.Info(message);
            break;
    }
}

}  // namespace

MediaLogSink SetMediaLogSink(MediaLogSink sink) {
    std::lock_guard lock(SinkMutex());
    return std::exchange(Sink(), std::move(sink));
}

void MediaLogInfo(std::string_view message) {
    Write(MediaLogLevel::Info, message);
}
void MediaLogWarn(std::string_view message) {
    Write(MediaLogLevel::Warning, message);
}

}  // namespace qen::detail
