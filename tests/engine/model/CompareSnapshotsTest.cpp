/*
 * Tests the snapshot comparison and the reference pair tests it is checked against. It covers the
 * gray measure against a plain byte loop and gray video totals that stop early. It also covers the
 * share of matching hashes, the flags the classic modes set, mirrored frames, the embedding
 * fallback and the folder gate. The rest builds snapshots from catalogue entries and drops
 * legacy-sized frames. The fixture builds `tests` and `reference` from one `settings`, and the
 * tests change `settings` after construction and expect each later call to see the change.
 */
#include "core/engine/model/CompareSnapshots.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/catalogue/Settings.h"
#include "core/media/frames/PerceptualHash.h"
#include "tests/support/ReferenceSimilarity.h"

namespace qen {
namespace {

// A frame of `size` equal bytes; 1,024 is the 32 x 32 size, and 768 is used throughout as the
// wrong, legacy length.
GrayFrame Filled(std::uint8_t value, std::size_t size = 1024) {
    return GrayFrame(size, value);
}

// Uniform bytes from 0 to 255; every caller seeds its generator, so each run sees the same frames.
GrayFrame RandomFrame(std::mt19937& rng, std::size_t size = 1024) {
    GrayFrame frame(size);
    std::uniform_int_distribution<int> byte(0, 255);
    for (auto& b : frame)
        b = static_cast<std::uint8_t>(byte(rng));
    return frame;
}

// The measure written out byte by byte, as a reference for the vector code.
float ReferenceDifference(const GrayFrame& a, const GrayFrame& b, bool black, bool white) {
    // Only pixels that survive the masks add to `count`, so the mean is over kept pixels, not over
    // the frame size.
    std::uint64_t sum = 0, count = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // A pixel is dropped when either frame is near black (at most 32) or, below, near white
        // (at least 240); 33 and 239 are kept.
        if (black && (a[i] <= 32 || b[i] <= 32))
            continue;
        if (white && (a[i] >= 240 || b[i] >= 240))
            continue;
        sum += static_cast<std::uint64_t>(std::abs(int(a[i]) - int(b[i])));
        ++count;
    }
    // Every pixel masked away gives not-a-number, which the comparison reads as no usable data.
    if (count == 0)
        return NAN;
    // The mean is scaled by 1/256, so black against white gives 255/256, not 1.
    return static_cast<float>(sum) / static_cast<float>(count) * (1.0f / 256.0f);
}

// Member order matters: `settings` and `positions` are declared before the two objects built from
// them.
class CompareSnapshotsTest : public ::testing::Test {
protected:
    Settings settings;
    // Eight sample positions as fractions of the duration; on the 100-second video below they give
    // keys near 10 to 80 seconds.
    std::vector<float> positions{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f};
    CompareSnapshots tests{settings, positions};
    // The pair tests as the rules state them: the oracle of the comparison's
    // pair loops, so its own cases are checked here.
    test::ReferenceSimilarity reference{settings, positions};

