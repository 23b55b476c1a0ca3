/*
 * Checks how AiComponents reads the AI folder without downloading anything. The tests cover the
 * state derived from which runtime library, version marker and model are present, the choice among
 * runtime library names, and the ready check with its message. They also cover the download plan
 * from built-in and overridden settings, the resolver that loads the runtime by full path, the
 * refusal of components other users could change, and the text and equality of progress reports.
 * Trust warnings pile up until TakeTrustWarnings takes them.
 */
#include "core/ai/AiComponents.h"

#include <dlfcn.h>
#include <grp.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "ai/AiTestSupport.h"
#include "core/common/Errors.h"

namespace qen {
namespace {

namespace fs = std::filesystem;
using test::AiFolderTest;

class AiComponentsTest : public AiFolderTest {};

TEST_F(AiComponentsTest, StateFollowsTheFilesInTheFolder) {
    struct Case {
        const char* Name;
        std::vector<std::pair<std::string, std::string>> Files;  // name, content
        AiComponentsState Expected;
    };
    // The model file name comes from AiComponents, so the cases follow it.
    const std::string model(AiComponents::ModelFileName);
    // After a byte-order mark, blanks and line ends are trimmed, the marker must read exactly the
    // runtime version; a leading v or another version fails. A runtime needs both a library and
    // the marker, while a model counts even at 0 bytes. Missing means neither part is usable;
    // RuntimeMissing and ModelMissing mean only the other part is present.
    const Case cases[] = {
        {"empty folder", {}, AiComponentsState::Missing},
        {"complete",
         {{"libonnxruntime.so.1.23.2", "x"}, {"runtime.version", "1.23.2"}, {model, "m"}},
         AiComponentsState::Ready},
        {"marker with a line end",
         {{"libonnxruntime.so.1.23.2", "x"}, {"runtime.version", "1.23.2\r\n"}, {model, "m"}},
         AiComponentsState::Ready},
        {"marker with byte-order mark and blanks",
         {{"libonnxruntime.so.1.23.2", "x"},
          {"runtime.version", "\xEF\xBB\xBF 1.23.2 \n"},
          {model, "m"}},
         AiComponentsState::Ready},
        {"marker with a leading v",
         {{"libonnxruntime.so", "x"}, {"runtime.version", "v1.23.2"}, {model, "m"}},
         AiComponentsState::RuntimeMissing},
        {"marker of another version",
         {{"libonnxruntime.so", "x"}, {"runtime.version", "1.22.0"}, {model, "m"}},
         AiComponentsState::RuntimeMissing},
        {"library without marker, model",
         {{"libonnxruntime.so", "x"}, {model, "m"}},
         AiComponentsState::RuntimeMissing},
        {"library without marker, no model",
         {{"libonnxruntime.so", "x"}},
         AiComponentsState::Missing},
        {"model of 0 bytes counts",
         {{"onnxruntime.dll", "x"}, {"runtime.version", "1.23.2"}, {model, ""}},
         AiComponentsState::Ready},
        {"runtime without model",
         {{"libonnxruntime.1.23.2.dylib", "x"}, {"runtime.version", "1.23.2"}},
         AiComponentsState::ModelMissing},
        {"only a providers library",
         {{"libonnxruntime_providers_shared.so", "x"}, {"runtime.version", "1.23.2"}, {model, "m"}},
         AiComponentsState::RuntimeMissing},
        {"marker alone", {{"runtime.version", "1.23.2"}}, AiComponentsState::Missing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case starts from an empty folder.
        fs::remove_all(Ai());
        fs::create_directories(Ai());
        for (const auto& [name, content] : c.Files)
            Scratch.Write("ai/" + name, content);
        EXPECT_EQ(AiComponents::GetState(), c.Expected);
    }
    // With no AI folder at all, the state is Missing too.
    fs::remove_all(Ai());
    EXPECT_EQ(AiComponents::GetState(), AiComponentsState::Missing) << "no AI folder at all";
}

TEST_F(AiComponentsTest, FindRuntimeLibraryPicksTheLongestMatchingName) {
    struct Case {
        const char* Name;
        std::vector<std::string> Files;
        std::string Expected;  // "" for none
    };
    // The longest matching name wins, so the full-version file beats its shorter links, and
    // matching ignores letter case. The providers library never counts, however long its name.
    // onnxruntime.so.bak matches, while onnxruntime.dll.bak, onnxruntime.txt and libfoo.so do not.
    const Case cases[] = {
        {"three version suffixes",
         {"libonnxruntime.so", "libonnxruntime.so.1.23.2", "libonnxruntime.so.1",
          "libonnxruntime_providers_shared.so"},
         "libonnxruntime.so.1.23.2"},
        {"capital letters", {"ONNXRUNTIME.DLL", "readme.txt"}, "ONNXRUNTIME.DLL"},
        {"providers never chosen", {"libonnxruntime_providers_cuda_and_more_and_more.so"}, ""},
        {"other files", {"onnxruntime.txt", "libfoo.so", "onnxruntime.dll.bak"}, ""},
        {"a .so anywhere", {"onnxruntime.so.bak"}, "onnxruntime.so.bak"},
        {"macOS name",
         {"libonnxruntime.1.23.2.dylib", "libonnxruntime.dylib"},
         "libonnxruntime.1.23.2.dylib"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove_all(Ai());
        fs::create_directories(Ai());
        for (const auto& name : c.Files)
            Scratch.Write("ai/" + name);
        const auto found = AiComponents::FindRuntimeLibrary();
        if (c.Expected.empty()) {
            EXPECT_FALSE(found) << found.value_or("");
        } else {
            // The result is the full path inside the AI folder.
            EXPECT_EQ(found.value_or("none"), Ai(c.Expected));
        }
    }
}

TEST_F(AiComponentsTest, FindRuntimeLibraryLooksOnlyAtFilesDirectlyInTheFolder) {
    // A folder, a file in a subfolder and a dangling link all carry matching names, yet none of
    // them counts.
    fs::create_directories(Ai("libonnxruntime.so.folder"));
    Scratch.Write("ai/sub/libonnxruntime.so.1.23.2");
    fs::create_symlink(Scratch / "nowhere", Ai("libonnxruntime.so.dangling"));
    EXPECT_FALSE(AiComponents::FindRuntimeLibrary());
    // A plain file directly in the folder is found.
    Scratch.Write("ai/libonnxruntime.so");
    EXPECT_EQ(AiComponents::FindRuntimeLibrary().value_or(""), Ai("libonnxruntime.so"));
}

TEST_F(AiComponentsTest, EnsureReadyNamesTheStateAndTheFolder) {
    // The runtime is in place and the model is missing, so the check fails with ModelMissing.
    fs::create_directories(Ai());
    Scratch.Write("ai/libonnxruntime.so.1.23.2");
    Scratch.Write("ai/runtime.version", "1.23.2");
    try {
        AiComponents::EnsureReady();
        FAIL() << "no error";
    } catch (const InvalidOperationException& e) {
        // The message names the state, the folder and the two files to place by hand.
        EXPECT_EQ(std::string(e.what()),
                  "AI matching components are not available (ModelMissing). Download them in "
                  "Settings \u2192 "
                  "Matching, or place onnxruntime 1.23.2 and dinov2-small-int8.onnx into '" +
                      Ai() + "'.");
    }
    // A 0-byte model is enough for the check to pass.
    Scratch.Write("ai/dinov2-small-int8.onnx", "");
    EXPECT_NO_THROW(AiComponents::EnsureReady());
    EXPECT_EQ(AiComponents::ModelPath(), Ai("dinov2-small-int8.onnx"));
}

TEST_F(AiComponentsTest, DownloadPlanOfThisSystem) {
    // The overridden base address is joined with the plan's file name.
    Overrides.RuntimeBaseAddress = "https://example.invalid/base/";
    ApplyOverrides();
    const RuntimeDownloadPlan plan = AiComponents::GetRuntimeDownloadPlan();
#if defined(__linux__) && defined(__x86_64__)
    EXPECT_EQ(plan.FileName, "onnxruntime-linux-x64-1.23.2.tgz");
#endif
    EXPECT_EQ(plan.Address, "https://example.invalid/base/" + plan.FileName);
    // Clearing the overrides brings back the built-in base address, which uses HTTPS.
    detail::SetAiInstallerOverrides(std::nullopt);
    EXPECT_EQ(AiComponents::GetRuntimeDownloadPlan().Address,
              std::string(AiInstallerConfig::RuntimeReleaseBaseAddress) + plan.FileName);
    EXPECT_EQ(AiInstallerConfig::RuntimeReleaseBaseAddress.substr(0, 8), "https://");
    // The built-in archive digest is a full 64-digit hex SHA-256.
    EXPECT_EQ(AiInstallerConfig::RuntimeArchiveSha256("onnxruntime-linux-x64-1.23.2.tgz").size(),
              64u);
    // There is no built-in model digest, so without an override the model is never fetched.
    EXPECT_TRUE(AiInstallerConfig::ModelSha256.empty());
}

TEST_F(AiComponentsTest, ResolverLoadsTheLibraryOfTheAiFolderByFullPath) {
    // Before the resolver is installed the name is left to the system.
    if (!AiComponents::IsResolverInstalled()) {
        // Checked only when the resolver is not yet installed, since an earlier test in the
        // process may have installed it.
        EXPECT_FALSE(AiComponents::ResolveRuntimeLibrary("libonnxruntime.so.1"));
    }
    // Called twice, so a repeated install must be accepted.
    AiComponents::EnsureResolverInstalled();
    AiComponents::EnsureResolverInstalled();
    EXPECT_TRUE(AiComponents::IsResolverInstalled());

    fs::create_directories(Ai());
    // An empty folder gives no library to resolve to.
    EXPECT_FALSE(AiComponents::ResolveRuntimeLibrary("libonnxruntime.so.1"))
        << "nothing in the folder";

    // Any real shared library stands in for the runtime: only the path matters.
    const std::string standIn = "/lib/x86_64-linux-gnu/libz.so.1";
    if (!fs::exists(standIn))
        GTEST_SKIP() << "no " << standIn << " to stand in for the runtime library";
    // A copy of the system zlib, placed under the runtime's full-version name.
    fs::copy_file(standIn, Ai("libonnxruntime.so.1.23.2"));
    // The requested name matches whatever its letter case and resolves to the file's full path in
    // the AI folder.
    EXPECT_EQ(AiComponents::ResolveRuntimeLibrary("LibOnnxRuntime.so.1").value_or(""),
              Ai("libonnxruntime.so.1.23.2"));
    EXPECT_FALSE(AiComponents::ResolveRuntimeLibrary("libz.so.1"))
        << "other names keep the default lookup";
    void* handle = AiComponents::LoadRuntimeLibrary("libonnxruntime.so.1");
    ASSERT_NE(handle, nullptr);
    // Finding zlib's inflate shows that the handle is the copied file.
    EXPECT_NE(::dlsym(handle, "inflate"), nullptr);
    ::dlclose(handle);

    std::string error;
    // A name that cannot be loaded gives null and fills the error text.
    EXPECT_EQ(AiComponents::LoadRuntimeLibrary("libqen-no-such-library.so", &error), nullptr);
    EXPECT_FALSE(error.empty());
}

// Another user who can write to the AI folder, or to a component, could
// have put his own library there: every such component counts as missing,
// with the reason as a warning, and nothing is installed into such a folder.
TEST_F(AiComponentsTest, ComponentsOtherUsersCouldChangeCountAsMissing) {
    const std::string library = "libonnxruntime.so.1.23.2";
    const std::string model(AiComponents::ModelFileName);
    const std::string marker(AiComponents::VersionMarkerFileName);
    // A folder every user can write, holding a library for the link cases.
    const fs::path shared = Scratch / "shared";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms(0777));
    const std::string sharedLibrary = Scratch.Write("shared/libonnxruntime.so.1.23.2", "x");
    const bool root = ::geteuid() == 0;
    // Gives a path to the ids 65534; lchown changes a link itself rather than its target, and only
    // root may do this.
    const auto chown = [](const std::string& path) {
        ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0);
    };
    // Each case spoils one part of a Ready folder. A folder problem makes the state Missing, a
    // library or marker problem RuntimeMissing, and a model problem ModelMissing. The expected
    // warning names the path at fault.
    const struct {
        const char* Name;
        bool NeedsRoot;
        std::function<void()> Spoil;
        AiComponentsState Expected;
        std::string Warning;
    } cases[] = {
        {"world-writable folder", false, [&] { fs::permissions(Ai(), fs::perms(0777)); },
         AiComponentsState::Missing, "the AI folder '" + Ai() + "' can be written by other users"},
        {"folder writable by a group others are in", true,
         [&] {
             fs::permissions(Ai(), fs::perms(0775));
             ASSERT_EQ(::chown(Ai().c_str(), -1, 65534), 0);
         },
         AiComponentsState::Missing, "the AI folder '" + Ai() + "' can be written by other users"},
        {"library writable by others", false,
         [&] { fs::permissions(Ai(library), fs::perms(0646)); }, AiComponentsState::RuntimeMissing,
         "'" + Ai(library) + "' can be written by other users"},
        {"library linked into a shared folder", false,
         [&] {
             fs::remove(Ai(library));
             fs::create_symlink(sharedLibrary, Ai(library));
         },
         AiComponentsState::RuntimeMissing, "in a folder other users can write"},
        {"library linked through a folder others can write", false,
         [&] {
             fs::remove(Ai(library));
             fs::create_symlink(Scratch.Write("shared/lib/libonnxruntime.so.1.23.2", "x"),
                                Ai(library));
             // The link's target folder is not writable by others, but its parent shared is, and
             // the warning names shared: folders above the target are checked too.
             fs::permissions(shared / "lib", fs::perms(0755));
         },
         AiComponentsState::RuntimeMissing,
         "'" + shared.string() + "' can be written by other users"},
        {"library of another user", true, [&] { chown(Ai(library)); },
         AiComponentsState::RuntimeMissing, "'" + Ai(library) + "' belongs to another user"},
        {"library link of another user", true,
         [&] {
             const std::string real = Scratch.Write("mine/libonnxruntime.so.1.23.2", "x");
             fs::remove(Ai(library));
             fs::create_symlink(real, Ai(library));
             chown(Ai(library));
         },
         AiComponentsState::RuntimeMissing, "'" + Ai(library) + "' is a link of another user"},
        {"marker of another user", true, [&] { chown(Ai(marker)); },
         AiComponentsState::RuntimeMissing, "'" + Ai(marker) + "' belongs to another user"},
        {"model writable by a group others are in", true,
         [&] {
             fs::permissions(Ai(model), fs::perms(0664));
             ASSERT_EQ(::chown(Ai(model).c_str(), -1, 65534), 0);
         },
         AiComponentsState::ModelMissing, "'" + Ai(model) + "' can be written by other users"},
    };
    // Warnings already pending start the list, and each case adds its own, so the search below
    // covers everything collected.
    std::vector<std::string> warnings = AiComponents::TakeTrustWarnings();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Cases that chown to another id need root; without root they are reported as skipped.
        if (c.NeedsRoot && !root) {
            std::printf("skipped \"%s\": files can be given to another user only as root\n",
                        c.Name);
            continue;
        }
        fs::remove_all(Ai());
        fs::create_directories(Ai());
        // The folder is set to 0755, so the unspoiled setup is Ready before each spoil.
        fs::permissions(Ai(), fs::perms(0755));
        Scratch.Write("ai/" + library, "x");
        Scratch.Write("ai/" + marker, "1.23.2");
        Scratch.Write("ai/" + model, "m");
        ASSERT_EQ(AiComponents::GetState(), AiComponentsState::Ready);
        c.Spoil();
        EXPECT_EQ(AiComponents::GetState(), c.Expected);
        // Warnings are taken out of AiComponents and kept, and the case's warning must appear
        // somewhere in the collected list.
        for (std::string& w : AiComponents::TakeTrustWarnings())
            warnings.push_back(std::move(w));
        EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [&](const std::string& w) {
            return w.find(c.Warning) != std::string::npos;
        })) << c.Warning;
    }

    // A folder anyone can write makes the download refuse to run, with the folder named in the
    // error.
    fs::permissions(Ai(), fs::perms(0777));
    try {
        AiComponents::DownloadAsync({}, {}).get();
        ADD_FAILURE() << "a download into a folder other users can write";
    } catch (const IOException& error) {
        EXPECT_NE(std::string(error.what())
                      .find("The AI components are not installed: the AI folder '" + Ai()),
                  std::string::npos)
            << error.what();
    }
}

