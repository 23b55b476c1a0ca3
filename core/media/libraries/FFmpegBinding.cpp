/*
 * Loads the FFmpeg shared libraries at run time, fills the FFmpegApi table from them and serves
 * that table to the whole process. LoadFFmpegLibraries opens the seven libraries in dependency
 * order, resolves every listed symbol into the table, then rejects any library whose reported
 * version does not fit the headers. State() runs that load once, after FFmpegHelper has located
 * the folder, and records either the table or a failure kind and message. TryGet, Get and
 * FailureReason all read that one record, so the first outcome holds for the rest of the process.
 */
#include <dlfcn.h>

#include <mutex>

#include "core/media/libraries/FFmpegApi.h"
#include "core/media/libraries/FFmpegHelper.h"
#include "core/media/libraries/FfmpegLogCapture.h"
#include "core/media/tools/FFExceptions.h"
#include "core/media/tools/FFToolsUtils.h"

namespace qen {

namespace detail {

// The dlopen handles, indexed by FFLib. They are deliberately never closed:
// FFmpeg keeps process-wide state (the log callback, codec tables, threads of
// its own) that would point into unloaded code, so a loaded library stays for
// the life of the process, also after a failed load of another one.
struct FFmpegLibraryHandles {
    // Indexed by static_cast<std::size_t>(FFLib), so the seven slots match the enum's seven values
    // whatever order they are loaded in.
    std::array<void*, 7> Handles{};
};

namespace {

// One load entry: the enum slot, the base name used in the file name, the headers' major for that
// file name and the packed header version for the version check.
struct LibrarySpec {
    FFLib Lib;
    std::string_view Name;
    unsigned HeaderMajor;
    unsigned HeaderVersion;
};

// Dependency order: each library is loaded after the ones it needs, so that
// loading from a folder outside the loader's search path finds its
// dependencies already loaded (matched by soname).
constexpr LibrarySpec kLoadOrder[] = {
    {FFLib::avutil, "avutil", LIBAVUTIL_VERSION_MAJOR, LIBAVUTIL_VERSION_INT},
    {FFLib::swresample, "swresample", LIBSWRESAMPLE_VERSION_MAJOR, LIBSWRESAMPLE_VERSION_INT},
    {FFLib::swscale, "swscale", LIBSWSCALE_VERSION_MAJOR, LIBSWSCALE_VERSION_INT},
    {FFLib::avcodec, "avcodec", LIBAVCODEC_VERSION_MAJOR, LIBAVCODEC_VERSION_INT},
    {FFLib::avformat, "avformat", LIBAVFORMAT_VERSION_MAJOR, LIBAVFORMAT_VERSION_INT},
    {FFLib::avfilter, "avfilter", LIBAVFILTER_VERSION_MAJOR, LIBAVFILTER_VERSION_INT},
    {FFLib::avdevice, "avdevice", LIBAVDEVICE_VERSION_MAJOR, LIBAVDEVICE_VERSION_INT},
};

// Example: ("avcodec", 61) gives "libavcodec.so.61", so the file opened always carries the
// headers' major.
std::string FileNameOf(std::string_view name, unsigned major) {
    return "lib" + std::string(name) + ".so." + std::to_string(major);
}

template <typename Fn>
void Resolve(Fn& slot, void* handle, const char* symbol, const std::string& file) {
    ::dlerror();
    // The dlerror() call just before clears any earlier error, so the text read on failure belongs
    // to this lookup.
    void* address = ::dlsym(handle, symbol);
    if (address == nullptr) {
        const char* why = ::dlerror();
        throw FFmpegLoadException("Unable to load shared library '" + file + "': symbol " + symbol +
                                  " not found" + (why ? std::string(" (") + why + ")" : ""));
    }
    // The void* from dlsym is cast to the slot's own type, decltype(&::name), so later calls
    // through the table are type-checked.
    slot = reinterpret_cast<Fn>(address);
}

}  // namespace

// Throws at the first library that does not open, the first symbol that does not resolve, or the
// first version that does not fit; handles opened before the throw stay open.
LoadedFFmpeg LoadFFmpegLibraries(const std::string& folder) {
    LoadedFFmpeg loaded;
    loaded.Handles = std::make_shared<FFmpegLibraryHandles>();
    std::array<std::string, 7> files;
    for (const auto& spec : kLoadOrder) {
        const std::string fileName = FileNameOf(spec.Name, spec.HeaderMajor);
        // An empty folder passes the bare file name, so dlopen uses the loader's own search path.
        const std::string path = folder.empty() ? fileName : JoinPath(folder, fileName);
        ::dlerror();
        // RTLD_NOW binds all of the library's symbols now, so an incomplete library fails here and
        // not at a later call; RTLD_LOCAL keeps its symbols out of the global scope.
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* why = ::dlerror();
            throw FFmpegLoadException("Unable to load shared library '" + path +
                                      "': " + (why ? why : "unknown error"));
        }
        loaded.Handles->Handles[static_cast<std::size_t>(spec.Lib)] = handle;
        // Paths are stored by slot so that messages from Resolve and VersionMismatch name the file
        // actually opened.
        files[static_cast<std::size_t>(spec.Lib)] = path;
    }

