#include "core/media/libraries/VideoStreamDecoder.h"

#include <time.h>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <thread>

#include "core/common/CancellationScope.h"
#include "core/media/frames/FrameSamplingRules.h"
#include "core/media/libraries/FFmpegApi.h"
#include "core/media/libraries/FFmpegHeaders.h"
#include "core/media/libraries/FFmpegHelper.h"
#include "core/media/libraries/ffcompat/StreamGroups.h"
#include "core/media/libraries/ffcompat/StreamSideData.h"
#include "core/media/tools/FFExceptions.h"

namespace qen {

namespace {

constexpr int kMaxBadPackets = 64;
constexpr int kMaxDecodeSteps = 10'000;
// Packets passed over after a seek while looking for a key frame; a stream
// whose packets carry no key flags is decoded from there on as it comes.
constexpr int kMaxPacketsBeforeKey = 1'000;

std::int64_t ThreadCpuNanoseconds() {
    timespec now{};
    if (::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now) != 0)
        return 0;
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

std::int64_t NowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) {
        return b > 0 ? std::numeric_limits<std::int64_t>::max()
                     : std::numeric_limits<std::int64_t>::min();
    }
    return sum;
}

// value x num / den rounded to the nearest integer, halves to even; throws
// when the result does not fit 64 bits.
std::int64_t RescaleHalfEven(__int128 value, __int128 num, __int128 den) {
    if (den < 0) {
        num = -num;
        den = -den;
    }
    const __int128 product = value * num;
    __int128 quotient = product / den;
    __int128 remainder = product % den;
    if (remainder < 0) {
        remainder += den;
        quotient -= 1;
    }
    const __int128 twice = remainder * 2;
    if (twice > den || (twice == den && (quotient & 1) != 0))
        quotient += 1;
    if (quotient > std::numeric_limits<std::int64_t>::max() ||
        quotient < std::numeric_limits<std::int64_t>::min()) {
        throw std::overflow_error("Seek position does not fit a 64-bit time stamp.");
    }
    return static_cast<std::int64_t>(quotient);
}

}  // namespace

VideoStreamDecoder::VideoStreamDecoder(const std::string& path, AVHWDeviceType hardwareDevice,
                                       std::int32_t ioTimeoutMilliseconds,
                                       std::int32_t cpuLimitMilliseconds)
    : StopToken(CancellationScope::Current()),
      IoTimeoutNanoseconds(std::int64_t{std::max<std::int32_t>(ioTimeoutMilliseconds, 0)} *
                           1'000'000),
      IoDeadlineNanoseconds(SaturatingAdd(NowNanoseconds(), IoTimeoutNanoseconds)),
      FilePath(path),
      CpuLimitNanoseconds(std::int64_t{std::max<std::int32_t>(cpuLimitMilliseconds, 0)} *
                          1'000'000),
      CpuStartNanoseconds(ThreadCpuNanoseconds()),
      Input(FFmpegBinding::Get(), path,
            AVIOInterruptCB{&VideoStreamDecoder::InterruptCallback, this}) {
    const FFmpegApi& ff = FFmpegBinding::Get();
    Opened = true;

    TransferFrame.reset(ff.av_frame_alloc());
    if (!TransferFrame) {
        throw FFInvalidExitCodeException("Failed to allocate AVFrame for received frame.");
    }
    const AVCodec* decoder = nullptr;
    StreamPicture picture;
    AVStream& stream = FindVideoStream(decoder, picture);
    OpenCodec(stream, decoder, picture, hardwareDevice);
    ReadFrameLayout(stream, hardwareDevice);
    ReadTimeBase(stream);

    Packet.reset(ff.av_packet_alloc());
    if (!Packet)
        throw FFInvalidExitCodeException("Failed to allocate AVPacket.");
    DecodeFrame.reset(ff.av_frame_alloc());
    if (!DecodeFrame)
        throw FFInvalidExitCodeException("Failed to allocate AVFrame.");
}

