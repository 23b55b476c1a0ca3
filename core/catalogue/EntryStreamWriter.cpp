/*
 * Writes entries as length-prefixed records through a three-stage oneTBB pipeline. A serial first
 * stage cuts the span into runs of consecutive entries, sized from the bytes per entry seen so
 * far. A parallel stage encodes each run into its own buffer. A serial, in-order last stage writes
 * the runs to the stream and feeds the measured size back to the first stage. Runs come from a
 * pool, so their buffers are reused, and an entry that cannot be encoded is left out and counted.
 */
#include "core/catalogue/EntryStreamWriter.h"
#include "core/common/RaceCheckerUtils.h"
#include "core/common/RecyclingPool.h"

#include <oneapi/tbb/parallel_pipeline.h>
#include <oneapi/tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <ostream>
#include <vector>

#include "core/catalogue/FileEntryLock.h"
#include "core/catalogue/RecordCodec.h"

namespace qen::detail {
namespace {

// A run of entries is sized to encode to about this many bytes.
constexpr std::size_t kRunBytes = 1024 * 1024;
// The first runs are cut before any run has been written, so they take a fixed count.
constexpr std::size_t kFirstRunEntries = 16;
constexpr std::size_t kMaxRunEntries = 4096;
// With 4 worker threads, 2 * 4 + 1 = 9 runs are in flight; from 8 threads on, the cap of 16
// applies.
constexpr std::size_t kRunsPerThread = 2;
constexpr std::size_t kMaxRunsInFlight = 16;

struct Run {
    std::size_t First = 0;
    std::size_t Count = 0;
    std::vector<std::uint8_t> Bytes;
    std::size_t Skipped = 0;
};

void EncodeRun(Run& run, std::span<const FileEntryPtr> entries) {
    run.Bytes.clear();
    run.Skipped = 0;
    for (std::size_t i = run.First; i < run.First + run.Count; ++i) {
        const FileEntry& entry = *entries[i];
        const std::size_t start = run.Bytes.size();
        // The length word's place is kept until the record's size is known. A record that fails,
        // or is longer than an int32 can frame, is cut back to start, so no bytes of it remain.
        run.Bytes.resize(start + 4);
        bool encoded;
        {
            // Waits for a worker that is storing results in this entry.
            FileEntryLock lock(entry);
            encoded = RecordCodec::TryEncode(entry, run.Bytes);
        }
        const std::size_t length = run.Bytes.size() - start - 4;
        if (!encoded || length > static_cast<std::size_t>(INT32_MAX)) {
            run.Bytes.resize(start);
            ++run.Skipped;
            continue;
        }
        const auto word = static_cast<std::int32_t>(length);
        std::memcpy(run.Bytes.data() + start, &word, 4);
    }
}

}  // namespace

std::size_t WriteEntryStream(std::ostream& stream, std::span<const FileEntryPtr> entries) {
    RecyclingPool<Run> pool;
    const auto threads =
        static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    const std::size_t inFlight = std::min(kMaxRunsInFlight, kRunsPerThread * threads + 1);
    std::size_t next = 0;      // first stage only
    std::size_t skipped = 0;   // last stage only
    std::exception_ptr error;  // last stage only
    // The bytes per entry seen so far, for sizing the runs (written by the
    // last stage, read by the first).
    std::atomic<std::size_t> entryBytes{0};
    std::atomic<bool> failed{false};

    // The pipeline hands runs from stage to stage inside oneTBB, where the
    // race checker cannot see it; the stages tell it (see RaceCheckerUtils).
    RaceCheckerUtils::HandOver(&pool);
    tbb::parallel_pipeline(
        inFlight,
        tbb::make_filter<void, Run*>(
            tbb::filter_mode::serial_in_order,
            [&](tbb::flow_control& control) -> Run* {
                RaceCheckerUtils::TakeOver(&pool);
                const RaceCheckerUtils::Scope stage(&next);
                if (next == entries.size() || failed.load()) {
                    control.stop();
                    return nullptr;
                }
                const std::size_t perEntry = entryBytes.load(std::memory_order_relaxed);
                // For 300 bytes per entry, a run takes 1048576 / 300 = 3495 entries. At 100 bytes
                // it would be 10485, held to 4096, and entries over a mebibyte give 0, raised to
                // 1.
                const std::size_t count =
                    perEntry == 0
                        ? kFirstRunEntries
                        : std::clamp<std::size_t>(kRunBytes / perEntry, 1, kMaxRunEntries);
                Run* run = pool.Take();
                run->First = next;
                run->Count = std::min(count, entries.size() - next);
                next += run->Count;
                RaceCheckerUtils::HandOver(run);
                return run;
            }) &
            tbb::make_filter<Run*, Run*>(tbb::filter_mode::parallel,
                                         [&](Run* run) {
                                             RaceCheckerUtils::TakeOver(&pool);
                                             const RaceCheckerUtils::Scope hold(run);
                                             EncodeRun(*run, entries);
                                             return run;
                                         }) &
            tbb::make_filter<Run*, void>(tbb::filter_mode::serial_in_order, [&](Run* run) {
                const RaceCheckerUtils::Scope stage(&skipped);
                RaceCheckerUtils::TakeOver(run);
                if (!error) {
                    try {
                        stream.write(reinterpret_cast<const char*>(run->Bytes.data()),
                                     static_cast<std::streamsize>(run->Bytes.size()));
                        // A stream that reports failure by its state rather than by throwing only
                        // stops new runs here. Nothing is rethrown, so the caller sees the failure
                        // in the stream's state.
                        if (!stream)
                            failed.store(true);
                    } catch (...) {
                        error = std::current_exception();
                        failed.store(true);
                    }
                    skipped += run->Skipped;
                    // The average is taken only when some entry was encoded, which keeps the
                    // divisor nonzero. The +1 keeps it from reading as 0, which the first stage
                    // takes to mean nothing is known yet.
                    if (run->Count > run->Skipped)
                        entryBytes.store(run->Bytes.size() / (run->Count - run->Skipped) + 1,
                                         std::memory_order_relaxed);
                }
                // Runs still in flight after an exception pass through here unwritten and go back
                // to the pool.
                pool.Give(run);
            }));
    RaceCheckerUtils::TakeOver(&next);
    RaceCheckerUtils::TakeOver(&skipped);
    if (error)
        std::rethrow_exception(error);
    return skipped;
}

}  // namespace qen::detail
