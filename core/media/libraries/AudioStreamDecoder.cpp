/*
 * Decodes the best audio stream of a file through the FFmpeg libraries and hands it to a callback
 * as mono signed 16-bit samples at a chosen rate. The constructor opens the input, picks the
 * stream, discards all other streams, opens the decoder and builds the resampler when the format
 * is already known. A file without audio leaves AudioFound false, and DecodeAll then returns 0.
 * DecodeAll reads packets, feeds them to the decoder and drains frames through ReceiveFrames.
 * ReceiveFrames rebuilds the resampler, after flushing the old one, whenever a frame's format,
 * rate or channel count changes. An interrupt callback aborts blocking I/O when a stop is
 * requested or the current deadline passes.
 */
#include "core/media/libraries/AudioStreamDecoder.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "core/media/libraries/FFmpegApi.h"
#include "core/media/libraries/FFmpegHelper.h"
#include "core/media/libraries/ffcompat/ResamplerOptions.h"
#include "core/media/tools/FFExceptions.h"

namespace qen {

namespace {

// A packet may decode to many frames, but never to this many: the bound
// keeps a misbehaving decoder from looping forever.
constexpr int kMaxFramesPerPacket = 10000;

int Check(int result) {
    return FFmpegHelper::ThrowExceptionIfError(result);
}

}  // namespace

// Interrupt has to be built before Input, which receives its pointer; members are initialized in
// declaration order, so Interrupt must be declared ahead of Input.
AudioStreamDecoder::AudioStreamDecoder(const std::string& file, int outputSampleRate,
                                       std::stop_token token, int timeoutMs)
    : Api(FFmpegBinding::Get()),
      OutputSampleRate(outputSampleRate),
      Interrupt(MakeInterruptState(std::move(token), timeoutMs)),
      Input(Api, file, AVIOInterruptCB{&AudioStreamDecoder::OnInterrupt, Interrupt.get()}) {
    const FFmpegApi& ff = Api;
    AVFormatContext* format = Input.Context();
    Input.FindStreamInfo(ff);

    const AVCodec* decoder = nullptr;
    // Returns the chosen stream index or a negative error, and fills decoder when this build has
    // one for that stream.
    const int found = ff.av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    // Only a missing stream means "no audio". Any other negative answer (an
    // audio stream without a decoder in this build, say) is a failure, so
    // that the caller tries the ffmpeg tool instead of declaring the file
    // silent forever.
    if (found == AVERROR_STREAM_NOT_FOUND)
        return;
    Check(found);
    // A found stream can still come back without a decoder; that case is made to throw the same
    // way as the other failures.
    if (decoder == nullptr)
        Check(AVERROR_DECODER_NOT_FOUND);
    AudioFound = true;
    AudioStreamIndex = found;
    AVStream* stream = format->streams[found];

    // format->duration is in microseconds, hence the division by 1000000. The stream's duration is
    // in its own time_base, so, for example, 90000 ticks at 1/90000 give 1.0 second.
    if (format->duration > 0) {
        Duration = static_cast<double>(format->duration) / 1000000.0;
    } else if (stream->duration > 0) {
        Duration = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    }

    // Discarding the other streams lets the demuxer skip their packets; any that still arrive are
    // dropped by the stream_index test in DecodeAll.
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        if (static_cast<int>(i) != found)
            format->streams[i]->discard = AVDISCARD_ALL;
    }

    Codec.reset(ff.avcodec_alloc_context3(decoder));
    if (Codec == nullptr)
        throw FFInvalidExitCodeException("Failed to allocate AVCodecContext.");
    Check(ff.avcodec_parameters_to_context(Codec.get(), stream->codecpar));
    Check(ff.avcodec_open2(Codec.get(), decoder, nullptr));

    // Some decoders learn their format only from the first frame; the first
    // frame then builds the resampler.
    if (Codec->sample_fmt >= 0 && Codec->sample_rate > 0 && Codec->ch_layout.nb_channels > 0) {
        CreateResampler(Codec->ch_layout, Codec->sample_fmt, Codec->sample_rate);
    }

