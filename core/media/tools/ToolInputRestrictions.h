#pragma once
// The input options every ffmpeg and ffprobe run on a media file carries, so
// that the tool reads that file and nothing else: "-protocol_whitelist file"
// and a "-format_whitelist" of the tool's own demuxers without the playlist
// ones (FormatWhitelistUtils), the same rule the libraries' reader follows.
// A playlist then fails at once, before the tool opens anything it names.

#include <string>
#include <vector>

namespace qen {

class ToolInputRestrictions {
public:
    // The options for `executable`. Its demuxers are listed once per
    // executable path ("-demuxers") and kept for the life of the process.
    // A tool that cannot list them gets the protocol white list alone, with
    // one warning. A listing that ran out of time (a busy machine) throws
    // its TimeoutException, which fails the run that asked without a
    // verdict, so that no run goes without the list for that reason; the
    // next call lists again.
    static std::vector<std::string> For(const std::string& executable);

    // `arguments` with the options inserted where the tool reads input
    // options: before the first "-i" (ffmpeg), else before the last argument
    // (ffprobe's file).
    static std::vector<std::string> Apply(const std::string& executable,
                                          std::vector<std::string> arguments);
};

}  // namespace qen
