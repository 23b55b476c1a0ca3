// What a scan could not do: the counts of every kind, the examples as the
// first paths in path order whatever order the workers noted them in.

#include "core/engine/model/ScanIssueRecorder.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace qen {
namespace {

TEST(ScanIssueRecorderTest, CountsEveryIssueAndKeepsTheFirstPathsInOrder) {
    ScanIssueRecorder recorder;
    // Four workers note their paths at once, the largest first.
    {
        std::vector<std::jthread> workers;
        for (int worker = 0; worker < 4; ++worker)
            workers.emplace_back([&recorder, worker] {
                for (int i = 9; i >= 0; --i) {
                    const std::string name = std::to_string(worker) + std::to_string(i);
                    recorder.NoteFailedFile("/media/" + name + ".mp4");
                    if (i % 2 == 0)
                        recorder.NoteNotUtf8Path("/media/bad" + name + ".mp4");
                    if (i == 0)
                        recorder.NoteUnreadableFolder("/media/closed" + name);
                }
            });
    }
    recorder.NoteSkippedIncludeFolder("/gone");
    recorder.NoteSkippedIncludeFolder("/also-gone");

    const ScanIssues issues = recorder.Snapshot();
    EXPECT_EQ(issues.FailedCount, 40);
    EXPECT_EQ(issues.FailedExamples,
              (std::vector<std::string>{"/media/00.mp4", "/media/01.mp4", "/media/02.mp4"}));
    EXPECT_EQ(issues.NotUtf8Count, 20);
    EXPECT_EQ(
        issues.NotUtf8Examples,
        (std::vector<std::string>{"/media/bad00.mp4", "/media/bad02.mp4", "/media/bad04.mp4"}));
    EXPECT_EQ(issues.UnreadableFolderCount, 4);
    EXPECT_EQ(issues.UnreadableFolderExamples,
              (std::vector<std::string>{"/media/closed00", "/media/closed10", "/media/closed20"}));
    // Skipped included folders are all named, in the order they were met.
    EXPECT_EQ(issues.SkippedIncludeFolders, (std::vector<std::string>{"/gone", "/also-gone"}));

    recorder.Clear();
    const ScanIssues cleared = recorder.Snapshot();
    EXPECT_EQ(cleared.FailedCount + cleared.NotUtf8Count + cleared.UnreadableFolderCount, 0);
    EXPECT_TRUE(cleared.FailedExamples.empty() && cleared.NotUtf8Examples.empty() &&
                cleared.UnreadableFolderExamples.empty() && cleared.SkippedIncludeFolders.empty());
}

}  // namespace
}  // namespace qen
