// Progress of the engine's steps, forwarded to the reporter that owns the
// counters, the estimate and the heartbeat.

#include "core/engine/run/ScanEngine.h"

namespace qen {

void ScanEngine::InitProgress(std::int32_t total, std::string stage) {
    Reporter.InitProgress(total, std::move(stage));
}

void ScanEngine::ReportProgress(std::string_view file, std::string_view stage,
                                std::int32_t stageCurrent, std::int32_t stageMax, bool force) {
    Reporter.ReportProgress(file, stage, stageCurrent, stageMax, force);
}

void ScanEngine::IncrementProgress(std::string_view file) {
    Reporter.IncrementProgress(file);
}

TimeSpan ScanEngine::EstimateRemaining(std::int32_t done, std::int32_t total) const {
    return Reporter.EstimateRemaining(done, total);
}

void ScanEngine::HeartbeatTick() {
    Reporter.HeartbeatTick();
}

void ScanEngine::EmitProgressHeartbeat() {
    Reporter.EmitProgressHeartbeat();
}

}  // namespace qen
