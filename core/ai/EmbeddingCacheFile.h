#pragma once
// The file layer under the two embedding caches: where they live, and the
// buffered reader and writer of their little-endian records.
//
// Cache files are outside input: the reader checks every length against the
// bytes left in the file before it allocates anything, and every failure is
// a CacheFileError whose text the caches put into their warning. The writer
// writes a temporary file of its own beside the cache ("<path>.<random>.tmp",
// created new, never through a link planted there), flushes it to disk and
// renames it over the cache, so a failed save leaves the old file as it was
// and two saves at once never damage each other's file. A save under way
// holds off a forced end of the process (PendingSaves).
//
// A cache of a large library runs to hundreds of megabytes, read and
// written whole at every scan: both sides move the file in 1 MiB blocks
// through one buffer, and a field that lies inside the buffer costs a
// compare and a copy (the fast paths below are inline).

#include <fcntl.h>
#include <sys/stat.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/catalogue/CatalogueFolder.h"
#include "core/common/PendingSaves.h"
#include "core/common/PlatformInfo.h"
#include "core/platform/FileDescriptor.h"
#include "core/platform/OwnFile.h"

namespace qen {

class Logger;

// Which records a save keeps: true for a path still in the catalogue. An
// empty filter keeps every record.
using LivePathFilter = std::function<bool(const std::string& path)>;

namespace detail {

static_assert(std::endian::native == std::endian::little,
              "the cache files are little-endian and read by copying bytes");

class CacheFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The program's log (Logger::Instance()), for the stores' default.
Logger& ProgramLog();

// What both stores share: where they save and log, and their load. A store
// `S` derives from EmbeddingStoreBase<S>, names its file as `S::kFileName`
// and befriends the base for its `LoadFrom(path)`.
//
// A store saves to the path it was bound to: its file in the catalogue
// folder it was loaded from, or the path it was given. It logs to the logger
// it was given, or to the program's log.
template <typename Store>
class EmbeddingStoreBase {
public:
    // The store's file in a catalogue folder.
    static std::string StorePath(const CatalogueFolder& folder) {
        return folder.FilePath(Store::kFileName);
    }

    // The records of the store's file in the folder, or of `path`; the store
    // then saves there.
    static std::shared_ptr<Store> Load(const CatalogueFolder& folder) {
        return Load(StorePath(folder));
    }
    static std::shared_ptr<Store> Load(const std::string& path, Logger* log = nullptr) {
        return LoadBound(path, log, path);
    }

    // The path a save writes to.
    const std::string& SavePath() const { return BoundPath; }

protected:
    EmbeddingStoreBase(std::string boundPath, Logger* log)
        : BoundPath(std::move(boundPath)), LogTarget(log) {}

    Logger& Log() const { return LogTarget ? *LogTarget : ProgramLog(); }

private:
    static std::shared_ptr<Store> LoadBound(const std::string& boundPath, Logger* log,
                                            const std::string& from) {
        auto store = std::make_shared<Store>(boundPath, log);
        store->LoadFrom(from);
        return store;
    }

    const std::string BoundPath;
    Logger* const LogTarget;
};

// The end-of-file error of a field that runs past the end.
inline constexpr const char* kEndOfFileText = "Unable to read beyond the end of the stream.";

class CacheFileReader {
public:
    static constexpr std::size_t kBufferBytes = 1 << 20;

    // Throws CacheFileError when the file cannot be opened or examined, or
    // is not a regular file of this user with one name. A smaller buffer
    // than the default serves only to test the refills.
    explicit CacheFileReader(const std::string& path, std::size_t bufferBytes = kBufferBytes);
    // Reads the open file whose fstat is `info`.
    CacheFileReader(FileDescriptor fd, const struct stat& info,
                    std::size_t bufferBytes = kBufferBytes);

    // The bytes of the file (as long as it was when opened) not read yet.
    std::uint64_t Remaining() const {
        return (Size - FileOffset) + static_cast<std::size_t>(End - Next);
    }
    bool AtEnd() const { return Next == End && FileOffset >= Size; }

    // kEndOfFileText past the end.
    void Read(void* target, std::size_t count) {
        if (count <= static_cast<std::size_t>(End - Next)) {
            std::memcpy(target, Next, count);
            Next += count;
            return;
        }
        ReadSlow(target, count);
    }
    // The next `count` bytes in place, valid until the next read;
    // kEndOfFileText when fewer are left. Saves the copy into a zeroed
    // buffer for fields that are built from their bytes.
    const std::uint8_t* Take(std::size_t count) {
        if (count > static_cast<std::size_t>(End - Next))
            Refill(count);
        const std::uint8_t* bytes = Next;
        Next += count;
        return bytes;
    }

