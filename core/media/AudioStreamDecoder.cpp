#include "core/media/AudioStreamDecoder.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <limits>

#include "core/media/FFExceptions.h"
#include "core/media/FFmpegApi.h"
#include "core/media/FFmpegHelper.h"
#include "core/media/ffcompat/ResamplerOptions.h"

namespace qen {

namespace {

// A packet may decode to many frames, but never to this many: the bound
// keeps a misbehaving decoder from looping forever.
constexpr int kMaxFramesPerPacket = 10000;

int Check(int result) {
    return FFmpegHelper::ThrowExceptionIfError(result);
}

}  // namespace

AudioStreamDecoder::AudioStreamDecoder(const std::string& file, int outputSampleRate,
                                       std::stop_token token, int timeoutMs)
    : ff_(&FFmpegBinding::Get()), outputSampleRate_(outputSampleRate) {
    try {
        Open(file, std::move(token), timeoutMs);
    } catch (...) {
        Dispose();
        throw;
    }
}

AudioStreamDecoder::~AudioStreamDecoder() {
    Dispose();
}

void AudioStreamDecoder::Open(const std::string& file, std::stop_token token, int timeoutMs) {
    const FFmpegApi& ff = *ff_;
    // Only regular files: the interrupt callback cannot unblock a read stuck
    // in the kernel, so a FIFO would hang the worker.
    std::error_code ec;
    const auto status = std::filesystem::status(file, ec);
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        throw std::runtime_error("Not a regular file: '" + file + "'.");
    format_ = ff.avformat_alloc_context();
    if (format_ == nullptr)
        throw FFInvalidExitCodeException("Failed to allocate AVFormatContext.");
    interrupt_ = std::make_unique<InterruptState>();
    interrupt_->Token = std::move(token);
    interrupt_->Timeout = std::chrono::milliseconds(timeoutMs);
    ExtendDeadline();
    format_->interrupt_callback.callback = &AudioStreamDecoder::OnInterrupt;
    format_->interrupt_callback.opaque = interrupt_.get();

    // On failure avformat_open_input frees the context and clears the pointer.
    // The path is a local file and nothing else: the "file:" prefix keeps a
    // name such as "concat:x" from choosing a protocol, and the white list
    // keeps a playlist-like file from opening other sources.
    AVDictionary* options = nullptr;
    ff.av_dict_set(&options, "protocol_whitelist", "file", 0);
    const std::string url = "file:" + file;
    const int opened = ff.avformat_open_input(&format_, url.c_str(), nullptr, &options);
    ff.av_dict_free(&options);
    Check(opened);
    Check(ff.avformat_find_stream_info(format_, nullptr));

    const AVCodec* decoder = nullptr;
    const int found = ff.av_find_best_stream(format_, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    // Only a missing stream means "no audio". Any other negative answer (an
    // audio stream without a decoder in this build, say) is a failure, so
    // that the caller tries the ffmpeg tool instead of declaring the file
    // silent forever.
    if (found == AVERROR_STREAM_NOT_FOUND)
        return;
    Check(found);
    if (decoder == nullptr)
        Check(AVERROR_DECODER_NOT_FOUND);
    hasAudio_ = true;
    streamIndex_ = found;
    AVStream* stream = format_->streams[found];

    if (format_->duration > 0) {
        durationSeconds_ = static_cast<double>(format_->duration) / 1000000.0;
    } else if (stream->duration > 0) {
        durationSeconds_ = static_cast<double>(stream->duration) * av_q2d(stream->time_base);
    }

    for (unsigned i = 0; i < format_->nb_streams; ++i) {
        if (static_cast<int>(i) != found)
            format_->streams[i]->discard = AVDISCARD_ALL;
    }

    codec_ = ff.avcodec_alloc_context3(decoder);
    if (codec_ == nullptr)
        throw FFInvalidExitCodeException("Failed to allocate AVCodecContext.");
    Check(ff.avcodec_parameters_to_context(codec_, stream->codecpar));
    Check(ff.avcodec_open2(codec_, decoder, nullptr));

    // Some decoders learn their format only from the first frame; the first
    // frame then builds the resampler.
    if (codec_->sample_fmt >= 0 && codec_->sample_rate > 0 && codec_->ch_layout.nb_channels > 0) {
        CreateResampler(codec_->ch_layout, codec_->sample_fmt, codec_->sample_rate);
    }

    packet_ = ff.av_packet_alloc();
    if (packet_ == nullptr)
        throw FFInvalidExitCodeException("Failed to allocate AVPacket.");
    frame_ = ff.av_frame_alloc();
    if (frame_ == nullptr)
        throw FFInvalidExitCodeException("Failed to allocate AVFrame.");
}

int AudioStreamDecoder::OnInterrupt(void* opaque) noexcept {
    const auto* state = static_cast<const InterruptState*>(opaque);
    if (state->Token.stop_requested())
        return 1;
    return std::chrono::steady_clock::now() > state->Deadline ? 1 : 0;
}

void AudioStreamDecoder::ExtendDeadline() {
    interrupt_->Deadline = std::chrono::steady_clock::now() + interrupt_->Timeout;
}

void AudioStreamDecoder::CreateResampler(const AVChannelLayout& layout, AVSampleFormat format,
                                         int sampleRate) {
    const FFmpegApi& ff = *ff_;
    ff.swr_free(&resampler_);
    inputFormat_ = AV_SAMPLE_FMT_NONE;
    inputRate_ = 0;
    inputChannels_ = 0;

    AVChannelLayout mono{};
    ff.av_channel_layout_default(&mono, 1);
    SwrContext* resampler = nullptr;
    const int allocated = ffcompat::SwrAllocSetOpts2(
        ff, &resampler, &mono, AV_SAMPLE_FMT_S16, outputSampleRate_, &layout, format, sampleRate);
    ff.av_channel_layout_uninit(&mono);
    if (allocated < 0) {
        ff.swr_free(&resampler);
        Check(allocated);
    }
    if (resampler == nullptr)
        throw FFInvalidExitCodeException("Failed to allocate SwrContext.");
    const int initialised = ff.swr_init(resampler);
    if (initialised < 0) {
        ff.swr_free(&resampler);
        Check(initialised);
    }
    resampler_ = resampler;
    inputFormat_ = format;
    inputRate_ = sampleRate;
    inputChannels_ = layout.nb_channels;
}

std::int64_t AudioStreamDecoder::EnsureResamplerMatchesFrame(const SampleCallback& onSamples) {
    const AVSampleFormat format = static_cast<AVSampleFormat>(frame_->format);
    if (format < 0 || frame_->sample_rate <= 0 || frame_->ch_layout.nb_channels <= 0 ||
        frame_->nb_samples <= 0) {
        return -1;
    }
    if (resampler_ != nullptr && format == inputFormat_ && frame_->sample_rate == inputRate_ &&
        frame_->ch_layout.nb_channels == inputChannels_) {
        return 0;
    }
    // The old resampler still holds the tail of the previous format.
    const std::int64_t flushed =
        resampler_ != nullptr ? ConvertAndDeliver(nullptr, 0, onSamples) : 0;
    CreateResampler(frame_->ch_layout, format, frame_->sample_rate);
    return flushed;
}

std::int64_t AudioStreamDecoder::ConvertAndDeliver(const std::uint8_t** input, int inputCount,
                                                   const SampleCallback& onSamples) {
    const FFmpegApi& ff = *ff_;
    if (resampler_ == nullptr)
        return 0;
    const int possible = ff.swr_get_out_samples(resampler_, inputCount);
    if (possible <= 0)
        return 0;
    // Mono s16: one sample is two bytes.
    if (output_.size() < static_cast<std::size_t>(possible)) {
        output_.assign(static_cast<std::size_t>(possible), 0);
    }
    auto* out = reinterpret_cast<std::uint8_t*>(output_.data());
    const int converted = Check(ff.swr_convert(resampler_, &out, possible, input, inputCount));
    if (converted <= 0)
        return 0;
    onSamples(std::span<const std::int16_t>(output_.data(), static_cast<std::size_t>(converted)));
    return converted;
}

std::int64_t AudioStreamDecoder::ReceiveFrames(const SampleCallback& onSamples,
                                               const std::stop_token& token) {
    const FFmpegApi& ff = *ff_;
    std::int64_t delivered = 0;
    for (int i = 0; i < kMaxFramesPerPacket && !token.stop_requested(); ++i) {
        const int received = ff.avcodec_receive_frame(codec_, frame_);
        if (received == AVERROR(EAGAIN) || received == AVERROR_EOF)
            break;
        Check(received);
        const std::int64_t flushed = EnsureResamplerMatchesFrame(onSamples);
        if (flushed >= 0) {
            delivered += flushed;
            delivered += ConvertAndDeliver(const_cast<const std::uint8_t**>(frame_->extended_data),
                                           frame_->nb_samples, onSamples);
        }
        ff.av_frame_unref(frame_);
    }
    return delivered;
}

std::int64_t AudioStreamDecoder::DecodeAll(const SampleCallback& onSamples, std::stop_token token,
                                           const ProgressCallback& progress) {
    if (!hasAudio_)
        return 0;
    const FFmpegApi& ff = *ff_;
    ExtendDeadline();
    std::int64_t delivered = 0;
    int lastPercent = -1;
    const double expectedSamples = durationSeconds_ * outputSampleRate_;

    for (;;) {
        if (token.stop_requested())
            return delivered;  // no flushing after a cancellation
        ff.av_packet_unref(packet_);
        const int read = ff.av_read_frame(format_, packet_);
        if (read == AVERROR_EOF)
            break;
        Check(read);
        // The time-out measures inactivity, not the length of the file.
        ExtendDeadline();
        if (packet_->stream_index != streamIndex_)
            continue;

        const int sent = ff.avcodec_send_packet(codec_, packet_);
        if (sent < 0 && sent != AVERROR(EAGAIN))
            continue;  // a damaged packet is passed over
        delivered += ReceiveFrames(onSamples, token);

        if (progress && expectedSamples > 0) {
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

    ff.av_packet_unref(packet_);
    ff.avcodec_send_packet(codec_, nullptr);  // enter draining; the answer does not matter
    delivered += ReceiveFrames(onSamples, token);
    delivered += ConvertAndDeliver(nullptr, 0, onSamples);
    return delivered;
}

void AudioStreamDecoder::Dispose() noexcept {
    if (ff_ == nullptr)
        return;
    const FFmpegApi& ff = *ff_;
    if (frame_ != nullptr)
        ff.av_frame_free(&frame_);
    if (packet_ != nullptr)
        ff.av_packet_free(&packet_);
    if (resampler_ != nullptr)
        ff.swr_free(&resampler_);
    if (codec_ != nullptr)
        ff.avcodec_free_context(&codec_);
    if (format_ != nullptr)
        ff.avformat_close_input(&format_);
}

}  // namespace qen
