// The per-file analysis of a scan.

#include "core/engine/ScanEngine.h"

namespace qen {

void ScanEngine::GatherInfos(std::stop_token) {}

}  // namespace qen
