/*
 * Reports facts about the running process and its user: its program file, a user's description,
 * the home folder, environment variables and memory use. Each call asks the system again and keeps
 * no state. Linux reads /proc, and Apple systems ask dyld.
 */
#include "core/platform/ProcessInfo.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <vector>

#if defined(__linux__)
#include <malloc.h>
#endif
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace qen {

std::optional<std::string> ProcessInfo::ProgramFilePath() {
#if defined(__linux__)
    std::vector<char> buffer(4096);
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
        if (n < 0)
            return std::nullopt;
        // readlink does not report the full target's length, so a result that fills the buffer may
        // be cut short; the buffer doubles and the read repeats.
        if (static_cast<std::size_t>(n) < buffer.size())
            return std::string(buffer.data(), n);
        buffer.resize(buffer.size() * 2);
    }
#elif defined(__APPLE__)
    std::uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string path(size, '\0');
    if (_NSGetExecutablePath(path.data(), &size) != 0)
        return std::nullopt;
    path.resize(std::char_traits<char>::length(path.c_str()));
    return path;
#else
    return std::nullopt;
#endif
}

std::string ProcessInfo::DescribeUser(unsigned uid) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    for (int attempt = 0; attempt < 4; ++attempt) {
        const int error =
            ::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found);
        // Only ERANGE, a buffer too small for the entry, is retried, with buffers of 16, 32, 64
        // and 128 KiB in turn.
        if (error != ERANGE)
            break;
        buffer.resize(buffer.size() * 2);
    }
    if (found != nullptr && found->pw_name != nullptr && found->pw_name[0] != '\0')
        return "user " + std::string(found->pw_name) + " (uid " + std::to_string(uid) + ")";
    // An unknown uid, or one with an empty name, yields "user 1001"; a known one yields "user
    // build (uid 1001)".
    return "user " + std::to_string(uid);
}

std::optional<std::string> ProcessInfo::HomeFolder() {
    if (auto home = GetEnvironmentVariable("HOME"); home && !home->empty())
        return home;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
        !found->pw_dir) {
        return std::nullopt;
    }
    return std::string(found->pw_dir);
}

std::optional<std::string> ProcessInfo::GetEnvironmentVariable(const char* name) {
    const char* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}

ProcessInfo::Memory ProcessInfo::GetMemory() {
    Memory memory;
#if defined(__linux__)
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            std::uint64_t kib = 0;
            status >> kib;
            // VmRSS is given in KiB, so "VmRSS: 2048 kB" gives 2097152 bytes; the unit word is
            // left unread.
            memory.WorkingSetBytes = kib * 1024;
            break;
        }
        status.ignore(1 << 16, '\n');
    }
    const struct mallinfo2 heap = ::mallinfo2();
    // In use counts small allocations plus separately mapped blocks. Committed counts the arena
    // taken from the system plus those same mapped blocks.
    memory.HeapInUseBytes = heap.uordblks + heap.hblkhd;
    memory.HeapCommittedBytes = heap.arena + heap.hblkhd;
#endif
    return memory;
}

}  // namespace qen