AVStream& VideoStreamDecoder::FindVideoStream(const AVCodec*& decoder, StreamPicture& picture) {
    const FFmpegApi& ff = FFmpegBinding::Get();
    try {
        Input.FindStreamInfo(ff);
    } catch (const RefusedMediaException&) {
        throw;
    } catch (const std::exception&) {
        // The interrupt callback ended the search when the time was spent.
        CheckProcessorTime();
        throw;
    }
    CheckProcessorTime();

    StreamIndex = FFmpegHelper::ThrowExceptionIfError(
        ff.av_find_best_stream(Input.Context(), AVMEDIA_TYPE_VIDEO, -1, -1, &decoder, 0));
    AVStream* stream = Input.Context()->streams[StreamIndex];
    picture = Input.JudgeStream(*stream);
    if (picture.Verdict.Refusal)
        throw RefusedMediaException(*picture.Verdict.Refusal);
    Reduction = picture.Verdict.Reduction;
    DeclaredWidth = static_cast<std::int32_t>(picture.Width);
    DeclaredHeight = static_cast<std::int32_t>(picture.Height);
    return *stream;
}

void VideoStreamDecoder::OpenCodec(const AVStream& stream, const AVCodec* decoder,
                                   const StreamPicture& picture, AVHWDeviceType hardwareDevice) {
    const FFmpegApi& ff = FFmpegBinding::Get();
    CodecContext.reset(ff.avcodec_alloc_context3(decoder));
    if (!CodecContext)
        throw FFInvalidExitCodeException("Failed to allocate AVCodecContext.");
    if (hardwareDevice != AV_HWDEVICE_TYPE_NONE) {
        // The device reference belongs to the codec context from here on.
        FFmpegHelper::ThrowExceptionIfError(ff.av_hwdevice_ctx_create(
            &CodecContext->hw_device_ctx, hardwareDevice, nullptr, nullptr, 0));
    }
    FFmpegHelper::ThrowExceptionIfError(
        ff.avcodec_parameters_to_context(CodecContext.get(), stream.codecpar));
    // Reaching a position means decoding from the key frame before it:
    // threads help, but the cores are shared with the other workers.
    CodecContext->thread_count = DecoderThreadCount();
    // Slice threads only: frame threads lose the decoder's reports of
    // damaged frames (LastFrameDamage), and a concealed frame must never
    // pass for a sample.
    CodecContext->thread_type = FF_THREAD_SLICE;
    // A size that the stream's header hid (or that changes mid-stream) is
    // bounded by the decoder itself.
    CodecContext->max_pixels = PictureSizeRule::DecoderPixelLimit(picture.Width, picture.Height);
    CodecContext->lowres = Reduction;
    FFmpegHelper::ThrowExceptionIfError(ff.avcodec_open2(CodecContext.get(), decoder, nullptr));
}

void VideoStreamDecoder::ReadFrameLayout(const AVStream& stream, AVHWDeviceType hardwareDevice) {
    const FFmpegApi& ff = FFmpegBinding::Get();
    // FFmpeg 5.1 keeps the container's display matrix on the stream, not
    // on the decoded frames.
    if (const std::int32_t* matrix = ffcompat::GetStreamDisplayMatrix(ff, &stream)) {
        std::int32_t values[9];
        std::memcpy(values, matrix, sizeof(values));
        StreamOrientation = FrameOrientation::FromDisplayMatrix(values);
    }
    HasStreamGroups = ffcompat::StreamGroupCount(Input.Context()) > 0;

    SampleAspectRatio = stream.sample_aspect_ratio;
    FrameWidth = CodecContext->width;
    FrameHeight = CodecContext->height;
    if (FrameWidth < 1 || FrameHeight < 1) {
        throw std::runtime_error("Invalid frame dimensions " + std::to_string(FrameWidth) + "x" +
                                 std::to_string(FrameHeight) + ".");
    }
    PixelFormat = hardwareDevice != AV_HWDEVICE_TYPE_NONE ? -1 : CodecContext->pix_fmt;
}

