#include "core/ai/OnnxRuntimeLibrary.h"

#include <dlfcn.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "core/ai/AiComponents.h"
#include "core/ai/CheckedLibrary.h"
#include "core/ai/OnnxRuntimeApi.h"
#include "core/ai/OnnxRuntimeException.h"

namespace qen {
namespace {

using detail::LoadCheckedLibrary;

struct LibraryState {
    std::mutex Lock;                     // guards everything below but Loaded
    OnnxRuntimeLibrary::Locator Locate;  // guarded by Lock
    std::optional<std::string> Path;     // guarded by Lock; set once with Loaded
    std::optional<std::string> Version;  // guarded by Lock; set once with Loaded
    detail::OnnxRuntimeApi Api;          // written once under Lock before Loaded
    std::atomic<const detail::OnnxRuntimeApi*> Loaded{nullptr};
};

LibraryState& State() {
    // Never destroyed: sessions may be released by threads that outlive
    // static destruction, and the runtime stays loaded until the process ends.
    static LibraryState* state = new LibraryState();
    return *state;
}

using GetApiBaseFunction = const OrtApiBase* (*)();

// Opens one candidate and takes the API table from it; on failure the
// reason is appended to `errors` and the handle closed again.
const OrtApi* TryOpen(const std::string& name, std::string& version, std::string& errors) {
    void* handle = nullptr;
    auto fail = [&](const std::string& why) -> const OrtApi* {
        if (!errors.empty())
            errors += "; ";
        errors += name + ": " + why;
        if (handle)
            ::dlclose(handle);
        return nullptr;
    };
    if (name.find('/') != std::string::npos) {
        // A file named by its path is checked and loaded by one descriptor.
        std::string why;
        handle = LoadCheckedLibrary(name, why);
        if (!handle)
            return fail(why);
    } else {
        ::dlerror();
        handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = ::dlerror();
            return fail(why ? why : "cannot be loaded");
        }
    }
    auto getBase = reinterpret_cast<GetApiBaseFunction>(::dlsym(handle, "OrtGetApiBase"));
    if (!getBase)
        return fail("not an ONNX Runtime library (no OrtGetApiBase)");
    const OrtApiBase* base = getBase();
    if (!base)
        return fail("OrtGetApiBase returned nothing");
    version = base->GetVersionString ? base->GetVersionString() : "";
    // The marker file beside a library says which version was installed;
    // the library's own text says which one it is.
    if (version != AiComponents::RuntimeVersion)
        return fail("ONNX Runtime " + (version.empty() ? std::string("of no version") : version) +
                    " is not version " + std::string(AiComponents::RuntimeVersion));
    const OrtApi* api = base->GetApi(ORT_API_VERSION);
    if (!api)
        return fail("ONNX Runtime " + version + " does not provide API version " +
                    std::to_string(ORT_API_VERSION));
    return api;  // the handle stays open for the life of the process
}

}  // namespace

void OnnxRuntimeLibrary::SetLocator(Locator locator) {
    LibraryState& state = State();
    std::lock_guard lock(state.Lock);
    state.Locate = std::move(locator);
}

void OnnxRuntimeLibrary::EnsureLoaded() {
    (void)detail::OnnxRuntimeApi::Get();
}

std::optional<std::string> OnnxRuntimeLibrary::LoadedPath() {
    LibraryState& state = State();
    std::lock_guard lock(state.Lock);
    return state.Path;
}

std::optional<std::string> OnnxRuntimeLibrary::LoadedVersion() {
    LibraryState& state = State();
    std::lock_guard lock(state.Lock);
    return state.Version;
}

namespace detail {

const OnnxRuntimeApi& OnnxRuntimeApi::Get() {
    LibraryState& state = State();
    if (const OnnxRuntimeApi* loaded = state.Loaded.load(std::memory_order_acquire))
        return *loaded;
    std::lock_guard lock(state.Lock);
    if (const OnnxRuntimeApi* loaded = state.Loaded.load(std::memory_order_relaxed))
        return *loaded;

    std::vector<std::string> candidates;
    if (state.Locate) {
        if (std::optional<std::string> located = state.Locate(); located && !located->empty()) {
            // Always by full path: a bare or relative name would be looked up.
            std::error_code ec;
            std::filesystem::path full = std::filesystem::absolute(*located, ec);
            candidates.push_back(ec ? *located : full.string());
        }
    }
    candidates.emplace_back(OnnxRuntimeLibrary::kDefaultName);

    std::string errors;
    for (const std::string& candidate : candidates) {
        std::string version;
        const OrtApi* api = TryOpen(candidate, version, errors);
        if (!api)
            continue;
        OrtEnv* env = nullptr;
        // Fatal only: every failure comes back as a status, and the default
        // sink would write the runtime's own lines to the console.
        OnnxRuntimeApi probe;
        probe.Api = api;
        probe.Check(api->CreateEnv(ORT_LOGGING_LEVEL_FATAL, "qen", &env));
        state.Api.Api = api;
        state.Api.Env = env;
        state.Path = candidate;
        state.Version = version;
        state.Loaded.store(&state.Api, std::memory_order_release);
        return state.Api;
    }
    throw OnnxRuntimeLoadException("ONNX Runtime could not be loaded (" + errors + ").");
}

void OnnxRuntimeApi::Check(OrtStatus* status) const {
    if (!status)
        return;
    const int code = static_cast<int>(Api->GetErrorCode(status));
    std::string message = Api->GetErrorMessage(status);
    Api->ReleaseStatus(status);
    throw OnnxRuntimeException(code, message);
}

void ReleaseSession(OrtSession* p) {
    OnnxRuntimeApi::Get().Api->ReleaseSession(p);
}
void ReleaseSessionOptions(OrtSessionOptions* p) {
    OnnxRuntimeApi::Get().Api->ReleaseSessionOptions(p);
}
void ReleaseValue(OrtValue* p) {
    OnnxRuntimeApi::Get().Api->ReleaseValue(p);
}
void ReleaseMemoryInfo(OrtMemoryInfo* p) {
    OnnxRuntimeApi::Get().Api->ReleaseMemoryInfo(p);
}
void ReleaseTensorTypeAndShapeInfo(OrtTensorTypeAndShapeInfo* p) {
    OnnxRuntimeApi::Get().Api->ReleaseTensorTypeAndShapeInfo(p);
}

}  // namespace detail
}  // namespace qen
