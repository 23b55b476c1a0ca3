// The kernel's body, compiled once per instruction set: include it inside
// a namespace, after <immintrin.h>; with QEN_KERNEL_AVX2 defined (and a
// target pragma) it uses 32-byte vectors, else 16-byte ones. It
// defines Gray and PHash (see PairKernel.h). No standard header may follow
// a target pragma, so this file uses none.

namespace {

// Adds the low 32 bits of each 64-bit lane; sums of absolute differences fit there, e.g. one
// 256-byte call is at most 256 x 255 = 65,280.
inline std::uint32_t HorizontalSum64(__m128i v) {
    return static_cast<std::uint32_t>(_mm_cvtsi128_si64(v)) +
           static_cast<std::uint32_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v)));
}

// Sum of |a[i] - b[i]| over n bytes, n a multiple of 64.
inline std::uint32_t Sad(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
#if defined(QEN_KERNEL_AVX2)
    // Two accumulators keep consecutive additions independent; each pass takes 64 bytes from each
    // side, so n must be a multiple of 64 here.
    __m256i acc0 = _mm256_setzero_si256();
    __m256i acc1 = _mm256_setzero_si256();
    for (std::size_t i = 0; i < n; i += 64) {
        const __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
        const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
        const __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i + 32));
        const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i + 32));
        // Each 32-byte absolute-difference sum leaves four 64-bit lanes, each the sum of one
        // 8-byte group, so the accumulators hold partial totals until the fold below.
        acc0 = _mm256_add_epi64(acc0, _mm256_sad_epu8(a0, b0));
        acc1 = _mm256_add_epi64(acc1, _mm256_sad_epu8(a1, b1));
    }
    // Folds the two accumulators, then the upper 128 bits onto the lower, leaving two 64-bit lanes
    // for HorizontalSum64.
    const __m256i acc = _mm256_add_epi64(acc0, acc1);
    return HorizontalSum64(
        _mm_add_epi64(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1)));
#else
    // The 16-byte version takes 32 bytes per pass; it gives the same integer total as the 32-byte
    // one for any n that is a multiple of 64.
    __m128i acc0 = _mm_setzero_si128();
    __m128i acc1 = _mm_setzero_si128();
    for (std::size_t i = 0; i < n; i += 32) {
        const __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        const __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        const __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i + 16));
        const __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 16));
        acc0 = _mm_add_epi64(acc0, _mm_sad_epu8(a0, b0));
        acc1 = _mm_add_epi64(acc1, _mm_sad_epu8(a1, b1));
    }
    return HorizontalSum64(_mm_add_epi64(acc0, acc1));
#endif
}

// Sum of |a[i] - b[i]| over n block sums (each at most 16,320, so the
// signed 16-bit operations are exact), n a multiple of 16.
inline std::uint64_t BlockBound(const std::uint16_t* a, const std::uint16_t* b, std::size_t n) {
#if defined(QEN_KERNEL_AVX2)
    // Max minus min gives |a - b| without signed overflow, since block sums stay at or below
    // 16,320; multiplying by ones with madd adds neighbouring pairs into 32-bit lanes, at most
    // 32,640 each.
    const __m256i ones = _mm256_set1_epi16(1);
    __m256i acc = _mm256_setzero_si256();
    for (std::size_t i = 0; i < n; i += 16) {
        const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + i));
        const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
        const __m256i d = _mm256_sub_epi16(_mm256_max_epi16(va, vb), _mm256_min_epi16(va, vb));
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(d, ones));
    }
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
#else
    const __m128i ones = _mm_set1_epi16(1);
    __m128i s = _mm_setzero_si128();
    for (std::size_t i = 0; i < n; i += 8) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
        const __m128i d = _mm_sub_epi16(_mm_max_epi16(va, vb), _mm_min_epi16(va, vb));
        s = _mm_add_epi32(s, _mm_madd_epi16(d, ones));
    }
#endif
    // Shuffle 0x4E swaps the 64-bit halves and 0xB1 swaps neighbouring 32-bit lanes, so after both
    // additions every lane holds the full total.
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(s));
}

