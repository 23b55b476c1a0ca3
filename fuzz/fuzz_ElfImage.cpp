// The shared-library check run before the loader: any bytes give an answer
// without a crash or a read past the input, and the answer for a file is
// the answer for the same bytes in memory.
#include <span>
#include <string_view>

#include "core/platform/ElfImage.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = qen::fuzz::ScratchFolder() + "/library.so";
    qen::fuzz::WriteFile(path, std::span<const std::uint8_t>(data, size));
    const auto inMemory =
        qen::ElfImage::CheckComplete(std::string_view(reinterpret_cast<const char*>(data), size));
    const auto onDisk = qen::ElfImage::CheckComplete(path);
    if (inMemory != onDisk)
        __builtin_trap();
    return 0;
}
