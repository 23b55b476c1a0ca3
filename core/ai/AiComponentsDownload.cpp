// Downloading and installing the AI components: the runtime archive and the
// model, at the same time, each checked against its SHA-256 digest before
// anything is installed.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>

#include "core/ai/AiComponents.h"
#include "core/ai/AiInstallerConfig.h"
#include "core/ai/AiRuntimeInstall.h"
#include "core/ai/ArchiveUtils.h"
#include "core/ai/DownloadUtils.h"
#include "core/ai/HttpClient.h"
#include "core/common/CaseFolding.h"
#include "core/common/Errors.h"
#include "core/common/Guid.h"
#include "core/common/OperationCanceled.h"
#include "core/common/Sha256.h"
#include "core/platform/FileHashUtils.h"
#include "core/platform/FileSystem.h"
#include "core/runtime/Logger.h"

namespace qen {

namespace fs = std::filesystem;

namespace {

const std::string kRuntimeStep = "ONNX Runtime " + std::string(AiComponents::RuntimeVersion);
const std::string kModelStep = "AI model";

// Returns an empty callback when no receiver was given, so the download has nothing to call.
// Otherwise each (done, total) pair is wrapped in an AiDownloadProgress tagged with the step. The
// step is captured by value, so the callback does not depend on the caller's string staying alive.
DownloadUtils::ProgressCallback ReportAs(const std::string& step,
                                         const AiComponents::ProgressReceiver& progress) {
    if (!progress)
        return {};
    return [step, progress](std::int64_t done, std::optional<std::int64_t> total) {
        progress(AiDownloadProgress{step, done, total});
    };
}

// Removes a folder or file when the scope ends, whatever the outcome.
struct RemoveOnExit {
    fs::path Path;
    // Errors are ignored because this runs during unwinding too. A path that is already gone, such
    // as a model file renamed into place, leaves nothing to remove.
    ~RemoveOnExit() {
        std::error_code ignored;
        fs::remove_all(Path, ignored);
    }
};

// Checks the digest before fetching anything. It downloads into a fresh per-user work folder,
// hashes and compares, extracts below the same folder and hands the extracted tree to
// InstallRuntimeFiles. The work folder and everything in it are removed on every exit, including
// after a successful install.
void RunRuntimeDownload(const HttpClient& client, const AiComponents::ProgressReceiver& progress,
                        std::stop_token token) {
    const RuntimeDownloadPlan plan = AiComponents::GetRuntimeDownloadPlan();
    const auto values = detail::CurrentAiInstallerValues();
    // A digest set through the overrides replaces the table whatever the plan's file name is.
    // Otherwise the name is looked up, and a name missing from the table yields empty text.
    const std::string expected =
        values.RuntimeArchiveSha256
            ? *values.RuntimeArchiveSha256
            : std::string(AiInstallerConfig::RuntimeArchiveSha256(plan.FileName));
    const std::string aiFolder = AiComponents::AiFolder();
    // This refusal comes before any network access, so with no known digest nothing is downloaded
    // at all.
    if (expected.empty())
        throw IOException("No SHA-256 digest is known for the ONNX Runtime archive " +
                          plan.FileName +
                          ", so it cannot be checked and is not downloaded. Place onnxruntime " +
                          std::string(AiComponents::RuntimeVersion) + " into '" + aiFolder + "'.");

    const fs::path temporary =
        values.TemporaryFolder ? fs::path(*values.TemporaryFolder) : fs::temp_directory_path();
    // The GUID gives each run its own folder name. RemoveOnExit is declared before the folder is
    // made, so even a failed mkdir leaves nothing to clean up wrongly.
    const RemoveOnExit work{temporary / ("QEN.AiDownload." + Guid::NewGuid().ToCompactString())};
    // Private to this user: the archive and what comes out of it are read
    // back and installed from here.
    std::error_code ec;
    // mkdir creates only the last component and fails if it already exists. A folder that exists
    // under this name is therefore never reused.
    if (::mkdir(work.Path.c_str(), 0700) != 0)
        throw IOException("Cannot create '" + work.Path.string() + "': " + std::strerror(errno));
    const std::string archive = (work.Path / plan.FileName).string();

    DownloadUtils::DownloadFile(client, plan.Address, archive, kRuntimeStep,
                                ReportAs(kRuntimeStep, progress), token);

    // The hex case does not matter, because the comparison below ignores case.
    const std::string actual = Sha256::ToHex(FileHashUtils::Sha256OfFile(archive, token), false);
    if (!CaseFolding::EqualsIgnoreCase(actual, expected))
        throw IOException("ONNX Runtime archive " + plan.FileName +
                          " failed the integrity check (SHA256 " + actual + ", expected " +
                          expected + ").");

    const fs::path extracted = work.Path / "extracted";
    if (::mkdir(extracted.c_str(), 0700) != 0)
        throw IOException("Cannot create '" + extracted.string() + "': " + std::strerror(errno));
    // The archive kind follows the file name's extension, compared without case.
    // "onnxruntime-win-x64-1.23.2.zip" is extracted as zip, and "onnxruntime-linux-x64-1.23.2.tgz"
    // falls to TarGz.
    const bool zip =
        CaseFolding::EqualsIgnoreCase(fs::path(plan.FileName).extension().string(), ".zip");
    ArchiveUtils::Extract(archive, extracted.string(), zip ? ArchiveKind::Zip : ArchiveKind::TarGz,
                          token);

    // This is reached only after the digest matched and extraction succeeded.
    detail::InstallRuntimeFiles(extracted.string(), plan.FileName, aiFolder, token);
}

// Fails closed without a configured digest. It downloads into a temporary file beside the model
// path, tries the mirror first and the hub second, checks the digest, and only then renames the
// file onto the model path.
void RunModelDownload(const HttpClient& client, const AiComponents::ProgressReceiver& progress,
                      std::stop_token token) {
    const auto values = detail::CurrentAiInstallerValues();
    const std::string modelPath = AiComponents::ModelPath();
    if (values.ModelSha256.empty())
        throw IOException(
            "The AI model cannot be downloaded: no SHA-256 digest is configured to check it, and "
            "an "
            "unchecked download is never installed. Place " +
            std::string(AiComponents::ModelFileName) + " into '" + AiComponents::AiFolder() + "'.");

    // The temporary file sits in the model's own folder with a unique name, so the final rename
    // does not cross file systems and cannot collide with another run.
    const std::string temporary = modelPath + "." + Guid::NewGuid().ToCompactString() + ".download";
    const RemoveOnExit cleanup{temporary};
    const auto callback = ReportAs(kModelStep, progress);
    try {
        // An empty mirror address is turned into an ordinary failure, so it takes the same hub
        // fallback as an unreachable mirror.
        if (values.ModelMirrorAddress.empty())
            throw HttpRequestException("no mirror address is configured");
        DownloadUtils::DownloadFile(client, values.ModelMirrorAddress, temporary, kModelStep,
                                    callback, token);
    } catch (const OperationCanceled&) {
        throw;
    } catch (const std::exception& error) {
        Logger::Instance().Info("AI model mirror unavailable (" + std::string(error.what()) +
                                "), falling back to upstream source.");
        DownloadUtils::DownloadFile(client, values.ModelHubAddress, temporary, kModelStep, callback,
                                    token);
    }

    // The hash is read from the file on disk after the download, not from the received stream.
    const std::string actual = Sha256::ToHex(FileHashUtils::Sha256OfFile(temporary, token), true);
    if (!CaseFolding::EqualsIgnoreCase(actual, values.ModelSha256))
        throw IOException("AI model download failed the integrity check (SHA256 " + actual +
                          ", expected " + values.ModelSha256 + ").");
    std::error_code ec;
    // The rename replaces an existing model file. On failure, RemoveOnExit still deletes the
    // checked temporary file.
    fs::rename(temporary, modelPath, ec);
    if (ec)
        throw IOException("Cannot install '" + modelPath + "': " + ec.message());
}

// Each call reads the current values, so a client follows the overrides in force when the
// operation starts. Plain http is allowed only while overrides are set.
std::shared_ptr<const HttpClient> MakeClient() {
    const auto values = detail::CurrentAiInstallerValues();
    HttpClientOptions options;
    options.RequestTimeout = values.RequestTimeout;
    options.StallLimit = values.StallLimit;
    options.AllowPlainHttp = values.AllowPlainHttp;
    return std::make_shared<const HttpClient>(options);
}

}  // namespace

// Decides which components are missing and runs their downloads together. The client is shared by
// the jobs through shared_ptr copies, so it lives until the last job ends.
std::future<void> AiComponents::DownloadAsync(ProgressReceiver progress, std::stop_token token) {
    return std::async(std::launch::async, [progress = std::move(progress), token] {
        const std::string folder = AiFolder();
        // What another user can change would never be used; nothing is put
        // there, and no folder is made below such a one.
        if (auto refusal = InstallRefusal())
            throw IOException(*refusal);
        std::error_code ec;
        // Its mode is set, not left to the umask: a folder others could
        // write would be refused for ever after.
        FileSystem::CreateFolder(folder, 0700, ec);
        if (ec)
            throw IOException("Cannot create '" + folder + "': " + ec.message());
        // The check runs again once the folder exists, so the folder just created passes the same
        // test before anything is written into it.
        if (auto refusal = InstallRefusal())
            throw IOException(*refusal);

        auto client = MakeClient();  // released when the operation ends
        std::vector<DownloadJob> jobs;
        // The runtime is fetched when no library is found or its installed version is not the
        // current one.
        if (!FindRuntimeLibrary() || !HasCurrentRuntimeVersion())
            jobs.push_back([client, progress](std::stop_token t) {
                return DownloadRuntimeAsync(client, progress, t);
            });
        std::error_code modelError;
        const AiComponentsState state = GetState();
        const bool modelUsable =
            state == AiComponentsState::Ready || state == AiComponentsState::RuntimeMissing;
        // An error from exists counts as a missing file. The model is also fetched when the state
        // is neither Ready nor RuntimeMissing, even if the file is present.
        if (!fs::exists(ModelPath(), modelError) || !modelUsable)
            jobs.push_back([client, progress](std::stop_token t) {
                return DownloadModelAsync(client, progress, t);
            });
        // get() blocks this worker and rethrows the combined failure through the future that
        // DownloadAsync returns.
        RunDownloadsAsync(std::move(jobs), token).get();
    });
}

// Runs the jobs and reports one outcome. With zero jobs it does nothing, and one job runs directly
// with the caller's token. Several jobs share a linked stop source, so the first failure cancels
// the rest.
std::future<void> AiComponents::RunDownloadsAsync(std::vector<DownloadJob> jobs,
                                                  std::stop_token token) {
    return std::async(std::launch::async, [jobs = std::move(jobs), token] {
        if (jobs.empty())
            return;
        if (jobs.size() == 1) {
            jobs.front()(token).get();
            return;
        }
        // One failure, a cancellation included, stops the others.
        std::stop_source linked;
        // Forwards the caller's cancellation into the linked source. If the token is already
        // stopped, the callback runs at once.
        const std::stop_callback link(token, [linked]() mutable { linked.request_stop(); });
        std::vector<std::future<void>> runs;
        runs.reserve(jobs.size());
        for (const DownloadJob& job : jobs) {
            // Capturing the job by reference holds because every future is waited on below before
            // the jobs vector goes away.
            runs.push_back(std::async(std::launch::async, [&job, linked]() mutable {
                try {
                    job(linked.get_token()).get();
                } catch (...) {
                    // Stops the sibling jobs, then lets the future carry the original exception.
                    linked.request_stop();
                    throw;
                }
            }));
        }
        // Every future is drained before any error is rethrown, so no job keeps running after this
        // task ends.
        std::vector<std::exception_ptr> errors(runs.size());
        bool failed = false;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            try {
                runs[i].get();
            } catch (...) {
                errors[i] = std::current_exception();
                failed = true;
            }
        }
        if (!failed)
            return;
        // A stop requested by the caller wins over any error the jobs raised.
        if (token.stop_requested())
            throw OperationCanceled();
        // The first real error in job order; the cancellations it caused are
        // not reported.
        for (const auto& error : errors)
            if (error && !IsCancellation(error))
                std::rethrow_exception(error);
        // This is reached only when every failure was a cancellation that the caller's token did
        // not ask for.
        throw OperationCanceled();
    });
}

// The shared_ptr is moved into the task, keeping the client alive for the whole download even
// after the caller drops its copy.
std::future<void> AiComponents::DownloadRuntimeAsync(std::shared_ptr<const HttpClient> client,
                                                     ProgressReceiver progress,
                                                     std::stop_token token) {
    return std::async(std::launch::async,
                      [client = std::move(client), progress = std::move(progress), token] {
                          RunRuntimeDownload(*client, progress, token);
                      });
}

// The same pattern as the runtime task: the task owns a reference to the client and the progress
// receiver.
std::future<void> AiComponents::DownloadModelAsync(std::shared_ptr<const HttpClient> client,
                                                   ProgressReceiver progress,
                                                   std::stop_token token) {
    return std::async(std::launch::async,
                      [client = std::move(client), progress = std::move(progress), token] {
                          RunModelDownload(*client, progress, token);
                      });
}

}  // namespace qen
