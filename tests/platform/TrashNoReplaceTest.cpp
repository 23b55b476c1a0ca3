// A move to the trash never replaces an entry that is already there, even
// one without an info file of its own (another program's, or left by a
// crash between its two steps): the file takes the next free name.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include "core/platform/HeldFolder.h"
#include "core/platform/Trash.h"
#include "support/FileText.h"
#include "support/ScratchFolder.h"

namespace qen {
namespace {

namespace fs = std::filesystem;

// Each case plants an item under the trash's files folder at the name the moved file would first
// try, with no info file beside it, then trashes media/clip.mp4 and checks that the plant is
// untouched and the file took the next name.
TEST(TrashNoReplaceTest, EntryWithoutItsInfoIsNeverReplaced) {
    const struct {
        const char* Name;
        // Plant gets the path inside the trash and a path outside it, which only the link case
        // uses as its target.
        std::function<void(const fs::path& at, const fs::path& elsewhere)> Plant;
        std::function<bool(const fs::path& at)> Intact;
    } cases[] = {
        {"a file", [](const fs::path& at, const fs::path&) { std::ofstream(at) << "theirs"; },
         [](const fs::path& at) {
             return fs::is_regular_file(at) && test::ReadWholeFile(at) == "theirs";
         }},
        {"a folder",
         [](const fs::path& at, const fs::path&) {
             fs::create_directory(at);
             std::ofstream(at / "inside") << "theirs";
         },
         [](const fs::path& at) { return test::ReadWholeFile(at / "inside") == "theirs"; }},
        {"a link",
         [](const fs::path& at, const fs::path& elsewhere) {
             std::ofstream(elsewhere) << "theirs";
             fs::create_symlink(elsewhere, at);
         },
         [](const fs::path& at) {
             // ReadWholeFile reads through the link, so "theirs" shows that its target outside the
             // trash kept its content too.
             return fs::is_symlink(at) && test::ReadWholeFile(at) == "theirs";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // A fresh scratch folder per case, so each trash holds only that case's plant.
        test::ScratchFolder scratch;
        const fs::path media = fs::path(scratch.Path()) / "media";
        const fs::path data = fs::path(scratch.Path()) / "data";
        const fs::path files = data / "Trash" / "files", info = data / "Trash" / "info";
        fs::create_directories(media);
        fs::create_directories(files);
        fs::create_directories(info);
        for (const fs::path& made : {data / "Trash", files, info})
            fs::permissions(made, fs::perms::owner_all);
        ::setenv("XDG_DATA_HOME", data.c_str(), 1);
        c.Plant(files / "clip.mp4", fs::path(scratch.Path()) / "elsewhere");
        std::ofstream(media / "clip.mp4") << "mine";

        std::error_code error;
        const HeldFolder folder = HeldFolder::Open(media.string(), error);
        ASSERT_FALSE(error) << error.message();
        const std::optional<struct stat> entry = folder.Look("clip.mp4", false);
        ASSERT_TRUE(entry);
        // The id from the stat taken just above ties the move to this very file; the move is
        // expected to yield no value.
        EXPECT_EQ(Trash::MoveToTrash(folder, media.string(), "clip.mp4", FolderItemId::Of(*entry)),
                  std::nullopt);
        ::unsetenv("XDG_DATA_HOME");

        EXPECT_TRUE(c.Intact(files / "clip.mp4"));
        // The free name puts the number before the extension, giving clip.2.mp4.
        EXPECT_EQ(test::ReadWholeFile(files / "clip.2.mp4"), "mine");
        EXPECT_TRUE(fs::exists(info / "clip.2.mp4.trashinfo"));
        EXPECT_FALSE(fs::exists(info / "clip.mp4.trashinfo")) << "the name it could not take";
        EXPECT_FALSE(fs::exists(media / "clip.mp4"));
    }
}

}  // namespace
}  // namespace qen
