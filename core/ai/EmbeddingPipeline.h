#pragma once
// The AI stage of a scan: a frame sink that embeds the scan's AI frames in
// the background and stores the quantized embeddings in the union cache.
//
// The scan's workers hand frames over through SubmitFrame; a bounded queue
// of 256 frames feeds one worker thread, which embeds them in batches of up
// to 16 (a lone frame at once when nothing else is queued, full batches
// under load), in the order they were queued, and gives every buffer back to
// FramePool::Shared(). A failure of the stage never ends the scan: the stage
// stops, logs one error line, gives back the frames still coming, and from
// then on WantsFrame says no and SubmitFrame hands frames straight back.
//
// Lifetime: the engine creates one pipeline per scan, calls FinishAsync and
// waits on it after the analysis, reads EmbeddedCount, and disposes of it in
// every case. The worker owns, together with the pipeline, everything it
// touches (queue, embedder, store), so a worker that Dispose gives up on
// after 30 seconds keeps its session alive until its batch ends.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "core/ai/EmbeddingMath.h"
#include "core/ai/UnionEmbeddingStore.h"
#include "core/media/frames/IEmbeddingFrameSink.h"

namespace qen {

class Logger;

class EmbeddingPipeline final : public IEmbeddingFrameSink {
public:
    static constexpr std::size_t kQueueCapacity = 256;
    static constexpr std::size_t kBatchSize = 16;
    static constexpr std::chrono::milliseconds kDisposeTimeout{30'000};

    // One quantized embedding per frame, in order; throws on failure.
    using BatchEmbedder =
        std::function<std::vector<QuantizedEmbedding>(std::span<const AiFrameBuffer> frames)>;

    // Creates the embedder over the model file (OnnxEmbedder; its errors
    // propagate and no worker is started) and starts the worker. Log lines
    // go to `log`, the program's log by default.
    EmbeddingPipeline(const std::string& modelPath, std::shared_ptr<UnionEmbeddingStore> store,
                      std::stop_token token, Logger* log = nullptr);
    // The same over any batch embedder, with the time Dispose waits for the
    // worker (tests and measurements).
    EmbeddingPipeline(BatchEmbedder embedder, std::shared_ptr<UnionEmbeddingStore> store,
                      std::stop_token token, Logger* log = nullptr,
                      std::chrono::milliseconds disposeTimeout = kDisposeTimeout);
    ~EmbeddingPipeline() override;
    EmbeddingPipeline(const EmbeddingPipeline&) = delete;
    EmbeddingPipeline& operator=(const EmbeddingPipeline&) = delete;

    // No once the stage has stopped; no when the cache holds a current
    // embedding of the entry at exactly this position.
    bool WantsFrame(const FileEntry& entry, double position) override;
    // Queues the frame, waiting while 256 are queued. A frame the stage does
    // not take (stopped, cancelled while waiting, finishing) goes back to
    // FramePool::Shared(). Never throws.
    void SubmitFrame(const std::shared_ptr<FileEntry>& entry, double position,
                     AiFrameBuffer frame) override;

    // Ends adding; the worker embeds what is queued and ends. The future is
    // ready when it has.
    std::shared_future<void> FinishAsync();

    // Stops the stage: what is still queued is given back unembedded, a batch
    // being embedded completes. Waits up to the dispose time-out for the
    // worker; when it has not ended, logs "AI embedding worker did not stop in
    // time — leaving the ONNX session alive instead of freeing it
    // mid-inference." and leaves it running. Later calls do nothing.
    void Dispose();

    // Embeddings stored by this pipeline.
    std::int32_t EmbeddedCount() const;
    bool IsStopped() const;
    // Producers blocked in SubmitFrame on a full queue.
    std::size_t WaitingProducers() const;

private:
    struct State;
    static void WorkerLoop(std::shared_ptr<State> state, std::promise<void> done);

    std::shared_ptr<State> Shared;
    std::shared_future<void> Done;
    std::thread Worker;
    std::chrono::milliseconds DisposeTimeout;
    bool Disposed = false;  // the owner's thread only
};

}  // namespace qen
