#include "core/platform/ChildStarvationWatch.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "core/platform/FileDescriptor.h"

namespace qen {

namespace {

// The share of one processor below which a ready child counts as starved.
constexpr int kStarvedShareDivisor = 20;

// The state letter of a /proc stat file: after the name, which ends at the
// last ')' (a name may hold blanks and parentheses).
bool IsReadyToRun(const std::string& statPath) {
    const FileDescriptor fd(::open(statPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.IsValid())
        return false;
    char text[1024];
    ssize_t n = -1;
    do {
        n = ::read(fd.Get(), text, sizeof text - 1);
    } while (n < 0 && errno == EINTR);
    if (n <= 0)
        return false;
    text[n] = '\0';
    const char* close = std::strrchr(text, ')');
    return close != nullptr && close[1] == ' ' && close[2] == 'R';
}

}  // namespace

namespace detail {

bool AnyThreadReadyToRun(pid_t process) {
    if (process <= 0)
        return false;
    const std::string tasks = "/proc/" + std::to_string(process) + "/task";
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(tasks.c_str()), ::closedir);
    if (!dir)
        return false;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9')
            continue;
        if (IsReadyToRun(tasks + "/" + entry->d_name + "/stat"))
            return true;
    }
    return false;
}

}  // namespace detail

ChildStarvationWatch::ChildStarvationWatch(const ChildProcess& process,
                                           std::chrono::milliseconds window)
    : Process(process), Window(window) {}

bool ChildStarvationWatch::Starved() {
    const auto cpu = Process.CpuTime();
    if (!cpu || !detail::AnyThreadReadyToRun(Process.Id())) {
        InWindow = false;
        return false;
    }
    const Clock::time_point now = Clock::now();
    // A child that got its share starts the window anew: only a whole
    // window of readiness with next to no processor time counts.
    if (!InWindow || *cpu - CpuAtWindowStart >= Window / kStarvedShareDivisor) {
        InWindow = true;
        WindowStart = now;
        CpuAtWindowStart = *cpu;
        return false;
    }
    return now - WindowStart >= Window;
}

}  // namespace qen
