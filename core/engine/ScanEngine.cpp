#include "core/engine/ScanEngine.h"

#include "core/catalogue/DatabaseUtils.h"

namespace qen {

std::future<bool> ScanEngine::LoadDatabase() {
    return std::async(std::launch::async, [] { return DatabaseUtils::LoadDatabase(); });
}

}  // namespace qen
