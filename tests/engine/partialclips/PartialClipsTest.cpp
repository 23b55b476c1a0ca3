// Partial clips by audio fingerprint on synthetic catalogues: the slider
// against the plain loop, the duration-ratio window of the candidate search,
// the assignment of clips to sources, the visual gate's rounds and its
// refusal of pairs it could not see, and the whole pass with its items.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>

#include "core/catalogue/DatabaseUtils.h"
#include "core/engine/journal/ScanCrashJournal.h"
#include "core/engine/journal/ScanEngineQuarantineDetail.h"
#include "core/engine/partialclips/FingerprintSlider.h"
#include "core/engine/partialclips/ScanEnginePartialClipsDetail.h"
#include "core/engine/run/ScanEngine.h"
#include "core/media/grabs/FfmpegEngine.h"
#include "core/runtime/CoreUtils.h"
#include "media/MediaTestSupport.h"
#include "tests/support/LogTail.h"
#include "tests/support/ScanEngineTestAccess.h"
#include "tests/support/SyntheticFingerprints.h"

namespace qen {
namespace {

using Fingerprint = std::vector<std::uint32_t>;

using test::LogTail;

// Durations become 100 ns ticks (10,000,000 per second), rounded to the nearest tick. An empty
// fingerprint argument leaves AudioFingerprint unset rather than setting an empty one.
FileEntryPtr Video(const std::string& path, double seconds, Fingerprint fingerprint = {}) {
    auto entry = std::make_shared<FileEntry>();
    entry->SetPath(path);
    MediaInfo info;
    info.Duration = TimeSpan{static_cast<std::int64_t>(std::llround(seconds * 10'000'000.0))};
    entry->mediaInfo = info;
    entry->invalid = false;
    if (!fingerprint.empty())
        entry->AudioFingerprint = std::move(fingerprint);
    return entry;
}

// ---- the slider ----

TEST(FingerprintSliderTest, EveryVersionGivesThePlainLoopsResult) {
    std::mt19937 rng(7);
    const float thresholds[] = {0.8f, 0.5f, 0.0f, -1.0f, 1.0f, 1.5f, 0.95f, std::nanf("")};
    std::size_t related = 0;
    for (int round = 0; round < 3000; ++round) {
        const std::size_t m = std::uniform_int_distribution<std::size_t>(0, 120)(rng);
        const std::size_t n = std::uniform_int_distribution<std::size_t>(0, 60)(rng);
        Fingerprint source = test::RandomFingerprint(rng, m), clip;
        if (n <= m && m > 0 && round % 2 == 0) {
            // A stretch of the source, sometimes planted twice so that offsets tie.
            const std::size_t offset = std::uniform_int_distribution<std::size_t>(0, m - n)(rng);
            // The clip is the n values of the source starting at offset.
            clip = test::ClipOf(source, offset, n, round % 3, rng);
            // The second copy is planted only when it fits inside the source.
            if (round % 4 == 0 && offset + 2 * n <= m)
                std::copy(source.begin() + static_cast<std::ptrdiff_t>(offset),
                          source.begin() + static_cast<std::ptrdiff_t>(offset + n),
                          source.begin() + static_cast<std::ptrdiff_t>(offset + n));
            ++related;
        } else {
            clip = test::RandomFingerprint(rng, n);
        }
        const float t = thresholds[round % std::size(thresholds)];
        const SlideResult expected = FingerprintSlider::Reference(clip, source, t);
        for (const auto& version : FingerprintSlider::Versions()) {
            const SlideResult got =
                version.Run(clip.data(), clip.size(), source.data(), source.size(), t);
            ASSERT_EQ(got, expected) << version.Name << " n=" << n << " m=" << m << " t=" << t;
        }
    }
    // More than a third of the 3000 rounds must take the related branch, so the equality above is
    // not shown on random pairs alone.
    EXPECT_GT(related, 1000u);
}

TEST(FingerprintSliderTest, BestOffsetEarliestOnTiesAndNothingBelowTheThreshold) {
    std::mt19937 rng(11);
    Fingerprint source = test::RandomFingerprint(rng, 300);
    const Fingerprint clip = test::ClipOf(source, 37, 40, 0, rng);
    // The clip's stretch now sits at 37 and at 200 with equal scores; the expected 37 shows the
    // earliest offset wins.
    std::copy(clip.begin(), clip.end(), source.begin() + 200);  // the same stretch again, later
    for (const auto& version : FingerprintSlider::Versions()) {
        SCOPED_TRACE(version.Name);
        const auto run = [&](const Fingerprint& c, float t) {
            return version.Run(c.data(), c.size(), source.data(), source.size(), t);
        };
        EXPECT_EQ(run(clip, 0.8f), (SlideResult{1.0f, 37}));
        // Two changed bits per value: similarity 1 - 2/32 = 0.9375 at the same offset.
        const Fingerprint noisy = [&] {
            Fingerprint c = clip;
            for (auto& v : c)
                v ^= 0x00010001u;
            return c;
        }();
        EXPECT_EQ(run(noisy, 0.9f), (SlideResult{0.9375f, 37}));
        // Below the threshold the result is {0, 0}, not the best similarity found.
        EXPECT_EQ(run(noisy, 0.99f), (SlideResult{0.0f, 0}));
        const Fingerprint unrelated = test::RandomFingerprint(rng, 40);
        EXPECT_EQ(run(unrelated, 0.8f), (SlideResult{0.0f, 0}));
        // A clip longer than the source has no offset.
        EXPECT_EQ(version.Run(source.data(), source.size(), clip.data(), clip.size(), 0.0f),
                  (SlideResult{}));
    }
}

// ---- sample times ----

TEST(PartialClipSampleTimesTest, Table) {
    // Each row gives the source and clip durations in seconds, the clip's fingerprint length in
    // the same units, and the offset. Two units give one sample at the middle, 4 or 5 give samples
    // at 0.33 and 0.66 of the usable length, and 10 or 20 give the quarter points. The usable
    // length is the smallest of the clip length, the source's remainder after the offset, and the
    // fingerprint length.
    const struct {
        double Source, Clip;
        std::int32_t Fingerprint, Offset;
        std::vector<double> Times;
    } cases[] = {
        {600, 2, 2, 0, {1.0}},
        {600, 20, 20, 0, {5.0, 10.0, 15.0}},
        {600, 5, 5, 100, {5 * 0.33, 5 * 0.66}},
        // The clip runs past the source's end: only the part inside counts.
        {100, 20, 20, 90, {2.5, 5.0, 7.5}},
        // A short fingerprint bounds the length too.
        {600, 20, 4, 0, {4 * 0.33, 4 * 0.66}},
        {100, 20, 20, 100, {}},
        {100, 20, 20, 150, {}},
        // 0.5 x 0.15 = 0.075 is not below 0.15 - 0.1.
        {600, 0.15, 0, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Source << "/" << c.Clip << " @" << c.Offset);
        const auto times =
            detail::PartialClipVisualSampleTimes(c.Source, c.Clip, c.Fingerprint, c.Offset);
        ASSERT_EQ(times.size(), c.Times.size());
        for (std::size_t i = 0; i < times.size(); ++i)
            EXPECT_DOUBLE_EQ(times[i], c.Times[i]);
    }
}

// ---- assignment ----

TEST(PartialClipAssignmentTest, EachClipGoesToItsLongestSourceOneGroupPerSource) {
    // Clip 3 matches sources 1 and 0 (the better match in 1): it goes to 0.
    const std::vector<PartialClipCandidate> candidates{
        {1, 3, 0.99f, 5}, {0, 3, 0.81f, 9}, {1, 2, 0.9f, 4}, {0, 4, 0.85f, 1}};
    const auto assignments = detail::AssignPartialClipGroups(candidates);
    ASSERT_EQ(assignments.size(), 3u);
    const auto view = [](const PartialClipAssignment& a) {
        return std::make_tuple(a.Source, a.Clip, a.Offset);
    };
    EXPECT_EQ(view(assignments[0]), std::make_tuple(0, 3, 9));
    EXPECT_EQ(view(assignments[1]), std::make_tuple(0, 4, 1));
    EXPECT_EQ(view(assignments[2]), std::make_tuple(1, 2, 4));
    EXPECT_EQ(assignments[0].GroupId, assignments[1].GroupId);
    EXPECT_NE(assignments[0].GroupId, assignments[2].GroupId);
    EXPECT_FALSE(assignments[0].GroupId.IsEmpty());
}

// ---- engine steps on a catalogue ----

class PartialClipsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The engine reads the shared catalogue, so each test starts and ends with it empty.
        // Switching off the visual match keeps the full pass from decoding frames.
        DatabaseUtils::Database().Entries.Clear();
        Engine.Settings.PartialClipRequireVisualMatch = false;
        Engine.Settings.ExtendedFFToolsLogging = true;
    }
    void TearDown() override { DatabaseUtils::Database().Entries.Clear(); }
    FileEntryPtr Add(FileEntryPtr entry) {
        DatabaseUtils::Database().Entries.Add(entry);
        return entry;
    }
    ScanEngine Engine;
};

