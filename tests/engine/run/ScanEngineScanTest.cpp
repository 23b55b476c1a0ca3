// Whole scans of a folder of generated media through StartSearch: what the
// catalogue holds afterwards, what a second scan of the unchanged folder
// touches (nothing), and what a stop during the analysis keeps.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/catalogue/DatabaseUtils.h"
#include "core/engine/run/ScanEngine.h"
#include "core/media/frames/FramePool.h"
#include "core/media/grabs/FfmpegEngine.h"
#include "core/media/tools/FFToolsUtils.h"
#include "core/media/tools/FfmpegCliTimeouts.h"
#include "core/runtime/Logger.h"
#include "media/MediaTestSupport.h"
#include "support/ScanEngineTestAccess.h"
#include "support/ScratchFolder.h"

namespace qen {
namespace {

namespace fs = std::filesystem;

// Every frame a key frame, so that the files pass the content hash's
// 64 KiB floor: a moved file is known again only by its hash.
std::string Video(const std::string& name, const std::string& picture) {
    return test::MakeMedia(name, {"-f", "lavfi", "-i", picture + ":r=25:d=3", "-f", "lavfi", "-i",
                                  "sine=f=440:r=44100:d=3", "-c:a", "aac", "-shortest", "-c:v",
                                  "libx264", "-pix_fmt", "yuv420p", "-g", "1"});
}

std::string Image(const std::string& name, const std::string& picture) {
    return test::MakeMedia(name, {"-f", "lavfi", "-i", picture, "-frames:v", "1"});
}

// Access times as nanoseconds since the epoch; set to a moment long before
// the file's modification time, a read moves them on (also under relatime).
std::int64_t AccessTime(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return static_cast<std::int64_t>(st.st_atim.tv_sec) * 1'000'000'000 + st.st_atim.tv_nsec;
}
void SetOldAccessTime(const std::string& path) {
    const timespec times[2] = {{1'000'000'000, 0}, {0, UTIME_OMIT}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}
bool ReadsMoveTheAccessTime(const std::string& probe) {
    SetOldAccessTime(probe);
    const auto before = AccessTime(probe);
    test::ReadFile(probe);
    return AccessTime(probe) != before;
}

// Wants no frame; calls back when the analysis asks about one.
class AskingSink : public IEmbeddingFrameSink {
public:
    std::function<void(const FileEntry&)> OnAsked;
    bool WantsFrame(const FileEntry& entry, double) override {
        OnAsked(entry);
        return false;
    }
    void SubmitFrame(const std::shared_ptr<FileEntry>&, double, AiFrameBuffer frame) override {
        FramePool::Shared().Return(std::move(frame));
    }
};

class ScanEngineScanTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::HasTool("ffmpeg") || !test::HasTool("ffprobe"))
            GTEST_SKIP() << "ffmpeg and ffprobe are needed";
        fs::create_directories(Db);
        fs::create_directories(Media);
        ScanEngineTestAccess(Engine).EngineLog() = &Log;
        Engine.Settings.IncludeList().Add(Media);
        Engine.Settings.IncludeImages = true;
        Engine.Settings.ThumbnailCount = 4;
        Engine.Settings.MaxDegreeOfParallelism = 1;
        // The machine running the tests may be loaded far beyond its cores.
        detail::CliTimeouts().GrabMs = 120'000;
        Engine.BuildingHashesDone.Subscribe([this](ScanEngine&) { ++Finished; });
    }
    void TearDown() override {
        Engine.WaitForRun();
        detail::SetToolPathOverride(FFToolsUtils::FFTool::FFprobe, std::nullopt);
        detail::SetToolPathOverride(FFToolsUtils::FFTool::FFmpeg, std::nullopt);
        detail::CliTimeouts().GrabMs = 15'000;
    }

    void Scan() {
        const int before = Finished.load();
        Engine.StartSearch(std::make_shared<Catalogue>(CatalogueFolder(Db)), false);
        Engine.WaitForRun();
        ASSERT_EQ(Finished.load(), before + 1) << "the scan did not end normally";
    }
    // The catalogue as the scan left it on disk.
    FileEntrySet Stored() {
        Catalogue stored{CatalogueFolder(Db)};
        EXPECT_TRUE(DatabaseUtils::LoadDatabase(stored));
        return stored.Database.Entries;
    }
    bool Logged(const std::string& text) const {
        std::ifstream file(LogPath);
        for (std::string line; std::getline(file, line);)
            if (line.ends_with(" => " + text))
                return true;
        return false;
    }

    test::ScratchFolder Scratch;
    std::string Db = Scratch / "db";
    std::string Media = Scratch / "media";
    std::string LogPath = Scratch / "log.txt";
    Logger Log{[this] { return LogPath; }};
    std::atomic<int> Finished{0};
    ScanEngine Engine;
};

TEST_F(ScanEngineScanTest, ScanFillsTheCatalogueAndARescanOpensNoFile) {
    const std::vector<std::pair<std::string, std::string>> files = {
        {Video("scan-bars-keyframes.mp4", "testsrc2=s=160x120"), "bars.mp4"},
        {Video("scan-plain-keyframes.mp4", "testsrc=s=160x120"), "sub/mandel.mp4"},
        {Image("scan-photo-large.png", "testsrc2=s=1280x720"), "photo.png"},
    };
    std::vector<std::string> paths;
    for (const auto& [source, name] : files) {
        ASSERT_FALSE(source.empty()) << name;
        ASSERT_GE(fs::file_size(source), 65'536u) << name << " is too small to be hashed";
        paths.push_back(Media + "/" + name);
        fs::create_directories(fs::path(paths.back()).parent_path());
        fs::copy_file(source, paths.back());
    }
    Scan();
    const FileEntrySet first = Stored();
    ASSERT_EQ(first.size(), paths.size());
    std::map<std::string, std::size_t> frames;
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        const FileEntryPtr entry = first.Find(path);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->Flags & EntryFlags::AllErrors, EntryFlags::None);
        EXPECT_TRUE(entry->OsHash);
        ASSERT_TRUE(entry->mediaInfo && entry->mediaInfo->Streams &&
                    !entry->mediaInfo->Streams->empty());
        EXPECT_EQ(entry->grayBytes.size(), entry->IsImage() ? 1u : 4u);
        if (!entry->IsImage()) {
            EXPECT_EQ(entry->PHashes.size(), 4u);
            EXPECT_GT(entry->mediaInfo->Duration.Ticks, 0);
        }
        frames[path] = entry->grayBytes.size();
    }
    EXPECT_TRUE(Logged("Files in database: 3 (3 files added)"));

