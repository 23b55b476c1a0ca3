#pragma once
// Shared pieces of the AI tests: the ONNX Runtime library the build was set
// up with (scripts/setup-onnxruntime.sh), the tiny models made at test time
// by make_test_models.py with Debian's python3-onnx, and frames.

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core/ai/OnnxRuntimeLibrary.h"
#include "core/media/frames/FramePool.h"
#include "core/platform/ChildProcess.h"
#include "tests/support/TestPaths.h"

namespace qen::test {

// QEN_ONNXRUNTIME_LIBRARY from the environment, else the set-up's library.
inline std::string OnnxRuntimeLibraryPath() {
    if (const char* fromEnvironment = std::getenv("QEN_ONNXRUNTIME_LIBRARY");
        fromEnvironment && *fromEnvironment)
        return fromEnvironment;
    return OnnxRuntimeLibrary();
}

// Empty when the runtime is there (and is now the one embedders load), else
// why the test must be skipped.
inline std::string UseTestRuntime() {
    const std::string path = OnnxRuntimeLibraryPath();
    if (!std::filesystem::exists(path))
        return "no ONNX Runtime library at " + path + " (run scripts/setup-onnxruntime.sh)";
    OnnxRuntimeLibrary::SetLocator([path] { return std::optional<std::string>(path); });
    return {};
}

// The tiny model `name` (pooler.onnx, image_embeds.onnx, tokens.onnx,
// failing.onnx, constant.onnx) in <build>/ai-test-models; "" when python3-onnx
// cannot make it.
inline std::string TestModel(const std::string& name) {
    const std::string folder = std::string(BuildDir()) + "/ai-test-models";
    const std::string target = folder + "/" + name;
    if (std::filesystem::exists(target))
        return target;
    if (::access("/usr/bin/python3", X_OK) != 0)
        return "";
    ChildProcessStartInfo info;
    info.Executable = "/usr/bin/python3";
    info.Arguments = {std::string(SourceDir()) + "/tests/ai/make_test_models.py", folder};
    info.RedirectStdout = false;
    try {
        auto child = ChildProcess::Start(info);
        if (!child.WaitForExit(std::chrono::seconds(120)) || child.ExitCode() != 0)
            return "";
    } catch (const std::exception&) {
        return "";
    }
    return std::filesystem::exists(target) ? target : "";
}

// A 224x224 RGB frame: a gradient whose direction and colours depend on `seed`.
inline AiFrameBuffer MakeFrame(int seed) {
    AiFrameBuffer frame(FramePool::kFrameBytes);
    for (int y = 0; y < FramePool::kHeight; ++y) {
        for (int x = 0; x < FramePool::kWidth; ++x) {
            const std::size_t k = 3 * (static_cast<std::size_t>(y) * FramePool::kWidth + x);
            const int a = (seed % 2 == 0) ? x : y;
            const int b = (seed % 3 == 0) ? (FramePool::kWidth - 1 - x) : (x + y) / 2;
            frame[k] = static_cast<std::uint8_t>((a * (seed + 1) + 17 * seed) & 0xFF);
            frame[k + 1] = static_cast<std::uint8_t>((b * 3 + 40 * seed) & 0xFF);
            frame[k + 2] = static_cast<std::uint8_t>(((x ^ y) + 90 * seed) & 0xFF);
        }
    }
    return frame;
}

inline std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace qen::test
