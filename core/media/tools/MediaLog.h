#pragma once
// Where the media subsystem's log lines go: the program's log (Logger)
// unless a sink is set; tests set one to capture them.

#include <functional>
#include <string_view>

namespace qen::detail {

enum class MediaLogLevel { Info = 0, Warning = 1, Error = 2 };

using MediaLogSink = std::function<void(MediaLogLevel level, std::string_view message)>;

// Replaces the sink and returns the previous one. Thread-safe.
MediaLogSink SetMediaLogSink(MediaLogSink sink);

void MediaLogInfo(std::string_view message);
void MediaLogWarn(std::string_view message);

}  // namespace qen::detail
