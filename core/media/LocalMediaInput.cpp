#include "core/media/LocalMediaInput.h"

#include <filesystem>
#include <stdexcept>

#include "core/media/FFExceptions.h"
#include "core/media/FFmpegApi.h"
#include "core/media/FFmpegHelper.h"

namespace qen {

LocalMediaInput::LocalMediaInput(const FFmpegApi& ff, const std::string& path,
                                 AVIOInterruptCB interrupt,
                                 const std::vector<std::pair<std::string, std::string>>& options)
    : ff_(ff) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (!ec && std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        throw std::runtime_error("Not a regular file: '" + path + "'.");

    context_ = ff.avformat_alloc_context();
    if (context_ == nullptr)
        throw FFInvalidExitCodeException("Failed to allocate AVFormatContext.");
    context_->interrupt_callback = interrupt;

    AVDictionary* dictionary = nullptr;
    ff.av_dict_set(&dictionary, "protocol_whitelist", "file", 0);
    ff.av_dict_set(&dictionary, "pattern_type", "none", 0);
    for (const auto& [key, value] : options)
        ff.av_dict_set(&dictionary, key.c_str(), value.c_str(), 0);
    const std::string url = "file:" + path;
    // On failure avformat_open_input frees the context and clears the pointer.
    const int opened = ff.avformat_open_input(&context_, url.c_str(), nullptr, &dictionary);
    ff.av_dict_free(&dictionary);
    FFmpegHelper::ThrowExceptionIfError(opened);
}

LocalMediaInput::~LocalMediaInput() {
    if (context_ != nullptr)
        ff_.avformat_close_input(&context_);
}

}  // namespace qen
