#pragma once
// Owning pointers of FFmpeg's objects, one for each kind the program keeps,
// each freed through the run-time binding (FFmpegBinding) with the free
// function FFmpeg names for it. Use these wherever an FFmpeg object is
// allocated, so that an early return or an exception frees it.
//
// FFmpeg functions that take the address of a pointer (avformat_open_input,
// av_dict_set, av_hwdevice_ctx_create, swr_alloc_set_opts2, ...) get it from
// OutParam: the owner gives up the object for the call and takes back
// whatever the call left there (also null, when the call freed it):
//   OwnedAvDictionary options;
//   ff.av_dict_set(OutParam(options), "protocol_whitelist", "file", 0);

#include <memory>

struct AVBufferRef;
struct AVCodecContext;
struct AVDictionary;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;
struct SwsContext;

namespace qen {

struct AvFrameDeleter {
    void operator()(AVFrame* frame) const noexcept;
};
struct AvPacketDeleter {
    void operator()(AVPacket* packet) const noexcept;
};
struct AvCodecContextDeleter {
    void operator()(AVCodecContext* context) const noexcept;
};
// Closes the input when one was opened; a context that was only allocated is
// freed the same way.
struct AvFormatContextDeleter {
    void operator()(AVFormatContext* context) const noexcept;
};
struct AvDictionaryDeleter {
    void operator()(AVDictionary* dictionary) const noexcept;
};
// Drops one reference (a hardware device context, say).
struct AvBufferDeleter {
    void operator()(AVBufferRef* buffer) const noexcept;
};
struct SwsContextDeleter {
    void operator()(SwsContext* context) const noexcept;
};
struct SwrContextDeleter {
    void operator()(SwrContext* context) const noexcept;
};

using OwnedAvFrame = std::unique_ptr<AVFrame, AvFrameDeleter>;
using OwnedAvPacket = std::unique_ptr<AVPacket, AvPacketDeleter>;
using OwnedAvCodecContext = std::unique_ptr<AVCodecContext, AvCodecContextDeleter>;
using OwnedAvFormatContext = std::unique_ptr<AVFormatContext, AvFormatContextDeleter>;
using OwnedAvDictionary = std::unique_ptr<AVDictionary, AvDictionaryDeleter>;
using OwnedAvBuffer = std::unique_ptr<AVBufferRef, AvBufferDeleter>;
using OwnedSwsContext = std::unique_ptr<SwsContext, SwsContextDeleter>;
using OwnedSwrContext = std::unique_ptr<SwrContext, SwrContextDeleter>;

// The T** argument of one FFmpeg call over an owner; see the top of the file.
// Lives until the end of the full expression that holds the call.
template <typename Owner>
class OwnerOutParam {
public:
    using Pointer = typename Owner::pointer;
    explicit OwnerOutParam(Owner& owner) noexcept : Target(owner), Value(owner.release()) {}
    ~OwnerOutParam() { Target.reset(Value); }
    OwnerOutParam(const OwnerOutParam&) = delete;
    OwnerOutParam& operator=(const OwnerOutParam&) = delete;

    operator Pointer*() noexcept { return &Value; }

private:
    Owner& Target;
    Pointer Value;
};

template <typename Owner>
OwnerOutParam<Owner> OutParam(Owner& owner) noexcept {
    return OwnerOutParam<Owner>(owner);
}

}  // namespace qen
