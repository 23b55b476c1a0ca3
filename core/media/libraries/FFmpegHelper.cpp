/*
 * Finds the FFmpeg shared libraries on disk, tells whether the in-process binding can be used, and
 * turns FFmpeg error codes into text or exceptions. CurrentLibrarySearchPlaces gathers candidates
 * from the ffmpeg tool's path, the program folder and environment variables. FindLibraryFolder
 * tries them in a fixed order and returns the first folder holding all seven files, or an empty
 * string when the system loader opened them by name. FindFFmpegLibraryFiles stores that folder
 * under a mutex for LibraryFolder(), DoFFmpegLibraryFilesExist caches a success in an atomic flag,
 * and CanLoadNativeLibraries joins the search with the binding's load once per process.
 */
#include "core/media/libraries/FFmpegHelper.h"
#include "core/platform/FileSystem.h"

#include <dirent.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "core/common/PlatformInfo.h"
#include "core/media/libraries/FFmpegApi.h"
#include "core/media/tools/FFExceptions.h"
#include "core/media/tools/FFToolsUtils.h"
#include "core/media/tools/MediaLog.h"

namespace qen {

namespace {

// Guards LibraryFolderValue(), which the search writes and LibraryFolder() copies out.
std::mutex& FolderMutex() {
    static std::mutex m;
    return m;
}

// Guarded by FolderMutex(): set by a successful search, then kept.
std::string& LibraryFolderValue() {
    static std::string folder;
    return folder;
}

// Set only after a successful search; while false, each DoFFmpegLibraryFilesExist call searches
// again.
std::atomic<bool> g_filesFound{false};

// Handles of libraries loaded by file name during the search; kept open so
// the binding's own load finds them already in the process.
std::mutex& SystemHandlesMutex() {
    static std::mutex m;
    return m;
}

// Examples for major 61: Linux "libavcodec.so.61", macOS "libavcodec.61.dylib", otherwise
// "avcodec-61.dll".
std::string FileName(const FFmpegLibraryName& lib) {
    if constexpr (PlatformInfo::IsMacOS)
        return "lib" + std::string(lib.Name) + "." + std::to_string(lib.Major) + ".dylib";
    else if constexpr (PlatformInfo::IsLinux)
        return "lib" + std::string(lib.Name) + ".so." + std::to_string(lib.Major);
    else
        return std::string(lib.Name) + "-" + std::to_string(lib.Major) + ".dll";
}

// Example: {"a", "b"} with ", " gives "a, b"; an empty list gives "".
std::string Join(const std::vector<std::string>& items, std::string_view separator) {
    std::string r;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            r += separator;
        r += items[i];
    }
    return r;
}

// Sub-folders of `folder`, sorted by name, hidden ones passed over; an
// unreadable folder has none.
std::vector<std::string> SubFolders(const std::string& folder) {
    std::vector<std::string> result;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return result;
    while (dirent* e = ::readdir(dir)) {
        // A leading '.' skips hidden entries as well as "." and "..".
        if (e->d_name[0] == '.')
            continue;
        std::string path = detail::JoinPath(folder, e->d_name);
        if (detail::IsExistingFolder(path))
            result.push_back(std::move(path));
    }
    ::closedir(dir);
    // Sorting makes the search order independent of the order readdir returns.
    std::sort(result.begin(), result.end());
    return result;
}

// Opens each of the seven files by bare name through the loader's own search path, stopping at the
// first that fails; true only when all seven opened.
bool TryLoadAllByFileName() {
    std::vector<void*> handles;
    bool all = true;
    for (const auto& name : FFmpegHelper::GenerateLibraryFileNames()) {
        void* h = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (h == nullptr) {
            all = false;
            break;
        }
        handles.push_back(h);
    }
    // Libraries that did load stay loaded (never unloaded, see the binding).
    if (!all)
        return false;
    std::lock_guard lock(SystemHandlesMutex());
    // Function-local static, so handles from every successful call accumulate and stay open for
    // the life of the process.
    static std::vector<void*> kept;  // guarded by SystemHandlesMutex(); never closed
    kept.insert(kept.end(), handles.begin(), handles.end());
    return true;
}

}  // namespace

