// The comparison's screens: the kernel's cell screen (both instruction
// sets) against a plain count, and the hash-piece index against a search of
// every pair. A screen may let through pairs that cannot match, never drop
// one that can.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <vector>

#include "core/engine/comparison/HashPieceIndex.h"
#include "core/engine/comparison/PairKernel.h"

namespace qen {
namespace {

// Only the first cells bytes of the entry and of each slot are filled, and the rest stay zero on
// both sides. That way the reference's full-stride sum equals the sum over the filled cells.
// Filter must return, in ascending order, exactly the slots in [first, last) whose summed absolute
// byte difference is below reject.
TEST(PairKernelTest, ScreenKeepsExactlyTheSlotsBelowTheLimit) {
    std::mt19937 rng(7);
    for (const std::size_t stride : {8u, 16u, 32u}) {
        for (const std::size_t cells : {std::size_t{1}, stride / 2 + 1, stride}) {
            const std::size_t slots = 203;  // tails of every vector width
            std::vector<std::uint8_t> table(slots * stride, 0);
            std::vector<std::uint8_t> own(stride, 0);
            std::uniform_int_distribution<int> byte(0, 255);
            for (std::size_t c = 0; c < cells; ++c)
                own[c] = static_cast<std::uint8_t>(byte(rng));
            for (std::size_t s = 0; s < slots; ++s)
                for (std::size_t c = 0; c < cells; ++c)
                    // Mostly near the entry's own cells, so the limit cuts through.
                    table[s * stride + c] = static_cast<std::uint8_t>(
                        std::clamp(own[c] + static_cast<int>(rng() % 41) - 20, 0, 255));
            // A limit of 0 keeps nothing, since no sum is below zero. A limit of 100,000 exceeds
            // the largest possible sum, 32 × 255 = 8,160, and so keeps every slot.
            for (const std::uint32_t reject : {0u, 1u, 37u, 120u, 100'000u}) {
                PairKernelFilter filter{table.data(), stride, reject};
                for (const auto& [first, last] :
                     {std::pair<std::size_t, std::size_t>{0, slots}, {3, 190}, {5, 6}, {9, 9}}) {
                    std::vector<std::uint32_t> expected;
                    for (std::size_t s = first; s < last; ++s) {
                        std::uint32_t sum = 0;
                        for (std::size_t c = 0; c < stride; ++c)
                            sum += static_cast<std::uint32_t>(
                                std::abs(own[c] - table[s * stride + c]));
                        if (sum < reject)
                            expected.push_back(static_cast<std::uint32_t>(s));
                    }
                    // The baseline kernel and the one chosen for this machine must produce
                    // identical lists.
                    for (const PairKernel* kernel : {&PairKernel::Baseline(), &PairKernel::Get()}) {
                        SCOPED_TRACE(testing::Message()
                                     << kernel->Name << " stride " << stride << " cells " << cells
                                     << " reject " << reject << " from " << first << " to "
                                     << last);
                        // out is sized for every slot, the most any range can yield. Filter writes
                        // the indices and returns how many it wrote.
                        std::vector<std::uint32_t> out(slots);
                        const std::size_t count =
                            kernel->Filter(filter, own.data(), first, last, out.data());
                        out.resize(count);
                        EXPECT_EQ(out, expected);
                    }
                }
            }
        }
    }
}

// For a query slot, the index must list every other slot in [low, high) that could match either
// the query's hashes or the mirrored ones, with no slot listed twice. Extra candidates are
// allowed.
TEST(PairKernelTest, HashIndexListsEveryPartnerThatCanMatch) {
    const struct {
        std::size_t Frames;
        std::int32_t Allowed;  // differing bits per matching sample
        // The number of frames that must lie within Allowed bits for two slots to match.
        std::int32_t Required;
    } kCases[] = {{8, 2, 5}, {8, 6, 4}, {4, 0, 4}, {3, 7, 1}, {2, 2, 3}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.Frames << " frames, " << c.Allowed << " bits, "
                                        << c.Required << " required");
        ASSERT_TRUE(HashPieceIndex::Applies(c.Allowed));
        std::mt19937_64 rng(c.Frames * 100 + static_cast<unsigned>(c.Allowed));
        const std::size_t slots = 400;
        std::vector<std::uint64_t> hashes(slots * c.Frames);
        // Families of near copies: a few bits flipped per sample.
        for (std::size_t s = 0; s < slots; ++s) {
            for (std::size_t f = 0; f < c.Frames; ++f) {
                // Every third slot starts a family with random hashes. The next two slots copy the
                // family head's frame and flip up to three random bits, so both near matches and
                // misses occur.
                std::uint64_t h = s % 3 == 0 ? rng() : hashes[(s - s % 3) * c.Frames + f];
                for (int flips = static_cast<int>(rng() % 4); flips > 0; --flips)
                    h ^= std::uint64_t{1} << (rng() % 64);
                hashes[s * c.Frames + f] = h;
            }
        }
        // The brute-force rule counts the frames whose hashes differ in at most Allowed bits and
        // matches when that count reaches Required.
        const auto canMatch = [&](const std::uint64_t* a, std::size_t b) {
            std::int32_t count = 0;
            for (std::size_t f = 0; f < c.Frames; ++f)
                count += __builtin_popcountll(a[f] ^ hashes[b * c.Frames + f]) <= c.Allowed;
            return count >= c.Required;
        };
        // Indexes built with either degree must meet the same guarantees.
        for (const int degree : {1, 4}) {
            const HashPieceIndex index(hashes.data(), slots, c.Frames, c.Allowed, c.Required,
                                       degree);
            // Every seventh slot is queried. Odd slots search the whole table, and even ones
            // search the window from s / 2 to 150 slots past s, so both bounds get exercised.
            for (std::size_t s = 0; s < slots; s += 7) {
                const std::size_t low = s % 2 ? 0 : s / 2,
                                  high = s % 2 ? slots : std::min(slots, s + 150);
                const std::uint64_t* own = hashes.data() + s * c.Frames;
                std::vector<std::uint64_t> mirrored(own, own + c.Frames);
                for (auto& h : mirrored)
                    h = ~h;  // any other hash set stands in for the mirror
                const auto& found = index.Candidates(static_cast<std::uint32_t>(s), own,
                                                     mirrored.data(), low, high);
                // Copying into a set both reveals duplicates and lets each required partner be
                // looked up.
                const std::set<std::uint32_t> listed(found.begin(), found.end());
                EXPECT_EQ(listed.size(), found.size()) << "a slot listed twice";
                for (const std::uint32_t t : listed) {
                    EXPECT_TRUE(t >= low && t < high && t != s) << t;
                }
                for (std::size_t t = low; t < high; ++t) {
                    if (t == s)
                        continue;
                    // Only partners that the brute-force rule accepts, for either hash set, are
                    // required. Anything else that is listed is tolerated.
                    if (canMatch(own, t) || canMatch(mirrored.data(), t)) {
                        EXPECT_TRUE(listed.contains(static_cast<std::uint32_t>(t)))
                            << s << " misses " << t;
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace qen
