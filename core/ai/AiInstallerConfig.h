#pragma once
// The fixed configuration of the AI installer: where the runtime archives and
// the model come from and the SHA-256 digests they must have. These are
// constants of the program, not settings.
//
// The model's digest is not known yet, so it is empty: with no expected
// digest the model download refuses to fetch or install anything and asks
// the user to place the model into the AI folder. An unchecked download is
// never installed. The same holds for a runtime archive without a digest.
//
// detail::AiInstallerOverrides is a hook for the tests only (loopback server
// addresses, digests of test archives, a short stall limit, a private AI
// folder); the program itself never sets it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qen {

namespace AiInstallerConfig {

// The folder of ONNX Runtime's public release downloads for v1.23.2.
inline constexpr std::string_view RuntimeReleaseBaseAddress =
    "https://github.com/microsoft/onnxruntime/releases/download/v1.23.2/";

// Where the program's own releases would publish the model. None is known
// yet: an empty address counts as an unavailable mirror, and the hub is used.
inline constexpr std::string_view ModelMirrorAddress = "";

// The int8-quantized ONNX export of DINOv2-small on the public model hub.
inline constexpr std::string_view ModelHubAddress =
    "https://huggingface.co/Xenova/dinov2-small/resolve/main/onnx/model_quantized.onnx";

// 64 hexadecimal digits; empty: not known, the download fails closed.
inline constexpr std::string_view ModelSha256 = "";

// The expected digest of a runtime archive by its file name; empty for a
// name without a known digest.
std::string_view RuntimeArchiveSha256(std::string_view archiveFileName);

inline constexpr std::chrono::seconds RequestTimeout{900};  // until the response headers
inline constexpr std::chrono::seconds StallLimit{90};       // between two pieces of the body

}  // namespace AiInstallerConfig

namespace detail {

struct AiInstallerOverrides {
    std::optional<std::string> AiFolder;
    std::optional<std::string> TemporaryFolder;  // parent of the runtime work folders
    std::optional<std::string> RuntimeBaseAddress;
    std::optional<std::string> RuntimeArchiveSha256;  // for whatever the plan's file name is
    std::optional<std::string> ModelMirrorAddress;
    std::optional<std::string> ModelHubAddress;
    std::optional<std::string> ModelSha256;
    std::optional<std::chrono::milliseconds> StallLimit;
    std::optional<std::chrono::milliseconds> RequestTimeout;
    // Plain http is accepted only while overrides are in place (the tests'
    // loopback server); the program itself speaks https only.
};

// Tests only. None restores the program's own configuration.
void SetAiInstallerOverrides(std::optional<AiInstallerOverrides> overrides);
std::optional<AiInstallerOverrides> CurrentAiInstallerOverrides();

// The values in force: the overrides where set, else the constants.
struct AiInstallerValues {
    std::string RuntimeBaseAddress;
    std::string ModelMirrorAddress;
    std::string ModelHubAddress;
    std::string ModelSha256;
    std::chrono::milliseconds StallLimit;
    std::chrono::milliseconds RequestTimeout;
    bool AllowPlainHttp = false;
    std::optional<std::string> RuntimeArchiveSha256;  // set: replaces the table
    std::optional<std::string> TemporaryFolder;
};
AiInstallerValues CurrentAiInstallerValues();

}  // namespace detail
}  // namespace qen
