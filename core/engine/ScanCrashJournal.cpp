#include "core/engine/ScanCrashJournal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "core/catalogue/FileUtils.h"
#include "core/platform/FileSystem.h"

namespace qen {
namespace {

constexpr std::string_view kMarkerPrefix = "scan-inflight-";
constexpr std::string_view kMarkerSuffix = ".txt";
// A marker holds one phase and one path; anything longer was not written
// by this program and is not read.
constexpr std::size_t kMaxMarkerBytes = 1 << 20;

struct JournalState {
    std::mutex Lock;
    std::optional<std::string> Folder;  // guarded by Lock
    // Changes whenever the folder may have changed, so that threads drop
    // the marker file they hold open and open the one of the new folder.
    std::atomic<std::uint64_t> Generation{1};
    std::atomic<bool> ShuttingDown{false};
    std::atomic<bool> ExitHandlerInstalled{false};
};

// Never destroyed: the exit handler and late worker threads may still use
// it while static objects are being torn down.
JournalState& State() {
    static JournalState* state = new JournalState;
    return *state;
}

std::optional<std::string> CurrentFolder() {
    JournalState& state = State();
    std::lock_guard guard(state.Lock);
    return state.Folder;
}

// The calling thread's marker, kept open between phases. Owned by its
// thread alone.
struct ThreadMarker {
    int Fd = -1;
    std::uint64_t Generation = 0;
    // The most the file can hold: what this thread wrote last. Others only
    // ever empty or delete a marker, never lengthen it.
    std::size_t Length = 0;

