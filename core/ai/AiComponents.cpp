/*
 * Finds, vets and loads the AI folder's runtime library, version marker and model, looking at the
 * file system again on every call. Every trust decision goes through FolderTrustProblem and
 * FileTrustProblem. A rejected component is reported through Warn, which logs each distinct text
 * once and queues it for TakeTrustWarnings to drain. EnsureResolverInstalled sets a process-wide
 * flag that ResolveRuntimeLibrary checks. LoadRuntimeLibrary first tries the resolved full path
 * through LoadCheckedLibrary and then falls back to the system's lookup of the bare name.
 */
#include "core/ai/AiComponents.h"
#include "core/ai/OnnxRuntimeLibrary.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <utility>

#include "core/ai/AiInstallerConfig.h"
#include "core/ai/CheckedLibrary.h"
#include "core/common/CaseFolding.h"
#include "core/common/Errors.h"
#include "core/common/PlatformInfo.h"
#include "core/platform/FileSystem.h"
#include "core/platform/FolderTrust.h"
#include "core/platform/TrustedFile.h"
#include "core/runtime/CoreUtils.h"
#include "core/runtime/Logger.h"

namespace qen {

namespace fs = std::filesystem;

namespace {

// The marker holds a few bytes; anything far longer is not a marker.
constexpr std::uintmax_t kMaxMarkerBytes = 4096;

// Both arguments must already be upper-cased with CaseFolding::ToUpper; the comparison itself is
// exact, so the case is ignored only because the caller folds both sides.
bool ContainsIgnoreCase(const std::u32string& upperName, std::u32string_view upperWord) {
    return upperName.find(upperWord) != std::u32string::npos;
}

bool EndsWithIgnoreCase(const std::u32string& upperName, std::u32string_view upperSuffix) {
    return upperName.size() >= upperSuffix.size() &&
           std::u32string_view(upperName).substr(upperName.size() - upperSuffix.size()) ==
               upperSuffix;
}

// Example: "libonnxruntime.so.1.23.2" contains ONNXRUNTIME, lacks PROVIDERS and contains ".SO", so
// it is accepted. "libonnxruntime_providers_shared.so" is rejected by PROVIDERS. ".so" is searched
// anywhere so that a version suffix after it still matches.
bool IsRuntimeLibraryName(std::string_view name) {
    const std::u32string upper = CaseFolding::ToUpper(name);
    if (!ContainsIgnoreCase(upper, U"ONNXRUNTIME") || ContainsIgnoreCase(upper, U"PROVIDERS"))
        return false;
    return EndsWithIgnoreCase(upper, U".DLL") || ContainsIgnoreCase(upper, U".SO") ||
           EndsWithIgnoreCase(upper, U".DYLIB");
}

// Characters of a UTF-8 name (bytes that do not continue a sequence).
std::size_t CharacterCount(std::string_view name) {
    // A continuation byte has the form 10xxxxxx; for example, "é" is two bytes but only its first
    // byte is counted, so it counts as one character.
    std::size_t count = 0;
    for (unsigned char c : name)
        if ((c & 0xC0) != 0x80)
            ++count;
    return count;
}

// Set once by EnsureResolverInstalled and never cleared; the acquire loads pair with its release
// store, so a thread that sees true also sees the installed locator.
std::atomic<bool> gResolverInstalled{false};
std::mutex gResolverLock;  // guards the installation of the resolver

struct TrustWarnings {
    std::mutex Lock;
    std::set<std::string> Given;       // guarded by Lock: every text logged so far
    std::vector<std::string> Pending;  // guarded by Lock: not yet taken by TakeWarnings
};

TrustWarnings& Warnings() {
    // Allocated and never deleted, so the object stays usable even during static destruction.
    static TrustWarnings* warnings = new TrustWarnings();
    return *warnings;
}

// Logs the reason a component is not used, once per process for each text.
void Warn(const std::string& reason) {
    TrustWarnings& warnings = Warnings();
    {
        std::lock_guard lock(warnings.Lock);
        // insert fails for a text already given, so a repeated reason is neither queued nor logged
        // again; the logging itself happens after the lock is released.
        if (!warnings.Given.insert(reason).second)
            return;
        warnings.Pending.push_back(reason);
    }
    Logger::Instance().Warn(reason);
}

// A component is loaded or believed only when no other user can have put
// it there or changed it (FolderTrust's rule, as for the program's own
// folders). Why the file at `path` fails it, or nothing (a missing file
// passes: it is missing, not untrusted).
std::optional<std::string> FileTrustProblem(const std::string& path) {
    struct stat entry {};
    // lstat examines a link itself rather than its target; a failing lstat, such as for a missing
    // file, counts as no problem.
    if (::lstat(path.c_str(), &entry) != 0)
        return std::nullopt;
    if (S_ISLNK(entry.st_mode) && !FolderTrust::IsTrustedOwner(entry.st_uid))
        return "'" + path + "' is a link of another user";
    const std::optional<FolderTrust> trust = FolderTrust::OfPath(path);
    // When FolderTrust cannot describe the path, no problem is reported from here on.
    if (!trust)
        return std::nullopt;
    if (std::string why = trust->WhyOthersCanWrite(); !why.empty())
        return "'" + path + "' " + why;
    if (S_ISLNK(entry.st_mode)) {
        std::error_code ec;
        const fs::path target = fs::canonical(path, ec);
        // A link whose target cannot be resolved, such as a dangling one, passes here.
        if (ec)
            return std::nullopt;
        if (!FileSystem::IsTrustedFolder(target.parent_path().string()))
            return "'" + path + "' leads to '" + target.string() +
                   "', in a folder other users can write";
    }
    // Every folder from the root down to the file, links followed, as the
    // load and the embedder will open it.
    std::error_code ec;
    const fs::path full = fs::absolute(path, ec);
    std::string problem;
    bool missing = false;
    // Only a failed open that did not find the file missing is reported; a file that disappears
    // between the checks passes.
    if (!ec && !TrustedFile::Open(full.string(), problem, &missing).IsValid() && !missing)
        return problem;
    return std::nullopt;
}

// The AI folder's own problem, or nothing (a missing folder passes, unless
// a folder above it that is there could be changed by another user).
std::optional<std::string> FolderTrustProblem(const std::string& folder) {
    if (const std::optional<FolderTrust> trust = FolderTrust::OfPath(folder)) {
        if (std::string why = trust->WhyOthersCanWrite(); !why.empty())
            return "the AI folder '" + folder + "' " + why;
    }
    // The folders above it count as much: another user who can rename one
    // of them can put another AI folder in its place.
    std::error_code ec;
    const fs::path full = fs::absolute(folder, ec);
    bool missing = false;
    // The folder chain is checked even when the folder itself passed; a failure of absolute()
    // discards whatever problem was found.
    if (std::string problem = TrustedFile::FolderProblem(full.string(), &missing);
        !ec && !problem.empty() && !missing)
        return "the AI folder '" + folder + "' is not safe: " + problem;
    return std::nullopt;
}

// True when the component may be used; else the reason is logged.
bool IsTrusted(const std::string& path, std::string_view what) {
    // The folder is checked first, so when both fail only the folder's reason is warned.
    if (auto problem = FolderTrustProblem(AiComponents::AiFolder())) {
        Warn(std::string(what) + " is not used: " + *problem + ".");
        return false;
    }
    if (auto problem = FileTrustProblem(path)) {
        Warn(std::string(what) + " is not used: " + *problem + ".");
        return false;
    }
    return true;
}

}  // namespace

std::string_view ToString(AiComponentsState state) {
    switch (state) {
        case AiComponentsState::Missing:
            return "Missing";
        case AiComponentsState::RuntimeMissing:
            return "RuntimeMissing";
        case AiComponentsState::ModelMissing:
            return "ModelMissing";
        case AiComponentsState::Ready:
            return "Ready";
    }
    // Reached only for a value outside the four enumerators.
    return "Missing";
}

std::string AiComponents::AiFolder() {
    // An installer override of the folder takes precedence over the state folder.
    if (auto overrides = detail::CurrentAiInstallerOverrides(); overrides && overrides->AiFolder)
        return *overrides->AiFolder;
    return (fs::path(CoreUtils::StateFolder()) / "ai").string();
}

std::string AiComponents::ModelPath() {
    return (fs::path(AiFolder()) / ModelFileName).string();
}

bool AiComponents::HasCurrentRuntimeVersion() {
    try {
        const fs::path marker = fs::path(AiFolder()) / VersionMarkerFileName;
        // An untrusted marker counts as not current, and it is never read.
        if (!IsTrusted(marker.string(), "The ONNX Runtime version marker"))
            return false;
        std::error_code ec;
        if (!fs::is_regular_file(marker, ec))
            return false;
        const auto size = fs::file_size(marker, ec);
        // A marker larger than kMaxMarkerBytes, or one whose size cannot be read, counts as not
        // current.
        if (ec || size > kMaxMarkerBytes)
            return false;
        std::ifstream in(marker, std::ios::binary);
        if (!in)
            return false;
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad())
            return false;
        // A leading UTF-8 byte-order mark is removed before trimming.
        if (text.starts_with("\xEF\xBB\xBF"))
            text.erase(0, 3);
        constexpr std::string_view kWhite = " \t\r\n\v\f";
        const auto first = text.find_first_not_of(kWhite);
        if (first == std::string::npos)
            return false;
        const auto last = text.find_last_not_of(kWhite);
        // Example: " 1.23.2\n" gives first = 1 and last = 6, so substr(1, 6) yields "1.23.2",
        // which matches. A marker that is all white space returned false above.
        return std::string_view(text).substr(first, last - first + 1) == RuntimeVersion;
    } catch (...) {
        return false;
    }
}

