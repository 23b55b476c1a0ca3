// Grabs on a busy machine: an ffmpeg run that times out or gets no processor
// time at idle priority is run again at normal priority under limits on its
// own progress, and a time-out there too leaves the file unflagged, so that
// only the file decides its verdict.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "core/common/Errors.h"
#include "core/engine/analysis/EntryToolOutcome.h"
#include "core/media/grabs/FfmpegEngine.h"
#include "core/media/tools/FFToolsUtils.h"
#include "core/media/tools/FfmpegCliTimeouts.h"
#include "core/media/tools/ToolInputRestrictions.h"
#include "core/platform/ChildProcess.h"
#include "media/EntrySampling.h"
#include "media/FfmpegStub.h"
#include "media/MediaTestSupport.h"
#include "support/BusyLoops.h"
#include "support/SyntheticCatalogue.h"

namespace qen {
namespace {

using test::EntryOf;

class GrabTimeoutTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::HasTool("ffmpeg") || !test::HasTool("timeout"))
            GTEST_SKIP() << "ffmpeg or timeout not installed";
        FfmpegEngine::SetHardwareAccelerationMode("none");
        FfmpegEngine::SetCustomFFArguments("");
        FfmpegEngine::SetUseNativeBinding(false);
        PreviousGrabMs = detail::CliTimeouts().GrabMs.load();
        detail::ForgetIdleRunStarvation();
    }
    void TearDown() override {
        if (PreviousGrabMs > 0)
            detail::CliTimeouts().GrabMs.store(PreviousGrabMs);
        detail::CliTimeouts().StarvedHoldMs = 30'000;
        detail::ForgetIdleRunStarvation();
        FfmpegEngine::SetFFmpegPath("");
    }

    // A stand-in tool that wants the processor for ever at idle priority
    // and writes a gray frame at once otherwise; every run is recorded.
    static std::string IdleSpinner(const test::ScratchFolder& dir) {
        test::WriteFile(dir / "gray", std::string(1024, '\x80'));
        return test::WriteScript(dir / "ffmpeg", "echo run >> '" + dir / "runs" + "'\n" +
                                                     std::string(test::kStubPolicyLines) +
                                                     "[ \"$policy\" = 5 ] && while :; do :; done\n"
                                                     "exec cat '" +
                                                     dir / "gray" + "'\n");
    }

    bool Sample(const std::shared_ptr<FileEntry>& entry, const std::vector<float>& positions,
                bool extendedLogging = false) {
        return Sampling.Sample(entry, positions, extendedLogging);
    }

    test::LogCapture Log;
    test::EntrySampling Sampling;
    int PreviousGrabMs = 0;
};

