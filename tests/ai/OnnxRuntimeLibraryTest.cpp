/*
 * Checks that the ONNX Runtime loader refuses a library cut short and a library of another
 * version, naming the path and the reason in an OnnxRuntimeLoadException instead of loading
 * either. Each case forks a child that points the loader at its file and reports the outcome as an
 * exit code, which the parent checks.
 */
#include "core/ai/OnnxRuntimeLibrary.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ai/EmbedderTestSupport.h"
#include "core/ai/OnnxRuntimeException.h"
#include "support/ChildRun.h"
#include "support/ScratchFolder.h"
#include "support/TestPaths.h"

namespace qen {
namespace {

// A library the runtime must not be loaded from is refused with a reason,
// never loaded: each case runs in a child process of its own, since a
// process loads the runtime once, and since a library cut short used to
// kill the process inside dlopen (SIGBUS).
TEST(OnnxRuntimeLibraryTest, RefusedLibrariesFailTheLoadWithTheirReason) {
    const std::string runtime = test::OnnxRuntimeLibraryPath();
    if (!std::filesystem::exists(runtime))
        GTEST_SKIP() << "no ONNX Runtime library at " << runtime;
    // A forked child inherits the loaded runtime, so in a process that has already loaded it the
    // cases could not reach a fresh load.
    if (OnnxRuntimeLibrary::LoadedPath())
        GTEST_SKIP() << "this process has loaded the runtime already";
    test::ScratchFolder scratch;
    std::string bytes;
    {
        std::ifstream in(runtime, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        bytes = text.str();
    }
    // The short copy carries the library's own file name but only a third of its bytes.
    const struct {
        const char* Name;
        std::string Path;
        const char* Reason;
    } cases[] = {
        {"cut short", scratch.Write("libonnxruntime.so.1.23.2", bytes.substr(0, bytes.size() / 3)),
         "not loaded: the file is cut short"},
        {"another version", test::OtherOnnxRuntime(), "ONNX Runtime 1.22.0 is not version 1.23.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // Flushing before fork keeps buffered output from being written once by each process.
        std::fflush(nullptr);
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            test::EndChildWithParent(parent, 120);
            // The locator makes EnsureLoaded look only at this case's file.
            OnnxRuntimeLibrary::SetLocator(
                [path = c.Path] { return std::optional<std::string>(path); });
            try {
                OnnxRuntimeLibrary::EnsureLoaded();
            } catch (const OnnxRuntimeLoadException& error) {
                const std::string text = error.what();
                // The child leaves through _exit so neither test framework teardown nor atexit
                // handlers run in it; status 0 means the message named the path and its reason.
                const bool named = text.find(c.Path + ": " + c.Reason) != std::string::npos;
                if (!named)
                    std::fprintf(stderr, "%s\n", text.c_str());
                ::_exit(named ? 0 : 2);
            } catch (...) {
                ::_exit(3);
            }
            ::_exit(OnnxRuntimeLibrary::LoadedPath() == c.Path ? 4 : 5);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child killed by a signal, as a crash inside the load would be, fails here before its
        // exit status is read.
        ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0)
            << "2 another message, 3 another error, 4 the library was loaded, 5 another was loaded";
    }
}

}  // namespace
}  // namespace qen
