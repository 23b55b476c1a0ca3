#include "core/platform/OutputFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/ScratchFolder.h"

namespace qen {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Opens, writes the content and commits; the error of the first step that fails.
std::error_code WriteWhole(const std::string& path, const std::string& content) {
    std::error_code error;
    OutputFile file = OutputFile::Open(path, error);
    if (error)
        return error;
    if (::write(file.Descriptor(), content.data(), content.size()) !=
        static_cast<ssize_t>(content.size()))
        return std::error_code(errno, std::generic_category());
    return file.Commit();
}

std::size_t ItemCount(const std::string& folder) {
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// What another user may have put under the name in a folder that other
// users can write (mode 1777, 0777 or 0775): the user's own file behind a
// link, or a file of another user's. The user's file is never written
// through the link, the other user's file is never written into, and the
// name ends up as a new file of ours with the content.
TEST(OutputFileTest, SharedFolderNeverWritesThroughAPlantedName) {
    test::ScratchFolder scratch;
    const std::string mine = scratch.Write("home/profile", "private");
    const struct {
        const char* Name;
        fs::perms Mode;
        bool Link;  // else a file of another user
    } cases[] = {
        {"sticky world-writable, link", fs::perms(01777), true},
        {"world-writable, link", fs::perms(0777), true},
        {"group-writable, link", fs::perms(0775), true},
        {"world-writable, another user's file", fs::perms(0777), false},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string folder = scratch / ("shared" + std::to_string(++round));
        fs::create_directory(folder);
        fs::permissions(folder, c.Mode);
        const std::string name = folder + "/report.txt";
        const std::string theirs = folder + "/kept-by-them";
        if (c.Link) {
            fs::create_symlink(mine, name);
        } else {
            if (::geteuid() != 0) {
                std::printf("skipped \"%s\": needs root to give a file to another user\n", c.Name);
                continue;
            }
            std::ofstream(name) << "theirs";
            ASSERT_EQ(::chown(name.c_str(), 65534, 65534), 0);
            fs::create_hard_link(name, theirs);  // the other user's file by a second name
        }
        ASSERT_FALSE(WriteWhole(name, "report"));
        EXPECT_EQ(ReadAll(mine), "private");
        EXPECT_FALSE(fs::is_symlink(name));
        EXPECT_EQ(ReadAll(name), "report");
        struct stat info {};
        ASSERT_EQ(::stat(name.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, ::geteuid());
        if (!c.Link) {
            EXPECT_EQ(ReadAll(theirs), "theirs");
        }
        EXPECT_EQ(ItemCount(folder), c.Link ? 1u : 2u) << "no temporary file is left";
    }
}

// Elsewhere the name is opened as it always was: a link is followed (so
// names like /dev/stdout work) and an existing file is truncated.
TEST(OutputFileTest, PrivateFolderWritesTheNameAsItIs) {
    test::ScratchFolder scratch;
    fs::permissions(scratch.Path(), fs::perms(0755));
    const std::string target = scratch.Write("target.txt", "a much longer old content");
    const std::string link = scratch / "link.txt";
    fs::create_symlink(target, link);
    ASSERT_FALSE(WriteWhole(link, "new"));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(ReadAll(target), "new");
    EXPECT_FALSE(OutputFile::IsSharedFolder("/dev"));
    std::error_code error;
    OutputFile null = OutputFile::Open("/dev/null", error);
    EXPECT_FALSE(error) << error.message();
    EXPECT_FALSE(null.Commit());
}

// A file that is opened but never committed (a failed write, a stop)
// leaves the name as it was and no temporary file behind.
TEST(OutputFileTest, UncommittedFileInASharedFolderLeavesTheNameAlone) {
    test::ScratchFolder scratch;
    const std::string folder = scratch / "shared";
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms(01777));
    const std::string name = scratch.Write("shared/report.txt", "previous report");
    {
        std::error_code error;
        OutputFile file = OutputFile::Open(name, error);
        ASSERT_FALSE(error);
        ASSERT_EQ(::write(file.Descriptor(), "half", 4), 4);
        EXPECT_EQ(ItemCount(folder), 2u);
    }
    EXPECT_EQ(ReadAll(name), "previous report");
    EXPECT_EQ(ItemCount(folder), 1u);

    fs::create_directory(folder + "/a folder");
    std::error_code error;
    OutputFile onFolder = OutputFile::Open(folder + "/a folder", error);
    EXPECT_EQ(error, std::errc::is_a_directory);
    EXPECT_FALSE(onFolder.IsOpen());
}

}  // namespace
}  // namespace qen