    ThreadMarker() = default;
    ThreadMarker(const ThreadMarker&) = delete;
    ThreadMarker& operator=(const ThreadMarker&) = delete;
    ~ThreadMarker() { Close(); }
    void Close() {
        if (Fd >= 0)
            ::close(Fd);
        Fd = -1;
    }
};

thread_local ThreadMarker tMarker;

long ThreadNumber() {
#if defined(__linux__)
    // The kernel's thread id: unique among the live threads of every
    // process, so two processes sharing a catalogue folder do not write
    // each other's markers.
    thread_local const long number = static_cast<long>(::gettid());
#else
    static std::atomic<long> next{1};
    thread_local const long number = next.fetch_add(1, std::memory_order_relaxed);
#endif
    return number;
}

bool IsMarkerName(std::string_view name) {
    return name.size() >= kMarkerPrefix.size() + kMarkerSuffix.size() &&
           name.starts_with(kMarkerPrefix) && name.ends_with(kMarkerSuffix);
}

// Opens an existing marker without following a link or blocking on a
// FIFO; only a regular file is accepted.
int OpenMarker(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool IsUnlinked(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) != 0 || st.st_nlink == 0;
}

bool WriteAllAt(int fd, std::string_view bytes) {
    off_t offset = 0;
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
        offset += n;
    }
    return true;
}

// The names of the markers directly in the folder; nothing more once the
// listing fails.
std::vector<std::string> ListMarkers(const std::string& folder) {
    std::vector<std::string> names;
    FolderReader reader;
    if (reader.Open(folder))
        return names;
    FolderReader::Item item;
    std::error_code error;
    while (reader.Next(item, error)) {
        if (IsMarkerName(item.Name))
            names.push_back(item.Name);
    }
    return names;
}

std::optional<std::string> ReadMarker(const std::string& path) {
    const int fd = OpenMarker(path, O_RDONLY);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kMaxMarkerBytes) {
            ok = false;
            break;
        }
    }
    ::close(fd);
    if (!ok)
        return std::nullopt;
    return text;
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The marker's line: a byte-order mark and white space in front dropped,
// and line ends at the back. Spaces at the back stay: they belong to the
// path (a file name may end in a space).
std::string_view MarkerLine(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    while (!text.empty() && IsSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

void ClearAtExit() {
    ScanCrashJournal::ClearOnCleanShutdown();
}

}  // namespace

std::string ScanCrashJournal::Suspect::ToString() const {
    return "Suspect { Phase = " + Phase + ", Path = " + Path + " }";
}

std::string ScanCrashJournal::MarkerFileName() {
    return std::string(kMarkerPrefix) + std::to_string(ThreadNumber()) + std::string(kMarkerSuffix);
}

void ScanCrashJournal::Initialize(std::optional<std::string> folder) {
    JournalState& state = State();
    const bool hasFolder = folder.has_value();
    {
        std::lock_guard guard(state.Lock);
        state.Folder = std::move(folder);
    }
    state.Generation.fetch_add(1, std::memory_order_acq_rel);
    state.ShuttingDown.store(false, std::memory_order_release);
    if (hasFolder && !state.ExitHandlerInstalled.exchange(true))
        std::atexit(&ClearAtExit);
}

void ScanCrashJournal::Begin(std::string_view phase, std::string_view path) {
    JournalState& state = State();
    if (state.ShuttingDown.load(std::memory_order_acquire))
        return;
    try {
        const std::uint64_t generation = state.Generation.load(std::memory_order_acquire);
        // A marker deleted meanwhile (by a collection, also another
        // process's) would take the write without a trace on disk.
        if (tMarker.Fd >= 0 && (tMarker.Generation != generation || IsUnlinked(tMarker.Fd)))
            tMarker.Close();
        if (tMarker.Fd < 0) {
            const auto folder = CurrentFolder();
            if (!folder)
                return;
            const std::string markerPath = FileUtils::SafePathCombine(*folder, MarkerFileName());
            tMarker.Fd = OpenMarker(markerPath, O_WRONLY | O_CREAT | O_TRUNC);
            if (tMarker.Fd < 0)
                return;
            tMarker.Generation = generation;
            tMarker.Length = 0;
        }
        std::string line;
        line.reserve(phase.size() + 1 + path.size());
        line.append(phase).append("|").append(path);
        // Written over the old content, then cut to length when the old
        // line was longer: the file never holds less than the new line once
        // the write has returned, and usually one call does it all.
        if (!WriteAllAt(tMarker.Fd, line) ||
            (tMarker.Length > line.size() &&
             ::ftruncate(tMarker.Fd, static_cast<off_t>(line.size())) != 0)) {
            tMarker.Close();
            return;
        }
        tMarker.Length = line.size();
    } catch (...) {
        tMarker.Close();
    }
}

void ScanCrashJournal::End() {
    if (tMarker.Fd >= 0 && ::ftruncate(tMarker.Fd, 0) == 0)
        tMarker.Length = 0;
}

void ScanCrashJournal::ClearOnCleanShutdown() {
    JournalState& state = State();
    state.ShuttingDown.store(true, std::memory_order_release);
    try {
        const auto folder = CurrentFolder();
        if (!folder)
            return;
        for (const auto& name : ListMarkers(*folder)) {
            const int fd = OpenMarker(FileUtils::SafePathCombine(*folder, name), O_WRONLY);
            if (fd < 0)
                continue;
            [[maybe_unused]] const int ignored = ::ftruncate(fd, 0);
            ::close(fd);
        }
    } catch (...) {
        // Exit paths call this; running out of memory only leaves markers
        // full, which the next run reads as suspects.
    }
}

std::vector<ScanCrashJournal::Suspect> ScanCrashJournal::CollectLeftovers() {
    std::vector<Suspect> suspects;
    try {
        const auto folder = CurrentFolder();
        if (!folder || !FileSystem::IsDirectory(*folder))
            return suspects;
        for (const auto& name : ListMarkers(*folder)) {
            const std::string path = FileUtils::SafePathCombine(*folder, name);
            if (const auto text = ReadMarker(path)) {
                Suspect suspect;
                const std::string_view line = MarkerLine(*text);
                if (!line.empty() && TryParseLine(line, suspect.Phase, suspect.Path))
                    suspects.push_back(std::move(suspect));
            }
            // Removes a link planted under a marker's name, never its target.
            ::unlink(path.c_str());
        }
    } catch (...) {
        // What was found so far stands.
    }
    return suspects;
}

bool ScanCrashJournal::TryParseLine(std::string_view text, std::string& phase, std::string& path) {
    phase.clear();
    path.clear();
    const auto bar = text.find('|');
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == text.size())
        return false;
    phase.assign(text.substr(0, bar));
    path.assign(text.substr(bar + 1));
    return true;
}

}  // namespace qen
