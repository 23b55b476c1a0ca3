#pragma once
// The two components of the AI features that the program does not carry:
// the ONNX Runtime shared library (one accepted version) and the image model
// "dinov2-small-int8.onnx". Both live in the AI folder, "ai" below the state
// folder. This is the one place that knows where they are, whether they are
// usable, how the runtime library is found and loaded, and which runtime
// archive fits this system; the downloads (AiComponentsDownload.cpp) install
// what is missing.
//
// Nothing here caches what it found: every query looks at the folder again,
// so a state asked right after a download reflects the new files. Queries
// answer "missing" rather than failing.

#include <cstdint>
#include <functional>
#include <future>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/ai/AiDownloadProgress.h"

namespace qen {

class HttpClient;

enum class AiComponentsState : std::int32_t {
    Missing = 0,         // neither component usable
    RuntimeMissing = 1,  // the model is there, the runtime is not usable
    ModelMissing = 2,    // the runtime is usable, the model is not there
    Ready = 3,           // both usable
};

// "Missing", "RuntimeMissing", "ModelMissing", "Ready".
std::string_view ToString(AiComponentsState state);

// The runtime archive for this system: its address and its file name.
struct RuntimeDownloadPlan {
    std::string Address;
    std::string FileName;
    friend bool operator==(const RuntimeDownloadPlan&, const RuntimeDownloadPlan&) = default;
};

class AiComponents {
public:
    static constexpr std::string_view ModelFileName = "dinov2-small-int8.onnx";
    static constexpr std::string_view RuntimeVersion = "1.23.2";
    static constexpr std::string_view VersionMarkerFileName = "runtime.version";

    // Receives each progress report; may be called from any thread.
    using ProgressReceiver = std::function<void(const AiDownloadProgress&)>;
    // One download job: runs to completion or throws, honouring the token.
    using DownloadJob = std::function<std::future<void>(std::stop_token)>;

    // The state folder joined with "ai" (full path), read at each use.
    static std::string AiFolder();
    // The AI folder joined with ModelFileName.
    static std::string ModelPath();

    static AiComponentsState GetState();
    // Returns when the state is Ready; otherwise throws
    // InvalidOperationException "AI matching components are not available
    // (<state>). Download them in ... into '<AI folder>'.". Never downloads.
    static void EnsureReady();

    // Components are used only when no other user can have put them there
    // or changed them (FolderTrust): the AI folder, each runtime library
    // (and the file a link of it leads to, with that file's folder), the
    // version marker and the model must belong to the user or to root and
    // be writable by no other user. A component that fails this counts as
    // missing, and the reason is logged as a warning (once per process).

    // The warnings of that kind given since the last call, for the console.
    static std::vector<std::string> TakeTrustWarnings();
    // Why the AI folder itself cannot be trusted, or nothing (also when it
    // does not exist and no folder above it could be changed by another
    // user). Nothing is installed into such a folder.
    static std::optional<std::string> TrustProblem();
    // The error a download gives for such a folder, before anything is
    // fetched: "The AI components are not installed: <problem>.".
    static std::optional<std::string> InstallRefusal();

    // True when "runtime.version" holds RuntimeVersion (white space around it
    // ignored, a leading byte-order mark skipped). False on any failure.
    static bool HasCurrentRuntimeVersion();

    // The runtime library directly in the AI folder: a name containing
    // "onnxruntime" but not "providers" and ending ".dll", containing ".so"
    // or ending ".dylib" (letter case ignored). Of several, the longest name
    // (so on Linux the name with the full version suffix). None when the
    // folder is missing or cannot be listed.
    static std::optional<std::string> FindRuntimeLibrary();

    // Installs the runtime library resolver, once per process. From then on
    // LoadRuntimeLibrary resolves ONNX Runtime's library to the file that
    // FindRuntimeLibrary finds at that moment. The embedder calls this
    // before it creates its first session.
    static void EnsureResolverInstalled();
    static bool IsResolverInstalled();

    // Loads a shared library for the embedder (dlopen, RTLD_NOW | RTLD_LOCAL).
    // With the resolver installed, a name containing "onnxruntime" (letter
    // case ignored) is loaded by the full path of FindRuntimeLibrary; when
    // there is none or it fails to load, and for every other name, the
    // system's own lookup of the name applies. Returns the handle, or null
    // (the loader's message in *error when given). The handle is meant to be
    // kept for the life of the process.
    static void* LoadRuntimeLibrary(std::string_view libraryName, std::string* error = nullptr);
    // The full path the resolver would load for the name, or none (resolver
    // not installed, another library, or no runtime library in the folder).
    static std::optional<std::string> ResolveRuntimeLibrary(std::string_view libraryName);

    // Throws NotSupportedException "AI matching is not supported on this
    // operating system." on a system without an ONNX Runtime archive.
    static RuntimeDownloadPlan GetRuntimeDownloadPlan();

    // Downloads and installs whatever is missing: the runtime when no library
    // is found or the marker is not current, the model when its file is
    // missing. Both run at once; the first real error (runtime before model)
    // ends the operation and cancels the other.
    static std::future<void> DownloadAsync(ProgressReceiver progress, std::stop_token token);

    // Runs the jobs at once; one failing cancels the others. See the .cpp.
    static std::future<void> RunDownloadsAsync(std::vector<DownloadJob> jobs,
                                               std::stop_token token);
    static std::future<void> DownloadRuntimeAsync(std::shared_ptr<const HttpClient> client,
                                                  ProgressReceiver progress, std::stop_token token);
    static std::future<void> DownloadModelAsync(std::shared_ptr<const HttpClient> client,
                                                ProgressReceiver progress, std::stop_token token);
};

}  // namespace qen
