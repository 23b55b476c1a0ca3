/*
 * Counts the saves in progress under one process-wide mutex. Each Scope adds one while it lives.
 * EndIfIdle calls `end` while still holding that mutex, so a Scope constructed meanwhile waits on
 * the lock.
 */
#include "core/common/PendingSaves.h"

#include <mutex>

namespace qen {
namespace {

struct SaveCount {
    std::mutex Lock;
    int Count = 0;  // guarded by Lock
};

SaveCount& Saves() {
    // Built on first use; function-local static initialization is thread-safe.
    static SaveCount saves;
    return saves;
}

}  // namespace

PendingSaves::Scope::Scope() {
    std::lock_guard lock(Saves().Lock);
    ++Saves().Count;
}

PendingSaves::Scope::~Scope() {
    std::lock_guard lock(Saves().Lock);
    --Saves().Count;
}

int PendingSaves::Count() {
    std::lock_guard lock(Saves().Lock);
    return Saves().Count;
}

void PendingSaves::EndIfIdle(const std::function<void()>& end) {
    std::lock_guard lock(Saves().Lock);
    if (Saves().Count == 0)
        end();
}

}  // namespace qen
