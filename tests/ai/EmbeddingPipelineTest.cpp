/*
 * Drives EmbeddingPipeline with a recording batch embedder whose calls can be held open. The tests
 * check how queued frames are grouped into batches, how a throwing embedder stops the stage with a
 * single log line, how a stop request frees producers blocked on a full queue, and how disposal
 * gives up on a stuck worker. A last test runs a real ONNX model and compares what reaches the
 * store with a direct OnnxEmbedder run of the same frames.
 */
#include "core/ai/EmbeddingPipeline.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "ai/EmbedderTestSupport.h"
#include "core/ai/OnnxEmbedder.h"
#include "core/runtime/Logger.h"
#include "support/ScratchFolder.h"

namespace qen {
namespace {

// Builds a shared entry with the given path and a size of 100; each test submits all its frames
// against one such entry, so they belong to one store record.
std::shared_ptr<FileEntry> Entry(const std::string& path) {
    auto e = std::make_shared<FileEntry>();
    e->SetPath(path);
    e->FileSize = 100;
    return e;
}

// The mutex and condition variable are shared between the test thread and the pipeline's worker:
// Recorder's embedder logs each batch size and then parks while Hold is set, letting a test freeze
// the worker mid-batch and queue frames behind it.
class EmbeddingPipelineTest : public ::testing::Test {
protected:
    test::ScratchFolder Folder;
    std::string LogPath = Folder / "log.txt";
    // The logger reads its path through this callback; LogPath is declared before Log, so it is
    // already set when Log is built.
    Logger Log{[this] { return LogPath; }};
    // The fixture keeps its own reference, so a test can still count records after its pipeline
    // has been destroyed.
    std::shared_ptr<UnionEmbeddingStore> Store =
        std::make_shared<UnionEmbeddingStore>(Folder / "u.db", &Log);
    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<std::size_t> Batches;  // guarded by Lock
    bool Hold = false;                 // guarded by Lock

