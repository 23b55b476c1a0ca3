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
        // A TIFF's strips may lie anywhere: what they hold never exceeds the file.
        if (const auto info = qen::ImageHeader::Read(path))
            if (info->DataBytes > size || info->Width <= 0 || info->Height <= 0)
                __builtin_trap();
    } catch (const std::exception&) {
    }
    return 0;
}
