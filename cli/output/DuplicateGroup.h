#pragma once
// One group of a comparison result as the reports and the results document
// carry it, and the report formats a user can choose.

#include <cstdint>

#include "core/common/Guid.h"
#include "core/engine/model/DuplicateGroupUtils.h"

namespace qen {

struct DuplicateGroup {
    Guid GroupId;
    DuplicateItemList Items;
};

enum class OutputFormat : std::int32_t {
    Text = 0,
    Json = 1,
    Csv = 2,
};

}  // namespace qen
