// A step made of several runs has the outcome that decides the file's
// verdict: a time-out among its failures leaves no verdict, unless the run
// used up its processor time on the file; a stop outranks everything.

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/common/Errors.h"
#include "core/common/OperationCanceled.h"
#include "core/media/tools/FFToolsUtils.h"
#include "core/media/tools/ToolOutcome.h"

namespace qen {
namespace {

// Each error is handed to ToolOutcome::OfError, which picks the verdict by the exception's type: a
// plain time-out leaves no verdict, but a used-up processor limit and a failed exit both blame the
// file.
TEST(ToolOutcomeTest, AnErrorTellsWhoseFaultTheFailureIs) {
    const struct {
        const char* Name;
        std::exception_ptr Error;
        ToolVerdict Verdict;
    } cases[] = {
        {"a stop", std::make_exception_ptr(OperationCanceled()), ToolVerdict::Stopped},
        {"out of time", std::make_exception_ptr(TimeoutException("FFmpeg timed out")),
         ToolVerdict::NoVerdict},
        {"its processor time used up",
         std::make_exception_ptr(ToolCpuLimitException("FFmpeg used its whole limit")),
         ToolVerdict::FileFault},
        {"a failed exit", std::make_exception_ptr(std::runtime_error("FFmpeg exited with: 1")),
         ToolVerdict::FileFault},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        try {
            // Rethrowing and catching as std::exception& hands OfError only a base reference, as a
            // real catch site would, so it must tell the cases apart by their dynamic type.
            std::rethrow_exception(c.Error);
        } catch (const std::exception& error) {
            const ToolOutcome outcome = ToolOutcome::OfError(error);
            EXPECT_EQ(outcome.Verdict, c.Verdict);
            // A stop's reason is left unchecked; every other verdict must carry the error's text
            // unchanged.
            if (c.Verdict != ToolVerdict::Stopped) {
                EXPECT_EQ(outcome.Reason, error.what());
            }
        }
    }
}

// Absorb ranks Stopped over NoVerdict over FileFault over Done, and the higher rank wins with its
// reason whichever run came first: a fault then a time-out ends as NoVerdict with "timed out".
TEST(ToolOutcomeTest, TheFailuresOfAStepAddUp) {
    const ToolOutcome done = ToolOutcome::Done();
    const ToolOutcome fault = ToolOutcome::FileFault("no frame");
    const ToolOutcome late = ToolOutcome::NoVerdict("timed out");
    const ToolOutcome stop = ToolOutcome::Stopped();
    const struct {
        const char* Name;
        ToolOutcome First;
        ToolOutcome Then;
        ToolVerdict Verdict;
        const char* Reason;
    } cases[] = {
        {"nothing failed", done, done, ToolVerdict::Done, ""},
        {"a first failure is taken", done, fault, ToolVerdict::FileFault, "no frame"},
        {"a later done changes nothing", fault, done, ToolVerdict::FileFault, "no frame"},
        {"a time-out after a fault", fault, late, ToolVerdict::NoVerdict, "timed out"},
        {"a fault after a time-out", late, fault, ToolVerdict::NoVerdict, "timed out"},
        {"a stop after a time-out", late, stop, ToolVerdict::Stopped, "stopped"},
        {"a time-out after a stop", stop, late, ToolVerdict::Stopped, "stopped"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // A copy, since the cases are const and Absorb changes its outcome in place.
        ToolOutcome outcome = c.First;
        outcome.Absorb(c.Then);
        EXPECT_EQ(outcome.Verdict, c.Verdict);
        EXPECT_EQ(outcome.Reason, c.Reason);
    }
}

}  // namespace
}  // namespace qen
