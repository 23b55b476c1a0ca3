// The check of the configured hardware acceleration before a scan: modes
// without a device need none, a device the tool or the libraries cannot open
// is a problem with the reason, one they open is fine.

#include "core/media/grabs/HardwareAccelerationCheck.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/media/libraries/FFmpegApi.h"
#include "media/FfmpegStub.h"

namespace qen {
namespace {

using ::testing::HasSubstr;

TEST(HardwareAccelerationCheckTest, TheToolMustOpenTheDevice) {
    test::StubBehaviour opens;
    test::StubBehaviour cannot;
    cannot.ExitCode = 1;
    cannot.StderrLines = {"[AVHWDeviceContext @ 0x1] Cannot load libcuda.so.1",
                          "Device creation failed: -1."};
    const struct {
        const char* Name;
        const char* Mode;
        test::StubBehaviour Behaviour;
        std::size_t Runs;
        const char* Problem;  // "" when the mode can be used
    } cases[] = {
        {"none asks for no device", "none", cannot, 0, ""},
        {"auto finds its own or decodes in software", "auto", cannot, 0, ""},
        {"blank is none", "", cannot, 0, ""},
        {"a device the tool opens", "cuda", opens, 1, ""},
        {"a device the tool cannot open", "cuda", cannot, 1,
         "ffmpeg cannot open the device: [AVHWDeviceContext @ 0x1] Cannot load libcuda.so.1; "
         "Device creation failed: -1."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        test::ScratchFolder dir;
        test::FfmpegStub stub(dir, c.Behaviour);
        const auto problem = HardwareAccelerationCheck::FindProblem(c.Mode, stub.Path(), false);
        EXPECT_EQ(problem.value_or(""), c.Problem);
        const auto runs = stub.Runs();
        ASSERT_EQ(runs.size(), c.Runs);
        if (!runs.empty()) {
            EXPECT_THAT(runs[0], ::testing::Contains("-init_hw_device"));
            EXPECT_THAT(runs[0], ::testing::Contains(c.Mode));
        }
    }
}

// Devices of other systems exist on no Linux machine.
TEST(HardwareAccelerationCheckTest, ADeviceOfAnotherSystemIsAProblemOnBothPaths) {
    if (!test::HasTool("ffmpeg"))
        GTEST_SKIP() << "ffmpeg not installed";
    const auto tool = HardwareAccelerationCheck::FindToolProblem("d3d11va", "/usr/bin/ffmpeg");
    ASSERT_TRUE(tool);
    EXPECT_THAT(*tool, HasSubstr("ffmpeg cannot open the device: "));
    if (FFmpegBinding::TryGet() == nullptr)
        GTEST_SKIP() << "FFmpeg libraries not loadable";
    const auto library = HardwareAccelerationCheck::FindProblem("d3d11va", "", true);
    ASSERT_TRUE(library);
    EXPECT_THAT(*library, HasSubstr("FFmpeg's libraries cannot open the device: "));
    // The libraries decode vulkan in software: only the tool needs its device.
    EXPECT_FALSE(HardwareAccelerationCheck::FindProblem("vulkan", "", true));
}

}  // namespace
}  // namespace qen