// An image is one 1,024-byte frame with 16 block sums; refusal goes cheapest first: limit sign,
// block-sum bound, then the frame in four chunks. difference is written only on a match.
inline bool GrayImage(const PairKernelParams& p, const PairKernelSide& a, std::uint32_t slot,
                      float& difference) {
    // A negative limit refuses every pair, since even identical frames sum to 0; it also keeps the
    // unsigned cast below from wrapping.
    if (p.Limits.ImageMaxSum < 0)
        return false;
    const auto maxSum = static_cast<std::uint64_t>(p.Limits.ImageMaxSum);
    // Per block, |sum a - sum b| never exceeds the sum of the pixel differences, so this bound
    // above maxSum proves the exact sum is above it too.
    if (BlockBound(a.Sums, p.Sums + static_cast<std::size_t>(slot) * 16, 16) > maxSum)
        return false;
    const std::uint8_t* fa = a.Frames[0];
    const std::uint8_t* fb = p.FramePointers[slot];
    std::uint32_t sum = 0;
    // The running sum only grows, so refusing after a partial chunk gives the same answer as the
    // full sum; 1,024 x 255 = 261,120 fits 32 bits.
    for (std::size_t chunk = 0; chunk < 1024; chunk += 256) {
        sum += Sad(fa + chunk, fb + chunk, 256);
        if (sum > maxSum)
            return false;
    }
    difference = FrameMeasure(sum);
    return true;
}

// Three stages, each a lower bound of the next: frame sums, then block sums two frames at a time,
// then exact frame differences with early refusal against VideoLimit.
inline bool GrayVideo(const PairKernelParams& p, const PairKernelSide& a, std::uint32_t slot,
                      float& difference) {
    // With no frames there is nothing to average, so the pair is refused.
    const std::size_t frames = p.Frames;
    if (frames == 0)
        return false;
    // The frame sums first: one vector of eight for the usual sample count.
    {
        const std::uint32_t* fa = a.FrameSums;
        const std::uint32_t* fb = p.FrameSums + static_cast<std::size_t>(slot) * frames;
        std::uint64_t bound = 0;
        std::size_t f = 0;
#if defined(QEN_KERNEL_AVX2)
        // Eight frame sums per vector; unsigned 32-bit max minus min gives each |a - b|. With 10
        // frames, frames 0 to 7 go here and 8 and 9 through the scalar loop below.
        if (frames >= 8) {
            __m256i acc = _mm256_setzero_si256();
            for (; f + 8 <= frames; f += 8) {
                const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(fa + f));
                const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(fb + f));
                acc = _mm256_add_epi32(
                    acc, _mm256_sub_epi32(_mm256_max_epu32(va, vb), _mm256_min_epu32(va, vb)));
            }
            __m128i s =
                _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
            s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
            s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
            bound = static_cast<std::uint32_t>(_mm_cvtsi128_si32(s));
        }
#endif
        for (; f < frames; ++f)
            bound += fa[f] > fb[f] ? fa[f] - fb[f] : fb[f] - fa[f];
        // Both bound stages refuse from VideoBoundReject on, not from VideoLimit.
        if (bound >= p.Limits.VideoBoundReject)
            return false;
    }
    // Each frame carries 16 block sums.
    const std::size_t blocks = frames * 16;
    // The bound grows frame by frame: most unrelated pairs are refused on
    // the first two frames' block sums.
    {
        const std::uint16_t* sumsB = p.Sums + static_cast<std::size_t>(slot) * blocks;
        std::uint64_t bound = 0;
        // Steps of 32 sums cover two frames; 5 frames give 80 sums, taken as 32, 32 and 16, and
        // each step stays a multiple of 16 as BlockBound needs.
        for (std::size_t at = 0; at < blocks; at += 32) {
            const std::size_t step = blocks - at < 32 ? blocks - at : 32;
            bound += BlockBound(a.Sums + at, sumsB + at, step);
            if (bound >= p.Limits.VideoBoundReject)
                return false;
        }
    }
    // Exact stage: each frame's measure is added to a single-precision total, in frame order.
    const float limit = p.Limits.VideoLimit;
    const std::uint8_t* const* framesB = p.FramePointers + static_cast<std::size_t>(slot) * frames;
    float total = 0.0f;
    for (std::size_t f = 0; f < frames; ++f) {
        const std::uint8_t* fa = a.Frames[f];
        const std::uint8_t* fb = framesB[f];
        std::uint32_t sum = 0;
        // After each of the first three chunks, total plus the measure of the partial sum is
        // tested; per the header's rule a partial sum cannot undershoot the full one, so a refusal
        // here is final.
        for (std::size_t chunk = 0; chunk < 768; chunk += 256) {
            sum += Sad(fa + chunk, fb + chunk, 256);
            const float partial = total + FrameMeasure(sum);
            if (partial > limit)
                return false;
        }
        // The last chunk completes the frame sum; only now does the frame's measure enter the
        // running total.
        sum += Sad(fa + 768, fb + 768, 256);
        total += FrameMeasure(sum);
        if (total > limit)
            return false;
    }
    // mean != mean catches NaN, and !(total <= limit) also refuses a NaN total.
    const float mean = total / static_cast<float>(frames);
    if (mean != mean || !(total <= limit))
        return false;
    difference = mean;
    return true;
}

