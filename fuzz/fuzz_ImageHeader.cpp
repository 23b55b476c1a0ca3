// The image header reader, through a file as the analysis reads it, and the
// size rule on what it read: the PNG chunk walk, the bounded inflate of its
// metadata and image data, the cost.
#include <span>

#include "core/media/pictures/ImageHeader.h"
#include "core/media/pictures/PictureSizeRule.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = qen::fuzz::ScratchFolder() + "/image.jpg";
    qen::fuzz::WriteFile(path, std::span<const std::uint8_t>(data, size));
    std::int32_t width = 0;
    std::int32_t height = 0;
    try {
        (void)qen::ImageHeader::TryGetDimensions(path, width, height);
        // A TIFF's strips may lie anywhere: what they hold never exceeds the file.
        if (const auto info = qen::ImageHeader::Read(path)) {
            if (info->DataBytes > size || info->Width <= 0 || info->Height <= 0)
                __builtin_trap();
            // The metadata is counted up to just past its bound, never further.
            if (info->Png && info->Png->MetadataBytes > qen::PngChunks::kMaxMetadataBytes + 1)
                __builtin_trap();
            const qen::PictureVerdict verdict = qen::PictureSizeRule::JudgeImage(path, *info);
            if (!verdict.Refusal && verdict.CostBytes > qen::PictureSizeRule::kBudgetBytes)
                __builtin_trap();
            (void)qen::PictureSizeRule::JudgeImageData(path, *info);
        }
    } catch (const std::exception&) {
    }
    return 0;
}