// Alphabetical, not the binding's dependency order; index 0 (avcodec) serves as the marker file in
// FindLibraryFolder.
const std::array<FFmpegLibraryName, 7>& FFmpegHelper::Libraries() {
    static constexpr std::array<FFmpegLibraryName, 7> kLibraries = {{
        {"avcodec", LIBAVCODEC_VERSION_MAJOR},
        {"avdevice", LIBAVDEVICE_VERSION_MAJOR},
        {"avfilter", LIBAVFILTER_VERSION_MAJOR},
        {"avformat", LIBAVFORMAT_VERSION_MAJOR},
        {"avutil", LIBAVUTIL_VERSION_MAJOR},
        {"swresample", LIBSWRESAMPLE_VERSION_MAJOR},
        {"swscale", LIBSWSCALE_VERSION_MAJOR},
    }};
    return kLibraries;
}

std::vector<std::string> FFmpegHelper::GenerateLibraryFileNames() {
    std::vector<std::string> names;
    for (const auto& lib : Libraries())
        names.push_back(FileName(lib));
    return names;
}

std::string FFmpegHelper::LibraryFolder() {
    std::lock_guard lock(FolderMutex());
    return LibraryFolderValue();
}

// True only when the folder exists and holds all seven files under their exact platform names.
bool FFmpegHelper::CheckForFfmpegLibraryFilesInFolder(const std::string& folder) {
    if (!detail::IsExistingFolder(folder))
        return false;
    for (const auto& name : GenerateLibraryFileNames())
        if (!detail::IsExistingFile(detail::JoinPath(folder, name)))
            return false;
    return true;
}

