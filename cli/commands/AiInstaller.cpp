#include "cli/commands/AiInstaller.h"

#include "core/ai/AiComponents.h"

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
    std::vector<std::string> TakeWarnings() override { return AiComponents::TakeTrustWarnings(); }
};

}  // namespace

AiInstaller& AiInstaller::Default() {
    static ComponentsInstaller installer;
    return installer;
}

}  // namespace qen
