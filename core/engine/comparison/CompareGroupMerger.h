#pragma once
// The groups of the running comparison, made of its matches one at a time
// in pair order on one thread: a match of two ungrouped entries opens a
// group whose representative is the first entry; an entry joins a group,
// and two groups merge, only when the representatives' own pair test
// agrees (a refused one counts as a blocked merge). Works on compare
// indexes alone: the pair loops hand over millions of matches, and their
// entries are not read again here. Internal to the comparison's files.

#include <cstdint>

#include "core/engine/comparison/CompareRun.h"
#include "core/engine/model/DuplicateFlags.h"

namespace qen {

class Settings;

namespace detail {

class CompareGroupMerger {
public:
    // The settings are those of the representatives' pair test.
    CompareGroupMerger(const Settings& settings, CompareRun& run) : Config(settings), Run(run) {}

    void Merge(const CompareMatch& match);

private:
    // The ungrouped entry `entry` joins group `group` unless the group's
    // representative refuses it (a blocked merge).
    void JoinGroup(std::int32_t group, std::int32_t entry, float difference, DuplicateFlags flags);
    // Whether group `group`'s representative refuses the ungrouped entry `entry`.
    bool RepresentativeRefuses(std::int32_t group, std::int32_t entry, std::int32_t representative);
    // Group g2's members move to group g1 unless their representatives differ.
    void MergeGroups(std::int32_t g1, std::int32_t g2);

    const Settings& Config;
    CompareRun& Run;
};

}  // namespace detail
}  // namespace qen