    Packet.reset(ff.av_packet_alloc());
    if (Packet == nullptr)
        throw FFInvalidExitCodeException("Failed to allocate AVPacket.");
    Frame.reset(ff.av_frame_alloc());
    if (Frame == nullptr)
        throw FFInvalidExitCodeException("Failed to allocate AVFrame.");
}

AudioStreamDecoder::~AudioStreamDecoder() = default;

// The first deadline counts from construction, so opening the input and probing stream info must
// finish within timeoutMs.
std::unique_ptr<AudioStreamDecoder::InterruptState> AudioStreamDecoder::MakeInterruptState(
    std::stop_token token, int timeoutMs) {
    auto state = std::make_unique<InterruptState>();
    state->Token = std::move(token);
    state->Timeout = std::chrono::milliseconds(timeoutMs);
    state->Deadline = std::chrono::steady_clock::now() + state->Timeout;
    return state;
}

// FFmpeg polls this during blocking I/O, and a return of 1 makes the pending call fail. It is
// noexcept because no exception may unwind through FFmpeg's C frames.
int AudioStreamDecoder::OnInterrupt(void* opaque) noexcept {
    const auto* state = static_cast<const InterruptState*>(opaque);
    if (state->Token.stop_requested())
        return 1;
    return std::chrono::steady_clock::now() > state->Deadline ? 1 : 0;
}

void AudioStreamDecoder::ExtendDeadline() {
    Interrupt->Deadline = std::chrono::steady_clock::now() + Interrupt->Timeout;
}

void AudioStreamDecoder::CreateResampler(const AVChannelLayout& layout, AVSampleFormat format,
                                         int sampleRate) {
    const FFmpegApi& ff = Api;
    // Cleared first so that a throw below leaves no resampler; the next frame then fails the match
    // test and the rebuild is attempted again.
    Resampler.reset();
    InputFormat = AV_SAMPLE_FMT_NONE;
    InputRate = 0;
    InputChannels = 0;

    AVChannelLayout mono{};
    ff.av_channel_layout_default(&mono, 1);
    OwnedSwrContext resampler;
    // Targets one channel of AV_SAMPLE_FMT_S16 at OutputSampleRate, so multichannel input is mixed
    // down to mono.
    const int allocated =
        ffcompat::SwrAllocSetOpts2(ff, OutParam(resampler), &mono, AV_SAMPLE_FMT_S16,
                                   OutputSampleRate, &layout, format, sampleRate);
    // Released before Check so the layout does not leak when allocation failed and Check throws.
    ff.av_channel_layout_uninit(&mono);
    Check(allocated);
    if (resampler == nullptr)
        throw FFInvalidExitCodeException("Failed to allocate SwrContext.");
    Check(ff.swr_init(resampler.get()));
    Resampler = std::move(resampler);
    InputFormat = format;
    InputRate = sampleRate;
    InputChannels = layout.nb_channels;
}

// Returns -1 for a frame with no usable audio, so the caller skips it; 0 when the current
// resampler fits; otherwise the number of samples flushed from the old resampler before the new
// one is built.
std::int64_t AudioStreamDecoder::EnsureResamplerMatchesFrame(const SampleCallback& onSamples) {
    const AVSampleFormat format = static_cast<AVSampleFormat>(Frame->format);
    if (format < 0 || Frame->sample_rate <= 0 || Frame->ch_layout.nb_channels <= 0 ||
        Frame->nb_samples <= 0) {
        return -1;
    }
    if (Resampler != nullptr && format == InputFormat && Frame->sample_rate == InputRate &&
        Frame->ch_layout.nb_channels == InputChannels) {
        return 0;
    }
    // The old resampler still holds the tail of the previous format.
    const std::int64_t flushed =
        Resampler != nullptr ? ConvertAndDeliver(nullptr, 0, onSamples) : 0;
    CreateResampler(Frame->ch_layout, format, Frame->sample_rate);
    return flushed;
}

