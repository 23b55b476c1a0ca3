#include "core/engine/journal/ScanCrashJournal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "core/catalogue/CatalogueFolder.h"
#include "core/engine/journal/CrashStamp.h"
#include "core/platform/DescriptorIo.h"
#include "core/platform/FileDescriptor.h"
#include "core/platform/FileSystem.h"
#include "core/platform/OwnFile.h"
#include "core/platform/ProcessInfo.h"

namespace qen {
namespace {

// A marker holds one phase and one path; anything longer was not written
// by this program and is not read.
constexpr std::size_t kMaxMarkerBytes = 1 << 20;
// The list of crash suspects still to be tried again on their own.
constexpr std::size_t kMaxSuspectsBytes = 16 << 20;
// The piece that follows a record of the list whose file crashed the
// process and waits for its catalogue entry to be flagged. It holds no
// '|', so a reader that does not know it skips it.
constexpr std::string_view kCulpritTag = "crashed";
// The pieces of a suspect's count of unclean ends and of its try under way.
constexpr std::string_view kUncleanEndsTag = "unclean:";
constexpr std::string_view kTryingTag = "trying";
constexpr int kMaxUncleanEnds = 1000;

using OwnMarker = ScanCrashJournal::MarkerFile;

// What the process owns whichever journals it makes: the markers it made,
// to be emptied at exit, and whether it is exiting.
struct JournalState {
    std::mutex Lock;
    std::vector<OwnMarker> Own;  // guarded by Lock; emptied at exit
    // The next journal's Id; 0 is a thread that holds no marker.
    std::atomic<std::uint64_t> NextId{1};
    std::atomic<bool> ShuttingDown{false};
    std::atomic<bool> ExitHandlerInstalled{false};
};

// Never destroyed: the exit handler and late worker threads may still use
// it while static objects are being torn down.
JournalState& State() {
    static JournalState* state = new JournalState;
    return *state;
}

// The calling thread's marker, kept open between phases. Owned by its
// thread alone.
struct ThreadMarker {
    FileDescriptor Fd;
    // The journal whose marker it is.
    std::uint64_t JournalId = 0;
    // The most the file can hold: what this thread wrote last. Others only
    // ever empty or delete a marker, never lengthen it (but for the crash
    // handler's stamp, after which the process is gone).
    std::size_t Length = 0;
    // The crash handler never writes into a descriptor that was closed.
    ~ThreadMarker() { CrashStamp::Disarm(); }
    void Reset() {
        CrashStamp::Disarm();
        Fd.Reset();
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

// A marker is accepted only as a regular file of the effective user with
// one name (OwnFile): in a shared catalogue folder anything else may be
// another user's file, or a link to one. Nothing (an invalid descriptor)
// unless it is one of ours.
FileDescriptor OpenMarker(const std::string& path, int flags, struct stat* info = nullptr) {
    OwnFile::Opened opened = OwnFile::OpenExisting(path, flags);
    if (opened.Outcome != OwnFile::Opened::Kind::File)
        return FileDescriptor();
    if (info)
        *info = opened.Info;
    return std::move(opened.Fd);
}

void Remember(const std::string& path, const struct stat& st) {
    JournalState& state = State();
    std::lock_guard guard(state.Lock);
    for (OwnMarker& marker : state.Own) {
        if (marker.Path == path) {
            marker.Device = st.st_dev;
            marker.Inode = st.st_ino;
            return;
        }
    }
    state.Own.push_back({path, st.st_dev, st.st_ino});
}

// The calling thread's marker, opened for writing and locked for the
// thread's life, so that the collection of another process (or of this
// one) never takes it for a leftover. A name held by something that is not
// ours is removed and made anew, except another user's marker, which is
// left alone (no marker then).
FileDescriptor OpenOwnMarker(const std::string& path) {
    constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    for (int attempt = 0; attempt < 3; ++attempt) {
        FileDescriptor fd(::open(path.c_str(), kFlags | O_CREAT | O_EXCL, 0600));
        if (!fd.IsValid()) {
            if (errno != EEXIST)
                return FileDescriptor();
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0)
                continue;  // gone meanwhile
            if (S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid != ::geteuid())
                return FileDescriptor();
            if (!OwnFile::IsOwn(st)) {
                ::unlink(path.c_str());  // a link, a FIFO, a second name: only the name goes
                continue;
            }
            fd = OpenMarker(path, O_WRONLY);
            if (!fd.IsValid())
                continue;
        }
        if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0)
            return FileDescriptor();  // a live thread holds this name
        struct stat st {};
        if (::fstat(fd.Get(), &st) != 0 || st.st_nlink == 0)
            continue;  // collected between the open and the lock
        // An old marker of a thread that had the same number and ended.
        if (st.st_size > 0 && ::ftruncate(fd.Get(), 0) != 0)
            return FileDescriptor();
        Remember(path, st);
        return fd;
    }
    return FileDescriptor();
}

bool IsUnlinked(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) != 0 || st.st_nlink == 0;
}

// The names of the markers directly in the folder; nothing more once the
// listing fails.
std::vector<std::string> ListMarkers(const CatalogueFolder& folder) {
    std::vector<std::string> names;
    FolderReader reader;
    if (reader.Open(folder.Path()))
        return names;
    FolderReader::Item item;
    std::error_code error;
    while (reader.Next(item, error)) {
        if (CatalogueFolder::IsMarkerName(item.Name))
            names.push_back(item.Name);
    }
    return names;
}

// Reads a marker that no live thread holds; nothing (and the file left as
// it is) when it is locked, not ours, or unreadable. `info` gets the
// identity of the file read.
std::optional<std::string> ReadLeftover(const std::string& path, struct stat& info) {
    const FileDescriptor fd = OpenMarker(path, O_RDONLY, &info);
    if (!fd.IsValid())
        return std::nullopt;
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0)
        return std::nullopt;  // its thread is alive, in this process or another
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ReadFull(fd.Get(), buffer, sizeof buffer);
        if (n < 0)
            return std::nullopt;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > kMaxMarkerBytes)
            return std::string();  // not ours to read, but a leftover to remove
        if (static_cast<std::size_t>(n) < sizeof buffer)
            break;
    }
    return text;
}

