#include "core/ai/EmbeddingPipeline.h"

#include <stdexcept>

#include "core/ai/OnnxEmbedder.h"
#include "core/common/BoundedBlockingQueue.h"
#include "core/media/grabs/NativeFailureAccount.h"
#include "core/runtime/Logger.h"

namespace qen {
namespace {

struct Item {
    // The file as it was when its frame was made; the entry itself may be
    // changed by its analysis worker while the frame waits.
    std::string Path;
    std::int64_t FileSize = 0;
    std::int64_t ModifiedTicks = 0;
    double Position = 0.0;
    AiFrameBuffer Frame;
};

}  // namespace

// Everything the worker touches; shared by the pipeline and the worker.
struct EmbeddingPipeline::State {
    BoundedBlockingQueue<Item> Queue{kQueueCapacity};
    BatchEmbedder Embed;                         // the worker's; released by Dispose after it ended
    std::shared_ptr<UnionEmbeddingStore> Store;  // immutable pointer, concurrent store
    std::stop_token Token;                       // the scan's
    Logger* Log = nullptr;                       // immutable; null: the program's log
    std::atomic<std::int32_t> Embedded{0};
    std::atomic<bool> Stopped{false};  // set by a failure or Dispose, never cleared

    Logger& Logs() const { return Log ? *Log : Logger::Instance(); }
};

EmbeddingPipeline::EmbeddingPipeline(const std::string& modelPath,
                                     std::shared_ptr<UnionEmbeddingStore> store,
                                     std::stop_token token, Logger* log)
    : EmbeddingPipeline(
          [embedder =
               std::make_shared<OnnxEmbedder>(modelPath)](std::span<const AiFrameBuffer> frames) {
              return embedder->EmbedBatchQuantized(frames);
          },
          std::move(store), std::move(token), log) {}

EmbeddingPipeline::EmbeddingPipeline(BatchEmbedder embedder,
                                     std::shared_ptr<UnionEmbeddingStore> store,
                                     std::stop_token token, Logger* log,
                                     std::chrono::milliseconds disposeTimeout)
    : Shared(std::make_shared<State>()), DisposeTimeout(disposeTimeout) {
    if (!embedder || !store)
        throw std::invalid_argument("The embedding pipeline needs an embedder and a store.");
    Shared->Embed = std::move(embedder);
    Shared->Store = std::move(store);
    Shared->Token = std::move(token);
    Shared->Log = log;
    std::promise<void> done;
    Done = done.get_future().share();
    Worker = std::thread(&EmbeddingPipeline::WorkerLoop, Shared, std::move(done));
}

EmbeddingPipeline::~EmbeddingPipeline() {
    Dispose();
}

bool EmbeddingPipeline::WantsFrame(const FileEntry& entry, double position) {
    if (Shared->Stopped.load(std::memory_order_acquire))
        return false;
    const auto record = Shared->Store->TryGetCurrent(entry);
    return !(record && record->HasFrame(position));
}

void EmbeddingPipeline::SubmitFrame(const std::shared_ptr<FileEntry>& entry, double position,
                                    AiFrameBuffer frame) {
    if (!entry || Shared->Stopped.load(std::memory_order_acquire)) {
        FramePool::Shared().Return(std::move(frame));
        return;
    }
    try {
        Item item{entry->Path(), entry->FileSize, entry->DateModified.Ticks(), position,
                  std::move(frame)};
        if (!Shared->Queue.Add(item, Shared->Token))
            FramePool::Shared().Return(std::move(item.Frame));
    } catch (...) {
        // Only an allocation can fail here; the frame is released with the item.
    }
}

std::shared_future<void> EmbeddingPipeline::FinishAsync() {
    Shared->Queue.CompleteAdding();
    return Done;
}

std::int32_t EmbeddingPipeline::EmbeddedCount() const {
    return Shared->Embedded.load(std::memory_order_acquire);
}

bool EmbeddingPipeline::IsStopped() const {
    return Shared->Stopped.load(std::memory_order_acquire);
}

std::size_t EmbeddingPipeline::WaitingProducers() const {
    return Shared->Queue.WaitingCount();
}

void EmbeddingPipeline::Dispose() {
    if (Disposed)
        return;
    Disposed = true;
    Shared->Stopped.store(true, std::memory_order_release);
    Shared->Queue.CompleteAdding();
    if (Done.wait_for(DisposeTimeout) != std::future_status::ready) {
        Shared->Logs().Warn(
            "AI embedding worker did not stop in time — leaving the ONNX session alive instead of "
            "freeing it mid-inference.");
        // The worker keeps its own share of the state; nothing it uses goes.
        Worker.detach();
        return;
    }
    Worker.join();
    Shared->Embed = nullptr;  // the session goes now
    // Left over only when the worker ended on the scan's cancellation.
    while (std::optional<Item> item = Shared->Queue.TryTake())
        FramePool::Shared().Return(std::move(item->Frame));
}

void EmbeddingPipeline::WorkerLoop(std::shared_ptr<State> state, std::promise<void> done) {
    std::vector<Item> batch;
    std::vector<AiFrameBuffer> frames;
    batch.reserve(kBatchSize);
    frames.reserve(kBatchSize);
    auto giveBack = [&] {
        for (AiFrameBuffer& frame : frames)
            FramePool::Shared().Return(std::move(frame));
        frames.clear();
        batch.clear();
    };
    try {
        while (!state->Queue.IsCompleted()) {
            giveBack();
            std::optional<Item> first = state->Queue.Take(state->Token);
            if (!first)
                break;  // cancelled, or complete and empty: a normal end
            batch.push_back(std::move(*first));
            while (batch.size() < kBatchSize) {
                std::optional<Item> next = state->Queue.TryTake();
                if (!next)
                    break;
                batch.push_back(std::move(*next));
            }
            for (Item& item : batch)
                frames.push_back(std::move(item.Frame));
            if (!state->Stopped.load(std::memory_order_acquire)) {
                std::vector<QuantizedEmbedding> embeddings = state->Embed(frames);
                if (embeddings.size() != frames.size())
                    throw std::runtime_error(
                        "The embedder returned " + std::to_string(embeddings.size()) +
                        " embeddings for " + std::to_string(frames.size()) + " frames.");
                for (std::size_t i = 0; i < batch.size(); ++i) {
                    state->Store->Put(batch[i].Path, batch[i].FileSize, batch[i].ModifiedTicks,
                                      batch[i].Position, std::move(embeddings[i]));
                    state->Embedded.fetch_add(1, std::memory_order_acq_rel);
                }
            }
            giveBack();
        }
    } catch (...) {
        state->Stopped.store(true, std::memory_order_release);
        std::string description = "unknown error";
        try {
            throw;
        } catch (const std::exception& error) {
            description = FullErrorText(error);
        } catch (...) {
        }
        state->Logs().Error(
            "AI embedding stage failed — continuing scan without AI matching for the remaining "
            "files: " +
            description);
        // The failed batch's frames are released, not pooled.
        frames.clear();
        batch.clear();
        // Keep taking until the queue is complete, so that no producer ever
        // waits on a stage that no longer embeds.
        try {
            while (std::optional<Item> item = state->Queue.Take(std::stop_token{}))
                FramePool::Shared().Return(std::move(item->Frame));
        } catch (...) {
        }
    }
    done.set_value();
}

}  // namespace qen
