#pragma once
// The two exports of the catalogue: the whole catalogue as the catalogue JSON
// document (DatabaseUtils::ExportDatabaseToJson) and the path-free
// gray-frame diagnostic (DatabaseUtils::ExportGrayBytesDiagnostic). The
// pieces below are what those two stream to their files.

#include <algorithm>
#include <cmath>
#include <ostream>
#include <vector>

#include "core/catalogue/DatabaseWrapper.h"

namespace qen {

// Of a JSON writer's options, the catalogue export reads only this one.
struct JsonOutputOptions {
    bool WriteIndented = false;
};

namespace detail {

inline constexpr const char* kGrayBytesDiagnosticNote =
    "Path-scrubbed QEN graybytes diagnostic. Contains NO file paths or names. grayFrames are "
    "base64-encoded 32x32 grayscale buffers (1024 bytes each), ordered by sample position.";

// The values of a position map in ascending order of their positions. Keys
// come from arithmetic on stored numbers and may be NaN, so the order is a
// total one: NaN before every number, equal keys in insertion order.
template <typename T>
std::vector<const T*> ValuesByPosition(const PositionMap<T>& map) {
    std::vector<const typename PositionMap<T>::value_type*> items;
    items.reserve(map.size());
    for (const auto& item : map)
        items.push_back(&item);
    std::stable_sort(items.begin(), items.end(), [](const auto* a, const auto* b) {
        bool aNan = std::isnan(a->first);
        bool bNan = std::isnan(b->first);
        if (aNan || bNan)
            return aNan && !bNan;
        return a->first < b->first;
    });
    std::vector<const T*> values;
    values.reserve(items.size());
    for (const auto* item : items)
        values.push_back(&item->second);
    return values;
}

// The diagnostic document of the catalogue, compact, streamed entry by entry.
void WriteGrayBytesDiagnostic(std::ostream& out, const DatabaseWrapper& database);

}  // namespace detail
}  // namespace qen
