#pragma once
// Facts about the running process and its user that the system asks of the
// operating system. Each answers "nothing" rather than throwing.

#include <cstdint>
#include <optional>
#include <string>

namespace qen {

class ProcessInfo {
public:
    // The full path of the program file (Linux: the target of /proc/self/exe).
    static std::optional<std::string> ProgramFilePath();
    // The user's home folder: $HOME, else the password database.
    static std::optional<std::string> HomeFolder();
    // A user as messages name him: "user <name> (uid N)", or "user N" when
    // the system knows no name for the id.
    static std::string DescribeUser(unsigned uid);
    // The value of an environment variable; nothing when it is not set.
    static std::optional<std::string> GetEnvironmentVariable(const char* name);

    struct Memory {
        std::uint64_t WorkingSetBytes = 0;  // resident set
        std::uint64_t HeapInUseBytes = 0;   // allocated through malloc
        std::uint64_t HeapCommittedBytes = 0;
    };
    static Memory GetMemory();
};

}  // namespace qen
