// The system's lock table as the refused command reads it. Any bytes give
// an answer without a crash or a read past the input, and every holder
// named is a process id the table holds.
#include <sys/sysmacros.h>

#include <cstdlib>
#include <string>

#include "core/platform/LockHolders.h"
#include "fuzz/FuzzSupport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view table = qen::fuzz::AsText(data, size);
    const auto holders = qen::LockHolders::Parse(table, makedev(0xfe, 0), 5678);
    for (const pid_t holder : holders) {
        if (holder <= 0 || table.find(std::to_string(holder)) == std::string::npos)
            std::abort();
    }
    return 0;
}