// Removes a marker read before, under its lock and only while the name
// still means the file read: a live thread that took the name over since
// keeps it.
void RemoveLeftover(const OwnMarker& marker) {
    struct stat st {};
    const FileDescriptor fd = OpenMarker(marker.Path, O_RDONLY, &st);
    if (!fd.IsValid() || st.st_dev != marker.Device || st.st_ino != marker.Inode)
        return;
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0)
        return;
    struct stat now {};
    if (::lstat(marker.Path.c_str(), &now) == 0 && now.st_dev == st.st_dev &&
        now.st_ino == st.st_ino)
        ::unlink(marker.Path.c_str());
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

void SyncFolder(const std::string& folder) {
    const FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.IsValid())
        ::fsync(dir.Get());
}

// "; it belongs to user ..." when another user's file is under the name,
// for a failure that it causes: a sticky folder keeps it for him.
std::string ForeignOwnerNote(const std::string& path) {
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0 || named.st_uid == ::geteuid())
        return "";
    return "; '" + path + "' belongs to " + ProcessInfo::DescribeUser(named.st_uid) +
           ", and only he can remove it";
}

// Writes the list's bytes whole or not at all: into a temporary file of
// its own (this user's, 0600, taken under a lock so that no other save
// truncates it meanwhile), flushed, then renamed over the list. An empty
// text writes an empty list; `keep` false removes the name afterwards.
// The error's text when that fails.
std::optional<std::string> ReplaceList(const CatalogueFolder& folder, const std::string& text,
                                       bool keep) {
    const std::string path = folder.FilePath(CatalogueFolder::kSuspectsName);
    const std::string temp = folder.FilePath(CatalogueFolder::kSuspectsSaveName);
    const auto failure = [](const std::string& what, int code) {
        return what + ": " + std::generic_category().message(code);
    };
    for (int attempt = 0;; ++attempt) {
        std::error_code error;
        FileDescriptor fd = OwnFile::OpenOrCreate(temp, O_WRONLY, 0600, error);
        if (!fd.IsValid())
            return "creating '" + temp + "' has failed: " + error.message() +
                   ForeignOwnerNote(temp);
        if (RetryOnInterrupt([&] { return ::flock(fd.Get(), LOCK_EX); }) != 0)
            return failure("locking '" + temp + "' has failed", errno);
        struct stat opened {
        }, named{};
        if (::fstat(fd.Get(), &opened) != 0 || ::lstat(temp.c_str(), &named) != 0 ||
            opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
            if (attempt < 3)
                continue;  // renamed by another save while we waited
            return "'" + temp + "' keeps being replaced";
        }
        if (::fchmod(fd.Get(), 0600) != 0 || ::ftruncate(fd.Get(), 0) != 0 ||
            !WriteFull(fd.Get(), text) || ::fsync(fd.Get()) != 0) {
            const int code = errno;
            ::unlink(temp.c_str());
            return failure("writing '" + temp + "' has failed", code);
        }
        if (::rename(temp.c_str(), path.c_str()) != 0) {
            const int code = errno;
            ::unlink(temp.c_str());
            return failure("replacing '" + path + "' has failed", code) + ForeignOwnerNote(path);
        }
        if (!keep)
            ::unlink(path.c_str());
        SyncFolder(folder.Path());
        return std::nullopt;
    }
}

