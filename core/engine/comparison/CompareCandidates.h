#pragma once
// Where the partners of a few outer entries come from, one source per mode
// of the comparison:
//  - WindowCandidates: every slot of the outer's window (its duration run
//    or brightness range), screened on the coarse cells first when only
//    the unmasked gray test can match;
//  - HashIndexCandidates: pure perceptual-hash mode, the partners that
//    share a hash piece (HashPieceIndex) and nothing else;
//  - CombinedCandidates: combined mode, where a pair matches when either
//    test does: the cells' survivors together with the hash index's finds.
// A source hands each outer entry's candidate slots to a CandidateSink,
// which applies the gates and the pair test. Internal to the comparison's
// files.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/engine/comparison/CompareRun.h"

namespace qen::detail {

// Outer entries tested together against one run of partners.
constexpr std::size_t kCompareSubBlock = 8;

// One outer entry of a sub-block: its compareIndex and slot, the slots
// [Low, High) its partners may occupy, and its sides in the arena.
struct CompareOuter {
    std::int32_t Index = 0;
    std::uint32_t Slot = 0;
    std::size_t Low = 0, High = 0;
    PairKernelSide Side, Mirrored;
};

class CandidateSink {
public:
    // Candidate partner slots of `outer`, each at most once per outer
    // entry, in any order.
    virtual void Test(const CompareOuter& outer, const std::uint32_t* slots, std::size_t count) = 0;

protected:
    ~CandidateSink() = default;
};

class CandidateSource {
public:
    // At most kCompareSubBlock outer entries.
    virtual void Visit(std::span<const CompareOuter> outers, CandidateSink& sink) = 0;

protected:
    ~CandidateSource() = default;
};

class WindowCandidates final : public CandidateSource {
public:
    WindowCandidates(const CompareRun& run, const CompareKind& kind) : Run(run), Kind(kind) {}
    void Visit(std::span<const CompareOuter> outers, CandidateSink& sink) override;

private:
    const CompareRun& Run;
    const CompareKind& Kind;
};

class HashIndexCandidates final : public CandidateSource {
public:
    explicit HashIndexCandidates(const CompareKind& kind) : Kind(kind) {}
    void Visit(std::span<const CompareOuter> outers, CandidateSink& sink) override;

private:
    const CompareKind& Kind;
};

class CombinedCandidates final : public CandidateSource {
public:
    CombinedCandidates(const CompareRun& run, const CompareKind& kind) : Run(run), Kind(kind) {}
    void Visit(std::span<const CompareOuter> outers, CandidateSink& sink) override;

private:
    const CompareRun& Run;
    const CompareKind& Kind;
};

}  // namespace qen::detail
