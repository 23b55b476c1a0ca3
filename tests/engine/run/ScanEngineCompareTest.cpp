// The comparison step on synthetic catalogues: exact limits, gates, group
// merging with its representative checks, mirrored matches, splitting,
// cancellation, and the equivalence of the fast pair loops with a plain
// sequential loop written out from the rules.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "core/catalogue/DatabaseUtils.h"
#include "core/common/OperationCanceled.h"
#include "core/engine/comparison/ScanEngineCompareDetail.h"
#include "core/engine/run/ScanEngine.h"
#include "core/runtime/CoreUtils.h"
#include "tests/support/LogTail.h"
#include "tests/support/ReferenceCompare.h"
#include "tests/support/ScanEngineTestAccess.h"
#include "tests/support/ScratchFolder.h"
#include "tests/support/SyntheticCatalogue.h"

namespace qen {
namespace {

using test::ImageEntry;
using test::VideoEntry;

// One group as the paths, flags and similarities of its items, in order.
struct ItemView {
    std::string Path;
    DuplicateFlags Flags;
    float Similarity;
    friend bool operator==(const ItemView&, const ItemView&) = default;
    friend void PrintTo(const ItemView& item, std::ostream* out) {
        *out << item.Path << " flags " << static_cast<int>(item.Flags) << " similarity "
             << item.Similarity;
    }
};
using GroupsView = std::vector<std::vector<ItemView>>;

// Groups in the order of their first item, identifiers aside.
GroupsView ViewOf(const DuplicateItemList& items) {
    GroupsView groups;
    std::map<Guid, std::size_t> index;
    for (const auto& item : items) {
        auto [at, added] = index.try_emplace(item->GroupId, groups.size());
        if (added)
            groups.emplace_back();
        groups[at->second].push_back({item->Path(), item->Flags, item->Similarity});
    }
    return groups;
}

std::set<std::set<std::string>> PathSets(const DuplicateItemList& items) {
    std::set<std::set<std::string>> result;
    for (const auto& group : ViewOf(items)) {
        std::set<std::string> paths;
        for (const auto& item : group)
            paths.insert(item.Path);
        result.insert(paths);
    }
    return result;
}

using test::LogTail;
using test::ReferenceCompare;

class ScanEngineCompareTest : public ::testing::Test {
protected:
    void SetUp() override {
        DatabaseUtils::Database().Entries.Clear();
        Engine.Settings.ThumbnailCount = 4;
        Engine.Settings.Percent = 96.0f;
        ScanEngineTestAccess(Engine).BuildPositionList();
    }
    void TearDown() override { DatabaseUtils::Database().Entries.Clear(); }

    const std::vector<float>& Positions() {
        return ScanEngineTestAccess(Engine).ThumbnailPositions();
    }
    void Add(const FileEntryPtr& entry) { DatabaseUtils::Database().Entries.Add(entry); }
    FileEntryPtr AddVideo(const std::string& path, const std::vector<GrayFrame>& frames,
                          double duration = 100) {
        auto entry = VideoEntry(path, duration, frames, Positions());
        Add(entry);
        return entry;
    }
    FileEntryPtr AddImage(const std::string& path, const GrayFrame& frame) {
        auto entry = ImageEntry(path, frame);
        Add(entry);
        return entry;
    }
    // A frame of `value` whose first `bumped` bytes are one higher.
    static GrayFrame Frame(std::uint8_t value, std::size_t bumped = 0) {
        GrayFrame frame(1024, value);
        for (std::size_t i = 0; i < bumped; ++i)
            ++frame[i];
        return frame;
    }
    std::set<std::set<std::string>> Run() {
        ScanEngineTestAccess(Engine).ScanForDuplicates();
        return PathSets(Engine.Duplicates);
    }

