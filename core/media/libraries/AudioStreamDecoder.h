#pragma once
// Decodes the main audio stream of a media file through FFmpeg's libraries
// and resamples it to mono signed 16-bit samples at a fixed rate, for the
// audio fingerprint.
//
// Only the chosen stream is demuxed. Converted samples are handed out as a
// span over one reusable buffer, valid only during the callback. When the
// stream changes its format, rate or channel count midway, the samples still
// held by the resampler are flushed first and a new resampler is built, so
// nothing is lost at the change.
//
// Every blocking FFmpeg call is bounded by an interrupt callback that fires
// on cancellation or after `timeoutMs` without progress.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/samplefmt.h>
}

#include "core/media/libraries/FFmpegOwners.h"
#include "core/media/libraries/LocalMediaInput.h"

struct AVChannelLayout;

namespace qen {

class AudioStreamDecoder {
public:
    using SampleCallback = std::function<void(std::span<const std::int16_t> samples)>;
    // Receives fractions 0 .. 0.99 as decoding advances.
    using ProgressCallback = std::function<void(double fraction)>;

    // Opens the file and prepares decoding. A file without an audio stream
    // opens fine with HasAudio() false. Throws FFInvalidExitCodeException
    // when FFmpeg fails (also when the stream search fails for another
    // reason than a missing audio stream, e.g. no decoder for it).
    AudioStreamDecoder(const std::string& file, int outputSampleRate, std::stop_token token,
                       int timeoutMs);
    ~AudioStreamDecoder();
    AudioStreamDecoder(const AudioStreamDecoder&) = delete;
    AudioStreamDecoder& operator=(const AudioStreamDecoder&) = delete;

    bool HasAudio() const { return AudioFound; }
    // 0 when the file does not say.
    double DurationSeconds() const { return Duration; }

    // Decodes the whole stream and returns the number of samples delivered.
    // A cancellation ends it early, without flushing. Packets that fail to
    // decode are passed over; demuxer and frame errors throw.
    std::int64_t DecodeAll(const SampleCallback& onSamples, std::stop_token token,
                           const ProgressCallback& progress = {});

private:
    struct InterruptState {
        std::stop_token Token;
        std::chrono::steady_clock::time_point Deadline;
        std::chrono::steady_clock::duration Timeout;
    };
    static std::unique_ptr<InterruptState> MakeInterruptState(std::stop_token token, int timeoutMs);
    static int OnInterrupt(void* opaque) noexcept;
    void ExtendDeadline();

    void CreateResampler(const AVChannelLayout& layout, AVSampleFormat format, int sampleRate);
    // -1: the frame is unusable; else the samples flushed from a resampler
    // that no longer matched.
    std::int64_t EnsureResamplerMatchesFrame(const SampleCallback& onSamples);
    // input null: flush what the resampler still holds.
    std::int64_t ConvertAndDeliver(const std::uint8_t** input, int inputCount,
                                   const SampleCallback& onSamples);
    std::int64_t ReceiveFrames(const SampleCallback& onSamples, const std::stop_token& token);

    const FFmpegApi& Api;
    int OutputSampleRate;
    // Kept at a stable address: the demuxer holds a pointer to it. Declared
    // before the input, which reads it until it is closed.
    std::unique_ptr<InterruptState> Interrupt;
    LocalMediaInput Input;
    OwnedAvCodecContext Codec;
    OwnedSwrContext Resampler;
    OwnedAvPacket Packet;
    OwnedAvFrame Frame;

    bool AudioFound = false;
    int AudioStreamIndex = -1;
    double Duration = 0.0;                                               // seconds
    std::vector<std::int16_t> Output = std::vector<std::int16_t>(4096);  // reused for every block

    // The input the resampler was built for.
    AVSampleFormat InputFormat = AV_SAMPLE_FMT_NONE;
    int InputRate = 0;
    int InputChannels = 0;
};

}  // namespace qen
