#include "core/ai/UnionEmbeddingStore.h"

#include <algorithm>

#include "core/catalogue/FileEntry.h"
#include "core/common/PlatformInfo.h"
#include "core/runtime/Logger.h"

namespace qen {
namespace {

using detail::CacheFileError;
using detail::CacheFileReader;
using detail::CacheFileWriter;

constexpr std::size_t kEmbeddingBytes = EmbeddingMath::kDimensions;
constexpr std::size_t kFrameBytes = sizeof(double) + kEmbeddingBytes;
// The smallest record: an empty path, size, ticks and a count of 0.
constexpr std::size_t kMinRecordBytes = 1 + 8 + 8 + 4;

// The map key of a path: the path itself where names are compared exactly.
template <typename F>
decltype(auto) WithKey(const std::string& path, F&& f) {
    if constexpr (PlatformInfo::IsWindows)
        return f(EntryKey(path));
    else
        return f(path);
}

}  // namespace

// ---- FileRecord --------------------------------------------------------------

bool UnionEmbeddingStore::FileRecord::HasFrame(double position) const {
    std::shared_lock lock(Lock);
    return Frames.Contains(position);
}

std::shared_ptr<const QuantizedEmbedding> UnionEmbeddingStore::FileRecord::TryGetFrame(
    double position) const {
    std::shared_lock lock(Lock);
    const auto* found = Frames.Find(position);
    return found ? *found : nullptr;
}

std::size_t UnionEmbeddingStore::FileRecord::FrameCount() const {
    std::shared_lock lock(Lock);
    return Frames.size();
}

UnionEmbeddingStore::FrameList UnionEmbeddingStore::FileRecord::Snapshot() const {
    std::shared_lock lock(Lock);
    return {Frames.begin(), Frames.end()};
}

void UnionEmbeddingStore::FileRecord::CopyFrames(FrameList& frames) const {
    std::shared_lock lock(Lock);
    frames.assign(Frames.begin(), Frames.end());
}

void UnionEmbeddingStore::FileRecord::SetFrame(
    double position, std::shared_ptr<const QuantizedEmbedding> embedding) {
    std::unique_lock lock(Lock);
    Frames.Set(position, std::move(embedding));
}

// ---- store -------------------------------------------------------------------

UnionEmbeddingStore::UnionEmbeddingStore(std::string path, Logger* log)
    : EmbeddingStoreBase(std::move(path), log) {}

void UnionEmbeddingStore::LoadFrom(const std::string& path) {
    detail::RecordTable<std::shared_ptr<FileRecord>>::Map records;
    const bool whole = detail::ReadCacheFile(
        path, kMagic, "AI embedding cache", Log(),
        [&](std::uint64_t bytes) {
            // As many records as the file holds if each has one frame (a
            // picture library): the map is built without rehashing, and
            // never sized beyond what the bytes could hold.
            records.reserve(static_cast<std::size_t>(bytes / (kMinRecordBytes + kFrameBytes)));
        },
        [&](CacheFileReader& reader) {
            std::string filePath = reader.ReadString();
            const std::int64_t size = reader.ReadInt64();
            const std::int64_t ticks = reader.ReadInt64();
            const std::int32_t count = reader.ReadInt32();
            if (static_cast<std::uint32_t>(count) > static_cast<std::uint32_t>(kMaxFrames))
                throw CacheFileError("implausible record header");
            auto record = std::make_shared<FileRecord>(size, ticks);
            record->Frames.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(
                static_cast<std::uint64_t>(count), reader.Remaining() / kFrameBytes)));
            for (std::int32_t i = 0; i < count; ++i) {
                const double position = reader.ReadDouble();
                if (reader.Remaining() < kEmbeddingBytes)
                    throw CacheFileError("truncated record");
                const auto* bytes =
                    reinterpret_cast<const std::int8_t*>(reader.Take(kEmbeddingBytes));
                // No other thread sees the record yet: no lock.
                record->Frames.Set(position, std::make_shared<const QuantizedEmbedding>(
                                                 bytes, bytes + kEmbeddingBytes));
            }
            detail::PutSlot(records, std::move(filePath), std::move(record),
                            [](const std::string& p) { return EntryKey(p); });
        });
    if (!whole)
        return;
    Table.Replace(std::move(records));
}