TEST_F(PartialClipsTest, CandidateSearchVisitsExactlyTheRatioWindow) {
    // Longest first; the comments give the ratio to the first entry.
    PartialEligibleList eligible{
        Video("/v/a.mp4", 100),  Video("/v/b.mp4", 100),   // 1: same length
        Video("/v/c.mp4", 95),                             // 0.95: a full duplicate
        Video("/v/d.mp4", 94.9),                           // compared
        Video("/v/e.mp4", 10),                             // 0.1 = the minimum: compared
        Video("/v/f.mp4", 9.99),                           // below: the search stops
        Video("/v/g.mp4", 1.0),                            // the shortest source with pairs
        Video("/v/h.mp4", 0.99), Video("/v/k.mp4", 0.5)};  // sources under 1 s have none
    Engine.Settings.PartialClipMinRatio = 0.1;
    // Runs the search with the given worker count and records every pair the comparison is asked
    // about. The lock is needed because the callback runs on worker threads. The fake match
    // depends on i and j, so each candidate can be told apart.
    const auto search = [&](int degree, const PartialPairFilter& filter) {
        Engine.Settings.MatchingMaxDegreeOfParallelism = degree;
        std::mutex lock;
        std::set<std::pair<int, int>> asked;
        const auto found = ScanEngineTestAccess(Engine).CollectPartialMatchCandidates(
            eligible, filter, [&](std::int32_t i, std::int32_t j) {
                std::lock_guard guard(lock);
                asked.insert({i, j});
                return std::optional<PartialPairMatch>(
                    PartialPairMatch{0.5f + 0.01f * float(i + j), i * 10 + j});
            });
        // ComparedPairs must count exactly the pairs handed to the comparison.
        EXPECT_EQ(found.ComparedPairs, static_cast<std::int64_t>(asked.size()));
        return std::make_pair(asked, found.Candidates);
    };
    const auto [asked, candidates] = search(1, {});
    // For sources a and b, d is compared (ratio 0.949), c is skipped at 0.95, e is compared at
    // 0.1, and f at 0.0999 ends the inner loop. For c (95), e and f are both near 0.105. For e
    // (10), f at 0.999 is skipped and g at 0.1 is compared. For f (9.99), g at 0.1001 is compared
    // and h stops it. g pairs only with k (ratio 0.5), and sources under 1 s get no pairs.
    const std::set<std::pair<int, int>> expected{{0, 3}, {0, 4}, {1, 3}, {1, 4}, {2, 4}, {2, 5},
                                                 {3, 4}, {3, 5}, {4, 6}, {5, 6}, {6, 8}};
    EXPECT_EQ(asked, expected);
    // Same candidates, in the same order, with 8 workers.
    const auto [asked8, candidates8] = search(8, {});
    EXPECT_EQ(asked8, expected);
    // The candidates must come back in the same order at any thread count.
    EXPECT_EQ(candidates8, candidates);
    ASSERT_EQ(candidates.size(), expected.size());
    EXPECT_TRUE(
        std::is_sorted(candidates.begin(), candidates.end(), [](const auto& x, const auto& y) {
            return std::make_pair(x.Source, x.Clip) < std::make_pair(y.Source, y.Clip);
        }));
    // The filter and the folder gate take pairs out before they count.
    const auto [filtered, unused] = search(2, [](std::int32_t, std::int32_t j) { return j != 4; });
    EXPECT_EQ(filtered, (std::set<std::pair<int, int>>{
                            {0, 3}, {1, 3}, {2, 5}, {3, 5}, {4, 6}, {5, 6}, {6, 8}}));
    // All entries share the folder /v, so this mode leaves no pair to compare.
    Engine.Settings.FolderMatchMode = FolderMatchMode::DifferentFolderOnly;
    EXPECT_TRUE(search(2, {}).first.empty());
}