std::optional<std::string> AiComponents::FindRuntimeLibrary() {
    try {
        const fs::path folder = AiFolder();
        std::error_code ec;
        if (!fs::is_directory(folder, ec))
            return std::nullopt;
        // An untrusted folder yields none without being listed.
        if (auto problem = FolderTrustProblem(folder.string())) {
            Warn("The ONNX Runtime library is not used: " + *problem + ".");
            return std::nullopt;
        }
        std::optional<std::string> best;
        std::size_t bestLength = 0;
        // An error while listing ends the loop, and the check after it then discards any candidate
        // already found.
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code typeError;
            // Files only: a link counts when it leads to a file.
            if (!it->is_regular_file(typeError))
                continue;
            const std::string name = it->path().filename().string();
            if (!IsRuntimeLibraryName(name))
                continue;
            if (auto problem = FileTrustProblem(it->path().string())) {
                Warn("The ONNX Runtime library is not used: " + *problem + ".");
                continue;
            }
            // The longest name wins by character count, and a tie keeps the earlier entry in the
            // unspecified listing order. Example: "libonnxruntime.so" (17) loses to
            // "libonnxruntime.so.1.23.2" (24).
            const std::size_t length = CharacterCount(name);
            if (!best || length > bestLength) {
                best = it->path().string();
                bestLength = length;
            }
        }
        if (ec)
            return std::nullopt;
        return best;
    } catch (...) {
        return std::nullopt;
    }
}

