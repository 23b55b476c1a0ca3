// The runtime library is loaded from the file that was checked, by its
// descriptor, and only from folders no other user can change.

#include "core/ai/CheckedLibrary.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/ChildRun.h"
#include "support/ScratchFolder.h"

namespace qen {
namespace {

namespace fs = std::filesystem;

// Any small library of the system serves: only where it is loaded from counts.
constexpr const char* kSystemLibrary = "/usr/lib/x86_64-linux-gnu/libz.so.1";

TEST(CheckedLibraryTest, LoadsTheCheckedFileAndRefusesOneOthersCanChange) {
    if (!fs::exists(kSystemLibrary))
        GTEST_SKIP() << "no " << kSystemLibrary << " to load";
    test::ScratchFolder scratch;
    const std::string ai = scratch / "ai";
    fs::create_directory(ai);
    fs::copy_file(kSystemLibrary, ai + "/libonnxruntime.so.1.23.2");
    std::string why;
    void* handle = detail::LoadCheckedLibrary(ai + "/libonnxruntime.so.1.23.2", why);
    EXPECT_NE(handle, nullptr) << why;
    if (handle)
        ::dlclose(handle);

    ASSERT_EQ(::chmod((ai + "/libonnxruntime.so.1.23.2").c_str(), 0757), 0);
    EXPECT_EQ(detail::LoadCheckedLibrary(ai + "/libonnxruntime.so.1.23.2", why), nullptr);
    EXPECT_EQ(why,
              "not loaded: '" + ai + "/libonnxruntime.so.1.23.2' can be written by other users");
}

// The AI folder's link leads into a folder of another user's, who keeps
// swapping the library's folder for one of his own. Whichever is there at
// the moment, nothing is loaded from it.
TEST(CheckedLibraryTest, LinkIntoAFolderAnotherUserRenamesLoadsNothing) {
    if (!test::CanBecomeOtherUser())
        GTEST_SKIP() << "needs root to act as two users";
    if (!fs::exists(kSystemLibrary))
        GTEST_SKIP() << "no " << kSystemLibrary << " to load";
    test::ScratchFolder scratch;
    ASSERT_EQ(::chmod(scratch.Path().c_str(), 0755), 0);
    const std::string ai = scratch / "ai";
    const std::string theirs = scratch / "theirs";
    fs::create_directories(theirs + "/lib");
    fs::create_directories(theirs + "/evil");
    fs::copy_file(kSystemLibrary, theirs + "/lib/libonnxruntime.so.1.23.2");
    fs::copy_file(kSystemLibrary, theirs + "/evil/libonnxruntime.so.1.23.2");
    for (const std::string& path :
         {theirs, theirs + "/evil", theirs + "/evil/libonnxruntime.so.1.23.2"})
        ASSERT_EQ(::chown(path.c_str(), test::kOtherUser, test::kOtherUser), 0);
    fs::create_directory(ai);
    const std::string link = ai + "/libonnxruntime.so.1.23.2";
    fs::create_symlink(theirs + "/lib/libonnxruntime.so.1.23.2", link);

    // The other user's process runs beside this one from here on.
    test::ForkedChild attacker(
        [&]() -> std::string {
            const std::string lib = theirs + "/lib", parked = theirs + "/parked",
                              evil = theirs + "/evil";
            std::ofstream(theirs + "/started") << "";
            while (!fs::exists(theirs + "/stop")) {
                ::rename(lib.c_str(), parked.c_str());
                ::rename(evil.c_str(), lib.c_str());
                ::rename(lib.c_str(), evil.c_str());
                ::rename(parked.c_str(), lib.c_str());
            }
            return "";
        },
        test::kOtherUser, std::chrono::seconds(300));
    const auto startedBy = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!fs::exists(theirs + "/started") && std::chrono::steady_clock::now() < startedBy)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (int i = 0; i < 200; ++i) {
        std::string why;
        void* handle = detail::LoadCheckedLibrary(link, why);
        EXPECT_EQ(handle, nullptr) << "round " << i;
        if (handle) {
            ::dlclose(handle);
            break;
        }
        EXPECT_TRUE(why.starts_with("not loaded: '" + theirs + "' belongs to another user")) << why;
    }
    std::ofstream(theirs + "/stop") << "";
    EXPECT_EQ(attacker.Wait(), "");
}

}  // namespace
}  // namespace qen