// 120 random fingerprints with lengths spread log-uniformly from 20 to 900, plus 30 clips cut from
// the first 30. The plain double loop applies the same rules as the search. Pairs with a ratio of
// 0.95 or more are skipped, a ratio below the minimum ends the inner loop, a clip fingerprint that
// is not shorter is skipped, and the reference slider decides the rest.
TEST_F(PartialClipsTest, SearchGivesThePlainLoopsPairsAndOffsetsAtAnyThreadCount) {
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> logLength(std::log(20.0), std::log(900.0));
    PartialEligibleList entries;
    for (int i = 0; i < 120; ++i) {
        auto fp = test::RandomFingerprint(rng, static_cast<std::size_t>(std::exp(logLength(rng))));
        entries.push_back(
            Video("/v/" + std::to_string(i) + ".mp4", static_cast<double>(fp.size()), fp));
    }
    for (int c = 0; c < 30; ++c) {
        const auto& source = *entries[static_cast<std::size_t>(c)]->AudioFingerprint;
        // The clip takes between a half and a sixth of the source, but at least 4 blocks.
        const std::size_t length = std::max<std::size_t>(4, source.size() / (2 + c % 5));
        const std::size_t at =
            std::uniform_int_distribution<std::size_t>(0, source.size() - length)(rng);
        auto fp = test::ClipOf(source, at, length, c % 7, rng);
        entries.push_back(
            Video("/v/c" + std::to_string(c) + ".mp4", static_cast<double>(fp.size()), fp));
    }
    const PartialEligibleList eligible = detail::OrderLongestFirst(entries);
    const float threshold = 0.8f;
    const auto fp = [&](std::int32_t i) {
        return std::span<const std::uint32_t>(*eligible[std::size_t(i)]->AudioFingerprint);
    };

    std::vector<PartialClipCandidate> plain;
    for (std::int32_t i = 0; i + 1 < std::int32_t(eligible.size()); ++i)
        for (std::int32_t j = i + 1; j < std::int32_t(eligible.size()); ++j) {
            const double r = detail::PartialClipDurationSeconds(*eligible[std::size_t(j)]) /
                             detail::PartialClipDurationSeconds(*eligible[std::size_t(i)]);
            if (r >= 0.95)
                continue;
            if (r < Engine.Settings.PartialClipMinRatio)
                break;
            if (fp(j).size() >= fp(i).size())
                continue;
            const SlideResult result = FingerprintSlider::Reference(fp(j), fp(i), threshold);
            if (result.Similarity >= threshold)
                plain.push_back({i, j, result.Similarity, result.Offset});
        }
    // At least 25 matches must exist, so the comparison is not made on an empty list.
    ASSERT_GE(plain.size(), 25u);
    for (const int degree : {1, 8}) {
        SCOPED_TRACE(degree);
        Engine.Settings.MatchingMaxDegreeOfParallelism = degree;
        const auto found = ScanEngineTestAccess(Engine).CollectPartialMatchCandidates(
            eligible, [&](std::int32_t i, std::int32_t j) { return fp(j).size() < fp(i).size(); },
            [&](std::int32_t i, std::int32_t j) -> std::optional<PartialPairMatch> {
                const auto [sim, offset] = detail::SlidingWindowCompare(fp(j), fp(i), threshold);
                // A negated >= also treats a NaN similarity as no match.
                if (!(sim >= threshold))
                    return std::nullopt;
                return PartialPairMatch{sim, offset};
            });
        // At 1 and at 8 workers, the search must return exactly the plain loop's candidates, in
        // the same order.
        EXPECT_EQ(found.Candidates, plain);
    }
}

