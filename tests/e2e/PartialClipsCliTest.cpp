// Partial clips found by `scan-and-compare` and `compare` on generated media:
// a two-minute video with a distinct sound track, a 20-second cut of it
// from 0:37 re-encoded, a video with the same sound cut but other pictures,
// an unrelated video and a copy of the source.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cli/output/CliJsonContext.h"
#include "core/catalogue/DatabaseUtils.h"
#include "e2e/CliSandbox.h"
#include "media/MediaTestSupport.h"
#include "support/StoredCatalogue.h"

namespace qen::test {
namespace {

namespace fs = std::filesystem;

// Two tones whose pitches change every quarter second by a hash of the
// quarter's number: a sound that never repeats within the file.
std::string Tones(int seed, int seconds) {
    const auto pitch = [seed](int salt) {
        const std::string k = "(floor(t*4)+" + std::to_string(seed * 1000 + salt) + ")";
        const std::string h = "(sin(" + k + "*12.9898)*43758.5453)";
        return "(200+700*(" + h + "-floor(" + h + ")))";
    };
    return "aevalsrc=0.4*sin(2*PI*" + pitch(0) + "*t)+0.3*sin(2*PI*" + pitch(500) +
           "*t):s=22050:d=" + std::to_string(seconds);
}

std::vector<std::string> Encode() {
    return {"-c:v",    "libx264", "-preset", "ultrafast", "-pix_fmt",
            "yuv420p", "-c:a",    "aac",     "-b:a",      "64k"};
}

std::string Film() {
    auto args = std::vector<std::string>{"-f", "lavfi", "-i", "testsrc2=s=160x90:r=10:d=120",
                                         "-f", "lavfi", "-i", Tones(1, 120)};
    for (auto& a : Encode())
        args.push_back(a);
    args.push_back("-shortest");
    return MakeMedia("partial-film.mp4", args);
}

struct PartialClipsCliTest : ::testing::Test {
    void SetUp() override {
        if (!HasTool("ffmpeg") || !HasTool("ffprobe"))
            GTEST_SKIP() << "ffmpeg and ffprobe are needed";
        FilmPath = Film();
        ASSERT_FALSE(FilmPath.empty());
        auto cut = std::vector<std::string>{"-ss", "37", "-i", FilmPath, "-t", "20"};
        for (auto& a : Encode())
            cut.push_back(a);
        ScenePath = MakeMedia("partial-scene.mp4", cut);
        // Same sound as the scene, other pictures.
        auto dub =
            std::vector<std::string>{"-f",   "lavfi",  "-i",   "smptebars=s=160x90:r=10:d=20",
                                     "-ss",  "37",     "-t",   "20",
                                     "-i",   FilmPath, "-map", "0:v",
                                     "-map", "1:a"};
        for (auto& a : Encode())
            dub.push_back(a);
        dub.push_back("-shortest");
        DubPath = MakeMedia("partial-dub.mp4", dub);
        auto other = std::vector<std::string>{"-f", "lavfi", "-i", "testsrc=s=160x90:r=10:d=60",
                                              "-f", "lavfi", "-i", Tones(2, 60)};
        for (auto& a : Encode())
            other.push_back(a);
        other.push_back("-shortest");
        OtherPath = MakeMedia("partial-other.mp4", other);
        ASSERT_FALSE(ScenePath.empty() || DubPath.empty() || OtherPath.empty());
    }

    // A folder of the sandbox holding copies of the named files.
    fs::path Folder(const CliSandbox& sandbox,
                    const std::vector<std::pair<std::string, std::string>>& files) {
        const fs::path folder = sandbox.Folder() / "media";
        fs::create_directories(folder);
        for (const auto& [from, name] : files)
            fs::copy_file(from, folder / name);
        return folder;
    }