    EmbeddingPipeline::BatchEmbedder Recorder() {
        return [this](std::span<const AiFrameBuffer> frames) {
            std::unique_lock lock(Lock);
            Batches.push_back(frames.size());
            Changed.notify_all();
            // The size is recorded and waiters woken before this wait, so WaitForBatches sees a
            // batch as soon as it starts, not when it ends.
            Changed.wait(lock, [&] { return !Hold; });
            // One embedding per frame, each built as QuantizedEmbedding(384, 1).
            return std::vector<QuantizedEmbedding>(frames.size(), QuantizedEmbedding(384, 1));
        };
    }
    // Blocks the test until at least n batches have started; Recorder's notify_all is what wakes
    // it.
    void WaitForBatches(std::size_t n) {
        std::unique_lock lock(Lock);
        Changed.wait(lock, [&] { return Batches.size() >= n; });
    }
    // Clears Hold under the lock and wakes a worker parked in Recorder; without the notify the
    // worker would keep sleeping.
    void Release() {
        std::lock_guard lock(Lock);
        Hold = false;
        Changed.notify_all();
    }
};

// Frame 0 is taken alone and held in the embedder while the next 17 pile up in the queue, so after
// Release the worker takes them as 16 and then 1, giving batch sizes 1, 16, 1 and 18 embedded
// frames.
TEST_F(EmbeddingPipelineTest, BatchesOfSixteenUnderLoad) {
    {
        std::lock_guard lock(Lock);
        Hold = true;
    }
    std::stop_source stop;
    EmbeddingPipeline pipeline(Recorder(), Store, stop.get_token(), &Log);
    auto entry = Entry("/v/a.mp4");
    pipeline.SubmitFrame(entry, 0.0, FramePool::Shared().Rent());
    WaitForBatches(1);  // the worker is busy
    for (int i = 1; i <= 17; ++i)
        pipeline.SubmitFrame(entry, i, FramePool::Shared().Rent());
    Release();
    pipeline.FinishAsync().wait();
    EXPECT_EQ(Batches, (std::vector<std::size_t>{1, 16, 1}));
    EXPECT_EQ(pipeline.EmbeddedCount(), 18);
    // Times 0 to 17 have been submitted for this entry, so 17 is no longer wanted while 18 still
    // is.
    EXPECT_FALSE(pipeline.WantsFrame(*entry, 17.0));
    EXPECT_TRUE(pipeline.WantsFrame(*entry, 18.0));
    // After finishing, frames go straight back.
    pipeline.SubmitFrame(entry, 30.0, FramePool::Shared().Rent());
    EXPECT_EQ(pipeline.EmbeddedCount(), 18);
}

// With an embedder that throws on its first batch, the 40 frames yield no embeddings; the stage
// stops, refuses further frames and logs its failure as the exception's type name followed by its
// message.
TEST_F(EmbeddingPipelineTest, AFailureStopsTheStageWithOneLine) {
    std::stop_source stop;
    EmbeddingPipeline pipeline(
        [](std::span<const AiFrameBuffer>) -> std::vector<QuantizedEmbedding> {
            throw std::runtime_error("model broke");
        },
        Store, stop.get_token(), &Log);
    auto entry = Entry("/v/b.mp4");
    for (int i = 0; i < 40; ++i)
        pipeline.SubmitFrame(entry, i, FramePool::Shared().Rent());
    pipeline.FinishAsync().wait();
    EXPECT_TRUE(pipeline.IsStopped());
    EXPECT_FALSE(pipeline.WantsFrame(*entry, 100.0));
    EXPECT_EQ(pipeline.EmbeddedCount(), 0);
    const std::string log = test::ReadAll(LogPath);
    const std::string line =
        "AI embedding stage failed — continuing scan without AI matching for the remaining files: "
        "runtime_error: model broke";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // The first and last match coincide only when the line appears exactly once.
    EXPECT_EQ(log.find(line), log.rfind(line));
}

TEST_F(EmbeddingPipelineTest, CancellationWakesBlockedProducersAndDisposeGivesUpInTime) {
    {
        std::lock_guard lock(Lock);
        Hold = true;
    }
    std::stop_source stop;
    auto pipeline = std::make_unique<EmbeddingPipeline>(Recorder(), Store, stop.get_token(), &Log,
                                                        std::chrono::milliseconds(200));
    auto entry = Entry("/v/c.mp4");
    pipeline->SubmitFrame(entry, 0.0, AiFrameBuffer(FramePool::kFrameBytes));
    WaitForBatches(1);
    // With the worker held on frame 0, these kQueueCapacity frames fill the queue exactly, so the
    // next submission has to wait for room.
    for (std::size_t i = 0; i < EmbeddingPipeline::kQueueCapacity; ++i)
        pipeline->SubmitFrame(entry, 1.0 + i, AiFrameBuffer(FramePool::kFrameBytes));
    std::thread blocked(
        [&] { pipeline->SubmitFrame(entry, -1.0, AiFrameBuffer(FramePool::kFrameBytes)); });
    // The producer must be inside its wait for room when the stop comes.
    for (int i = 0; i < 6000 && pipeline->WaitingProducers() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above polls for at most 6000 × 10 ms, a minute, so a slow thread start does not
    // fail this check.
    EXPECT_EQ(pipeline->WaitingProducers(), 1u);
    stop.request_stop();
    blocked.join();  // woke on the cancellation
    // The woken producer has left its wait, so the count is back to zero.
    EXPECT_EQ(pipeline->WaitingProducers(), 0u);
    pipeline.reset();  // the worker is still in its batch: Dispose gives up
    EXPECT_NE(test::ReadAll(LogPath).find("AI embedding worker did not stop in time"),
              std::string::npos);
    Release();  // the worker ends on its own, its state alive until then
    for (int i = 0; i < 200 && Store->Count() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The held batch finishes after its pipeline is gone and still writes the entry's record into
    // the store the fixture owns; the loop above allowed it up to 2 seconds.
    EXPECT_EQ(Store->Count(), 1u);
}

TEST_F(EmbeddingPipelineTest, RealModelStoresWhatTheEmbedderGives) {
    // UseTestRuntime returns the reason the runtime cannot be used, and an empty string when it
    // can.
    if (std::string why = test::UseTestRuntime(); !why.empty())
        GTEST_SKIP() << why;
    const std::string model = test::TestModel("pooler.onnx");
    ASSERT_FALSE(model.empty());
    std::stop_source stop;
    EmbeddingPipeline pipeline(model, Store, stop.get_token(), &Log);
    auto entry = Entry("/v/d.mp4");
    std::vector<AiFrameBuffer> frames;
    for (int i = 0; i < 17; ++i)
        frames.push_back(test::MakeFrame(i + 1));
    for (int i = 0; i < 17; ++i)
        pipeline.SubmitFrame(entry, i, frames[i]);
    pipeline.FinishAsync().wait();
    EXPECT_EQ(pipeline.EmbeddedCount(), 17);
    OnnxEmbedder direct(model);
    const auto expected = direct.EmbedBatchQuantized(frames);
    auto record = Store->TryGetCurrent(*entry);
    ASSERT_TRUE(record);
    for (int i = 0; i < 17; ++i) {
        auto stored = record->TryGetFrame(i);
        ASSERT_TRUE(stored) << i;
        for (std::size_t k = 0; k < 384; ++k)
            ASSERT_LE(std::abs((*stored)[k] - expected[i][k]), 1) << i;
    }

    // A model that fails every run embeds nothing, and the OnnxRuntimeException's code prefix
    // reaches the log.
    EmbeddingPipeline failing(test::TestModel("failing.onnx"), Store, stop.get_token(), &Log);
    failing.SubmitFrame(entry, 99.0, test::MakeFrame(3));
    failing.FinishAsync().wait();
    EXPECT_EQ(failing.EmbeddedCount(), 0);
    EXPECT_NE(test::ReadAll(LogPath).find("OnnxRuntimeException: [ErrorCode:"), std::string::npos);
}

}  // namespace
}  // namespace qen
