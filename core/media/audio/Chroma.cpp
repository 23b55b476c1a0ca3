/*
 * Builds the shared tables once and implements the fingerprint stages. Chroma windows a frame,
 * transforms it and adds the power of each bin to its pitch class. ChromaFilter keeps a ring of
 * the last five vectors and answers their weighted mean. ChromaNormalizer scales a vector to unit
 * length, and FingerprintCalculator turns pitch-class comparisons into bits and merges codes by
 * bitwise majority.
 */
#include "core/media/audio/Chroma.h"

#include <cmath>
#include <numbers>

#include "core/media/audio/FftService.h"

namespace qen {

namespace detail {
namespace {

ChromaTables BuildChromaTables() {
    ChromaTables t{};
    for (std::size_t i = 0; i < kChromaFrameLength; ++i) {
        // With 4,095 as denominator both ends of the window are zero: index 0 gives cos 0 and
        // index 4,095 gives cos 2π.
        t.Window[i] =
            0.5 * (1.0 - std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / 4095.0));
    }

    constexpr double kLowest = 27.5;     // A0
    constexpr double kHighest = 3520.0;  // A7
    t.ChromaMap[0] = -1;
    for (std::size_t bin = 1; bin < kChromaBins; ++bin) {
        // Each bin is 11,025 / 4,096, about 2.69 Hz, wide: bins 11 (29.6 Hz) through 1,307 (3,518
        // Hz) fall in range.
        const double frequency =
            static_cast<double>(bin) * kChromaSampleRate / static_cast<double>(kChromaFrameLength);
        if (frequency < kLowest || frequency > kHighest) {
            t.ChromaMap[bin] = -1;
            continue;
        }
        // Truncation, not rounding: bin 11 lies 1.28 semitones above A0 and goes to class 1.
        const auto semitones =
            static_cast<long long>(std::trunc(12.0 * std::log2(frequency / kLowest)));
        long long pitchClass = semitones % 12;
        if (pitchClass < 0)
            pitchClass += 12;
        t.ChromaMap[bin] = static_cast<std::int8_t>(pitchClass);
    }

    // Neighbouring semitones, minor thirds, then tritones. The tritone group
    // has eight bits but only twelve classes: its last two pairs wrap around
    // like the other groups, (6, 0) and (7, 1), instead of reaching past the
    // vector.
    std::size_t bit = 0;
    const auto pair = [](std::size_t a, std::size_t b) {
        // The modulo wraps the second class: neighbour pair 11 gives (11, 0) and third pair 9
        // gives (9, 0). Bits 0 to 11 are neighbours, 12 to 23 thirds, 24 to 31 tritones.
        return std::pair{static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b % 12)};
    };
    for (std::size_t i = 0; i < 12; ++i)
        t.Pairs[bit++] = pair(i, i + 1);
    for (std::size_t i = 0; i < 12; ++i)
        t.Pairs[bit++] = pair(i, i + 3);
    for (std::size_t i = 0; i < 8; ++i)
        t.Pairs[bit++] = pair(i, i + 6);

    // The weights add up to 2.5, the divisor in ChromaFilter::Feed.
    t.FilterWeights = {0.25, 0.5, 1.0, 0.5, 0.25};
    return t;
}

}  // namespace

const ChromaTables& GetChromaTables() {
    // A function-local static is initialised once, even when threads call this concurrently.
    static const ChromaTables tables = BuildChromaTables();
    return tables;
}

}  // namespace detail

void Chroma::Compute(std::span<const double, detail::kChromaFrameLength> frame,
                     detail::ChromaVector& chroma) {
    // Cleared first because the loop below only adds.
    chroma.fill(0.0);
    for (std::size_t i = 0; i < detail::kChromaFrameLength; ++i) {
        Re[i] = frame[i] * Tables.Window[i];
    }
    // Re and Im hold the spectrum after the transform, so Im is zeroed again for each frame's real
    // input.
    Im.fill(0.0);
    FftService::Forward(Re, Im);
    // Power, not magnitude; bins in ascending order so the sums are
    // reproducible. The Nyquist bin never counts.
    for (std::size_t bin = 1; bin < detail::kChromaFrameLength / 2; ++bin) {
        const int pitchClass = Tables.ChromaMap[bin];
        if (pitchClass < 0)
            continue;
        chroma[static_cast<std::size_t>(pitchClass)] += Re[bin] * Re[bin] + Im[bin] * Im[bin];
    }
}

void ChromaFilter::Reset() {
    WriteIndex = 0;
    Held = 0;
}

bool ChromaFilter::Feed(const detail::ChromaVector& chroma, detail::ChromaVector& filtered) {
    Rows[WriteIndex] = chroma;
    WriteIndex = (WriteIndex + 1) % detail::kChromaFilterLength;
    // After Reset the old rows stay in Rows, but five new rows overwrite them before Feed answers
    // true.
    if (Held < detail::kChromaFilterLength)
        ++Held;
    if (Held < detail::kChromaFilterLength)
        return false;

    const auto& weights = detail::GetChromaTables().FilterWeights;
    for (std::size_t k = 0; k < detail::kChromaClasses; ++k) {
        double sum = 0.0;
        // After the advance, WriteIndex is the oldest row.
        for (std::size_t i = 0; i < detail::kChromaFilterLength; ++i) {
            // With WriteIndex at 0, i = 0 reads the oldest row (weight 0.25) and i = 2 the middle
            // one (weight 1).
            sum += weights[i] * Rows[(WriteIndex + i) % detail::kChromaFilterLength][k];
        }
        // Five equal rows of value x give x again.
        filtered[k] = sum / 2.5;
    }
    return true;
}

void ChromaNormalizer::Normalize(detail::ChromaVector& vector) {
    double sumOfSquares = 0.0;
    for (const double v : vector)
        sumOfSquares += v * v;
    // The test on the sum of squares is a test of length below 1e-5.
    if (sumOfSquares < 1e-10) {
        vector.fill(0.0);
        return;
    }
    const double norm = std::sqrt(sumOfSquares);
    for (double& v : vector)
        v /= norm;
}

std::uint32_t FingerprintCalculator::Compute(const detail::ChromaVector& vector) {
    const auto& pairs = detail::GetChromaTables().Pairs;
    std::uint32_t code = 0;
    for (std::size_t bit = 0; bit < detail::kFingerprintBits; ++bit) {
        // Strictly greater: equal classes, such as the zeros of silence, give 0.
        if (vector[pairs[bit].first] > vector[pairs[bit].second])
            code |= 1u << bit;
    }
    return code;
}

std::uint32_t FingerprintCalculator::AggregateMajorityVote(std::span<const std::uint32_t> codes) {
    if (codes.empty())
        return 0;
    // Four codes need three votes, so a 2-2 tie leaves the bit clear; five codes also need three.
    const std::size_t needed = codes.size() / 2 + 1;
    std::uint32_t result = 0;
    for (std::size_t bit = 0; bit < detail::kFingerprintBits; ++bit) {
        std::size_t votes = 0;
        for (const std::uint32_t code : codes)
            votes += (code >> bit) & 1u;
        if (votes >= needed)
            result |= 1u << bit;
    }
    return result;
}

}  // namespace qen
