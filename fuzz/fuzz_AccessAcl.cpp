// Access ACL attributes as the kernel hands them over. Any bytes give an
// answer without a crash; an ACL that reads holds every entry of the input,
// so writing its entries out again gives the input back.
#include <cstdlib>
#include <string>

#include "core/platform/AccessAcl.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = qen::fuzz::AsText(data, size);
    const auto acl = qen::AccessAcl::Parse(bytes);
    if (!acl)
        return 0;
    std::string written;
    const auto put = [&](std::uint32_t value, int width) {
        for (int i = 0; i < width; ++i)
            written += static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    put(2, 4);
    for (const auto& entry : acl->Entries()) {
        put(static_cast<std::uint16_t>(entry.EntryTag), 2);
        put(entry.Permissions, 2);
        put(entry.Id, 4);
    }
    if (written != bytes)
        std::abort();
    return 0;
}
