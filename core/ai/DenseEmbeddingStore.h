#pragma once
// The dense embedding cache, "DenseEmbeddings.db" in the catalogue folder:
// for every video, the embeddings of its key frames taken at a fixed
// interval, for the pass that finds partial clips by AI key frames.
//
// A record is current only while its file keeps the size and modification
// ticks (last write, UTC) it had. Every save writes the whole file. An
// unreadable file is discarded with a warning and rebuilt; a failed save
// keeps the old file, with a warning.
//
// File layout (little-endian): the magic "QENAI003", then records: path
// (7-bit varint length + UTF-8 bytes), file size (int64), modification ticks
// (int64), interval (float32 seconds, above 0), slot count (int32,
// 0..100,000), then per slot a flag byte (0 no embedding, 1 embedding) and,
// for 1, the 384 embedding bytes.
//
// Thread safety: TryGet and Put from any number of threads; a save may run
// while Put is called and writes each record put before it took its snapshot.

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/ai/EmbeddingCacheFile.h"
#include "core/ai/EmbeddingMath.h"
#include "core/catalogue/CatalogueFolder.h"

namespace qen {

class Logger;

// One video's key-frame embeddings. Immutable; equal when the four members
// are, the slot array compared by identity.
struct DenseRecord {
    std::int64_t FileSize = 0;
    std::int64_t MTimeUtcTicks = 0;
    float IntervalSeconds = 0.0f;
    // One element per key-frame slot in time order: a 384-byte embedding, or
    // empty for a key frame that was not usable. No slot at all records a
    // video whose key frames were unreadable.
    std::shared_ptr<const std::vector<QuantizedEmbedding>> Frames;

    friend bool operator==(const DenseRecord& a, const DenseRecord& b) {
        return a.FileSize == b.FileSize && a.MTimeUtcTicks == b.MTimeUtcTicks &&
               a.IntervalSeconds == b.IntervalSeconds && a.Frames == b.Frames;
    }
    // "DenseRecord { FileSize = 1, MTimeUtcTicks = 2, IntervalSeconds = 0.5, Frames = 3 slots }"
    std::string ToString() const;
};

class DenseEmbeddingStore : public detail::EmbeddingStoreBase<DenseEmbeddingStore> {
public:
    static constexpr std::string_view kFileName = CatalogueFolder::kDenseCacheName;
    static constexpr std::string_view kMagic = "QENAI003";
    static constexpr std::int32_t kMaxSlots = 100'000;

    // StorePath(folder), Load(folder) and Load(path, log) come from the
    // base. A load is empty when the file is absent, or unreadable with the
    // warning "Dense embedding cache unreadable, rebuilding (<reason>):
    // <path>".

    // An empty store that saves to `path`.
    explicit DenseEmbeddingStore(std::string path, Logger* log = nullptr);

    // True with the record when the path has one of this size and ticks.
    bool TryGet(const std::string& path, std::int64_t fileSize, std::int64_t modifiedTicks,
                DenseRecord& record) const;
    // Sets or replaces the path's record.
    void Put(const std::string& path, DenseRecord record);

    // Writes the cache, dropping first the records a given filter rejects;
    // an empty filter keeps all. Never throws: a failure is logged as
    // "Failed to save the dense embedding cache (will recompute next time):
    // <reason>". A record the reader would refuse (interval 0 or below, more
    // than 100,000 slots) is left out of the file with a warning.
    void Save(const LivePathFilter& isLive = {});

    std::size_t Count() const;

private:
    friend class detail::EmbeddingStoreBase<DenseEmbeddingStore>;
    void LoadFrom(const std::string& path);
    void SaveOrThrow(const LivePathFilter& isLive);

    detail::RecordTable<DenseRecord> Table;
};

}  // namespace qen