// Of the seven entries, only film, scene and other are eligible. The log line checks that count of
// 3 and the 120 to 600 block range.
TEST_F(PartialClipsTest, FindsTheClipWithItsOffsetAndLeavesGroupedAndUnrelatedAlone) {
    std::mt19937 rng(3);
    const Fingerprint film = test::RandomFingerprint(rng, 600);
    auto source = Add(Video("/v/film.mkv", 600, film));
    auto clip = Add(Video("/v/scene.mp4", 120, test::ClipOf(film, 180, 120, 2, rng)));
    Add(Video("/v/other.mp4", 300, test::RandomFingerprint(rng, 300)));
    // Already in a group of the pairwise comparison: takes no part.
    auto grouped = Add(Video("/v/grouped.mp4", 60, test::ClipOf(film, 10, 60, 0, rng)));
    Engine.Duplicates.push_back(
        std::make_shared<DuplicateItem>(*grouped, 0.0f, Guid::NewGuid(), DuplicateFlags::None));
    // Silent, too short or flagged: not eligible either.
    Add(Video("/v/silent.mp4", 100, Fingerprint(100, 0)));
    Add(Video("/v/one.mp4", 100, test::ClipOf(film, 0, 1, 0, rng)));
    auto flagged = Add(Video("/v/flagged.mp4", 100, test::ClipOf(film, 300, 100, 0, rng)));
    flagged->Flags |= EntryFlags::SilentAudioTrack;
    // The scene's ratio is 120 / 600 = 0.2, exactly at this minimum.
    Engine.Settings.PartialClipMinRatio = 0.2;

    LogTail log;
    ScanEngineTestAccess(Engine).ScanForPartialDuplicates();
    // The item of the earlier comparison stays first, and the source and clip are appended after
    // it under one new group.
    ASSERT_EQ(Engine.Duplicates.size(), 3u);
    const DuplicateItem& s = *Engine.Duplicates[1];
    const DuplicateItem& c = *Engine.Duplicates[2];
    EXPECT_EQ(s.Path(), source->Path());
    EXPECT_EQ(s.Similarity, 100.0f);
    EXPECT_EQ(s.Flags, DuplicateFlags::None);
    EXPECT_EQ(c.Path(), clip->Path());
    EXPECT_EQ(c.Flags, DuplicateFlags::PartialClip);
    EXPECT_EQ(c.PartialClipOffset.Ticks, 180 * TimeSpan::kTicksPerSecond);
    EXPECT_EQ(c.PartialClipOffsetDisplay(), "@ 00:03:00");
    EXPECT_NEAR(c.Similarity, 100.0f * (1.0f - 2.0f / 32.0f),
                1.0f);  // two bits per value, or fewer on a repeat
    EXPECT_EQ(s.GroupId, c.GroupId);
    EXPECT_NE(s.GroupId, Engine.Duplicates[0]->GroupId);
    const std::string text = log.Text();
    EXPECT_NE(text.find("Partial clip detection: comparing 3 video(s) (fingerprint blocks: "
                        "min=120, max=600)..."),
              std::string::npos);
    EXPECT_NE(text.find("[Partial] scene.mp4 in film.mkv: sim="), std::string::npos);
    EXPECT_NE(text.find("@ 180s (threshold 80%, fp 120/600 blocks)"), std::string::npos);
    EXPECT_NE(text.find("formed 1 clip-source assignment(s)."), std::string::npos);

    // A stricter threshold than the clip's similarity finds nothing.
    Engine.Duplicates.resize(1);
    // 0.99 lies above the clip's similarity of about 0.94, so no candidate is kept.
    Engine.Settings.PartialClipSimilarityThreshold = 0.99;
    ScanEngineTestAccess(Engine).ScanForPartialDuplicates();
    EXPECT_EQ(Engine.Duplicates.size(), 1u);
    // So does a minimum ratio above the clip's 0.2.
    Engine.Settings.PartialClipSimilarityThreshold = 0.8;
    Engine.Settings.PartialClipMinRatio = 0.21;
    ScanEngineTestAccess(Engine).ScanForPartialDuplicates();
    EXPECT_EQ(Engine.Duplicates.size(), 1u);
}

