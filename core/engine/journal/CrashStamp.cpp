#include "core/engine/journal/CrashStamp.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>

namespace qen {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kSignalCount = sizeof kSignals / sizeof kSignals[0];

// The armed markers of all threads, for a crash on a thread without a
// phase: the descriptor + 1 (0 for a free slot) and the marker's inode,
// which the handler checks before it writes, so that a descriptor closed
// and reused meanwhile is never written into. Atomic, lock-free.
constexpr int kSlots = 256;
std::atomic<int> gArmedFd[kSlots];
std::atomic<std::uint64_t> gArmedInode[kSlots];
// Armed threads that found no free slot: with any, the handler cannot know
// that one armed marker is the only phase in progress.
std::atomic<int> gUnslotted{0};
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// Set by the first crash: a second one (another thread faulting while the
// first handler runs) stamps nothing more.
std::atomic<bool> gCrashed{false};
struct sigaction gPrevious[kSignalCount];

// The calling thread's phase, read by the handler on the same thread:
// trivially initialised, so reading it needs no initialisation call.
constinit thread_local int tArmedFd = -1;
constinit thread_local int tSlot = -1;
constinit thread_local bool tUnslotted = false;
// Whether the thread ever had a phase: a worker that crashes between its
// phases blames no other worker's file.
constinit thread_local bool tHadPhase = false;

// The calling thread's alternate signal stack, made at its first phase and
// released at its end while it is still the thread's one.
struct AltStack {
    void* Base = nullptr;
    std::size_t Size = 0;
    bool Checked = false;
    ~AltStack() {
        if (!Base)
            return;
        stack_t current{};
        if (::sigaltstack(nullptr, &current) == 0 && current.ss_sp == Base) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            ::sigaltstack(&off, nullptr);
        }
        ::munmap(Base, Size);
    }
};
thread_local AltStack tAltStack;

void EnsureAltStack() {
    if (tAltStack.Checked)
        return;
    tAltStack.Checked = true;
    stack_t current{};
    if (::sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE))
        return;  // the thread has one already (a sanitizer's, for example)
    const long minimum = ::sysconf(_SC_MINSIGSTKSZ);
    const std::size_t size = std::max<std::size_t>(64 * 1024, minimum > 0 ? minimum * 4 : 0);
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED)
        return;
    stack_t stack{};
    stack.ss_sp = base;
    stack.ss_size = size;
    if (::sigaltstack(&stack, nullptr) != 0) {
        ::munmap(base, size);
        return;
    }
    tAltStack.Base = base;
    tAltStack.Size = size;
}

// Appends the stamp to a marker that still holds a line.
void StampAtEnd(int fd, std::string_view stamp) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size <= 0)
        return;
    [[maybe_unused]] const ssize_t n = ::pwrite(fd, stamp.data(), stamp.size(), st.st_size);
}

void StampMarkers() {
    if (tArmedFd >= 0) {
        StampAtEnd(tArmedFd, CrashStamp::kHere);
        return;
    }
    int fds[kSlots];
    int count = 0;
    for (int i = 0; i < kSlots; ++i) {
        const int value = gArmedFd[i].load(std::memory_order_acquire);
        if (value <= 0)
            continue;
        struct stat st {};
        if (::fstat(value - 1, &st) == 0 &&
            static_cast<std::uint64_t>(st.st_ino) == gArmedInode[i].load(std::memory_order_acquire))
            fds[count++] = value - 1;
    }
    const bool alone = count == 1 && !tHadPhase && gUnslotted.load(std::memory_order_acquire) == 0;
    for (int i = 0; i < count; ++i)
        StampAtEnd(fds[i], alone ? CrashStamp::kHere : CrashStamp::kElsewhere);
}

void OnCrash(int signal, siginfo_t* info, void*) {
    const int savedErrno = errno;
    // A fault of the process, or a signal it raised itself (abort); not a
    // signal another process sent.
    const bool ownCrash = info == nullptr || info->si_code > 0 || info->si_pid == ::getpid();
    if (ownCrash && !gCrashed.exchange(true))
        StampMarkers();
    for (int i = 0; i < kSignalCount; ++i)
        if (kSignals[i] == signal)
            ::sigaction(signal, &gPrevious[i], nullptr);
    // A fault comes back when the handler returns; a raised or sent signal
    // has to be raised again (it is delivered once the handler returns).
    if (info == nullptr || info->si_code <= 0)
        ::raise(signal);
    errno = savedErrno;
}

}  // namespace

void CrashStamp::Install() {
    static std::once_flag once;
    std::call_once(once, [] {
        for (int i = 0; i < kSignalCount; ++i) {
            struct sigaction action {};
            action.sa_sigaction = &OnCrash;
            action.sa_flags = SA_SIGINFO | SA_ONSTACK;
            sigemptyset(&action.sa_mask);
            ::sigaction(kSignals[i], &action, &gPrevious[i]);
        }
    });
}

void CrashStamp::Arm(int fd) {
    if (fd < 0)
        return;
    EnsureAltStack();
    Disarm();
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return;
    int slot = -1;
    const auto claim = [&](int i) {
        int expected = 0;
        if (!gArmedFd[i].compare_exchange_strong(expected, -1, std::memory_order_acq_rel))
            return false;
        gArmedInode[i].store(static_cast<std::uint64_t>(st.st_ino), std::memory_order_release);
        gArmedFd[i].store(fd + 1, std::memory_order_release);
        slot = i;
        return true;
    };
    if (tSlot < 0 || !claim(tSlot))
        for (int i = 0; i < kSlots && !claim(i); ++i) {
        }
    tSlot = slot;
    if (slot < 0) {
        gUnslotted.fetch_add(1, std::memory_order_acq_rel);
        tUnslotted = true;
    }
    std::atomic_signal_fence(std::memory_order_seq_cst);
    tArmedFd = fd;
    tHadPhase = true;
    std::atomic_signal_fence(std::memory_order_seq_cst);
}

void CrashStamp::Disarm() {
    if (tArmedFd < 0)
        return;
    tArmedFd = -1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (tSlot >= 0)
        gArmedFd[tSlot].store(0, std::memory_order_release);
    if (tUnslotted) {
        gUnslotted.fetch_sub(1, std::memory_order_acq_rel);
        tUnslotted = false;
    }
}

CrashStamp::Kind CrashStamp::Parse(std::string_view tail) {
    if (tail.starts_with(kHere.substr(1)))
        return Kind::Here;
    if (tail.starts_with(kElsewhere.substr(1)))
        return Kind::Elsewhere;
    return Kind::None;
}

}  // namespace qen
