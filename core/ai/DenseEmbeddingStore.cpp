/*
 * Loads, looks up, replaces and saves the dense key-frame embedding records, keyed by path.
 * LoadFrom builds a fresh map from the cache file through ReadCacheFile, bounding both the reserve
 * and the memory given to slots by the file's size. It swaps that map in only when the whole file
 * was read; otherwise the table stays as it was. TryGet and Put take the table's map lock shared
 * and exclusive. Save holds the save lock, snapshots the records the filter keeps, and writes each
 * field in the order LoadFrom reads them.
 */
#include "core/ai/DenseEmbeddingStore.h"

#include <fmt/format.h>

#include "core/catalogue/FileEntry.h"
#include "core/common/PlatformInfo.h"
#include "core/runtime/Logger.h"

namespace qen {
namespace {

using detail::CacheFileError;
using detail::CacheFileReader;
using detail::CacheFileWriter;

// One signed byte per dimension, so a filled slot on file is its flag byte plus this many bytes.
constexpr std::size_t kEmbeddingBytes = EmbeddingMath::kDimensions;
constexpr std::size_t kSlotBytes = 1 + kEmbeddingBytes;
// The smallest record: an empty path, size, ticks, interval and a count of 0.
constexpr std::size_t kMinRecordBytes = 1 + 8 + 8 + 4 + 4;
// An empty slot is one byte on file and a whole (empty) embedding in
// memory. The slots of a load may take this many times the file's bytes,
// plus a base for small files: a cache of real keyframes, whose slots are
// nearly all filled, takes about its own size.
constexpr std::uint64_t kSlotMemoryPerByte = 4;
// 1 MiB: a 10,000-byte file may give its slots 1,048,576 + 40,000 bytes of memory.
constexpr std::uint64_t kSlotMemoryBase = 1 << 20;

// On Windows the map key is EntryKey(path); elsewhere the path itself is the key, so lookups, puts
// and loads must all go through here.
std::string KeyOf(const std::string& path) {
    if constexpr (PlatformInfo::IsWindows)
        return EntryKey(path);
    else
        return path;
}

}  // namespace

std::string DenseRecord::ToString() const {
    return "DenseRecord { FileSize = " + std::to_string(FileSize) +
           ", MTimeUtcTicks = " + std::to_string(MTimeUtcTicks) +
           ", IntervalSeconds = " + fmt::format("{}", IntervalSeconds) +
           ", Frames = " + std::to_string(Frames ? Frames->size() : 0) + " slots }";
}

DenseEmbeddingStore::DenseEmbeddingStore(std::string path, Logger* log)
    : EmbeddingStoreBase(std::move(path), log) {}

void DenseEmbeddingStore::LoadFrom(const std::string& path) {
    detail::RecordTable<DenseRecord>::Map records;
    std::uint64_t slotMemoryLeft = 0;
    const bool whole = detail::ReadCacheFile(
        path, kMagic, "Dense embedding cache", Log(),
        [&](std::uint64_t bytes) {
            // Set once, before any record is read, and drawn down by every record's slots.
            slotMemoryLeft = kSlotMemoryBase + kSlotMemoryPerByte * bytes;
            // As many records as the file holds if each has one usable slot:
            // the map is built without rehashing, and never sized beyond
            // the bytes.
            records.reserve(static_cast<std::size_t>(bytes / (kMinRecordBytes + kSlotBytes)));
        },
        [&](CacheFileReader& reader) {
            std::string filePath = reader.ReadString();
            DenseRecord record;
            record.FileSize = reader.ReadInt64();
            record.MTimeUtcTicks = reader.ReadInt64();
            record.IntervalSeconds = reader.ReadSingle();
            const std::int32_t count = reader.ReadInt32();
            // The unsigned cast makes a negative count huge, so -1 (4,294,967,295) fails the same
            // test as 100,001.
            if (record.IntervalSeconds <= 0.0f ||
                static_cast<std::uint32_t>(count) > static_cast<std::uint32_t>(kMaxSlots))
                throw CacheFileError("implausible record header");
            auto slots = std::make_shared<std::vector<QuantizedEmbedding>>();
            // Each slot takes at least its flag byte: no more slots than bytes.
            if (static_cast<std::uint64_t>(count) > reader.Remaining())
                throw CacheFileError(detail::kEndOfFileText);
            const std::uint64_t slotMemory =
                static_cast<std::uint64_t>(count) * sizeof(QuantizedEmbedding);
            // An empty slot costs one byte on file but a whole vector in memory, so a file full of
            // zero flags is stopped here rather than by its byte count.
            if (slotMemory > slotMemoryLeft)
                throw CacheFileError("more empty slots than the file can hold");
            slotMemoryLeft -= slotMemory;
            slots->resize(static_cast<std::size_t>(count));
            for (QuantizedEmbedding& slot : *slots) {
                const std::uint8_t flag = reader.ReadByte();
                // Flag 0 leaves the slot as the empty vector resize made.
                if (flag == 0)
                    continue;
                if (flag != 1)
                    throw CacheFileError("bad frame validity flag");
                if (reader.Remaining() < kEmbeddingBytes)
                    throw CacheFileError("truncated record");
                const auto* bytes =
                    reinterpret_cast<const std::int8_t*>(reader.Take(kEmbeddingBytes));
                slot.assign(bytes, bytes + kEmbeddingBytes);
            }
            record.Frames = std::move(slots);
            // Filed under KeyOf(path), with the path as written kept for the save.
            detail::PutSlot(records, std::move(filePath), std::move(record), KeyOf);
        });
    if (!whole)
        return;
    // Reached only for a complete read, so a failed load never mixes old and new records.
    Table.Replace(std::move(records));
}

bool DenseEmbeddingStore::TryGet(const std::string& path, std::int64_t fileSize,
                                 std::int64_t modifiedTicks, DenseRecord& record) const {
    const std::string key = KeyOf(path);
    std::shared_lock lock(Table.MapLock);
    auto it = Table.Records.find(key);
    // A size or ticks mismatch is a miss; the stale record stays until a Put replaces it.
    if (it == Table.Records.end() || it->second.Record.FileSize != fileSize ||
        it->second.Record.MTimeUtcTicks != modifiedTicks)
        return false;
    // The copy shares the Frames array; records are never changed in place.
    record = it->second.Record;
    return true;
}

void DenseEmbeddingStore::Put(const std::string& path, DenseRecord record) {
    std::unique_lock lock(Table.MapLock);
    detail::PutSlot(Table.Records, path, std::move(record), KeyOf);
}

std::size_t DenseEmbeddingStore::Count() const {
    return Table.Count();
}

void DenseEmbeddingStore::Save(const LivePathFilter& isLive) {
    std::lock_guard saveLock(Table.SaveLock);
    detail::SaveOrWarn(Log(), "dense embedding cache", [&] { SaveOrThrow(isLive); });
}

void DenseEmbeddingStore::SaveOrThrow(const LivePathFilter& isLive) {
    // A record is immutable: a copy shares its slots.
    std::vector<std::string> copies;  // of paths a Put may change meanwhile
    const auto records =
        detail::SnapshotSlots<DenseRecord>(Table.Records, Table.MapLock, isLive, copies);
    // Lets a record whose Frames is null be written with a slot count of 0.
    static const std::vector<QuantizedEmbedding> kNoSlots;
    detail::WriteCacheFile(
        SavePath(), kMagic, records, Log(),
        [](CacheFileWriter& writer, const detail::SlotSnapshot<DenseRecord>& item) {
            const DenseRecord& record = item.Record;
            const std::vector<QuantizedEmbedding>& frames =
                record.Frames ? *record.Frames : kNoSlots;
            // Returning a non-empty text leaves this record out and keeps the rest of the save
            // going.
            if (record.IntervalSeconds <= 0.0f ||
                frames.size() > static_cast<std::size_t>(kMaxSlots))
                return "Dense embedding cache record left out (interval " +
                       fmt::format("{}", record.IntervalSeconds) + " s, " +
                       std::to_string(frames.size()) +
                       " slots; it could not be read back): " + *item.Path;
            // Checked before any byte of the record is written; the throw fails the whole save,
            // which Save logs.
            for (const QuantizedEmbedding& frame : frames) {
                if (!frame.empty() && frame.size() != kEmbeddingBytes)
                    throw CacheFileError("Unexpected embedding length " +
                                         std::to_string(frame.size()));
            }
            // Same field order LoadFrom reads: path, size, ticks, interval, count, then the
            // flagged slots.
            writer.WriteString(*item.Path);
            writer.WriteInt64(record.FileSize);
            writer.WriteInt64(record.MTimeUtcTicks);
            writer.WriteSingle(record.IntervalSeconds);
            writer.WriteInt32(static_cast<std::int32_t>(frames.size()));
            for (const QuantizedEmbedding& frame : frames) {
                if (frame.empty()) {
                    writer.WriteByte(0);
                } else {
                    writer.WriteByte(1);
                    writer.Write(frame.data(), kEmbeddingBytes);
                }
            }
            return std::string();
        });
}

}  // namespace qen
