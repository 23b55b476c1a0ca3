// The settings document and the locale-table reader of the catalogue profile.
#include "core/catalogue/CoreJsonContext.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = qen::fuzz::AsText(data, size);
    try {
        (void)qen::CoreJsonContext::Instance().ReadSettings(text);
    } catch (const std::exception&) {
    }
    try {
        (void)qen::CoreJsonContext::Instance().ReadTextMap(text);
    } catch (const std::exception&) {
    }
    return 0;
}
