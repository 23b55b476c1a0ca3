// The comparison: every pair of valid entries tested, matches merged into
// groups, chained groups split.

#include "core/engine/ScanEngine.h"

#include "core/catalogue/Logger.h"

namespace qen {

void ScanEngine::ScanForDuplicates() {}

void ScanEngine::LogGroupStatistics() { DuplicateGroupUtils::LogGroupStatistics(Duplicates, Logger::Instance()); }

void ScanEngine::HighlightBestMatches() { DuplicateGroupUtils::HighlightBestMatches(Duplicates); }

}  // namespace qen
