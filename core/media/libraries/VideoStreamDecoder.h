#pragma once
// Decodes single frames of one video (or image) at wanted times, inside the
// process, through FFmpeg's libraries.
//
// One decoder serves all sample positions of a file: it opens the file once
// and seeks between positions. Every FFmpeg call goes through the run-time
// function table. Opening, each seek and each packet read are bounded by an
// I/O time-out: FFmpeg's interrupt callback aborts the pending call once the
// deadline has passed. A decode that keeps reading packets is never cut
// short, however long it takes, unless it is given a limit on the processor
// time it spends: then, as a tool run under the same limit, it ends once
// the thread has spent it (from the opening on, the search for the stream's
// parameters included), with DecodeCpuLimitException. Processor time only
// advances while the thread runs, so the limit holds on a busy machine too.
//
// Positions are times from the start of the media as the ffmpeg tool's "-ss"
// counts them: the container's start time is added, so a transport stream
// whose clock starts at 1,000 s is sampled where the tool samples it.

#include <atomic>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include "core/common/DateTime.h"
#include "core/media/frames/FrameOrientation.h"
#include "core/media/libraries/FFmpegHeaders.h"
#include "core/media/libraries/FFmpegOwners.h"
#include "core/media/libraries/LocalMediaInput.h"

namespace qen {

// A decode that spent its whole processor-time limit on the file: a verdict
// on the file, which the tool would spend the same time on.
class DecodeCpuLimitException : public RefusedMediaException {
public:
    using RefusedMediaException::RefusedMediaException;
};

class VideoStreamDecoder {
public:
    // Throws FFInvalidExitCodeException (FFmpeg's text) or std::runtime_error
    // when the file cannot be opened or holds no decodable video stream.
    // `cpuLimitMilliseconds` above 0 bounds the processor time of the
    // decode, as above.
    VideoStreamDecoder(const std::string& path, AVHWDeviceType hardwareDevice,
                       std::int32_t ioTimeoutMilliseconds, std::int32_t cpuLimitMilliseconds = 0);
    ~VideoStreamDecoder();
    VideoStreamDecoder(const VideoStreamDecoder&) = delete;
    VideoStreamDecoder& operator=(const VideoStreamDecoder&) = delete;

    // Decodes the first frame at or after `position`. The frame is borrowed:
    // it stays valid until the next call or the release of the decoder.
    // When the seek lands inside a group whose key frame lies after the
    // position, or after the last key frame (an index that points into
    // groups), the key frame before the position is sought by stepping back
    // (1 s, 2 s, 4 s ... before it, at last the start) and decoded forward.
    // When the seek yields no frame (a position after the last key frame of a
    // container that seeks by decoding time), decoding starts again 10 s
    // before the position, then at the start, and the first frame at or after
    // the position is the result.
    // False when decoding ended before the position, the decoder failed, or
    // the stream held too many bad packets; FFmpeg errors throw. A stop of
    // the CancellationScope the decoder was made in ends a read under way
    // (through FFmpeg's interrupt callback) and throws OperationCanceled here.
    bool TryDecodeFrame(const AVFrame*& frame, TimeSpan position);

    // What the decoder reported as damaged on the way from the key frame
    // before the position to the last frame TryDecodeFrame gave: packets it
    // could not decode, frames with decode errors (concealment) or the
    // corrupt flag. Every frame decoded from the key frame on is a reference
    // of the result or came before it, so damage there may have been copied
    // into the result. Packets a seek landed on before that key frame (the
    // rest of an earlier group) are not decoded, and leading frames of an
    // open group (shown before its key frame) do not count unless one is
    // the result. Empty when the decoder reported nothing.
    const std::string& LastFrameDamage() const { return Damage; }

    // How many files are decoded at once (the analysis' worker count; 1 until
    // told otherwise). Each decoder then uses max(1, cores / workers)
    // threads, so that workers x threads stays near the core count instead of
    // every worker starting one thread per core.
    static void SetConcurrentDecoders(int workers);
    static int DecoderThreadCount();