    auto& api = loaded.Api;
    auto& handles = loaded.Handles->Handles;
#define QEN_FF_RESOLVE(lib, name)                                           \
    Resolve(api.name, handles[static_cast<std::size_t>(FFLib::lib)], #name, \
            files[static_cast<std::size_t>(FFLib::lib)]);
    // Expands to one Resolve call per X(lib, name) entry, looking each symbol up only in its own
    // library's handle.
    QEN_FFMPEG_FUNCTIONS(QEN_FF_RESOLVE)
#undef QEN_FF_RESOLVE

    // Same file name, other build: the version must fit the headers.
    const unsigned versions[7] = {api.avutil_version(),   api.swresample_version(),
                                  api.swscale_version(),  api.avcodec_version(),
                                  api.avformat_version(), api.avfilter_version(),
                                  api.avdevice_version()};
    // Checked in load order, so the error names the first library that does not fit.
    for (const auto& spec : kLoadOrder) {
        if (auto why =
                VersionMismatch(files[static_cast<std::size_t>(spec.Lib)],
                                versions[static_cast<std::size_t>(spec.Lib)], spec.HeaderVersion)) {
            throw FFmpegLoadException(*why);
        }
    }
    return loaded;
}

std::optional<std::string> VersionMismatch(const std::string& file, unsigned reported,
                                           unsigned header) {
    // Example: 0x3D0364 gives major 61 and minor 3; the low byte (micro) plays no part.
    const unsigned major = reported >> 16, minor = (reported >> 8) & 0xFF;
    const unsigned headerMajor = header >> 16, headerMinor = (header >> 8) & 0xFF;
    if (major != headerMajor) {
        return "Version mismatch: " + file + " reports major version " + std::to_string(major) +
               ", this program is built for " + std::to_string(headerMajor);
    }
    // A later minor passes: library 61.5 against headers 61.3 gives none, while 61.2 gives this
    // message.
    if (minor < headerMinor) {
        return "Version mismatch: " + file + " reports version " + std::to_string(major) + "." +
               std::to_string(minor) + ", this program is built for " +
               std::to_string(headerMajor) + "." + std::to_string(headerMinor) +
               " or a later minor version";
    }
    return std::nullopt;
}

}  // namespace detail

namespace {

struct BindingState {
    std::optional<detail::LoadedFFmpeg> Loaded;  // set when usable
    std::string Failure;                         // kind + message when not
    const char* FailureKind = "";
};

// Built once, on first use, by one thread (a function-local static); read-only
// afterwards. Never destroyed: FFmpeg's threads may outlive main's return.
const BindingState& State() {
    // The lambda runs once under the static's initialization guard; other first callers wait for
    // its result.
    static const BindingState* state = [] {
        auto* s = new BindingState;
        try {
            // The search also stores the folder that LibraryFolder() returns next; an empty folder
            // means the system loader found the libraries.
            if (!FFmpegHelper::DoFFmpegLibraryFilesExist()) {
                s->FailureKind = FFNotFoundException::Kind();
                s->Failure =
                    "Cannot find FFmpeg libraries. " + FFmpegHelper::DescribeExpectedLibraries();
            } else {
                s->Loaded = detail::LoadFFmpegLibraries(FFmpegHelper::LibraryFolder());
                // Log capture is installed only after the table has fully loaded and passed the
                // version check.
                FfmpegLogCapture::InstallWith(s->Loaded->Api);
            }
        } catch (const FFmpegLoadException& e) {
            // Resetting keeps the rule that Loaded is set only when usable, also when InstallWith
            // throws after the table was stored.
            s->Loaded.reset();
            s->FailureKind = FFmpegLoadException::Kind();
            s->Failure = e.what();
        } catch (const std::exception& e) {
            s->Loaded.reset();
            s->FailureKind = "Exception";
            s->Failure = e.what();
        }
        return s;
    }();
    return *state;
}

}  // namespace

const FFmpegApi* FFmpegBinding::TryGet() noexcept {
    const auto& state = State();
    return state.Loaded ? &state.Loaded->Api : nullptr;
}

const FFmpegApi& FFmpegBinding::Get() {
    const auto& state = State();
    if (state.Loaded)
        return state.Loaded->Api;
    // The stored kind picks the exception type, so callers of Get can tell missing libraries from
    // libraries that failed to load.
    if (std::string_view(state.FailureKind) == FFNotFoundException::Kind())
        throw FFNotFoundException(state.Failure);
    throw FFmpegLoadException(state.Failure);
}

std::string FFmpegBinding::FailureReason() {
    const auto& state = State();
    if (state.Loaded)
        return "";
    // Example: "<kind of FFmpegLoadException>: Version mismatch: ...", built from the same two
    // fields Get throws with.
    return std::string(state.FailureKind) + ": " + state.Failure;
}

}  // namespace qen
