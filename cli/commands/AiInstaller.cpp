#include "cli/commands/AiInstaller.h"

#include "core/ai/AiComponents.h"
#include "core/ai/AiInstallerConfig.h"

namespace qen {
namespace {

// The program's own installer: the components in the AI folder, downloaded
// and checked by AiComponents.
class ComponentsInstaller final : public AiInstaller {
public:
    bool IsReady() const override { return AiComponents::GetState() == AiComponentsState::Ready; }
    std::string AiFolder() const override { return AiComponents::AiFolder(); }
    void Download(const Reporter& report, std::stop_token token) override {
        AiComponents::DownloadAsync(
            [&report](const AiDownloadProgress& progress) {
                report(AiDownloadReport{progress.Step, progress.BytesDone, progress.BytesTotal});
            },
            token)
            .get();
    }
    std::optional<std::string> ModelUnobtainable() const override {
        const AiComponentsState state = AiComponents::GetState();
        if (state == AiComponentsState::Ready || state == AiComponentsState::RuntimeMissing)
            return std::nullopt;
        // A folder that cannot be trusted is refused by the download with
        // its own reason; placing the model there would not help.
        if (!detail::CurrentAiInstallerValues().ModelSha256.empty() || AiComponents::TrustProblem())
            return std::nullopt;
        return "The AI model is not installed, and it cannot be downloaded: no SHA-256 digest is "
               "known to check a download. Place " +
               std::string(AiComponents::ModelFileName) + " into '" + AiComponents::AiFolder() +
               "' and run again.";
    }
    std::optional<std::string> InstallRefusal() const override {
        return AiComponents::InstallRefusal();
    }
    std::vector<std::string> TakeWarnings() override { return AiComponents::TakeTrustWarnings(); }
};

}  // namespace

AiInstaller& AiInstaller::Default() {
    static ComponentsInstaller installer;
    return installer;
}

}  // namespace qen
