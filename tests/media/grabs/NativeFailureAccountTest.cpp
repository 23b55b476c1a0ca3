/*
 * Tests NativeFailureAccount, which tracks failures of the in-process FFmpeg path during a scan,
 * returns the log line each failure should produce (or none), and turns the path off after a run
 * of consecutive failures. The first test covers the switch-off at the fifth failure in a row and
 * what Reset clears. The second covers how the log text shortens as the total grows while
 * successes keep the path on. The third has eight threads failing at once and checks that only one
 * of them gets the switch line.
 */
#include "core/media/grabs/NativeFailureAccount.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace qen {
namespace {

// A distinct exception type, so the expected lines can check that its type name "DecodeError" is
// printed before the message.
struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Failures 1 to 4 each log a per-file line that carries the hint. The fifth logs the switch line,
// which drops the hint and names the count. After that, failures log nothing.
TEST(NativeFailureAccountTest, FiveFailuresInARowGiveTheLibraryPathUp) {
    NativeFailureAccount account;
    const DecodeError error("boom");
    for (int i = 1; i <= 4; ++i) {
        auto line = account.RecordFailure("/v/" + std::to_string(i), error, " Hint: h");
        ASSERT_TRUE(line);
        EXPECT_EQ(*line, "Failed using native FFmpeg binding on '/v/" + std::to_string(i) +
                             "', switching to process mode. Exception: DecodeError: boom Hint: h");
        EXPECT_FALSE(account.IsDisabled());
    }
    auto line = account.RecordFailure("/v/5", error, "");
    ASSERT_TRUE(line);
    EXPECT_EQ(*line,
              "Native FFmpeg binding failed on 5 consecutive files; using process mode for the "
              "rest of this scan. Last error on '/v/5': DecodeError: boom. If this persists, set "
              "hardware acceleration to 'none' or disable 'Use native FFmpeg binding'.");
    EXPECT_TRUE(account.IsDisabled());
    EXPECT_FALSE(account.RecordFailure("/v/6", error, ""));
    // The count stays at 4: neither the failure that switched the path off nor the one after it is
    // added.
    EXPECT_EQ(account.NativeFailureCount.load(), 4);

    // Reset clears the disabled flag and both counters.
    account.Reset();
    EXPECT_FALSE(account.IsDisabled());
    EXPECT_EQ(account.ConsecutiveNativeFailures.load(), 0);
    EXPECT_EQ(account.NativeFailureCount.load(), 0);
}

// A success after each failure keeps the consecutive count at 1, so all 300 failures stay on the
// library path. Failures 1 to 20 log the exception type, and 21 onward log only the message.
// Failures 1 to 200 log per-file lines; of 201, 250 and 300, only 300 logs, as a summary.
TEST(NativeFailureAccountTest, LogVolumeShrinksWithTheFailureCount) {
    NativeFailureAccount account;
    const DecodeError error("bad");
    // One unused slot at index 0, so lines[n] holds failure n.
    std::vector<std::optional<std::string>> lines(1);  // lines[n] = what failure n logged
    for (int n = 1; n <= 300; ++n) {
        lines.push_back(account.RecordFailure("/f", error, ""));
        account.RecordSuccess();  // a success in between keeps the library path in use
    }
    EXPECT_FALSE(account.IsDisabled());
    ASSERT_TRUE(lines[20]);
    EXPECT_NE(lines[20]->find("Exception: DecodeError: bad"), std::string::npos);
    ASSERT_TRUE(lines[21]);
    EXPECT_EQ(*lines[21],
              "Failed using native FFmpeg binding on '/f', switching to process mode (21 native "
              "failures this scan; stack traces suppressed after the first 20): bad");
    EXPECT_TRUE(lines[200]);
    EXPECT_FALSE(lines[201]);
    EXPECT_FALSE(lines[250]);
    ASSERT_TRUE(lines[300]);
    EXPECT_EQ(*lines[300],
              "Native FFmpeg binding has failed on 300 files this scan (per-file warnings "
              "suppressed after the first 200). Last: '/f': bad");
}

// 8 threads × 50 failures with no success in between; several threads may pass the threshold
// together, but exactly one switch line is expected.
TEST(NativeFailureAccountTest, ConcurrentFailuresReportTheSwitchOnce) {
    NativeFailureAccount account;
    std::atomic<int> switchLines{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t) {
        workers.emplace_back([&] {
            const DecodeError error("x");
            for (int i = 0; i < 50; ++i) {
                auto line = account.RecordFailure("/f", error, "");
                if (line && line->starts_with("Native FFmpeg binding failed on"))
                    ++switchLines;
            }
        });
    }
    for (auto& w : workers)
        w.join();
    EXPECT_TRUE(account.IsDisabled());
    EXPECT_EQ(switchLines.load(), 1);
    // TakeVulkanWarning is expected to be set after this run and cleared by the first take.
    EXPECT_TRUE(account.TakeVulkanWarning());
    EXPECT_FALSE(account.TakeVulkanWarning());
}

}  // namespace
}  // namespace qen
