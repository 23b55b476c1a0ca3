// Partial clips found by AI key frames, run through qen-cli with the real
// ONNX Runtime and a tiny model whose embedding follows the picture (block
// means of the frame): a source of distinct scenes and a re-encoded part of
// it, the dense cache across runs, a file that breaks between runs, and the
// length limit.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ai/EmbedderTestSupport.h"
#include "cli/output/CliJsonContext.h"
#include "core/ai/AiComponents.h"
#include "core/ai/DenseEmbeddingStore.h"
#include "core/platform/FileSystem.h"
#include "e2e/CliSandbox.h"
#include "media/MediaTestSupport.h"

namespace qen::test {
namespace {

namespace fs = std::filesystem;

// Twelve scenes of 5 s, each a different test picture (six pictures, plain
// and negated) with moving noise, so that no key frame repeats another byte
// for byte; a key frame every second.
std::string SourceVideo() {
    std::vector<std::string> args;
    const char* pictures[] = {"testsrc",  "smptebars",  "rgbtestsrc",
                              "testsrc2", "yuvtestsrc", "smptehdbars"};
    std::string inputs;
    for (const char* look : {"", ",negate"}) {
        for (const char* picture : pictures) {
            inputs += "[" + std::to_string(args.size() / 4) + "]";
            args.insert(args.end(),
                        {"-f", "lavfi", "-i", std::string(picture) + "=s=320x240:r=10:d=5" + look});
        }
    }
    args.insert(
        args.end(),
        {"-filter_complex", inputs + "concat=n=12:v=1:a=0,noise=alls=12:allf=t+u,format=yuv420p[v]",
         "-map", "[v]", "-c:v", "libx264", "-preset", "veryfast", "-crf", "30", "-g", "10"});
    return MakeMedia("aipartial-source12.mp4", args);
}

// Seconds 22.5 to 52.5 of the source, encoded again at a higher quality
// (so a quality strategy would rather keep the clip than the source).
constexpr double kClipStart = 22.5;
std::string ClipVideo(const std::string& source) {
    return MakeMedia("aipartial-clip12.mp4",
                     {"-ss", "22.5", "-t", "30", "-i", source, "-c:v", "libx264", "-preset",
                      "veryfast", "-crf", "16", "-g", "10"});
}

std::string OtherVideo() {
    return MakeMedia(
        "aipartial-other.mp4",
        {"-f", "lavfi", "-t", "12", "-i", "mandelbrot=s=320x240:r=10", "-vf",
         "negate,format=yuv420p", "-c:v", "libx264", "-preset", "veryfast", "-g", "10"});
}

std::string ShortVideo() {
    return MakeMedia("aipartial-short.mp4",
                     {"-f", "lavfi", "-i", "testsrc=s=320x240:r=10:d=2.5", "-pix_fmt", "yuv420p",
                      "-c:v", "libx264", "-preset", "veryfast"});
}

class AiPartialClipsTest : public ::testing::Test {
protected:
    // The model installed as the AI model.
    virtual std::string ModelName() const { return "pooler.onnx"; }

    void SetUp() override {
        if (!HasTool("ffmpeg") || !HasTool("ffprobe"))
            GTEST_SKIP() << "ffmpeg and ffprobe are needed";
        const std::string runtime = OnnxRuntimeLibraryPath();
        if (!fs::exists(runtime))
            GTEST_SKIP() << "no ONNX Runtime library at " << runtime;
        const std::string model = TestModel(ModelName());
        if (model.empty())
            GTEST_SKIP() << "python3-onnx cannot make the test model";
        // The program folder is the state folder: the AI components go to
        // its "ai" folder, as an installation would leave them.
        const fs::path ai = Sandbox.Folder() / "ai";
        fs::create_directories(ai);
        fs::create_symlink(fs::canonical(runtime), ai / "libonnxruntime.so.1.23.2");
        std::ofstream(ai / AiComponents::VersionMarkerFileName) << AiComponents::RuntimeVersion;
        fs::copy_file(model, ai / AiComponents::ModelFileName);
        Media = Sandbox.Folder() / "media";
        fs::create_directories(Media);
    }

    std::string Put(const std::string& file) {
        EXPECT_FALSE(file.empty()) << "could not make the test media";
        const fs::path target = Media / fs::path(file).filename();
        fs::copy_file(file, target);
        return target.string();
    }

    std::string Log() const { return ReadFile((Sandbox.Folder() / "log.txt").string()); }

    std::shared_ptr<DenseEmbeddingStore> Cache() const {
        return DenseEmbeddingStore::Load(
            (Sandbox.Folder() / std::string(DenseEmbeddingStore::kFileName)).string());
    }

    // The cached record of a file as it is now; none when there is none.
    std::optional<DenseRecord> RecordOf(const std::string& path) const {
        std::error_code ec;
        const auto info = FileSystem::GetInformation(path, ec);
        DenseRecord record;
        if (!info || !Cache()->TryGet(path, info->Length, info->LastWriteTimeUtc.Ticks(), record))
            return std::nullopt;
        return record;
    }

    std::vector<DuplicateGroup> Groups(const CliResult& r) const {
        auto groups = CliJsonContext::ReadGroups(r.Out);
        EXPECT_TRUE(groups.has_value()) << r.Out;
        return groups.value_or(std::vector<DuplicateGroup>{});
    }