    // The rescan: tools that fail and note their runs, and access times that
    // any read of a media file would move.
    const std::string runs = Scratch / "tool-runs";
    detail::SetToolPathOverride(
        FFToolsUtils::FFTool::FFprobe,
        test::WriteScript(Scratch / "stubs/ffprobe", "echo probe >> '" + runs + "'; exit 1"));
    detail::SetToolPathOverride(
        FFToolsUtils::FFTool::FFmpeg,
        test::WriteScript(Scratch / "stubs/ffmpeg", "echo ffmpeg >> '" + runs + "'; exit 1"));
    const bool accessTimesTell = ReadsMoveTheAccessTime(Scratch.Write("atime-probe", "x"));
    std::map<std::string, std::int64_t> accessTimes;
    for (const std::string& path : paths) {
        SetOldAccessTime(path);
        accessTimes[path] = AccessTime(path);
    }
    Scan();
    EXPECT_FALSE(fs::exists(runs)) << test::ReadFile(runs);
    if (accessTimesTell) {
        for (const std::string& path : paths)
            EXPECT_EQ(AccessTime(path), accessTimes[path]) << path << " was read";
    }
    EXPECT_TRUE(Logged("Files in database: 3 (0 files added)"));
    for (const FileEntryPtr& entry : Stored()) {
        EXPECT_EQ(entry->Flags & EntryFlags::AllErrors, EntryFlags::None) << entry->Path();
        EXPECT_EQ(entry->grayBytes.size(), frames[entry->Path()]) << entry->Path();
    }

    // A renamed file and a touched one keep their analysis, still without a tool.
    const std::string renamed = Media + "/renamed.mp4";
    fs::rename(paths[0], renamed);
    fs::last_write_time(paths[2], fs::last_write_time(paths[2]) + std::chrono::hours(1));
    Scan();
    EXPECT_FALSE(fs::exists(runs)) << test::ReadFile(runs);
    EXPECT_TRUE(
        Logged("Moved file relinked (analysis reused): '" + paths[0] + "' -> '" + renamed + "'"));
    const FileEntrySet third = Stored();
    EXPECT_EQ(third.size(), 3u);
    ASSERT_TRUE(third.Find(renamed));
    EXPECT_EQ(third.Find(renamed)->grayBytes.size(), 4u);
    EXPECT_EQ(third.Find(paths[2])->grayBytes.size(), 1u);
    EXPECT_EQ(third.Find(paths[2])->DateModified, FileEntry(paths[2]).DateModified);
}

TEST_F(ScanEngineScanTest, StopDuringTheAnalysisSavesWhatWasAnalysed) {
    const std::string source = Image("scan-photo.jpg", "testsrc2=s=96x64");
    ASSERT_FALSE(source.empty());
    for (const char* name : {"1.jpg", "2.jpg", "3.jpg"})
        fs::copy_file(source, Media + "/" + name);
    // The sink is asked about an image before its frame is grabbed (when
    // the library path cannot read it) and again once the gray frame is
    // stored: the stop comes at the first question about the second image
    // that already holds its frame.
    auto sink = std::make_shared<AskingSink>();
    std::set<std::string> withFrame;
    sink->OnAsked = [&](const FileEntry& entry) {
        if (!entry.grayBytes.empty() && withFrame.insert(entry.Path()).second &&
            withFrame.size() == 2)
            Engine.Stop();
    };
    ScanEngineTestAccess(Engine).EmbeddingPipeline() = sink;
    Engine.StartSearch(std::make_shared<Catalogue>(CatalogueFolder(Db)), /*compareAfter=*/true);
    Engine.WaitForRun();
    ScanEngineTestAccess(Engine).EmbeddingPipeline().reset();
    EXPECT_EQ(Finished.load(), 1);
    EXPECT_TRUE(Logged("Scan aborted."));
    EXPECT_FALSE(Logged("Scan for duplicates..."));

    const FileEntrySet stored = Stored();
    ASSERT_EQ(stored.size(), 3u);
    int analysed = 0;
    for (const FileEntryPtr& entry : stored) {
        if (entry->grayBytes.empty()) {
            EXPECT_FALSE(entry->mediaInfo) << entry->Path();
        } else {
            ++analysed;
            EXPECT_TRUE(entry->mediaInfo) << entry->Path();
        }
    }
    EXPECT_EQ(analysed, 2);
}

}  // namespace
}  // namespace qen