// A count of the list: its decimal digits, 0 when it holds anything else,
// at most kMaxUncleanEnds.
int ParseCount(std::string_view digits) {
    if (digits.empty() || digits.size() > 4)
        return 0;
    int value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + (c - '0');
    }
    return std::min(value, kMaxUncleanEnds);
}

std::string EncodeList(const std::vector<ScanCrashJournal::Suspect>& suspects) {
    std::string text;
    for (const ScanCrashJournal::Suspect& suspect : suspects) {
        text += suspect.Phase;
        text += '|';
        text += suspect.Path;
        text += '\0';
        if (suspect.Crash != CrashStamp::Kind::None) {
            text += kCulpritTag;
            text += '\0';
        }
        if (suspect.UncleanEnds > 0) {
            text += kUncleanEndsTag;
            text += std::to_string(suspect.UncleanEnds);
            text += '\0';
        }
        if (suspect.Trying) {
            text += kTryingTag;
            text += '\0';
        }
    }
    return text;
}

}  // namespace

std::string ScanCrashJournal::Suspect::ToString() const {
    std::string text = "Suspect { Phase = " + Phase + ", Path = " + Path;
    if (Crash == CrashStamp::Kind::Here)
        text += ", Crash = here";
    else if (Crash == CrashStamp::Kind::Elsewhere)
        text += ", Crash = elsewhere";
    if (UncleanEnds > 0)
        text += ", UncleanEnds = " + std::to_string(UncleanEnds);
    if (Trying)
        text += ", Trying";
    return text + " }";
}

bool ScanCrashJournal::Suspect::IsCulprit() const {
    // The visual check of partial clips runs pairs side by side and nothing
    // tries it again on its own, so a crash while it was in progress is
    // blamed on it even when the crash was on another thread.
    return Crash == CrashStamp::Kind::Here ||
           (Crash == CrashStamp::Kind::Elsewhere && Phase == kPhasePartialVerify);
}

std::string ScanCrashJournal::MarkerFileName() {
    return CatalogueFolder::MarkerName(std::to_string(ThreadNumber()));
}

ScanCrashJournal::ScanCrashJournal() = default;

ScanCrashJournal::ScanCrashJournal(const CatalogueFolder& folder)
    : Folder(folder), Id(State().NextId.fetch_add(1, std::memory_order_relaxed)) {
    JournalState& state = State();
    state.ShuttingDown.store(false, std::memory_order_release);
    if (!state.ExitHandlerInstalled.exchange(true)) {
        std::atexit(&ClearAtExit);
        CrashStamp::Install();
    }
}

