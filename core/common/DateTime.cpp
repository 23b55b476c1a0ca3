#include "core/common/DateTime.h"

#include <chrono>

namespace qen {

DateTime DateTime::UtcNow() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
    return FromUnixTime(ns / 1'000'000'000, ns % 1'000'000'000);
}

}  // namespace qen