TEST_F(GrabTimeoutTest, OnlyAFailureOfTheFileMarksIt) {
    const std::string unflagged =
        detail::UnflaggedWarning(detail::ToolStep::Sampling, "/media/clip.mp4");
    test::StubBehaviour stalls;
    stalls.Stall = true;
    test::StubBehaviour spins;
    spins.Spin = true;
    test::StubBehaviour fails;
    fails.ExitCode = 1;
    fails.StderrLines = {"clip.mp4: Invalid data found when processing input"};
    // The limit is short where the stub must run out of it, and long where
    // it must not: an idle-priority stub on a busy machine may need seconds
    // just to start, and a failure must be told by the file, not the load.
    const struct {
        const char* Name;
        test::StubBehaviour Behaviour;
        int LimitMs;
        std::size_t Runs;  // the idle run, then the normal-priority one after a time-out
        bool Flagged;
    } cases[] = {
        {"no output, no processor time: stalled", stalls, 400, 2, false},
        // Time the file's content costs: long enough that a child at normal
        // priority on a loaded machine is not taken for a stalled one.
        {"processor time beyond the limit", spins, 2'000, 2, true},
        {"the file itself fails", fails, 120'000, 1, true},
    };
    // The ceiling of the run at normal priority only guards against a stuck
    // child: the processor time a busy machine gives it, not the ceiling,
    // must end the spinning one.
    const int previousFactor = detail::CliTimeouts().RetryCeilingFactor.exchange(200);
    struct RestoreFactor {
        int Factor;
        ~RestoreFactor() { detail::CliTimeouts().RetryCeilingFactor = Factor; }
    } restoreFactor{previousFactor};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        detail::CliTimeouts().GrabMs = c.LimitMs;
        test::ScratchFolder dir;
        test::FfmpegStub stub(dir, c.Behaviour);
        FfmpegEngine::SetFFmpegPath(stub.Path());
        const std::size_t linesBefore = Log.Lines().size();
        const std::size_t engineLogBefore = Sampling.LogText().size();

        auto entry = EntryOf("/media/clip.mp4", 10.0);
        EXPECT_FALSE(Sample(entry, {0.5f}));
        EXPECT_EQ(entry->HasThubmanilError(), c.Flagged);
        EXPECT_TRUE(entry->grayBytes.empty());
        const auto lines = Log.Lines();
        // An idle stub starved by other work may be ended before it has
        // even recorded its run; the retry always records its own. A failing
        // stub starved after it recorded its run is run once more too, which
        // its log line then notes.
        const bool retried =
            std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(linesBefore), lines.end(),
                        [](const std::string& line) {
                            return line.find("(at idle priority; retrying at normal priority)") !=
                                   std::string::npos;
                        });
        const std::size_t runs = stub.Runs().size();
        EXPECT_GE(runs, 1u);
        EXPECT_LE(runs, c.Runs == 1 && retried ? 2u : c.Runs) << Log.All();

        const bool warned =
            Sampling.LogText().find(unflagged, engineLogBefore) != std::string::npos;
        EXPECT_EQ(warned, !c.Flagged) << Log.All() << Sampling.LogText();
        if (c.Behaviour.Spin) {
            EXPECT_NE(Log.All().find("FFmpeg used its whole processor-time limit of 2 s on file: "
                                     "/media/clip.mp4"),
                      std::string::npos)
                << Log.All();
        }
    }
}