namespace detail {

LibrarySearchPlaces CurrentLibrarySearchPlaces() {
    LibrarySearchPlaces places;
    places.FFmpegExecutable = FFToolsUtils::GetPath(FFToolsUtils::FFTool::FFmpeg);
    // The program folder is recorded only when trusted; otherwise the field keeps its default.
    if (FileSystem::IsTrustedFolder(ProgramFolder()))
        places.ProgramFolder = ProgramFolder();
    if constexpr (PlatformInfo::IsLinux)
        places.SystemRoots = {"/usr"};
    const char* variable = PlatformInfo::IsMacOS ? "DYLD_LIBRARY_PATH" : "LD_LIBRARY_PATH";
    const char* loaderPath = std::getenv(variable);
    // An unset variable counts as safe, so the system loader is tried.
    places.TrySystemLoader = IsLoaderSearchPathSafe(
        loaderPath ? std::optional<std::string_view>(loaderPath) : std::nullopt);
    // Without the loader variable, PATH entries become the last folders searched.
    if (const char* value = std::getenv(variable))
        places.LibraryPathVariable = value;
    else if (const char* path = std::getenv("PATH"))
        places.LibraryPathVariable = path;
    return places;
}

// Safe only when every entry is absolute: "/opt/ff/lib:/usr/lib" passes, while "lib:/usr/lib",
// "/a::/b" or a trailing ":" fails on the relative or empty entry; an unset or empty value passes.
bool IsLoaderSearchPathSafe(std::optional<std::string_view> libraryPathVariable) {
    if (!libraryPathVariable || libraryPathVariable->empty())
        return true;
    std::string_view rest = *libraryPathVariable;
    while (true) {
        // Both ':' and ';' separate entries, so either style of list is split.
        const std::size_t end = rest.find_first_of(":;");
        const std::string_view entry = rest.substr(0, end);
        if (entry.empty() || entry.front() != '/')
            return false;
        if (end == std::string_view::npos)
            return true;
        rest.remove_prefix(end + 1);
    }
}

// Order: the ffmpeg tool's folder and its sibling lib folder (or the program's bin folder when no
// tool is known), the trusted program folder, fixed macOS prefixes; then the system loader; then
// lib* folders under the system roots; then the path variable's entries. The first match wins.
std::optional<std::string> FindLibraryFolder(const LibrarySearchPlaces& places) {
    auto accept = [](const std::string& folder) {
        return FFmpegHelper::CheckForFfmpegLibraryFilesInFolder(folder);
    };
    // Libraries are loaded from the program folder only when no other user can have put them there.
    const bool programTrusted = FileSystem::IsTrustedFolder(places.ProgramFolder);
    std::vector<std::string> first;
    if (places.FFmpegExecutable) {
        const std::string toolFolder = ParentFolder(*places.FFmpegExecutable);
        first.push_back(toolFolder);
        if constexpr (!PlatformInfo::IsWindows)
            first.push_back(JoinPath(ParentFolder(toolFolder), "lib"));
    } else if (programTrusted) {
        first.push_back(JoinPath(places.ProgramFolder, "bin"));
    }
    if (programTrusted) {
        first.push_back(places.ProgramFolder);
        if constexpr (PlatformInfo::IsLinux)
            first.push_back(JoinPath(places.ProgramFolder, "lib"));
    }
    if constexpr (PlatformInfo::IsMacOS) {
        first.push_back("/opt/homebrew/lib");
        first.push_back("/usr/local/lib");
    }
    // Each folder of this first round must also pass the trust check before its files count.
    for (const auto& folder : first)
        if (FileSystem::IsTrustedFolder(folder) && accept(folder))
            return folder;

    // The empty string means found through the loader, so the binding later passes bare file names
    // to dlopen.
    if (places.TrySystemLoader && TryLoadAllByFileName())
        return std::string();

    // Distribution folders: /usr/lib*, down to two levels below.
    const std::string marker = FileName(FFmpegHelper::Libraries()[0]);
    for (const auto& root : places.SystemRoots) {
        for (const auto& top : SubFolders(root)) {
            // Example: "/usr/lib64" yields "lib64" and is searched, "/usr/share" yields "share"
            // and is skipped.
            const std::string name = top.substr(top.find_last_of('/') + 1);
            if (!name.starts_with("lib"))
                continue;
            std::vector<std::string> folders{top};
            for (const auto& sub : SubFolders(top)) {
                folders.push_back(sub);
                for (const auto& subsub : SubFolders(sub))
                    folders.push_back(subsub);
            }
            for (const auto& folder : folders)
                if (IsExistingFile(JoinPath(folder, marker)) && accept(folder))
                    return folder;
        }
    }

    // Last resort: each entry of the loader variable, or of PATH, must hold all seven files.
    if (places.LibraryPathVariable) {
        for (const auto& entry : SplitAbsoluteSearchPath(*places.LibraryPathVariable))
            if (accept(entry))
                return entry;
    }
    return std::nullopt;
}

// Example result: "Expected: libavcodec.so.61, .... Found on system: libavcodec.so.60, ...", plus
// the mismatch sentence when any expected name is missing from the found ones.
std::string DescribeExpectedLibraries(const std::vector<std::string>& systemFolders) {
    const auto expected = FFmpegHelper::GenerateLibraryFileNames();
    std::string text = "Expected: " + Join(expected, ", ");
    std::vector<std::string> found;
    for (const auto& lib : FFmpegHelper::Libraries()) {
        const std::string prefix = "lib" + std::string(lib.Name) + ".so.";
        for (const auto& folder : systemFolders) {
            DIR* dir = ::opendir(folder.c_str());
            if (dir == nullptr)
                continue;
            std::vector<std::string> names;
            while (dirent* e = ::readdir(dir)) {
                std::string_view n = e->d_name;
                // The length test drops a name equal to the prefix itself, such as
                // "libavcodec.so.".
                if (n.starts_with(prefix) && n.size() > prefix.size())
                    names.emplace_back(n);
            }
            ::closedir(dir);
            std::sort(names.begin(), names.end());
            // A name seen in an earlier folder is not added again, so each file appears once.
            for (auto& n : names)
                if (std::find(found.begin(), found.end(), n) == found.end())
                    found.push_back(std::move(n));
        }
    }
    if (!found.empty()) {
        text += ". Found on system: " + Join(found, ", ");
        const bool allPresent =
            std::all_of(expected.begin(), expected.end(), [&](const std::string& e) {
                return std::find(found.begin(), found.end(), e) != found.end();
            });
        if (!allPresent)
            text +=
                ". The installed FFmpeg major version does not match the major versions this "
                "program's FFmpeg binding expects";
    }
    return text;
}

}  // namespace detail