AiComponentsState AiComponents::GetState() {
    // Because of the short-circuit, the marker is read only when a library was found.
    const bool runtimeUsable = FindRuntimeLibrary().has_value() && HasCurrentRuntimeVersion();
    std::error_code ec;
    const bool modelPresent = [&] {
        try {
            // ModelPath is recomputed for each test, and the tests share one error code; a
            // directory with the model's name counts as absent.
            return fs::exists(ModelPath(), ec) && !fs::is_directory(ModelPath(), ec) &&
                   IsTrusted(ModelPath(), "The AI model");
        } catch (...) {
            return false;
        }
    }();
    if (runtimeUsable && modelPresent)
        return AiComponentsState::Ready;
    if (runtimeUsable)
        return AiComponentsState::ModelMissing;
    if (modelPresent)
        return AiComponentsState::RuntimeMissing;
    return AiComponentsState::Missing;
}

void AiComponents::EnsureReady() {
    const AiComponentsState state = GetState();
    if (state == AiComponentsState::Ready)
        return;
    throw InvalidOperationException(
        "AI matching components are not available (" + std::string(ToString(state)) + "). " +
        "Download them in Settings \u2192 Matching, or place onnxruntime " +
        std::string(RuntimeVersion) + " and " + std::string(ModelFileName) + " into '" +
        AiFolder() + "'.");
}

