/*
 * Gathers samples in a buffer, cuts a 4,096-sample frame at every 1,365-sample step and runs each
 * through Chroma, ChromaFilter, the normaliser and the code calculator. Codes are grouped by the
 * second in which their frame starts; a group is reduced by majority vote when a code of a later
 * second arrives or Finish is called. Start begins a new stream.
 */
#include "core/media/audio/ChromaContext.h"

#include <algorithm>

namespace qen {

namespace {

constexpr std::size_t kInitialCodeCapacity = 16;

}  // namespace

ChromaContext::ChromaContext() {
    Buffer.resize(2 * detail::kChromaFrameLength);
    SecondCodes.reserve(kInitialCodeCapacity);
}

void ChromaContext::Start() {
    Buffered = 0;
    FrameIndex = 0;
    SecondCodes.clear();
    FingerprintValues.clear();
    Filter.Reset();
}

void ChromaContext::Feed(std::span<const std::int16_t> samples) {
    if (samples.empty())
        return;
    const std::size_t needed = Buffered + samples.size();
    // One frame of headroom beyond the need spares a reallocation on the next similar block.
    if (Buffer.size() < needed)
        Buffer.resize(needed + detail::kChromaFrameLength);
    std::copy(samples.begin(), samples.end(),
              Buffer.begin() + static_cast<std::ptrdiff_t>(Buffered));
    Buffered = needed;

    std::size_t pos = 0;
    // With 5,000 samples buffered: one frame at 0, pos becomes 1,365, 3,635 remain, fewer than a
    // frame, and they move to the front.
    while (Buffered - pos >= detail::kChromaFrameLength) {
        ProcessFrame(Buffer.data() + pos);
        pos += detail::kChromaHop;
    }
    // What is left begins the next frame; keeping only that bounds the buffer
    // to one frame plus the next block.
    if (pos > 0) {
        std::copy(Buffer.begin() + static_cast<std::ptrdiff_t>(pos),
                  Buffer.begin() + static_cast<std::ptrdiff_t>(Buffered), Buffer.begin());
        Buffered -= pos;
    }
}

void ChromaContext::ProcessFrame(const std::int16_t* samples) {
    for (std::size_t i = 0; i < detail::kChromaFrameLength; ++i) {
        FrameSamples[i] = static_cast<double>(samples[i]) / 32768.0;
    }
    Spectrum.Compute(FrameSamples, Vector);
    if (Filter.Feed(Vector, Filtered)) {
        ChromaNormalizer::Normalize(Filtered);
        const std::uint32_t code = FingerprintCalculator::Compute(Filtered);
        // Frames 0 to 8 start in second 0 (8 x 1,365 = 10,920), frame 9 in second 1. The first
        // code, of frame 4, lands in second 0, so value n covers second n.
        const std::uint64_t second = FrameIndex * detail::kChromaHop / detail::kChromaSampleRate;
        if (!SecondCodes.empty() && FingerprintValues.size() < second) {
            FingerprintValues.push_back(FingerprintCalculator::AggregateMajorityVote(SecondCodes));
            SecondCodes.clear();
        }
        SecondCodes.push_back(code);
    }
    // Counted also without a code, so the second stays tied to the sample position.
    ++FrameIndex;
}

void ChromaContext::Finish() {
    // A second call adds nothing, because the group was cleared.
    if (!SecondCodes.empty()) {
        FingerprintValues.push_back(FingerprintCalculator::AggregateMajorityVote(SecondCodes));
        SecondCodes.clear();
    }
}

}  // namespace qen
