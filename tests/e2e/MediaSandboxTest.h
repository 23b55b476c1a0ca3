#pragma once
// The fixture most end-to-end tests start from: a sandbox of the test's own
// with a copy of the generated library in its folder "media". The test is
// skipped where ffmpeg cannot make the media; a fixture that sets up more
// calls this SetUp first and returns when the test IsSkipped().

#include <gtest/gtest.h>

#include "e2e/CliSandbox.h"
#include "e2e/GeneratedMedia.h"

namespace qen::test {

template <typename Base = ::testing::Test>
class MediaSandboxTestOf : public Base {
protected:
    void SetUp() override {
        if (!HaveGeneratedMedia())
            GTEST_SKIP() << "ffmpeg cannot make the test media here";
        Media = CopyGeneratedMedia(Sandbox.Folder() / "media");
    }

    CliSandbox Sandbox;
    GeneratedMedia Media;
};

using MediaSandboxTest = MediaSandboxTestOf<>;

}  // namespace qen::test
