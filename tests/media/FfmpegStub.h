#pragma once
// A stand-in ffmpeg: a small shell script that records its argument vector,
// writes chosen output and error lines, and exits with a chosen code (or
// stalls). Also collects the media log while a test runs.

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "core/media/tools/MediaLog.h"
#include "media/MediaTestFiles.h"
#include "media/MediaTestSupport.h"

namespace qen::test {

struct StubBehaviour {
    std::size_t StdoutBytes = 0;  // zero bytes written to standard output
    std::vector<std::string> StderrLines;
    int ExitCode = 0;
    bool Stall = false;  // sleeps instead of exiting
    bool Spin = false;   // burns processor time instead of exiting
    // The combined run: bytes written to the file named by the last argument.
    std::optional<std::size_t> LastArgumentFileBytes;
    // Exit with 1 when an argument contains this text (before any output).
    std::string FailWhenArgumentContains;
};

class FfmpegStub {
public:
    explicit FfmpegStub(const ScratchFolder& dir, const StubBehaviour& b)
        : ScriptPath(dir / "ffmpeg"), Log(dir / "argv.log") {
        std::ostringstream s;
        s << "#!/bin/sh\n" << kStubToolPreamble;
        // One record per run: each argument on its own line, then a "--end" line.
        s << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> '" << Log << "'\n";
        s << "echo --end >> '" << Log << "'\n";
        if (!b.FailWhenArgumentContains.empty()) {
            s << "for a in \"$@\"; do case \"$a\" in *'" << b.FailWhenArgumentContains
              << "'*) echo 'Invalid stream specifier' >&2; exit 1;; esac; done\n";
        }
        for (const auto& line : b.StderrLines)
            s << "printf '%s\\n' '" << line << "' >&2\n";
        if (b.StdoutBytes)
            s << "head -c " << b.StdoutBytes << " /dev/zero\n";
        if (b.LastArgumentFileBytes) {
            s << "for last in \"$@\"; do :; done\n";
            s << "head -c " << *b.LastArgumentFileBytes << " /dev/zero > \"$last\"\n";
        }
        if (b.Stall)
            s << "exec sleep 30\n";
        if (b.Spin)
            s << "while :; do :; done\n";
        s << "exit " << b.ExitCode << "\n";
        std::ofstream(ScriptPath) << s.str();
        ::chmod(ScriptPath.c_str(), 0755);
    }

    const std::string& Path() const { return ScriptPath; }

    // The argument vectors of every run so far.
    std::vector<std::vector<std::string>> Runs() const {
        std::vector<std::vector<std::string>> runs(1);
        std::ifstream in(Log);
        for (std::string line; std::getline(in, line);) {
            if (line == "--end") {
                runs.emplace_back();
            } else {
                runs.back().push_back(line);
            }
        }
        runs.pop_back();
        return runs;
    }

    // The runs less the normal-priority retries of runs that timed out at
    // idle priority: a retry repeats its run's argument vector at once, while
    // every other try of a grab differs from the one before it.
    std::vector<std::vector<std::string>> Tries() const {
        auto runs = Runs();
        runs.erase(std::unique(runs.begin(), runs.end()), runs.end());
        return runs;
    }

private:
    std::string ScriptPath;
    std::string Log;
};

// A log line less the notes of grabs that timed out or starved at idle
// priority and were run again at normal priority: on a busy machine an idle
// child may get no processor time at all, which tells nothing about the file.
inline std::string WithoutIdleRetryNotes(const std::string& line) {
    static const std::regex kNote(
        "\r\nFFmpeg (timed out|got no processor time) on file: [^\r\n]* \\(at idle "
        "priority; retrying at normal priority\\)");
    return std::regex_replace(line, kNote, "");
}

// Collects the media log lines while it lives.
class LogCapture {
public:
    LogCapture() {
        Previous =
            qen::detail::SetMediaLogSink([this](qen::detail::MediaLogLevel, std::string_view m) {
                std::lock_guard lock(Mutex);
                Captured.emplace_back(m);
            });
    }
    ~LogCapture() { qen::detail::SetMediaLogSink(Previous); }

    std::vector<std::string> Lines() const {
        std::lock_guard lock(Mutex);
        return Captured;
    }
    std::string All() const {
        std::string all;
        for (const auto& l : Lines())
            all += l + "\n";
        return all;
    }
    // All() less what a busy machine adds: the idle-priority retry notes, and
    // the warnings of extended logging ("WARNING: ...:", then the command)
    // that had nothing else to say.
    std::string AllButIdleRetries() const {
        std::string all;
        for (const auto& l : Lines()) {
            const std::string kept = WithoutIdleRetryNotes(l);
            const bool onlyHeader =
                kept.find("\r\n") == kept.rfind("\r\n") && kept.starts_with("WARNING: ");
            if (kept != l && onlyHeader)
                continue;
            all += kept + "\n";
        }
        return all;
    }

private:
    mutable std::mutex Mutex;
    std::vector<std::string> Captured;  // guarded by Mutex
    qen::detail::MediaLogSink Previous;
};

}  // namespace qen::test
