#pragma once
// Per-device progress of the analysis: one counter per drive group, which
// the workers of that group add to as entries finish.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/engine/progress/DriveScanPlanner.h"
#include "core/engine/progress/ScanProgress.h"

namespace qen {

class DriveProgressTracker {
public:
    // Everything but the done counts is fixed at construction.
    struct Counter {
        std::string Root;
        std::int64_t TotalBytes = 0;
        std::atomic<std::int64_t> DoneBytes{0};
        std::int32_t TotalFiles = 0;
        std::atomic<std::int32_t> DoneFiles{0};
        bool HasSpeedClass = false;
        bool IsSsd = false;

        // One finished entry of the given size.
        void AddDone(std::int64_t bytes) {
            DoneBytes.fetch_add(bytes, std::memory_order_relaxed);
            DoneFiles.fetch_add(1, std::memory_order_relaxed);
        }
    };

    using Filter = std::function<bool(const FileEntry&)>;

    // Totals count the entries the filter accepts (all without a filter).
    DriveProgressTracker(const std::vector<DriveScanGroup>& groups, const Filter& filter,
                         bool withSpeedClass);
    DriveProgressTracker(const DriveProgressTracker&) = delete;
    DriveProgressTracker& operator=(const DriveProgressTracker&) = delete;

    // The counter of the group at the same position; valid as long as the tracker.
    Counter& CounterAt(std::size_t index) { return Counters[index]; }
    std::size_t size() const { return Counters.size(); }

    // The drives with at least one counted file, in group order.
    std::vector<DriveProgress> Snapshot() const;

private:
    std::vector<Counter> Counters;  // fixed size: the counters never move
};

}  // namespace qen
