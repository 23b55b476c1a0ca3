#pragma once
// What a scan could not do, noted by its steps as they meet it (the file
// list's walk, every analysis worker at once) and read by the front end
// after the run, to tell the user; the reasons stand in the log. Examples
// are the first few paths in path order, so they do not depend on the
// order workers finish in.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace qen {

struct ScanIssues {
    // Files whose analysis failed in this scan (a probe, a sampling or a
    // fingerprint that failed, an unexpected error).
    std::int64_t FailedCount = 0;
    std::vector<std::string> FailedExamples;
    // Files left out because their paths are not valid UTF-8: no tool can
    // open them and the catalogue cannot store them.
    std::int64_t NotUtf8Count = 0;
    std::vector<std::string> NotUtf8Examples;
    // Included folders that do not exist or cannot be read, not walked.
    std::vector<std::string> SkippedIncludeFolders;
    // Folders below them whose listing was refused or failed.
    std::int64_t UnreadableFolderCount = 0;
    std::vector<std::string> UnreadableFolderExamples;
};

class ScanIssueRecorder {
public:
    static constexpr std::size_t kExamples = 3;

    // Each may be called from any thread.
    void NoteFailedFile(const std::string& path);
    void NoteNotUtf8Path(const std::string& path);
    void NoteSkippedIncludeFolder(const std::string& folder);
    void NoteUnreadableFolder(const std::string& folder);

    // Forgets everything noted, for the next scan.
    void Clear();
    // What was noted, with the examples.
    ScanIssues Snapshot() const;

private:
    mutable std::mutex Mutex;  // guards every member below
    ScanIssues Counts;         // the counts and the skipped folders; no examples
    // The examples, each bounded to the smallest kExamples paths.
    std::set<std::string> FailedPaths;
    std::set<std::string> NotUtf8Paths;
    std::set<std::string> UnreadableFolders;
};

}  // namespace qen
