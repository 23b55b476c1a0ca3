/*
 * Holds one process-wide flag in an atomic, stored and loaded relaxed, so no other memory is
 * ordered by it.
 */
#include "core/media/libraries/NativeBindingSwitch.h"

#include <atomic>

namespace qen {
namespace {

std::atomic<bool> g_on{false};

}  // namespace

void NativeBindingSwitch::Set(bool on) {
    g_on.store(on, std::memory_order_relaxed);
}

bool NativeBindingSwitch::IsOn() {
    return g_on.load(std::memory_order_relaxed);
}

}  // namespace qen
