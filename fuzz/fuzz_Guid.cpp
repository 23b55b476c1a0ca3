// GUID texts (ids of the results document). A text that reads gives a GUID
// whose two written forms read back as the same GUID.
#include <cstdlib>

#include "core/common/Guid.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto guid = qen::Guid::Parse(qen::fuzz::AsText(data, size));
    if (!guid)
        return 0;
    const std::string text = guid->ToString();
    char written[36];
    if (guid->WriteTo(written) != written + 36 || std::string_view(written, 36) != text)
        std::abort();
    if (qen::Guid::Parse(text) != guid || qen::Guid::Parse(guid->ToCompactString()) != guid)
        std::abort();
    return 0;
}
