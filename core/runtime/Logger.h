#pragma once
// The log: every diagnostic and user-facing line of every subsystem is
// appended to one text file, "log.txt" (see CoreUtils for its folder).
//
// The file is opened and closed for every line, so other programs can read
// it while the program runs; it is never truncated or rotated. A line that
// cannot be written is lost silently: logging never fails its caller.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/common/DateTime.h"

namespace qen {

enum class LogLevel : std::int32_t { Info = 0, Warning = 1, Error = 2 };

struct LogEntry {
    std::string Message;
    LogLevel Level = LogLevel::Info;
    bool IsSessionHeader = false;  // the banner that opens a session
    DateTime Time;                 // local time at which the entry was made
};

class Logger {
public:
    // Gives the text of a session title by its key ("Log.SessionScan",
    // "Log.SessionCompare") in the user's language.
    using TitleSource = std::function<std::string(std::string_view key)>;

    // The process-wide logger, writing where CoreUtils puts the log.
    static Logger& Instance();

    // A logger whose file path comes from resolveFilePath on the first
    // write that succeeds in resolving it (a throwing resolver loses that
    // entry only).
    explicit Logger(std::function<std::string()> resolveFilePath);

    void Info(std::string_view message);
    void Warn(std::string_view message);
    void Error(std::string_view message);
    // Opens a session in the log with its banner line.
    void BeginSession(std::string_view title);
    void Add(const LogEntry& entry);

    // The entry's text in the file, without the line end. Times are
    // written as HH:mm:ss; a banner is preceded by an empty line.
    static std::string FormatFileLine(const LogEntry& entry);

    // The localized session title of a key. Without a source set, the
    // English "Scan" and "Compare" (any other key yields itself).
    static std::string SessionTitle(std::string_view key);
    static void SetSessionTitleSource(TitleSource source);

private:
    std::function<std::string()> ResolveFilePath;  // immutable
    std::mutex Lock;                               // the log lock: FilePath and each write
    std::optional<std::string> FilePath;           // guarded by Lock
};

}  // namespace qen
