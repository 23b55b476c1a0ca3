#include "core/platform/ChildStarvationWatch.h"

#include <dirent.h>

#include <memory>
#include <optional>
#include <string>

#include "core/platform/ProcStat.h"

namespace qen {

namespace {

// The share of one processor below which a ready child counts as starved.
constexpr int kStarvedShareDivisor = 20;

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
        const std::optional<ProcStat> stat = ProcStat::Read(tasks + "/" + entry->d_name + "/stat");
        if (stat && stat->IsRunnable())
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
