#pragma once
// The union embedding cache, "UnionEmbeddings.db" in the catalogue folder:
// for every media file, the quantized embedding of the frame at each sample
// position (seconds; 0.0 for an image).
//
// A record is current only while its file keeps the size and modification
// ticks (FileEntry::DateModified) it had when the embeddings were made; a
// stale record is ignored by TryGetCurrent and replaced by the next Put.
// The whole file is loaded into memory, consulted and extended during a run
// and written back whole, and only when something was put since the last
// save. An unreadable file is discarded with a warning and rebuilt; a failed
// save keeps the old file, with a warning. Neither ever stops a run.
//
// File layout (little-endian): the magic "QENAI002", then records back to
// back: path (7-bit varint length + UTF-8 bytes), file size (int64),
// modification ticks (int64), frame count (int32, 0..10,000), then per
// frame its position (float64) and 384 embedding bytes.
//
// Thread safety: TryGetCurrent, Put and the record queries may be called
// from any number of threads at once (media analysis and the comparison
// read while the embedding worker writes); saves are serialised by the save
// lock and write a snapshot of each record.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/ai/EmbeddingCacheFile.h"
#include "core/ai/EmbeddingMath.h"
#include "core/catalogue/CatalogueFolder.h"
#include "core/catalogue/PositionMap.h"

namespace qen {

class FileEntry;
class Logger;

class UnionEmbeddingStore : public detail::EmbeddingStoreBase<UnionEmbeddingStore> {
public:
    using FrameList = std::vector<std::pair<double, std::shared_ptr<const QuantizedEmbedding>>>;

    static constexpr std::string_view kFileName = CatalogueFolder::kUnionCacheName;
    static constexpr std::string_view kMagic = "QENAI002";
    static constexpr std::int32_t kMaxFrames = 10'000;

    class FileRecord {
    public:
        FileRecord(std::int64_t fileSize, std::int64_t modifiedTicks)
            : FileSize(fileSize), ModifiedTicks(modifiedTicks) {}

        const std::int64_t FileSize;
        const std::int64_t ModifiedTicks;

        bool HasFrame(double position) const;
        // The embedding at exactly this position, or null. Stored embeddings
        // are never changed, only replaced.
        std::shared_ptr<const QuantizedEmbedding> TryGetFrame(double position) const;
        std::size_t FrameCount() const;
        // The frames as they are now, in insertion order.
        FrameList Snapshot() const;
        // Sets the frame at a position, replacing one at an equal position.
        void SetFrame(double position, std::shared_ptr<const QuantizedEmbedding> embedding);

    private:
        friend class UnionEmbeddingStore;
        void CopyFrames(FrameList& frames) const;  // Snapshot into a list that is reused

        mutable std::shared_mutex Lock;
        PositionMap<std::shared_ptr<const QuantizedEmbedding>> Frames;  // guarded by Lock
    };

    // StorePath(folder), Load(folder) and Load(path, log) come from the
    // base: the records of the store's file in a catalogue folder, or of
    // `path`: an empty store when the file is absent (silently) or
    // unreadable (with the warning "AI embedding cache unreadable,
    // rebuilding (<reason>): <path>"). Warnings go to `log`, the program's
    // log by default. A store saves to the file it was loaded from.

    // An empty store that saves to `path`.
    explicit UnionEmbeddingStore(std::string path, Logger* log = nullptr);

    // The entry's record when its size and ticks are those of the entry.
    std::shared_ptr<const FileRecord> TryGetCurrent(const FileEntry& entry) const;
    std::shared_ptr<const FileRecord> TryGetCurrent(const std::string& path, std::int64_t fileSize,
                                                    std::int64_t modifiedTicks) const;

    // Stores an embedding of the entry at a position. A record of another
    // size or ticks is first replaced by an empty one (its old frames go).
    void Put(const FileEntry& entry, double position, QuantizedEmbedding embedding);
    void Put(const std::string& path, std::int64_t fileSize, std::int64_t modifiedTicks,
             double position, QuantizedEmbedding embedding);

    // Writes the cache when something was put since the last successful
    // save; with a filter, records of paths it rejects are dropped first
    // (from memory too). Never throws: a failure is logged as "Failed to save
    // the AI embedding cache (will recompute next time): <reason>" and the
    // next save tries again. A record the reader would refuse (more than
    // 10,000 frames) is left out of the file with a warning.
    void Save(const LivePathFilter& isLive = {});

    std::size_t Count() const;
    bool HasChanges() const { return Changed.load(std::memory_order_acquire); }

private:
    friend class detail::EmbeddingStoreBase<UnionEmbeddingStore>;
    void LoadFrom(const std::string& path);
    void SaveOrThrow(const LivePathFilter& isLive);

    detail::RecordTable<std::shared_ptr<FileRecord>> Table;
    std::atomic<bool> Changed{false};
};

}  // namespace qen
