// The reader of ffprobe's JSON report and its duration texts.
#include <span>

#include "core/media/probing/FFProbeJsonReader.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        (void)qen::FFProbeJsonReader::Read(std::span<const std::uint8_t>(data, size));
    } catch (const std::exception&) {
    }
    (void)qen::FFProbeJsonReader::ParseDuration(qen::fuzz::AsText(data, size < 64 ? size : 64));
    return 0;
}
