/*
 * Checks ElfImage::CheckComplete, both by path and on bytes in memory, against a whole system
 * library, cut-down copies of it, plain text, a folder and a missing file.
 */
#include "core/platform/ElfImage.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/FileText.h"
#include "support/ScratchFolder.h"
#include "support/TestPaths.h"

namespace qen {
namespace {

// A shared library of this system, to cut short.
std::string SystemLibrary() {
    // The first candidate that exists is used; when none does, the empty result makes the test
    // skip.
    for (const char* path : {"/lib/x86_64-linux-gnu/libc.so.6", "/lib/aarch64-linux-gnu/libc.so.6",
                             "/usr/lib/x86_64-linux-gnu/libz.so.1", test::OnnxRuntimeLibrary()}) {
        if (std::filesystem::exists(path))
            return path;
    }
    return "";
}

TEST(ElfImageTest, OnlyACompleteSharedLibraryPasses) {
    const std::string library = SystemLibrary();
    if (library.empty())
        GTEST_SKIP() << "no shared library of this system found to cut short";
    const std::string whole = test::ReadWholeFile(library);
    // Over 4096 bytes, so the "first 4 KiB" case really is cut short.
    ASSERT_GT(whole.size(), 4096u);
    EXPECT_EQ(ElfImage::CheckComplete(library), std::nullopt);
    EXPECT_EQ(ElfImage::CheckComplete(std::string_view(whole)), std::nullopt);

    // Bytes without the ELF start must report "not an ELF object"; those that start right but stop
    // early, at 64 bytes, at half or at 4096 bytes, must report "cut short".
    const struct {
        const char* Name;
        std::string Bytes;
        const char* Reason;
    } cases[] = {
        {"empty", "", "not an ELF object"},
        {"text", "#!/bin/sh\necho hello\n", "not an ELF object"},
        {"header only", whole.substr(0, 64), "cut short"},
        {"half", whole.substr(0, whole.size() / 2), "cut short"},
        {"first 4 KiB", whole.substr(0, 4096), "cut short"},
    };
    test::ScratchFolder scratch;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string path = scratch.Write("lib.so", c.Bytes);
        // Each case is judged both from the written file and from the bytes themselves, and both
        // must give the expected reason.
        for (const auto& problem :
             {ElfImage::CheckComplete(path), ElfImage::CheckComplete(std::string_view(c.Bytes))}) {
            ASSERT_TRUE(problem.has_value());
            EXPECT_NE(problem->find(c.Reason), std::string::npos) << *problem;
        }
    }
    EXPECT_NE(ElfImage::CheckComplete(scratch.Path()), std::nullopt) << "a folder";
    EXPECT_NE(ElfImage::CheckComplete(scratch / "missing.so"), std::nullopt);
}

}  // namespace
}  // namespace qen
