#include "core/catalogue/EntryStreamReader.h"
#include "core/common/RaceCheckerUtils.h"
#include "core/common/RecyclingPool.h"

#include <fcntl.h>
#include <oneapi/tbb/parallel_pipeline.h>
#include <oneapi/tbb/task_arena.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <istream>
#include <span>
#include <string>
#include <vector>

#include "core/catalogue/RecordCodec.h"
#include "core/platform/DescriptorIo.h"

namespace qen::detail {
namespace {

// Blocks in flight per worker thread: enough to keep every worker busy
// while the reads wait for the disk, few enough to stay a small part of
// the catalogue's memory.
constexpr std::size_t kBlocksPerThread = 2;
constexpr std::size_t kMaxBlocksInFlight = 16;

[[noreturn]] void Fail(const std::string& what) {
    throw CatalogueFormatError(what);
}

std::exception_ptr ReadFailure() {
    return std::make_exception_ptr(std::ios_base::failure("Reading the catalogue has failed."));
}

struct Record {
    const std::uint8_t* Data = nullptr;
    std::size_t Length = 0;
};

// One block of the file on its way through the reader. Blocks are reused,
// so their buffers are allocated (and their pages touched) only once.
struct Block {
    // The file's bytes from Offset on (Offset only for a file).
    std::vector<std::uint8_t> Bytes;
    std::uint64_t Offset = 0;
    std::size_t Wanted = 0;  // the bytes a read at Offset asks for
    std::size_t Filled = 0;
    bool Last = false;  // nothing follows this block's bytes
    std::exception_ptr ReadError;
    // A record begun in earlier blocks and completed by this one's first
    // bytes, with its length word.
    std::vector<std::uint8_t> Joined;
    std::vector<Record> Records;         // into Bytes or Joined
    std::vector<FileEntryPtr> Entries;   // decoded, one per record until a failure
    std::vector<std::size_t> KeyHashes;  // of the entries' paths, for the set
    // The first failure of the block in file order: a record that could not
    // be decoded (Entries then ends before it), else the framing error or
    // read failure that ended the stream after the block's records.
    std::exception_ptr DecodeError;
    std::exception_ptr EndError;

    void Reset() {
        Offset = 0;
        Wanted = 0;
        Filled = 0;
        Last = false;
        ReadError = nullptr;
        Joined.clear();
        Records.clear();
        Entries.clear();
        KeyHashes.clear();
        DecodeError = nullptr;
        EndError = nullptr;
    }
};

// Where the bytes come from. Start runs on one thread at a time, in file
// order (the pipeline's first, serial stage); Fill may run on any worker,
// for several blocks at once.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Prepares the next block; false when there is nothing more to read.
    virtual bool Start(Block& block) = 0;
    // Reads the block's bytes where that can be done out of order.
    virtual void Fill(Block& /*block*/) const {}
};

// A stream, read in order by Start.
class StreamSource final : public ByteSource {
public:
    StreamSource(std::istream& stream, std::size_t blockSize)
        : Stream(stream), BlockSize(blockSize) {}

    bool Start(Block& block) override {
        if (AtEnd)
            return false;
        if (block.Bytes.size() < BlockSize)
            block.Bytes.resize(BlockSize);
        Stream.read(reinterpret_cast<char*>(block.Bytes.data()),
                    static_cast<std::streamsize>(BlockSize));
        block.Filled = static_cast<std::size_t>(Stream.gcount());
        if (block.Filled < BlockSize) {
            AtEnd = true;
            block.Last = true;
            if (Stream.bad())
                block.ReadError = ReadFailure();
        }
        return true;
    }

private:
    std::istream& Stream;
    const std::size_t BlockSize;
    bool AtEnd = false;
};

// A regular file's byte range; Start only hands out the offsets, the
// reads happen in Fill.
class FileSource final : public ByteSource {
public:
    FileSource(int fd, std::uint64_t offset, std::uint64_t size, std::size_t blockSize)
        : Fd(fd), Next(offset), End(offset + size), BlockSize(blockSize) {}

    bool Start(Block& block) override {
        // An empty range still has its one, empty block: the stream it
        // should hold ends before its end marker.
        if (Next >= End && Started)
            return false;
        Started = true;
        block.Offset = Next;
        block.Wanted = static_cast<std::size_t>(std::min<std::uint64_t>(BlockSize, End - Next));
        Next += block.Wanted;
        block.Last = Next >= End;
        return true;
    }

