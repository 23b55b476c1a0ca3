/*
 * Turns a stream of mono 16-bit samples into one fingerprint code per second of audio. Feed keeps
 * a buffer, cuts it into frames of kChromaFrameLength samples every kChromaHop samples, and passes
 * each frame through the chroma, filter, normaliser and code calculator. Codes are grouped by the
 * second their frame starts in, and each group is reduced by majority vote. Call Start first, then
 * Feed any number of times, then Finish before reading the fingerprint.
 */
#include "core/media/ChromaContext.h"

#include <algorithm>

namespace qen {

namespace {

constexpr std::size_t kInitialCodeCapacity = 16;

}  // namespace

ChromaContext::ChromaContext() {
    buffer_.resize(2 * detail::kChromaFrameLength);
    secondCodes_.reserve(kInitialCodeCapacity);
}

void ChromaContext::Start() {
    buffered_ = 0;
    frameIndex_ = 0;
    secondCodes_.clear();
    fingerprint_.clear();
    filter_.Reset();
}

void ChromaContext::Feed(std::span<const std::int16_t> samples) {
    if (samples.empty())
        return;
    const std::size_t needed = buffered_ + samples.size();
    // The extra frame length of headroom keeps most following blocks from growing the buffer
    // again.
    if (buffer_.size() < needed)
        buffer_.resize(needed + detail::kChromaFrameLength);
    std::copy(samples.begin(), samples.end(),
              buffer_.begin() + static_cast<std::ptrdiff_t>(buffered_));
    buffered_ = needed;

    std::size_t pos = 0;
    // Frames start every kChromaHop samples, so whatever is left after the loop is shorter than a
    // full frame.
    while (buffered_ - pos >= detail::kChromaFrameLength) {
        ProcessFrame(buffer_.data() + pos);
        pos += detail::kChromaHop;
    }
    // What is left begins the next frame; keeping only that bounds the buffer
    // to one frame plus the next block.
    if (pos > 0) {
        std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(pos),
                  buffer_.begin() + static_cast<std::ptrdiff_t>(buffered_), buffer_.begin());
        buffered_ -= pos;
    }
}

void ChromaContext::ProcessFrame(const std::int16_t* samples) {
    for (std::size_t i = 0; i < detail::kChromaFrameLength; ++i) {
        // Scales to [-1, 1): -32768 becomes -1.0, and 32767 becomes just under 1.0.
        frame_[i] = static_cast<double>(samples[i]) / 32768.0;
    }
    chroma_.Compute(frame_, chromaVector_);
    if (filter_.Feed(chromaVector_, filtered_)) {
        ChromaNormalizer::Normalize(filtered_);
        const std::uint32_t code = FingerprintCalculator::Compute(filtered_);
        const std::uint64_t second = frameIndex_ * detail::kChromaHop / detail::kChromaSampleRate;
        // A frame whose second lies past the seconds already aggregated closes the previous group
        // before its own code starts a new one.
        if (!secondCodes_.empty() && fingerprint_.size() < second) {
            fingerprint_.push_back(FingerprintCalculator::AggregateMajorityVote(secondCodes_));
            secondCodes_.clear();
        }
        secondCodes_.push_back(code);
    }
    ++frameIndex_;
}

void ChromaContext::Finish() {
    // The last group never meets a later second, so it is flushed here; without this the final
    // second would be lost.
    if (!secondCodes_.empty()) {
        fingerprint_.push_back(FingerprintCalculator::AggregateMajorityVote(secondCodes_));
        secondCodes_.clear();
    }
}

}  // namespace qen
