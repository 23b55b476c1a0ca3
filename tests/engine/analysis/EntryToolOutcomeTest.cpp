// The one rule of what a tool step's outcome does to its entry: only the
// file's fault sets the step's flag; a step without a verdict says so in
// the log and leaves the entry for the next scan; a stop says nothing.

#include <gtest/gtest.h>

#include <string>

#include "core/engine/analysis/EntryToolOutcome.h"
#include "core/runtime/Logger.h"
#include "support/FileText.h"
#include "support/ScratchFolder.h"

namespace qen {
namespace {

using detail::ToolStep;

TEST(EntryToolOutcomeTest, OnlyTheFilesFaultFlagsTheEntry) {
    const std::string path = "/media/clip.mp4";
    const struct {
        const char* Name;
        ToolOutcome Outcome;
        ToolStep Step;
        EntryFlags Flags;
        bool Warned;
    } cases[] = {
        {"sampling, the file's fault", ToolOutcome::FileFault("no frame"), ToolStep::Sampling,
         EntryFlags::ThumbnailError, false},
        {"probe, the file's fault", ToolOutcome::FileFault("exit 1"), ToolStep::Probe,
         EntryFlags::MetadataError, false},
        {"fingerprint, the file's fault", ToolOutcome::FileFault("exit 1"),
         ToolStep::AudioFingerprint, EntryFlags::AudioFingerprintError, false},
        {"sampling out of time", ToolOutcome::NoVerdict("timed out"), ToolStep::Sampling,
         EntryFlags::None, true},
        {"probe out of time", ToolOutcome::NoVerdict("timed out"), ToolStep::Probe,
         EntryFlags::None, true},
        {"fingerprint out of time", ToolOutcome::NoVerdict("timed out"), ToolStep::AudioFingerprint,
         EntryFlags::None, true},
        {"a stopped probe", ToolOutcome::Stopped(), ToolStep::Probe, EntryFlags::None, false},
        {"a done sampling", ToolOutcome::Done(), ToolStep::Sampling, EntryFlags::None, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        test::ScratchFolder folder;
        const std::string logPath = folder / "log.txt";
        Logger log([logPath] { return logPath; });
        EXPECT_EQ(detail::FailureFlags(c.Outcome, c.Step, path, log), c.Flags);
        const std::string text = test::ReadWholeFile(logPath);
        const std::string warning = detail::UnflaggedWarning(c.Step, path);
        EXPECT_EQ(text.find(warning) != std::string::npos, c.Warned) << text;
        EXPECT_NE(warning.find("The file is not marked as failed"), std::string::npos);
    }
}

}  // namespace
}  // namespace qen
