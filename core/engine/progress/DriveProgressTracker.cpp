/*
 * Builds one counter per drive group, fixing its root, the totals of its accepted entries and its
 * speed class once at construction. Snapshot reads the workers' running done counts back as drive
 * progress records. The done counts are relaxed atomics, so a snapshot may pair bytes and files
 * from slightly different moments.
 */
#include "core/engine/progress/DriveProgressTracker.h"

namespace qen {

DriveProgressTracker::DriveProgressTracker(const std::vector<DriveScanGroup>& groups,
                                           const Filter& filter, bool withSpeedClass)
    : Counters(groups.size()) {
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const DriveScanGroup& group = groups[i];
        Counter& counter = Counters[i];
        counter.Root = group.Key;
        for (const auto& entry : group.Entries) {
            // Null entries and entries the filter rejects add nothing to the totals.
            if (!entry || (filter && !filter(*entry)))
                continue;
            ++counter.TotalFiles;
            counter.TotalBytes += entry->FileSize;
        }
        counter.HasSpeedClass = withSpeedClass;
        // IsSsd can be true only when speed classes are wanted.
        counter.IsSsd = withSpeedClass && group.SpeedClass == DriveSpeedClass::Ssd;
    }
}

std::vector<DriveProgress> DriveProgressTracker::Snapshot() const {
    std::vector<DriveProgress> drives;
    drives.reserve(Counters.size());
    for (const Counter& counter : Counters) {
        // Groups with no counted file are left out, so snapshot positions need not match counter
        // positions.
        if (counter.TotalFiles <= 0)
            continue;
        drives.push_back({counter.Root, counter.TotalBytes,
                          counter.DoneBytes.load(std::memory_order_relaxed), counter.TotalFiles,
                          counter.DoneFiles.load(std::memory_order_relaxed), counter.HasSpeedClass,
                          counter.IsSsd});
    }
    return drives;
}

}  // namespace qen
