// Base64 texts. A text that decodes is the one text of its bytes (the
// decoder takes only canonical padded Base64), and any bytes encode to a
// text that decodes back to them.
#include <cstdlib>
#include <span>

#include "core/common/Base64.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = qen::fuzz::AsText(data, size);
    if (const auto bytes = qen::Base64::Decode(text)) {
        if (qen::Base64::Encode(*bytes) != text)
            std::abort();
    }
    const std::span<const std::uint8_t> bytes(data, size);
    const std::string encoded = qen::Base64::Encode(bytes);
    std::string appended = "x";
    qen::Base64::EncodeTo(bytes, appended);
    const auto back = qen::Base64::Decode(encoded);
    if (!back || !std::equal(back->begin(), back->end(), bytes.begin(), bytes.end()) ||
        appended != "x" + encoded)
        std::abort();
    return 0;
}
