/*
 * Checks two helpers behind the catalogue exports: detail::ValuesByPosition, which lists a
 * PositionMap's values sorted by key, and detail::WriteGrayBytesDiagnostic, which writes one JSON
 * object per entry with an index in place of its path. The diagnostic's text is compared whole, so
 * key order, number formats and the note are all pinned.
 */
#include "core/catalogue/DatabaseExports.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

namespace qen {
namespace {

TEST(DatabaseExportsTest, ValuesComeInATotalOrderOfPositions) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        std::vector<double> Keys;  // insertion order; the value is the insertion index
        std::vector<int> Expected;
    } cases[] = {
        {{30.0, 10.0, 20.0}, {1, 2, 0}},
        {{}, {}},
        {{5.0, nan, -inf, inf, nan, 0.0},
         {1, 4, 2, 5, 0, 3}},  // NaN first, ties in insertion order
    };
    for (const auto& c : cases) {
        PositionMap<int> map;
        // Set() matches keys by equality, which NaN never has: each NaN is its own key.
        for (std::size_t i = 0; i < c.Keys.size(); ++i)
            map.Items.emplace_back(c.Keys[i], static_cast<int>(i));
        std::vector<int> got;
        // For {5, NaN, -inf, inf, NaN, 0} the order is NaN (1), NaN (4), -inf (2), 0 (5), 5 (0),
        // inf (3); for {30, 10, 20} it is 10, 20, 30, that is {1, 2, 0}.
        for (const int* v : detail::ValuesByPosition(map))
            got.push_back(*v);
        EXPECT_EQ(got, c.Expected);
    }
}

TEST(DatabaseExportsTest, DiagnosticDescribesEachEntryWithoutPaths) {
    DatabaseWrapper db;
    auto noInfo = std::make_shared<FileEntry>();
    // The path and folder hold words the output is searched for below, to show that no path
    // reaches the diagnostic.
    noInfo->_Path = "/secret/zqx.mp4";
    noInfo->Folder = "/secret";
    noInfo->grayBytes.Set(0.0, GrayFrame(1024, 7));
    db.Entries.Add(noInfo);

    auto audioFirst = std::make_shared<FileEntry>();
    audioFirst->_Path = "/secret/other.mkv";
    MediaInfo info;
    // The audio stream has no size and the video stream's height is 0, so the reported 1920 x 1080
    // comes from the stream whose width and height are both above 0.
    MediaInfo::StreamInfo audio, video;
    video.Width = 640;
    video.Height = 0;  // not a picture size: both must be above 0
    MediaInfo::StreamInfo picture;
    picture.Width = 1920;
    picture.Height = 1080;
    info.Streams = std::vector<MediaInfo::StreamInfo>{audio, video, picture};
    // 15,000,000 ticks at ten million per second is 1.5 seconds.
    info.Duration = TimeSpan(15'000'000);
    audioFirst->mediaInfo = info;
    db.Entries.Add(audioFirst);

    std::ostringstream out;
    detail::WriteGrayBytesDiagnostic(out, db);
    const std::string text = out.str();
    EXPECT_EQ(text.find("secret"), std::string::npos);
    EXPECT_EQ(text.find("zqx"), std::string::npos);
    // 1,024 bytes of 7: "BwcH" for each three, then "Bw==" for the last one.
    std::string base64;
    // 341 groups of three bytes cover 1,023 of the 1,024; the last byte needs a padded group, and
    // 342 groups of four characters make 1,368.
    for (int i = 0; i < 341; ++i)
        base64 += "BwcH";
    base64 += "Bw==";
    ASSERT_EQ(base64.size(), 1368u);
    // An entry without media info reports 0 for width, height and duration; ids count from 0 in
    // set order.
    std::string expected =
        std::string("{\"note\":\"") + detail::kGrayBytesDiagnosticNote +
        "\",\"entryCount\":2,\"entries\":["
        "{\"id\":0,\"isImage\":false,\"width\":0,\"height\":0,\"durationSeconds\":0,"
        "\"tooDark\":false,\"thumbnailError\":false,\"grayFrames\":[\"" +
        base64 +
        "\"],\"pHashes\":[]},"
        "{\"id\":1,\"isImage\":false,\"width\":1920,\"height\":1080,\"durationSeconds\":1.5,"
        "\"tooDark\":false,\"thumbnailError\":false,\"grayFrames\":[],\"pHashes\":[]}]}";
    EXPECT_EQ(text, expected);
    EXPECT_EQ(std::string(detail::kGrayBytesDiagnosticNote).size(), 173u);
}

TEST(DatabaseExportsTest, EmptyCatalogueGivesAnEmptyEntryList) {
    std::ostringstream out;
    // A default DatabaseWrapper still gets the note, with entryCount 0 and an empty array.
    detail::WriteGrayBytesDiagnostic(out, DatabaseWrapper{});
    EXPECT_EQ(out.str(), std::string("{\"note\":\"") + detail::kGrayBytesDiagnosticNote +
                             "\",\"entryCount\":0,\"entries\":[]}");
}

}  // namespace
}  // namespace qen