void VideoStreamDecoder::ReadTimeBase(const AVStream& stream) {
    const AVFormatContext* format = Input.Context();
    TimeBase = stream.time_base;
    if (TimeBase.num <= 0 || TimeBase.den <= 0)
        TimeBase = {1, AV_TIME_BASE};
    // The tool's "-ss" counts from the container's start time; take the
    // stream's own when the container has none.
    if (format->start_time != AV_NOPTS_VALUE) {
        StartOffset = RescaleHalfEven(format->start_time, TimeBase.den,
                                      std::int64_t{TimeBase.num} * AV_TIME_BASE);
    } else if (stream.start_time != AV_NOPTS_VALUE) {
        StartOffset = stream.start_time;
    }

    // Containers that seek by decoding time (MPEG-TS, MPEG-PS, ...) land
    // after a key frame whose picture is shown later than it is decoded
    // once frames are reordered; the tool then seeks 3/23 s earlier, and
    // so does this decoder, so that both start from the same key frame.
    if (!(format->iformat->flags & AVFMT_SEEK_TO_PTS)) {
        for (unsigned i = 0; i < format->nb_streams; ++i) {
            if (format->streams[i]->codecpar->video_delay > 0) {
                EarlySeek = RescaleHalfEven(3 * AV_TIME_BASE / 23, TimeBase.den,
                                            std::int64_t{TimeBase.num} * AV_TIME_BASE);
                break;
            }
        }
    }
}

VideoStreamDecoder::~VideoStreamDecoder() = default;

namespace {
std::atomic<int> gConcurrentDecoders{1};
}  // namespace

void VideoStreamDecoder::SetConcurrentDecoders(int workers) {
    gConcurrentDecoders.store(std::max(1, workers), std::memory_order_relaxed);
}

int VideoStreamDecoder::DecoderThreadCount() {
    const int cores = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
    return std::max(1, cores / gConcurrentDecoders.load(std::memory_order_relaxed));
}

int VideoStreamDecoder::InterruptCallback(void* opaque) {
    const auto* self = static_cast<const VideoStreamDecoder*>(opaque);
    if (!self)
        return 0;
    // The opening itself is judged after it, by the search for the stream
    // parameters that follows it.
    if (self->StopToken.stop_requested() || (self->Opened && self->ProcessorTimeSpent()))
        return 1;
    return NowNanoseconds() > self->IoDeadlineNanoseconds.load(std::memory_order_relaxed) ? 1 : 0;
}

bool VideoStreamDecoder::ProcessorTimeSpent() const {
    return CpuLimitNanoseconds > 0 &&
           ThreadCpuNanoseconds() - CpuStartNanoseconds > CpuLimitNanoseconds;
}

void VideoStreamDecoder::CheckProcessorTime() const {
    if (!ProcessorTimeSpent())
        return;
    const std::int64_t tenths = CpuLimitNanoseconds / 100'000'000;
    throw DecodeCpuLimitException(
        "FFmpeg used its whole processor-time limit of " + std::to_string(tenths / 10) +
        (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "") + " s on file: " + FilePath);
}

void VideoStreamDecoder::RenewDeadline() {
    IoDeadlineNanoseconds.store(SaturatingAdd(NowNanoseconds(), IoTimeoutNanoseconds),
                                std::memory_order_relaxed);
}

std::int64_t VideoStreamDecoder::TargetTimestamp(TimeSpan position) const {
    // ticks x den / (num x 10^7), in exact integer arithmetic.
    return RescaleHalfEven(position.Ticks, TimeBase.den,
                           static_cast<__int128>(TimeBase.num) * 10'000'000);
}