void ScanCrashJournal::Begin(std::string_view phase, std::string_view path) const {
    JournalState& state = State();
    if (!Folder || state.ShuttingDown.load(std::memory_order_acquire))
        return;
    try {
        // A marker deleted meanwhile (by a collection, also another
        // process's) would take the write without a trace on disk.
        CrashStamp::Disarm();
        if (tMarker.Fd.IsValid() && (tMarker.JournalId != Id || IsUnlinked(tMarker.Fd.Get())))
            tMarker.Reset();
        if (!tMarker.Fd.IsValid()) {
            tMarker.Fd = OpenOwnMarker(Folder->FilePath(MarkerFileName()));
            if (!tMarker.Fd.IsValid())
                return;
            tMarker.JournalId = Id;
            tMarker.Length = 0;
        }
        std::string line;
        line.reserve(phase.size() + 1 + path.size());
        line.append(phase).append("|").append(path);
        // Written over the old content, then cut to length when the old
        // line was longer: the file never holds less than the new line once
        // the write has returned, and usually one call does it all.
        if (!WriteFullAt(tMarker.Fd.Get(), line, 0) ||
            (tMarker.Length > line.size() &&
             ::ftruncate(tMarker.Fd.Get(), static_cast<off_t>(line.size())) != 0)) {
            tMarker.Reset();
            return;
        }
        tMarker.Length = line.size();
        CrashStamp::Arm(tMarker.Fd.Get());
    } catch (...) {
        tMarker.Reset();
    }
}

void ScanCrashJournal::End() {
    CrashStamp::Disarm();
    if (tMarker.Fd.IsValid() && ::ftruncate(tMarker.Fd.Get(), 0) == 0)
        tMarker.Length = 0;
}

void ScanCrashJournal::ClearOnCleanShutdown() {
    JournalState& state = State();
    state.ShuttingDown.store(true, std::memory_order_release);
    try {
        // Every marker this process made, and only while their names
        // still mean the files it made: never another process's marker,
        // another user's file or what a planted link points to.
        std::vector<OwnMarker> own;
        {
            std::lock_guard guard(state.Lock);
            own = state.Own;
        }
        for (const OwnMarker& marker : own) {
            struct stat st {};
            const FileDescriptor fd = OpenMarker(marker.Path, O_WRONLY, &st);
            if (!fd.IsValid())
                continue;
            if (st.st_dev == marker.Device && st.st_ino == marker.Inode) {
                [[maybe_unused]] const int ignored = ::ftruncate(fd.Get(), 0);
            }
        }
    } catch (...) {
        // Exit paths call this; running out of memory only leaves markers
        // full, which the next run reads as suspects.
    }
}

std::vector<ScanCrashJournal::Suspect> ScanCrashJournal::CollectLeftovers() {
    std::vector<Suspect> suspects = ReadLeftovers();
    RemoveReadLeftovers();
    return suspects;
}

std::vector<ScanCrashJournal::Suspect> ScanCrashJournal::ReadLeftovers() {
    std::vector<Suspect> suspects;
    std::vector<OwnMarker> read;
    try {
        if (Folder && FileSystem::IsDirectory(Folder->Path())) {
            for (const auto& name : ListMarkers(*Folder)) {
                const std::string path = Folder->FilePath(name);
                struct stat st {};
                const auto text = ReadLeftover(path, st);
                if (!text)
                    continue;
                read.push_back({path, st.st_dev, st.st_ino});
                // The line, then the crash handler's stamp after a NUL (a
                // path never holds one).
                const std::string_view whole = *text;
                const std::size_t nul = whole.find('\0');
                Suspect suspect;
                const std::string_view line = MarkerLine(whole.substr(0, nul));
                if (line.empty() || !TryParseLine(line, suspect.Phase, suspect.Path))
                    continue;
                if (nul != std::string_view::npos)
                    suspect.Crash = CrashStamp::Parse(whole.substr(nul + 1));
                suspects.push_back(std::move(suspect));
            }
        }
    } catch (...) {
        // What was found so far stands.
    }
    Read = std::move(read);
    return suspects;
}

