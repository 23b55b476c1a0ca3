/*
 * Builds each entry's comparison snapshot from its cached 32x32 gray frames and computes the pair
 * measures the comparison shares. TryBuildCompareSnapshot takes the frame at key 0 for an image,
 * or one frame per thumbnail position for a video through FindVideoFrames. It then adds perceptual
 * hashes, reusing stored ones and computing and storing missing ones into the entry, and, with AI
 * matching, the cached embeddings with a validity flag per frame. GrayDifference and
 * ComputeAiSimilarity only read finished snapshots, and PassesFolderMatchGate applies the
 * settings' folder mode through SameFolderAtDepth. HealLegacyGrayBytes drops cached frames of the
 * wrong length.
 */
#include "core/engine/model/CompareSnapshots.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/ai/EmbeddingMath.h"
#include "core/catalogue/Settings.h"
#include "core/common/CaseFolding.h"
#include "core/engine/model/CompareLimits.h"
#include "core/media/frames/PerceptualHash.h"
#include "core/runtime/Logger.h"

namespace qen {
namespace {

// The one frame length accepted everywhere below: snapshot building rejects frames of any other
// length, and HealLegacyGrayBytes removes them from the cache.
constexpr std::size_t kFrameBytes = PerceptualHash::kFrameBytes;

// Both separator styles count, so folder names are split the same way whichever style a path uses.
bool IsSeparator(char c) {
    return c == '\\' || c == '/';
}

// Sum of |a[i] - b[i]|, 16 byte pairs at a time.
std::uint64_t SumAbsDiff(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    std::size_t i = 0;
    std::uint64_t sum = 0;
#if defined(__SSE2__)
    // _mm_sad_epu8 leaves two 64-bit lanes, each holding the sum of 8 byte differences (at most 8
    // x 255 = 2,040 per step), added into acc with 64-bit adds.
    __m128i acc = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        acc = _mm_add_epi64(acc, _mm_sad_epu8(va, vb));
    }
    // The two lanes of acc are added to give the total of all full 16-byte blocks.
    sum = static_cast<std::uint64_t>(_mm_cvtsi128_si64(acc)) +
          static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
#endif
    // The scalar loop finishes the bytes left after the last full block (6 for n = 1,030) and does
    // all the work when SSE2 is not available.
    for (; i < n; ++i)
        sum += static_cast<std::uint64_t>(a[i] > b[i] ? a[i] - b[i] : b[i] - a[i]);
    return sum;
}

// Sum of |a[i] - b[i]| and count over the positions where both values are
// above the near-black threshold (ignoreBlack) and below the near-white one
// (ignoreWhite).
void SumAbsDiffMasked(const std::uint8_t* a, const std::uint8_t* b, std::size_t n, bool ignoreBlack,
                      bool ignoreWhite, std::uint64_t& sum, std::uint64_t& count) {
    // The scalar form of the rule the vector mask reproduces: a position is dropped when either
    // value is near black with ignoreBlack, or near white with ignoreWhite.
    auto takesPart = [&](std::uint8_t x, std::uint8_t y) {
        if (ignoreBlack && (x <= CompareSnapshots::kNearBlack || y <= CompareSnapshots::kNearBlack))
            return false;
        if (ignoreWhite && (x >= CompareSnapshots::kNearWhite || y >= CompareSnapshots::kNearWhite))
            return false;
        return true;
    };
    std::size_t i = 0;
    sum = 0;
    count = 0;
#if defined(__SSE2__)
    // Unsigned byte tests through min/max: x > 32 <=> max(x, 33) == x and
    // x < 240 <=> min(x, 239) == x.
    const __m128i aboveBlack = _mm_set1_epi8(static_cast<char>(CompareSnapshots::kNearBlack + 1));
    // SSE2 has no unsigned byte comparison, so 33 and 239 serve as the min/max pivots; for x = 32,
    // max(32, 33) = 33 differs from 32 and the byte is masked out.
    const __m128i belowWhite = _mm_set1_epi8(static_cast<char>(CompareSnapshots::kNearWhite - 1));
    const __m128i allOnes = _mm_set1_epi8(static_cast<char>(0xFF));
    const __m128i ones = _mm_set1_epi8(1);
    const __m128i zero = _mm_setzero_si128();
    __m128i acc = zero;
    __m128i taken = zero;  // the count, as sums of 0/1 bytes
    for (; i + 16 <= n; i += 16) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        // The mask starts at 0xFF in every byte, and each enabled test ANDs in 0x00 where a byte
        // fails.
        __m128i mask = allOnes;
        if (ignoreBlack) {
            mask = _mm_and_si128(mask, _mm_cmpeq_epi8(_mm_max_epu8(va, aboveBlack), va));
            mask = _mm_and_si128(mask, _mm_cmpeq_epi8(_mm_max_epu8(vb, aboveBlack), vb));
        }
        if (ignoreWhite) {
            mask = _mm_and_si128(mask, _mm_cmpeq_epi8(_mm_min_epu8(va, belowWhite), va));
            mask = _mm_and_si128(mask, _mm_cmpeq_epi8(_mm_min_epu8(vb, belowWhite), vb));
        }
        // One of the two saturating subtractions is always 0, so OR gives |a - b|: for a = 10 and
        // b = 30, 0 | 20 = 20.
        const __m128i diff = _mm_or_si128(_mm_subs_epu8(va, vb), _mm_subs_epu8(vb, va));
        acc = _mm_add_epi64(acc, _mm_sad_epu8(_mm_and_si128(diff, mask), zero));
        // Masking the constant 1 leaves a 1 in each passing byte, so the SAD against zero counts
        // the passing positions per lane.
        taken = _mm_add_epi64(taken, _mm_sad_epu8(_mm_and_si128(mask, ones), zero));
    }
    sum = static_cast<std::uint64_t>(_mm_cvtsi128_si64(acc)) +
          static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(acc, acc)));
    count = static_cast<std::uint64_t>(_mm_cvtsi128_si64(taken)) +
            static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(taken, taken)));
