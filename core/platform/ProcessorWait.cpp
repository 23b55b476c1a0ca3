#include "core/platform/ProcessorWait.h"

#include <dirent.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/platform/ProcStat.h"

namespace qen {

namespace {

struct ThreadReading {
    pid_t Tid = 0;
    std::int64_t Run = 0;   // nanoseconds on a processor
    std::int64_t Wait = 0;  // nanoseconds ready to run but waiting, as counted so far
    bool Runnable = false;  // running or ready to run now
};

// Every thread of the process; a thread whose statistics cannot be read is
// left out.
std::vector<ThreadReading> ReadThreads() {
    std::vector<ThreadReading> threads;
    const std::unique_ptr<DIR, int (*)(DIR*)> tasks(::opendir("/proc/self/task"), ::closedir);
    if (!tasks)
        return threads;
    while (const dirent* entry = ::readdir(tasks.get())) {
        const std::string name(entry->d_name);
        ThreadReading reading;
        const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), reading.Tid);
        if (ec != std::errc() || end != name.data() + name.size())
            continue;
        std::ifstream schedstat("/proc/self/task/" + name + "/schedstat");
        if (!(schedstat >> reading.Run >> reading.Wait))
            continue;
        const std::optional<ProcStat> stat = ProcStat::Read("/proc/self/task/" + name + "/stat");
        reading.Runnable = stat && stat->IsRunnable();
        threads.push_back(reading);
    }
    return threads;
}

}  // namespace

ProcessorWait::ProcessorWait() {
    const Clock::time_point now = Clock::now();
    for (const ThreadReading& reading : ReadThreads())
        Threads[reading.Tid] = {reading.Wait, reading.Run, now};
    LastReading = now;
}

std::chrono::nanoseconds ProcessorWait::WaitedSince() {
    const Clock::time_point now = Clock::now();
    for (auto& [tid, thread] : Threads)
        thread.Seen = false;
    std::chrono::nanoseconds added{0};
    for (const ThreadReading& reading : ReadThreads()) {
        ThreadState& thread =
            Threads.try_emplace(reading.Tid, ThreadState{0, reading.Run, now}).first->second;
        thread.Seen = true;
        // Waiting since this reading at the earliest when it ran since the
        // one before or does not wait now (asleep, not waiting).
        if (reading.Run != thread.LastRun || !reading.Runnable) {
            thread.LastRun = reading.Run;
            thread.NotRunSince = now;
        }
        std::chrono::nanoseconds waited(reading.Wait - thread.WaitAtStart);
        if (reading.Runnable)
            waited += now - thread.NotRunSince;
        if (waited > thread.Counted) {
            added = std::max(added, waited - thread.Counted);
            thread.Counted = waited;
        }
    }
    // An ended thread's wait stays in Waited; its id may be given again.
    std::erase_if(Threads, [](const auto& item) { return !item.second.Seen; });
    // The kernel tells a wait late, once the thread runs, so a reading may
    // learn of more than the time since the one before. No reading adds
    // more than that time (waits at the same time count once, and the count
    // never runs ahead of the clock); the rest is added by later readings.
    const std::chrono::nanoseconds told = added + Untold;
    const std::chrono::nanoseconds counted =
        std::min<std::chrono::nanoseconds>(told, now - LastReading);
    Waited += counted;
    Untold = told - counted;
    LastReading = now;
    return Waited;
}

}  // namespace qen