// Clip 2 matches a and b, and clip 3 matches a. Assignment first gives both clips to a, the
// longest source. The verifier rejects only (a, c), so clip 2 moves on to b in a second round and
// is accepted there with b's offset, 20.
TEST_F(PartialClipsTest, GateRoundsMoveADroppedClipToItsNextSource) {
    PartialEligibleList eligible{Video("/v/a.mp4", 600), Video("/v/b.mp4", 400),
                                 Video("/v/c.mp4", 60), Video("/v/d.mp4", 50)};
    const std::vector<PartialClipCandidate> candidates{
        {0, 2, 0.9f, 10}, {1, 2, 0.95f, 20}, {0, 3, 0.9f, 5}};
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> asked;
    const PartialClipVerifier verifier = [&](const FileEntry& s, const FileEntry& c, std::int32_t,
                                             float& sim) {
        std::lock_guard guard(lock);
        asked.emplace_back(s.Path(), c.Path());
        // The reported similarity is set on every call, whatever the verdict.
        sim = 0.5f;
        return !(s.Path() == "/v/a.mp4" && c.Path() == "/v/c.mp4");
    };
    LogTail log;
    const auto result =
        ScanEngineTestAccess(Engine).AssignAndVerifyPartialClips(eligible, candidates, verifier);
    ASSERT_EQ(result.size(), 2u);
    EXPECT_EQ(std::make_pair(result[0].Source, result[0].Clip), std::make_pair(0, 3));
    EXPECT_EQ(std::make_pair(result[1].Source, result[1].Clip), std::make_pair(1, 2));
    EXPECT_EQ(result[1].Offset, 20);
    // Accepted pairs are not verified again.
    EXPECT_EQ(asked.size(), 3u);
    const std::string text = log.Text();
    EXPECT_NE(text.find("Partial clip detection: 1 clip(s) reassigned to their next candidate "
                        "source, verifying "
                        "again (round 2)"),
              std::string::npos);
    EXPECT_NE(text.find("Partial clip detection: visual gate kept 1/2 assignment(s), dropped 1"),
              std::string::npos);
    EXPECT_NE(text.find("[Partial] Visual gate dropped c.mp4 in a.mp4: visualSim="),
              std::string::npos);
}