// A pair matches when at least RequiredHashes frames lie within AllowedDistance; difference is the
// mean over all frames of 1 - HashSimilarity.
inline bool PHashPair(const PairKernelParams& p, const PairKernelSide& a, std::uint32_t slot,
                      float& difference) {
    const std::size_t n = p.Frames;
    // A zero frame count or a missing hash array on either side refuses the pair.
    if (n == 0 || !a.Hashes || !p.Hashes)
        return false;
    const std::uint64_t* ha = a.Hashes;
    const std::uint64_t* hb = p.Hashes + static_cast<std::size_t>(slot) * n;
    const std::int64_t required = p.Limits.RequiredHashes;
    float total = 0.0f;
    std::int64_t count = 0;
    for (std::size_t j = 0; j < n; ++j) {
        // Differing bits of the two 64-bit hashes: their Hamming distance.
        const int distance = __builtin_popcountll(ha[j] ^ hb[j]);
        total += 1.0f - HashSimilarity(distance);
        // Refuses as soon as the remaining frames cannot reach the requirement: with n = 8 and 6
        // required, one hit and a miss at j = 3 leaves 1 + 4 = 5 < 6.
        if (distance <= p.Limits.AllowedDistance) {
            ++count;
        } else if (count + static_cast<std::int64_t>(n - j - 1) < required) {
            return false;
        }
    }
    // Reached with every frame summed; the count is checked again for runs with no early refusal.
    if (count < required)
        return false;
    const float mean = total / static_cast<float>(n);
    if (mean != mean)
        return false;
    difference = mean;
    return true;
}

}  // namespace

// slots, difference and match are parallel arrays of count; the image or video choice is made once
// outside the loop. difference[i] is written only where match[i] is 1.
void Gray(const PairKernelParams& p, const PairKernelSide& a, const std::uint32_t* slots,
          std::size_t count, float* difference, std::uint8_t* match) {
    if (p.IsImage) {
        for (std::size_t i = 0; i < count; ++i)
            match[i] = GrayImage(p, a, slots[i], difference[i]) ? 1 : 0;
    } else {
        for (std::size_t i = 0; i < count; ++i)
            match[i] = GrayVideo(p, a, slots[i], difference[i]) ? 1 : 0;
    }
}

// Each slot is tested on its own; difference[i] is left as it was on a refusal.
void PHash(const PairKernelParams& p, const PairKernelSide& a, const std::uint32_t* slots,
           std::size_t count, float* difference, std::uint8_t* match) {
    for (std::size_t i = 0; i < count; ++i)
        match[i] = PHashPair(p, a, slots[i], difference[i]) ? 1 : 0;
}

namespace {

// Sum of |a - b| over one slot's cells (stride bytes, 8 or a multiple of 16).
inline std::uint32_t CellSad(const std::uint8_t* a, const std::uint8_t* b, std::size_t stride) {
    // An 8-byte load zeroes the upper half, so the second lane's sum is 0 and the low lane alone
    // is the total.
    if (stride == 8)
        return static_cast<std::uint32_t>(
            _mm_cvtsi128_si32(_mm_sad_epu8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(a)),
                                           _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b)))));
    __m128i acc = _mm_setzero_si128();
    for (std::size_t i = 0; i < stride; i += 16)
        acc = _mm_add_epi64(acc,
                            _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i)),
                                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i))));
    return HorizontalSum64(acc);
}

// Appends base plus the index of each set bit, lowest first; mask &= mask - 1 clears that bit.
// Mask 0b1010 with base 40 appends 41 and 43.
inline void AppendBits(unsigned mask, std::size_t base, std::uint32_t* out, std::size_t& count) {
    while (mask) {
        out[count++] =
            static_cast<std::uint32_t>(base + static_cast<std::size_t>(__builtin_ctz(mask)));
        mask &= mask - 1;
    }
}

}  // namespace