// Under umask 002 every user has a group of his own, and his folders are
// 0775: a folder (and files) writable only by such a group are his alone,
// while the same bits for a group another user is in are not.
TEST_F(AiComponentsTest, GroupOfTheUserAloneIsNoOtherUser) {
    const group* rootGroup = ::getgrgid(0);
    // Runs only as root, with a root group that lists no members, so group 0 stands for root
    // alone.
    if (::geteuid() != 0 || rootGroup == nullptr || rootGroup->gr_mem[0] != nullptr)
        GTEST_SKIP() << "needs root and a root group of root alone";
    const std::string library = "libonnxruntime.so.1.23.2";
    const std::string model(AiComponents::ModelFileName);
    const std::string parent = fs::path(Ai()).parent_path().string();
    fs::remove_all(Ai());
    fs::create_directories(Ai());
    Scratch.Write("ai/" + library, "x");
    Scratch.Write("ai/runtime.version", "1.23.2");
    Scratch.Write("ai/" + model, "m");
    // The parent folder gets the same bits, because it is checked along with the AI folder.
    for (const std::string& path : {parent, Ai()})
        ASSERT_EQ(::chmod(path.c_str(), 0775), 0);
    for (const std::string& name : {library, model})
        ASSERT_EQ(::chmod(Ai(name).c_str(), 0664), 0);
    // Group 0 holds root alone, so group write stays private and the state is Ready. For group
    // 65534, the same bits give Missing and a reported trust problem.
    for (const gid_t group : {gid_t{0}, gid_t{65534}}) {
        SCOPED_TRACE(group);
        for (const std::string& path : {parent, Ai(), Ai(library), Ai(model)})
            ASSERT_EQ(::chown(path.c_str(), 0, group), 0);
        EXPECT_EQ(AiComponents::GetState(),
                  group == 0 ? AiComponentsState::Ready : AiComponentsState::Missing);
        EXPECT_EQ(AiComponents::TrustProblem().has_value(), group != 0);
    }
    // Drops the warnings this test caused.
    AiComponents::TakeTrustWarnings();
}

TEST(AiDownloadProgressTest, TextAndEquality) {
    EXPECT_EQ((AiDownloadProgress{"AI model", 5, 10}).ToString(),
              "AiDownloadProgress { Step = AI model, BytesDone = 5, BytesTotal = 10 }");
    // An absent total prints as nothing after "BytesTotal =".
    EXPECT_EQ((AiDownloadProgress{"AI model", 5, std::nullopt}).ToString(),
              "AiDownloadProgress { Step = AI model, BytesDone = 5, BytesTotal =  }");
    EXPECT_EQ((AiDownloadProgress{"a", 1, 2}), (AiDownloadProgress{"a", 1, 2}));
    // Equality includes the total, whether present or absent.
    EXPECT_NE((AiDownloadProgress{"a", 1, 2}), (AiDownloadProgress{"a", 1, std::nullopt}));
}

}  // namespace
}  // namespace qen