    // The partial-clip groups of a results document: the clip items with
    // their source's name.
    struct Clip {
        std::string Source, Name;
        double OffsetSeconds;
        float Similarity;
    };
    static std::vector<Clip> Clips(const CliResult& r) {
        std::vector<Clip> clips;
        const auto groups = CliJsonContext::ReadGroups(r.Out);
        EXPECT_TRUE(groups.has_value()) << r.Out << r.Err;
        if (!groups)
            return clips;
        for (const auto& group : *groups) {
            std::string source;
            for (const auto& item : group.Items)
                if (!HasFlag(item->Flags, DuplicateFlags::PartialClip))
                    source = fs::path(item->Path()).filename();
            for (const auto& item : group.Items)
                if (HasFlag(item->Flags, DuplicateFlags::PartialClip))
                    clips.push_back({source, fs::path(item->Path()).filename(),
                                     item->PartialClipOffset.TotalSeconds(), item->Similarity});
        }
        return clips;
    }

    // Decoding through the FFmpeg libraries: the tools run at idle priority,
    // and on a machine busy with other work each of their runs would first
    // have to time out before it is retried (the tool path has tests of its
    // own).
    static std::vector<std::string> Native(std::vector<std::string> args) {
        args.insert(args.begin() + 1, "--native-ffmpeg");
        return args;
    }

