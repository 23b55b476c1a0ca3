// Partial clips by AI keyframes.

#include "core/engine/ScanEngine.h"

namespace qen {

void ScanEngine::ScanForPartialDuplicatesVisual() {}

}  // namespace qen
