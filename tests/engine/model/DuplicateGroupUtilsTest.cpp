/*
 * Checks the group helpers over duplicate items: marking the best value of each property within
 * each group, the statistics text and its logging, and a stable order. Items are built from
 * compact spec rows, and each row's group index picks one of eight identifiers drawn fresh on
 * every call. Expected markers are compared as one bit mask built from the item's flags, so a
 * failure shows the whole set at once. The stable-order test shuffles the same groups under new
 * random identifiers and seeds, and requires the same identifiers and order every time. So the
 * identifiers are rebuilt from the groups themselves and not kept from the input.
 */
#include "core/engine/model/DuplicateGroupUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/common/NumberFormat.h"
#include "core/runtime/Logger.h"
#include "tests/support/ScratchFolder.h"

namespace qen {
namespace {

// Marker bits, to write expectations compactly.
enum Marker : unsigned {
    // Each marker has its own bit, so any combination of winners fits in one unsigned value that
    // the tables below OR together.
    kDuration = 1,
    kSize = 2,
    kFps = 4,
    kBitRate = 8,
    kSampleRate = 16,
    kAudioBitRate = 32,
    kHdr = 64,
    kFrameSize = 128,
};

// Folds the eight IsBest flags into one mask in Marker bits. For example, an item that is best
// only in size and fps gives 2 | 4 = 6.
unsigned Markers(const DuplicateItem& item) {
    return (item.IsBestDuration ? unsigned{kDuration} : 0u) |
           (item.IsBestSize ? unsigned{kSize} : 0u) | (item.IsBestFps ? unsigned{kFps} : 0u) |
           (item.IsBestBitRateKbs ? unsigned{kBitRate} : 0u) |
           (item.IsBestAudioSampleRate ? unsigned{kSampleRate} : 0u) |
           (item.IsBestAudioBitRateKbs ? unsigned{kAudioBitRate} : 0u) |
           (item.IsBestHdrFormat ? unsigned{kHdr} : 0u) |
           (item.IsBestFrameSize ? unsigned{kFrameSize} : 0u);
}

// One row of a test table. Group is an index 0..7 into the identifiers MakeItems draws, Seconds
// becomes the item's Duration, and Expected is the Markers mask the item must carry after
// highlighting.
struct ItemSpec {
    int Group;
    bool Image;
    std::int64_t Size;
    std::int64_t Seconds;
    float Fps;
    std::int64_t BitRate;
    std::int32_t SampleRate;
    std::int64_t AudioBitRate;
    // The HDR text is judged by rank, not compared as text: in the zero-values case, "" and
    // "hdr10" both earn the marker.
    const char* Hdr;
    std::int32_t FrameSize;
    unsigned Expected;
};

// Items keep the order of the specs, which the test loops rely on to pair item k with row k. Group
// values above 7 would index past the eight identifiers.
DuplicateItemList MakeItems(const std::vector<ItemSpec>& specs) {
    std::vector<Guid> ids(8);
    for (auto& id : ids)
        id = Guid::NewGuid();
    DuplicateItemList items;
    for (const auto& s : specs) {
        auto item = std::make_shared<DuplicateItem>();
        item->GroupId = ids[static_cast<std::size_t>(s.Group)];
        item->IsImage = s.Image;
        item->SizeLong = s.Size;
        // Seconds are scaled to ticks, the unit the TimeSpan constructor takes.
        item->Duration = TimeSpan(s.Seconds * TimeSpan::kTicksPerSecond);
        item->Fps = s.Fps;
        item->BitRateKbs = s.BitRate;
        item->AudioSampleRate = s.SampleRate;
        item->AudioBitRateKbs = s.AudioBitRate;
        item->HdrFormat = s.Hdr;
        item->FrameSizeInt = s.FrameSize;
        items.push_back(std::move(item));
    }
    return items;
}

// Decimal megabytes, only to keep the size values readable.
constexpr std::int64_t kMB = 1'000'000;
// The two audio markers move together in most rows, so they share one name.
constexpr unsigned kAudio = kSampleRate | kAudioBitRate;

// In the first case the two 700 MB items tie for the smallest size and both get kSize. The second
// case shows the direction of each comparison: the longer duration (61 s), higher bit rate and
// higher audio bit rate win. So do the smaller size and the higher fps, sample rate, HDR rank
// (Dolby Vision over HDR10) and frame size. Image groups get only the size and frame-size markers.
// In the two-group case, item 3 loses every property to item 1 and gets 0.
TEST(DuplicateGroupUtilsTest, MarksEveryItemWithTheBestValue) {
    const struct {
        const char* Name;
        std::vector<ItemSpec> Items;
    } cases[] = {
        {"smallest size wins, ties all marked",
         {{0, false, 700 * kMB, 60, 25, 900, 48000, 128, "", 3000,
           kDuration | kSize | kFps | kBitRate | kAudio | kHdr | kFrameSize},
          {0, false, 1400 * kMB, 60, 25, 900, 48000, 128, "", 3000,
           kDuration | kFps | kBitRate | kAudio | kHdr | kFrameSize},
          {0, false, 700 * kMB, 60, 25, 900, 48000, 128, "", 3000,
           kDuration | kSize | kFps | kBitRate | kAudio | kHdr | kFrameSize}}},
        {"each property has its own winner",
         {{0, false, 500, 61, 24, 4000, 44100, 192, "HDR10", 1920,
           kDuration | kBitRate | kAudioBitRate},
          {0, false, 400, 60, 30, 3000, 48000, 128, "Dolby Vision", 3000,
           kSize | kFps | kSampleRate | kHdr | kFrameSize}}},
        // Absent values are zero: a property nobody has marks everybody.
        {"zero values tie",
         {{0, false, 0, 0, 0, 0, 0, 0, "", 0,
           kDuration | kSize | kFps | kBitRate | kAudio | kHdr | kFrameSize},
          {0, false, 10, 0, 0, 0, 0, 0, "hdr10", 0,
           kDuration | kFps | kBitRate | kAudio | kHdr | kFrameSize}}},
        {"image group: size and frame size only",
         {{0, true, 300, 0, 0, 0, 0, 0, "", 2000, kSize},
          {0, true, 900, 0, 0, 0, 0, 0, "", 4000, kFrameSize}}},
        // Groups interleaved in the list are judged separately.
        {"two groups",
         {{0, false, 100, 10, 25, 1, 1, 1, "", 10,
           kSize | kFps | kBitRate | kAudio | kHdr | kFrameSize},
          {1, false, 999, 99, 60, 9, 9, 9, "HLG", 99,
           kDuration | kSize | kFps | kBitRate | kAudio | kHdr | kFrameSize},
          {0, false, 200, 20, 25, 1, 1, 1, "", 10,
           kDuration | kFps | kBitRate | kAudio | kHdr | kFrameSize},
          {1, false, 1000, 98, 50, 8, 8, 8, "", 98, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const DuplicateItemList items = MakeItems(c.Items);
        // The whole list is passed with its groups interleaved. Flags are set through the shared
        // pointers, which is why the items of a const list can be checked afterwards.
        DuplicateGroupUtils::HighlightBestMatches(items);
        for (std::size_t k = 0; k < items.size(); ++k)
            EXPECT_EQ(Markers(*items[k]), c.Items[k].Expected) << "item " << k;
    }
}

// Item 0 is the larger one, so it does not win size, yet the flag set beforehand survives:
// highlighting only sets flags. The final call checks that an empty list is accepted.
TEST(DuplicateGroupUtilsTest, NeverClearsAMarker) {
    const DuplicateItemList items = MakeItems(
        {{0, false, 900, 1, 1, 1, 1, 1, "", 1, 0}, {0, false, 100, 2, 2, 2, 2, 2, "", 2, 0}});
    items[0]->IsBestSize = true;
    DuplicateGroupUtils::HighlightBestMatches(items);
    EXPECT_TRUE(items[0]->IsBestSize);
    EXPECT_TRUE(items[1]->IsBestSize);
    DuplicateGroupUtils::HighlightBestMatches({});
}

// Sizes 2, 6 and 12 give 20 items in 3 groups. The average is 20 / 3 = 6.67, shown as 6.7 with one
// decimal; 2 groups are above 5 and 1 is above 10. The separator comes from the current number
// format, so the expectation holds under any locale.
TEST(DuplicateGroupUtilsTest, StatisticsLine) {
    const std::string dot = NumberFormat::Current()->DecimalSeparator;
    const struct {
        std::vector<int> Sizes;
        std::string Expected;
    } cases[] = {
        {{2, 6, 12},
         "Group statistics: 3 groups, 20 items, avg size 6" + dot +
             "7, max size 12, groups with >5 items: 2, >10 items: 1"},
        {{3},
         "Group statistics: 1 groups, 3 items, avg size 3" + dot +
             "0, max size 3, groups with >5 items: 0, >10 items: 0"},
        {{2, 3},
         "Group statistics: 2 groups, 5 items, avg size 2" + dot +
             "5, max size 3, groups with >5 items: 0, >10 items: 0"},
    };
    for (const auto& c : cases) {
        std::vector<ItemSpec> specs;
        // Every item of group g gets the same values; only the group index varies, and the
        // expected texts depend only on the counts.
        for (std::size_t g = 0; g < c.Sizes.size(); ++g)
            for (int k = 0; k < c.Sizes[g]; ++k)
                specs.push_back({static_cast<int>(g), false, 1, 1, 1, 1, 1, 1, "", 1, 0});
        EXPECT_EQ(DuplicateGroupUtils::GroupStatisticsLine(MakeItems(specs)), c.Expected);
    }

    test::ScratchFolder folder;
    const std::string path = folder / "log.txt";
    Logger log([&] { return path; });
    // The logger writes into a scratch folder. After an empty list the file must not exist at all,
    // so not even a header line may be written.
    DuplicateGroupUtils::LogGroupStatistics({}, log);
    EXPECT_FALSE(std::ifstream(path).good()) << "an empty result logs nothing";
}

// Groups of paths, as the comparison's workers might hand them over: in any
// order, under random identifiers.
DuplicateItemList Shuffled(const std::vector<std::vector<std::string>>& groups,
                           std::uint32_t seed) {
    // Each inner vector becomes one group under a fresh identifier. The seed alone decides the
    // shuffled order, so different seeds give different orders of the same items.
    DuplicateItemList items;
    for (const auto& paths : groups) {
        const Guid id = Guid::NewGuid();
        for (const std::string& path : paths) {
            auto item = std::make_shared<DuplicateItem>();
            item->GroupId = id;
            item->SetPath(path);
            items.push_back(std::move(item));
        }
    }
    std::mt19937 random(seed);
    std::shuffle(items.begin(), items.end(), random);
    return items;
}

// Reduces each item to its identifier text and path, so two orderings compare as plain vectors
// with readable failure output.
std::vector<std::pair<std::string, std::string>> IdsAndPaths(const DuplicateItemList& items) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& item : items)
        out.emplace_back(item->GroupId.ToString(), item->Path());
    return out;
}

TEST(DuplicateGroupUtilsTest, StableOrderDependsOnTheGroupsAlone) {
    // Eleven items in five groups. The two /w groups hold the same paths and must still stay two
    // groups.
    const std::vector<std::vector<std::string>> groups = {
        {"/v/b.mp4", "/v/a.mp4"},
        {"/p/z.jpg", "/p/y.jpg", "/p/x.jpg"},
        {"/v/c.mp4", "/v/d.mp4"},
        // The very same paths twice: two groups still.
        {"/w/1.mp4", "/w/2.mp4"},
        {"/w/2.mp4", "/w/1.mp4"}};
    DuplicateItemList first = Shuffled(groups, 1);
    DuplicateGroupUtils::SetStableOrder(first);
    // The first run fixes the expected order. Later seeds must reproduce it exactly, identifiers
    // included, although each Shuffled call draws new random ones.
    const auto expected = IdsAndPaths(first);
    ASSERT_EQ(expected.size(), 11u);
    // Each group together, its items in path order, the groups in the order
    // of their identifiers; five identifiers in all.
    std::set<std::string> ids;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        ids.insert(expected[i].first);
        if (i == 0)
            continue;
        // Identifiers are compared as text. Non-decreasing identifiers keep each group together
        // and the groups sorted, and strictly increasing paths within a group mean no path repeats
        // inside it.
        EXPECT_LE(expected[i - 1].first, expected[i].first);
        if (expected[i].first == expected[i - 1].first) {
            EXPECT_LT(expected[i - 1].second, expected[i].second);
        }
    }
    EXPECT_EQ(ids.size(), 5u);
    for (std::uint32_t seed = 2; seed < 12; ++seed) {
        DuplicateItemList again = Shuffled(groups, seed);
        DuplicateGroupUtils::SetStableOrder(again);
        EXPECT_EQ(IdsAndPaths(again), expected) << seed;
    }
    // Another member makes another identifier.
    DuplicateItemList grown = Shuffled({{"/v/b.mp4", "/v/a.mp4", "/v/e.mp4"}}, 1);
    DuplicateGroupUtils::SetStableOrder(grown);
    EXPECT_EQ(std::count_if(expected.begin(), expected.end(),
                            [&](const auto& item) {
                                return item.first == grown.front()->GroupId.ToString();
                            }),
              0);
}

}  // namespace
}  // namespace qen
