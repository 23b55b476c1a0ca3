// The UTF-8 helpers that guard every text written where UTF-8 is demanded.
// Checking, measuring and decoding must agree on what is well-formed; a
// well-formed text decodes and encodes back to its bytes; the lossy
// conversions always give well-formed text, and leave such text as it is.
#include <cstdlib>

#include "core/common/Utf8.h"
#include "core/common/Utf8Lossy.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = qen::fuzz::AsText(data, size);
    const bool valid = qen::Utf8::IsValid(text);
    const auto units = qen::Utf8::Utf16Length(text);
    if (valid != units.has_value())
        std::abort();
    bool decodes = true;
    std::uint64_t counted = 0;
    std::string encoded;
    for (std::size_t i = 0; i < text.size();) {
        char32_t codePoint = 0;
        const std::size_t length = qen::Utf8::DecodeOne(text, i, codePoint);
        if (length == 0) {
            decodes = false;
            break;
        }
        qen::Utf8::AppendCodePoint(encoded, codePoint);
        counted += codePoint > 0xFFFF ? 2 : 1;
        i += length;
    }
    if (decodes != valid || (valid && (encoded != text || counted != *units)))
        std::abort();
    const std::string replaced = qen::Utf8::ReplaceInvalid(text);
    if (!qen::Utf8::IsValid(replaced) || (valid && replaced != text))
        std::abort();
    if (!qen::Utf8::IsValid(qen::Utf8::FromUtf16Le(data, size / 2)))
        std::abort();
    return 0;
}
