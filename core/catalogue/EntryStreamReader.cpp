#include "core/catalogue/EntryStreamReader.h"
#include "core/common/RaceCheckerUtils.h"

#include <oneapi/tbb/parallel_pipeline.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <istream>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "core/catalogue/RecordCodec.h"

namespace qen::detail {
namespace {

// A block grows for a large record by at most this much beyond the bytes
// already read, so a damaged length word can make the reader allocate no
// more than the bytes really there plus one piece.
constexpr std::size_t kReadPiece = 16 * 1024 * 1024;
// Blocks in flight per worker thread: enough to keep every worker busy
// while the reader waits for the disk, few enough to stay a small part of
// the catalogue's memory.
constexpr std::size_t kBlocksPerThread = 2;
constexpr std::size_t kMaxBlocksInFlight = 16;

[[noreturn]] void Fail(const std::string& what) {
    throw CatalogueFormatError(what);
}

struct Record {
    std::size_t Offset = 0;  // of the record's bytes in the block
    std::size_t Length = 0;
};

// One block of the file on its way through the reader. Blocks are reused,
// so their buffers are allocated (and their pages touched) only once.
struct Block {
    std::vector<std::uint8_t> Bytes;
    std::size_t Filled = 0;
    std::vector<Record> Records;
    std::vector<FileEntryPtr> Entries;  // decoded, one per record until a failure
    // The first failure of the block in file order: a record that could not
    // be decoded (Entries then ends before it), else the framing error or
    // read failure that ended the stream after the block's records.
    std::exception_ptr DecodeError;
    std::exception_ptr EndError;

    void Reset() {
        Filled = 0;
        Records.clear();
        Entries.clear();
        DecodeError = nullptr;
        EndError = nullptr;
    }
};

class BlockPool {
public:
    Block* Take() {
        std::lock_guard lock(Mutex);
        if (!Free.empty()) {
            Block* block = Free.back();
            Free.pop_back();
            block->Reset();
            return block;
        }
        All.push_back(std::make_unique<Block>());
        return All.back().get();
    }
    void Give(Block* block) {
        block->Entries.clear();
        std::lock_guard lock(Mutex);
        Free.push_back(block);
    }

private:
    std::mutex Mutex;
    std::vector<std::unique_ptr<Block>> All;  // guarded by Mutex
    std::vector<Block*> Free;                 // guarded by Mutex
};

// Cuts the stream into blocks of whole records. Runs on one thread at a
// time (the pipeline's first, serial stage).
class BlockCutter {
public:
    BlockCutter(std::istream& stream, BlockPool& pool, std::size_t blockSize)
        : Stream(stream), Pool(pool), BlockSize(blockSize) {}

    bool Done() const { return Finished; }

    // The next block; the last one (end marker or failure) sets Done.
    Block* Next() {
        Block* block = Pool.Take();
        // A reused block may be smaller than the carry from a grown one.
        const std::size_t size = std::max(BlockSize, Carry.size());
        if (block->Bytes.size() < size)
            block->Bytes.resize(size);
        // The bytes of a record that the last block did not hold whole.
        if (!Carry.empty())
            std::memcpy(block->Bytes.data(), Carry.data(), Carry.size());
        block->Filled = Carry.size();
        Carry.clear();
        std::size_t pos = 0;
        try {
            Fill(*block);
            for (;;) {
                pos = CutRecords(*block);
                if (Finished || !block->Records.empty() || AtEnd)
                    break;
                // Not one whole record yet: a large record, read on.
                GrowFor(*block);
                Fill(*block);
            }
            if (!Finished && AtEnd) {
                const std::size_t left = block->Filled - pos;
                Finish(*block, left < 4 ? "Corrupt database: the file ends before its end marker."
                                        : "Corrupt database: an entry runs past the end of the file.");
            }
        } catch (...) {
            block->EndError = std::current_exception();
            Finished = true;
        }
        if (!Finished)
            Carry.assign(block->Bytes.begin() + static_cast<std::ptrdiff_t>(pos),
                         block->Bytes.begin() + static_cast<std::ptrdiff_t>(block->Filled));
        return block;
    }

private:
    // Reads until the block is full or the stream ends.
    void Fill(Block& block) {
        if (AtEnd)
            return;
        const std::size_t room = block.Bytes.size() - block.Filled;
        Stream.read(reinterpret_cast<char*>(block.Bytes.data() + block.Filled),
                    static_cast<std::streamsize>(room));
        const auto got = static_cast<std::size_t>(Stream.gcount());
        block.Filled += got;
        if (got < room) {
            AtEnd = true;
            if (Stream.bad())
                throw std::ios_base::failure("Reading the catalogue has failed.");
        }
    }