// The short runs around a grab (the tool's list of demuxers, the key frame
// lookup after a failed seek) are judged by their own progress too: one
// that gets no processor time leaves the file unflagged, and a listing that
// ran out of time is not kept in place of the tool's white list.
TEST_F(GrabTimeoutTest, LookupsThatRunOutOfTimeAreNoVerdict) {
    const int previousProbeMs = detail::CliTimeouts().ProbeMs.load();
    struct RestoreProbe {
        int Ms;
        ~RestoreProbe() {
            detail::CliTimeouts().ProbeMs = Ms;
            detail::SetToolPathOverride(FFToolsUtils::FFTool::FFprobe, std::nullopt);
        }
    } restoreProbe{previousProbeMs};
    detail::CliTimeouts().ProbeMs = 400;
    test::ScratchFolder dir;

    // A tool whose first listing stalls and whose second answers.
    const std::string marker = dir / "listed-once";
    const std::string slow = dir / "slow-lister";
    test::WriteFile(slow, "#!/bin/sh\ncase \"$*\" in *-demuxers*)\n  [ -e '" + marker +
                              "' ] || { : > '" + marker +
                              "'; exec sleep 30; }\n  printf 'File formats:\\n --\\n D  "
                              "matroska,webm Matroska\\n'; exit 0;;\nesac\nexit 1\n");
    ::chmod(slow.c_str(), 0755);
    try {
        ToolInputRestrictions::For(slow);
        ADD_FAILURE() << "the stalled listing was taken for an answer";
    } catch (const TimeoutException& error) {
        EXPECT_TRUE(ToolOutcome::OfError(error).IsNoVerdict());
    }
    const std::vector<std::string> listed = ToolInputRestrictions::For(slow);
    EXPECT_NE(std::find(listed.begin(), listed.end(), "-format_whitelist"), listed.end());
    EXPECT_EQ(Log.All().find("Could not list the demuxers"), std::string::npos) << Log.All();

    // A grab the file fails, then the lookup of the key frame before the
    // position: when that lookup stalls, the failure is no verdict.
    test::StubBehaviour fails;
    fails.ExitCode = 1;
    fails.StderrLines = {"clip.mp4: Invalid data found when processing input"};
    test::FfmpegStub stub(dir, fails);
    FfmpegEngine::SetFFmpegPath(stub.Path());
    detail::CliTimeouts().GrabMs = 120'000;
    const struct {
        const char* Name;
        const char* ProbeBody;
        bool Flagged;
    } cases[] = {
        {"the lookup stalls", "exec sleep 30", false},
        {"the lookup finds no key frame", "exit 0", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string probe =
            test::WriteScript(dir / (std::string("ffprobe-") + c.Name), c.ProbeBody);
        detail::SetToolPathOverride(FFToolsUtils::FFTool::FFprobe, probe);
        auto entry = EntryOf("/media/clip.mp4", 10.0);
        EXPECT_FALSE(Sample(entry, {0.5f}));
        EXPECT_EQ(entry->HasThubmanilError(), c.Flagged) << Log.All();
    }
}

// An idle run that gets no processor time is given up as soon as that is
// seen, not when its limit on the wall clock runs out: its retry at normal
// priority then does the work. The stand-in tool wants the processor for
// ever at idle priority and writes its frame at once otherwise.
TEST_F(GrabTimeoutTest, AStarvedIdleRunGoesOnAtNormalPriorityAtOnceBesideBusyLoops) {
    detail::CliTimeouts().GrabMs = 120'000;
    test::ScratchFolder dir;
    FfmpegEngine::SetFFmpegPath(IdleSpinner(dir));
    auto entry = EntryOf("/media/clip.mp4", 10.0);
    bool sampled = false;
    {
        test::BusyLoops busy;
        sampled = Sample(entry, {0.5f}, true);
    }
    EXPECT_TRUE(sampled) << Log.All();
    EXPECT_FALSE(entry->HasThubmanilError());
    EXPECT_EQ(entry->grayBytes.size(), 1u);
    EXPECT_NE(Log.All().find("FFmpeg got no processor time on file: /media/clip.mp4 (at idle "
                             "priority; retrying at normal priority)"),
              std::string::npos)
        << Log.All();
}

// Once an idle run was seen to starve, the grabs of the next while start at
// normal priority: an idle run would only cost the time it takes to see that
// it starves. After that while, a grab tries idle priority first again.
TEST_F(GrabTimeoutTest, WhileIdleRunsStarveGrabsStartAtNormalPriority) {
    // Short, so that the idle run of the last case times out soon on an idle
    // machine too (the stand-in spins there for ever).
    detail::CliTimeouts().GrabMs = 3'000;
    const struct {
        const char* Name;
        int HoldMs;
    } cases[] = {
        {"within the while", 600'000},
        {"after it", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        test::ScratchFolder dir;
        FfmpegEngine::SetFFmpegPath(IdleSpinner(dir));
        detail::CliTimeouts().StarvedHoldMs = c.HoldMs;
        FFToolsUtils::NoteIdleRunStarved();
        auto entry = EntryOf("/media/clip.mp4", 10.0);
        EXPECT_TRUE(Sample(entry, {0.5f}, true)) << Log.All();
        EXPECT_FALSE(entry->HasThubmanilError());
        // The idle run of the second case may be ended before it has even
        // recorded itself; its retry note is always there.
        const bool retried =
            Log.All().find("(at idle priority; retrying at normal priority)") != std::string::npos;
        if (c.HoldMs > 0) {
            EXPECT_EQ(test::ReadFile(dir / "runs"), "run\n");
            EXPECT_FALSE(retried) << Log.All();
        } else {
            EXPECT_TRUE(retried) << Log.All();
        }
        EXPECT_EQ(FFToolsUtils::IdleRunsStarve(), c.HoldMs > 0);
    }
}

// A run given up at idle priority may have written lines before; its retry
// runs the same arguments and writes them again. The log tells them once,
// after the note of why the first run was given up.
TEST_F(GrabTimeoutTest, TheLinesOfARunGivenUpAreToldOnce) {
    detail::CliTimeouts().GrabMs = 1'000;
    test::ScratchFolder dir;
    FfmpegEngine::SetFFmpegPath(test::WriteScript(
        dir / "ffmpeg", "echo 'Invalid data found when processing input' >&2\n" +
                            std::string(test::kStubPolicyLines) +
                            "[ \"$policy\" = 5 ] && while :; do :; done\nexit 1\n"));
    auto entry = EntryOf("/media/clip.mp4", 10.0);
    EXPECT_FALSE(Sample(entry, {0.5f}));
    const std::string log = Log.All();
    const auto first = log.find("Invalid data found");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("Invalid data found", first + 1), std::string::npos) << log;
    const auto note = log.find("(at idle priority; retrying at normal priority)");
    ASSERT_NE(note, std::string::npos) << log;
    EXPECT_LT(note, first) << log;
    EXPECT_NE(log.find("FFmpeg exited with: 1", first), std::string::npos) << log;
}

TEST_F(GrabTimeoutTest, SamplingIsSlowerNeverWrongBesideBusyLoops) {
    const std::vector<std::string> files = {
        test::MakeMedia("busy-testsrc.mp4", {"-f", "lavfi", "-i", "testsrc2=s=64x48:r=25:d=4",
                                             "-c:v", "libx264", "-pix_fmt", "yuv420p"}),
        test::MakeMedia("busy-mandelbrot.mp4",
                        {"-f", "lavfi", "-i", "mandelbrot=s=64x48:r=25", "-t", "4", "-c:v",
                         "libx264", "-pix_fmt", "yuv420p"}),
        test::MakeMedia("busy-life.mp4", {"-f", "lavfi", "-i", "life=s=64x48:seed=3:r=25", "-t",
                                          "4", "-c:v", "libx264", "-pix_fmt", "yuv420p"}),
    };
    for (const auto& file : files)
        ASSERT_FALSE(file.empty());
    FfmpegEngine::SetFFmpegPath("");
    // Short, so that an idle child starved by the busy loops times out soon
    // (an idle child gets next to no processor time beside them); the
    // normal-priority retry then has 3 s of its own processor time per grab,
    // many times what one needs, and no wall-clock bound a loaded machine
    // could miss (the ceiling is a guard against a stuck child only).
    detail::CliTimeouts().GrabMs = 3'000;
    const int previousFactor = detail::CliTimeouts().RetryCeilingFactor.load();
    detail::CliTimeouts().RetryCeilingFactor = 200;
    struct RestoreFactor {
        int Factor;
        ~RestoreFactor() { detail::CliTimeouts().RetryCeilingFactor = Factor; }
    } restoreFactor{previousFactor};
    const std::vector<float> positions = {0.25f, 0.5f, 0.75f};

    std::vector<std::shared_ptr<FileEntry>> entries;
    for (const auto& file : files)
        entries.push_back(EntryOf(file, 4.0));
    std::vector<char> sampled(files.size(), 0);
    {
        test::BusyLoops busy;
        std::vector<std::thread> workers;
        for (std::size_t i = 0; i < files.size(); ++i)
            workers.emplace_back([&, i] { sampled[i] = Sample(entries[i], positions, true); });
        for (auto& worker : workers)
            worker.join();
    }
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(files[i]);
        EXPECT_TRUE(sampled[i]);
        EXPECT_FALSE(entries[i]->HasThubmanilError());
        EXPECT_EQ(entries[i]->grayBytes.size(), positions.size());
    }
    // The load did starve the idle runs: the frames came from the retries.
    EXPECT_NE(Log.All().find("(at idle priority; retrying at normal priority)"), std::string::npos)
        << Log.All();
}

}  // namespace
}  // namespace qen