std::shared_ptr<const UnionEmbeddingStore::FileRecord> UnionEmbeddingStore::TryGetCurrent(
    const FileEntry& entry) const {
    return TryGetCurrent(entry.Path(), entry.FileSize, entry.DateModified.Ticks());
}

std::shared_ptr<const UnionEmbeddingStore::FileRecord> UnionEmbeddingStore::TryGetCurrent(
    const std::string& path, std::int64_t fileSize, std::int64_t modifiedTicks) const {
    std::shared_ptr<const FileRecord> record;
    WithKey(path, [&](const std::string& key) {
        std::shared_lock lock(Table.MapLock);
        if (auto it = Table.Records.find(key); it != Table.Records.end())
            record = it->second.Record;
    });
    if (record && record->FileSize == fileSize && record->ModifiedTicks == modifiedTicks)
        return record;
    return nullptr;
}

void UnionEmbeddingStore::Put(const FileEntry& entry, double position,
                              QuantizedEmbedding embedding) {
    Put(entry.Path(), entry.FileSize, entry.DateModified.Ticks(), position, std::move(embedding));
}

void UnionEmbeddingStore::Put(const std::string& path, std::int64_t fileSize,
                              std::int64_t modifiedTicks, double position,
                              QuantizedEmbedding embedding) {
    auto shared = std::make_shared<const QuantizedEmbedding>(std::move(embedding));
    WithKey(path, [&](const std::string& key) {
        // Get or replace the record and set the frame in one step, so a
        // concurrent Put can never add to a record that is being replaced.
        std::unique_lock lock(Table.MapLock);
        auto& slot = Table.Records[key];
        if (!slot.Record || slot.Record->FileSize != fileSize ||
            slot.Record->ModifiedTicks != modifiedTicks) {
            if constexpr (PlatformInfo::IsWindows)
                slot.Path = path;
            slot.Record = std::make_shared<FileRecord>(fileSize, modifiedTicks);
        }
        slot.Record->SetFrame(position, std::move(shared));
    });
    Changed.store(true, std::memory_order_release);
}

std::size_t UnionEmbeddingStore::Count() const {
    return Table.Count();
}

void UnionEmbeddingStore::Save(const LivePathFilter& isLive) {
    if (!Changed.load(std::memory_order_acquire))
        return;
    std::lock_guard saveLock(Table.SaveLock);
    // Cleared before the snapshot is taken: a Put that lands during the save
    // sets it again, so its frame is written by this save or the next.
    if (!Changed.exchange(false, std::memory_order_acq_rel))
        return;  // a save that ran meanwhile wrote everything
    if (!detail::SaveOrWarn(Log(), "AI embedding cache", [&] { SaveOrThrow(isLive); }))
        Changed.store(true, std::memory_order_release);
}

void UnionEmbeddingStore::SaveOrThrow(const LivePathFilter& isLive) {
    std::vector<std::string> copies;  // of paths a Put may change meanwhile
    const auto records = detail::SnapshotSlots<std::shared_ptr<const FileRecord>>(
        Table.Records, Table.MapLock, isLive, copies);
    FrameList frames;  // one record's snapshot at a time
    detail::WriteCacheFile(
        SavePath(), kMagic, records, Log(),
        [&frames](CacheFileWriter& writer,
                  const detail::SlotSnapshot<std::shared_ptr<const FileRecord>>& item) {
            // The count written is the count of this snapshot, whatever is
            // put into the record meanwhile.
            item.Record->CopyFrames(frames);
            if (frames.size() > static_cast<std::size_t>(kMaxFrames))
                return "AI embedding cache record left out (" + std::to_string(frames.size()) +
                       " frames, more than " + std::to_string(kMaxFrames) +
                       " cannot be read back): " + *item.Path;
            for (const auto& frame : frames) {
                if (frame.second->size() != kEmbeddingBytes)
                    throw CacheFileError("Unexpected embedding length " +
                                         std::to_string(frame.second->size()));
            }
            writer.WriteString(*item.Path);
            writer.WriteInt64(item.Record->FileSize);
            writer.WriteInt64(item.Record->ModifiedTicks);
            writer.WriteInt32(static_cast<std::int32_t>(frames.size()));
            for (const auto& [position, embedding] : frames) {
                writer.WriteDouble(position);
                writer.Write(embedding->data(), kEmbeddingBytes);
            }
            return std::string();
        });
}

}  // namespace qen
