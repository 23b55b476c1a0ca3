#pragma once
// Samples a video entry as a scan does: the media layer makes the frames
// and reports how a failure came about, and the engine's one rule turns
// that outcome into the entry's flags, with its warning in a log of the
// test's own.

#include <memory>
#include <string>
#include <vector>

#include "core/catalogue/FileEntry.h"
#include "core/engine/analysis/EntryToolOutcome.h"
#include "core/media/grabs/FfmpegEngine.h"
#include "core/runtime/Logger.h"
#include "support/FileText.h"
#include "support/ScratchFolder.h"

namespace qen::test {

class EntrySampling {
public:
    // True when every frame was made and they are not all dark.
    bool Sample(const std::shared_ptr<FileEntry>& entry, const std::vector<float>& positions,
                bool extendedLogging = false, const FfmpegEngine::ProgressCallback& progress = {},
                IEmbeddingFrameSink* sink = nullptr) {
        const ToolResult<bool> sampled = FfmpegEngine::GetGrayBytesFromVideo(
            entry, positions, 0.0, extendedLogging, progress, sink);
        if (!sampled) {
            entry->Flags |= detail::FailureFlags(sampled.Outcome, detail::ToolStep::Sampling,
                                                 entry->Path(), Log);
        }
        return sampled && *sampled;
    }

    // What the rule wrote to the log.
    std::string LogText() const { return ReadWholeFile(LogPath); }

private:
    ScratchFolder Folder;
    std::string LogPath = Folder / "log.txt";
    Logger Log{[path = LogPath] { return path; }};
};

}  // namespace qen::test