// Each case must refuse and report similarity 0, overwriting the -1 set before the call, and log
// its own reason. In the gate run, the pair with the missing clip is dropped, while the blocked
// entry is kept without any frame being read.
TEST_F(PartialClipsTest, GateKeepsUnsampleableEntriesButNeverConfirmsWhatItCouldNotSee) {
    // Files that do not exist: no frame can be decoded on either side.
    const auto source = Video("/nonexistent/qen/film.mkv", 600, Fingerprint(600, 1));
    const auto clip = Video("/nonexistent/qen/scene.mp4", 20, Fingerprint(20, 1));
    const struct {
        const char* Name;
        FileEntryPtr Source, Clip;
        std::int32_t Offset;
        const char* Reason;
    } cases[] = {
        {"NoFrames", source, clip, 37,
         "no frame could be decoded at the sample times in both files"},
        {"OffsetBeyondTheSource", source, clip, 600, "no sample time lies inside both files"},
        {"NoDuration", source, Video("/nonexistent/qen/x.mp4", 0), 0, "a duration is unknown"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        LogTail log;
        float similarity = -1.0f;
        EXPECT_FALSE(ScanEngineTestAccess(Engine).VerifyPartialClipVisually(*c.Source, *c.Clip,
                                                                            c.Offset, similarity));
        EXPECT_EQ(similarity, 0.0f);
        EXPECT_NE(log.Text().find(std::string(": ") + c.Reason + "; the clip is not confirmed."),
                  std::string::npos);
    }
    // An entry whose frames failed before bypasses the gate and is kept.
    const auto blocked = Video("/nonexistent/qen/blocked.mp4", 20, Fingerprint(20, 1));
    // The thumbnail error marks the entry as one whose frames failed earlier, which is what lets
    // it pass the gate.
    blocked->SetHasThubmanilError(true);
    PartialEligibleList eligible{source, clip, blocked};
    const auto kept = ScanEngineTestAccess(Engine).RunPartialClipVisualGate(
        eligible, {{0, 1, 0.9f, 37, Guid::NewGuid()}, {0, 2, 0.9f, 3, Guid::NewGuid()}},
        [this](const FileEntry& s, const FileEntry& c, std::int32_t o, float& sim) {
            return ScanEngineTestAccess(Engine).VerifyPartialClipVisually(s, c, o, sim);
        });
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].Clip, 2);
}