void ScanCrashJournal::RemoveReadLeftovers() {
    std::vector<OwnMarker> read;
    read.swap(Read);
    for (const OwnMarker& marker : read) {
        try {
            RemoveLeftover(marker);
        } catch (...) {
            // Read again, and said again, by the next collection.
        }
    }
}

std::vector<ScanCrashJournal::Suspect> ScanCrashJournal::LoadSuspects() const {
    std::vector<Suspect> suspects;
    try {
        if (!Folder)
            return suspects;
        OwnFile::Opened opened =
            OwnFile::OpenExisting(Folder->FilePath(CatalogueFolder::kSuspectsName), O_RDONLY);
        if (opened.Outcome != OwnFile::Opened::Kind::File)
            return suspects;
        std::string text;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ReadFull(opened.Fd.Get(), buffer, sizeof buffer);
            if (n <= 0 || text.size() > kMaxSuspectsBytes)
                break;
            text.append(buffer, static_cast<std::size_t>(n));
            if (static_cast<std::size_t>(n) < sizeof buffer)
                break;
        }
        // One record per suspect, each ended by a NUL (a path may hold a line
        // end); the tag of a culprit follows its record the same way.
        std::size_t start = 0;
        for (std::size_t end = text.find('\0'); end != std::string::npos;
             end = text.find('\0', start)) {
            const std::string_view piece = std::string_view(text).substr(start, end - start);
            start = end + 1;
            Suspect suspect;
            if (TryParseLine(piece, suspect.Phase, suspect.Path))
                suspects.push_back(std::move(suspect));
            else if (suspects.empty())
                continue;
            else if (piece == kCulpritTag)
                suspects.back().Crash = CrashStamp::Kind::Here;
            else if (piece == kTryingTag)
                suspects.back().Trying = true;
            else if (piece.starts_with(kUncleanEndsTag))
                suspects.back().UncleanEnds = ParseCount(piece.substr(kUncleanEndsTag.size()));
        }
    } catch (...) {
        // What was read so far stands.
    }
    return suspects;
}

bool ScanCrashJournal::SaveSuspects(const std::vector<Suspect>& suspects) const {
    try {
        if (!Folder)
            return true;
        if (suspects.empty()) {
            const std::string path = Folder->FilePath(CatalogueFolder::kSuspectsName);
            const OwnFile::Opened opened = OwnFile::OpenExisting(path, O_RDONLY);
            if (opened.Outcome == OwnFile::Opened::Kind::Missing)
                return true;
            if (opened.Outcome == OwnFile::Opened::Kind::File)
                return ::unlink(path.c_str()) == 0;
        }
        return !ReplaceList(*Folder, EncodeList(suspects), !suspects.empty());
    } catch (...) {
        return false;
    }
}

std::optional<std::string> ScanCrashJournal::CheckSuspectsList(const CatalogueFolder& folder) {
    try {
        // The list written again as it is: the one sure test that the next
        // write will succeed.
        const std::string path = folder.FilePath(CatalogueFolder::kSuspectsName);
        std::string text;
        bool present = false;
        OwnFile::Opened opened = OwnFile::OpenExisting(path, O_RDONLY);
        if (opened.Outcome == OwnFile::Opened::Kind::Folder)
            return "'" + path + "' is a folder";
        if (opened.Outcome == OwnFile::Opened::Kind::File) {
            present = true;
            char buffer[4096];
            for (;;) {
                const ssize_t n = ReadFull(opened.Fd.Get(), buffer, sizeof buffer);
                if (n < 0)
                    return "reading '" + path +
                           "' has failed: " + std::generic_category().message(errno);
                text.append(buffer, static_cast<std::size_t>(n));
                if (static_cast<std::size_t>(n) < sizeof buffer || text.size() > kMaxSuspectsBytes)
                    break;
            }
        }
        return ReplaceList(folder, text, present);
    } catch (const std::exception& error) {
        return std::string(error.what());
    }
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