// Vector loops screen whole groups of slots; the scalar loop at the end takes the remainder and
// any stride without a vector path, so out stays ascending.
std::size_t Filter(const PairKernelFilter& f, const std::uint8_t* a, std::size_t first,
                   std::size_t last, std::uint32_t* out) {
    std::size_t count = 0;
    std::size_t s = first;
    const std::size_t stride = f.Stride;
    const std::uint8_t* cells = f.Cells;
    // Cell sums of a slot stay far below 2^31: a 32-bit comparison is enough.
    const int reject = f.Reject > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(f.Reject);
#if defined(QEN_KERNEL_AVX2)
    // The entry's 8 cells fill every 64-bit lane, so each lane's difference sum is one partner
    // slot; eight slots per pass, two vectors of four.
    if (stride == 8) {
        long long a8;
        __builtin_memcpy(&a8, a, 8);
        const __m256i va = _mm256_set1_epi64x(a8);
        const __m256i limit = _mm256_set1_epi64x(reject);
        for (; s + 8 <= last; s += 8) {
            const std::uint8_t* p = cells + s * 8;
            const __m256i d0 =
                _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), va);
            const __m256i d1 =
                _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)), va);
            // limit > d, taken as one bit per 64-bit lane, keeps the slots whose cell sum is below
            // Reject.
            const unsigned m0 = static_cast<unsigned>(
                _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(limit, d0))));
            const unsigned m1 = static_cast<unsigned>(
                _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(limit, d1))));
            // The second vector's four slots follow the first's, so its bits move up by four.
            AppendBits(m0 | (m1 << 4), s, out, count);
        }
    } else if (stride == 16) {
        // A 16-byte slot spans two 64-bit lanes; the entry's cells are copied into both 128-bit
        // halves, four slots per pass.
        const __m256i va =
            _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a)));
        const __m256i limit = _mm256_set1_epi64x(reject);
        for (; s + 4 <= last; s += 4) {
            const std::uint8_t* p = cells + s * 16;
            __m256i d0 =
                _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)), va);
            __m256i d1 =
                _mm256_sad_epu8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32)), va);
            d0 = _mm256_add_epi64(d0, _mm256_srli_si256(d0, 8));  // lanes 0 and 2: one slot each
            d1 = _mm256_add_epi64(d1, _mm256_srli_si256(d1, 8));
            const unsigned m0 = static_cast<unsigned>(
                _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(limit, d0))));
            const unsigned m1 = static_cast<unsigned>(
                _mm256_movemask_pd(_mm256_castsi256_pd(_mm256_cmpgt_epi64(limit, d1))));
            // Takes bits 0 and 2 of each movemask, the lanes holding slot sums, into four bits in
            // slot order.
            const unsigned mask =
                (m0 & 1u) | ((m0 >> 1) & 2u) | ((m1 & 1u) << 2) | ((m1 << 1) & 8u);
            AppendBits(mask, s, out, count);
        }
    }
#else
    // Four slots per pass; the 32-bit signed compare is enough since reject is capped at
    // 0x7FFFFFFF and cell sums stay far below it.
    if (stride == 8) {
        long long a8;
        __builtin_memcpy(&a8, a, 8);
        const __m128i va = _mm_set1_epi64x(a8);
        const __m128i limit = _mm_set1_epi32(reject);
        for (; s + 4 <= last; s += 4) {
            const std::uint8_t* p = cells + s * 8;
            const __m128i d0 =
                _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), va);
            const __m128i d1 =
                _mm_sad_epu8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), va);
            // The sums sit in 32-bit lanes 0 and 2 (the others are 0).
            const unsigned m0 = static_cast<unsigned>(
                _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(limit, d0))));
            const unsigned m1 = static_cast<unsigned>(
                _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(limit, d1))));
            const unsigned mask =
                (m0 & 1u) | ((m0 >> 1) & 2u) | ((m1 & 1u) << 2) | ((m1 << 1) & 8u);
            AppendBits(mask, s, out, count);
        }
    }
#endif
    // Compares with the unsigned Reject directly, so the cap used by the vector paths does not
    // apply here.
    for (; s < last; ++s)
        if (CellSad(a, cells + s * stride, stride) < f.Reject)
            out[count++] = static_cast<std::uint32_t>(s);
    return count;
}
