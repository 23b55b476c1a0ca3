#include "core/media/libraries/LocalMediaInput.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

#include "core/media/libraries/FFmpegApi.h"
#include "core/media/libraries/FFmpegHelper.h"
#include "core/media/pictures/FormatWhitelistUtils.h"
#include "core/media/tools/FFExceptions.h"
#include "core/runtime/FileUtils.h"

namespace qen {

namespace {

struct AvioCloser {
    const FFmpegApi* Api;
    void operator()(AVIOContext* context) const { Api->avio_closep(&context); }
};

// The format libavformat's probe picks for `url`, by the same probe that
// avformat_open_input runs; none when it picks nothing.
std::optional<std::string> ProbedFormatName(const FFmpegApi& ff, const std::string& url,
                                            const AVIOInterruptCB& interrupt) {
    AVIOContext* raw = nullptr;
    OwnedAvDictionary dictionary;
    ff.av_dict_set(OutParam(dictionary), "protocol_whitelist", "file", 0);
    if (ff.avio_open2(&raw, url.c_str(), AVIO_FLAG_READ, &interrupt, OutParam(dictionary)) < 0)
        return std::nullopt;
    std::unique_ptr<AVIOContext, AvioCloser> io(raw, AvioCloser{&ff});
    const AVInputFormat* format = nullptr;
    if (ff.av_probe_input_buffer2(io.get(), &format, url.c_str(), nullptr, 0, 0) < 0 ||
        format == nullptr)
        return std::nullopt;
    return std::string(format->name);
}

}  // namespace

bool LocalMediaInput::IsPlaylistFormat(const std::string& name) {
    return FormatWhitelistUtils::IsPlaylistFormat(name);
}

const std::string& LocalMediaInput::FormatWhitelist(const FFmpegApi& ff) {
    // The demuxer list of a library is fixed once it is loaded; every table
    // of a process comes from the same libraries.
    static const std::string whitelist = [&ff] {
        std::vector<std::string> names;
        void* iterator = nullptr;
        while (const AVInputFormat* format = ff.av_demuxer_iterate(&iterator))
            if (format->name != nullptr)
                names.emplace_back(format->name);
        return FormatWhitelistUtils::Whitelist(names);
    }();
    return whitelist;
}

LocalMediaInput::LocalMediaInput(const FFmpegApi& ff, const std::string& path,
                                 AVIOInterruptCB interrupt,
                                 const std::vector<std::pair<std::string, std::string>>& options)
    : Path(path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        throw std::runtime_error("Not a regular file: '" + path + "'.");
    if (!ec && std::filesystem::is_regular_file(status)) {
        const auto bytes = std::filesystem::file_size(path, ec);
        if (!ec)
            FileBytes = bytes;
        if (FileUtils::IsImageExtension(FileUtils::GetExtension(path)))
            Header = ImageHeader::Read(path);
    }

    FormatContext.reset(ff.avformat_alloc_context());
    if (FormatContext == nullptr)
        throw FFInvalidExitCodeException("Failed to allocate AVFormatContext.");
    FormatContext->interrupt_callback = interrupt;

    OwnedAvDictionary dictionary;
    ff.av_dict_set(OutParam(dictionary), "protocol_whitelist", "file", 0);
    ff.av_dict_set(OutParam(dictionary), "format_whitelist", FormatWhitelist(ff).c_str(), 0);
    ff.av_dict_set(OutParam(dictionary), "pattern_type", "none", 0);
    for (const auto& [key, value] : options)
        ff.av_dict_set(OutParam(dictionary), key.c_str(), value.c_str(), 0);
    const std::string url = "file:" + path;
    // On failure avformat_open_input frees the context and clears the pointer.
    const int result =
        ff.avformat_open_input(OutParam(FormatContext), url.c_str(), nullptr, OutParam(dictionary));
    if (result == AVERROR(EINVAL)) {
        // A format off the white list fails with EINVAL before its header is
        // read; the same probe again tells that case from other ones.
        if (auto name = ProbedFormatName(ff, url, interrupt); name && IsPlaylistFormat(*name))
            throw RefusedMediaException(FormatWhitelistUtils::Refusal(path, *name));
    }
    FFmpegHelper::ThrowExceptionIfError(result);
}

StreamPicture LocalMediaInput::JudgeStream(const AVStream& stream) const {
    StreamPicture picture;
    const AVCodecParameters& codec = *stream.codecpar;
    // An image is judged by its header, as on the tool's path; a JPEG
    // decodes at reduced size only through the JPEG decoder.
    if (Header &&
        (codec.codec_id == AV_CODEC_ID_MJPEG || Header->Kind != ImageHeaderInfo::Format::Jpeg)) {
        picture.Width = Header->Width;
        picture.Height = Header->Height;
        picture.Verdict = PictureSizeRule::JudgeImage(Path, *Header);
        return picture;
    }
    picture.Width = codec.width;
    picture.Height = codec.height;
    picture.Verdict = PictureSizeRule::Judge(Path, picture.Width, picture.Height, false,
                                             Header ? Header->DataBytes : FileBytes);
    return picture;
}

void LocalMediaInput::FindStreamInfo(const FFmpegApi& ff) {
    AVFormatContext* context = FormatContext.get();
    std::vector<AVDictionary*> streamOptions(context->nb_streams, nullptr);
    std::vector<StreamPicture> declared(context->nb_streams);
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const StreamPicture picture = declared[i] = JudgeStream(*context->streams[i]);
        // A refused picture is not decoded at all, not even for its format.
        const std::int64_t limit = picture.Verdict.Refusal ? 0
                                                           : PictureSizeRule::DecoderPixelLimit(
                                                                 picture.Width, picture.Height);
        ff.av_dict_set(&streamOptions[i], "max_pixels", std::to_string(limit).c_str(), 0);
        if (picture.Verdict.Reduction > 0)
            ff.av_dict_set(&streamOptions[i], "lowres",
                           std::to_string(picture.Verdict.Reduction).c_str(), 0);
    }
    const int result = ff.avformat_find_stream_info(
        context, streamOptions.empty() ? nullptr : streamOptions.data());
    for (AVDictionary*& options : streamOptions)
        ff.av_dict_free(&options);
    // A decoder that refused the size leaves it 0x0 in the parameters; the
    // declared size is what the verdict and the report name.
    for (unsigned i = 0; i < context->nb_streams && i < declared.size(); ++i) {
        AVCodecParameters* codec = context->streams[i]->codecpar;
        if (declared[i].Verdict.Refusal && codec->width <= 0 && codec->height <= 0 &&
            declared[i].Width <= INT32_MAX && declared[i].Height <= INT32_MAX) {
            codec->width = static_cast<int>(declared[i].Width);
            codec->height = static_cast<int>(declared[i].Height);
        }
    }
    if (result < 0) {
        // The stream that would be sampled (the largest picture that is not
        // cover art) names the reason when the rule refuses it.
        const AVStream* sampled = nullptr;
        for (unsigned i = 0; i < context->nb_streams; ++i) {
            const AVStream* stream = context->streams[i];
            if (stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO ||
                (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0)
                continue;
            if (sampled == nullptr ||
                std::int64_t{stream->codecpar->width} * stream->codecpar->height >
                    std::int64_t{sampled->codecpar->width} * sampled->codecpar->height)
                sampled = stream;
        }
        if (sampled != nullptr)
            if (auto refusal = JudgeStream(*sampled).Verdict.Refusal)
                throw RefusedMediaException(*refusal);
    }
    FFmpegHelper::ThrowExceptionIfError(result);
}

}  // namespace qen
