/*
 * Turns each match into group membership in the run's shared tables. Merge reads both entries'
 * groups from GroupOf and then opens a new group, lets the one ungrouped entry join, or merges two
 * groups. A join or merge first asks the representatives' pair test (MatchesPair), and a refusal
 * is recorded in RefusedEntry or RefusedGroup so that the repeat of that pair is refused without
 * testing again. Each newly grouped entry gets a DuplicateItem in ItemOf and is appended to
 * InsertionOrder and to its group's Members.
 */
#include "core/engine/comparison/CompareGroupMerger.h"

#include <memory>

#include "core/engine/comparison/ComparePairBatch.h"

namespace qen::detail {
namespace {

// Puts the ungrouped entry `index` into group `group`, as its latest member.
void AddGroupItem(CompareRun& run, std::int32_t index, float difference, std::int32_t group,
                  DuplicateFlags flags) {
    auto& g = run.Groups[static_cast<std::size_t>(group)];
    // The item stores the group's Id, so MergeGroups has to rewrite it when the member moves to
    // another group.
    run.ItemOf[static_cast<std::size_t>(index)] = std::make_shared<DuplicateItem>(
        *run.List[static_cast<std::size_t>(index)], difference, g.Id, flags);
    run.GroupOf[static_cast<std::size_t>(index)] = group;
    run.InsertionOrder.push_back(index);
    g.Members.push_back(index);
}

}  // namespace

void CompareGroupMerger::Merge(const CompareMatch& match) {
    const std::int32_t i1 = match.First, i2 = match.Second;
    const std::int32_t g1 = Run.GroupOf[static_cast<std::size_t>(i1)];
    const std::int32_t g2 = Run.GroupOf[static_cast<std::size_t>(i2)];
    // Neither entry is grouped. i1 becomes the representative, and the match's difference and
    // flags are stored on i2. i1 is added second, with no flags.
    if (g1 < 0 && g2 < 0) {
        const auto group = static_cast<std::int32_t>(Run.Groups.size());
        Run.Groups.push_back({Guid::NewGuid(), {}, i1});
        // RefusedGroup grows with Groups, so one group number indexes both.
        Run.RefusedGroup.push_back(-1);
        AddGroupItem(Run, i2, match.Difference, group, match.Flags);
        AddGroupItem(Run, i1, match.Difference, group, DuplicateFlags::None);
        return;
    }
    if (g1 >= 0 && g2 < 0) {
        JoinGroup(g1, i2, match.Difference, match.Flags);
        return;
    }
    if (g1 < 0) {
        JoinGroup(g2, i1, match.Difference, match.Flags);
        return;
    }
    // Two members of one group need nothing more.
    if (g1 != g2)
        MergeGroups(g1, g2);
}

void CompareGroupMerger::JoinGroup(std::int32_t group, std::int32_t entry, float difference,
                                   DuplicateFlags flags) {
    const std::int32_t representative = Run.Groups[static_cast<std::size_t>(group)].Representative;
    if (representative >= 0 && RepresentativeRefuses(group, entry, representative)) {
        ++Run.BlockedMerges;
        return;
    }
    AddGroupItem(Run, entry, difference, group, flags);
}

// A refusal is kept, as the same pair comes back with each member of the
// group that matches the entry.
bool CompareGroupMerger::RepresentativeRefuses(std::int32_t group, std::int32_t entry,
                                               std::int32_t representative) {
    // Only the last group that refused each entry is kept, so a refusal by a different group
    // overwrites it and the earlier group would test again.
    std::int32_t& known = Run.RefusedEntry[static_cast<std::size_t>(entry)];
    if (known == group)
        return true;
    if (MatchesPair(Config, Run, representative, entry))
        return false;
    known = group;
    return true;
}

void CompareGroupMerger::MergeGroups(std::int32_t g1, std::int32_t g2) {
    auto& first = Run.Groups[static_cast<std::size_t>(g1)];
    auto& second = Run.Groups[static_cast<std::size_t>(g2)];
    if (first.Representative >= 0 && second.Representative >= 0) {
        // A refusal is recorded on g2 as refused by g1, so the same two groups are not tested
        // again.
        std::int32_t& known = Run.RefusedGroup[static_cast<std::size_t>(g2)];
        if (known == g1 || !MatchesPair(Config, Run, first.Representative, second.Representative)) {
            known = g1;
            ++Run.BlockedMerges;
            return;
        }
    }
    // Group numbers stay stable: g2 stays in Groups, emptied and with representative -1, and its
    // members point at g1.
    for (const std::int32_t member : second.Members) {
        Run.ItemOf[static_cast<std::size_t>(member)]->GroupId = first.Id;
        Run.GroupOf[static_cast<std::size_t>(member)] = g1;
        first.Members.push_back(member);
    }
    second.Members = {};
    second.Representative = -1;
}

}  // namespace qen::detail
