// The exact bytes of every report format over a varied result set: texts
// that need each kind of escape, numbers at their edges, every date-time
// kind without a time zone, every flag combination. The digests were taken
// from a known-good build; a change of any byte in any format shows here.

#include <gtest/gtest.h>

#include <span>
#include <sstream>

#include "cli/output/CliJsonContext.h"
#include "cli/output/ResultFormatter.h"
#include "core/common/JsonWriter.h"
#include "core/common/NumberFormat.h"
#include "core/common/Sha256.h"

namespace qen {
namespace {

class Lcg {
public:
    std::uint64_t Next() {
        State = State * 6364136223846793005ull + 1442695040888963407ull;
        return State >> 17;
    }
    std::uint64_t Below(std::uint64_t n) { return Next() % n; }

private:
    std::uint64_t State = 42;
};

// Pieces a path or codec text is made of: plain runs longer than a word,
// every escape the writer knows, two-, three- and four-byte sequences,
// malformed and truncated ones, CSV's special characters.
constexpr std::string_view kPieces[] = {
    "/media/videos/a rather long folder name",
    "clip",
    ".mp4",
    " ",
    "\"",
    "\\",
    ",",
    "\n",
    "\r",
    "\t",
    "\b\f",
    std::string_view("\x01\x1F\x7F", 3),
    "\xC3\xA9",
    "\xE2\x82\xAC",
    "\xF0\x9F\x8E\xAC",
    "\xFF",
    "\xC3",
    "\xE2\x82",
    "\xED\xA0\x80",  // an encoded surrogate
    "0123456789abcdef",
};

std::string Text(Lcg& rng, int maxPieces) {
    std::string text;
    const auto count = rng.Below(static_cast<std::uint64_t>(maxPieces) + 1);
    for (std::uint64_t i = 0; i < count; ++i)
        text += kPieces[rng.Below(std::size(kPieces))];
    return text;
}

std::optional<std::string> OptionalText(Lcg& rng) {
    if (rng.Below(4) == 0)
        return std::nullopt;
    return Text(rng, 3);
}

constexpr float kFloats[] = {0.0f,   -0.0f,  100.0f, 99.99f,     29.97f, 23.976f,    0.125f,
                             98.25f, 1e-7f,  1e-3f,  123456.7f,  1e7f,   3.4e38f,    1.4e-45f,
                             -12.5f, 59.94f, 0.1f,   1234567.0f, 65.0f,  16777216.0f};

constexpr std::int64_t kIntegers[] = {
    0, 1, -1, 1023, 1024, 1280, 123456789, 5'000'000'000LL, INT64_MAX, INT64_MIN, -99999, 7};

TimeSpan Span(Lcg& rng) {
    switch (rng.Below(5)) {
        case 0:
            return TimeSpan(0);
        case 1:
            return TimeSpan(static_cast<std::int64_t>(rng.Below(100'000)) *
                            TimeSpan::kTicksPerSecond);
        case 2:
            return TimeSpan(-static_cast<std::int64_t>(rng.Below(1ull << 40)));
        case 3:
            return TimeSpan(static_cast<std::int64_t>(rng.Below(1ull << 50)));
        default:
            return TimeSpan(rng.Below(2) ? INT64_MAX : INT64_MIN);
    }
}

DateTime Date(Lcg& rng) {
    // Year 1 to 9999, whole seconds or with a fraction.
    const std::uint64_t wide = rng.Next() << 17 ^ rng.Next();
    std::int64_t ticks = static_cast<std::int64_t>(wide % 3'155'378'975'999'999'999ull);
    if (rng.Below(3) == 0)
        ticks -= ticks % TimeSpan::kTicksPerSecond;
    return DateTime::FromTicks(ticks, rng.Below(2) ? DateTimeKind::Utc : DateTimeKind::Unspecified);
}

DuplicateItemList VariedItems() {
    Lcg rng;
    DuplicateItemList items;
    Guid group;
    for (int i = 0; i < 400; ++i) {
        if (i % 3 == 0) {
            for (auto& b : group.Bytes)
                b = static_cast<std::uint8_t>(rng.Below(256));
        }
        auto item = std::make_shared<DuplicateItem>();
        DuplicateItem& it = *item;
        it.GroupId = group;
        it.ThumbnailWidth = static_cast<std::int32_t>(kIntegers[rng.Below(std::size(kIntegers))]);
        for (std::uint64_t n = rng.Below(4); n > 0; --n)
            it.ThumbnailTimestamps.push_back(Span(rng));
        it.SetPath(Text(rng, 8));
        it.SizeLong = rng.Below(3) == 0 ? kIntegers[rng.Below(std::size(kIntegers))]
                                        : static_cast<std::int64_t>(rng.Next() >> rng.Below(47));
        it.IsBestSize = rng.Below(2) != 0;
        it.Similarity = kFloats[rng.Below(std::size(kFloats))];
        it.Folder = Text(rng, 4);
        it.Duration = Span(rng);
        it.IsBestDuration = rng.Below(2) != 0;
        it.FrameSize = OptionalText(rng);
        it.FrameSizeInt = static_cast<std::int32_t>(rng.Next());
        it.IsBestFrameSize = rng.Below(2) != 0;
        it.Format = OptionalText(rng);
        it.AudioFormat = OptionalText(rng);
        it.AudioChannel = OptionalText(rng);
        it.AudioSampleRate = static_cast<std::int32_t>(rng.Next());
        it.IsBestAudioSampleRate = rng.Below(2) != 0;
        it.AudioBitRateKbs = kIntegers[rng.Below(std::size(kIntegers))];
        it.IsBestAudioBitRateKbs = rng.Below(2) != 0;
        it.BitRateKbs = kIntegers[rng.Below(std::size(kIntegers))];
        it.IsBestBitRateKbs = rng.Below(2) != 0;
        it.HdrFormat = rng.Below(2) ? "HDR10" : Text(rng, 2);
        it.IsBestHdrFormat = rng.Below(2) != 0;
        it.Fps = kFloats[rng.Below(std::size(kFloats))];
        it.IsBestFps = rng.Below(2) != 0;
        it.DateCreated = Date(rng);
        it.DateModified = Date(rng);
        it.Flags = static_cast<DuplicateFlags>(
            static_cast<std::int16_t>(rng.Below(4) == 0 ? rng.Next() : rng.Below(32)));
        it.IsImage = rng.Below(2) != 0;
        it.PartialClipOffset = rng.Below(2) ? TimeSpan(0) : Span(rng);
        items.push_back(item);
    }
    return items;
}

std::string Digest(std::string_view text) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    return Sha256::ToHex(Sha256::Of(std::span(bytes, text.size())), false);
}

TEST(ReportBytesTest, VariedResultsKeepTheirExactBytes) {
    const auto groups = ResultFormatter::BuildGroups(VariedItems());
    NumberFormat comma;
    comma.DecimalSeparator = ",";
    comma.GroupSeparator = ".";

    const std::string json = CliJsonContext::WriteGroups(groups);
    EXPECT_EQ(Digest(json), "d974e33ebeecb226f5f5b79db13a92fcfca45622c830bcd4f25ac2aaa83809ca");
    EXPECT_EQ(Digest(ResultFormatter::FormatCsv(groups)),
              "eefdc934040577715d16a6fc7b68f3dcddded173a7d70902f7ed7d4e2dd85761");
    EXPECT_EQ(Digest(ResultFormatter::FormatText(groups, NumberFormat::Invariant())),
              "bb699a5667b1f2a79117fa2292a775a505cea7d51c950de28ef0530aee66d275");
    EXPECT_EQ(Digest(ResultFormatter::FormatText(groups, comma)),
              "a68ae86bafa30a36e8fa67cd5c40a7eadb96322de481a2e2c3c1820fa3091286");

    // The document through a stream, as a file or standard output takes it,
    // is the same text.
    std::ostringstream stream;
    {
        JsonWriter writer(stream, /*indented=*/true);
        writer.SetEscapeNonAscii(true);
        CliJsonContext::WriteGroups(writer, groups);
        writer.Flush();
    }
    EXPECT_EQ(stream.str(), json);

    // And the document reads back to the items it was written from.
    const auto back = CliJsonContext::ReadGroups(json);
    ASSERT_TRUE(back);
    EXPECT_EQ(CliJsonContext::WriteGroups(*back), json);
}

}  // namespace
}  // namespace qen
