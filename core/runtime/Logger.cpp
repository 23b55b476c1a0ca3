/*
 * Writes timestamped log lines to one file. Its path is resolved on the first write, not at
 * construction. Info, Warn, Error and BeginSession stamp an entry with the current time. Add
 * formats the entry outside the lock and appends it under Lock. Session titles come from a
 * replaceable global source guarded by gTitleLock, with English fallbacks when none is set.
 */
#include "core/runtime/Logger.h"

#include "core/platform/FileSystem.h"
#include "core/platform/NewLine.h"
#include "core/runtime/CoreUtils.h"

namespace qen {
namespace {

std::mutex gTitleLock;
Logger::TitleSource gTitleSource;  // guarded by gTitleLock

// "HH:mm:ss" of the time of day.
std::string FormatTime(DateTime time) {
    // Whole seconds since midnight. Example: 3725 gives the parts 1, 2 and 5, so "01:02:05". Each
    // part is below 100, so two digits always suffice.
    const auto seconds = static_cast<int>(time.TimeOfDay().Ticks / TimeSpan::kTicksPerSecond);
    std::string text;
    for (int part : {seconds / 3600, seconds / 60 % 60, seconds % 60}) {
        if (!text.empty())
            text += ':';
        text += static_cast<char>('0' + part / 10);
        text += static_cast<char>('0' + part % 10);
    }
    return text;
}

}  // namespace

Logger& Logger::Instance() {
    // The lambda runs only on the first write, when Add finds no path yet.
    static Logger instance([] { return detail::ProcessStateChoice().LogFilePath(); });
    return instance;
}

Logger::Logger(std::function<std::string()> resolveFilePath)
    : ResolveFilePath(std::move(resolveFilePath)) {}

void Logger::Info(std::string_view message) {
    Add({std::string(message), LogLevel::Info, false, DateTime::Now()});
}

void Logger::Warn(std::string_view message) {
    Add({std::string(message), LogLevel::Warning, false, DateTime::Now()});
}

void Logger::Error(std::string_view message) {
    Add({std::string(message), LogLevel::Error, false, DateTime::Now()});
}

void Logger::BeginSession(std::string_view title) {
    Add({std::string(title), LogLevel::Info, true, DateTime::Now()});
}

void Logger::Add(const LogEntry& entry) {
    // The line is built before locking, so Lock is held only for the path resolution and the
    // write.
    std::string line = FormatFileLine(entry);
    line += kNewLine;
    std::lock_guard lock(Lock);
    try {
        // Once a path is set it is never resolved again. A resolver that throws leaves it unset.
        if (!FilePath)
            FilePath = ResolveFilePath();
    } catch (...) {
        return;  // the entry is lost; the next one tries again
    }
    // One write per line; a link planted at the path is not followed.
    FileSystem::AppendNoFollow(*FilePath, line);
}

std::string Logger::FormatFileLine(const LogEntry& entry) {
    const std::string time = FormatTime(entry.Time);
    if (entry.IsSessionHeader) {
        const std::string dashes(60, '-');
        // A header begins with a line break and is framed by 60 dashes on each side, so sessions
        // stand apart in the file.
        return "\r\n" + dashes + " " + entry.Message + " \u00B7 " + time + " " + dashes;
    }
    switch (entry.Level) {
        case LogLevel::Warning:
            return time + " => [WARNING] " + entry.Message;
        case LogLevel::Error:
            return time + " => [ERROR] " + entry.Message;
        default:
            return time + " => " + entry.Message;
    }
}

std::string Logger::SessionTitle(std::string_view key) {
    TitleSource source;
    {
        std::lock_guard lock(gTitleLock);
        // The source is copied under the lock and called outside it. A source that logs or
        // replaces the source therefore cannot deadlock on gTitleLock.
        source = gTitleSource;
    }
    if (source)
        return source(key);
    // These fallbacks cover only the two session keys. Any other key comes back as itself.
    if (key == "Log.SessionScan")
        return "Scan";
    if (key == "Log.SessionCompare")
        return "Compare";
    return std::string(key);
}

void Logger::SetSessionTitleSource(TitleSource source) {
    std::lock_guard lock(gTitleLock);
    gTitleSource = std::move(source);
}

}  // namespace qen
