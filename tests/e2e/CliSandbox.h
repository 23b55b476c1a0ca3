#pragma once
// Runs the built qen-cli as a process, from a copy in a fresh temporary
// folder: that folder is then its program folder, so its log, its state
// folder and its catalogue are the test's own.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/ScratchFolder.h"

namespace qen::test {

struct CliResult {
    int ExitCode = -1;  // 128 + n when the process died of signal n
    std::string Out;
    std::string Err;
    std::chrono::milliseconds Elapsed{0};
};

class CliSandbox {
public:
    CliSandbox();
    CliSandbox(const CliSandbox&) = delete;
    CliSandbox& operator=(const CliSandbox&) = delete;

    const std::filesystem::path& Folder() const { return Root; }

    // Runs with the arguments, writes the input to standard input and closes it.
    CliResult Run(const std::vector<std::string>& args, const std::string& input = "") const;
    // The catalogue as `db export` writes it (a failed export fails the test).
    std::string ExportCatalogue() const;
    // The program's log so far (empty when it wrote none): the reasons a
    // failed expectation can show.
    std::string LogText() const;

    // Runs with standard input left open, waits until standard error holds
    // the text, then sends the signal and collects the outcome.
    CliResult RunAndSignal(const std::vector<std::string>& args, const std::string& waitFor,
                           int signal) const;
    // The same, once `ready` holds for what standard error holds so far.
    CliResult RunAndSignalWhen(const std::vector<std::string>& args,
                               const std::function<bool(const std::string& err)>& ready,
                               int signal) const;

    // Runs with standard input left open; once standard error holds the
    // text, calls `act` once while the program goes on.
    CliResult RunAndActWhen(const std::vector<std::string>& args, const std::string& waitFor,
                            const std::function<void()>& act) const;

    // Runs with standard input, output and error on one pseudo-terminal, as
    // in a user's console; everything the terminal showed lands in Out.
    // `columns`: the terminal's width (0: the terminal tells none).
    CliResult RunInTerminal(const std::vector<std::string>& args, unsigned short columns = 0) const;

private:
    // `ready` empty: no signal is sent; `signal` 0: `ready` is only called.
    CliResult Execute(const std::vector<std::string>& args, const std::optional<std::string>& input,
                      const std::function<bool(const std::string& err)>& ready, int signal) const;

    ScratchFolder Scratch;
    std::filesystem::path Root;  // Scratch's path
    std::filesystem::path Program;
};

// Whether the exported catalogue has the entry of `path` marked as failed
// ("HasThubmanilError" follows "Path" in every exported entry); none when the
// entry is not there.
std::optional<bool> MarkedFailed(const std::string& catalogue, const std::string& path);

}  // namespace qen::test