    // The one group, source first: the source with no flags and 100 %, the
    // clip with PartialClip and AiMatched where it starts in the source.
    void ExpectClipGroup(const std::vector<DuplicateGroup>& groups, const std::string& source,
                         const std::string& clip) {
        ASSERT_EQ(groups.size(), 1u);
        const DuplicateItemList& items = groups[0].Items;
        ASSERT_EQ(items.size(), 2u);
        const auto& first = *items[0];
        const auto& second = *items[1];
        EXPECT_EQ(first.Path(), source);
        EXPECT_EQ(first.Flags, DuplicateFlags::None);
        EXPECT_EQ(first.Similarity, 100.0f);
        EXPECT_EQ(first.PartialClipOffset, TimeSpan(0));
        EXPECT_EQ(second.Path(), clip);
        EXPECT_EQ(second.Flags, DuplicateFlags::PartialClip | DuplicateFlags::AiMatched);
        EXPECT_GE(second.Similarity, 89.0f);
        EXPECT_NEAR(second.PartialClipOffset.TotalSeconds(), kClipStart, 5.0);
        EXPECT_EQ(groups[0].GroupId, second.GroupId);
    }

    CliSandbox Sandbox;
    fs::path Media;
};

TEST_F(AiPartialClipsTest, ClipJoinsItsSourceAndTheCacheServesLaterRuns) {
    const std::string sourceFile = SourceVideo();
    const std::string source = Put(sourceFile);
    const std::string clip = Put(ClipVideo(sourceFile));
    const std::string other = Put(OtherVideo());
    const std::string tooShort = Put(ShortVideo());

    CliResult r =
        Sandbox.Run({"scan-and-compare", "-i", Media.string(), "-f", "json", "--ai-partial"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err << Log();
    ExpectClipGroup(Groups(r), source, clip);
    EXPECT_NE(Log().find("AI partial detection: dense embeddings ready for 3 video(s) "
                         "(0 cached, 3 computed, 0 failed, 0 skipped after failing on an earlier "
                         "scan)."),
              std::string::npos)
        << Log();
    EXPECT_EQ(Cache()->Count(), 3u);
    for (const std::string& video : {source, clip, other}) {
        const auto record = RecordOf(video);
        ASSERT_TRUE(record && record->Frames) << video;
        EXPECT_FALSE(record->Frames->empty()) << video;
    }
    EXPECT_FALSE(RecordOf(tooShort));

    // The source is no partial clip: a selection that would keep the
    // (better) clip gives up nothing in this group.
    const fs::path results = Sandbox.Folder() / "results.json";
    std::ofstream(results, std::ios::binary) << r.Out;
    CliResult marked =
        Sandbox.Run({"mark", "-i", results.string(), "--strategy", "lowest-quality"});
    EXPECT_EQ(marked.ExitCode, 0) << marked.Err;
    EXPECT_EQ(marked.Out.find(source), std::string::npos) << marked.Out;
    EXPECT_EQ(marked.Err, "No files selected for deletion by the chosen strategy.\n") << marked.Err;

    // The third video breaks (cut short) after it was scanned: the next run
    // takes the other two from the cache and records the failure...
    fs::resize_file(other, 4096);
    r = Sandbox.Run({"compare", "-f", "json", "--ai-partial", "--parallelism", "2"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err << Log();
    ExpectClipGroup(Groups(r), source, clip);
    EXPECT_NE(Log().find("(2 cached, 0 computed, 1 failed, 0 skipped after failing on an earlier "
                         "scan)."),
              std::string::npos)
        << Log();
    const auto failed = RecordOf(other);
    ASSERT_TRUE(failed && failed->Frames);
    EXPECT_TRUE(failed->Frames->empty());

    // ... which the run after it does not try again.
    r = Sandbox.Run({"compare", "-f", "json", "--ai-partial"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err << Log();
    ExpectClipGroup(Groups(r), source, clip);
    EXPECT_NE(Log().find("AI partial detection: dense embeddings ready for 2 video(s) (2 cached, 0 "
                         "computed, 0 failed, 1 skipped after failing on an earlier scan)."),
              std::string::npos)
        << Log();
}

TEST_F(AiPartialClipsTest, VideosUnderThreeSecondsAreNeverEligible) {
    Put(SourceVideo());
    Put(ShortVideo());
    CliResult r =
        Sandbox.Run({"scan-and-compare", "-i", Media.string(), "-f", "json", "--ai-partial"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err << Log();
    EXPECT_NE(Log().find("AI partial detection: fewer than 2 eligible videos, skipping."),
              std::string::npos)
        << Log();
    EXPECT_FALSE(fs::exists(Sandbox.Folder() / std::string(DenseEmbeddingStore::kFileName)));
}

// A model that loads but fails every run.
class AiPartialClipsFailingModelTest : public AiPartialClipsTest {
protected:
    std::string ModelName() const override { return "failing.onnx"; }
};

TEST_F(AiPartialClipsFailingModelTest, AnEmbedderFailureIsNoFaultOfTheFile) {
    // Both videos fail, but nothing marks them as unreadable: the next run
    // samples them again.
    Put(SourceVideo());
    Put(OtherVideo());
    for (int run = 0; run < 2; ++run) {
        CliResult r =
            Sandbox.Run({"scan-and-compare", "-i", Media.string(), "-f", "json", "--ai-partial"});
        ASSERT_EQ(r.ExitCode, 0) << r.Err << Log();
        EXPECT_EQ(Cache()->Count(), 0u);
    }
    const std::string log = Log();
    const std::string line =
        "AI partial detection: dense embeddings ready for 0 video(s) (0 "
        "cached, 0 computed, 2 failed, 0 skipped after failing on an "
        "earlier scan).";
    const auto first = log.find(line);
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_NE(log.find(line, first + line.size()), std::string::npos) << log;
}

}  // namespace
}  // namespace qen::test
