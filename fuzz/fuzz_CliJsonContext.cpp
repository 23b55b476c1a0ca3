// The results document that `mark` reads: read it; what reads must write a
// document that reads back to the same document (a results file the program
// wrote must always be one it can read).
#include <cstdlib>
#include <string>

#include "cli/output/CliJsonContext.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::optional<std::vector<qen::DuplicateGroup>> groups;
    try {
        groups = qen::CliJsonContext::ReadGroups(qen::fuzz::AsText(data, size));
    } catch (const std::exception&) {
        return 0;  // refused with a message: fine
    }
    if (!groups)
        return 0;
    const std::string written = qen::CliJsonContext::WriteGroups(*groups);
    std::optional<std::vector<qen::DuplicateGroup>> again;
    try {
        again = qen::CliJsonContext::ReadGroups(written);
    } catch (const std::exception&) {
        __builtin_trap();  // the program's own document refused
    }
    if (!again || qen::CliJsonContext::WriteGroups(*again) != written)
        __builtin_trap();  // the round trip changed the document
    return 0;
}
