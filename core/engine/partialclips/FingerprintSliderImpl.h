// The pieces every version of the fingerprint slider shares: the running
// best and its allowed distance, and the distance of one offset with the
// early exit. Included inside a namespace of its own by each version's file
// (each may be compiled for another instruction set, so no inline function
// may be shared between them). Needs <bit>, <cstdint>, <cstring> and
// "core/engine/partialclips/FingerprintSlider.h" included before.

// The plain loop's judgement of offsets, given in ascending order.
struct SlideState {
    SlideState(std::size_t n, float threshold)
        : N(n),
          Threshold(threshold),
          Bits(static_cast<float>(32.0 * static_cast<double>(n))),
          AllowedValue(FingerprintSlider::AllowedDistance(threshold, 0.0f, n)) {}

    // The distance from which an offset cannot count any more.
    std::int32_t Allowed() const { return AllowedValue; }

    // An offset's distance, or any value above Allowed() when it was abandoned.
    void Offer(std::size_t offset, std::int64_t distance) {
        if (distance > AllowedValue)
            return;
        const float similarity = 1.0f - static_cast<float>(distance) / Bits;
        if (similarity > Best) {
            Best = similarity;
            BestOffset = static_cast<std::int32_t>(offset);
            AllowedValue = FingerprintSlider::AllowedDistance(Threshold, Best, N);
        }
    }

    SlideResult Result() const { return {Best, BestOffset}; }

    std::size_t N;
    float Threshold;
    float Bits;
    std::int32_t AllowedValue;
    float Best = 0.0f;
    std::int32_t BestOffset = 0;
};

inline std::uint64_t Load64(const std::uint32_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The differing bits of c[0..n) and s[0..n); stops, four values at a time,
// once the sum exceeds `allowed` (the partial sum is returned then).
inline std::int64_t SlideDistance(const std::uint32_t* c, const std::uint32_t* s, std::size_t n,
                                  std::int64_t allowed) {
    std::int64_t sum = 0;
    std::size_t k = 0;
    for (; k + 4 <= n; k += 4) {
        sum += __builtin_popcountll(Load64(c + k) ^ Load64(s + k)) +
               __builtin_popcountll(Load64(c + k + 2) ^ Load64(s + k + 2));
        if (sum > allowed)
            return sum;
    }
    for (; k < n; ++k)
        sum += __builtin_popcount(c[k] ^ s[k]);
    return sum;
}

// Lanes of one batch are 32-bit sums; a clip this long could overflow one.
constexpr std::size_t kMaxLaneClip = std::size_t{1} << 25;
