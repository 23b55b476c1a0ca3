#include "core/media/LocalMediaInput.h"

#include <filesystem>
#include <stdexcept>

#include "core/media/FFExceptions.h"
#include "core/media/FFmpegApi.h"
#include "core/media/FFmpegHelper.h"

namespace qen {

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
    ff.av_dict_set(OutParam(dictionary), "pattern_type", "none", 0);
    for (const auto& [key, value] : options)
        ff.av_dict_set(OutParam(dictionary), key.c_str(), value.c_str(), 0);
    const std::string url = "file:" + path;
    // On failure avformat_open_input frees the context and clears the pointer.
    FFmpegHelper::ThrowExceptionIfError(ff.avformat_open_input(OutParam(FormatContext), url.c_str(),
                                                               nullptr, OutParam(dictionary)));
}

}  // namespace qen
