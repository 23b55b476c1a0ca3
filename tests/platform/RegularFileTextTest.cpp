#include "core/platform/RegularFileText.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>

#include "support/ScratchFolder.h"

namespace qen {
namespace {

TEST(RegularFileTextTest, ReadsOnlyRegularFilesWithinTheBound) {
    test::ScratchFolder folder;
    const std::string fifo = folder / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string text = "{\"a\": 1}\n";
    const std::string file = folder.Write("file.json", text);
    const std::string large = folder.Write("large.json", std::string(3 << 20, ' '));
    const struct {
        std::string Path;
        std::uint64_t Bound;
        std::string Error;  // empty: reads `text`
    } cases[] = {
        {file, 1 << 20, ""},
        {file, text.size(), ""},
        {large, 2 << 20, "The file is larger than 2 MiB."},
        {fifo, 1 << 20, "The file is not a regular file."},
        {"/dev/zero", 1 << 20, "The file is not a regular file."},
        {folder.Path(), 1 << 20, "The file is not a regular file."},
        {folder / "missing", 1 << 20, "The file could not be opened."},
    };
    for (const auto& c : cases) {
        try {
            EXPECT_EQ(ReadRegularFileText(c.Path, c.Bound), text) << c.Path;
            EXPECT_EQ(c.Error, "") << c.Path;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.Error) << c.Path;
        }
    }
}

}  // namespace
}  // namespace qen
