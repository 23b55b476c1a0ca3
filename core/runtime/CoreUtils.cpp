/*
 * Chooses where the program keeps its state and log, and offers helpers to test whether a folder
 * can be written and to report memory use. CoreUtils's folder members pass through to one
 * process-wide StateFolderChoice, built on first use from the folder of the program file. That
 * object works out the container flag, the program folder's writability and the state folder, each
 * once under its own once_flag. The state folder is the program folder unless in a container or
 * not writable, else the per-user folder, made 0700 by GetDefaultStateFolder; the log folder
 * ignores the container flag.
 */
#include "core/runtime/CoreUtils.h"

#include <filesystem>
#include <random>
#include <stdexcept>

#include "core/common/CaseFolding.h"
#include "core/platform/FileSystem.h"
#include "core/platform/ProcessInfo.h"
#include "core/runtime/FileUtils.h"

namespace qen {
namespace {

// Resolves against the current working folder and normalizes by text only, so links are not
// followed: with the working folder "/x", "a/../b" gives "/x/b". If absolute fails, the path is
// normalized as given.
std::string FullPath(const std::string& path) {
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(path, ec);
    if (ec)
        full = path;
    return full.lexically_normal().string();
}

std::string ParentFolder(const std::string& file) {
    return std::filesystem::path(file).parent_path().string();
}

// 32 lower-case hexadecimal digits of a random (version 4) GUID.
std::string RandomGuidHex() {
    // One generator per thread, seeded once, so no lock is needed; two 64-bit draws fill the 16
    // bytes, low byte first.
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    unsigned char bytes[16];
    for (int i = 0; i < 16; i += 8) {
        const std::uint64_t r = generator();
        for (int j = 0; j < 8; ++j)
            bytes[i + j] = static_cast<unsigned char>(r >> (8 * j));
    }
    // Sets the version nibble to 4 and the variant bits to binary 10, as RFC 4122 lays out a
    // random GUID.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : bytes) {
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
    }
    return hex;
}

// An empty LOCALAPPDATA or XDG_STATE_HOME counts as unset; XDG_STATE_HOME is not read on Windows
// or macOS.
std::string PerUserBaseFolder() {
    if constexpr (PlatformInfo::IsWindows) {
        if (auto local = ProcessInfo::GetEnvironmentVariable("LOCALAPPDATA");
            local && !local->empty()) {
            return *local;
        }
        throw std::runtime_error("The local application data folder is unknown");
    }
    if constexpr (!PlatformInfo::IsMacOS) {
        if (auto xdg = ProcessInfo::GetEnvironmentVariable("XDG_STATE_HOME");
            xdg && !xdg->empty()) {
            return *xdg;
        }
    }
    const auto home = ProcessInfo::HomeFolder();
    if (!home)
        throw std::runtime_error("The home folder of the user is unknown");
    if constexpr (PlatformInfo::IsMacOS)
        return *home + "/Library/Application Support";
    return *home + "/.local/state";
}

}  // namespace

const std::string& CoreUtils::ProgramFolder() {
    return detail::ProcessStateChoice().ProgramFolder();
}

const std::string& CoreUtils::StateFolder() {
    return detail::ProcessStateChoice().StateFolder();
}

std::string CoreUtils::ResolveStateFolder() {
    return detail::ProcessStateChoice().ResolveStateFolder();
}

bool CoreUtils::CanWriteToDirectory(const std::string& folder) {
    if (folder.empty() || !FileSystem::IsDirectory(folder))
        return false;
    // The random suffix keeps checks that run at the same time in one folder from using the same
    // scratch name.
    return FileSystem::TryWriteScratchFile(
        FileUtils::SafePathCombine(folder, ".qen_write_test_" + RandomGuidHex()));
}

std::string CoreUtils::GetDefaultStateFolder() {
    const std::string folder = FullPath(FileUtils::SafePathCombine(PerUserBaseFolder(), "QEN"));
    // Private: the catalogue and the log name every file of the library.
    std::error_code error;
    if (!FileSystem::CreateFolder(folder, 0700, error))
        throw std::filesystem::filesystem_error("Cannot create the state folder", folder, error);
    return folder;
}

std::string CoreUtils::DescribeProcessMemory() {
    // Whole MiB by integer division, so 1.9 MiB shows as "1 MB".
    constexpr std::uint64_t kMiB = 1024 * 1024;
    const ProcessInfo::Memory m = ProcessInfo::GetMemory();
    return "working set " + std::to_string(m.WorkingSetBytes / kMiB) + " MB, " + "GC heap " +
           std::to_string(m.HeapInUseBytes / kMiB) + " MB, " + "GC committed " +
           std::to_string(m.HeapCommittedBytes / kMiB) + " MB";
}

namespace detail {

StateFolderChoice::StateFolderChoice(std::string programFolder)
    : Program(std::move(programFolder)) {}

bool StateFolderChoice::IsInContainer() {
    std::call_once(ContainerOnce, [this] {
        const auto marker =
            ProcessInfo::GetEnvironmentVariable(CoreUtils::kContainerMarkerVariable);
        InContainer = marker && CaseFolding::EqualsIgnoreCase(*marker, "true");
    });
    return InContainer;
}

bool StateFolderChoice::IsProgramFolderWritable() {
    // A folder that another user can write to (a copy run from /tmp, a
    // shared folder) would expose the catalogue and the log to that user.
    std::call_once(WritableOnce, [this] {
        // && stops early, so no scratch file is written in a folder that is not trusted. An empty
        // Program, when the program file is unknown, is never writable because CanWriteToDirectory
        // rejects "".
        Writable = FileSystem::IsTrustedFolder(Program) && CoreUtils::CanWriteToDirectory(Program);
    });
    return Writable;
}

std::string StateFolderChoice::ResolveStateFolder() {
    // The container check comes first, so a writable program folder is still not used inside a
    // container.
    if (IsInContainer())
        return CoreUtils::GetDefaultStateFolder();
    if (IsProgramFolderWritable())
        return Program;
    return CoreUtils::GetDefaultStateFolder();
}

const std::string& StateFolderChoice::StateFolder() {
    // A failure leaves the flag unset, so a later read tries again.
    std::call_once(StateOnce, [this] { State = ResolveStateFolder(); });
    return State;
}

std::string StateFolderChoice::LogFilePath() {
    // Unlike StateFolder, nothing is kept here: each call without a writable program folder calls
    // GetDefaultStateFolder again.
    const std::string folder =
        IsProgramFolderWritable() ? Program : CoreUtils::GetDefaultStateFolder();
    return FileUtils::SafePathCombine(folder, "log.txt");
}

StateFolderChoice& ProcessStateChoice() {
    // A function-local static, built once and thread-safely on the first call.
    static StateFolderChoice choice([] {
        const auto program = ProcessInfo::ProgramFilePath();
        return program ? ParentFolder(FullPath(*program)) : std::string();
    }());
    return choice;
}

}  // namespace detail
}  // namespace qen
