#include "cli/output/Console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "cli/output/NameEscapeUtils.h"
#include "core/platform/DescriptorIo.h"
#include "core/platform/NewLine.h"

namespace qen {
namespace {

// Guards both output descriptors: one message is one uninterrupted run of
// write calls.
std::mutex& ConsoleLock() {
    static std::mutex lock;
    return lock;
}

void WriteAll(int fd, std::string_view text) {
    // A closed pipe or a full disk: the message is lost, the program goes on.
    [[maybe_unused]] const bool written = WriteFull(fd, text);
}

// True while the last text on standard error is a progress line without its
// line end; guarded by ConsoleLock.
bool& ProgressLineOpen() {
    static bool open = false;
    return open;
}

// Any other message starts on a line of its own: the progress line is ended
// first. Called with ConsoleLock held.
void EndProgressLine() {
    if (ProgressLineOpen()) {
        WriteAll(STDERR_FILENO, kNewLine);
        ProgressLineOpen() = false;
    }
}

}  // namespace

void Console::Result(std::string_view text) {
    std::lock_guard guard(ConsoleLock());
    WriteAll(STDOUT_FILENO, text);
}

void Console::Message(std::string_view text) {
    std::string line = NameEscapeUtils::ForTerminal(text);
    line.append(kNewLine);
    std::lock_guard guard(ConsoleLock());
    EndProgressLine();
    WriteAll(STDERR_FILENO, line);
}

void Console::Write(std::string_view text) {
    const std::string shown = NameEscapeUtils::ForTerminal(text);
    std::lock_guard guard(ConsoleLock());
    EndProgressLine();
    WriteAll(STDERR_FILENO, shown);
}

void Console::Progress(std::string_view text) {
    std::lock_guard guard(ConsoleLock());
    WriteAll(STDERR_FILENO, text);
    ProgressLineOpen() = true;
}

std::optional<int> Console::ProgressColumns() {
    if (::isatty(STDERR_FILENO) != 1)
        return std::nullopt;
    // Asked at every update: a resized window takes effect at the next one.
    struct winsize size {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return static_cast<int>(size.ws_col);
    if (const char* columns = std::getenv("COLUMNS")) {
        char* end = nullptr;
        const long value = std::strtol(columns, &end, 10);
        if (end != columns && *end == '\0' && value > 0 && value <= 10000)
            return static_cast<int>(value);
    }
    return 80;
}

std::optional<std::string> Console::ReadLine() {
    // Byte by byte from the descriptor: nothing beyond the line is taken from
    // the input, so a later reader (or a child process) sees the rest.
    std::string line;
    bool any = false;
    for (;;) {
        char c;
        const ssize_t n = RetryOnInterrupt([&] { return ::read(STDIN_FILENO, &c, 1); });
        if (n <= 0)
            break;
        any = true;
        if (c == '\n')
            break;
        line.push_back(c);
    }
    if (!any)
        return std::nullopt;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

}  // namespace qen
