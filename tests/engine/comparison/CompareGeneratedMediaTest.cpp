// A scan followed by a comparison through ScanEngine, on small videos made
// with ffmpeg: a video and its re-encode group, its mirror joins only with
// the flip setting, an unrelated video never does, and two hard links of
// one file group only while ExcludeHardLinks is off.

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/catalogue/Catalogue.h"
#include "core/engine/run/ScanEngine.h"
#include "core/media/grabs/FfmpegEngine.h"
#include "core/media/probing/FFProbeEngine.h"
#include "core/media/tools/FfmpegCliTimeouts.h"
#include "core/runtime/Logger.h"
#include "media/MediaTestSupport.h"
#include "support/ScanEngineTestAccess.h"
#include "support/ScratchFolder.h"

namespace qen {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kEncode{"-c:v", "libx264", "-pix_fmt", "yuv420p", "-an"};

std::vector<std::string> With(std::vector<std::string> arguments,
                              const std::vector<std::string>& more) {
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
}

struct Sources {
    std::string Original, Reencode, Mirror, Unrelated;
};

Sources MakeSources() {
    Sources s;
    s.Original = test::MakeMedia("compare-original.mp4",
                                 With({"-f", "lavfi", "-i", "testsrc2=s=96x64:r=25:d=4"}, kEncode));
    if (s.Original.empty())
        return s;
    // Another encoder setting of the same picture: other bytes, other size.
    s.Reencode =
        test::MakeMedia("compare-reencode.mp4", With({"-i", s.Original, "-crf", "30"}, kEncode));
    s.Mirror =
        test::MakeMedia("compare-mirror.mp4", With({"-i", s.Original, "-vf", "hflip"}, kEncode));
    s.Unrelated =
        test::MakeMedia("compare-unrelated.mp4",
                        With({"-f", "lavfi", "-i", "mandelbrot=s=96x64:r=25", "-t", "4"}, kEncode));
    return s;
}

using PathGroups = std::set<std::set<std::string>>;

TEST(CompareGeneratedMediaTest, GroupsOfAScannedFolder) {
    if (FfmpegEngine::FFmpegPath().empty() || FFProbeEngine::FFprobePath().empty() ||
        !test::HasTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg and ffprobe are needed";
    const Sources sources = MakeSources();
    ASSERT_FALSE(sources.Original.empty() || sources.Reencode.empty() || sources.Mirror.empty() ||
                 sources.Unrelated.empty());

    struct File {
        const char* Name;
        const std::string* Source;  // null: a hard link of the case's first file
    };
    const struct {
        const char* Name;
        std::vector<File> Files;
        bool Flip;
        bool ExcludeHardLinks;
        PathGroups Expected;
        std::set<std::string> Flipped;  // items that carry the Flipped flag
    } kCases[] = {
        {"re-encode, mirror without the flip setting",
         {{"a.mp4", &sources.Original},
          {"b.mp4", &sources.Reencode},
          {"c.mp4", &sources.Mirror},
          {"d.mp4", &sources.Unrelated}},
         false,
         false,
         {{"a.mp4", "b.mp4"}},
         {}},
        {"re-encode, mirror with the flip setting",
         {{"a.mp4", &sources.Original},
          {"b.mp4", &sources.Reencode},
          {"c.mp4", &sources.Mirror},
          {"d.mp4", &sources.Unrelated}},
         true,
         false,
         {{"a.mp4", "b.mp4", "c.mp4"}},
         {"c.mp4"}},
        {"hard links kept",
         {{"a.mp4", &sources.Original}, {"b.mp4", nullptr}, {"d.mp4", &sources.Unrelated}},
         false,
         false,
         {{"a.mp4", "b.mp4"}},
         {}},
        {"hard links left out",
         {{"a.mp4", &sources.Original}, {"b.mp4", nullptr}, {"d.mp4", &sources.Unrelated}},
         false,
         true,
         {},
         {}},
    };
    // The machine running the tests may be loaded far beyond its cores: an
    // idle-priority grab starved by other work gives way soon to its retry
    // at normal priority, which is judged by its own progress, not the clock.
    detail::CliTimeouts().GrabMs = 5'000;
    struct RestoreTimeout {
        ~RestoreTimeout() { detail::CliTimeouts().GrabMs = 15'000; }
    } restore;
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.Name);
        test::ScratchFolder folder;
        const std::string media = folder / "media";
        const std::string log = folder / "log.txt";
        fs::create_directories(media);
        fs::create_directories(folder / "db");
        for (const File& file : c.Files) {
            if (file.Source)
                fs::copy_file(*file.Source, media + "/" + file.Name);
            else
                fs::create_hard_link(media + "/" + c.Files.front().Name, media + "/" + file.Name);
        }
        Logger logger{[log] { return log; }};
        {
            ScanEngine engine;
            ScanEngineTestAccess(engine).EngineLog() = &logger;
            engine.Settings.IncludeList().Add(media);
            engine.Settings.ThumbnailCount = 2;
            // Decoded in the process where the libraries load, so that a
            // busy machine only slows the scan (the tool path, at idle
            // priority, is tested on its own).
            engine.Settings.UseNativeFfmpegBinding = true;
            engine.Settings.CompareHorizontallyFlipped = c.Flip;
            engine.Settings.ExcludeHardLinks = c.ExcludeHardLinks;
            const auto catalogue = std::make_shared<Catalogue>(CatalogueFolder(folder / "db"));
            engine.StartSearch(catalogue, true);
            engine.WaitForRun();

            // Every file was analysed (a failed grab would leave it out of the comparison).
            for (const auto& entry : catalogue->Database.Entries) {
                EXPECT_FALSE(entry->invalid) << entry->Path();
            }

            std::map<Guid, std::set<std::string>> byGroup;
            std::set<std::string> flipped;
            std::map<std::string, std::shared_ptr<DuplicateItem>> byName;
            for (const auto& item : engine.Duplicates) {
                const std::string name = fs::path(item->Path()).filename().string();
                byGroup[item->GroupId].insert(name);
                byName[name] = item;
                if (HasFlag(item->Flags, DuplicateFlags::Flipped))
                    flipped.insert(name);
            }
            PathGroups groups;
            for (const auto& [id, names] : byGroup)
                groups.insert(names);
            EXPECT_EQ(groups, c.Expected);
            EXPECT_EQ(flipped, c.Flipped);
            // The re-encode's smaller file carries the best size, and only it.
            if (byName.contains("b.mp4") && c.Files[1].Source == &sources.Reencode) {
                const bool smaller =
                    fs::file_size(sources.Reencode) < fs::file_size(sources.Original);
                EXPECT_EQ(byName["b.mp4"]->IsBestSize, smaller);
                EXPECT_EQ(byName["a.mp4"]->IsBestSize, !smaller);
                EXPECT_TRUE(byName["a.mp4"]->IsBestDuration && byName["b.mp4"]->IsBestDuration);
            }
        }
    }
}

}  // namespace
}  // namespace qen