    void Fill(Block& block) const override {
        if (block.Bytes.size() < block.Wanted)
            block.Bytes.resize(block.Wanted);
        const std::size_t wanted = block.Wanted - block.Filled;
        const ssize_t n = ReadFullAt(Fd, block.Bytes.data() + block.Filled, wanted,
                                     static_cast<off_t>(block.Offset + block.Filled));
        if (n < 0) {
            block.ReadError = ReadFailure();
            return;
        }
        block.Filled += static_cast<std::size_t>(n);
        if (static_cast<std::size_t>(n) < wanted)
            block.Last = true;  // the file has become shorter
    }

private:
    const int Fd;
    std::uint64_t Next;
    const std::uint64_t End;
    bool Started = false;
    const std::size_t BlockSize;
};

// Cuts the blocks, in file order, into whole records (the pipeline's
// serial middle stage). The bytes of a record that a block does not hold
// whole are carried to the next one; they are bytes really read, so a
// damaged length word cannot make the reader allocate more than the file
// holds.
class RecordCutter {
public:
    bool Done() const { return Finished.load(std::memory_order_relaxed); }

    void Cut(Block& block) {
        if (Finished.load(std::memory_order_relaxed))
            return;  // read ahead past the end marker or a failure
        if (block.ReadError) {
            block.EndError = block.ReadError;
            Finished.store(true);
            return;
        }
        std::size_t pos = 0;
        if (!Carry.empty())
            pos = Join(block);
        if (!Finished.load(std::memory_order_relaxed))
            pos = CutRecords(block, pos);
        if (!Finished.load(std::memory_order_relaxed)) {
            Carry.insert(Carry.end(), block.Bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                         block.Bytes.begin() + static_cast<std::ptrdiff_t>(block.Filled));
            if (block.Last)
                Finish(block, Carry.size() < 4
                                  ? "Corrupt database: the file ends before its end marker."
                                  : "Corrupt database: an entry runs past the end of the file.");
        }
    }

private:
    // Completes the carried record with the block's first bytes; returns
    // how many bytes of the block it took.
    std::size_t Join(Block& block) {
        std::size_t pos = 0;
        const auto take = [&](std::size_t wanted) {
            const std::size_t n = std::min(wanted, block.Filled - pos);
            Carry.insert(Carry.end(), block.Bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                         block.Bytes.begin() + static_cast<std::ptrdiff_t>(pos + n));
            pos += n;
        };
        if (Carry.size() < 4) {
            take(4 - Carry.size());
            if (Carry.size() < 4)
                return pos;
        }
        std::int32_t length;
        std::memcpy(&length, Carry.data(), 4);
        if (!IsRecordLength(block, length))
            return pos;
        const std::size_t whole = 4 + static_cast<std::size_t>(length);
        take(whole - Carry.size());
        if (Carry.size() == whole) {
            block.Joined.swap(Carry);
            Carry.clear();
            block.Records.push_back({block.Joined.data() + 4, static_cast<std::size_t>(length)});
        }
        return pos;
    }

    // Finds the whole records of the block from `pos` on; returns where the
    // first record that is not whole begins.
    std::size_t CutRecords(Block& block, std::size_t pos) {
        const std::uint8_t* bytes = block.Bytes.data();
        while (block.Filled - pos >= 4) {
            std::int32_t length;
            std::memcpy(&length, bytes + pos, 4);
            if (!IsRecordLength(block, length))
                return pos + 4;
            const auto size = static_cast<std::size_t>(length);
            if (block.Filled - pos - 4 < size)
                break;
            block.Records.push_back({bytes + pos + 4, size});
            pos += 4 + size;
        }
        return pos;
    }

    // False for a length word that ends the stream: the end marker, or a
    // negative length, which fails it.
    bool IsRecordLength(Block& block, std::int32_t length) {
        if (length == -1)
            Finished.store(true);
        else if (length < -1)
            Finish(block,
                   "Corrupt database: negative entry length " + std::to_string(length) + ".");
        return length >= 0;
    }

    void Finish(Block& block, const std::string& error) {
        Finished.store(true);
        block.EndError = std::make_exception_ptr(CatalogueFormatError(error));
    }

