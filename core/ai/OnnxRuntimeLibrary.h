#pragma once
// Where the ONNX Runtime library comes from.
//
// The runtime is not linked: the first embedder of the process loads it with
// dlopen and keeps it, with one process-wide runtime environment, for the
// rest of the process. The locator says which file to load; the AI
// components install theirs (the library found in the AI folder), tests
// install the library they were built against. When the locator answers
// nothing, or its file cannot be loaded, the system's own lookup of
// "libonnxruntime.so.1" applies.

#include <functional>
#include <optional>
#include <string>

namespace qen {

class OnnxRuntimeLibrary {
public:
    // The soname the system lookup is asked for.
    static constexpr const char* kDefaultName = "libonnxruntime.so.1";

    using Locator = std::function<std::optional<std::string>()>;

    // Replaces the locator; asked at each load attempt until one succeeds.
    static void SetLocator(Locator locator);

    // Loads the runtime unless it is loaded already. Throws
    // OnnxRuntimeLoadException (nothing loadable, no usable API) or
    // OnnxRuntimeException (the environment cannot be created); a failed
    // attempt is tried again by the next call.
    static void EnsureLoaded();

    // The file the runtime was loaded from ("libonnxruntime.so.1" when the
    // system lookup found it), and its version text; none before a load.
    static std::optional<std::string> LoadedPath();
    static std::optional<std::string> LoadedVersion();
};

}  // namespace qen