    // Finds the whole records of the block; returns where the first record
    // that is not whole begins. Sets Finished at the end marker or at a
    // framing error.
    std::size_t CutRecords(Block& block) {
        const std::uint8_t* bytes = block.Bytes.data();
        std::size_t pos = 0;
        while (block.Filled - pos >= 4) {
            std::int32_t length;
            std::memcpy(&length, bytes + pos, 4);
            if (length == -1) {
                Finished = true;
                return pos + 4;
            }
            if (length < -1) {
                Finish(block, "Corrupt database: negative entry length " + std::to_string(length) +
                                  ".");
                return pos;
            }
            const auto size = static_cast<std::size_t>(length);
            if (block.Filled - pos - 4 < size)
                break;
            block.Records.push_back({pos + 4, size});
            pos += 4 + size;
        }
        return pos;
    }

    // Makes room after the bytes read for the block's first record, which
    // they do not hold whole, by at most one piece beyond them.
    void GrowFor(Block& block) {
        std::size_t wanted = block.Bytes.size() * 2;
        if (block.Filled >= 4) {
            std::int32_t length;
            std::memcpy(&length, block.Bytes.data(), 4);
            wanted = 4 + static_cast<std::size_t>(length);
        }
        const std::size_t size = std::min(wanted, block.Filled + kReadPiece);
        if (size > block.Bytes.size())
            block.Bytes.resize(size);
    }

    void Finish(Block& block, const std::string& error) {
        Finished = true;
        try {
            Fail(error);
        } catch (...) {
            block.EndError = std::current_exception();
        }
    }

    std::istream& Stream;
    BlockPool& Pool;
    const std::size_t BlockSize;
    std::vector<std::uint8_t> Carry;
    bool AtEnd = false;
    bool Finished = false;
};

void DecodeBlock(Block& block) {
    block.Entries.reserve(block.Records.size());
    try {
        for (const Record& record : block.Records) {
            auto entry = RecordCodec::DecodeFileEntry(
                std::span<const std::uint8_t>(block.Bytes.data() + record.Offset, record.Length));
            if (!entry)
                Fail("Corrupt database: an entry deserialized to null.");
            block.Entries.push_back(std::move(entry));
        }
    } catch (...) {
        block.DecodeError = std::current_exception();
    }
}

}  // namespace

void ReadEntryStream(std::istream& stream, std::optional<std::uint64_t> streamBytes,
                     FileEntrySet& entries, std::size_t blockSize) {
    BlockPool pool;
    BlockCutter cutter(stream, pool, std::max<std::size_t>(blockSize, 1));
    const auto threads = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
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
                                           const RaceCheckerUtils::Scope stage(&cutter);
                                           if (cutter.Done() || failed.load()) {
                                               control.stop();
                                               return nullptr;
                                           }
                                           Block* block = cutter.Next();
                                           RaceCheckerUtils::HandOver(block);
                                           return block;
                                       }) &
            tbb::make_filter<Block*, Block*>(tbb::filter_mode::parallel,
                                             [&](Block* block) {
                                                 RaceCheckerUtils::TakeOver(&pool);
                                                 const RaceCheckerUtils::Scope hold(block);
                                                 DecodeBlock(*block);
                                                 return block;
                                             }) &
            tbb::make_filter<Block*, void>(
                tbb::filter_mode::serial_in_order, [&](Block* block) {
                    const RaceCheckerUtils::Scope stage(&failure);
                    RaceCheckerUtils::TakeOver(block);
                    if (!failure) {
                        if (!reserved && streamBytes && !block->Records.empty()) {
                            // Entries of one catalogue are much alike in size,
                            // so the first block tells about how many follow;
                            // the set then grows once.
                            const std::uint64_t perEntry =
                                4 + block->Filled / block->Records.size();
                            entries.Reserve(static_cast<std::size_t>(*streamBytes / perEntry) + 1);
                            reserved = true;
                        }
                        for (FileEntryPtr& entry : block->Entries)
                            entries.Add(std::move(entry));
                        failure = block->DecodeError ? block->DecodeError : block->EndError;
                        if (failure)
                            failed.store(true);
                    }
                    pool.Give(block);
                }));
    RaceCheckerUtils::TakeOver(&cutter);
    RaceCheckerUtils::TakeOver(&failure);
    if (failure)
        std::rethrow_exception(failure);
}

}  // namespace qen::detail