// A catalogue in the scratch folder holds the scan journal. Switching off the native binding makes
// sampling run the ffmpeg executable at the configured path. The script appends every
// scan-inflight marker file it finds to seen.txt and then fails, so the test sees which phase was
// open while sampling ran.
TEST_F(PartialClipsTest, GateSamplesInsideTheCrashPhaseThatQuarantinesItsFile) {
    test::ScratchFolder dir;
    const CatalogueFolder folder(dir.Path());
    ScanEngineTestAccess(Engine).UseCatalogue(std::make_shared<Catalogue>(folder));
    FfmpegEngine::SetUseNativeBinding(false);
    // A stand-in ffmpeg that records the journal's markers while it runs, then fails.
    const std::string seen = dir / "seen.txt";
    FfmpegEngine::SetFFmpegPath(test::WriteScript(
        dir / "ffmpeg", "for m in '" + dir.Path() +
                            "'/scan-inflight-*.txt; do cat \"$m\"; echo; done >> '" + seen +
                            "'\nexit 1"));
    // Clears the global ffmpeg path when the test ends, so later tests do not run the script.
    struct Restore {
        ~Restore() { FfmpegEngine::SetFFmpegPath(""); }
    } restore;
    // The files exist, so verification gets as far as running the tool.
    test::WriteFile(dir / "film.mp4", "x");
    test::WriteFile(dir / "scene.mp4", "x");
    const auto source = Video(dir / "film.mp4", 600), clip = Video(dir / "scene.mp4", 20);
    float similarity = 0.0f;
    EXPECT_FALSE(
        ScanEngineTestAccess(Engine).VerifyPartialClipVisually(*source, *clip, 37, similarity));
    const std::string markers = test::ReadFile(seen);
    EXPECT_NE(markers.find("partialverify|" + source->Path()), std::string::npos) << markers;
    EXPECT_NE(markers.find("partialverify|" + clip->Path()), std::string::npos) << markers;
    // After verification the journal holds no leftovers, so the phase markers are removed once
    // sampling ends, even though it failed.
    EXPECT_TRUE(ScanCrashJournal(folder).CollectLeftovers().empty());

    // Had the process crashed in there, the next run quarantines the file...
    const std::vector<ScanCrashJournal::Suspect> suspects{
        {std::string(ScanCrashJournal::kPhasePartialVerify), clip->Path()}};
    FileEntrySet entries;
    entries.Add(clip);
    // One suspect in the verification phase quarantines one entry and sets its thumbnail error
    // flag.
    EXPECT_EQ(detail::ApplyCrashQuarantine(entries, suspects, nullptr), 1);
    EXPECT_TRUE(clip->HasThubmanilError());
    // ...and its gate keeps the pair without decoding the file again.
    const auto kept = ScanEngineTestAccess(Engine).RunPartialClipVisualGate(
        {source, clip}, {{0, 1, 0.9f, 37, Guid::NewGuid()}},
        [](const FileEntry&, const FileEntry&, std::int32_t, float&) -> bool {
            throw std::logic_error("decoded");
        });
    EXPECT_EQ(kept.size(), 1u);
}

}  // namespace
}  // namespace qen
