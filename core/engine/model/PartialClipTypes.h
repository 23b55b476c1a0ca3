#pragma once
// The records the partial-clip passes share: a clip is a shorter video whose
// content is contained in a longer one, its source. Both passes (audio
// fingerprints, AI keyframes) work on an eligible list of videos ordered
// longest first, gather candidates (source, clip, similarity, offset) in
// parallel, assign every clip to one source and emit the assignments as
// groups of the result set (ScanEngine::CollectPartialMatchCandidates,
// detail::AssignPartialClipGroups, ScanEngine::EmitPartialClipAssignments).
//
// Indexes are positions in the eligible list; a source always has a lower
// index than its clips (it is at least as long).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/catalogue/DatabaseWrapper.h"
#include "core/common/Guid.h"

namespace qen {

// The videos taking part, longest first (equal durations keep catalogue
// order; an entry without media information counts as duration 0).
using PartialEligibleList = std::vector<FileEntryPtr>;

struct PartialClipCandidate {
    std::int32_t Source = 0;
    std::int32_t Clip = 0;
    float Similarity = 0.0f;  // 0 to 1
    std::int32_t Offset = 0;  // seconds into the source
    bool operator==(const PartialClipCandidate&) const = default;
};

// A candidate with the group identifier of its source.
struct PartialClipAssignment {
    std::int32_t Source = 0;
    std::int32_t Clip = 0;
    float Similarity = 0.0f;
    std::int32_t Offset = 0;
    Guid GroupId;
};

// What a pair comparer found for (source, clip).
struct PartialPairMatch {
    float Similarity = 0.0f;
    std::int32_t Offset = 0;
};

// (source index, clip index) -> whether the pair is compared at all.
using PartialPairFilter = std::function<bool(std::int32_t source, std::int32_t clip)>;
// (source index, clip index) -> the match, or nothing. Called from several
// threads at once.
using PartialPairComparer =
    std::function<std::optional<PartialPairMatch>(std::int32_t source, std::int32_t clip)>;

struct PartialCandidateSet {
    // In ascending (source, clip) order, whatever the thread count; the
    // assignment sorts them anyway.
    std::vector<PartialClipCandidate> Candidates;
    std::int64_t ComparedPairs = 0;
};

// (source, clip, offset seconds, out similarity 0..1) -> passed.
using PartialClipVerifier = std::function<bool(const FileEntry& source, const FileEntry& clip,
                                               std::int32_t offset, float& similarity)>;
// Called for each assignment emitted (only with extended logging).
using PartialClipLogCallback = std::function<void(const FileEntry& source, const FileEntry& clip,
                                                  float similarity, std::int32_t offset)>;

// The file name of a path (what follows its last separator), as the
// partial-clip passes name files in their log lines and progress.
std::string_view PartialClipFileName(std::string_view path);

// The paths of the items already in the result set: ignoring letter case on
// Windows, exact elsewhere.
class GroupedPathSet {
public:
    void Add(std::string_view path) { Keys.insert(Key(path)); }
    bool Contains(std::string_view path) const { return Keys.count(Key(path)) != 0; }
    std::size_t size() const { return Keys.size(); }

private:
    static std::string Key(std::string_view path);
    std::unordered_set<std::string> Keys;
};

}  // namespace qen
