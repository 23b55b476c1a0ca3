/*
 * Drives the AI component download end to end against a loopback HTTP server. The fixture points
 * the runtime, mirror and hub addresses at that server, serves tar.gz archives built by the test
 * support, and sets the expected digests through the installer overrides, which must be applied
 * again after each change. Each test then runs DownloadAsync or DownloadModelAsync and checks the
 * AI folder listing, the state, the progress reports, the log and the error text. Most tests end
 * with ExpectNoLeftovers, and the archive tests skip themselves without python3.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "ai/AiTestSupport.h"
#include "core/ai/AiComponents.h"
#include "core/ai/HttpClient.h"
#include "core/common/Errors.h"
#include "core/common/Sha256.h"
#include "core/runtime/CoreUtils.h"
#include "media/MediaTestSupport.h"
#include "support/LoopbackHttpServer.h"

namespace qen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ArchiveMember;
using test::HttpResponseSpec;
using test::ListTree;
using Kind = ArchiveMember::Kind;

// SHA-256 of the bytes as 64 hex digits, in lower case unless upper is set. The digest error shows
// the computed digest in capitals and the expected one as configured, so tests build both sides of
// that message with this.
std::string HexOf(const std::string& bytes, bool upper = false) {
    return Sha256::ToHex(
        Sha256::Of(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())),
        upper);
}

// A runtime archive laid out like the real one: a top folder with include/
// and lib/, the library under its full name with version-suffixed links, a
// providers library, a debug-symbols file and a subfolder.
std::vector<ArchiveMember> RuntimeArchive(const std::string& top = "onnxruntime-linux-x64-1.23.2") {
    // The links form a chain: libonnxruntime.so points to .so.1, which points to the full-version
    // file. Only part of the archive is expected to be installed, as kInstalledRuntime lists.
    return {{Kind::Folder, top, ""},
            {Kind::File, top + "/include/onnxruntime_c_api.h", "header"},
            {Kind::File, top + "/LICENSE", "license"},
            {Kind::File, top + "/lib/libonnxruntime.so.1.23.2", "the runtime"},
            {Kind::Link, top + "/lib/libonnxruntime.so.1", "libonnxruntime.so.1.23.2"},
            {Kind::Link, top + "/lib/libonnxruntime.so", "libonnxruntime.so.1"},
            {Kind::File, top + "/lib/libonnxruntime_providers_shared.so", "providers"},
            {Kind::File, top + "/lib/onnxruntime.PDB", "symbols"},
            {Kind::File, top + "/lib/cmake/onnxruntime/onnxruntimeConfig.cmake", "cmake"}};
}

// The AI folder listing after a good install of RuntimeArchive, sorted as ListTree gives it. Both
// links point straight at the full-version file, not along the archive's chain. The header,
// license, symbols and cmake files are left out, and runtime.version is added as the marker.
const std::vector<std::string> kInstalledRuntime = {
    "libonnxruntime.so -> libonnxruntime.so.1.23.2",
    "libonnxruntime.so.1 -> libonnxruntime.so.1.23.2", "libonnxruntime.so.1.23.2",
    "libonnxruntime_providers_shared.so", "runtime.version"};

// Gathers every progress report of a download. The receiver captures this, so the log must outlive
// the download until its future has been waited on.
struct ProgressLog {
    std::mutex Lock;
    std::vector<AiDownloadProgress> Items;
    AiComponents::ProgressReceiver Receiver() {
        return [this](const AiDownloadProgress& p) {
            // Appends under Lock, so reports from the download's threads cannot race each other.
            std::lock_guard lock(Lock);
            Items.push_back(p);
        };
    }
};

// The whole process log. Tests note its size before a run and search only past that point, so a
// line from an earlier case cannot match.
std::string LogText() {
    return test::ReadFile(detail::ProcessStateChoice().LogFilePath());
}

class AiComponentsDownloadTest : public test::AiFolderTest {
protected:
    // Every address points at this fixture's server, and the model digest is that of kModel, so a
    // served kModel passes the check. The 1 s stall limit keeps stall cases short and gives the "1
    // seconds" in the stall message.
    void SetUp() override {
        AiFolderTest::SetUp();
        fs::create_directories(Ai());
        Overrides.RuntimeBaseAddress = Server.Url("/rt/");
        Overrides.ModelMirrorAddress = Server.Url("/mirror/model");
        Overrides.ModelHubAddress = Server.Url("/hub/model");
        Overrides.ModelSha256 = HexOf(kModel);
        Overrides.StallLimit = 1s;
        ApplyOverrides();
        // Read after the overrides are applied, so the name matches what the download will ask for
        // under /rt/.
        FileName = AiComponents::GetRuntimeDownloadPlan().FileName;
    }

    // Serves the archive under the plan's name, with its digest expected.
    void ServeRuntime(const std::vector<ArchiveMember>& members) {
        const std::string archive = Scratch / "archive.tgz";
        test::WriteTarGz(archive, members);
        const std::string bytes = test::ReadFile(archive);
        Server.Serve("/rt/" + FileName, HttpResponseSpec::WithBody(bytes));
        // The digest is known only once the archive has been written, so the overrides are applied
        // a second time.
        Overrides.RuntimeArchiveSha256 = HexOf(bytes);
        ApplyOverrides();
    }

    // Puts a model in place, so the download needs only the runtime.
    void InstallModel() { Scratch.Write("ai/dinov2-small-int8.onnx", "installed model"); }
    // A full-version library plus a matching marker is enough for the runtime to count as present;
    // no links are needed.
    void InstallRuntime() {
        Scratch.Write("ai/libonnxruntime.so.1.23.2");
        Scratch.Write("ai/runtime.version", "1.23.2");
    }

    // A client for calling DownloadModelAsync directly. Plain HTTP is allowed for the loopback
    // addresses, and the stall limit matches the fixture's.
    std::shared_ptr<const HttpClient> Client() const {
        HttpClientOptions options;
        options.AllowPlainHttp = true;
        options.StallLimit = 1s;
        return std::make_shared<const HttpClient>(options);
    }

    // Neither a work folder nor a partial model is left.
    void ExpectNoLeftovers() {
        // The work folders under Scratch/tmp are gone, and no name in the AI folder contains
        // .download or .runtime-install.
        EXPECT_TRUE(ListTree(Scratch / "tmp").empty());
        for (const auto& item : ListTree(Ai()))
            EXPECT_EQ(item.find(".download"), std::string::npos) << item;
        for (const auto& item : ListTree(Ai()))
            EXPECT_EQ(item.find(".runtime-install"), std::string::npos) << item;
    }

    // The model body the mirror or hub serves; its digest is the expected one set in SetUp.
    const std::string kModel = "model bytes of a test";
    test::LoopbackHttpServer Server;
    std::string FileName;
};

// Skips the test when python3, which builds the archives, is absent. It expands to an unbraced if,
// so use it only as a statement of its own.
#define REQUIRE_PYTHON()    \
    if (!test::HasPython()) \
    GTEST_SKIP() << "needs /usr/bin/python3 to build the archives"

TEST_F(AiComponentsDownloadTest, InstallsTheRuntimeFilesOfTheArchive) {
    REQUIRE_PYTHON();
    ServeRuntime(RuntimeArchive());
    InstallModel();
    // An older runtime and its marker must be replaced, while the user's notes.txt must survive.
    Scratch.Write("ai/libonnxruntime.so.1.20.0", "old runtime");
    Scratch.Write("ai/runtime.version", "1.20.0");
    Scratch.Write("ai/notes.txt", "the user's");

    ProgressLog progress;
    AiComponents::DownloadAsync(progress.Receiver(), {}).get();

    auto expected = kInstalledRuntime;
    expected.push_back("dinov2-small-int8.onnx");
    expected.push_back("notes.txt");
    std::sort(expected.begin(), expected.end());
    // The old library is gone; only the new runtime, the model and notes.txt remain.
    EXPECT_EQ(ListTree(Ai()), expected);
    EXPECT_EQ(test::ReadFile(Ai("runtime.version")), "1.23.2");
    // Reading through the link reaches the archive's library content.
    EXPECT_EQ(test::ReadFile(Ai("libonnxruntime.so")), "the runtime");
    EXPECT_EQ(AiComponents::GetState(), AiComponentsState::Ready);
    EXPECT_EQ(AiComponents::FindRuntimeLibrary().value_or(""), Ai("libonnxruntime.so.1.23.2"));
    ExpectNoLeftovers();

    const auto size = static_cast<std::int64_t>(test::ReadFile(Scratch / "archive.tgz").size());
    ASSERT_FALSE(progress.Items.empty());
    // The last report is complete: bytes done and total both equal the archive's size.
    EXPECT_EQ(progress.Items.back(), (AiDownloadProgress{"ONNX Runtime 1.23.2", size, size}));
    // Only the archive is requested, because the model was already in place.
    EXPECT_EQ(Server.TotalRequests(), 1) << "the model was there";
}

// The archive is downloaded and unpacked in a work folder that only this
// user can enter: nobody else can read it, or swap what the install copies.
TEST_F(AiComponentsDownloadTest, WorkFolderIsPrivate) {
    REQUIRE_PYTHON();
    ServeRuntime(RuntimeArchive());
    InstallModel();
    std::mutex lock;
    std::vector<unsigned> modes;  // guarded by lock
    const fs::path temporary = Scratch / "tmp";
    // The receiver runs while the download is in progress and the work folder exists. It records
    // the permission bits of each folder in Scratch/tmp; stat follows links, so a link to a folder
    // counts by its target.
    AiComponents::DownloadAsync(
        [&](const AiDownloadProgress&) {
            std::lock_guard guard(lock);
            for (const auto& item : fs::directory_iterator(temporary)) {
                struct stat info {};
                if (::stat(item.path().c_str(), &info) == 0 && S_ISDIR(info.st_mode))
                    modes.push_back(info.st_mode & 07777);
            }
        },
        {})
        .get();
    // At least one work folder must have been seen, or the mode check below would prove nothing.
    ASSERT_FALSE(modes.empty());
    for (unsigned mode : modes)
        EXPECT_EQ(mode, 0700u);
    ExpectNoLeftovers();
}

// The folders the download makes get their modes from the program, not
// the umask: under the umask of a private-group system (002) the AI folder
// would otherwise be group-writable and refused for ever after.
TEST_F(AiComponentsDownloadTest, InstallsIntoAFreshFolderWhateverTheUmask) {
    REQUIRE_PYTHON();
    // Each round starts without an AI folder, so the download has to create it under that umask.
    for (const mode_t mask : {mode_t{002}, mode_t{022}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        fs::remove_all(Ai());
        ServeRuntime(RuntimeArchive());
        Server.Serve("/mirror/model", HttpResponseSpec::WithBody(kModel));
        // Any error is caught before the umask is restored, so a failing round cannot leave the
        // changed umask for later tests.
        const mode_t previous = ::umask(mask);
        std::string failure;
        try {
            AiComponents::DownloadAsync({}, {}).get();
        } catch (const std::exception& error) {
            failure = error.what();
        }
        ::umask(previous);
        ASSERT_EQ(failure, "");
        EXPECT_EQ(AiComponents::GetState(), AiComponentsState::Ready);
        EXPECT_EQ(AiComponents::TrustProblem(), std::nullopt);
        struct stat folder {};
        ASSERT_EQ(::stat(Ai().c_str(), &folder), 0);
        // The created AI folder is 0700 whatever the umask.
        EXPECT_EQ(folder.st_mode & 07777, 0700u);
        for (const auto& item : fs::directory_iterator(Ai())) {
            struct stat info {};
            ASSERT_EQ(::lstat(item.path().c_str(), &info), 0);
            // Links are skipped because their own mode bits are not checked; every other entry
            // must have no group or other write bit (022).
            if (!S_ISLNK(info.st_mode)) {
                EXPECT_EQ(info.st_mode & 022, 0u) << item.path();
            }
        }
        ExpectNoLeftovers();
    }
}

// With the runtime and the model already present, the download must not contact the server at all.
TEST_F(AiComponentsDownloadTest, NothingMissingMeansNoRequest) {
    InstallRuntime();
    InstallModel();
    AiComponents::DownloadAsync({}, {}).get();
    EXPECT_EQ(Server.TotalRequests(), 0);
}

TEST_F(AiComponentsDownloadTest, AFailingMirrorFallsBackToTheHub) {
    struct Case {
        const char* Name;
        HttpResponseSpec Mirror;
        std::string Reason;  // inside the fallback line
    };
    // The stall case holds the body for 20 s against the 1 s stall limit, so the mirror fails by
    // stalling rather than by a status.
    const Case cases[] = {
        {"404", HttpResponseSpec::WithStatus(404, "Not Found"), "404 Not Found"},
        {"stall", HttpResponseSpec::WithBody("never").HeldFor(20s),
         "The AI model download stalled (no data received for 1 seconds)."},
    };
    InstallRuntime();
    // Only the letter case differs from what the file gives.
    Overrides.ModelSha256 = HexOf(kModel, true);
    // The download must still succeed with the upper-case digest, so the digest comparison ignores
    // letter case.
    ApplyOverrides();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case starts without a model, so the model is downloaded again.
        fs::remove(Ai("dinov2-small-int8.onnx"));
        Server.Serve("/mirror/model", c.Mirror);
        // The hub sends no length, so the last progress report has no total.
        Server.Serve("/hub/model", HttpResponseSpec::WithBody(kModel).WithoutLength());
        const std::size_t logBefore = LogText().size();
        ProgressLog progress;
        AiComponents::DownloadAsync(progress.Receiver(), {}).get();
        EXPECT_EQ(test::ReadFile(Ai("dinov2-small-int8.onnx")), kModel);
        EXPECT_EQ(AiComponents::GetState(), AiComponentsState::Ready);
        // The fallback line must carry the mirror's failure reason and appear after this case's
        // starting log size.
        EXPECT_NE(LogText().find("AI model mirror unavailable (" + c.Reason +
                                     "), falling back to upstream source.",
                                 logBefore),
                  std::string::npos);
        ASSERT_FALSE(progress.Items.empty());
        // Bytes done equals the model size; the total stays empty because the hub gave no length.
        EXPECT_EQ(progress.Items.back(),
                  (AiDownloadProgress{"AI model", static_cast<std::int64_t>(kModel.size()),
                                      std::nullopt}));
        ExpectNoLeftovers();
    }
}

TEST_F(AiComponentsDownloadTest, AModelWithAnotherDigestLeavesTheOldModel) {
    InstallModel();
    Server.Serve("/mirror/model", HttpResponseSpec::WithBody("a tampered model"));
    try {
        // Only the model download runs, with the fixture's client and no receiver or stop token.
        AiComponents::DownloadModelAsync(Client(), {}, {}).get();
        FAIL() << "no error";
    } catch (const IOException& e) {
        // The message gives the computed digest in capitals and the expected one in lower case, as
        // it was configured.
        EXPECT_EQ(std::string(e.what()), "AI model download failed the integrity check (SHA256 " +
                                             HexOf("a tampered model", true) + ", expected " +
                                             HexOf(kModel) + ").");
    }
    // The installed model is untouched by the failed download.
    EXPECT_EQ(test::ReadFile(Ai("dinov2-small-int8.onnx")), "installed model");
    EXPECT_EQ(Server.RequestCount("/hub/model"), 0) << "a mismatch is not a mirror failure";
    ExpectNoLeftovers();
}

TEST_F(AiComponentsDownloadTest, WithoutAnExpectedDigestNothingIsFetched) {
    InstallRuntime();
    // An empty expected digest forbids fetching the model. The error instead tells the user where
    // to put the file by hand.
    Overrides.ModelSha256 = "";
    ApplyOverrides();
    Server.Serve("/mirror/model", HttpResponseSpec::WithBody(kModel));
    try {
        AiComponents::DownloadAsync({}, {}).get();
        FAIL() << "no error";
    } catch (const IOException& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("Place dinov2-small-int8.onnx into '" + Ai() + "'."), std::string::npos)
            << text;
    }
    // Not a single request is made, not even to the mirror.
    EXPECT_EQ(Server.TotalRequests(), 0);
    EXPECT_FALSE(fs::exists(Ai("dinov2-small-int8.onnx")));
}

TEST_F(AiComponentsDownloadTest, ARuntimeArchiveWithAnotherDigestChangesNothing) {
    REQUIRE_PYTHON();
    ServeRuntime(RuntimeArchive());
    // An expected digest no archive can have, so the download fails after the archive has been
    // fetched.
    Overrides.RuntimeArchiveSha256 = std::string(64, '0');
    ApplyOverrides();
    InstallModel();
    Scratch.Write("ai/libonnxruntime.so.1.20.0", "old runtime");
    Scratch.Write("ai/runtime.version", "1.20.0");
    const auto before = ListTree(Ai());
    try {
        AiComponents::DownloadAsync({}, {}).get();
        FAIL() << "no error";
    } catch (const IOException& e) {
        EXPECT_NE(std::string(e.what()).find("expected " + std::string(64, '0')), std::string::npos)
            << e.what();
    }
    // The folder is exactly as before, old library and marker included.
    EXPECT_EQ(ListTree(Ai()), before);
    EXPECT_EQ(test::ReadFile(Ai("runtime.version")), "1.20.0");
    ExpectNoLeftovers();
}

TEST_F(AiComponentsDownloadTest, AnArchiveWithoutLibRemovesTheOldRuntime) {
    REQUIRE_PYTHON();
    // The digest matches, but the library sits in bin/ and the archive has no lib/ folder.
    ServeRuntime({{Kind::File, "pkg/include/onnxruntime_c_api.h", "header"},
                  {Kind::File, "pkg/bin/libonnxruntime.so.1.23.2", "not in lib"}});
    InstallModel();
    Scratch.Write("ai/libonnxruntime.so.1.20.0", "old runtime");
    Scratch.Write("ai/runtime.version", "1.20.0");
    try {
        AiComponents::DownloadAsync({}, {}).get();
        FAIL() << "no error";
    } catch (const IOException& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Downloaded ONNX Runtime archive has no lib/ directory (" + FileName + ").");
    }
    // The old runtime and its marker are removed even though the new install failed. Only the
    // model is left, hence RuntimeMissing.
    EXPECT_EQ(ListTree(Ai()), (std::vector<std::string>{"dinov2-small-int8.onnx"}));
    EXPECT_EQ(AiComponents::GetState(), AiComponentsState::RuntimeMissing);
    ExpectNoLeftovers();
}

TEST_F(AiComponentsDownloadTest, HostileArchivesWriteNothingOutsideTheWorkFolder) {
    REQUIRE_PYTHON();
    fs::create_directories(Scratch / "outside");
    // A file outside the work folder that hostile members try to reach; it must keep its content.
    const std::string secret = Scratch.Write("outside/libonnxruntime.so.9.9.9.9.9", "not ours");
    const std::string probe = Scratch / "device-probe";
    // Whether this process may make a character device decides what the device case expects.
    const bool canMakeDevices = ::mknod(probe.c_str(), S_IFCHR | 0600, makedev(1, 3)) == 0;
    fs::remove(probe);
    struct Case {
        const char* Name;
        std::vector<ArchiveMember> Members;
        std::string Error;  // "" when the install succeeds
        std::vector<std::string> Installed;
    };
    // A full runtime archive under pkg/, with the hostile members appended after it.
    auto withRuntime = [](std::vector<ArchiveMember> more) {
        auto members = RuntimeArchive("pkg");
        members.insert(members.end(), more.begin(), more.end());
        return members;
    };
    // Error is a part of the expected message, or empty when the install must succeed. Installed
    // lists the runtime files expected besides the model. Even the cases that succeed install only
    // kInstalledRuntime, so no hostile member ends up in the AI folder.
    const Case cases[] = {
        {"a ../ member",
         withRuntime({{Kind::File, "../../outside/escape.txt", "evil"}}),
         "tar",
         {}},
        {"links leading out of lib",
         withRuntime({{Kind::Link, "pkg/lib/libonnxruntime.so.1.23.2.9.9.9", secret},
                      {Kind::Link, "pkg/lib/libonnxruntime_up.so",
                       "../../../../outside/libonnxruntime.so.9.9.9.9.9"},
                      {Kind::Link, "pkg/lib/libonnxruntime_folder.so", "cmake"}}),
         "", kInstalledRuntime},
        {"lib as a link to a folder outside",
         {{Kind::Link, "pkg/lib", Scratch / "outside"}},
         "no lib/ directory",
         {}},
        // tar drops the leading "/": the member lands inside the work folder.
        {"an absolute member name",
         withRuntime({{Kind::File, Scratch / "outside/absolute.txt", "evil"}}), "",
         kInstalledRuntime},
        {"a hard link to a file outside",
         withRuntime({{Kind::HardLink, "pkg/lib/libonnxruntime_hard.so", secret}}),
         "Cannot hard link",
         {}},
        {"a hard link up and out",
         withRuntime({{Kind::HardLink, "pkg/lib/libonnxruntime_up.so",
                       "../../outside/libonnxruntime.so.9.9.9.9.9"}}),
         "Cannot hard link",
         {}},
        // A pipe that were copied would block the install for good.
        {"a named pipe in lib", withRuntime({{Kind::Fifo, "pkg/lib/libonnxruntime_pipe.so", ""}}),
         "", kInstalledRuntime},
        // tar makes device nodes only where the process may (root with
        // CAP_MKNOD); either way none is installed.
        {"a device in lib", withRuntime({{Kind::Device, "pkg/lib/libonnxruntime_dev.so", ""}}),
         canMakeDevices ? "" : "Cannot mknod",
         canMakeDevices ? kInstalledRuntime : std::vector<std::string>{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case starts from a fresh AI folder that holds only the model.
        fs::remove_all(Ai());
        fs::create_directories(Ai());
        InstallModel();
        ServeRuntime(c.Members);
        // Snapshot of the outside folder, compared after the run.
        const auto outsideBefore = ListTree(Scratch / "outside");
        try {
            AiComponents::DownloadAsync({}, {}).get();
            // Reached only when no error is thrown, which only cases with an empty Error allow.
            EXPECT_TRUE(c.Error.empty()) << "no error";
        } catch (const IOException& e) {
            // With an empty Error, find returns 0 and this check passes, so the next line is what
            // catches an unexpected error.
            EXPECT_NE(std::string(e.what()).find(c.Error), std::string::npos) << e.what();
            EXPECT_FALSE(c.Error.empty()) << e.what();
        }
        auto expected = c.Installed;
        expected.push_back("dinov2-small-int8.onnx");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(ListTree(Ai()), expected);
        EXPECT_EQ(ListTree(Scratch / "outside"), outsideBefore);
        EXPECT_EQ(test::ReadFile(secret), "not ours");
        EXPECT_FALSE(fs::exists(Scratch / "escape.txt"));
        ExpectNoLeftovers();
    }
}

TEST_F(AiComponentsDownloadTest, OneFailingDownloadCancelsTheOther) {
    // A 20 s stall limit keeps held responses from failing on their own. Only cancellation can
    // then end them before the 15 s check.
    Overrides.StallLimit = 20s;
    ApplyOverrides();
    struct Case {
        const char* Name;
        HttpResponseSpec Runtime, Mirror, Hub;
        std::string Error;
        int HubRequests;
    };
    // Held for 30 s, longer than the time the check below allows, so the test passes only if the
    // sibling download is cancelled.
    const HttpResponseSpec hold = HttpResponseSpec::WithBody("slow").HeldFor(30s);
    const HttpResponseSpec missing = HttpResponseSpec::WithStatus(404, "Not Found");
    const HttpResponseSpec gone = HttpResponseSpec::WithStatus(410, "Gone");
    const Case cases[] = {
        // The runtime's error stands; the model, cancelled during its mirror
        // download, never tries the hub.
        {"runtime fails", missing, hold, HttpResponseSpec::WithBody("model"), "404 Not Found", 0},
        // The model fails on both sources; the runtime is cancelled.
        {"model fails", hold, missing, gone, "410 Gone", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A fresh server for each case keeps the request counts separate.
        test::LoopbackHttpServer server;
        Overrides.RuntimeBaseAddress = server.Url("/rt/");
        // Any digest will do, because neither case gets as far as checking the archive.
        Overrides.RuntimeArchiveSha256 = std::string(64, 'a');
        Overrides.ModelMirrorAddress = server.Url("/mirror/model");
        Overrides.ModelHubAddress = server.Url("/hub/model");
        ApplyOverrides();
        server.Serve("/rt/" + FileName, c.Runtime);
        server.Serve("/mirror/model", c.Mirror);
        server.Serve("/hub/model", c.Hub);
        const auto start = std::chrono::steady_clock::now();
        try {
            AiComponents::DownloadAsync({}, {}).get();
            FAIL() << "no error";
        } catch (const HttpRequestException& e) {
            // The error is the failing download's HTTP status line, not the sibling's
            // cancellation.
            EXPECT_EQ(std::string(e.what()), c.Error);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << "the sibling was not cancelled";
        // The hub is asked once only when the model's mirror failed on its own; a model cancelled
        // during its mirror download never tries the hub.
        EXPECT_EQ(server.RequestCount("/hub/model"), c.HubRequests);
        // Nothing is installed after either failure.
        EXPECT_EQ(AiComponents::GetState(), AiComponentsState::Missing);
        ExpectNoLeftovers();
    }
}

TEST_F(AiComponentsDownloadTest, TheCallerCancellingBothDownloadsIsACancellation) {
    Overrides.StallLimit = 20s;
    Overrides.RuntimeArchiveSha256 = std::string(64, 'a');
    ApplyOverrides();
    Server.Serve("/rt/" + FileName, HttpResponseSpec::WithBody("slow").HeldFor(30s));
    Server.Serve("/mirror/model", HttpResponseSpec::WithBody("slow").HeldFor(30s));
    std::stop_source source;
    // Runs with the caller's token while both responses are held for 30 s.
    auto download = AiComponents::DownloadAsync({}, source.get_token());
    // Both downloads are waiting on the server when the stop comes.
    EXPECT_TRUE(Server.WaitForRequests("/rt/" + FileName, 1));
    EXPECT_TRUE(Server.WaitForRequests("/mirror/model", 1));
    // A stop while both downloads wait must end with OperationCanceled rather than an HTTP error,
    // and must not fall back to the hub.
    source.request_stop();
    EXPECT_THROW(download.get(), OperationCanceled);
    EXPECT_EQ(Server.RequestCount("/hub/model"), 0);
    ExpectNoLeftovers();
}

TEST(AiRunDownloadsTest, JobsRunTogetherAndTheFirstRealErrorInOrderWins) {
    // The second job fails first; the first, cancelled by it, reports a
    // cancellation, so the second job's error is the one that stands.
    std::vector<AiComponents::DownloadJob> jobs;
    // Polls its token every 10 ms for up to 5 s, and throws OperationCanceled once a stop is
    // requested.
    jobs.push_back([](std::stop_token token) {
        return std::async(std::launch::async, [token] {
            for (int i = 0; i < 500 && !token.stop_requested(); ++i)
                std::this_thread::sleep_for(10ms);
            if (token.stop_requested())
                throw OperationCanceled();
        });
    });
    jobs.push_back([](std::stop_token) {
        // Fails at once, and that failure is what stops the first job.
        return std::async(std::launch::async, [] { throw IOException("second failed"); });
    });
    try {
        AiComponents::RunDownloadsAsync(std::move(jobs), {}).get();
        FAIL() << "no error";
    } catch (const IOException& e) {
        EXPECT_STREQ(e.what(), "second failed");
    }
    // An empty job list completes without error.
    EXPECT_NO_THROW(AiComponents::RunDownloadsAsync({}, {}).get());
}

}  // namespace
}  // namespace qen
