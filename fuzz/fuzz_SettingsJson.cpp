// The settings document of the catalogue profile, and the locale-table
// reader of the messages. A settings document that reads (after the
// byte-order mark the program drops) must write a document that reads back
// as the same settings, with no key the reader does not know.
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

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
    std::vector<std::string> unknownKeys;
    try {
        settings = json.ReadSettings(WithoutBom(text), &unknownKeys);
    } catch (const std::exception&) {
    }
    if (settings) {
        std::ostringstream written;
        json.WriteSettings(written, *settings);
        std::optional<qen::Settings> again;
        std::vector<std::string> unknownAgain;
        try {
            again = json.ReadSettings(WithoutBom(written.str()), &unknownAgain);
        } catch (const std::exception&) {
            std::abort();
        }
        if (!again || !(*again == *settings) || !unknownAgain.empty())
            std::abort();
    }
    try {
        (void)qen::LanguageService::ReadTable(text);
    } catch (const std::exception&) {
    }
    return 0;
}
