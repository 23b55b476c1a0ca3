/*
 * Exercises the audio fingerprint stages one at a time and then ChromaContext as a whole.
 * FrameCodes chains the stages by hand: 16-bit samples are scaled by 1/32768 and cut into frames
 * of kChromaFrameLength samples every kChromaHop. Each frame goes through Chroma::Compute to a
 * pitch-class vector, then ChromaFilter, which yields nothing until it holds five frames, then
 * ChromaNormalizer and FingerprintCalculator, giving one 32-bit code. ChromaContext is driven by
 * Start, Feed in blocks, Finish and Fingerprint, and must equal those codes merged per second of
 * frame start by a bitwise majority vote.
 */
#include "core/media/audio/ChromaContext.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <span>
#include <vector>

#include "core/media/audio/Chroma.h"
#include "core/media/audio/FftService.h"

namespace qen {
namespace {

using detail::kChromaFrameLength;
using detail::kChromaHop;
using detail::kChromaSampleRate;

// A signal that changes its pitch every half second over some noise, so that
// consecutive codes and values differ. Deterministic on every platform.
std::vector<std::int16_t> MakeMusic(std::size_t count) {
    std::vector<std::int16_t> samples(count);
    // A fixed seed and integer sample indices make the output identical on every run. The note
    // index steps every kChromaSampleRate / 2 samples, which is half a second.
    std::uint32_t lcg = 12345;
    const double notes[] = {440.0, 523.25, 659.25, 392.0, 293.66, 830.61, 246.94};
    for (std::size_t i = 0; i < count; ++i) {
        const double t = static_cast<double>(i) / kChromaSampleRate;
        const double f = notes[(i / (kChromaSampleRate / 2)) % std::size(notes)];
        lcg = lcg * 1664525u + 1013904223u;
        // The top 16 bits of the generator, scaled to the range -0.05 to 0.05.
        const double noise = (static_cast<double>(lcg >> 16) / 65536.0 - 0.5) * 0.1;
        const double v = 0.5 * std::sin(2 * std::numbers::pi * f * t) +
                         0.25 * std::sin(2 * std::numbers::pi * 1.5 * f * t) + noise;
        // Peaks stay under 0.5 + 0.25 + 0.05 = 0.8, so v * 20000 stays within an int16.
        samples[i] = static_cast<std::int16_t>(std::lround(v * 20000.0));
    }
    return samples;
}

std::vector<std::uint32_t> Fingerprint(std::span<const std::int16_t> samples,
                                       std::size_t blockSize) {
    ChromaContext context;
    context.Start();
    // The last block is shorter when blockSize does not divide the length; a blockSize equal to
    // the whole length feeds everything in one call.
    for (std::size_t pos = 0; pos < samples.size(); pos += blockSize) {
        context.Feed(samples.subspan(pos, std::min(blockSize, samples.size() - pos)));
    }
    context.Finish();
    return context.Fingerprint();
}

// The code of every frame, computed with the stages alone over the whole
// array; frames 0 .. 3 have none.
std::vector<std::uint32_t> FrameCodes(const std::vector<std::int16_t>& samples) {
    Chroma chroma;
    ChromaFilter filter;
    std::vector<std::uint32_t> codes;
    std::array<double, kChromaFrameLength> frame{};
    detail::ChromaVector vector{}, filtered{};
    for (std::size_t start = 0; start + kChromaFrameLength <= samples.size(); start += kChromaHop) {
        for (std::size_t i = 0; i < kChromaFrameLength; ++i)
            frame[i] = samples[start + i] / 32768.0;
        chroma.Compute(frame, vector);
        // Feed returns false while the filter is still filling, which is why codes[0] belongs to
        // frame 4.
        if (filter.Feed(vector, filtered)) {
            ChromaNormalizer::Normalize(filtered);
            codes.push_back(FingerprintCalculator::Compute(filtered));
        }
    }
    return codes;
}

TEST(FftServiceTest, MatchesTheDirectTransform) {
    for (const std::size_t n : {2u, 8u, 64u, 1024u}) {
        std::mt19937 random(7);
        std::uniform_real_distribution<double> uniform(-1.0, 1.0);
        std::vector<double> re(n), im(n);
        for (std::size_t i = 0; i < n; ++i) {
            re[i] = uniform(random);
            im[i] = uniform(random);
        }
        std::vector<std::complex<double>> expected(n);
        for (std::size_t k = 0; k < n; ++k) {
            for (std::size_t t = 0; t < n; ++t) {
                // Reducing k * t modulo n keeps the angle within one turn, so rounding does not
                // grow with k * t.
                const double angle = -2.0 * std::numbers::pi * static_cast<double>(k * t % n) / n;
                expected[k] += std::complex<double>(re[t], im[t]) * std::polar(1.0, angle);
            }
        }
        FftService::Forward(re, im);
        for (std::size_t k = 0; k < n; ++k) {
            ASSERT_NEAR(re[k], expected[k].real(), 1e-9) << "n=" << n << " k=" << k;
            ASSERT_NEAR(im[k], expected[k].imag(), 1e-9) << "n=" << n << " k=" << k;
        }
    }
    std::vector<double> re(6), im(6);
    // A length of six, not a power of two, must throw.
    EXPECT_THROW(FftService::Forward(re, im), std::invalid_argument);
}

TEST(ChromaTest, MapsBinsToPitchClassesBetweenA0AndA7) {
    const struct {
        std::size_t Bin;
        int Class;
    } cases[] = {
        {0, -1},    {10, -1},  // 26.9 Hz: below A0
        {11, 1},               // 29.6 Hz
        {163, 11},             // 438.7 Hz: just below A4
        {164, 0},              // 441.4 Hz
        {1307, 11},            // 3,518.0 Hz
        {1308, -1},            // 3,520.7 Hz: above A7
        {2048, -1},
    };
    // Each bin spans 11025 / 4096, about 2.69 Hz, so bin 164 lies at 441.4 Hz. Bins 11 through
    // 1307 carry a class, 1297 in all, and every other bin holds -1.
    const auto& map = detail::GetChromaTables().ChromaMap;
    for (const auto& c : cases)
        EXPECT_EQ(map[c.Bin], c.Class) << "bin " << c.Bin;
    EXPECT_EQ(std::count_if(map.begin(), map.end(), [](std::int8_t v) { return v >= 0; }),
              1307 - 11 + 1);
}

TEST(ChromaTest, PureToneLandsInItsPitchClass) {
    // Class c spans from its note up to the next semitone (the map truncates),
    // so a tone a quarter-tone above a note lies well inside its class.
    const struct {
        int Octave;  // 0: from 27.5 Hz
        std::size_t Class;
    } cases[] = {{4, 0}, {4, 3}, {4, 7}, {2, 0}, {6, 11}, {0, 1}, {3, 6}};
    Chroma chroma;
    for (const auto& c : cases) {
        // Half a semitone above the note: octave 4 and class 0 give 27.5 * 16 * 2^(1/24), about
        // 452.9 Hz.
        const double frequency = 27.5 * std::exp2(c.Octave + (c.Class + 0.5) / 12.0);
        std::array<double, kChromaFrameLength> frame{};
        for (std::size_t i = 0; i < frame.size(); ++i) {
            frame[i] = 0.5 * std::sin(2 * std::numbers::pi * frequency * i / kChromaSampleRate);
        }
        detail::ChromaVector vector{};
        chroma.Compute(frame, vector);
        const auto loudest = std::max_element(vector.begin(), vector.end()) - vector.begin();
        EXPECT_EQ(static_cast<std::size_t>(loudest), c.Class) << frequency << " Hz";
    }
}

TEST(FingerprintCalculatorTest, MajorityVoteNeedsAStrictMajority) {
    const struct {
        std::vector<std::uint32_t> Codes;
        std::uint32_t Vote;
    } cases[] = {
        {{}, 0},
        {{0xDEADBEEF}, 0xDEADBEEF},
        {{0b101, 0b001, 0b100}, 0b101},
        {{0b1, 0b0}, 0},  // a tie
        {{0xFFFFFFFF, 0xFFFFFFFF, 0, 0}, 0},
        {{0x80000001, 0x80000000, 0x00000001, 0x80000001, 0}, 0x80000001},
    };
    for (const auto& c : cases) {
        // A bit is set only when more than half the codes carry it. In the last case, bits 31 and
        // 0 each appear in three of five codes.
        EXPECT_EQ(FingerprintCalculator::AggregateMajorityVote(c.Codes), c.Vote);
    }
}

TEST(FingerprintCalculatorTest, ComparesTheFixedPairsStrictly) {
    detail::ChromaVector flat{};
    flat.fill(0.3);
    EXPECT_EQ(FingerprintCalculator::Compute(flat), 0u);  // equal values never set a bit
    detail::ChromaVector onlyA{};
    onlyA[0] = 1.0;
    // Class 0 is the first of the pairs (0, 1), (0, 3) and (0, 6): bits 0, 12
    // and 24; as the second of (11, 0), (9, 0) and (6, 0) it sets nothing.
    EXPECT_EQ(FingerprintCalculator::Compute(onlyA), (1u << 0) | (1u << 12) | (1u << 24));
    // The last two tritone bits wrap: (6, 0) and (7, 1).
    detail::ChromaVector sixAndSeven{};
    sixAndSeven[6] = 0.6;
    sixAndSeven[7] = 0.8;
    EXPECT_EQ(FingerprintCalculator::Compute(sixAndSeven),
              (1u << 7) | (1u << 18) | (1u << 19) | (1u << 30) | (1u << 31));
}

TEST(ChromaContextTest, ValuesPerLengthOfInput) {
    const auto music = MakeMusic(5 * kChromaSampleRate);
    const auto codes = FrameCodes(music);
    const std::vector<std::int16_t> silence(5 * kChromaSampleRate, 0);
    // Frame counts follow from (n - 4096) / 1365 + 1. With 9556 samples (4096 + 4 * 1365) there
    // are five frames, the first the filter answers; 9555 samples give four. With 11025 samples
    // there are six frames, so frames 4 and 5 give codes, and both start before sample 11025.
    const struct {
        const char* Name;
        const std::vector<std::int16_t>* Signal;
        std::size_t Count;
        std::vector<std::uint32_t> Expected;
    } cases[] = {
        {"under one frame", &music, 4095, {}},
        {"four frames: the filter is not full", &music, 9555, {}},
        {"five frames: one code", &music, 9556, {codes[0]}},
        {"one second: frames 4 and 5 in second 0",
         &music,
         11025,
         {FingerprintCalculator::AggregateMajorityVote(std::vector{codes[0], codes[1]})}},
        {"silence, five frames", &silence, 9556, {0}},
        {"silence, five seconds", &silence, silence.size(), {0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        // The whole prefix goes in as a single Feed. Silence gives a zero code for each second.
        const auto values = Fingerprint(std::span(*c.Signal).first(c.Count), c.Count);
        EXPECT_EQ(values, c.Expected) << c.Name;
    }
}

TEST(ChromaContextTest, GroupsFrameCodesBySecondOfTheirStart) {
    const auto music = MakeMusic(5 * kChromaSampleRate);
    const auto codes = FrameCodes(music);
    // Frame f starts in second floor(f * 1365 / 11025); codes[i] is frame i + 4.
    std::vector<std::vector<std::uint32_t>> perSecond;
    for (std::size_t i = 0; i < codes.size(); ++i) {
        // For example, i = 5 is frame 9, which starts at 9 * 1365 = 12285, past sample 11025, so
        // it falls in second 1.
        const std::size_t second = (i + 4) * kChromaHop / kChromaSampleRate;
        perSecond.resize(std::max(perSecond.size(), second + 1));
        perSecond[second].push_back(codes[i]);
    }
    std::vector<std::uint32_t> expected;
    for (const auto& group : perSecond) {
        expected.push_back(FingerprintCalculator::AggregateMajorityVote(group));
    }
    // The last full frame of five seconds, frame 37, starts at 50505, in second 4, so there are
    // five groups.
    ASSERT_EQ(expected.size(), 5u);
    EXPECT_EQ(Fingerprint(music, music.size()), expected);
}

TEST(ChromaContextTest, BlockSizeDoesNotChangeTheValues) {
    const auto music = MakeMusic(7 * kChromaSampleRate + 321);
    const auto whole = Fingerprint(music, music.size());
    // That is 77,496 samples. The last frame, 53, starts at 72345, in second 6, hence seven
    // values.
    ASSERT_EQ(whole.size(), 7u);
    // Blocks from a single sample up to 32768 samples, some splitting a hop or a frame, must give
    // the same values.
    for (const std::size_t block : {1000u, 7u, 1u, 1365u, 4096u, 32768u}) {
        EXPECT_EQ(Fingerprint(music, block), whole) << "blocks of " << block;
    }
    // A restarted context forgets the previous stream entirely.
    ChromaContext context;
    context.Start();
    context.Feed(MakeMusic(3 * kChromaSampleRate));
    // Start again discards the three seconds already fed.
    context.Start();
    context.Feed(music);
    context.Finish();
    EXPECT_EQ(context.Fingerprint(), whole);
}

TEST(ChromaContextTest, ValuesAreReproducibleBitForBit) {
    // Stored fingerprints are compared with new ones, so the arithmetic must
    // not drift between builds or compilers.
    const std::vector<std::uint32_t> pinned = {2372070557, 3831635092, 113711217,
                                               117996060,  3966430364, 3831698613};
    // Six seconds fed in blocks of 4410 samples, two fifths of a second each.
    EXPECT_EQ(Fingerprint(MakeMusic(6 * kChromaSampleRate), 4410), pinned);
}

}  // namespace
}  // namespace qen