    std::vector<std::uint8_t> Carry;
    // Written by the cutting stage only; read by the first stage so that it
    // stops reading ahead.
    std::atomic<bool> Finished{false};
};

void DecodeBlock(Block& block) {
    block.Entries.reserve(block.Records.size());
    block.KeyHashes.reserve(block.Records.size());
    try {
        for (const Record& record : block.Records) {
            auto entry = RecordCodec::DecodeFileEntry(
                std::span<const std::uint8_t>(record.Data, record.Length));
            if (!entry)
                Fail("Corrupt database: an entry deserialized to null.");
            block.KeyHashes.push_back(FileEntrySet::KeyHashOf(entry->_Path));
            block.Entries.push_back(std::move(entry));
        }
    } catch (...) {
        block.DecodeError = std::current_exception();
    }
}

// Moves the decoded entries of a block into the set, in the order of the
// stream (the last, serial stage of the read).
void StoreBlock(Block& block, std::optional<std::uint64_t> streamBytes, bool& reserved,
                FileEntrySet& entries) {
    if (!reserved && streamBytes && !block.Records.empty() && !block.DecodeError) {
        // Entries of one catalogue are much alike in size, so the first
        // block tells about how many follow; the set then grows once.
        const std::uint64_t perEntry = 4 + block.Filled / block.Records.size();
        entries.Reserve(static_cast<std::size_t>(*streamBytes / perEntry) + 1);
        reserved = true;
    }
    // The slots are spread over the whole table: ask for each a few entries
    // ahead.
    constexpr std::size_t kAhead = 8;
    const std::size_t count = block.Entries.size();
    for (std::size_t i = 0; i < std::min(kAhead, count); ++i)
        entries.Prefetch(block.KeyHashes[i]);
    for (std::size_t i = 0; i < count; ++i) {
        if (i + kAhead < count)
            entries.Prefetch(block.KeyHashes[i + kAhead]);
        entries.Add(std::move(block.Entries[i]), block.KeyHashes[i]);
    }
}

void ReadEntries(ByteSource& source, std::optional<std::uint64_t> streamBytes,
                 FileEntrySet& entries) {
    RecyclingPool<Block> pool;
    RecordCutter cutter;
    const auto threads =
        static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    const std::size_t inFlight = std::min(kMaxBlocksInFlight, kBlocksPerThread * threads + 1);
    bool reserved = false;
    std::exception_ptr failure;  // written by the last, serial stage only
    // Set by the last stage once the read has failed, so that the first one
    // reads no further.
    std::atomic<bool> failed{false};

    // The pipeline hands blocks from stage to stage inside oneTBB, where the
    // race checker cannot see it; the stages tell it (see RaceCheckerUtils).
    RaceCheckerUtils::HandOver(&pool);
    tbb::parallel_pipeline(
        inFlight,
        tbb::make_filter<void, Block*>(tbb::filter_mode::serial_in_order,
                                       [&](tbb::flow_control& control) -> Block* {
                                           RaceCheckerUtils::TakeOver(&pool);
                                           const RaceCheckerUtils::Scope stage(&source);
                                           Block* block = nullptr;
                                           if (!cutter.Done() && !failed.load()) {
                                               block = pool.Take();
                                               block->Reset();
                                               if (!source.Start(*block)) {
                                                   pool.Give(block);
                                                   block = nullptr;
                                               }
                                           }
                                           if (!block) {
                                               control.stop();
                                               return nullptr;
                                           }
                                           RaceCheckerUtils::HandOver(block);
                                           return block;
                                       }) &
            tbb::make_filter<Block*, Block*>(tbb::filter_mode::parallel,
                                             [&](Block* block) {
                                                 RaceCheckerUtils::TakeOver(&pool);
                                                 const RaceCheckerUtils::Scope hold(block);
                                                 source.Fill(*block);
                                                 return block;
                                             }) &
            tbb::make_filter<Block*, Block*>(tbb::filter_mode::serial_in_order,
                                             [&](Block* block) {
                                                 const RaceCheckerUtils::Scope stage(&cutter);
                                                 const RaceCheckerUtils::Scope hold(block);
                                                 cutter.Cut(*block);
                                                 return block;
                                             }) &
            tbb::make_filter<Block*, Block*>(tbb::filter_mode::parallel,
                                             [&](Block* block) {
                                                 const RaceCheckerUtils::Scope hold(block);
                                                 DecodeBlock(*block);
                                                 return block;
                                             }) &
            tbb::make_filter<Block*, void>(tbb::filter_mode::serial_in_order, [&](Block* block) {
                const RaceCheckerUtils::Scope stage(&failure);
                RaceCheckerUtils::TakeOver(block);
                if (!failure) {
                    StoreBlock(*block, streamBytes, reserved, entries);
                    failure = block->DecodeError ? block->DecodeError : block->EndError;
                    if (failure)
                        failed.store(true);
                }
                block->Entries.clear();  // the set holds them now
                pool.Give(block);
            }));
    RaceCheckerUtils::TakeOver(&source);
    RaceCheckerUtils::TakeOver(&cutter);
    RaceCheckerUtils::TakeOver(&failure);
    if (failure)
        std::rethrow_exception(failure);
}

}  // namespace

void ReadEntryStream(std::istream& stream, std::optional<std::uint64_t> streamBytes,
                     FileEntrySet& entries, std::size_t blockSize) {
    StreamSource source(stream, std::max<std::size_t>(blockSize, 1));
    ReadEntries(source, streamBytes, entries);
}

void ReadEntryFile(int fd, std::uint64_t offset, std::uint64_t size, FileEntrySet& entries,
                   std::size_t blockSize) {
    // The blocks are read side by side but in about file order: ask for the
    // larger read-ahead of a sequential reader.
    ::posix_fadvise(fd, static_cast<off_t>(offset), static_cast<off_t>(size),
                    POSIX_FADV_SEQUENTIAL);
    FileSource source(fd, offset, size, std::max<std::size_t>(blockSize, 1));
    ReadEntries(source, size, entries);
}

}  // namespace qen::detail