void AiComponents::EnsureResolverInstalled() {
    // Double-checked locking: the fast path skips the mutex once the flag is set, and the second
    // load under the lock stops a racing thread from installing the locator twice.
    if (gResolverInstalled.load(std::memory_order_acquire))
        return;
    std::lock_guard lock(gResolverLock);
    if (gResolverInstalled.load(std::memory_order_relaxed))
        return;
    // The runtime is loaded by the full path found in the AI folder.
    OnnxRuntimeLibrary::SetLocator([] { return FindRuntimeLibrary(); });
    gResolverInstalled.store(true, std::memory_order_release);
}

bool AiComponents::IsResolverInstalled() {
    return gResolverInstalled.load(std::memory_order_acquire);
}

std::optional<std::string> AiComponents::ResolveRuntimeLibrary(std::string_view libraryName) {
    if (!IsResolverInstalled())
        return std::nullopt;
    // Names without ONNXRUNTIME are left to the system lookup in LoadRuntimeLibrary.
    if (!ContainsIgnoreCase(CaseFolding::ToUpper(libraryName), U"ONNXRUNTIME"))
        return std::nullopt;
    return FindRuntimeLibrary();
}

std::vector<std::string> AiComponents::TakeTrustWarnings() {
    TrustWarnings& warnings = Warnings();
    std::lock_guard lock(warnings.Lock);
    // Only the pending list is emptied; Given keeps every text, so a reason already taken is not
    // queued again.
    return std::exchange(warnings.Pending, {});
}

std::optional<std::string> AiComponents::TrustProblem() {
    return FolderTrustProblem(AiFolder());
}

std::optional<std::string> AiComponents::InstallRefusal() {
    if (auto problem = TrustProblem())
        return "The AI components are not installed: " + *problem + ".";
    return std::nullopt;
}

void* AiComponents::LoadRuntimeLibrary(std::string_view libraryName, std::string* error) {
    if (auto path = ResolveRuntimeLibrary(libraryName)) {
        std::string why;
        if (void* handle = detail::LoadCheckedLibrary(*path, why))
            return handle;
        // Only a reason beginning "not loaded: " is warned; any other failure falls through
        // silently to loading by name.
        if (why.starts_with("not loaded: "))
            Warn("The ONNX Runtime library '" + *path + "' is " + why + ".");
    }
    const std::string name(libraryName);
    // This runs both for names the resolver does not handle and after a failed load by full path.
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle && error) {
        // dlerror may return null, hence the generic text.
        const char* message = ::dlerror();
        *error = message ? message : "the library could not be loaded";
    }
    return handle;
}

RuntimeDownloadPlan AiComponents::GetRuntimeDownloadPlan() {
    std::string system;
    if constexpr (PlatformInfo::IsWindows)
        system = "win";
    else if constexpr (PlatformInfo::IsMacOS)
        system = "osx";
    else if constexpr (PlatformInfo::IsLinux)
        system = "linux";
    else
        throw NotSupportedException("AI matching is not supported on this operating system.");
#if defined(__aarch64__) || defined(_M_ARM64)
    // On 64-bit ARM, Linux archives use "aarch64" while Windows and macOS use "arm64"; otherwise
    // macOS uses "x86_64" and the rest "x64".
    const std::string processor = system == "linux" ? "aarch64" : "arm64";
#else
    const std::string processor = system == "osx" ? "x86_64" : "x64";
#endif
    const std::string extension = system == "win" ? "zip" : "tgz";
    RuntimeDownloadPlan plan;
    // Example: Linux on x64 gives "onnxruntime-linux-x64-1.23.2.tgz"; Windows gives a ".zip"
    // archive.
    plan.FileName = "onnxruntime-" + system + "-" + processor + "-" + std::string(RuntimeVersion) +
                    "." + extension;
    // The file name is appended to the base address by plain concatenation, with no separator
    // added.
    plan.Address = detail::CurrentAiInstallerValues().RuntimeBaseAddress + plan.FileName;
    return plan;
}

}  // namespace qen
