#pragma once
// The fixture of tests that sample real files on both paths (the ffmpeg tool
// and the libraries): no hardware acceleration, no extra arguments, the
// tool found on PATH, a grab limit that only a hang reaches (the tool runs at
// idle priority, so a busy machine only slows it), and the log captured.
// Everything is put back afterwards.

#include <gtest/gtest.h>

#include "core/media/grabs/FfmpegEngine.h"
#include "core/media/tools/FfmpegCliTimeouts.h"
#include "media/FfmpegStub.h"

namespace qen::test {

class GrabPathsTest : public ::testing::Test {
protected:
    void SetUp() override {
        FfmpegEngine::SetHardwareAccelerationMode("none");
        FfmpegEngine::SetCustomFFArguments("");
        FfmpegEngine::SetFFmpegPath("");
        PreviousGrabMs = detail::CliTimeouts().GrabMs.exchange(120'000);
    }
    void TearDown() override {
        if (PreviousGrabMs > 0)
            detail::CliTimeouts().GrabMs.store(PreviousGrabMs);
        FfmpegEngine::SetUseNativeBinding(false);
    }

    LogCapture Log;
    int PreviousGrabMs = 0;
};

}  // namespace qen::test
