/*
 * Each Note call takes the single mutex, bumps a count and offers its path to a sorted set that is
 * trimmed to kExamples entries. The examples are therefore the smallest paths, whatever order the
 * threads call in. Snapshot copies the counts and turns the sets into the example lists.
 */
#include "core/engine/model/ScanIssueRecorder.h"

#include <iterator>

namespace qen {
namespace {

// Adds the path to a set that keeps only the smallest `limit` paths.
void KeepExample(std::set<std::string>& examples, const std::string& path, std::size_t limit) {
    examples.insert(path);
    // After an insert, erasing the last element drops the largest path. A path noted twice leaves
    // the set unchanged, though the count still rises.
    if (examples.size() > limit)
        examples.erase(std::prev(examples.end()));
}

}  // namespace

void ScanIssueRecorder::NoteFailedFile(const std::string& path) {
    std::lock_guard lock(Mutex);
    ++Counts.FailedCount;
    KeepExample(FailedPaths, path, kExamples);
}

void ScanIssueRecorder::NoteNotUtf8Path(const std::string& path) {
    std::lock_guard lock(Mutex);
    ++Counts.NotUtf8Count;
    KeepExample(NotUtf8Paths, path, kExamples);
}

void ScanIssueRecorder::NoteSkippedIncludeFolder(const std::string& folder) {
    std::lock_guard lock(Mutex);
    // Skipped folders are kept in full, in the order they were noted, with no bound.
    Counts.SkippedIncludeFolders.push_back(folder);
}

void ScanIssueRecorder::NoteUnreadableFolder(const std::string& folder) {
    std::lock_guard lock(Mutex);
    ++Counts.UnreadableFolderCount;
    KeepExample(UnreadableFolders, folder, kExamples);
}

void ScanIssueRecorder::Clear() {
    std::lock_guard lock(Mutex);
    // Resetting Counts to a fresh ScanIssues also empties SkippedIncludeFolders.
    Counts = ScanIssues();
    FailedPaths.clear();
    NotUtf8Paths.clear();
    UnreadableFolders.clear();
}

ScanIssues ScanIssueRecorder::Snapshot() const {
    std::lock_guard lock(Mutex);
    ScanIssues issues = Counts;
    issues.FailedExamples.assign(FailedPaths.begin(), FailedPaths.end());
    issues.NotUtf8Examples.assign(NotUtf8Paths.begin(), NotUtf8Paths.end());
    issues.UnreadableFolderExamples.assign(UnreadableFolders.begin(), UnreadableFolders.end());
    return issues;
}

}  // namespace qen
