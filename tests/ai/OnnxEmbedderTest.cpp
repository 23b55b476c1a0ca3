/*
 * Tests OnnxEmbedder against small test models: three output layouts must give the same
 * unit-length 384-value embedding, and quantized and float results must agree across batch
 * groupings. Wrong-size frames must be rejected before any run, and unusable or wrong-width models
 * must fail at construction. Dispose must be repeatable. A plain test checks the static helpers
 * for thread count, normalisation and input scaling, while the fixture skips its tests when the
 * test runtime is unusable.
 */
#include "core/ai/OnnxEmbedder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "ai/EmbedderTestSupport.h"
#include "core/ai/OnnxRuntimeException.h"
#include "support/ScratchFolder.h"

namespace qen {
namespace {

class OnnxEmbedderTest : public ::testing::Test {
protected:
    // Runs before each fixture test, so a missing runtime skips the test rather than failing it.
    void SetUp() override {
        if (std::string why = test::UseTestRuntime(); !why.empty())
            GTEST_SKIP() << why;
    }
    // ADD_FAILURE is non-fatal: the empty path is still returned and the caller goes on with it.
    std::string Model(const std::string& name) {
        std::string path = test::TestModel(name);
        if (path.empty())
            ADD_FAILURE() << "could not make the test model " << name << " with python3-onnx";
        return path;
    }
    // Frame i is made from seed firstSeed + i, so Frames(3) gives seeds 1, 2, 3.
    static std::vector<AiFrameBuffer> Frames(int count, int firstSeed = 1) {
        std::vector<AiFrameBuffer> frames;
        for (int i = 0; i < count; ++i)
            frames.push_back(test::MakeFrame(firstSeed + i));
        return frames;
    }
};

TEST_F(OnnxEmbedderTest, TheThreeOutputShapesGiveTheSameEmbedding) {
    const auto frames = Frames(3);
    // FirstToken marks the layout whose output holds one vector per token, of which the embedder
    // must read the first.
    const struct {
        const char* Model;
        const char* Output;
        bool FirstToken;
    } kCases[] = {
        {"pooler.onnx", "pooler_output", false},
        {"image_embeds.onnx", "image_embeds", false},
        {"tokens.onnx", "last_hidden_state", true},
    };
    std::vector<std::vector<float>> reference;
    for (const auto& c : kCases) {
        OnnxEmbedder embedder(Model(c.Model));
        EXPECT_EQ(embedder.InputName(), "pixel_values") << c.Model;
        EXPECT_EQ(embedder.OutputName(), c.Output) << c.Model;
        EXPECT_EQ(embedder.ReadsFirstToken(), c.FirstToken) << c.Model;
        const auto rows = embedder.EmbedBatch(frames);
        ASSERT_EQ(rows.size(), 3u) << c.Model;
        for (const auto& row : rows) {
            ASSERT_EQ(row.size(), 384u) << c.Model;
            // The squared norm is summed in double, so the 1e-5 tolerance measures the embedder
            // and not float rounding in the sum.
            double norm = 0;
            for (float v : row)
                norm += double{v} * v;
            EXPECT_NEAR(norm, 1.0, 1e-5) << c.Model;
        }
        // The first model's rows become the reference that the later models must match within
        // 1e-5, frame by frame.
        if (reference.empty()) {
            reference = rows;
            continue;
        }
        for (std::size_t i = 0; i < rows.size(); ++i)
            for (std::size_t k = 0; k < 384; ++k)
                ASSERT_NEAR(rows[i][k], reference[i][k], 1e-5) << c.Model << " row " << i;
    }
    // Different pictures, different embeddings.
    EXPECT_LT(EmbeddingMath::CosineSimilarity(EmbeddingMath::QuantizeUnitVector(reference[0]),
                                              EmbeddingMath::QuantizeUnitVector(reference[1])),
              0.9f);
}

// Quantized output must equal QuantizeUnitVector of the float rows exactly, and a frame embedded
// alone may differ from its five-frame batch by at most 1 per component.
TEST_F(OnnxEmbedderTest, QuantizedRowsAndBatchesAgree) {
    OnnxEmbedder embedder(Model("pooler.onnx"));
    const auto frames = Frames(5);
    const auto rows = embedder.EmbedBatch(frames);
    const auto quantized = embedder.EmbedBatchQuantized(frames);
    ASSERT_EQ(quantized.size(), 5u);
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(quantized[i], EmbeddingMath::QuantizeUnitVector(rows[i]));
    // An item's embedding hardly depends on the batch it was in.
    for (std::size_t i = 0; i < frames.size(); ++i) {
        // subspan(i, 1) views frame i as a one-frame batch over the same vector.
        const auto alone = embedder.EmbedBatchQuantized(std::span(frames).subspan(i, 1));
        ASSERT_EQ(alone.size(), 1u);
        for (std::size_t k = 0; k < 384; ++k)
            ASSERT_LE(std::abs(alone[0][k] - quantized[i][k]), 1) << i << ":" << k;
    }
}

TEST_F(OnnxEmbedderTest, BadBatchesNeverReachTheModel) {
    // The failing model fails every run it is given: an answer other than
    // its run error shows that nothing was run.
    OnnxEmbedder embedder(Model("failing.onnx"));
    // An empty batch returns an empty result without a run, so no error can come from the failing
    // model.
    EXPECT_TRUE(embedder.EmbedBatch({}).empty());
    EXPECT_TRUE(embedder.EmbedBatchQuantized({}).empty());

    auto frames = Frames(3);
    // Dropping one byte makes frame 1 too short; the size check throws invalid_argument with the
    // expected and actual byte counts before the model is called.
    frames[1].pop_back();
    try {
        embedder.EmbedBatch(frames);
        FAIL() << "a short frame was accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Expected 150528 bytes of RGB24, got 150527.");
    }
    // One byte too many is refused the same way, here through the quantized path.
    frames[1].resize(FramePool::kFrameBytes + 1);
    EXPECT_THROW(embedder.EmbedBatchQuantized(frames), std::invalid_argument);