bool VideoStreamDecoder::TryDecodeFrame(const AVFrame*& frame, TimeSpan position) {
    bool found = false;
    try {
        found = DecodeAt(frame, position);
    } catch (const RefusedMediaException&) {
        throw;
    } catch (const OperationCanceled&) {
        throw;
    } catch (const std::exception&) {
        // A read the interrupt callback ended when the time was spent.
        CheckProcessorTime();
        throw;
    }
    // A single packet (a picture) is decoded in one call, which nothing
    // interrupts: its time is judged when it returns.
    CheckProcessorTime();
    return found;
}

bool VideoStreamDecoder::DecodeAt(const AVFrame*& frame, TimeSpan position) {
    const FFmpegApi& ff = FFmpegBinding::Get();
    frame = nullptr;
    if (StopToken.stop_requested())
        throw OperationCanceled();
    RenewDeadline();
    ff.av_frame_unref(DecodeFrame.get());
    ff.av_frame_unref(TransferFrame.get());

    const std::int64_t relative = TargetTimestamp(position);
    std::int64_t target = 0;
    if (__builtin_add_overflow(relative, StartOffset, &target)) {
        throw std::overflow_error("Seek position does not fit a 64-bit time stamp.");
    }
    // At the very start of a freshly opened file no seek is needed; once
    // anything was read, even position zero has to seek back.
    if (relative > 0 || HasRead)
        SeekBefore(target);
    HasRead = true;
    // Where seeks go by decoding time and frames are reordered, a key frame
    // shown after the position is where the seek is meant to land (the
    // tool lands there too).
    DecodeOutcome outcome = DecodeFrom(frame, target, relative > 0 && EarlySeek == 0);
    // The seek landed inside a group whose key frame comes after the
    // position, or after the last key frame: the container's index points
    // into groups. The key frame before the position is found by seeking
    // back in widening steps, at last from the start.
    for (std::int64_t back = TargetTimestamp(TimeSpan::FromSeconds(1));
         outcome == DecodeOutcome::NoKeyBeforeTarget; back = SaturatingAdd(back, back)) {
        if (back <= 0 || relative <= back) {
            SeekBefore(StartOffset);
            outcome = DecodeFrom(frame, target, false);
            break;
        }
        SeekBefore(target - back);
        outcome = DecodeFrom(frame, target, true);
    }
    if (outcome != DecodeOutcome::EndOfStream || relative <= 0)
        return outcome == DecodeOutcome::Found;

    // The seek gave no frame: in containers that seek by decoding time a
    // position after the last key frame lands past the end. The frame at the
    // position is then the one reached by decoding forward from an earlier
    // key frame: first from kNoFrameRetrySeconds before the position, then
    // from the start. The tool path of the grabs retries the same way.
    const std::int64_t back = TargetTimestamp(TimeSpan::FromSeconds(detail::kNoFrameRetrySeconds));
    if (relative > back) {
        SeekBefore(target - back);
        outcome = DecodeFrom(frame, target, false);
        if (outcome != DecodeOutcome::EndOfStream)
            return outcome == DecodeOutcome::Found;
    }
    SeekBefore(StartOffset);
    return DecodeFrom(frame, target, false) == DecodeOutcome::Found;
}

void VideoStreamDecoder::SeekBefore(std::int64_t target) {
    const FFmpegApi& ff = FFmpegBinding::Get();
    const std::int64_t seekTo = SaturatingAdd(target, -EarlySeek);
    if (ff.av_seek_frame(Input.Context(), StreamIndex, seekTo, AVSEEK_FLAG_BACKWARD) < 0) {
        FFmpegHelper::ThrowExceptionIfError(
            ff.av_seek_frame(Input.Context(), StreamIndex, seekTo, AVSEEK_FLAG_ANY));
    }
    ff.avcodec_flush_buffers(CodecContext.get());
}

