#pragma once
// The one way tests and benchmarks reach a ScanEngine's internals: its test
// hooks, the state the steps read, and the steps they drive on their own
// (the analysis, the comparison, the partial-clip passes). A front end uses the engine's public
// members only.
//
//   ScanEngineTestAccess(engine).ScanForDuplicates();
//   ScanEngineTestAccess(engine).AnalysisOverride() = [](std::stop_token) {};

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/filelist/ExclusionRules.h"
#include "core/engine/model/PartialClipTypes.h"
#include "core/engine/run/ScanEngine.h"

namespace qen {

struct ScanEngineTestAccess {
    explicit ScanEngineTestAccess(ScanEngine& engine) : Engine(engine) {}

    // ---- hooks (empty or null in the program) ----

    std::function<void(std::stop_token)>& AnalysisOverride() { return Engine.AnalysisOverride; }
    std::function<void(std::stop_token)>& CompareOverride() { return Engine.CompareOverride; }
    std::function<void()>& PreparationHook() { return Engine.PreparationHook; }
    std::function<void(const std::string&)>& WalkHook() { return Engine.WalkHook; }
    Logger*& EngineLog() { return Engine.EngineLog; }

    // ---- state ----

    // The catalogue as a start call sets it, with its crash journal: steps
    // driven on their own (the quarantine, the analysis) load and save there.
    void UseCatalogue(std::shared_ptr<Catalogue> catalogue) {
        Engine.UseCatalogue(std::move(catalogue));
    }
    std::vector<float>& ThumbnailPositions() { return Engine.ThumbnailPositions; }
    std::int64_t& MatrixBudgetBytes() { return Engine.MatrixBudgetBytes; }
    std::shared_ptr<IEmbeddingFrameSink>& EmbeddingPipeline() { return Engine.EmbeddingPipeline; }
    EmbeddingLookup& CompareEmbeddings() { return Engine.CompareEmbeddings; }

    // ---- run control and progress ----

    void BuildPositionList() { Engine.BuildPositionList(); }
    void CancelAllTasks() { Engine.CancelAllTasks(); }
    void InitProgress(std::int32_t total, std::string stage) {
        Engine.InitProgress(total, std::move(stage));
    }
    void ReportProgress(std::string_view file, std::string_view stage, std::int32_t stageCurrent,
                        std::int32_t stageMax, bool force) {
        Engine.ReportProgress(file, stage, stageCurrent, stageMax, force);
    }
    void IncrementProgress(std::string_view file) { Engine.IncrementProgress(file); }

    // ---- file list ----

    bool InvalidEntryForDuplicateCheck(const FileEntry& entry) const {
        return Engine.InvalidEntryForDuplicateCheck(entry);
    }

    // ---- crash quarantine and analysis ----

    void QuarantineCrashSuspects() { Engine.QuarantineCrashSuspects(); }
    void ApplyPendingCrashSuspects(bool walkComplete = true) {
        Engine.ApplyPendingCrashSuspects(walkComplete);
    }
    // With exclusion rules made of the engine's settings as they are now,
    // as a run makes them once its paths are normalized.
    void GatherInfos(std::stop_token token) {
        detail::ExclusionRules rules(Engine.Settings, Engine.Log());
        Engine.GatherInfos(rules, token);
    }

    // ---- comparison ----

    void ScanForDuplicates() { Engine.ScanForDuplicates(); }
    void LogGroupStatistics() { Engine.LogGroupStatistics(); }
    void HighlightBestMatches() { Engine.HighlightBestMatches(); }

    // ---- partial clips ----

    void ScanForPartialDuplicates() { Engine.ScanForPartialDuplicates(); }
    PartialCandidateSet CollectPartialMatchCandidates(const PartialEligibleList& eligible,
                                                      const PartialPairFilter& filter,
                                                      const PartialPairComparer& comparer) {
        return Engine.CollectPartialMatchCandidates(eligible, filter, comparer);
    }
    std::vector<PartialClipAssignment> AssignAndVerifyPartialClips(
        const PartialEligibleList& eligible, const std::vector<PartialClipCandidate>& candidates,
        const PartialClipVerifier& verifier) {
        return Engine.AssignAndVerifyPartialClips(eligible, candidates, verifier);
    }
    std::vector<PartialClipAssignment> RunPartialClipVisualGate(
        const PartialEligibleList& eligible, const std::vector<PartialClipAssignment>& assignments,
        const PartialClipVerifier& verifier) {
        return Engine.RunPartialClipVisualGate(eligible, assignments, verifier);
    }
    bool VerifyPartialClipVisually(const FileEntry& source, const FileEntry& clip,
                                   std::int32_t offset, float& similarity) {
        return Engine.VerifyPartialClipVisually(source, clip, offset, similarity);
    }

    ScanEngine& Engine;
};

}  // namespace qen
