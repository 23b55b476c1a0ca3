#pragma once
// The loaded ONNX Runtime as the code of core/ai sees it: the C API's
// function table and the one environment. Internal to core/ai; nothing
// outside it includes the runtime's header.

#include <onnxruntime_c_api.h>

#include <memory>

namespace qen::detail {

struct OnnxRuntimeApi {
    const OrtApi* Api = nullptr;  // immutable once loaded
    OrtEnv* Env = nullptr;        // the process-wide environment, never released

    // The loaded runtime (loading it first); throws like
    // OnnxRuntimeLibrary::EnsureLoaded.
    static const OnnxRuntimeApi& Get();

    // Throws OnnxRuntimeException for a failed status, releasing it.
    void Check(OrtStatus* status) const;
};

// Owners of the runtime's objects, each released by the runtime's own call.
template <typename T, void (*Release)(T*)>
struct OrtDeleter {
    void operator()(T* p) const {
        if (p)
            Release(p);
    }
};

void ReleaseSession(OrtSession* p);
void ReleaseSessionOptions(OrtSessionOptions* p);
void ReleaseValue(OrtValue* p);
void ReleaseMemoryInfo(OrtMemoryInfo* p);
void ReleaseTensorTypeAndShapeInfo(OrtTensorTypeAndShapeInfo* p);

using OrtSessionPtr = std::unique_ptr<OrtSession, OrtDeleter<OrtSession, ReleaseSession>>;
using OrtSessionOptionsPtr =
    std::unique_ptr<OrtSessionOptions, OrtDeleter<OrtSessionOptions, ReleaseSessionOptions>>;
using OrtValuePtr = std::unique_ptr<OrtValue, OrtDeleter<OrtValue, ReleaseValue>>;
using OrtMemoryInfoPtr =
    std::unique_ptr<OrtMemoryInfo, OrtDeleter<OrtMemoryInfo, ReleaseMemoryInfo>>;
using OrtTensorInfoPtr =
    std::unique_ptr<OrtTensorTypeAndShapeInfo,
                    OrtDeleter<OrtTensorTypeAndShapeInfo, ReleaseTensorTypeAndShapeInfo>>;

}  // namespace qen::detail