std::int64_t AudioStreamDecoder::ConvertAndDeliver(const std::uint8_t** input, int inputCount,
                                                   const SampleCallback& onSamples) {
    const FFmpegApi& ff = Api;
    if (Resampler == nullptr)
        return 0;
    // Bounds the output for inputCount new samples plus those still buffered, so a buffer of that
    // size takes a whole swr_convert call.
    const int possible = ff.swr_get_out_samples(Resampler.get(), inputCount);
    if (possible <= 0)
        return 0;
    // Mono s16: one sample is two bytes.
    if (Output.size() < static_cast<std::size_t>(possible)) {
        Output.assign(static_cast<std::size_t>(possible), 0);
    }
    auto* out = reinterpret_cast<std::uint8_t*>(Output.data());
    // A null input with a count of 0 drains the resampler's buffered tail; the flush before a
    // rebuild and the one at the end of DecodeAll both rely on this.
    const int converted = Check(ff.swr_convert(Resampler.get(), &out, possible, input, inputCount));
    if (converted <= 0)
        return 0;
    // The span points into Output, which the next conversion overwrites, so the callback must copy
    // whatever it keeps.
    onSamples(std::span<const std::int16_t>(Output.data(), static_cast<std::size_t>(converted)));
    return converted;
}

std::int64_t AudioStreamDecoder::ReceiveFrames(const SampleCallback& onSamples,
                                               const std::stop_token& token) {
    const FFmpegApi& ff = Api;
    std::int64_t delivered = 0;
    // Stops when the decoder wants more input (EAGAIN) or is drained (EOF), at the frame cap, or
    // on a stop request.
    for (int i = 0; i < kMaxFramesPerPacket && !token.stop_requested(); ++i) {
        const int received = ff.avcodec_receive_frame(Codec.get(), Frame.get());
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
            break;
        Check(received);
        const std::int64_t flushed = EnsureResamplerMatchesFrame(onSamples);
        if (flushed >= 0) {
            delivered += flushed;
            delivered += ConvertAndDeliver(const_cast<const std::uint8_t**>(Frame->extended_data),
                                           Frame->nb_samples, onSamples);
        }
        // Unreferenced after every frame that did not throw, so the next receive starts from an
        // empty frame.
        ff.av_frame_unref(Frame.get());
    }
    return delivered;
}

std::int64_t AudioStreamDecoder::DecodeAll(const SampleCallback& onSamples, std::stop_token token,
                                           const ProgressCallback& progress) {
    if (!AudioFound)
        return 0;
    const FFmpegApi& ff = Api;
    ExtendDeadline();
    std::int64_t delivered = 0;
    int lastPercent = -1;
    // For example, 3.5 s at 16000 Hz expects 56000 samples, so 28000 delivered reports 50%.
    const double expectedSamples = Duration * OutputSampleRate;

    for (;;) {
        if (token.stop_requested())
            return delivered;  // no flushing after a cancellation
        // Releasing the previous packet at the top covers every continue path, so those paths need
        // no unref of their own.
        ff.av_packet_unref(Packet.get());
        const int read = ff.av_read_frame(Input.Context(), Packet.get());
        if (read == AVERROR_EOF)
            break;
        Check(read);
        // The time-out measures inactivity, not the length of the file.
        ExtendDeadline();
        if (Packet->stream_index != AudioStreamIndex)
            continue;

        const int sent = ff.avcodec_send_packet(Codec.get(), Packet.get());
        if (sent < 0 && sent != AVERROR(EAGAIN))
            continue;  // a damaged packet is passed over
        delivered += ReceiveFrames(onSamples, token);

        if (progress && expectedSamples > 0) {
            // Capped at 99 so that 100% is never reported from this loop, and a NaN ratio shows 0.
            // The callback fires only when the whole percentage changes.
            const double ratio = static_cast<double>(delivered) * 100.0 / expectedSamples;
            int percent = 0;
            if (!std::isnan(ratio))
                percent = static_cast<int>(std::clamp(ratio, 0.0, 99.0));
            if (percent != lastPercent) {
                progress(percent / 100.0);
                lastPercent = percent;
            }
        }
    }
    if (token.stop_requested())
        return delivered;

    ff.av_packet_unref(Packet.get());
    ff.avcodec_send_packet(Codec.get(), nullptr);  // enter draining; the answer does not matter
    // The decoder's last frames go out first, then the final flush pushes out the resampler's
    // buffered tail.
    delivered += ReceiveFrames(onSamples, token);
    delivered += ConvertAndDeliver(nullptr, 0, onSamples);
    return delivered;
}

}  // namespace qen
