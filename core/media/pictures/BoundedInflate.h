#pragma once
// Counts what a zlib stream inflates to, without keeping any of it and
// without going past a bound: the output goes through one small buffer, and
// the inflate stops as soon as the count passes the bound. A stream of a few
// kilobytes that would inflate to gigabytes costs the bound, not the
// gigabytes, in memory and in time.

#include <cstdint>
#include <memory>
#include <span>

namespace qen {

class BoundedInflate {
public:
    explicit BoundedInflate(std::uint64_t bound);
    ~BoundedInflate();
    BoundedInflate(const BoundedInflate&) = delete;
    BoundedInflate& operator=(const BoundedInflate&) = delete;

    // Inflates the next compressed bytes of the stream. False once there is
    // nothing more to learn: the stream ended, was damaged, or its output
    // passed the bound; later calls do nothing.
    bool Feed(std::span<const std::uint8_t> input);

    // The bytes inflated so far, at most the bound plus one.
    std::uint64_t Produced() const { return Count; }
    bool PastBound() const { return Count > Bound; }
    // The stream's own end was reached within the bound.
    bool Ended() const { return StreamEnded; }
    bool Damaged() const { return Broken; }

    // What `compressed` inflates to, as above, for a stream held whole.
    static std::uint64_t Measure(std::span<const std::uint8_t> compressed, std::uint64_t bound);

private:
    struct State;
    std::unique_ptr<State> Stream;
    std::uint64_t Bound;
    std::uint64_t Count = 0;
    bool StreamEnded = false;
    bool Broken = false;
};

}  // namespace qen
