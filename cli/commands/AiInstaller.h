#pragma once
// What the scan runner needs of the AI components' installer: whether both
// components are ready, where they live, and a download of what is missing
// with progress reports. The program's own installer stands behind
// AiInstaller::Default(); tests hand the runner one of their own.

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace qen {

// One progress report of a download.
struct AiDownloadReport {
    std::string Step;  // the download's label
    std::int64_t BytesDone = 0;
    std::optional<std::int64_t> BytesTotal;  // absent when the server gives no length
};

class AiInstaller {
public:
    using Reporter = std::function<void(const AiDownloadReport&)>;

    virtual ~AiInstaller() = default;

    // True when the runtime and the model are both installed and usable.
    virtual bool IsReady() const = 0;
    // Full path of the folder the components are installed in.
    virtual std::string AiFolder() const = 0;
    // Installs whatever is missing; reports may come from several threads.
    // Throws on failure, OperationCanceled when the token is stopped.
    virtual void Download(const Reporter& report, std::stop_token token) = 0;
    // What the user must do when the model is missing and cannot be
    // downloaded (no digest is known to check a download); none when it is
    // there or can be had.
    virtual std::optional<std::string> ModelUnobtainable() const { return std::nullopt; }
    // Why nothing can be installed into the folder (another user could
    // change it), as the download would fail with it; none by default.
    virtual std::optional<std::string> InstallRefusal() const { return std::nullopt; }
    // Why components found in the folder are not used (another user could
    // have put or changed them), each reason once; none by default.
    virtual std::vector<std::string> TakeWarnings() { return {}; }

    static AiInstaller& Default();
};

}  // namespace qen
