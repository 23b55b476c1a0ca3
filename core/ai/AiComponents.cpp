#include "core/ai/AiComponents.h"
#include "core/ai/OnnxRuntimeLibrary.h"

#include <dlfcn.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "core/ai/AiInstallerConfig.h"
#include "core/catalogue/CoreUtils.h"
#include "core/common/CaseFolding.h"
#include "core/common/Errors.h"
#include "core/common/PlatformInfo.h"

namespace qen {

namespace fs = std::filesystem;

namespace {

// The marker holds a few bytes; anything far longer is not a marker.
constexpr std::uintmax_t kMaxMarkerBytes = 4096;

bool ContainsIgnoreCase(const std::u32string& upperName, std::u32string_view upperWord) {
    return upperName.find(upperWord) != std::u32string::npos;
}

bool EndsWithIgnoreCase(const std::u32string& upperName, std::u32string_view upperSuffix) {
    return upperName.size() >= upperSuffix.size() &&
           std::u32string_view(upperName).substr(upperName.size() - upperSuffix.size()) == upperSuffix;
}

bool IsRuntimeLibraryName(std::string_view name) {
    const std::u32string upper = CaseFolding::ToUpper(name);
    if (!ContainsIgnoreCase(upper, U"ONNXRUNTIME") || ContainsIgnoreCase(upper, U"PROVIDERS"))
        return false;
    return EndsWithIgnoreCase(upper, U".DLL") || ContainsIgnoreCase(upper, U".SO") ||
           EndsWithIgnoreCase(upper, U".DYLIB");
}

// Characters of a UTF-8 name (bytes that do not continue a sequence).
std::size_t CharacterCount(std::string_view name) {
    std::size_t count = 0;
    for (unsigned char c : name)
        if ((c & 0xC0) != 0x80) ++count;
    return count;
}

std::atomic<bool> gResolverInstalled{false};
std::mutex gResolverLock;  // guards the installation of the resolver

}  // namespace

std::string_view ToString(AiComponentsState state) {
    switch (state) {
        case AiComponentsState::Missing: return "Missing";
        case AiComponentsState::RuntimeMissing: return "RuntimeMissing";
        case AiComponentsState::ModelMissing: return "ModelMissing";
        case AiComponentsState::Ready: return "Ready";
    }
    return "Missing";
}

std::string AiComponents::AiFolder() {
    if (auto overrides = detail::CurrentAiInstallerOverrides(); overrides && overrides->AiFolder)
        return *overrides->AiFolder;
    return (fs::path(CoreUtils::StateFolder()) / "ai").string();
}

std::string AiComponents::ModelPath() { return (fs::path(AiFolder()) / ModelFileName).string(); }

bool AiComponents::HasCurrentRuntimeVersion() {
    try {
        const fs::path marker = fs::path(AiFolder()) / VersionMarkerFileName;
        std::error_code ec;
        if (!fs::is_regular_file(marker, ec)) return false;
        const auto size = fs::file_size(marker, ec);
        if (ec || size > kMaxMarkerBytes) return false;
        std::ifstream in(marker, std::ios::binary);
        if (!in) return false;
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) return false;
        if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
        constexpr std::string_view kWhite = " \t\r\n\v\f";
        const auto first = text.find_first_not_of(kWhite);
        if (first == std::string::npos) return false;
        const auto last = text.find_last_not_of(kWhite);
        return std::string_view(text).substr(first, last - first + 1) == RuntimeVersion;
    } catch (...) {
        return false;
    }
}

std::optional<std::string> AiComponents::FindRuntimeLibrary() {
    try {
        const fs::path folder = AiFolder();
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) return std::nullopt;
        std::optional<std::string> best;
        std::size_t bestLength = 0;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            std::error_code typeError;
            // Files only: a link counts when it leads to a file.
            if (!it->is_regular_file(typeError)) continue;
            const std::string name = it->path().filename().string();
            if (!IsRuntimeLibraryName(name)) continue;
            const std::size_t length = CharacterCount(name);
            if (!best || length > bestLength) {
                best = it->path().string();
                bestLength = length;
            }
        }
        if (ec) return std::nullopt;
        return best;
    } catch (...) {
        return std::nullopt;
    }
}

AiComponentsState AiComponents::GetState() {
    const bool runtimeUsable = FindRuntimeLibrary().has_value() && HasCurrentRuntimeVersion();
    std::error_code ec;
    const bool modelPresent = [&] {
        try {
            return fs::exists(ModelPath(), ec) && !fs::is_directory(ModelPath(), ec);
        } catch (...) {
            return false;
        }
    }();
    if (runtimeUsable && modelPresent) return AiComponentsState::Ready;
    if (runtimeUsable) return AiComponentsState::ModelMissing;
    if (modelPresent) return AiComponentsState::RuntimeMissing;
    return AiComponentsState::Missing;
}

void AiComponents::EnsureReady() {
    const AiComponentsState state = GetState();
    if (state == AiComponentsState::Ready) return;
    throw InvalidOperationException(
        "AI matching components are not available (" + std::string(ToString(state)) + "). " +
        "Download them in Settings \u2192 Matching, or place onnxruntime " + std::string(RuntimeVersion) +
        " and " + std::string(ModelFileName) + " into '" + AiFolder() + "'.");
}

void AiComponents::EnsureResolverInstalled() {
    if (gResolverInstalled.load(std::memory_order_acquire)) return;
    std::lock_guard lock(gResolverLock);
    if (gResolverInstalled.load(std::memory_order_relaxed)) return;
    // The runtime is loaded by the full path found in the AI folder.
    OnnxRuntimeLibrary::SetLocator([] { return FindRuntimeLibrary(); });
    gResolverInstalled.store(true, std::memory_order_release);
}

bool AiComponents::IsResolverInstalled() { return gResolverInstalled.load(std::memory_order_acquire); }

std::optional<std::string> AiComponents::ResolveRuntimeLibrary(std::string_view libraryName) {
    if (!IsResolverInstalled()) return std::nullopt;
    if (!ContainsIgnoreCase(CaseFolding::ToUpper(libraryName), U"ONNXRUNTIME")) return std::nullopt;
    return FindRuntimeLibrary();
}

void* AiComponents::LoadRuntimeLibrary(std::string_view libraryName, std::string* error) {
    if (auto path = ResolveRuntimeLibrary(libraryName)) {
        if (void* handle = ::dlopen(path->c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
    }
    const std::string name(libraryName);
    void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle && error) {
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
    const std::string processor = system == "linux" ? "aarch64" : "arm64";
#else
    const std::string processor = system == "osx" ? "x86_64" : "x64";
#endif
    const std::string extension = system == "win" ? "zip" : "tgz";
    RuntimeDownloadPlan plan;
    plan.FileName = "onnxruntime-" + system + "-" + processor + "-" + std::string(RuntimeVersion) + "." + extension;
    plan.Address = detail::CurrentAiInstallerValues().RuntimeBaseAddress + plan.FileName;
    return plan;
}

}  // namespace qen
