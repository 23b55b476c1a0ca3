// The EXIF reader: the container scan (JPEG, PNG, WebP, TIFF) and the TIFF
// directory walk.
#include <span>
#include <sstream>

#include "core/media/pictures/ExifReader.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        std::istringstream stream(std::string(qen::fuzz::AsText(data, size)));
        if (const auto blob = qen::ExifReader::ExtractTiffBlob(stream))
            (void)qen::ExifReader::ParseTiffForDate(*blob);
        (void)qen::ExifReader::ParseTiffForDate(std::span<const std::uint8_t>(data, size));
    } catch (const std::exception&) {
    }
    return 0;
}