#endif
    // The tail applies takesPart, the same rule as the vector mask, so the result does not depend
    // on how many bytes fall into full blocks.
    for (; i < n; ++i) {
        if (!takesPart(a[i], b[i]))
            continue;
        sum += static_cast<std::uint64_t>(a[i] > b[i] ? a[i] - b[i] : b[i] - a[i]);
        ++count;
    }
}

// Entries written before comparison snapshots existed may have no validity
// array, or a short one: a missing flag means usable.
bool IsEmbeddingUsable(const std::vector<bool>& valid, std::size_t i) {
    return i >= valid.size() || valid[i];
}

// An absent embedding becomes an empty span.
std::span<const std::int8_t> AsSpan(const std::optional<std::vector<std::int8_t>>& embedding) {
    return embedding ? std::span<const std::int8_t>(*embedding) : std::span<const std::int8_t>();
}

}  // namespace

CompareSnapshots::CompareSnapshots(const Settings& settings,
                                   std::span<const float> thumbnailPositions)
    : RunSettings(settings), ThumbnailPositions(thumbnailPositions) {}

float CompareSnapshots::GrayDifference(std::span<const std::uint8_t> a,
                                       std::span<const std::uint8_t> b, bool ignoreBlack,
                                       bool ignoreWhite) {
    // The length check runs before any read, since the sums index b only with a's length.
    GrayBytesUtils::ThrowIfLengthMismatch(a, b);
    if (!ignoreBlack && !ignoreWhite) {
        // An empty unmasked pair yields NaN rather than a division by zero.
        if (a.empty())
            return std::numeric_limits<float>::quiet_NaN();
        const std::uint64_t sum = SumAbsDiff(a.data(), b.data(), a.size());
        return FrameMeasure(sum, a.size());
    }
    std::uint64_t sum = 0, count = 0;
    // The masked measure divides by the positions that took part, not by the frame length: a sum
    // of 4,000 over 400 positions gives 4000 / 400 / 256, about 0.039.
    SumAbsDiffMasked(a.data(), b.data(), a.size(), ignoreBlack, ignoreWhite, sum, count);
    if (count == 0)
        return std::numeric_limits<float>::quiet_NaN();
    return FrameMeasure(sum, count);
}

