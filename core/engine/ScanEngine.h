#pragma once
// The scan engine: runs scans and comparisons over the catalogue.

#include <future>

namespace qen {

class ScanEngine {
public:
    // Loads the catalogue into the process-wide store on a pool thread and
    // yields DatabaseUtils::LoadDatabase's answer; an error of the store
    // reaches whoever waits for the result.
    static std::future<bool> LoadDatabase();
};

}  // namespace qen
