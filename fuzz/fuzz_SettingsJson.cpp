// The settings document of the catalogue profile, and the locale-table
// reader of the messages. A settings document that reads (after the
// byte-order mark the program drops) must write a document that reads back
// as the same settings.
#include <cstdlib>
#include <sstream>

#include "core/catalogue/CoreJsonContext.h"
#include "core/runtime/LanguageService.h"
#include "fuzz/FuzzSupport.h"

namespace {

std::string_view WithoutBom(std::string_view text) {
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = qen::fuzz::AsText(data, size);
    const auto& json = qen::CoreJsonContext::Instance();
    std::optional<qen::Settings> settings;
    try {
        settings = json.ReadSettings(WithoutBom(text));
    } catch (const std::exception&) {
    }
    if (settings) {
        std::ostringstream written;
        json.WriteSettings(written, *settings);
        std::optional<qen::Settings> again;
        try {
            again = json.ReadSettings(WithoutBom(written.str()));
        } catch (const std::exception&) {
            std::abort();
        }
        if (!again || !(*again == *settings))
            std::abort();
    }
    try {
        (void)qen::LanguageService::ReadTable(text);
    } catch (const std::exception&) {
    }
    return 0;
}