float CompareSnapshots::ComputeAiSimilarity(const CompareSnapshot& a,
                                            const CompareSnapshot& b) const {
    if (a.Embeddings.empty() || b.Embeddings.empty())
        return -1.0f;
    // Only positions present on both sides are compared; the extra positions of the longer list
    // are ignored.
    const std::size_t m = std::min(a.Embeddings.size(), b.Embeddings.size());
    float sum = 0.0f;
    std::size_t counted = 0;
    for (std::size_t i = 0; i < m; ++i) {
        const auto& e1 = a.Embeddings[i];
        const auto& e2 = b.Embeddings[i];
        // Absent or unusable positions are skipped rather than counted as zero similarity, so they
        // lower neither the sum nor the divisor.
        if (!e1 || !e2)
            continue;
        if (!IsEmbeddingUsable(a.EmbeddingValid, i) || !IsEmbeddingUsable(b.EmbeddingValid, i))
            continue;
        sum += EmbeddingMath::CosineSimilarity(AsSpan(e1), AsSpan(e2));
        ++counted;
    }
    // The test needs ceil(m / 2) usable positions, at least 1: 3 of 5, or 2 of 4. With fewer, it
    // returns -1.
    const std::size_t needed = std::max<std::size_t>((m + 1) / 2, 1);
    if (counted < needed)
        return -1.0f;
    return sum / static_cast<float>(counted);
}

bool CompareSnapshots::PassesFolderMatchGate(const FileEntry& entry1,
                                             const FileEntry& entry2) const {
    // Any other mode lets every pair through.
    switch (RunSettings.FolderMatchMode) {
        case FolderMatchMode::SameFolderOnly:
            return SameFolderAtDepth(entry1.Folder, entry2.Folder, RunSettings.SameFolderDepth);
        case FolderMatchMode::DifferentFolderOnly:
            return !SameFolderAtDepth(entry1.Folder, entry2.Folder, RunSettings.SameFolderDepth);
        default:
            return true;
    }
}

bool CompareSnapshots::SameFolderAtDepth(std::string_view a, std::string_view b,
                                         std::int32_t depth) {
    // Trailing separators are stripped before each split, so "a/b/" and "a/b" yield the same last
    // name.
    auto trimTrailing = [](std::string_view& text) {
        while (!text.empty() && IsSeparator(text.back()))
            text.remove_suffix(1);
    };
    auto lastSeparator = [](std::string_view text) {
        const auto at = text.find_last_of("\\/");
        return at;
    };
    // Each round compares the last remaining folder names, then cuts them off. For "x/Movies/A"
    // and "y/movies/A/" at depth 2, "A" matches "A" and "Movies" matches "movies", so the result
    // is true. A depth of 0 or less compares nothing and returns true.
    for (std::int32_t level = 0; level < depth; ++level) {
        trimTrailing(a);
        trimTrailing(b);
        const auto sepA = lastSeparator(a);
        const auto sepB = lastSeparator(b);
        const std::string_view nameA = sepA == std::string_view::npos ? a : a.substr(sepA + 1);
        const std::string_view nameB = sepB == std::string_view::npos ? b : b.substr(sepB + 1);
        if (!CaseFolding::EqualsIgnoreCase(nameA, nameB))
            return false;
        // A path without a separator becomes empty, so later rounds compare an empty name, which
        // matches only another exhausted path.
        a = sepA == std::string_view::npos ? std::string_view() : a.substr(0, sepA);
        b = sepB == std::string_view::npos ? std::string_view() : b.substr(0, sepB);
    }
    return true;
}

