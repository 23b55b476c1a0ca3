#include "core/media/LocalMediaInput.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>

#include "core/media/FFExceptions.h"
#include "core/media/FFmpegApi.h"
#include "core/media/FFmpegHelper.h"
#include "core/media/FormatWhitelistUtils.h"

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

std::optional<std::string> OversizedPictureReason(const std::string& file, std::int64_t width,
                                                  std::int64_t height) {
    // width <= floor(limit / height) is width * height <= limit, without
    // the product's overflow.
    if (width <= 0 || height <= 0 || width <= kMaxPicturePixels / height)
        return std::nullopt;
    return "'" + file + "' declares a picture of " + std::to_string(width) + "x" +
           std::to_string(height) + " pixels, more than the " + std::to_string(kMaxPicturePixels) +
           " pixels sampling reads.";
}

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
                                 const std::vector<std::pair<std::string, std::string>>& options) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        throw std::runtime_error("Not a regular file: '" + path + "'.");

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

void LocalMediaInput::FindStreamInfo(const FFmpegApi& ff) {
    AVFormatContext* context = FormatContext.get();
    const std::string limit = std::to_string(kMaxPicturePixels);
    std::vector<AVDictionary*> streamOptions(context->nb_streams, nullptr);
    for (AVDictionary*& options : streamOptions)
        ff.av_dict_set(&options, "max_pixels", limit.c_str(), 0);
    const int result = ff.avformat_find_stream_info(
        context, streamOptions.empty() ? nullptr : streamOptions.data());
    for (AVDictionary*& options : streamOptions)
        ff.av_dict_free(&options);
    FFmpegHelper::ThrowExceptionIfError(result);
}

}  // namespace qen
