// The image header reader, through a file as the analysis reads it.
#include <span>

#include "core/media/ImageHeader.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = qen::fuzz::ScratchFolder() + "/image.jpg";
    qen::fuzz::WriteFile(path, std::span<const std::uint8_t>(data, size));
    std::int32_t width = 0;
    std::int32_t height = 0;
    try {
        (void)qen::ImageHeader::TryGetDimensions(path, width, height);
    } catch (const std::exception&) {
    }
    return 0;
}