VideoStreamDecoder::DecodeOutcome VideoStreamDecoder::DecodeFrom(const AVFrame*& frame,
                                                                 std::int64_t target,
                                                                 bool keyBeforeTarget) {
    Damage.clear();
    DecodePass pass;
    pass.Target = target;
    pass.KeyBeforeTarget = keyBeforeTarget;
    while (true) {
        CheckProcessorTime();
        if (!pass.Draining) {
            const FeedStep step = FeedPacket(pass);
            if (step == FeedStep::End)
                return pass.Outcome;
            if (step == FeedStep::ReadOn)
                continue;
        }
        if (auto outcome = ReceiveFrames(frame, pass))
            return *outcome;
        if (++pass.Steps >= kMaxDecodeSteps)
            return DecodeOutcome::Failed;
    }
}

VideoStreamDecoder::FeedStep VideoStreamDecoder::EndPass(DecodePass& pass, DecodeOutcome outcome) {
    pass.Outcome = outcome;
    return FeedStep::End;
}

VideoStreamDecoder::FeedStep VideoStreamDecoder::FeedPacket(DecodePass& pass) {
    const FFmpegApi& ff = FFmpegBinding::Get();
    ff.av_packet_unref(Packet.get());
    // The time-out measures a read that makes no progress, not the length
    // of the decode: on a busy machine a late position of a long group may
    // take minutes to reach, and that is no verdict. So the clock starts at
    // each read, never at the end of the last one: the decode of a packet
    // between two reads, which on a loaded machine may wait long for its
    // threads, is not the read's time.
    RenewDeadline();
    const int read = ff.av_read_frame(Input.Context(), Packet.get());
    if (read == AVERROR_EOF)
        return StartDraining(pass);
    if (read == AVERROR_INVALIDDATA) {
        NoteDamage("a packet that could not be read");
        if (++pass.BadPackets > kMaxBadPackets)
            return EndPass(pass, DecodeOutcome::Failed);
        return FeedStep::ReadOn;
    }
    if (read < 0) {
        FFmpegHelper::ThrowExceptionIfError(read);
        return FeedStep::Receive;
    }
    if (Packet->stream_index != StreamIndex)
        return FeedStep::ReadOn;
    if (!pass.KeySent && !NoKeyFlags && !(Packet->flags & AV_PKT_FLAG_KEY) &&
        ++pass.BeforeKey <= kMaxPacketsBeforeKey)
        return FeedStep::ReadOn;
    return SendPacket(pass);
}

VideoStreamDecoder::FeedStep VideoStreamDecoder::StartDraining(DecodePass& pass) {
    const FFmpegApi& ff = FFmpegBinding::Get();
    // Packets passed over and no key frame after them: the seek landed
    // after the last key frame, or (from the start) a stream without key
    // flags, decoded as it comes from now on (the retries of TryDecodeFrame
    // then find its frames).
    if (!pass.KeySent && pass.BeforeKey > 0 && pass.KeyBeforeTarget)
        return EndPass(pass, DecodeOutcome::NoKeyBeforeTarget);
    if (!pass.KeySent && pass.BeforeKey > 0)
        NoKeyFlags = true;
    ff.av_packet_unref(Packet.get());
    CodecContext->skip_frame = AVDISCARD_DEFAULT;
    FFmpegHelper::ThrowExceptionIfError(ff.avcodec_send_packet(CodecContext.get(), nullptr));
    pass.Draining = true;
    return FeedStep::Receive;
}