    ScanEngine Engine;
};

TEST_F(ScanEngineCompareTest, GrayLimitsHoldAtTheirEdgeAndNotOneStepBeyond) {
    // At 96 % an image may differ by a byte sum of 10,485 (0.04 x 2^18,
    // rounded down); a video of 4 frames by a total of 41,943 over all frames.
    const struct {
        const char* Name;
        bool Image;
        std::vector<std::size_t> Bumped;  // per frame
        bool Matches;
    } kCases[] = {
        {"image at the limit", true, {10'485}, true},
        {"image one step more", true, {10'486}, false},
        {"video at the limit", false, {10'486, 10'486, 10'486, 10'485}, true},
        {"video one step more", false, {10'486, 10'486, 10'486, 10'486}, false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.Name);
        DatabaseUtils::Database().Entries.Clear();
        // b's frames exceed a's by exactly the listed byte sums.
        auto frames = [&](std::uint8_t base, bool bump) {
            std::vector<GrayFrame> result;
            for (const std::size_t sum : c.Bumped) {
                GrayFrame frame = Frame(base);
                if (bump) {
                    std::size_t left = sum;
                    for (std::size_t i = 0; i < 1024 && left > 0; ++i) {
                        const std::size_t step = std::min<std::size_t>(left, 20);
                        frame[i] = static_cast<std::uint8_t>(base + step);
                        left -= step;
                    }
                }
                result.push_back(frame);
            }
            return result;
        };
        if (c.Image) {
            AddImage("/m/a.jpg", frames(100, false)[0]);
            AddImage("/m/b.jpg", frames(100, true)[0]);
        } else {
            AddVideo("/m/a.mp4", frames(100, false));
            AddVideo("/m/b.mp4", frames(100, true));
        }
        EXPECT_EQ(Run().size(), c.Matches ? 1u : 0u);
    }
}

TEST_F(ScanEngineCompareTest, PerceptualHashFloorFollowsThePercent) {
    // Allowed differing bits per sample: floor((1 - p) x 64): 2 at 96 %, 3 at 95 %, 6 at 90 %.
    Engine.Settings.UsePHashing = true;
    Engine.Settings.ThumbnailCount = 1;
    ScanEngineTestAccess(Engine).BuildPositionList();
    const struct {
        float Percent;
        int Bits;
        bool Matches;
    } kCases[] = {{96, 2, true},  {96, 3, false}, {95, 3, true},
                  {95, 4, false}, {90, 6, true},  {90, 7, false}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.Percent << "% with " << c.Bits << " bits");
        DatabaseUtils::Database().Entries.Clear();
        Engine.Settings.Percent = c.Percent;
        auto a = AddVideo("/m/a.mp4", {Frame(10)});
        auto b = AddVideo("/m/b.mp4", {Frame(200)});  // gray alone would never match
        const double key = a->GetGrayBytesIndex(Positions()[0]);
        a->PHashes.Set(key, 0x0123456789ABCDEFull);
        b->PHashes.Set(key, 0x0123456789ABCDEFull ^ ((std::uint64_t{1} << c.Bits) - 1));
        EXPECT_EQ(Run().size(), c.Matches ? 1u : 0u);
    }
}

TEST_F(ScanEngineCompareTest, MirroredCopiesAreFoundOnlyWithTheFlipSetting) {
    std::mt19937 rng(3);
    const auto original = test::SmoothFrames(rng, 4);
    for (const bool hashes : {false, true}) {
        // Perceptual hashes of such small frames move with a little noise: an exact mirror then.
        std::vector<GrayFrame> mirror;
        for (const auto& f : original)
            mirror.push_back(test::Mirror(test::NearCopy(f, rng, hashes ? 0 : 2)));
        SCOPED_TRACE(hashes ? "pHash" : "grayscale");
        Engine.Settings.UsePHashing = hashes;
        for (const bool flip : {false, true}) {
            DatabaseUtils::Database().Entries.Clear();
            Engine.Settings.CompareHorizontallyFlipped = flip;
            AddVideo("/m/a.mp4", original);
            AddVideo("/m/b.mp4", mirror);
            AddVideo("/m/c.mp4", test::SmoothFrames(rng, 4));  // unrelated
            ScanEngineTestAccess(Engine).ScanForDuplicates();
            if (!flip) {
                EXPECT_TRUE(Engine.Duplicates.empty());
                continue;
            }
            ASSERT_EQ(ViewOf(Engine.Duplicates).size(), 1u);
            const auto group = ViewOf(Engine.Duplicates)[0];
            ASSERT_EQ(group.size(), 2u);
            EXPECT_EQ(group[0].Path, "/m/b.mp4");
            EXPECT_EQ(group[0].Flags, DuplicateFlags::Flipped);
            EXPECT_EQ(group[1].Flags, DuplicateFlags::None);  // the representative
            EXPECT_EQ(group[0].Similarity, group[1].Similarity);
        }
    }
}

TEST_F(ScanEngineCompareTest, AMirroredMemberStaysInItsGroup) {
    // b copies a; c mirrors a. c matches a only mirrored: the representative
    // check of its join and the splitter's pair test must both accept that.
    Engine.Settings.CompareHorizontallyFlipped = true;
    std::mt19937 rng(5);
    const auto original = test::SmoothFrames(rng, 4);
    std::vector<GrayFrame> mirror;
    for (const auto& f : original)
        mirror.push_back(test::Mirror(f));
    AddVideo("/m/a.mp4", original);
    AddVideo("/m/b.mp4", test::NearCopies(original, rng, 2));
    AddVideo("/m/c.mp4", mirror);
    // (No check of the log for the absence of the blocked-merge line: the log
    // file is shared with the other test processes.)
    EXPECT_EQ(Run(), (std::set<std::set<std::string>>{{"/m/a.mp4", "/m/b.mp4", "/m/c.mp4"}}));
}

TEST_F(ScanEngineCompareTest, RepresentativeRefusesAChainAndTheLineCountsIt) {
    AddImage("/m/a.jpg", Frame(100));
    AddImage("/m/b.jpg", Frame(106));
    AddImage("/m/c.jpg", Frame(112));  // matches b, not a
    LogTail log;
    EXPECT_EQ(Run(), (std::set<std::set<std::string>>{{"/m/a.jpg", "/m/b.jpg"}}));
    EXPECT_NE(log.Text().find("Group merge validation: blocked 1 merge(s) where group "
                              "representatives were not similar"),
              std::string::npos);
    const auto group = ViewOf(Engine.Duplicates)[0];
    EXPECT_EQ(group[0].Path, "/m/b.jpg");  // entry2 first, then the representative
}

TEST_F(ScanEngineCompareTest, DurationAndFolderGates) {
    Engine.Settings.PercentDurationDifference = 20;  // 100 s and 120 s: tolerances 20 and 24
    const auto frames = std::vector<GrayFrame>(4, Frame(90));
    const struct {
        const char* Name;
        double Duration2;
        const char* Folder1;
        const char* Folder2;
        FolderMatchMode Mode;
        int Depth;
        bool Matches;
    } kCases[] = {
        {"duration at the tolerance", 120.0, "/a/x", "/b/x", FolderMatchMode::None, 1, true},
        {"duration beyond it", 120.1, "/a/x", "/b/x", FolderMatchMode::None, 1, false},
        {"same folder at depth 1", 100, "/m/A\\Movies", "/n/B/movies/",
         FolderMatchMode::SameFolderOnly, 1, true},
        {"same folder at depth 2", 100, "/m/A\\Movies", "/n/B/movies/",
         FolderMatchMode::SameFolderOnly, 2, false},
        {"different at depth 1", 100, "/m/A\\Movies", "/n/B/movies/",
         FolderMatchMode::DifferentFolderOnly, 1, false},
        {"different at depth 2", 100, "/m/A\\Movies", "/n/B/movies/",
         FolderMatchMode::DifferentFolderOnly, 2, true},
        {"different at depth 0", 100, "/m/a", "/n/b", FolderMatchMode::DifferentFolderOnly, 0,
         false},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.Name);
        DatabaseUtils::Database().Entries.Clear();
        Engine.Settings.FolderMatchMode = c.Mode;
        Engine.Settings.SameFolderDepth = c.Depth;
        auto a = AddVideo("/v/a.mp4", frames, 100);
        auto b = AddVideo("/v/b.mp4", frames, c.Duration2);
        a->Folder = c.Folder1;
        b->Folder = c.Folder2;
        EXPECT_EQ(Run().size(), c.Matches ? 1u : 0u);
    }
}

TEST_F(ScanEngineCompareTest, HardLinksOfOneFileAreLeftOutOnRequest) {
    test::ScratchFolder folder;
    const std::string first = folder.Write("a.jpg", "same bytes");
    const std::string second = folder / "b.jpg";
    std::filesystem::create_hard_link(first, second);
    const std::string copy = folder.Write("c.jpg", "same bytes");
    for (const bool exclude : {false, true}) {
        DatabaseUtils::Database().Entries.Clear();
        Engine.Settings.ExcludeHardLinks = exclude;
        for (const auto& path : {first, second, copy})
            AddImage(path, Frame(50))->FileSize = 10;
        // Without the exclusion all three form a group; with it the two
        // links never pair, but each pairs with the copy, and the group
        // holds through its representative.
        ScanEngineTestAccess(Engine).ScanForDuplicates();
        const auto groups = ViewOf(Engine.Duplicates);
        ASSERT_EQ(groups.size(), 1u);
        if (!exclude) {
            EXPECT_EQ(groups[0].size(), 3u);
        } else {
            std::set<std::string> paths;
            for (const auto& item : groups[0])
                paths.insert(item.Path);
            EXPECT_TRUE(paths.contains(copy));
        }
    }
    // Two links alone: a group without the exclusion, nothing with it.
    for (const bool exclude : {false, true}) {
        DatabaseUtils::Database().Entries.Clear();
        Engine.Settings.ExcludeHardLinks = exclude;
        for (const auto& path : {first, second})
            AddImage(path, Frame(50))->FileSize = 10;
        EXPECT_EQ(Run().size(), exclude ? 0u : 1u);
    }
}

TEST_F(ScanEngineCompareTest, CombinedModeFlagsAndItsLine) {
    Engine.Settings.CombineGrayscaleAndPHash = true;
    Engine.Settings.ThumbnailCount = 1;
    ScanEngineTestAccess(Engine).BuildPositionList();
    auto a = AddVideo("/m/a.mp4", {Frame(10)});
    auto b = AddVideo("/m/b.mp4", {Frame(10)});   // gray and hash
    auto c = AddVideo("/m/c.mp4", {Frame(150)});  // hash only
    auto d = AddVideo("/m/d.mp4", {Frame(220)});  // gray only with e
    auto e = AddVideo("/m/e.mp4", {Frame(221)});
    const double key = a->GetGrayBytesIndex(Positions()[0]);
    for (auto& entry : {a, b, c})
        entry->PHashes.Set(key, 0xFFull);
    d->PHashes.Set(key, 0xF0F0F0F0F0F0F0F0ull);
    e->PHashes.Set(key, 0x0F0F0F0F0F0F0F0Full);
    LogTail log;
    ScanEngineTestAccess(Engine).ScanForDuplicates();
    std::map<std::string, DuplicateFlags> flags;
    for (const auto& item : Engine.Duplicates)
        flags[item->Path()] = item->Flags;
    EXPECT_EQ(flags.at("/m/b.mp4"),
              DuplicateFlags::GrayscaleMatched | DuplicateFlags::PHashMatched);
    EXPECT_EQ(flags.at("/m/c.mp4"), DuplicateFlags::PHashMatched);
    EXPECT_EQ(flags.at("/m/e.mp4"), DuplicateFlags::GrayscaleMatched);
    EXPECT_NE(
        log.Text().find(
            "Combined matching: 1 match(es) found by both algorithms, 1 only by grayscale, 1 only "
            "by pHash"),
        std::string::npos);
}

TEST_F(ScanEngineCompareTest, CombinedModeFindsPairsAtEitherLimit) {
    // Four samples: a hash match needs 3 samples within 2 bits (96 %); the
    // gray limit is a total byte sum of 41,943 over the four frames.
    Engine.Settings.CombineGrayscaleAndPHash = true;
    using enum DuplicateFlags;
    const struct {
        const char* Name;
        std::vector<std::size_t> Bumped;  // per frame; empty: frames far apart
        std::vector<int> Bits;            // differing hash bits per sample
        DuplicateFlags Expected;          // of b; None: no group
    } kCases[] = {
        {"gray at the limit, hashes apart",
         {10'486, 10'486, 10'486, 10'485},
         {32, 32, 32, 32},
         GrayscaleMatched},
        {"gray one step beyond, hashes apart",
         {10'486, 10'486, 10'486, 10'486},
         {32, 32, 32, 32},
         None},
        {"hashes at the floor on the last samples only", {}, {32, 2, 2, 2}, PHashMatched},
        {"one hash a bit beyond", {}, {32, 2, 2, 3}, None},
        {"gray one step beyond, hashes at the floor",
         {10'486, 10'486, 10'486, 10'486},
         {2, 2, 32, 2},
         PHashMatched},
        {"both at their limits",
         {10'486, 10'486, 10'486, 10'485},
         {0, 2, 2, 2},
         GrayscaleMatched | PHashMatched},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.Name);
        DatabaseUtils::Database().Entries.Clear();
        std::vector<GrayFrame> framesA, framesB;
        for (std::size_t f = 0; f < 4; ++f) {
            framesA.push_back(Frame(100));
            GrayFrame b = Frame(c.Bumped.empty() ? 220 : 100);
            std::size_t left = c.Bumped.empty() ? 0 : c.Bumped[f];
            for (std::size_t i = 0; i < 1024 && left > 0; ++i) {
                const std::size_t step = std::min<std::size_t>(left, 20);
                b[i] = static_cast<std::uint8_t>(100 + step);
                left -= step;
            }
            framesB.push_back(b);
        }
        auto a = AddVideo("/m/a.mp4", framesA);
        auto b = AddVideo("/m/b.mp4", framesB);
        for (std::size_t p = 0; p < 4; ++p) {
            const double key = a->GetGrayBytesIndex(Positions()[p]);
            const std::uint64_t hash = 0x0123456789ABCDEFull * (p + 3);
            a->PHashes.Set(key, hash);
            b->PHashes.Set(key, hash ^ ((std::uint64_t{1} << c.Bits[p]) - 1));
        }
        ScanEngineTestAccess(Engine).ScanForDuplicates();
        std::map<std::string, DuplicateFlags> flags;
        for (const auto& item : Engine.Duplicates)
            flags[item->Path()] = item->Flags;
        if (c.Expected == None) {
            EXPECT_TRUE(flags.empty());
        } else {
            ASSERT_EQ(flags.size(), 2u);
            EXPECT_EQ(flags.at("/m/b.mp4"), c.Expected);
        }
    }
}

TEST_F(ScanEngineCompareTest, StarGroupsStayAndOversizedOnesAreKeptWithAWarning) {
    // a matches b and c; b and c are 12 apart: a star holds its majority.
    for (const std::int64_t budget : {std::int64_t{1} << 30, std::int64_t{0}}) {
        DatabaseUtils::Database().Entries.Clear();
        ScanEngineTestAccess(Engine).MatrixBudgetBytes() = budget;
        AddImage("/m/a.jpg", Frame(100));
        AddImage("/m/b.jpg", Frame(94));
        AddImage("/m/c.jpg", Frame(106));
        LogTail log;
        EXPECT_EQ(Run(), (std::set<std::set<std::string>>{{"/m/a.jpg", "/m/b.jpg", "/m/c.jpg"}}));
        // The log file is shared with other test processes: only presence is checked.
        if (budget == 0) {
            EXPECT_NE(log.Text().find("was kept as found"), std::string::npos);
        }
    }
}

TEST_F(ScanEngineCompareTest, StatisticsLineAndBestValues) {
    AddImage("/m/a.jpg", Frame(100))->FileSize = 300;
    AddImage("/m/b.jpg", Frame(101))->FileSize = 200;
    AddVideo("/m/c.mp4", std::vector<GrayFrame>(4, Frame(30)));
    AddVideo("/m/d.mp4", std::vector<GrayFrame>(4, Frame(31)), 101);
    ScanEngineTestAccess(Engine).ScanForDuplicates();
    LogTail log;
    ScanEngineTestAccess(Engine).LogGroupStatistics();
    ScanEngineTestAccess(Engine).HighlightBestMatches();
    EXPECT_NE(log.Text().find("Group statistics: 2 groups, 4 items, avg size 2"),
              std::string::npos);
    for (const auto& item : Engine.Duplicates) {
        const std::string& path = item->Path();
        if (path.ends_with(".jpg")) {
            EXPECT_EQ(item->IsBestSize, path == "/m/b.jpg");
        } else {
            EXPECT_EQ(item->IsBestDuration, path == "/m/d.mp4");
        }
    }
}

TEST_F(ScanEngineCompareTest, EmptyCatalogueAndExcludedEntriesAreReported) {
    LogTail log;
    ScanEngineTestAccess(Engine).ScanForDuplicates();
    EXPECT_TRUE(Engine.Duplicates.empty());
    EXPECT_NE(log.Text().find("Scanning for duplicates in 0 files"), std::string::npos);

    auto entry = AddVideo("/m/a.mp4", std::vector<GrayFrame>(4, Frame(30)));
    entry->grayBytes.begin()->second = GrayFrame(768, 1);  // a frame of a legacy size
    LogTail second;
    ScanEngineTestAccess(Engine).ScanForDuplicates();
    EXPECT_NE(second.Text().find("Excluded 1 file(s) with incomplete cached scan data"),
              std::string::npos);
}

// The AI fallback reads each compared entry's own embeddings, also when
// entries without a snapshot sit between them in path order.
TEST_F(ScanEngineCompareTest, AiFallbackPairsTheEntriesWhoseEmbeddingsAgree) {
    Engine.Settings.UseAiMatching = true;
    // Gray frames far apart (none near black: every embedding is usable):
    // only the AI test can match.
    const std::map<std::string, int> kAxisOf{
        {"/m/a.mp4", 0}, {"/m/c.mp4", 1}, {"/m/e.mp4", 2}, {"/m/f.mp4", 1}, {"/m/g.mp4", 0}};
    std::uint8_t value = 60;
    for (const auto& [path, axis] : kAxisOf) {
        AddVideo(path, std::vector<GrayFrame>(4, Frame(value)));
        value = static_cast<std::uint8_t>(value + 40);
    }
    for (const char* incomplete : {"/m/b.mp4", "/m/d.mp4"}) {
        auto entry = AddVideo(incomplete, std::vector<GrayFrame>(4, Frame(90)));
        entry->grayBytes.begin()->second = GrayFrame(768, 1);  // excluded from the comparison
    }
    ScanEngineTestAccess(Engine).CompareEmbeddings() =
        [&kAxisOf](const FileEntry& entry, double) -> std::optional<std::vector<std::int8_t>> {
        std::vector<std::int8_t> embedding(384, 0);
        embedding[static_cast<std::size_t>(kAxisOf.at(entry.Path()))] = 127;
        return embedding;
    };

    EXPECT_EQ(Run(), (std::set<std::set<std::string>>{{"/m/a.mp4", "/m/g.mp4"},
                                                      {"/m/c.mp4", "/m/f.mp4"}}));
    for (const auto& item : Engine.Duplicates)
        if (item->Path() == "/m/g.mp4" || item->Path() == "/m/f.mp4") {
            EXPECT_TRUE(HasFlag(item->Flags, DuplicateFlags::AiMatched)) << item->Path();
        }
}

TEST_F(ScanEngineCompareTest, PercentOutsideItsRangeIsRefusedBeforeAnyWork) {
    AddImage("/m/a.jpg", Frame(100));
    AddImage("/m/b.jpg", Frame(100));
    for (const float percent : {std::numeric_limits<float>::quiet_NaN(), -1.0f, 100.5f,
                                std::numeric_limits<float>::infinity()}) {
        Engine.Settings.Percent = percent;
        EXPECT_THROW(detail::ValidateCompareSettings(Engine.Settings), std::invalid_argument);
        try {
            ScanEngineTestAccess(Engine).ScanForDuplicates();
            ADD_FAILURE() << "no error for " << percent;
        } catch (const std::invalid_argument& error) {
            EXPECT_NE(std::string(error.what()).find("must be a number from 0 to 100"),
                      std::string::npos);
        }
    }
    for (const float percent : {0.0f, 100.0f}) {
        Engine.Settings.Percent = percent;
        EXPECT_NO_THROW(detail::ValidateCompareSettings(Engine.Settings));
    }
}

// A stop at the first progress count (the first block's merge) ends the
// comparison with the catalogue whole and the previous result kept.
void ExpectStopKeepsCatalogueAndPreviousResult(ScanEngine& engine, std::size_t count) {
    test::SyntheticOptions options;
    options.Count = count;
    options.Frames = 4;
    options.DurationSpreadSeconds = 600;
    const auto entries =
        test::SyntheticEntries(options, ScanEngineTestAccess(engine).ThumbnailPositions());
    test::FillCatalogue(DatabaseUtils::Database(), entries);
    auto previous = std::make_shared<DuplicateItem>();
    previous->SetPath("/previous");
    engine.Duplicates = {previous};
    engine.Progress.SetPublishInterval(TimeSpan(0));
    const auto subscription = engine.Progress.Progress.Subscribe(
        [&engine](const ScanProgress&, const ScanProgressSnapshot& s) {
            if (s.CurrentPosition > 0)
                ScanEngineTestAccess(engine).CancelAllTasks();
        });
    EXPECT_THROW(ScanEngineTestAccess(engine).ScanForDuplicates(), OperationCanceled);
    engine.Progress.Progress.Unsubscribe(subscription);
    ASSERT_EQ(engine.Duplicates.size(), 1u);
    EXPECT_EQ(engine.Duplicates[0]->Path(), "/previous");
    EXPECT_EQ(DatabaseUtils::Database().Entries.size(), entries.size());
    for (const auto& entry : DatabaseUtils::Database().Entries) {
        EXPECT_EQ(entry->grayBytes.size(), 4u);
    }
}

TEST_F(ScanEngineCompareTest, AStoppedComparisonKeepsCatalogueAndPreviousResult) {
    ExpectStopKeepsCatalogueAndPreviousResult(Engine, 2'500);  // two blocks of the parallel loop
}

// The second block is a single entry, tested long before the first block's
// merge reports progress: the stop must still end the comparison.
TEST_F(ScanEngineCompareTest, AStopDuringAMergeHoldsWhenTheNextBlockIsAlreadyTested) {
    Engine.Settings.MatchingMaxDegreeOfParallelism = 8;
    ExpectStopKeepsCatalogueAndPreviousResult(Engine, 2'049);
}

// The fast loops (cell screens, the hash index, the duration sweep, the
// tiled parallel loop) against the plain loop, on random catalogues of both
// kinds, under every matching mode, below and above the parallel threshold,
// at one and at eight workers.
TEST_F(ScanEngineCompareTest, FastLoopsReturnTheGroupsOfThePlainLoop) {
    struct Mode {
        const char* Name;
        void (*Apply)(Settings&);
        int Noise;      // of the near copies; hashes of such smooth frames move with any noise
        int Shift = 0;  // brightness shift of the near copies: hash matches the gray test refuses
        bool Large = false;  // also on the largest catalogue
    };
    const Mode kModes[] = {
        {"grayscale", [](Settings&) {}, 10, 0, true},
        {"pHash", [](Settings& s) { s.UsePHashing = true; }, 0, 0, true},
        {"combined", [](Settings& s) { s.CombineGrayscaleAndPHash = true; }, 6},
        // Copies on both sides of the gray limit and of the hash floor.
        {"combined shifted", [](Settings& s) { s.CombineGrayscaleAndPHash = true; }, 0, 24, true},
        {"combined flipped",
         [](Settings& s) {
             s.CombineGrayscaleAndPHash = true, s.CompareHorizontallyFlipped = true;
         },
         0, 24},
        {"combined ignore white",
         [](Settings& s) { s.CombineGrayscaleAndPHash = true, s.IgnoreWhitePixels = true; }, 0, 24},
        // Nine hash pieces of seven or eight bits: too short for the index.
        {"combined loose",
         [](Settings& s) { s.CombineGrayscaleAndPHash = true, s.Percent = 87.0f; }, 0, 24},
        {"flipped", [](Settings& s) { s.CompareHorizontallyFlipped = true; }, 10},
        {"flipped pHash",
         [](Settings& s) { s.CompareHorizontallyFlipped = true, s.UsePHashing = true; }, 0},
        // Seven hash pieces of nine or ten bits; two of the four samples must match.
        {"pHash loose",
         [](Settings& s) {
             s.UsePHashing = true, s.Percent = 90.0f, s.PHashRequiredMatchingSampleRatio = 0.5f;
         },
         2},
        {"ignore black", [](Settings& s) { s.IgnoreBlackPixels = true; }, 10},
        {"same folder", [](Settings& s) { s.FolderMatchMode = FolderMatchMode::SameFolderOnly; },
         10},
        {"loose", [](Settings& s) { s.Percent = 90.0f, s.PercentDurationDifference = 50; }, 10},
    };
    const Settings defaults = Engine.Settings;
    for (const bool images : {true, false}) {
        for (const std::size_t count : {150u, 450u, 2'100u}) {
            for (const auto& mode : kModes) {
                // More than one merge block: the plain screens and the hash index.
                if (count > 450 && !mode.Large)
                    continue;
                SCOPED_TRACE(testing::Message()
                             << (images ? "images " : "videos ") << count << " " << mode.Name);
                Engine.Settings = defaults;
                mode.Apply(Engine.Settings);
                test::SyntheticOptions options;
                options.Count = count;
                options.Images = images;
                options.Frames = 4;
                options.DurationSpreadSeconds = 300;
                options.DuplicateShare = 0.3;
                options.MirrorShare = 0.3;
                options.NoiseAmplitude = mode.Noise;
                options.ShiftAmplitude = mode.Shift;
                options.Folders = 3;
                options.Seed = static_cast<unsigned>(count);
                const auto entries = test::SyntheticEntries(options, Positions());
                test::FillCatalogue(DatabaseUtils::Database(), entries);
                const GroupsView expected =
                    ViewOf(ReferenceCompare(Engine.Settings, Positions(), Engine));
                ASSERT_FALSE(expected.empty());
                for (const int workers : {1, 8}) {
                    Engine.Settings.MatchingMaxDegreeOfParallelism = workers;
                    ScanEngineTestAccess(Engine).ScanForDuplicates();
                    EXPECT_EQ(ViewOf(Engine.Duplicates), expected) << workers << " worker(s)";
                }
            }
        }
    }
}

// Smooth images without fine detail, many of one brightness: most pairs
// pass the coarse screens and most entries fall into groups, so the merge
// order decides the groups. The loop must still give the plain loop's
// groups, over several merge blocks (each merged while the next is tested)
// and at any worker count.
TEST_F(ScanEngineCompareTest, SmoothImagesGiveThePlainLoopsGroupsAtAnyWorkerCount) {
    test::SyntheticOptions options;
    options.Count = 5'000;
    options.Images = true;
    options.DuplicateShare = 0.1;
    options.NoiseAmplitude = 3;
    options.Folders = 4;
    options.Seed = 33;
    const auto entries = test::SyntheticEntries(options, Positions());
    test::FillCatalogue(DatabaseUtils::Database(), entries);
    const GroupsView expected = ViewOf(ReferenceCompare(Engine.Settings, Positions(), Engine));
    std::size_t grouped = 0;
    for (const auto& group : expected)
        grouped += group.size();
    ASSERT_GT(grouped, entries.size() / 2);  // the hard case: most entries grouped
    for (const int workers : {1, 3, 8}) {
        Engine.Settings.MatchingMaxDegreeOfParallelism = workers;
        ScanEngineTestAccess(Engine).ScanForDuplicates();
        EXPECT_EQ(ViewOf(Engine.Duplicates), expected) << workers << " worker(s)";
    }
}

}  // namespace
}  // namespace qen