bool CompareSnapshots::TryBuildCompareSnapshot(FileEntry& entry, bool needHashes,
                                               CompareSnapshot& snapshot) const {
    if (entry.IsImage()) {
        // An image keeps its single frame at key 0.0.
        const auto* frame = entry.grayBytes.Find(0.0);
        // Every false return happens before the snapshot or the entry is written.
        if (!frame || !frame->has_value() || (*frame)->size() != kFrameBytes)
            return false;
        snapshot.Gray.assign(1, **frame);
        snapshot.PHashes.clear();  // images are compared by gray frame only
        // The AI lookup uses the same key 0.0 as the frame.
        const double keys[] = {0.0};
        if (RunSettings.UseAiMatching) {
            BuildAiCompareSnapshot(entry, keys, snapshot.Gray, snapshot);
        } else {
            snapshot.Embeddings.clear();
            snapshot.EmbeddingValid.clear();
        }
        return true;
    }

    // A video without probed media has no sample keys.
    if (!entry.mediaInfo)
        return false;
    std::vector<double> keys;
    const std::vector<const GrayFrame*> found = FindVideoFrames(entry, &keys);
    // FindVideoFrames returns empty when any position lacks a usable frame, so this size check
    // also rejects incomplete videos.
    if (found.size() != ThumbnailPositions.size())
        return false;

    // The snapshot owns copies of the frames instead of pointing into the entry's cache.
    std::vector<GrayFrame> frames;
    frames.reserve(found.size());
    for (const GrayFrame* frame : found)
        frames.push_back(*frame);

    // When hashes are not needed, the vector stays empty and so does the snapshot's PHashes.
    std::vector<std::uint64_t> hashes;
    if (needHashes) {
        hashes.reserve(keys.size());
        for (std::size_t i = 0; i < keys.size(); ++i) {
            // A stored hash is reused. A missing one is computed from the copied frame and written
            // back under the same key, which is the only change made to the entry.
            const auto* stored = entry.PHashes.Find(keys[i]);
            if (stored && stored->has_value()) {
                hashes.push_back(**stored);
                continue;
            }
            const std::uint64_t hash = PerceptualHash::ComputePHashFromGray32x32(frames[i]);
            entry.PHashes.Set(keys[i], hash);
            hashes.push_back(hash);
        }
    }

    // BuildAiCompareSnapshot reads `frames`, so it must run before the frames are moved into
    // snapshot.Gray.
    if (RunSettings.UseAiMatching) {
        BuildAiCompareSnapshot(entry, keys, frames, snapshot);
    } else {
        snapshot.Embeddings.clear();
        snapshot.EmbeddingValid.clear();
    }
    snapshot.Gray = std::move(frames);
    snapshot.PHashes = std::move(hashes);
    return true;
}

std::vector<const GrayFrame*> CompareSnapshots::FindVideoFrames(const FileEntry& entry,
                                                                std::vector<double>* keys) const {
    const std::optional<double> maxSampling = RunSettings.MaxSamplingDurationSeconds;
    std::vector<const GrayFrame*> found;
    found.reserve(ThumbnailPositions.size());
    if (keys)
        keys->reserve(ThumbnailPositions.size());
    for (const float position : ThumbnailPositions) {
        // The key derived here, capped by the maximum sampling duration, is also the key used for
        // the hash and embedding lookups.
        const double key = entry.GetGrayBytesIndex(position, maxSampling);
        const auto* frame = entry.grayBytes.Find(key);
        // The result is all or nothing: one bad position discards the frames already found.
        if (!frame || !frame->has_value() || (*frame)->size() != kFrameBytes)
            return {};
        if (keys)
            keys->push_back(key);
        // The pointers point into the entry's grayBytes and are not copies.
        found.push_back(&**frame);
    }
    return found;
}