    // The pixel format of decoded frames; -1 when a hardware device decodes.
    std::int32_t PixelFormat = -1;
    FrameOrientation StreamOrientation;
    std::int32_t FrameWidth = 0;
    std::int32_t FrameHeight = 0;
    // The picture's size as its file declares it (0 when unknown), and
    // log2 of the factor its frames are reduced by (PictureSizeRule): the
    // frames of a reduced JPEG are smaller than the picture.
    std::int32_t DeclaredWidth = 0;
    std::int32_t DeclaredHeight = 0;
    int Reduction = 0;
    AVRational SampleAspectRatio{0, 1};
    // Whether the container holds stream groups (a tiled HEIF image). FFmpeg
    // 5.1 has no stream groups, so this is always false here.
    bool HasStreamGroups = false;

private:
    static int InterruptCallback(void* opaque);
    // The steps of the opening: the stream's parameters and the video
    // stream to decode (judged by its declared picture), the decoder, the
    // frames' layout, and the times positions are counted in.
    AVStream& FindVideoStream(const AVCodec*& decoder, StreamPicture& picture);
    void OpenCodec(const AVStream& stream, const AVCodec* decoder, const StreamPicture& picture,
                   AVHWDeviceType hardwareDevice);
    void ReadFrameLayout(const AVStream& stream, AVHWDeviceType hardwareDevice);
    void ReadTimeBase(const AVStream& stream);
    bool DecodeAt(const AVFrame*& frame, TimeSpan position);
    // Throws DecodeCpuLimitException once the limit is spent.
    void CheckProcessorTime() const;
    bool ProcessorTimeSpent() const;
    void RenewDeadline();
    std::int64_t TargetTimestamp(TimeSpan position) const;
    // NoKeyBeforeTarget: the packets after the seek hold no key frame
    // before the target (the next one lies after it, or there is none).
    enum class DecodeOutcome { Found, EndOfStream, Failed, NoKeyBeforeTarget };
    // Seeks to the key frame at or before `target` (stream time base, start
    // offset included) and flushes the decoder.
    void SeekBefore(std::int64_t target);
    // Decodes on to the first frame at or after `target`. With
    // `keyBeforeTarget` a seek that found no key frame before the target
    // gives NoKeyBeforeTarget without decoding anything.
    DecodeOutcome DecodeFrom(const AVFrame*& frame, std::int64_t target, bool keyBeforeTarget);
    bool ReceiveResult(const AVFrame*& frame);

    // Decoding starts at the first key frame after the seek. A demuxer may
    // land before it, in the middle of a group whose key frame was not read
    // (or a file may begin so): those packets cannot be decoded (a decoder
    // rejects or conceals them) and are no part of the way to any sample,
    // so they are not sent. Leading frames of an open group (shown before
    // its key frame, referring to the group before) are no reference of
    // what follows the key frame: their damage does not count unless one of
    // them is the sample itself.
    struct DecodePass {
        std::int64_t Target = 0;
        bool KeyBeforeTarget = false;
        bool Draining = false;  // the end was read: the decoder gives what it holds
        int BadPackets = 0;
        int Steps = 0;
        bool KeySent = false;
        int BeforeKey = 0;  // packets passed over before the key frame
        std::int64_t KeyTime = AV_NOPTS_VALUE;
        DecodeOutcome Outcome = DecodeOutcome::Failed;  // set by a step that ends the pass
    };
    // What a packet read led to: frames to receive, the next packet to
    // read, or the end of the pass with its Outcome.
    enum class FeedStep { Receive, ReadOn, End };
    static FeedStep EndPass(DecodePass& pass, DecodeOutcome outcome);
    FeedStep FeedPacket(DecodePass& pass);
    FeedStep StartDraining(DecodePass& pass);
    FeedStep SendPacket(DecodePass& pass);
    // The frames the decoder has ready: the outcome once one is the result
    // or the decode ends, nothing when it needs the next packet.
    std::optional<DecodeOutcome> ReceiveFrames(const AVFrame*& frame, DecodePass& pass);
    void NoteFrameDamage(const AVFrame& decoded, std::int64_t time, const DecodePass& pass);

    // The cancellation of the thread that made the decoder: a stop ends a
    // read under way (through the interrupt callback) and the next decode.
    std::stop_token StopToken;
    std::int64_t IoTimeoutNanoseconds = 0;
    // Read by the interrupt callback, which runs on the thread inside FFmpeg.
    std::atomic<std::int64_t> IoDeadlineNanoseconds{0};
    // The thread's processor time at the opening, and the limit (0: none).
    std::string FilePath;
    std::int64_t CpuLimitNanoseconds = 0;
    std::int64_t CpuStartNanoseconds = 0;
    std::atomic<bool> Opened{false};
    // Declared after what the interrupt callback reads, and before the
    // objects that must be freed ahead of the input.
    LocalMediaInput Input;
    OwnedAvCodecContext CodecContext;
    OwnedAvPacket Packet;
    OwnedAvFrame DecodeFrame;
    OwnedAvFrame TransferFrame;  // target of hardware frame downloads
    int StreamIndex = -1;
    AVRational TimeBase{1, 1};
    // Added to every target: the time at which the media starts, in the
    // stream's time base (0 when unknown).
    std::int64_t StartOffset = 0;
    // How much earlier than the target a seek aims, in the stream's time
    // base: 3/23 s where the container seeks by decoding time and frames
    // are reordered (as the tool does), else 0.
    std::int64_t EarlySeek = 0;
    // Whether anything was read since opening; a target at the very start
    // can skip the seek only before that.
    bool HasRead = false;
    // Set once the stream showed packets without any key flag (none in
    // many packets, or none before the end): decoding then no longer waits
    // for a key frame after a seek.
    bool NoKeyFlags = false;
    // LastFrameDamage of the current decode, built by NoteDamage.
    std::string Damage;
    void NoteDamage(const std::string& what);
};

}  // namespace qen
