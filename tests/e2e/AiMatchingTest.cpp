// AI matching as a user runs it: the real ONNX Runtime and a tiny model
// placed in the program's AI folder, pictures made by ffmpeg, and the built
// program scanning and comparing them.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ai/EmbedderTestSupport.h"
#include "cli/output/CliJsonContext.h"
#include "core/ai/AiComponents.h"
#include "core/ai/UnionEmbeddingStore.h"
#include "core/runtime/Logger.h"
#include "e2e/CliSandbox.h"
#include "media/MediaTestSupport.h"

namespace qen::test {
namespace {

namespace fs = std::filesystem;

// The paths of every group, each sorted, and whether an item of it came
// from the AI embeddings.
struct Group {
    std::vector<std::string> Paths;
    bool AiMatched = false;
    friend bool operator==(const Group&, const Group&) = default;
};

std::vector<Group> Groups(const std::string& json) {
    std::vector<Group> result;
    if (json.find_first_not_of(" \r\n") == std::string::npos)
        return result;  // nothing written: no groups
    const auto groups = CliJsonContext::ReadGroups(json);
    if (!groups)
        return result;
    for (const auto& group : *groups) {
        Group g;
        for (const auto& item : group.Items) {
            g.Paths.push_back(item->Path());
            g.AiMatched = g.AiMatched || item->IsAiMatched();
        }
        std::sort(g.Paths.begin(), g.Paths.end());
        result.push_back(g);
    }
    return result;
}

class AiMatchingTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HasTool("ffmpeg") || !HasTool("ffprobe"))
            GTEST_SKIP() << "ffmpeg and ffprobe are needed";
        const std::string runtime = OnnxRuntimeLibraryPath();
        if (!fs::exists(runtime))
            GTEST_SKIP() << "no ONNX Runtime library at " << runtime
                         << " (run scripts/setup-onnxruntime.sh)";
        const std::string model = TestModel("pooler.onnx");
        if (model.empty())
            GTEST_SKIP() << "the test model needs /usr/bin/python3 with python3-onnx";

        // The AI folder of the sandboxed program: its state folder + "ai".
        const fs::path ai = Sandbox.Folder() / "ai";
        fs::create_directories(ai);
        fs::create_symlink(runtime, ai / "libonnxruntime.so.1.23.2");
        std::ofstream(ai / AiComponents::VersionMarkerFileName) << AiComponents::RuntimeVersion;
        fs::copy_file(model, ai / AiComponents::ModelFileName);

        const std::string picture = MakeMedia(
            "ai-picture.png", {"-f", "lavfi", "-i", "testsrc2=s=320x240", "-frames:v", "1"});
        const std::string smaller =
            picture.empty()
                ? ""
                : MakeMedia("ai-picture-smaller.jpg", {"-i", picture, "-vf", "scale=200:150"});
        const std::string other = MakeMedia(
            "ai-other.png", {"-f", "lavfi", "-i", "mandelbrot=s=320x240", "-frames:v", "1"});
        ASSERT_FALSE(picture.empty() || smaller.empty() || other.empty()) << "ffmpeg failed";
        Media = Sandbox.Folder() / "media";
        fs::create_directories(Media);
        for (const auto& [from, name] :
             {std::pair{picture, "picture.png"}, std::pair{smaller, "picture-smaller.jpg"},
              std::pair{other, "other.png"}})
            fs::copy_file(from, Media / name);
    }

    std::string InMedia(const std::string& name) const { return (Media / name).string(); }
    std::string LogText() const { return ReadFile((Sandbox.Folder() / "log.txt").string()); }

    CliSandbox Sandbox;
    fs::path Media;
};

// At 100 percent the resized copy is no classic match; its embedding follows
// the picture, so the AI pass groups it, and leaves the unrelated one out.
TEST_F(AiMatchingTest, ScanStoresEmbeddingsAndComparisonsMatchByThem) {
    const Group expected{{InMedia("picture-smaller.jpg"), InMedia("picture.png")}, true};

    CliResult scan = Sandbox.Run({"scan-and-compare", "-i", Media.string(), "--ai-matching",
                                  "--percent", "100", "-f", "json"});
    ASSERT_EQ(scan.ExitCode, 0) << scan.Err;
    EXPECT_EQ(Groups(scan.Out), std::vector<Group>{expected}) << scan.Out << "\n" << scan.Err;
    EXPECT_NE(LogText().find("AI embeddings computed for this scan: 3"), std::string::npos)
        << LogText();

    // The embeddings are in the cache beside the catalogue, one per picture.
    Logger quiet([] { return std::string("/dev/null"); });
    auto store = UnionEmbeddingStore::Load(
        (Sandbox.Folder() / UnionEmbeddingStore::kFileName).string(), &quiet);
    EXPECT_EQ(store->Count(), 3u);

    // A comparison without a scan reads them back and matches the same way;
    // without AI matching nothing matches at 100 percent.
    CliResult compare = Sandbox.Run({"compare", "--ai-matching", "--percent", "100", "-f", "json"});
    ASSERT_EQ(compare.ExitCode, 0) << compare.Err;
    EXPECT_EQ(Groups(compare.Out), std::vector<Group>{expected}) << compare.Out << "\n"
                                                                 << compare.Err;
    CliResult classic = Sandbox.Run({"compare", "--percent", "100", "-f", "json"});
    ASSERT_EQ(classic.ExitCode, 0) << classic.Err;
    EXPECT_TRUE(Groups(classic.Out).empty()) << classic.Out;

    // A second scan of the unchanged pictures embeds nothing again.
    const std::size_t logBefore = LogText().size();
    CliResult again = Sandbox.Run({"scan", "-i", Media.string(), "--ai-matching"});
    ASSERT_EQ(again.ExitCode, 0) << again.Err;
    EXPECT_NE(LogText().find("AI embeddings computed for this scan: 0", logBefore),
              std::string::npos)
        << LogText().substr(logBefore);
}

}  // namespace
}  // namespace qen::test
