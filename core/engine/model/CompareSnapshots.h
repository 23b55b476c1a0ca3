#pragma once
// The entry side of the comparison: the snapshot that every entry gets
// before its pairs are tested (TryBuildCompareSnapshot: its gray frames at
// the sample positions, their perceptual hashes and, with AI matching, the
// cached embeddings), and the measures the pair tests share: the gray
// frame measure, the AI similarity of two snapshots and the folder gate.
// Snapshots belong to the comparison that built them, never to the
// catalogue's entries.
// The pair tests themselves run in the comparison's pair loops
// (ScanEngineComparePairs.cpp, on the pair kernel) against the limits of
// CompareLimits. The difference d of a pair runs from 0 (identical) to 1
// and the result item's similarity is (1 - d) x 100.
//
// The measures only read snapshots and settings, so any number of workers
// may call them at once once the snapshots are built. Snapshots are built
// one entry per worker (building stores computed hashes into the entry).
//
// Gray frames are 32x32 bytes. A pixel is near black at 32 or below and near
// white at 240 or above. All measures are single precision: the thresholds
// they are compared with are, and stored results depend on it.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/catalogue/FileEntry.h"
#include "core/engine/model/DuplicateFlags.h"

namespace qen {

class Settings;

// What the pair tests read of one entry during one comparison.
struct CompareSnapshot {
    // The frames at the sample positions, in position order (one for an image).
    std::vector<GrayFrame> Gray;
    // The frames' perceptual hashes, when the settings need them (videos only).
    std::vector<std::uint64_t> PHashes;
    // With AI matching: the cached embedding at each sample position, and
    // whether its frame is usable for the AI test (not mostly near black).
    std::vector<std::optional<std::vector<std::int8_t>>> Embeddings;
    std::vector<bool> EmbeddingValid;
};

// The union embedding cache as the comparison reads it: the quantized
// embedding of the entry's current record at a position key, or nothing
// (no current record, or none at that key).
using EmbeddingLookup =
    std::function<std::optional<std::vector<std::int8_t>>(const FileEntry& entry, double key)>;

class CompareSnapshots {
public:
    static constexpr std::uint8_t kNearBlack = 32;   // at or below
    static constexpr std::uint8_t kNearWhite = 240;  // at or above

    // Keeps references: settings and positions must outlive the object.
    CompareSnapshots(const Settings& settings, std::span<const float> thumbnailPositions);

    // Null when there is no cache loaded: every embedding is then absent.
    EmbeddingLookup EmbeddingStore;

    // ---- measures of a pair ----
    // Mean absolute difference of two frames of equal length, times 1/256.
    // With an ignore option only positions where both values pass take
    // part; NaN when none does. Throws std::invalid_argument on a length
    // mismatch.
    static float GrayDifference(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                                bool ignoreBlack, bool ignoreWhite);
    // Mean cosine of the usable embedding positions, or -1 when fewer than
    // half of them are usable on both sides (the AI test abstains).
    float ComputeAiSimilarity(const CompareSnapshot& a, const CompareSnapshot& b) const;

    // ---- folder gate ----
    bool PassesFolderMatchGate(const FileEntry& entry1, const FileEntry& entry2) const;
    // Whether the last `depth` folder names agree, ordinal without regard
    // to case; either separator, trailing separators ignored.
    static bool SameFolderAtDepth(std::string_view a, std::string_view b, std::int32_t depth);

    // ---- snapshots ----
    // False (entry and snapshot unchanged) when a sample position has no
    // 1,024-byte frame. Hashes missing from the entry are computed and stored
    // into its PHashes, so the next catalogue save keeps them.
    bool TryBuildCompareSnapshot(FileEntry& entry, bool needHashes,
                                 CompareSnapshot& snapshot) const;
    // The entry's stored frames at the sample positions (one for an image),
    // as the snapshot takes them; empty when one is missing or not 1,024
    // bytes. The pointers stay valid while the entry's grayBytes is unchanged.
    std::vector<const GrayFrame*> SnapshotFrames(const FileEntry& entry) const;
    // Fills the snapshot's Embeddings and EmbeddingValid. An empty frame
    // counts as absent.
    void BuildAiCompareSnapshot(const FileEntry& entry, std::span<const double> keys,
                                std::span<const GrayFrame> frames, CompareSnapshot& snapshot) const;
    // Horizontal mirrors of a snapshot's frames.
    static std::vector<GrayFrame> CreateFlippedGrayBytes(std::span<const GrayFrame> frames);
    // Nothing when any frame is not 1,024 bytes.
    static std::optional<std::vector<std::uint64_t>> ComputePHashesFromGray(
        std::span<const GrayFrame> frames);

    // Removes cached frames of a length other than 1,024 (and their hashes),
    // with one information line; nothing happens when all are right.
    static void HealLegacyGrayBytes(FileEntry& entry);

private:
    // The frames of a video at the sample positions (and their keys); empty
    // when one is missing or of the wrong length.
    std::vector<const GrayFrame*> FindVideoFrames(const FileEntry& entry,
                                                  std::vector<double>* keys) const;

    const Settings& RunSettings;
    std::span<const float> ThumbnailPositions;
};

}  // namespace qen
