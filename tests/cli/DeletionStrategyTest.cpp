// Which files each deletion strategy gives up, and how strategy names parse.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/actions/DeletionStrategy.h"
#include "cli/actions/StrategyParser.h"

namespace qen {
namespace {

// Unset fields stay zero or false. Similarity starts at 100, so an item counts as an exact match
// for HundredPercentOnly unless a case lowers it.
struct ItemSpec {
    std::int64_t Size = 0;
    float Similarity = 100.0f;
    std::int64_t DurationSeconds = 0;
    std::int32_t FrameSize = 0;
    std::int64_t BitRate = 0;
    bool BestBitRate = false;
    bool BestFrameSize = false;
    DuplicateFlags Flags = DuplicateFlags::None;
};

// Name becomes the test's name through the lambda at the end of the instantiation.
struct StrategyCase {
    const char* Name;
    Strategy Kind;
    std::vector<ItemSpec> Items;
    std::vector<int> GivenUp;  // indexes into Items, in result order
};

// Every item shares one fresh Guid, so each call makes a separate group. Paths are
// "/m/<index>.mp4", and a test may override them to make items of different groups the same file.
DuplicateItemList MakeGroup(const std::vector<ItemSpec>& specs) {
    DuplicateItemList items;
    const Guid id = Guid::NewGuid();
    for (std::size_t i = 0; i < specs.size(); ++i) {
        auto item = std::make_shared<DuplicateItem>();
        item->GroupId = id;
        item->SetPath("/m/" + std::to_string(i) + ".mp4");
        item->SizeLong = specs[i].Size;
        item->Similarity = specs[i].Similarity;
        item->Duration = TimeSpan::FromSeconds(static_cast<double>(specs[i].DurationSeconds));
        item->FrameSizeInt = specs[i].FrameSize;
        item->BitRateKbs = specs[i].BitRate;
        item->IsBestBitRateKbs = specs[i].BestBitRate;
        item->IsBestFrameSize = specs[i].BestFrameSize;
        item->Flags = specs[i].Flags;
        items.push_back(item);
    }
    return items;
}

class StrategySelection : public ::testing::TestWithParam<StrategyCase> {};

TEST_P(StrategySelection, GivesUpTheExpectedItems) {
    const StrategyCase& c = GetParam();
    const DuplicateItemList group = MakeGroup(c.Items);
    // The selected items are mapped back to indexes by pointer identity, so GivenUp is compared in
    // the order SelectForDeletion returns them.
    const DuplicateItemList selected = DeletionStrategy::SelectForDeletion(group, c.Kind);
    std::vector<int> indexes;
    for (const auto& item : selected) {
        for (std::size_t i = 0; i < group.size(); ++i) {
            if (group[i] == item)
                indexes.push_back(static_cast<int>(i));
        }
    }
    EXPECT_EQ(indexes, c.GivenUp);
}

// Only the PartialClip flag is set; sizes and the other fields stay zero.
const ItemSpec kClip{.Flags = DuplicateFlags::PartialClip};

// Each strategy keeps one item and gives up the rest in group order. With sizes 10, 30, 30,
// SmallestFile keeps index 1, the first of the largest, and gives up 0 and 2. LowestQuality keeps
// the best bit-rate marker over a frame-size marker. When the marker is on several items, it
// chooses only among them, by bit rate, then frame size, then file size. A PartialClip item
// survives while a non-clip stays. When every item is a clip, all but the first go.
INSTANTIATE_TEST_SUITE_P(
    Table, StrategySelection,
    ::testing::Values(
        StrategyCase{"SingleItemUntouched", Strategy::SmallestFile, {{.Size = 5}}, {}},
        StrategyCase{"SmallestTieKeepsFirstLargest",
                     Strategy::SmallestFile,
                     {{.Size = 10}, {.Size = 30}, {.Size = 30}},
                     {0, 2}},
        StrategyCase{"ShortestKeepsLongest",
                     Strategy::ShortestDuration,
                     {{.DurationSeconds = 90}, {.DurationSeconds = 30}, {.DurationSeconds = 90}},
                     {1, 2}},
        StrategyCase{"WorstResolutionKeepsLargestFrame",
                     Strategy::WorstResolution,
                     {{.FrameSize = 1000}, {.FrameSize = 3000}},
                     {0}},
        StrategyCase{
            "QualityBestBitRateMarkerFirst",
            Strategy::LowestQuality,
            {{.BitRate = 9000, .BestFrameSize = true}, {.BitRate = 10, .BestBitRate = true}},
            {0}},
        StrategyCase{"QualityFrameSizeMarkerWhenNoBitRateMarker",
                     Strategy::LowestQuality,
                     {{.BitRate = 9000}, {.BitRate = 8000}, {.BitRate = 1, .BestFrameSize = true}},
                     {0, 1}},
        StrategyCase{"QualityNoMarkersBitRateThenFrameSize",
                     Strategy::LowestQuality,
                     {{.FrameSize = 5000, .BitRate = 800},
                      {.FrameSize = 2000, .BitRate = 1200},
                      {.FrameSize = 2000, .BitRate = 1200}},
                     {0, 2}},
        StrategyCase{"QualityNoMarkersFrameSizeBreaksBitRateTie",
                     Strategy::LowestQuality,
                     {{.FrameSize = 1000, .BitRate = 1200}, {.FrameSize = 2000, .BitRate = 1200}},
                     {0}},
        StrategyCase{"QualityNoMarkersSizeBreaksRemainingTie",
                     Strategy::LowestQuality,
                     {{.Size = 1, .BitRate = 1200}, {.Size = 2, .BitRate = 1200}},
                     {0}},
        // Two images of one resolution: the marker is on both, so the
        // larger original is kept in either order.
        StrategyCase{"QualityFrameMarkerOnBothKeepsLargerFirst",
                     Strategy::LowestQuality,
                     {{.Size = 71'000, .FrameSize = 1200, .BestFrameSize = true},
                      {.Size = 16'000, .FrameSize = 1200, .BestFrameSize = true}},
                     {1}},
        StrategyCase{"QualityFrameMarkerOnBothKeepsLargerSecond",
                     Strategy::LowestQuality,
                     {{.Size = 16'000, .FrameSize = 1200, .BestFrameSize = true},
                      {.Size = 71'000, .FrameSize = 1200, .BestFrameSize = true}},
                     {0}},
        StrategyCase{"QualityBitRateMarkerOnTwoFallsBackAmongThem",
                     Strategy::LowestQuality,
                     {{.Size = 900, .FrameSize = 3000},
                      {.Size = 5, .FrameSize = 1000, .BitRate = 700, .BestBitRate = true},
                      {.Size = 9, .FrameSize = 1000, .BitRate = 700, .BestBitRate = true}},
                     {0, 1}},
        StrategyCase{"QualityFrameMarkerOnTwoIgnoresUnmarkedLargerFile",
                     Strategy::LowestQuality,
                     {{.Size = 900, .FrameSize = 1000},
                      {.Size = 5, .FrameSize = 2000, .BestFrameSize = true},
                      {.Size = 9, .FrameSize = 2000, .BestFrameSize = true}},
                     {0, 1}},
        StrategyCase{"HundredPercentOnlyMarkerOnBothKeepsLarger",
                     Strategy::HundredPercentOnly,
                     {{.Size = 16, .BestFrameSize = true}, {.Size = 71, .BestFrameSize = true}},
                     {0}},
        StrategyCase{"HundredPercentOnlySkipsBelowHundred",
                     Strategy::HundredPercentOnly,
                     {{.Similarity = 100.0f}, {.Similarity = 99.9f}},
                     {}},
        StrategyCase{"HundredPercentOnlyKeepsBestQuality",
                     Strategy::HundredPercentOnly,
                     {{.BitRate = 100}, {.BitRate = 900}},
                     {0}},
        StrategyCase{"PartialClipSourceNeverGivenUp",
                     Strategy::SmallestFile,
                     {{.Size = 10},
                      {.Size = 50, .Flags = DuplicateFlags::PartialClip},
                      {.Size = 20, .Flags = DuplicateFlags::PartialClip}},
                     {2}},
        StrategyCase{
            "OnlyClipsAllButKeeperGo", Strategy::SmallestFile, {kClip, kClip, kClip}, {1, 2}}),
    [](const ::testing::TestParamInfo<StrategyCase>& info) { return info.param.Name; });

// Interleaving two groups shows grouping by GroupId in first-appearance order. Group a keeps size
// 2 and gives up a[0]; group b keeps 7 and gives up b[1]; the result is {a[0], b[1]}.
TEST(StrategySelection, GroupsByIdInFirstAppearanceOrder) {
    DuplicateItemList a = MakeGroup({{.Size = 1}, {.Size = 2}});
    DuplicateItemList b = MakeGroup({{.Size = 7}, {.Size = 3}});
    const DuplicateItemList mixed{a[0], b[0], a[1], b[1]};
    const DuplicateItemList selected =
        DeletionStrategy::SelectForDeletion(mixed, Strategy::SmallestFile);
    EXPECT_EQ(selected, (DuplicateItemList{a[0], b[1]}));
}

TEST(StrategySelection, PlanKeepsGroupObjectsApartWhateverTheirIds) {
    // Items without ids all carry the empty GUID; as separate groups each
    // keeps its own copy.
    DuplicateItemList a = MakeGroup({{.Size = 1}, {.Size = 2}});
    DuplicateItemList b = MakeGroup({{.Size = 5}, {.Size = 3}});
    for (auto& item : a)
        item->GroupId = Guid();
    for (auto& item : b)
        item->GroupId = Guid();
    // Plan takes the groups as separate lists and returns one entry per group, each with Kept and
    // Victims. Here the two blank-id groups stay apart.
    const auto plan = DeletionStrategy::Plan({a, b}, Strategy::SmallestFile);
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[0].Kept, DuplicateItemList{a[1]});
    EXPECT_EQ(plan[0].Victims, DuplicateItemList{a[0]});
    EXPECT_EQ(plan[1].Kept, DuplicateItemList{b[0]});
    EXPECT_EQ(plan[1].Victims, DuplicateItemList{b[1]});
}

TEST(StrategySelection, FileThatIsASourceAnywhereIsNeverGivenUp) {
    // mid.mp4 is a clip of long.mp4 and the source of short.mp4. In its clip
    // group it would go (long.mp4 is larger); in its source group short.mp4
    // is the keeper, so that group gives nothing up and its source would not
    // even reach the deletion's kept list.
    DuplicateItemList clipGroup =
        MakeGroup({{.Size = 100}, {.Size = 50, .Flags = DuplicateFlags::PartialClip}});
    DuplicateItemList sourceGroup =
        MakeGroup({{.Size = 50}, {.Size = 300, .Flags = DuplicateFlags::PartialClip}});
    // The clip group has long.mp4 (100) and the clip mid.mp4 (50). The source group has mid.mp4
    // (50) as source and the clip short.mp4 (300).
    clipGroup[0]->SetPath("/m/long.mp4");
    clipGroup[1]->SetPath("/m/mid.mp4");
    sourceGroup[0]->SetPath("/m/mid.mp4");
    sourceGroup[1]->SetPath("/m/short.mp4");
    // A plain duplicate group holding the same file gives it up no more.
    DuplicateItemList plain = MakeGroup({{.Size = 900}, {.Size = 1}});
    plain[1]->SetPath("/m/mid.mp4");

    // The protection must hold for each strategy, both through Plan and through a flat list passed
    // to SelectForDeletion.
    for (const Strategy strategy :
         {Strategy::SmallestFile, Strategy::LowestQuality, Strategy::ShortestDuration}) {
        // The strategy's integer value labels a failure from this loop.
        SCOPED_TRACE(static_cast<int>(strategy));
        const auto plan = DeletionStrategy::Plan({clipGroup, sourceGroup, plain}, strategy);
        for (const DeletionGroup& group : plan)
            for (const auto& victim : group.Victims)
                EXPECT_NE(victim->Path(), "/m/mid.mp4");
        // Each MakeGroup call gave its group its own id, so the flat list splits back into the
        // three groups.
        const DuplicateItemList all{clipGroup[0],   clipGroup[1], sourceGroup[0],
                                    sourceGroup[1], plain[0],     plain[1]};
        for (const auto& victim : DeletionStrategy::SelectForDeletion(all, strategy))
            EXPECT_NE(victim->Path(), "/m/mid.mp4");
    }
    // Alone, the clip group gives mid.mp4 up: the refusal comes from the other group.
    const auto alone = DeletionStrategy::Plan({clipGroup}, Strategy::SmallestFile);
    ASSERT_EQ(alone.size(), 1u);
    EXPECT_EQ(alone[0].Victims, DuplicateItemList{clipGroup[1]});
    // Together, no group has anything left to give up.
    const auto withPlain =
        DeletionStrategy::Plan({clipGroup, sourceGroup, plain}, Strategy::SmallestFile);
    // All three groups lose their only victim, and groups with nothing to give up are dropped,
    // leaving an empty plan.
    ASSERT_EQ(withPlain.size(), 0u);
}

// Names match in any case, with hyphens or underscores, and "100-percent-only" and
// "hundred-percent-only" mean the same strategy.
TEST(StrategyParserTest, NamesInAnySpellingAndTheErrorText) {
    const std::vector<std::pair<std::string, Strategy>> good{
        {"lowest-quality", Strategy::LowestQuality},
        {"Lowest_Quality", Strategy::LowestQuality},
        {"SMALLEST-FILE", Strategy::SmallestFile},
        {"shortest-duration", Strategy::ShortestDuration},
        {"worst_resolution", Strategy::WorstResolution},
        {"100-percent-only", Strategy::HundredPercentOnly},
        {"hundred-percent-only", Strategy::HundredPercentOnly},
    };
    for (const auto& [text, expected] : good) {
        std::string error;
        EXPECT_EQ(StrategyParser::ParseToken({text}, error), expected) << text;
        EXPECT_TRUE(error.empty()) << text;
    }
    // A partial name and an empty token list both fail; for the empty list the quoted name in the
    // error is empty.
    for (const std::vector<std::string>& tokens :
         {std::vector<std::string>{"worst"}, std::vector<std::string>{}}) {
        std::string error;
        EXPECT_EQ(StrategyParser::ParseNullable(tokens, error), std::nullopt);
        EXPECT_EQ(error, "Invalid strategy '" + (tokens.empty() ? std::string() : tokens[0]) +
                             "'. Valid values: lowest-quality, smallest-file, shortest-duration, "
                             "worst-resolution, 100-percent-only.");
        std::string error2;
        // Parse still reports the error but falls back to LowestQuality instead of returning
        // nothing.
        EXPECT_EQ(StrategyParser::Parse(tokens, error2), Strategy::LowestQuality);
        EXPECT_FALSE(error2.empty());
    }
}

}  // namespace
}  // namespace qen