// The folder is stored only on success; an exception during the search is logged and reported as
// not found.
bool FFmpegHelper::FindFFmpegLibraryFiles() {
    try {
        auto folder = detail::FindLibraryFolder(detail::CurrentLibrarySearchPlaces());
        if (!folder)
            return false;
        {
            std::lock_guard lock(FolderMutex());
            LibraryFolderValue() = *folder;
        }
        return true;
    } catch (const std::exception& e) {
        detail::MediaLogWarn(std::string("Failed to look for ffmpeg libraries: ") + e.what());
        return false;
    }
}

// Only success is cached; a failed search is repeated on the next call.
bool FFmpegHelper::DoFFmpegLibraryFilesExist() {
    if (g_filesFound.load(std::memory_order_acquire))
        return true;
    if (!FindFFmpegLibraryFiles())
        return false;
    g_filesFound.store(true, std::memory_order_release);
    return true;
}

bool FFmpegHelper::CanLoadNativeLibraries() {
    // Computed once per process, so the warning below is logged at most once.
    static const bool answer = [] {
        if (!DoFFmpegLibraryFilesExist())
            return false;
        // TryGet triggers the binding's one-time load, which reuses the cached search result and
        // its folder.
        if (FFmpegBinding::TryGet() != nullptr)
            return true;
        detail::MediaLogWarn(
            "FFmpeg shared libraries are present but could not be loaded; falling back to process "
            "mode. Reason: " +
            FFmpegBinding::FailureReason() + ". " + DescribeExpectedLibraries());
        return false;
    }();
    return answer;
}

std::string FFmpegHelper::DescribeExpectedLibraries() {
    std::vector<std::string> folders;
    // Only Linux has folders to list; elsewhere the text holds just the expected names.
    if constexpr (PlatformInfo::IsLinux) {
        for (const char* f :
             {"/usr/lib", "/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib64"})
            if (detail::IsExistingFolder(f))
                folders.emplace_back(f);
    }
    return detail::DescribeExpectedLibraries(folders);
}

// Non-negative results pass through unchanged, so callers can keep counts returned by FFmpeg.
std::int32_t FFmpegHelper::ThrowExceptionIfError(std::int32_t result) {
    if (result >= 0)
        return result;
    // Demuxers and decoders return -1 for failures they do not name; it is
    // also AVERROR(EPERM), whose text would send the user to the file's
    // permissions for a file that merely cannot be read this way.
    if (result == -1)
        throw FFInvalidExitCodeException(std::string(kGenericFailureText));
    // An empty text from Av_strerror falls back to "Unknown error".
    std::string text = Av_strerror(result);
    throw FFInvalidExitCodeException(text.empty() ? "Unknown error" : text);
}

std::string FFmpegHelper::Av_strerror(int code) {
    char buffer[1024] = {};
    // With the libraries loaded, FFmpeg's own text is used; otherwise only codes -1 to -4095 get
    // the system's errno text, and others stay empty.
    if (const FFmpegApi* ff = FFmpegBinding::TryGet()) {
        ff->av_strerror(code, buffer, sizeof buffer);
    } else if (code < 0 && code > -4096) {
        // AVERROR(errno) without the libraries: the system's text.
        ::strerror_r(-code, buffer, sizeof buffer);
    }
    // Forces termination, whichever call filled the buffer.
    buffer[sizeof buffer - 1] = '\0';
    return buffer;
}

}  // namespace qen