VideoStreamDecoder::FeedStep VideoStreamDecoder::SendPacket(DecodePass& pass) {
    const FFmpegApi& ff = FFmpegBinding::Get();
    if (!pass.KeySent) {
        // The first key frame after packets passed over lies after the
        // position: the frame there is decoded from an earlier one.
        if (pass.KeyBeforeTarget && pass.BeforeKey > 0 && (Packet->flags & AV_PKT_FLAG_KEY) &&
            Packet->pts != AV_NOPTS_VALUE && Packet->pts > pass.Target)
            return EndPass(pass, DecodeOutcome::NoKeyBeforeTarget);
        pass.KeySent = true;
        if (Packet->flags & AV_PKT_FLAG_KEY)
            pass.KeyTime = Packet->pts;
        else
            NoKeyFlags = true;  // no key flag in so many packets
    }
    // A frame before the target that no other frame refers to can never be
    // the result: the decoder may skip it. Reference frames are always
    // decoded, so the result is the same.
    CodecContext->skip_frame = Packet->pts != AV_NOPTS_VALUE && Packet->pts < pass.Target
                                   ? AVDISCARD_NONREF
                                   : AVDISCARD_DEFAULT;
    const int sent = ff.avcodec_send_packet(CodecContext.get(), Packet.get());
    ff.av_packet_unref(Packet.get());
    if (sent == AVERROR_INVALIDDATA || sent == AVERROR(EINVAL)) {
        NoteDamage("a packet that could not be decoded");
        if (++pass.BadPackets > kMaxBadPackets)
            return EndPass(pass, DecodeOutcome::Failed);
        if (++pass.Steps >= kMaxDecodeSteps)
            return EndPass(pass, DecodeOutcome::Failed);
        return FeedStep::ReadOn;
    }
    FFmpegHelper::ThrowExceptionIfError(sent);
    return FeedStep::Receive;
}

std::optional<VideoStreamDecoder::DecodeOutcome> VideoStreamDecoder::ReceiveFrames(
    const AVFrame*& frame, DecodePass& pass) {
    const FFmpegApi& ff = FFmpegBinding::Get();
    while (true) {
        const int received = ff.avcodec_receive_frame(CodecContext.get(), DecodeFrame.get());
        if (received == AVERROR(EAGAIN)) {
            if (pass.Draining)
                return DecodeOutcome::EndOfStream;
            return std::nullopt;
        }
        if (received == AVERROR_EOF)
            return DecodeOutcome::EndOfStream;
        if (received < 0)
            return DecodeOutcome::Failed;
        // Some demuxers (MPEG-PS, FLV) leave decoded frames without a pts;
        // the decoder's best guess then tells where the frame lies.
        const std::int64_t time = DecodeFrame->pts != AV_NOPTS_VALUE
                                      ? DecodeFrame->pts
                                      : DecodeFrame->best_effort_timestamp;
        NoteFrameDamage(*DecodeFrame, time, pass);
        if (time != AV_NOPTS_VALUE && time < pass.Target) {
            ff.av_frame_unref(DecodeFrame.get());
            if (++pass.Steps >= kMaxDecodeSteps)
                return DecodeOutcome::Failed;
            continue;
        }
        CheckProcessorTime();
        ReceiveResult(frame);
        return DecodeOutcome::Found;
    }
}

void VideoStreamDecoder::NoteFrameDamage(const AVFrame& decoded, std::int64_t time,
                                         const DecodePass& pass) {
    if (time != AV_NOPTS_VALUE && time < pass.Target && pass.KeyTime != AV_NOPTS_VALUE &&
        time < pass.KeyTime)
        return;
    if (decoded.decode_error_flags != 0)
        NoteDamage("a frame with decode errors (flags " +
                   std::to_string(decoded.decode_error_flags) + ")");
    else if (decoded.flags & AV_FRAME_FLAG_CORRUPT)
        NoteDamage("a frame marked corrupt");
}

void VideoStreamDecoder::NoteDamage(const std::string& what) {
    // The first report is the one named.
    if (Damage.empty())
        Damage = what;
}

bool VideoStreamDecoder::ReceiveResult(const AVFrame*& frame) {
    const FFmpegApi& ff = FFmpegBinding::Get();
    if (CodecContext->hw_device_ctx && DecodeFrame->hw_frames_ctx) {
        FFmpegHelper::ThrowExceptionIfError(
            ff.av_hwframe_transfer_data(TransferFrame.get(), DecodeFrame.get(), 0));
        FFmpegHelper::ThrowExceptionIfError(
            ff.av_frame_copy_props(TransferFrame.get(), DecodeFrame.get()));
        frame = TransferFrame.get();
    } else {
        frame = DecodeFrame.get();
    }
    return true;
}

}  // namespace qen
