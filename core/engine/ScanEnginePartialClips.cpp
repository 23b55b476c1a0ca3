// Partial clips by audio fingerprint: shorter videos contained in longer ones.

#include "core/engine/ScanEngine.h"

namespace qen {

void ScanEngine::ScanForPartialDuplicates() {}

}  // namespace qen
