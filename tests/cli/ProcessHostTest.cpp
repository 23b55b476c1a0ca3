#include "cli/commands/ProcessHost.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "core/common/OperationCanceled.h"

namespace qen {
namespace {

TEST(ProcessHostTest, ExitCodeOfHowTheActionEnds) {
    const struct {
        const char* Label;
        std::function<int(std::stop_token)> Action;
        int ExitCode;
        const char* Err;
    } cases[] = {
        {"returns", [](std::stop_token) { return 7; }, 7, ""},
        {"error escapes", [](std::stop_token) -> int { throw std::runtime_error("disk on fire"); },
         1, "Unhandled exception: disk on fire\n"},
        {"cancelled", [](std::stop_token) -> int { throw OperationCanceled(); }, 1, ""},
    };
    static std::atomic<int> hookRuns{0};
    ProcessHost::AddExitHook([] { ++hookRuns; });
    for (const auto& c : cases) {
        int before = hookRuns;
        testing::internal::CaptureStderr();
        int code = ProcessHost::Run(c.Action);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, c.ExitCode) << c.Label;
        EXPECT_EQ(err, c.Err) << c.Label;
        EXPECT_EQ(hookRuns, before + 1) << c.Label;
    }
}

}  // namespace
}  // namespace qen
