#pragma once
// Which demuxers may read a media file, for the libraries and the tools
// alike: every demuxer but those that open other sources a file names.
//
// libavformat picks a demuxer by content whatever the extension, and a
// playlist or concatenation list (ffconcat, HLS, DASH, IMF, SDP) opens the
// files or streams it names: a file outside the scanned folders, or the
// list itself over and over until a time-out. Such a file is refused before
// its header is read, by a format white list without those demuxers, and
// the refusal names the list's format.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qen {

class FormatWhitelistUtils {
public:
    // True for a demuxer (by its libavformat name, "mov,mp4,..." or
    // "concat") that opens the sources a file names.
    static bool IsPlaylistFormat(std::string_view name);

    // The names of `demuxers` that are no playlist, joined by ",": the value
    // of a "format_whitelist" option.
    static std::string Whitelist(const std::vector<std::string>& demuxers);

    // "'<file>' is a playlist (<format>), which names other files; it is
    // not read."
    static std::string Refusal(std::string_view file, std::string_view format);

    // The playlist format of a tool's white-list refusal, a standard-error
    // line "[hls @ 0x...] Format not on whitelist '...'"; none for any other
    // line, also for a refused format that is no playlist.
    static std::optional<std::string> RefusedPlaylistOfToolLine(std::string_view line);

    // The demuxer names of a tool's "-demuxers" table (the lines below
    // " --" whose flags hold "D"); empty when the text holds no such table.
    static std::vector<std::string> ParseToolDemuxers(std::string_view table);
};

}  // namespace qen