    std::int64_t ReadInt64() { return ReadValue<std::int64_t>(); }
    std::int32_t ReadInt32() { return ReadValue<std::int32_t>(); }
    float ReadSingle() { return ReadValue<float>(); }
    double ReadDouble() { return ReadValue<double>(); }
    std::uint8_t ReadByte() { return ReadValue<std::uint8_t>(); }
    // A length-prefixed UTF-8 text; the length a 7-bit varint of at most
    // five bytes that fits in 31 bits, and no longer than what is left.
    std::string ReadString();

private:
    template <typename T>
    T ReadValue() {
        T value;
        Read(&value, sizeof value);
        return value;
    }
    void ReadSlow(void* target, std::size_t count);
    // Moves what is left of the buffer to its start (to a larger buffer for
    // a field larger than it) and reads behind it until at least `count`
    // bytes are there.
    void Refill(std::size_t count);
    // One read of up to `count` bytes of the file into `target`; never past
    // the length the file had when opened.
    std::size_t ReadFile(std::uint8_t* target, std::size_t count);

    FileDescriptor Fd;
    std::uint64_t Size = 0;        // the file's length when it was opened
    std::uint64_t FileOffset = 0;  // bytes of the file read into memory so far
    std::size_t Capacity = 0;      // of Buffer: kBufferBytes, less for a small file
    std::unique_ptr<std::uint8_t[]> Buffer;
    const std::uint8_t* Next = nullptr;  // the unread part of the buffer: [Next, End)
    const std::uint8_t* End = nullptr;
};

class CacheFileWriter {
public:
    // The buffer starts at 64 KiB and doubles with every block written up
    // to 1 MiB: a small cache never asks for a large buffer.
    static constexpr std::size_t kFirstBufferBytes = 64 * 1024;
    static constexpr std::size_t kBufferBytes = 1 << 20;

    // Creates the temporary file of a save of `target`; throws CacheFileError.
    explicit CacheFileWriter(const std::string& target);
    // Removes the temporary file unless Commit succeeded.
    ~CacheFileWriter();
    CacheFileWriter(const CacheFileWriter&) = delete;
    CacheFileWriter& operator=(const CacheFileWriter&) = delete;

    void Write(const void* data, std::size_t count) {
        if (count <= Capacity - Used) {
            std::memcpy(Buffer.get() + Used, data, count);
            Used += count;
            return;
        }
        WriteSlow(data, count);
    }
    void WriteInt64(std::int64_t value) { Write(&value, sizeof value); }
    void WriteInt32(std::int32_t value) { Write(&value, sizeof value); }
    void WriteSingle(float value) { Write(&value, sizeof value); }
    void WriteDouble(double value) { Write(&value, sizeof value); }
    void WriteByte(std::uint8_t value) { Write(&value, 1); }
    void WriteString(std::string_view text);

    // Flushes, syncs and closes the file and renames it over `target`.
    void Commit(const std::string& target);

private:
    void WriteSlow(const void* data, std::size_t count);
    void Flush();

    PendingSaves::Scope Saving;
    std::string TempPath;
    FileDescriptor Fd;
    std::size_t Capacity = kFirstBufferBytes;
    std::unique_ptr<std::uint8_t[]> Buffer;
    std::size_t Used = 0;
    bool Committed = false;
};

// The byte length of a string as written: varint prefix plus the text.
std::size_t EncodedStringLength(std::string_view text);

// Reads the magic; CacheFileError "bad magic" when the file does not start
// with it.
void ReadMagic(CacheFileReader& reader, std::string_view magic);

// False only when nothing is there under the name.
bool CacheFileExists(const std::string& path);

// "<cache> is not a regular file of this user with a single name; it is
// left alone and not read: <path>".
void WarnNotOwn(Logger& log, std::string_view cache, const std::string& path);

// "<cache> unreadable, rebuilding (<reason>): <path>"
void WarnUnreadable(Logger& log, std::string_view cache, const char* reason,
                    const std::string& path);

// A warning line in the log (the stores' headers need no Logger).
void WarnLine(Logger& log, const std::string& line);

// "Failed to save the <cache> (will recompute next time): <reason>"
void WarnSaveFailed(Logger& log, std::string_view cache, const char* reason);

// The frame of a cache load. A missing file holds no records (silently);
// nor does anything under the name but a regular file of this user with
// one name (with the warning above).
// Else the magic, then `start(bytes after it)` and `readRecord(reader)`
// until the end of the file. Any failure is logged as the warning above and
// gives false: the caller drops what it has read.
template <typename Start, typename ReadRecord>
bool ReadCacheFile(const std::string& path, std::string_view magic, std::string_view cache,
                   Logger& log, Start&& start, ReadRecord&& readRecord) {
    try {
        // Opened as the catalogue is: a link, a FIFO or a file another user
        // put under the name is never read (nor waited for).
        OwnFile::Opened opened = OwnFile::OpenExisting(path, O_RDONLY);
        switch (opened.Outcome) {
            case OwnFile::Opened::Kind::File:
                break;
            case OwnFile::Opened::Kind::Missing:
                return true;
            case OwnFile::Opened::Kind::Failed:
                throw CacheFileError(opened.Error.message());
            default:
                WarnNotOwn(log, cache, path);
                return true;
        }
        CacheFileReader reader(std::move(opened.Fd), opened.Info);
        ReadMagic(reader, magic);
        start(reader.Remaining());
        while (!reader.AtEnd())
            readRecord(reader);
    } catch (const std::exception& error) {
        WarnUnreadable(log, cache, error.what(), path);
        return false;
    }
    return true;
}

// A store's records by path (keyed as PutSlot says), with the locks that
// guard them.
template <typename R>
struct RecordTable {
    struct Slot {
        // The path as given, written to the file, where the key is not the
        // path itself (names compared without regard to case); else empty.
        std::string Path;
        R Record;
    };
    using Map = std::unordered_map<std::string, Slot>;

