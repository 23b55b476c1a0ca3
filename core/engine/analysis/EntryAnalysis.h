#pragma once
// The analysis of one catalogue entry, step by step: the exclusion and
// retry rules, the content hash, the cache's fast path, the checks before
// a file is opened (a regular file we may read), the probe, the picture
// size rule, the frames and the audio fingerprint. The drive loops build
// one per analysis with what its steps use of the run (its settings, its
// exclusion rules, its issue recorder and its progress), and every worker
// shares it: nothing in it changes after construction, and an entry's own
// state lives in the call that analyses it.
//
// A worker changes its entry only under the entry's FileEntryLock, held
// just while it stores, so checkpoints may save the catalogue meanwhile;
// nothing slow (a tool, a sink that may block, the log) runs under it.
// Only a regular file is ever opened or handed to a tool.

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/catalogue/DatabaseWrapper.h"
#include "core/engine/progress/DriveProgressTracker.h"
#include "core/media/frames/IEmbeddingFrameSink.h"

namespace qen {

class FileEntry;
class Logger;
class ScanCrashJournal;
class ScanIssueRecorder;
class Settings;

namespace detail {

class ExclusionRules;

// What the steps tell the run around them: a stage of one file (current of
// max), and a file done. Each is called from every worker at once.
struct EntryAnalysisCalls {
    std::function<void(std::string_view file, std::string_view stage, std::int32_t current,
                       std::int32_t max)>
        ReportStage;
    std::function<void(std::string_view file)> FileDone;
};

// The localized names of the stages the progress shows.
struct EntryStageTexts {
    std::string Probing;
    std::string SamplingFrames;
    std::string AudioFingerprint;
};

class EntryAnalysis {
public:
    // positions: the thumbnail positions; rules: the run's exclusion rules
    // and excluded-file log; sink: where AI frames go (null: none are
    // wanted); issues: where the failed files and the paths that are not
    // valid UTF-8 are noted; journal: where the risky phases are noted. All
    // of them must outlive the analysis.
    EntryAnalysis(const Settings& settings, const std::vector<float>& positions,
                  ExclusionRules& rules, Logger& log, IEmbeddingFrameSink* sink,
                  ScanIssueRecorder& issues, EntryStageTexts texts, EntryAnalysisCalls calls,
                  const ScanCrashJournal& journal);

    // Decides whether the entry takes part and fills what it lacks (content
    // hash, media information, frames, audio fingerprint); then the entry
    // is done: its drive's counter (when it counts toward it) and the
    // progress. Throws only OperationCanceled: a stop kills the tool run or
    // ends the decode under way, and the entry's frames and flags are put
    // back as they were before its frames step (a failure caused by the
    // stop is no verdict on the file).
    void Process(const FileEntryPtr& entry, DriveProgressTracker::Counter& counter,
                 std::stop_token token) const;

private:
    // One entry's analysis under way, and its steps in the order Process
    // runs them: each answers whether the entry is done or the next step
    // goes on; the entry is completed in Process alone.
    struct Work;
    enum class Step { Done, GoOn };
    Step PassExcluded(Work& work) const;
    Step HashContent(Work& work) const;
    Step UseCachedFrames(Work& work) const;
    Step PassOverNonRegular(Work& work) const;
    Step PassOverUnreadable(Work& work) const;
    Step Probe(Work& work) const;
    Step RefuseOversized(Work& work) const;
    Step SampleFrames(Work& work) const;
    Step FingerprintAudio(Work& work) const;
    // Counts the entry once among the scan's failures.
    void NoteFailure(Work& work) const;
    // The audio fingerprint when the entry wants one; no stop check.
    void RunAudioStep(Work& work) const;

    const Settings& Config;
    const std::vector<float>& Positions;
    ExclusionRules& Rules;
    Logger& Log;
    IEmbeddingFrameSink* const Sink;
    ScanIssueRecorder& Issues;
    const EntryStageTexts Texts;
    const EntryAnalysisCalls Calls;
    const ScanCrashJournal& Journal;
};

}  // namespace detail
}  // namespace qen
