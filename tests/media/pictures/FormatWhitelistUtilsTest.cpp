/*
 * Checks FormatWhitelistUtils and ToolInputRestrictions. It reads the refused playlist format from
 * a tool's log line and parses a tool's format table into demuxer names. It then joins those names
 * into a whitelist that leaves the playlists out. When ffmpeg can be found, it also checks the
 * options placed before a real command's input.
 */
#include "core/media/pictures/FormatWhitelistUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/media/tools/FFToolsUtils.h"
#include "core/media/tools/ToolInputRestrictions.h"
#include "media/MediaTestSupport.h"

namespace qen {
namespace {

// A name is returned only when the line opens with a bracketed context, says "Format not on
// whitelist", and names a playlist format. The mov,mp4 group, another message, a line with no
// brackets and a NULL context give nothing.
TEST(FormatWhitelistUtilsTest, ToolRefusalLinesNameOnlyPlaylists) {
    const struct {
        const char* Line;
        std::optional<std::string> Format;
    } cases[] = {
        {"[hls @ 0x55aee9df2a80] Format not on whitelist '3dostr,4xm,aa'", "hls"},
        {"[concat @ 0x1] Format not on whitelist 'mov,mp4'", "concat"},
        {"[dash @ 0x2] Format not on whitelist ''", "dash"},
        // A refused format that opens nothing else is no playlist.
        {"[mov,mp4,m4a,3gp,3g2,mj2 @ 0x3] Format not on whitelist 'a'", std::nullopt},
        {"[hls @ 0x4] Opening 'seg.ts' for reading", std::nullopt},
        {"Format not on whitelist 'hls'", std::nullopt},
        {"[NULL @ 0x5] Format not on whitelist 'hls'", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatWhitelistUtils::RefusedPlaylistOfToolLine(c.Line), c.Format) << c.Line;
}

TEST(FormatWhitelistUtilsTest, WhitelistOfAToolsDemuxerTable) {
    const std::string table =
        "File formats:\n"
        " D. = Demuxing supported\n"
        " .E = Muxing supported\n"
        " --\n"
        " D  3dostr          3DO STR\n"
        " DE matroska,webm   Matroska / WebM\n"
        "  E mp4             MP4 (MPEG-4 Part 14)\n"
        " D  concat          Virtual concatenation script\n"
        " D  mov,mp4,m4a,3gp,3g2,mj2 QuickTime / MOV\n"
        " D  hls             Apple HTTP Live Streaming\n"
        " D  webm_dash_manifest WebM DASH Manifest\n";
    // Only lines after the "--" separator whose first flag column is D count. The muxing-only mp4
    // line is skipped, and comma groups stay whole as one name.
    const std::vector<std::string> names = FormatWhitelistUtils::ParseToolDemuxers(table);
    EXPECT_EQ(names,
              (std::vector<std::string>{"3dostr", "matroska,webm", "concat",
                                        "mov,mp4,m4a,3gp,3g2,mj2", "hls", "webm_dash_manifest"}));
    // concat and hls are dropped, and the comma groups are spliced in, giving one comma list.
    EXPECT_EQ(FormatWhitelistUtils::Whitelist(names),
              "3dostr,matroska,webm,mov,mp4,m4a,3gp,3g2,mj2,webm_dash_manifest");
    // Output with no format table yields no names.
    EXPECT_TRUE(FormatWhitelistUtils::ParseToolDemuxers("ffmpeg version 5.1\n").empty());
}

// The real tools' own list: the media formats are on it, the playlists not,
// and every run on a media file carries it before its input.
TEST(FormatWhitelistUtilsTest, RealToolsGetTheirOwnDemuxersLessThePlaylists) {
    const auto ffmpeg = FFToolsUtils::GetPath(FFToolsUtils::FFTool::FFmpeg);
    if (!ffmpeg)
        GTEST_SKIP() << "no ffmpeg here";
    // For ffmpeg the restriction is exactly two pairs: protocols limited to file, then the format
    // list.
    const std::vector<std::string> options = ToolInputRestrictions::For(*ffmpeg);
    ASSERT_EQ(options.size(), 4u);
    EXPECT_EQ(options[0], "-protocol_whitelist");
    EXPECT_EQ(options[1], "file");
    EXPECT_EQ(options[2], "-format_whitelist");
    std::vector<std::string> names;
    std::string_view list = options[3];
    // Each turn takes the text before a comma, then drops it along with the comma. The last name
    // has no comma after it, so it is added after the loop.
    for (std::size_t comma; (comma = list.find(',')) != std::string_view::npos;
         list.remove_prefix(comma + 1))
        names.emplace_back(list.substr(0, comma));
    names.emplace_back(list);
    for (const char* wanted : {"matroska", "webm", "mov", "mp4", "mpegts", "image2", "png_pipe"})
        EXPECT_NE(std::find(names.begin(), names.end(), wanted), names.end()) << wanted;
    for (const char* playlist : {"hls", "dash", "concat", "imf", "sdp", "rtsp", "rtp", "lavfi"})
        EXPECT_EQ(std::find(names.begin(), names.end(), playlist), names.end()) << playlist;

    // With -i present, the four options go in just before it, which moves -i from index 3 to 7.
    const std::vector<std::string> grab =
        ToolInputRestrictions::Apply(*ffmpeg, {"-nostdin", "-ss", "1", "-i", "/m/a.mp4", "pipe:1"});
    EXPECT_EQ(grab[3], "-protocol_whitelist");
    EXPECT_EQ(grab[7], "-i");
    // A command without -i gets the options right before its last argument, the input path, and
    // after the first argument here.
    const std::vector<std::string> probe =
        ToolInputRestrictions::Apply(*ffmpeg, {"-show_format", "/m/a.mp4"});
    EXPECT_EQ(probe.front(), "-show_format");
    EXPECT_EQ(probe[1], "-protocol_whitelist");
    EXPECT_EQ(probe.back(), "/m/a.mp4");
}

}  // namespace
}  // namespace qen
