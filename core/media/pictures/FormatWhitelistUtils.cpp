/*
 * Builds the value of a format white list and reads a tool's answers back. ParseToolDemuxers takes
 * the names from a tool's demuxer table, Whitelist drops those IsPlaylistFormat flags and joins
 * the rest with commas, and RefusedPlaylistOfToolLine maps a tool's refusal line back to the
 * playlist demuxer it names. IsPlaylistFormat is the one shared test: a comma-separated name
 * counts when any of its items is in the list below.
 */
#include "core/media/pictures/FormatWhitelistUtils.h"

#include <algorithm>
#include <array>

namespace qen {

namespace {

// Demuxers that open other sources named in the file: playlists and
// concatenations (concat, hls, dash, imf), session descriptions that open
// network streams (sdp, rtsp, rtp, sap), and filter graphs (lavfi).
constexpr std::array<std::string_view, 9> kPlaylistFormats = {
    "concat", "hls", "dash", "imf", "sdp", "rtsp", "rtp", "sap", "lavfi"};

// The text looked for after the bracketed context of a tool's log line.
constexpr std::string_view kWhitelistRefusal = "] Format not on whitelist '";

// Column separators of a table; counting '\r' lets a CRLF line end as a blank.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

}  // namespace

// Splits the name at commas and tests each item; e.g. "mov,mp4" tests "mov", then "mp4". An empty
// item between two commas matches nothing.
bool FormatWhitelistUtils::IsPlaylistFormat(std::string_view name) {
    while (!name.empty()) {
        const std::size_t comma = name.find(',');
        const std::string_view item = name.substr(0, comma);
        if (std::find(kPlaylistFormats.begin(), kPlaylistFormats.end(), item) !=
            kPlaylistFormats.end())
            return true;
        if (comma == std::string_view::npos)
            break;
        name.remove_prefix(comma + 1);
    }
    return false;
}

std::string FormatWhitelistUtils::Whitelist(const std::vector<std::string>& demuxers) {
    std::string names;
    for (const std::string& name : demuxers) {
        // A name is dropped whole when any of its items is a playlist, so "hls,x" leaves out "x"
        // too.
        if (name.empty() || IsPlaylistFormat(name))
            continue;
        if (!names.empty())
            names += ',';
        names += name;
    }
    return names;
}

std::string FormatWhitelistUtils::Refusal(std::string_view file, std::string_view format) {
    return "'" + std::string(file) + "' is a playlist (" + std::string(format) +
           "), which names other files; it is not read.";
}

std::optional<std::string> FormatWhitelistUtils::RefusedPlaylistOfToolLine(std::string_view line) {
    // The tools prefix a line with its context: the demuxer's name once the
    // probe has chosen one.
    const std::size_t refusal = line.find(kWhitelistRefusal);
    if (line.empty() || line.front() != '[' || refusal == std::string_view::npos)
        return std::nullopt;
    // " @ " must come before the refusal text; the name is what lies between '[' and it, e.g.
    // "[hls @ 0x1] Format not on whitelist 'a'" gives "hls".
    const std::size_t at = line.find(" @ ");
    if (at == std::string_view::npos || at > refusal)
        return std::nullopt;
    const std::string_view name = line.substr(1, at - 1);
    if (!IsPlaylistFormat(name))
        return std::nullopt;
    return std::string(name);
}

std::vector<std::string> FormatWhitelistUtils::ParseToolDemuxers(std::string_view table) {
    std::vector<std::string> names;
    bool inTable = false;
    while (!table.empty()) {
        // A last line without '\n' gets npos from find, and min turns that into the text's end.
        const std::size_t end = std::min(table.find('\n'), table.size());
        std::string_view line = table.substr(0, end);
        table.remove_prefix(std::min(end + 1, table.size()));
        if (!inTable) {
            // Lines up to the " --" separator, with or without a CR, are the table's header.
            inTable = line == " --" || line == " --\r";
            continue;
        }
        // " D  3dostr          3DO STR", " DE matroska,webm ...": the flags,
        // then the name.
        std::size_t i = 0;
        while (i < line.size() && IsBlank(line[i]))
            ++i;
        const std::size_t flagsStart = i;
        while (i < line.size() && !IsBlank(line[i]))
            ++i;
        const std::string_view flags = line.substr(flagsStart, i - flagsStart);
        // The flags must hold 'D' and only "DEd." characters, so a muxer-only " E" line or a line
        // of prose is skipped.
        if (flags.find('D') == std::string_view::npos ||
            flags.find_first_not_of("DEd.") != std::string_view::npos)
            continue;
        while (i < line.size() && IsBlank(line[i]))
            ++i;
        const std::size_t nameStart = i;
        while (i < line.size() && !IsBlank(line[i]))
            ++i;
        // A line with flags but no name adds nothing.
        if (i > nameStart)
            names.emplace_back(line.substr(nameStart, i - nameStart));
    }
    return names;
}

}  // namespace qen
