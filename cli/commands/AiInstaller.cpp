#include "cli/commands/AiInstaller.h"

#include <filesystem>
#include <stdexcept>

#include "core/catalogue/CoreUtils.h"

namespace qen {
namespace {

// Until the program carries its own installer of ONNX Runtime and the model,
// the components count as missing and a download is refused.
class UnavailableInstaller final : public AiInstaller {
public:
    bool IsReady() const override { return false; }
    std::string AiFolder() const override {
        return (std::filesystem::path(CoreUtils::StateFolder()) / "ai").string();
    }
    void Download(const Reporter&, std::stop_token) override {
        throw std::runtime_error(
            "AI components cannot be installed by this build of qen-cli; run without "
            "--ai-matching and --ai-partial.");
    }
};

}  // namespace

AiInstaller& AiInstaller::Default() {
    static UnavailableInstaller installer;
    return installer;
}

}  // namespace qen
