// A /proc stat line as the process watches read it. Any bytes give an
// answer without a crash or a read past the input; a state and every field
// read come from after the name's last ')'.
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/platform/ProcStat.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = qen::fuzz::AsText(data, size);
    const std::optional<qen::ProcStat> stat = qen::ProcStat::Parse(text);
    if (stat.has_value() != (text.find(')') != std::string_view::npos))
        std::abort();
    if (!stat)
        return 0;
    const std::string_view afterName = text.substr(text.rfind(')') + 1);
    const char state = stat->State();
    if (state != '\0' && afterName.find(state) == std::string_view::npos)
        std::abort();
    for (int index = 0; index <= 64; ++index) {
        const std::optional<unsigned long long> value = stat->Field(index);
        if (value && afterName.find(std::to_string(*value)) == std::string_view::npos)
            std::abort();
    }
    return 0;
}
