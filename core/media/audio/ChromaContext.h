#pragma once
// The audio fingerprint of a stream of mono signed 16-bit samples at
// 11,025 Hz: one unsigned 32-bit value per second of audio.
//
// Frames of 4,096 samples start every 1,365 samples of the whole stream,
// wherever the block boundaries of Feed fall, so the values do not depend on
// how the caller splits its samples. The first four frames only fill the
// smoothing filter; a stream needs 9,556 samples (five frames) for its first
// value. Each value is the bitwise majority of the codes of the frames that
// start within that second.
//
// One context serves one extraction on one thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/media/audio/Chroma.h"

namespace qen {

class ChromaContext {
public:
    ChromaContext();

    // Forgets all samples, codes and values.
    void Start();
    // Appends samples (any number) and processes every complete frame.
    void Feed(std::span<const std::int16_t> samples);
    // Closes the last second. Samples that never filled a frame are dropped.
    void Finish();

    // The values so far; complete after Finish.
    const std::vector<std::uint32_t>& Fingerprint() const { return FingerprintValues; }

private:
    void ProcessFrame(const std::int16_t* samples);

    Chroma Spectrum;
    ChromaFilter Filter;
    detail::ChromaVector Vector{};
    detail::ChromaVector Filtered{};
    std::array<double, detail::kChromaFrameLength> FrameSamples{};

    std::vector<std::int16_t> Buffer;
    std::size_t Buffered = 0;      // valid samples at the front of Buffer
    std::uint64_t FrameIndex = 0;  // every frame since Start, also those without a code
    std::vector<std::uint32_t> SecondCodes;
    std::vector<std::uint32_t> FingerprintValues;
};

}  // namespace qen