std::vector<const GrayFrame*> CompareSnapshots::SnapshotFrames(const FileEntry& entry) const {
    // Applies the same acceptance rules as TryBuildCompareSnapshot but copies nothing.
    if (entry.IsImage()) {
        const auto* frame = entry.grayBytes.Find(0.0);
        if (!frame || !frame->has_value() || (*frame)->size() != kFrameBytes)
            return {};
        return {&**frame};
    }
    if (!entry.mediaInfo)
        return {};
    return FindVideoFrames(entry, nullptr);
}

void CompareSnapshots::BuildAiCompareSnapshot(const FileEntry& entry, std::span<const double> keys,
                                              std::span<const GrayFrame> frames,
                                              CompareSnapshot& snapshot) const {
    std::vector<std::optional<std::vector<std::int8_t>>> embeddings(keys.size());
    std::vector<bool> valid(keys.size(), false);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        // Without a store, every embedding stays absent; the lookup still runs for positions whose
        // frame is empty.
        if (EmbeddingStore)
            embeddings[i] = EmbeddingStore(entry, keys[i]);
        // A missing or empty frame leaves its flag false.
        if (i >= frames.size() || frames[i].empty())
            continue;
        const auto dark = std::count_if(frames[i].begin(), frames[i].end(),
                                        [](std::uint8_t v) { return v <= kNearBlack; });
        // A frame is usable when less than 80% of it is near black: 819 dark bytes of 1,024 is
        // 79.98% and usable, while 820 is 80.08% and not.
        valid[i] =
            static_cast<double>(dark) * (100.0 / static_cast<double>(frames[i].size())) < 80.0;
    }
    snapshot.Embeddings = std::move(embeddings);
    snapshot.EmbeddingValid = std::move(valid);
}

std::vector<GrayFrame> CompareSnapshots::CreateFlippedGrayBytes(std::span<const GrayFrame> frames) {
    std::vector<GrayFrame> flipped;
    flipped.reserve(frames.size());
    for (const GrayFrame& frame : frames) {
        GrayFrame mirror(frame.size(), 0);
        // The side is the square root of the length (32 for 1,024 bytes), and each row is copied
        // reversed into the same row.
        const auto side = static_cast<std::size_t>(std::sqrt(static_cast<double>(frame.size())));
        for (std::size_t row = 0; row < side; ++row) {
            const auto* source = frame.data() + row * side;
            std::reverse_copy(source, source + side, mirror.data() + row * side);
        }
        flipped.push_back(std::move(mirror));
    }
    return flipped;
}

std::optional<std::vector<std::uint64_t>> CompareSnapshots::ComputePHashesFromGray(
    std::span<const GrayFrame> frames) {
    std::vector<std::uint64_t> hashes;
    hashes.reserve(frames.size());
    for (const GrayFrame& frame : frames) {
        // One wrong-length frame discards all the hashes already computed.
        if (frame.size() != kFrameBytes)
            return std::nullopt;
        hashes.push_back(PerceptualHash::ComputePHashFromGray32x32(frame));
    }
    return hashes;
}

void CompareSnapshots::HealLegacyGrayBytes(FileEntry& entry) {
    std::vector<double> legacyKeys;
    // The keys are gathered first and removed afterwards, so the cache is not changed while it is
    // being iterated.
    for (const auto& [key, frame] : entry.grayBytes)
        if (frame && frame->size() != kFrameBytes)
            legacyKeys.push_back(key);
    if (legacyKeys.empty())
        return;
    for (const double key : legacyKeys) {
        entry.grayBytes.Remove(key);
        // The hash at the same key is removed along with its frame.
        entry.PHashes.Remove(key);
    }
    Logger::Instance().Info("Resampling '" + entry.Path() +
                            "': " + std::to_string(legacyKeys.size()) +
                            " cached frame(s) had a legacy size and were discarded.");
}

}  // namespace qen