    // A video entry: any number of frames and optional hashes, with no image flag set.
    static test::SnapshotEntry Video(std::vector<GrayFrame> frames,
                                     std::vector<std::uint64_t> hashes = {}) {
        test::SnapshotEntry entry;
        entry.Snapshot.Gray = std::move(frames);
        entry.Snapshot.PHashes = std::move(hashes);
        return entry;
    }
    // An image entry always holds exactly one frame.
    static test::SnapshotEntry Image(GrayFrame frame) {
        test::SnapshotEntry entry;
        entry.IsImage = true;
        entry.Snapshot.Gray = {std::move(frame)};
        return entry;
    }
};

// Exact equality is expected because both sides sum whole bytes and then do the same float steps.
TEST_F(CompareSnapshotsTest, GrayDifferenceMatchesTheByteByByteMeasure) {
    std::mt19937 rng(7);
    // Sizes that are and are not whole multiples of 16, down to a single byte, so every length
    // path is measured.
    for (const std::size_t size : {1024u, 16u, 20u, 1u}) {
        for (int round = 0; round < 20; ++round) {
            GrayFrame a = RandomFrame(rng, size), b = RandomFrame(rng, size);
            // Plenty of values at and beside the thresholds.
            for (std::size_t i = 0; i < size; i += 3)
                a[i] = static_cast<std::uint8_t>(31 + (i % 4));
            // Values 31 to 34 in `a` and 238 to 241 in `b` straddle the black and white
            // thresholds.
            for (std::size_t i = 1; i < size; i += 5)
                b[i] = static_cast<std::uint8_t>(238 + (i % 4));
            for (const bool black : {false, true})
                for (const bool white : {false, true}) {
                    const float expected = ReferenceDifference(a, b, black, white);
                    const float actual = CompareSnapshots::GrayDifference(a, b, black, white);
                    // Not-a-number never compares equal, so that case is checked on its own.
                    if (std::isnan(expected))
                        EXPECT_TRUE(std::isnan(actual));
                    else
                        EXPECT_EQ(actual, expected) << size << " " << black << white;
                }
        }
    }
}

// Hand-picked frames whose results can be worked out directly.
TEST_F(CompareSnapshotsTest, GrayDifferenceEdges) {
    const struct {
        const char* name;
        GrayFrame a, b;
        bool black, white;
        float expected;  // NAN: no usable pixel
    } cases[] = {
        {"identical", Filled(77), Filled(77), false, false, 0.0f},
        {"black against white", Filled(0), Filled(255), false, false, 255.0f / 256.0f},
        {"all near black, black ignored", Filled(32), Filled(0), true, false, NAN},
        {"all near white, white ignored", Filled(240), Filled(250), false, true, NAN},
        {"just inside both thresholds", Filled(33), Filled(239), true, true, 206.0f / 256.0f},
    };
    for (const auto& c : cases) {
        const float actual = CompareSnapshots::GrayDifference(c.a, c.b, c.black, c.white);
        if (std::isnan(c.expected))
            EXPECT_TRUE(std::isnan(actual)) << c.name;
        else
            EXPECT_FLOAT_EQ(actual, c.expected) << c.name;
    }
    // Frames of different lengths are refused with an exception rather than measured.
    EXPECT_THROW(CompareSnapshots::GrayDifference(Filled(0), Filled(0, 768), false, false),
                 std::invalid_argument);
}

// At 96 percent each frame may differ by 0.04, so four frames allow 0.16, a total of 40.96/256: 22
// and 40 fit, 21 + 21 = 42 does not. A match reports the total over four frames; a refusal reports
// 1.
TEST_F(CompareSnapshotsTest, GrayVideosStopOnceTheTotalPassesTheLimit) {
    settings.Percent = 96.0f;  // a mean of 0.04 per frame; 4 frames allow a total of 0.16
    const struct {
        const char* name;
        std::vector<int>
            offsets;  // per frame: entry2 = entry1 + offset, so each measure is offset/256
        bool match;
        float difference;
    } cases[] = {
        {"identical", {0, 0, 0, 0}, true, 0.0f},
        {"within", {11, 11, 0, 0}, true, 22.0f / 256.0f / 4.0f},
        {"one frame far, mean within", {40, 0, 0, 0}, true, 40.0f / 256.0f / 4.0f},
        {"total passes the limit", {21, 21, 0, 0}, false, 1.0f},
    };
    for (const auto& c : cases) {
        std::vector<GrayFrame> a, b;
        for (int offset : c.offsets) {
            a.push_back(Filled(100));
            b.push_back(Filled(static_cast<std::uint8_t>(100 + offset)));
        }
        // A sentinel, so the test fails if the call leaves the output unwritten.
        float difference = -5;
        EXPECT_EQ(reference.TryCompareGrayVideos(a, Video(b), false, false, difference), c.match)
            << c.name;
        EXPECT_FLOAT_EQ(difference, c.difference) << c.name;
    }

    // The third frame is never measured once the first two exceed the limit:
    // its wrong length would otherwise throw.
    std::vector<GrayFrame> a(4, Filled(100));
    // Two frames offset by 21 already total 42/256, past the limit, so the 768-byte third frame is
    // never reached.
    std::vector<GrayFrame> b{Filled(121), Filled(121), Filled(0, 768), Filled(100)};
    float difference = 0;
    EXPECT_FALSE(reference.TryCompareGrayVideos(a, Video(b), false, false, difference));

    // Masked away everywhere: not a number, no match.
    std::vector<GrayFrame> dark(4, Filled(10));
    // With black masked, bytes of 10 leave no pixel, so there is no match and the difference is 1.
    EXPECT_FALSE(reference.TryCompareGrayVideos(dark, Video(dark), true, false, difference));
    EXPECT_EQ(difference, 1.0f);
}

// A position matches when at most two bits differ, and 0.6 x 8 = 4.8 rounds up to 5 required
// positions.
TEST_F(CompareSnapshotsTest, PHashesNeedTheRequiredShareOfMatchingPositions) {
    settings.Percent = 96.0f;  // floor(0.04 x 64) = 2 differing bits allowed per position
    settings.PHashRequiredMatchingSampleRatio = 0.6f;  // 5 of 8
    const std::uint64_t base = 0x0123456789ABCDEFull;
    const std::uint64_t near = base ^ 0b11;   // 2 bits: a match
    const std::uint64_t far = base ^ 0xFF00;  // 8 bits: no match
    const std::vector<std::uint64_t> hashes1(8, base);
    const struct {
        const char* name;
        // Far hashes fill the first positions, then near ones, and the rest stay equal to `base`.
        int nearCount, farCount;  // the rest identical, far positions first
        bool match;
    } cases[] = {
        {"identical", 0, 0, true},
        {"three far, five match", 2, 3, true},
        {"four far: 5 can no longer be reached", 0, 4, false},
    };
    for (const auto& c : cases) {
        std::vector<std::uint64_t> hashes2(8, base);
        int i = 0;
        for (int k = 0; k < c.farCount; ++k)
            hashes2[i++] = far;
        for (int k = 0; k < c.nearCount; ++k)
            hashes2[i++] = near;
        float difference = -5;
        EXPECT_EQ(reference.TryComparePHashes(&hashes1, &hashes2, difference), c.match) << c.name;
        // The difference is the mean share of differing bits over all eight positions, far ones
        // included: three far and two near give (24 + 4) / 512.
        const float expected = c.match ? (c.farCount * 8 + c.nearCount * 2) / 64.0f / 8.0f : 1.0f;
        EXPECT_FLOAT_EQ(difference, expected) << c.name;
    }

    float difference = 0;
    // A missing or empty hash list is never a match.
    EXPECT_FALSE(reference.TryComparePHashes(nullptr, &hashes1, difference));
    const std::vector<std::uint64_t> none;
    EXPECT_FALSE(reference.TryComparePHashes(&none, &hashes1, difference));

    // The run's cached count applies when the pair has one hash per position.
    std::vector<std::uint64_t> threeFar(8, base);
    threeFar[5] = threeFar[6] = threeFar[7] = far;
    // A cached count of 8 for eight positions makes three far positions fail, though the ratio
    // alone would need only 5.
    reference.RequiredPHashMatches = {true, 8};
    EXPECT_FALSE(reference.TryComparePHashes(&hashes1, &threeFar, difference));
    const std::vector<std::uint64_t> shorter1(hashes1.begin(), hashes1.begin() + 7);
    // With seven positions the cached count does not apply; 0.6 x 7 rounds up to 5, and only
    // positions 5 and 6 of the first seven are far.
    EXPECT_TRUE(reference.TryComparePHashes(&shorter1, &threeFar,
                                            difference));  // 7 positions: own count, 5

    // A threshold above 100 percent makes the reference throw rather than compare.
    settings.Percent = 101.0f;
    EXPECT_THROW(reference.TryComparePHashes(&hashes1, &hashes1, difference), std::out_of_range);
}

// `onlyHashAlike` differs from `video` by 100 gray levels but one hash bit per position;
// `onlyGrayAlike` has equal frames but every hash bit inverted.
TEST_F(CompareSnapshotsTest, ClassicModesSetTheirFlags) {
    const std::uint64_t base = 0xF0F0F0F0F0F0F0F0ull;
    const std::vector<GrayFrame> gray(8, Filled(100));
    const std::vector<GrayFrame> grayFar(8, Filled(200));
    const auto video = Video(gray, std::vector<std::uint64_t>(8, base));
    const auto onlyHashAlike = Video(grayFar, std::vector<std::uint64_t>(8, base ^ 1));
    const auto onlyGrayAlike = Video(gray, std::vector<std::uint64_t>(8, ~base));
    const auto imageA = Image(Filled(100)), imageB = Image(Filled(103));

    const struct {
        const char* name;
        bool pHash, combined;
        const test::SnapshotEntry *a, *b;
        bool match;
        DuplicateFlags flags;
        float difference;
    } cases[] = {
        {"gray only", false, false, &video, &onlyGrayAlike, true, DuplicateFlags::None, 0.0f},
        {"pHash only", true, false, &video, &onlyHashAlike, true, DuplicateFlags::None,
         1.0f / 64.0f},
        {"pHash only, hashes differ", true, false, &video, &onlyGrayAlike, false,
         DuplicateFlags::None, 1.0f},
        {"combined, hash alone", false, true, &video, &onlyHashAlike, true,
         DuplicateFlags::PHashMatched, 1.0f / 64.0f},
        {"combined, gray alone", true, true, &video, &onlyGrayAlike, true,
         DuplicateFlags::GrayscaleMatched, 0.0f},
        {"combined, both: smaller", false, true, &video, &video, true,
         DuplicateFlags::GrayscaleMatched | DuplicateFlags::PHashMatched, 0.0f},
        {"image, combined", true, true, &imageA, &imageB, true, DuplicateFlags::GrayscaleMatched,
         3.0f / 256.0f},
        {"image, pHash mode still gray", true, false, &imageA, &imageB, true, DuplicateFlags::None,
         3.0f / 256.0f},
    };
    for (const auto& c : cases) {
        settings.UsePHashing = c.pHash;
        settings.CombineGrayscaleAndPHash = c.combined;
        float difference = -5;
        // Preset to a flag the call must clear: modes that do not combine report no flags at all.
        DuplicateFlags flags = DuplicateFlags::Flipped;
        EXPECT_EQ(
            reference.CheckIfDuplicateClassic(*c.a, nullptr, nullptr, *c.b, difference, flags),
            c.match)
            << c.name;
        EXPECT_EQ(flags, c.flags) << c.name;
        EXPECT_FLOAT_EQ(difference, c.difference) << c.name;
    }
}

// Each row of 32 is a ramp; the mirrored frame reverses every row.
TEST_F(CompareSnapshotsTest, MirroredFramesMatchAMirroredImage) {
    GrayFrame frame(1024);
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<std::uint8_t>((i % 32) * 8);
    GrayFrame mirrored(1024);
    for (std::size_t i = 0; i < frame.size(); ++i)
        mirrored[i] = static_cast<std::uint8_t>((31 - i % 32) * 8);
    const auto a = Image(frame), b = Image(mirrored);

    // One flipped frame per input frame, each row reversed.
    const auto flipped = CompareSnapshots::CreateFlippedGrayBytes(a.Snapshot.Gray);
    ASSERT_EQ(flipped.size(), 1u);
    EXPECT_EQ(flipped[0], mirrored);

    float difference = 0;
    bool aiUsed = true;
    DuplicateFlags flags{};
    // The pair only matches once the flipped frames are passed in, and then the gray test decides,
    // so embeddings are not used.
    EXPECT_FALSE(reference.CheckIfDuplicate(a, nullptr, nullptr, b, difference, aiUsed, flags));
    EXPECT_TRUE(reference.CheckIfDuplicate(a, &flipped, nullptr, b, difference, aiUsed, flags));
    EXPECT_EQ(difference, 0.0f);
    EXPECT_FALSE(aiUsed);

    // A frame that is not square keeps zeros past the last whole row.
    const std::vector<GrayFrame> odd{GrayFrame{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}};
    // Ten bytes give rows of three, the square root rounded down, so three rows are reversed and
    // the last byte is zero.
    EXPECT_EQ(CompareSnapshots::CreateFlippedGrayBytes(odd)[0],
              (GrayFrame{3, 2, 1, 6, 5, 4, 9, 8, 7, 0}));

    // Hashing gives nothing at all when any frame has the wrong length.
    EXPECT_FALSE(
        CompareSnapshots::ComputePHashesFromGray(std::vector<GrayFrame>{frame, Filled(0, 768)}));
    const auto hashes = CompareSnapshots::ComputePHashesFromGray(flipped);
    ASSERT_TRUE(hashes);
    EXPECT_EQ((*hashes)[0], PerceptualHash::ComputePHashFromGray32x32(mirrored));
}

// At 94 percent the close vector, with cosine 117/127 near 0.921, falls short while an identical
// one passes.
TEST_F(CompareSnapshotsTest, AiFallbackNeedsHalfThePositionsUsable) {
    settings.UseAiMatching = true;
    settings.AiPercent = 94.0f;
    // Quantized unit vectors along the first axis: cosine 127 x 117 / 16129.
    std::vector<std::int8_t> unit(384, 0), close(384, 0);
    unit[0] = 127;
    close[0] = 117;
    const struct {
        const char* name;
        int usable;
        std::vector<std::int8_t> partner;
        float similarity;
        bool match;
    } cases[] = {
        {"3 of 8 usable abstains", 3, unit, -1.0f, false},
        {"4 of 8 identical", 4, unit, 1.0f, true},
        {"4 of 8 below AiPercent", 4, close, 117.0f / 127.0f, false},
    };
    for (const auto& c : cases) {
        auto a = Video(std::vector<GrayFrame>(8, Filled(100)));
        // Gray frames 100 levels apart, so only the embedding fallback can make a match.
        auto b = Video(std::vector<GrayFrame>(8, Filled(200)));  // no gray match
        a.Snapshot.Embeddings.resize(8);
        b.Snapshot.Embeddings.resize(8);
        for (int i = 0; i < 8; ++i) {
            a.Snapshot.Embeddings[i] = unit;
            b.Snapshot.Embeddings[i] = c.partner;
        }
        b.Snapshot.EmbeddingValid.assign(8, false);
        for (int i = 0; i < c.usable; ++i)
            b.Snapshot.EmbeddingValid[i] = true;
        // `a` lists validity for two positions only; positions past its end count as usable, so
        // usability rests on `b`.
        a.Snapshot.EmbeddingValid.assign(2, true);  // short: the rest count as usable

        // Three usable positions of eight is below half, so the similarity is -1, meaning no
        // opinion.
        EXPECT_FLOAT_EQ(tests.ComputeAiSimilarity(a.Snapshot, b.Snapshot), c.similarity) << c.name;
        float difference = -5;
        bool aiUsed = false;
        DuplicateFlags flags{};
        EXPECT_EQ(reference.CheckIfDuplicate(a, nullptr, nullptr, b, difference, aiUsed, flags),
                  c.match)
            << c.name;
        EXPECT_EQ(aiUsed, c.match) << c.name;
        EXPECT_EQ(flags, DuplicateFlags::None) << c.name;
        if (c.match) {
            // A match through embeddings reports one minus the similarity as its difference.
            EXPECT_FLOAT_EQ(difference, 1.0f - c.similarity) << c.name;
        }
        // The mirrored test never falls back on embeddings.
        EXPECT_FALSE(reference.CheckIfDuplicate(a, &a.Snapshot.Gray, &a.Snapshot.PHashes, b,
                                                difference, aiUsed, flags));
    }
    // Snapshots with no embeddings abstain as well.
    EXPECT_EQ(tests.ComputeAiSimilarity(CompareSnapshot{}, CompareSnapshot{}), -1.0f);
}

// The last `depth` folder names are compared without regard to case, including non-ASCII letters,
// whichever separator is used and with a trailing separator ignored. Depth 0 always counts as the
// same folder, and a path with fewer names than `depth` does not.
TEST_F(CompareSnapshotsTest, FolderGate) {
    const struct {
        const char* a;
        const char* b;
        int depth;
        bool same;
    } cases[] = {
        {"D:\\Films\\Movies", "/mnt/films/movies/", 1, true},
        {"D:\\Films\\Movies", "/mnt/films/movies/", 2, true},
        {"D:\\Films\\Movies", "/mnt/other/movies/", 2, false},
        {"/a/x", "/a/y", 1, false},
        {"/a/x", "/b/y", 0, true},
        {"movies", "/media/Movies", 1, true},
        {"movies", "/media/Movies", 2, false},
        {"", "", 3, true},
        {"/Ärger", "/ärger", 1, true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CompareSnapshots::SameFolderAtDepth(c.a, c.b, c.depth), c.same)
            << c.a << " | " << c.b << " @" << c.depth;

    // These folders agree at depth 1 and differ at depth 2.
    FileEntry a, b;
    a.Folder = "/m/Movies";
    b.Folder = "/n/movies";
    const struct {
        FolderMatchMode mode;
        int depth;
        bool passes;
    } gates[] = {
        {FolderMatchMode::None, 1, true},
        {FolderMatchMode::SameFolderOnly, 1, true},
        {FolderMatchMode::SameFolderOnly, 2, false},
        {FolderMatchMode::DifferentFolderOnly, 2, true},
        {FolderMatchMode::DifferentFolderOnly, 0, false},
        {static_cast<FolderMatchMode>(9), 2, true},
    };
    for (const auto& g : gates) {
        settings.FolderMatchMode = g.mode;
        settings.SameFolderDepth = g.depth;
        EXPECT_EQ(tests.PassesFolderMatchGate(a, b), g.passes)
            << static_cast<int>(g.mode) << " @" << g.depth;
    }
}

// Entries built from the fixture's `positions`, so snapshot keys come out as position times
// duration.
class SnapshotTest : public CompareSnapshotsTest {
protected:
    // A 100-second video with a frame at every sample key; the hash of the
    // first key is stored, the others are not.
    FileEntry MakeVideo() {
        FileEntry entry;
        entry._Path = "/v/a.mp4";
        MediaInfo info;
        info.Duration = TimeSpan::FromSeconds(100);
        entry.mediaInfo = info;
        std::mt19937 rng(3);
        for (float p : positions)
            entry.grayBytes.Set(static_cast<double>(p) * 100.0, RandomFrame(rng));
        // Only the first key has a stored hash, 42.
        entry.PHashes.Set(static_cast<double>(positions[0]) * 100.0, 42u);
        return entry;
    }
};

TEST_F(SnapshotTest, VideoSnapshotTakesFramesAndFillsMissingHashes) {
    FileEntry entry = MakeVideo();
    CompareSnapshot snapshot;
    // Asked for hashes, the build takes the stored one and computes the other seven from the gray
    // frames.
    ASSERT_TRUE(tests.TryBuildCompareSnapshot(entry, true, snapshot));
    ASSERT_EQ(snapshot.Gray.size(), 8u);
    ASSERT_EQ(snapshot.PHashes.size(), 8u);
    EXPECT_EQ(snapshot.PHashes[0], 42u);
    const double key1 = static_cast<double>(positions[1]) * 100.0;
    EXPECT_EQ(snapshot.Gray[1], **entry.grayBytes.Find(key1));
    EXPECT_EQ(snapshot.PHashes[1],
              PerceptualHash::ComputePHashFromGray32x32(**entry.grayBytes.Find(key1)));
    // The computed hashes are written back into the entry, which then holds all eight.
    ASSERT_NE(entry.PHashes.Find(key1), nullptr);  // kept for the next catalogue save
    EXPECT_EQ(entry.PHashes.size(), 8u);
    EXPECT_TRUE(snapshot.Embeddings.empty());

    FileEntry noHashes = MakeVideo();
    CompareSnapshot noHashesSnapshot;
    // Built without hashes, the snapshot has none and the entry keeps its single stored hash.
    ASSERT_TRUE(tests.TryBuildCompareSnapshot(noHashes, false, noHashesSnapshot));
    EXPECT_TRUE(noHashesSnapshot.PHashes.empty());
    EXPECT_EQ(noHashes.PHashes.size(), 1u);
}

TEST_F(SnapshotTest, IncompleteEntriesGetNoSnapshotAndStayUnchanged) {
    const struct {
        const char* name;
        void (*damage)(FileEntry&, double key);
    } cases[] = {
        {"frame missing", [](FileEntry& e, double key) { e.grayBytes.Remove(key); }},
        {"frame absent", [](FileEntry& e, double key) { e.grayBytes.Set(key, std::nullopt); }},
        {"legacy size", [](FileEntry& e, double key) { e.grayBytes.Set(key, GrayFrame(768)); }},
        {"no media information", [](FileEntry& e, double) { e.mediaInfo.reset(); }},
    };
    // Each case damages the key at position 5; a failed build leaves the snapshot empty and writes
    // no hashes into the entry.
    for (const auto& c : cases) {
        FileEntry entry = MakeVideo();
        c.damage(entry, static_cast<double>(positions[5]) * 100.0);
        CompareSnapshot snapshot;
        EXPECT_FALSE(tests.TryBuildCompareSnapshot(entry, true, snapshot)) << c.name;
        EXPECT_TRUE(snapshot.Gray.empty()) << c.name;
        EXPECT_TRUE(snapshot.PHashes.empty()) << c.name;
        EXPECT_EQ(entry.PHashes.size(), 1u) << c.name;
    }

    // Keys follow the capped sampling duration.
    settings.MaxSamplingDurationSeconds = 50.0;
    FileEntry entry = MakeVideo();
    CompareSnapshot snapshot;
    EXPECT_FALSE(tests.TryBuildCompareSnapshot(entry, false, snapshot));
    for (float p : positions)
        entry.grayBytes.Set(static_cast<double>(p) * 50.0, Filled(1));
    EXPECT_TRUE(tests.TryBuildCompareSnapshot(entry, false, snapshot));
    // The first frame is the one stored at the capped key.
    EXPECT_EQ(snapshot.Gray[0], Filled(1));
}

TEST_F(SnapshotTest, ImagesAndAiMembers) {
    settings.UseAiMatching = true;
    std::vector<double> asked;
    // Records each key the build asks for; only key 0 returns an embedding.
    tests.EmbeddingStore = [&](const FileEntry&,
                               double key) -> std::optional<std::vector<std::int8_t>> {
        asked.push_back(key);
        if (key == 0.0)
            return std::vector<std::int8_t>(384, 1);
        return std::nullopt;
    };
    FileEntry image;
    image.SetIsImage(true);
    CompareSnapshot snapshot;
    // An image needs its frame at key 0; without it the build fails.
    EXPECT_FALSE(tests.TryBuildCompareSnapshot(image, true, snapshot));
    image.grayBytes.Set(0.0, Filled(200));
    ASSERT_TRUE(tests.TryBuildCompareSnapshot(image, true, snapshot));
    EXPECT_EQ(snapshot.Gray.size(), 1u);
    // Images get no hashes even when hashes are asked for.
    EXPECT_TRUE(snapshot.PHashes.empty());
    ASSERT_EQ(snapshot.Embeddings.size(), 1u);
    EXPECT_TRUE(snapshot.Embeddings[0].has_value());
    EXPECT_EQ(snapshot.EmbeddingValid, std::vector<bool>{true});

    // Usable for AI while fewer than 80% of the bytes are near black.
    GrayFrame dark85 = Filled(200);
    std::fill(dark85.begin(), dark85.begin() + 871, 32);
    GrayFrame dark79 = Filled(200);
    std::fill(dark79.begin(), dark79.begin() + 808, 0);
    const FileEntry entry;
    CompareSnapshot ai;
    const std::vector<double> keys{0.0, 1.0, 2.0};
    tests.BuildAiCompareSnapshot(entry, keys, std::vector<GrayFrame>{dark85, dark79, GrayFrame{}},
                                 ai);
    EXPECT_EQ(ai.EmbeddingValid, (std::vector<bool>{false, true, false}));
    EXPECT_EQ(ai.Embeddings.size(), 3u);
    // Usable, but the store has nothing for key 1, so no embedding value is kept; there is still
    // one slot per key.
    EXPECT_FALSE(ai.Embeddings[1].has_value());

    // With no store every slot stays empty.
    tests.EmbeddingStore = nullptr;
    tests.BuildAiCompareSnapshot(entry, keys, std::vector<GrayFrame>(3, Filled(100)), ai);
    EXPECT_FALSE(ai.Embeddings[0].has_value());
}

TEST_F(SnapshotTest, HealLegacyGrayBytesDropsWrongSizedFramesAndTheirHashes) {
    FileEntry entry = MakeVideo();
    const double key0 = static_cast<double>(positions[0]) * 100.0;
    // A 768-byte frame at the first key should go, together with its stored hash.
    entry.grayBytes.Set(key0, GrayFrame(768));
    entry.grayBytes.Set(999.0, std::nullopt);  // absent frames stay
    CompareSnapshots::HealLegacyGrayBytes(entry);
    EXPECT_FALSE(entry.grayBytes.Contains(key0));
    EXPECT_FALSE(entry.PHashes.Contains(key0));
    EXPECT_TRUE(entry.grayBytes.Contains(999.0));
    // Seven proper frames and the absent frame at 999 remain.
    EXPECT_EQ(entry.grayBytes.size(), 8u);

    // A second pass finds nothing to drop and leaves the frames unchanged.
    const FileEntry before = entry;
    CompareSnapshots::HealLegacyGrayBytes(entry);
    EXPECT_EQ(entry.grayBytes, before.grayBytes);
}

}  // namespace
}  // namespace qen

namespace qen {
namespace {

// A threshold that is not a number admits nothing, for images and videos alike.
TEST(CompareSnapshotsNaN, APercentThatIsNotANumberNeverMatches) {
    // Even identical frames fail when the threshold is not a number.
    Settings settings;
    settings.Percent = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> positions{0.5f};
    test::ReferenceSimilarity reference(settings, positions);
    test::SnapshotEntry video1, video2, image1, image2;
    video1.Snapshot.Gray = video2.Snapshot.Gray = {GrayFrame(1024, 9)};
    image1.IsImage = true;
    image1.Snapshot.Gray = image2.Snapshot.Gray = {GrayFrame(1024, 9)};
    float difference = 0;
    DuplicateFlags flags;
    EXPECT_FALSE(
        reference.CheckIfDuplicateClassic(video1, nullptr, nullptr, video2, difference, flags));
    EXPECT_FALSE(
        reference.CheckIfDuplicateClassic(image1, nullptr, nullptr, image2, difference, flags));
}

}  // namespace
}  // namespace qen