    // With the size right again the batch reaches the model, whose run error comes back as
    // OnnxRuntimeException.
    frames[1].resize(FramePool::kFrameBytes);
    try {
        embedder.EmbedBatch(frames);
        FAIL() << "the failing model ran";
    } catch (const OnnxRuntimeException& error) {
        EXPECT_NE(error.Code, 0);
        // rfind with position 0 checks that the message starts with the prefix.
        EXPECT_EQ(std::string(error.what()).rfind("[ErrorCode:", 0), 0u) << error.what();
    }
}

// Each broken file must make the constructor throw OnnxRuntimeException with the listed code; a
// constructor that returns is reported by ADD_FAILURE.
TEST_F(OnnxEmbedderTest, UnusableModelsFailTheConstruction) {
    test::ScratchFolder folder;
    // The truncated case keeps the first half of a valid model's bytes.
    const std::string good = test::ReadAll(Model("pooler.onnx"));
    const struct {
        const char* Name;
        std::string Path;
        int Code;
    } kCases[] = {
        {"missing", folder / "missing.onnx", 3},  // NO_SUCHFILE
        {"empty", folder.Write("empty.onnx", ""), 1},
        {"truncated", folder.Write("truncated.onnx", good.substr(0, good.size() / 2)), 7},
    };
    for (const auto& c : kCases) {
        try {
            OnnxEmbedder embedder(c.Path);
            ADD_FAILURE() << c.Name << " was accepted";
        } catch (const OnnxRuntimeException& error) {
            EXPECT_EQ(error.Code, c.Code) << c.Name << ": " << error.what();
        }
    }
}

// Every cache save would fail on embeddings of another width: such a model
// is refused when the embedder is made, whether it declares its width or
// leaves it open until it runs.
TEST_F(OnnxEmbedderTest, ModelOfAnotherWidthIsRefused) {
    // For both models the message must name the output, both widths and the model path.
    for (const char* name : {"wide.onnx", "wide_open.onnx"}) {
        const std::string path = Model(name);
        try {
            // The second argument sets the intra-op thread count, as the Dispose test reads back
            // through IntraOpThreads.
            OnnxEmbedder embedder(path, 1);
            ADD_FAILURE() << name << " was accepted";
        } catch (const OnnxRuntimeException& error) {
            EXPECT_EQ(error.Code, 10) << name;  // INVALID_GRAPH
            EXPECT_NE(std::string(error.what())
                          .find("The model's output 'pooler_output' gives 512 "
                                "values per frame, not 384: " +
                                path),
                      std::string::npos)
                << error.what();
        }
    }
}

// Calling Dispose twice must not fail; embedding afterwards throws logic_error, while the runtime
// library stays loaded for the process.
TEST_F(OnnxEmbedderTest, DisposeReleasesTheSessionOnce) {
    OnnxEmbedder embedder(Model("pooler.onnx"), 1);
    EXPECT_EQ(embedder.IntraOpThreads(), 1);
    EXPECT_EQ(embedder.EmbedBatch(Frames(1)).size(), 1u);
    embedder.Dispose();
    embedder.Dispose();
    EXPECT_THROW(embedder.EmbedBatch(Frames(1)), std::logic_error);
    EXPECT_TRUE(OnnxRuntimeLibrary::LoadedPath().has_value());
    EXPECT_EQ(OnnxRuntimeLibrary::LoadedVersion(), "1.23.2");
}

// The expected counts are half the processors rounded down, kept between 1 and 8: 9 gives 4, 17
// and 32 give 8, and 0 to 3 give 1.
TEST(OnnxEmbedderMathTest, ThreadCountsNormalisationAndInputValues) {
    const struct {
        unsigned Processors;
        int Threads;
    } kThreads[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {9, 4}, {16, 8}, {17, 8}, {32, 8}};
    for (const auto& c : kThreads)
        EXPECT_EQ(OnnxEmbedder::IntraOpThreadCount(c.Processors), c.Threads) << c.Processors;

    // Normalize scales to unit length: 3, 4 has length 5 and becomes 0.6, 0.8.
    std::vector<float> v = {3.0f, 4.0f};
    OnnxEmbedder::Normalize(v);
    EXPECT_FLOAT_EQ(v[0], 0.6f);
    EXPECT_FLOAT_EQ(v[1], 0.8f);
    // An all-zero vector must stay zero rather than turn into NaN by division by its zero length.
    std::vector<float> zero(384, 0.0f);
    OnnxEmbedder::Normalize(zero);
    for (float x : zero)
        EXPECT_EQ(x, 0.0f);

    // A black pixel's red value, as the input tensor holds it.
    EXPECT_EQ(OnnxEmbedder::NormalizedChannelValue(0, 0),
              (0.0f - 255.0f * 0.485f) * (1.0f / (255.0f * 0.229f)));
    // This works out to -0.485 / 0.229, about -2.1179: the byte is scaled to 0..1, the channel's
    // mean is taken off and the result is divided by the channel's deviation.
    EXPECT_NEAR(OnnxEmbedder::NormalizedChannelValue(0, 0), -2.1179f, 1e-4);
    // Channel 2 has its own mean and deviation: a full byte gives (1 - 0.406) / 0.225, about 2.64;
    // the exact comparison also pins the order of the float operations.
    EXPECT_EQ(OnnxEmbedder::NormalizedChannelValue(255, 2),
              (255.0f - 255.0f * 0.406f) * (1.0f / (255.0f * 0.225f)));
}

}  // namespace
}  // namespace qen