    std::string FilmPath, ScenePath, DubPath, OtherPath;
};

TEST_F(PartialClipsCliTest, FindsTheCutWithItsOffsetAndHonoursTheLimits) {
    CliSandbox sandbox;
    const fs::path folder = Folder(
        sandbox, {{FilmPath, "film.mp4"}, {ScenePath, "scene.mp4"}, {OtherPath, "other.mp4"}});
    const CliResult first = sandbox.Run(Native(
        {"scan-and-compare", "-i", folder.string(), "--partial-clip-detection", "-f", "json"}));
    ASSERT_EQ(first.ExitCode, 0) << first.Err;
    const auto clips = Clips(first);
    ASSERT_EQ(clips.size(), 1u) << first.Out;
    EXPECT_EQ(clips[0].Source, "film.mp4");
    EXPECT_EQ(clips[0].Name, "scene.mp4");
    EXPECT_NEAR(clips[0].OffsetSeconds, 37.0, 1.0);
    EXPECT_GT(clips[0].Similarity, 80.0f);

    // The catalogue is in place now: comparisons alone, with other limits.
    const struct {
        const char* Name;
        std::vector<std::string> Options;
        std::size_t Clips;
    } cases[] = {
        {"SimilarityAboveTheClips", {"--partial-clip-similarity", "0.99"}, 0},
        {"RatioJustBelowTheClips", {"--partial-clip-min-ratio", "0.16"}, 1},  // 20 / 120 = 0.167
        {"RatioJustAboveTheClips", {"--partial-clip-min-ratio", "0.17"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<std::string> args{"compare", "--partial-clip-detection", "-f", "json"};
        args.insert(args.end(), c.Options.begin(), c.Options.end());
        const CliResult r = sandbox.Run(Native(args));
        ASSERT_EQ(r.ExitCode, 0) << r.Err;
        EXPECT_EQ(Clips(r).size(), c.Clips) << r.Out;
    }

    // The text report marks the clip with its offset.
    const CliResult text = sandbox.Run(Native({"compare", "--partial-clip-detection"}));
    const auto at = text.Out.find("scene.mp4");
    ASSERT_NE(at, std::string::npos) << text.Out;
    const std::string line = text.Out.substr(at, text.Out.find('\n', at) - at);
    EXPECT_NE(line.find(" [partial clip @ 00:00:3"), std::string::npos) << text.Out;
}

TEST_F(PartialClipsCliTest, VisualGateDropsTheSameSoundOverOtherPictures) {
    CliSandbox sandbox;
    const fs::path folder = Folder(sandbox, {{FilmPath, "film.mp4"}, {DubPath, "dub.mp4"}});
    const CliResult gated = sandbox.Run(
        {"scan-and-compare", "-i", folder.string(), "--partial-clip-detection", "-f", "json"});
    ASSERT_EQ(gated.ExitCode, 0) << gated.Err;
    EXPECT_TRUE(Clips(gated).empty()) << gated.Out;

    const CliResult open = sandbox.Run({"compare", "--partial-clip-detection",
                                        "--partial-clip-require-visual", "false", "-f", "json"});
    ASSERT_EQ(open.ExitCode, 0) << open.Err;
    const auto clips = Clips(open);
    ASSERT_EQ(clips.size(), 1u) << open.Out;
    EXPECT_EQ(clips[0].Name, "dub.mp4");
    EXPECT_NEAR(clips[0].OffsetSeconds, 37.0, 1.0);
}

TEST_F(PartialClipsCliTest, SourceAlreadyGroupedWithItsCopyTakesNoPart) {
    CliSandbox sandbox;
    const fs::path folder = Folder(
        sandbox, {{FilmPath, "film.mp4"}, {FilmPath, "film-copy.mp4"}, {ScenePath, "scene.mp4"}});
    const CliResult r = sandbox.Run(
        {"scan-and-compare", "-i", folder.string(), "--partial-clip-detection", "-f", "json"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    const auto groups = CliJsonContext::ReadGroups(r.Out);
    ASSERT_TRUE(groups.has_value());
    ASSERT_EQ(groups->size(), 1u) << r.Out;  // the copies, and no partial-clip group
    EXPECT_EQ((*groups)[0].Items.size(), 2u);
    EXPECT_TRUE(Clips(r).empty());
}

// A kill while the visual check holds the source is no crash: the source
// is not quarantined, and the next comparison finds the clip in it again.
TEST_F(PartialClipsCliTest, KillDuringTheVisualCheckQuarantinesNothing) {
    CliSandbox sandbox;
    const fs::path folder = Folder(sandbox, {{FilmPath, "film.mp4"}, {ScenePath, "scene.mp4"}});
    const CliResult first = sandbox.Run(
        {"scan-and-compare", "-i", folder.string(), "--partial-clip-detection", "-f", "json"});
    ASSERT_EQ(first.ExitCode, 0) << first.Err;
    ASSERT_EQ(Clips(first).size(), 1u) << first.Out;

    // An ffmpeg (found first, in the program's own folder) that tells which
    // process ran it and then waits to be killed with it.
    const fs::path started = sandbox.Folder() / "ffmpeg-started";
    const fs::path stub = sandbox.Folder() / "bin" / "ffmpeg";
    WriteScript(stub.string(), "echo $PPID > '" + started.string() + ".tmp' && mv '" +
                                   started.string() + ".tmp' '" + started.string() +
                                   "'\nexec sleep 600");
    auto killed = std::async(std::launch::async, [&] {
        return sandbox.Run({"compare", "--partial-clip-detection", "-f", "json"});
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!fs::exists(started) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(started)) << "the visual check never ran ffmpeg";
    const pid_t program = static_cast<pid_t>(std::stol(ReadFile(started.string())));
    bool inPhase = false;
    for (const auto& item : fs::directory_iterator(sandbox.Folder()))
        if (item.path().filename().string().starts_with("scan-inflight-") &&
            ReadFile(item.path().string()).starts_with("partialverify|"))
            inPhase = true;
    EXPECT_TRUE(inPhase);
    ::kill(program, SIGKILL);
    EXPECT_EQ(killed.get().ExitCode, 128 + SIGKILL);
    fs::remove(stub);

    const CliResult next = sandbox.Run({"compare", "--partial-clip-detection", "-f", "json"});
    ASSERT_EQ(next.ExitCode, 0) << next.Err;
    EXPECT_EQ(next.Err.find("quarantined"), std::string::npos) << next.Err;
    const auto clips = Clips(next);
    ASSERT_EQ(clips.size(), 1u) << next.Out;
    EXPECT_EQ(clips[0].Source, "film.mp4");
    const FileEntryPtr film =
        test::StoredCatalogue(sandbox.Folder().string()).Entry((folder / "film.mp4").string());
    ASSERT_TRUE(film);
    EXPECT_FALSE(film->HasThubmanilError());
}

}  // namespace
}  // namespace qen::test