    std::size_t Count() const {
        std::shared_lock lock(MapLock);
        return Records.size();
    }
    // All records at once, those of a load.
    void Replace(Map records) {
        std::unique_lock lock(MapLock);
        Records = std::move(records);
    }

    mutable std::shared_mutex MapLock;
    Map Records;          // guarded by MapLock
    std::mutex SaveLock;  // held for a whole save
};

// The record maps of both stores: keyed by the path itself where names
// compare exactly; else by the path's key, with the path as given kept in
// the slot. A later record of a path replaces an earlier one (in a load
// and in a Put alike).
template <typename Slot, typename Record, typename KeyOf>
void PutSlot(std::unordered_map<std::string, Slot>& records, std::string path, Record record,
             KeyOf keyOf) {
    if constexpr (PlatformInfo::IsWindows) {
        std::string key = keyOf(path);
        records.insert_or_assign(std::move(key), Slot{std::move(path), std::move(record)});
    } else {
        records.insert_or_assign(std::move(path), Slot{{}, std::move(record)});
    }
}

// The path as given of a record of such a map.
template <typename Slot>
const std::string& SlotPath(const std::pair<const std::string, Slot>& item) {
    if constexpr (PlatformInfo::IsWindows)
        return item.second.Path;
    else
        return item.first;
}

// One record of what a save writes, with its path.
template <typename R>
struct SlotSnapshot {
    const std::string* Path;
    R Record;
};

// The records a save writes, taken under the map's lock: those `isLive`
// keeps (all when it is empty; the others are pruned from the map). Where
// the key is the path, it is read after the lock is gone: a key never
// changes, and only a save (which holds the save lock) removes nodes.
// Elsewhere the path is copied into `copies`.
template <typename R, typename Slot, typename Mutex, typename LiveFilter>
std::vector<SlotSnapshot<R>> SnapshotSlots(std::unordered_map<std::string, Slot>& slots,
                                           Mutex& mapLock, const LiveFilter& isLive,
                                           std::vector<std::string>& copies) {
    std::vector<SlotSnapshot<R>> records;
    std::unique_lock lock(mapLock);
    if (isLive)
        std::erase_if(slots, [&](const auto& item) { return !isLive(SlotPath(item)); });
    records.reserve(slots.size());
    if constexpr (PlatformInfo::IsWindows)
        copies.reserve(slots.size());  // no reallocation: the records point into it
    for (const auto& item : slots) {
        const std::string* recordPath = &item.first;
        if constexpr (PlatformInfo::IsWindows)
            recordPath = &copies.emplace_back(item.second.Path);
        records.push_back({recordPath, item.second.Record});
    }
    return records;
}

// The frame of a cache save: the magic, then `writeRecord(writer, item)`
// for every record, which writes the record and gives an empty text, or
// writes nothing and gives the warning that says why the record is left
// out; then the commit. The warnings are logged once the file is in place.
// Throws what the writer throws; the cache is then as it was.
template <typename R, typename WriteRecord>
void WriteCacheFile(const std::string& target, std::string_view magic,
                    const std::vector<SlotSnapshot<R>>& records, Logger& log,
                    WriteRecord&& writeRecord) {
    std::vector<std::string> skipped;
    {
        CacheFileWriter writer(target);
        writer.Write(magic.data(), magic.size());
        for (const SlotSnapshot<R>& item : records) {
            std::string leftOut = writeRecord(writer, item);
            if (!leftOut.empty())
                skipped.push_back(std::move(leftOut));
        }
        writer.Commit(target);
    }
    for (const std::string& line : skipped)
        WarnLine(log, line);
}

// Runs a save; a failure is logged as "Failed to save the <cache> (will
// recompute next time): <reason>" and gives false. Never throws.
template <typename Save>
bool SaveOrWarn(Logger& log, std::string_view cache, Save&& save) {
    try {
        save();
        return true;
    } catch (const std::exception& error) {
        WarnSaveFailed(log, cache, error.what());
        return false;
    }
}

}  // namespace detail
}  // namespace qen
