/*
 * Checks DaisyChainValidation::SplitDaisyChainGroups on a DuplicateItemList and a FileEntrySet
 * built by the fixture. AddGroup makes "/media/<name>" entries and items that share one new Guid
 * per group. Match records pairs that the IsDuplicate option looks up, and Run wires the options
 * so progress, the stage name and log lines land in fixture fields and a scratch log. The tests
 * then read groups back through GroupId, after SplitDaisyChainGroups has rewritten the items in
 * place, and search the log text.
 */
#include "core/engine/comparison/DaisyChainValidation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/catalogue/FileEntry.h"
#include "core/common/NumberFormat.h"
#include "core/common/OperationCanceled.h"
#include "core/runtime/Logger.h"
#include "tests/support/ScratchFolder.h"

namespace qen {
namespace {

// A result set built from groups of file names, with a fake similarity
// test that matches the listed pairs of names.
class DaisyChainValidationTest : public ::testing::Test {
protected:
    // Every item of the call gets the same fresh Guid. With withFrames false, the paths go into
    // WithoutSnapshot, so HasSnapshot reports them as lacking comparison data.
    void AddGroup(const std::vector<std::string>& names, bool withFrames = true) {
        const Guid id = Guid::NewGuid();
        for (const auto& name : names) {
            auto entry = std::make_shared<FileEntry>();
            entry->SetPath("/media/" + name);
            if (!withFrames)
                WithoutSnapshot.insert(entry->Path());
            Entries.Add(entry);
            auto item = std::make_shared<DuplicateItem>();
            item->SetPath(entry->Path());
            item->GroupId = id;
            Duplicates.push_back(item);
        }
    }
    // Both orders are stored, so IsDuplicate answers whichever order it is asked in.
    void Match(const std::string& a, const std::string& b) {
        Pairs.emplace("/media/" + a, "/media/" + b);
        Pairs.emplace("/media/" + b, "/media/" + a);
    }
    void MatchAll(const std::vector<std::string>& names) {
        for (std::size_t i = 0; i < names.size(); ++i)
            for (std::size_t j = i + 1; j < names.size(); ++j)
                Match(names[i], names[j]);
    }

    // Percent 96.5 is the threshold that the over-budget warning quotes back. The defaults give a
    // 1 GiB budget and four workers.
    DaisyChainValidationSummary Run(std::int64_t budget = std::int64_t{1} << 30, int degree = 4) {
        DaisyChainValidationOptions options;
        options.IsDuplicate = [this](const FileEntry& a, const FileEntry& b) {
            return Pairs.contains({a.Path(), b.Path()});
        };
        options.HasSnapshot = [this](const FileEntry& entry) {
            return !WithoutSnapshot.contains(entry.Path());
        };
        options.Degree = degree;
        options.BudgetBytes = budget;
        options.Percent = 96.5f;
        options.Token = Stop.get_token();
        // InitProgress keeps the total and stage name. IncrementProgress only counts, into an
        // atomic counter.
        options.InitProgress = [this](std::int32_t total, const std::string& stage) {
            Total = total;
            Stage = stage;
        };
        options.IncrementProgress = [this](const std::string&) { Steps.fetch_add(1); };
        options.Log = &Log;
        return DaisyChainValidation::SplitDaisyChainGroups(Duplicates, Entries, options);
    }

    // Each group as the set of its file names, keyed by group identifier.
    std::map<Guid, std::set<std::string>> Groups() const {
        // substr(7) strips the seven characters of "/media/".
        std::map<Guid, std::set<std::string>> groups;
        for (const auto& item : Duplicates)
            groups[item->GroupId].insert(item->Path().substr(7));
        return groups;
    }
    // Returns an empty Guid when no item has the path, which the tests use to see that an item
    // left the result.
    Guid IdOf(const std::string& name) const {
        for (const auto& item : Duplicates)
            if (item->Path() == "/media/" + name)
                return item->GroupId;
        return {};
    }
    std::string LogText() const {
        std::ifstream file(LogPath);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    test::ScratchFolder Folder;
    std::string LogPath = Folder / "log.txt";
    Logger Log{[this] { return LogPath; }};
    FileEntrySet Entries;
    DuplicateItemList Duplicates;
    std::set<std::pair<std::string, std::string>> Pairs;
    std::set<std::string> WithoutSnapshot;  // paths of entries without a comparison snapshot
    std::stop_source Stop;
    // Starts at -1, so a missing InitProgress call would show in the comparison with Steps.
    std::int32_t Total = -1;
    std::string Stage;
    std::atomic<int> Steps{0};
};

// Expected result: a is pruned from a-b-c-d, the joined cliques split in two, p-q-r holds and the
// pair x-y is untouched. That gives two split groups, one removed item and five groups in all.
TEST_F(DaisyChainValidationTest, SplitsChainsAndKeepsWhatHolds) {
    AddGroup({"a", "b", "c", "d"});  // chain a-b-c-d
    Match("a", "b"), Match("b", "c"), Match("c", "d");
    AddGroup({"p", "q", "r"});  // chain p-q-r holds: each end matches half
    Match("p", "q"), Match("q", "r");
    AddGroup({"x", "y"});                            // a pair is never examined
    AddGroup({"k1", "k2", "k3", "m1", "m2", "m3"});  // two cliques joined by k3-m1
    MatchAll({"k1", "k2", "k3"}), MatchAll({"m1", "m2", "m3"}), Match("k3", "m1");
    const Guid chainId = IdOf("a");
    const Guid holdsId = IdOf("p");
    const Guid pairId = IdOf("x");

    const DaisyChainValidationSummary summary = Run();

    EXPECT_EQ(summary.SplitGroups, 2);
    EXPECT_EQ(summary.RemovedItems, 1);
    EXPECT_EQ(summary.SkippedGroups, 0);
    const std::map<Guid, std::set<std::string>> groups = Groups();
    EXPECT_EQ(groups.size(), 5U);
    EXPECT_EQ(groups.at(IdOf("b")), (std::set<std::string>{"b", "c", "d"}));
    EXPECT_NE(IdOf("b"), chainId) << "the largest part gets a new identifier too";
    EXPECT_EQ(IdOf("a"), Guid{}) << "the chain's end leaves the result";
    EXPECT_EQ(groups.at(holdsId), (std::set<std::string>{"p", "q", "r"}));
    EXPECT_EQ(groups.at(pairId), (std::set<std::string>{"x", "y"}));
    EXPECT_EQ(groups.at(IdOf("k1")), (std::set<std::string>{"k1", "k2", "k3"}));
    EXPECT_EQ(groups.at(IdOf("m1")), (std::set<std::string>{"m1", "m2", "m3"}));

    // The expected total is one less than the size of each examined group, 4, 3 and 6. The pair
    // adds nothing.
    EXPECT_EQ(Total, 3 + 2 + 5);
    EXPECT_EQ(Steps.load(), Total);
    EXPECT_EQ(Stage, "validating duplicate groups");
    EXPECT_NE(LogText().find(
                  " => Daisy-chain validation: split 2 group(s), removed 1 singleton item(s)\n"),
              std::string::npos)
        << LogText();
}

TEST_F(DaisyChainValidationTest, OverBudgetGroupIsKeptAndReported) {
    AddGroup({"a", "b", "c", "d"});
    Match("a", "b"), Match("b", "c"), Match("c", "d");
    const Guid id = IdOf("a");

    // With a zero budget the chain keeps its original identifier and members, yet the stage still
    // advances 3 steps.
    const DaisyChainValidationSummary summary = Run(/*budget=*/0);

    EXPECT_EQ(summary.SkippedGroups, 1);
    EXPECT_EQ(Groups(), (std::map<Guid, std::set<std::string>>{{id, {"a", "b", "c", "d"}}}));
    EXPECT_EQ(Steps.load(), 3);
    const std::string log = LogText();
    // The match stops at "(96" and resumes at "5%)", so the decimal separator of 96.5, which the
    // number format can change, is never compared.
    EXPECT_NE(log.find("[WARNING] Daisy-chain validation: a group of 4 items was kept as found "
                       "because its pair matrix (0 MB) exceeds the 0 MB budget. A group this "
                       "large usually means the similarity threshold (96"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("5%) admits most of the library; raise it and compare again.\n"),
              std::string::npos);
    EXPECT_NE(log.find("split 0 group(s), removed 0 singleton item(s), skipped 1 oversized "
                       "group(s)\n"),
              std::string::npos);
}

// Neither group is examined: the first lacks snapshots and the second has an item whose catalogue
// entry was removed. Groups and log stay as they were.
TEST_F(DaisyChainValidationTest, GroupWithoutComparisonDataIsLeftAlone) {
    AddGroup({"a", "b", "c", "d"}, /*withFrames=*/false);
    Match("a", "b"), Match("b", "c"), Match("c", "d");
    AddGroup({"p", "q", "r"});
    MatchAll({"p", "q", "r"});
    Entries.Remove("/media/q");  // an item without a catalogue entry
    const auto before = Groups();

    const DaisyChainValidationSummary summary = Run();

    EXPECT_EQ(summary.SplitGroups, 0);
    EXPECT_EQ(Groups(), before);
    EXPECT_EQ(Steps.load(), Total) << "the stage still reaches its total";
    EXPECT_EQ(LogText(), "");
}

TEST_F(DaisyChainValidationTest, SamePartitionWhateverTheWorkerCount) {
    std::vector<std::string> names;
    for (int k = 0; k < 60; ++k)
        names.push_back("f" + std::to_string(k));
    AddGroup(names);
    // Overlapping windows: a long chain of small cliques.
    for (int i = 0; i < 60; ++i)
        for (int j = i + 1; j < 60 && j <= i + 3; ++j)
            Match(names[static_cast<std::size_t>(i)], names[static_cast<std::size_t>(j)]);
    const DuplicateItemList original = Duplicates;
    const auto partition = [this] {
        std::set<std::set<std::string>> parts;
        for (const auto& [id, members] : Groups())
            parts.insert(members);
        return parts;
    };

    // The one-worker run sets the reference partition, and it must split the group.
    Run(std::int64_t{1} << 30, 1);
    const auto sequential = partition();
    EXPECT_GT(sequential.size(), 1U);
    for (int run = 0; run < 3; ++run) {
        // The first run rewrote GroupId on the items that original shares. Every copy is given one
        // common identifier, so the 60 items form a single group again before each eight-worker
        // run.
        Duplicates.clear();
        for (const auto& item : original) {
            auto copy = std::make_shared<DuplicateItem>(*item);
            copy->GroupId = original.front()->GroupId;
            Duplicates.push_back(copy);
        }
        Run(std::int64_t{1} << 30, 8);
        // Partitions are compared as sets of names because each run gives the parts new Guids.
        EXPECT_EQ(partition(), sequential);
    }
}

TEST_F(DaisyChainValidationTest, CancellationLeavesAConsistentResult) {
    AddGroup({"a", "b", "c", "d"});
    Match("a", "b"), Match("b", "c"), Match("c", "d");
    // Stop is requested before Run. The throw must leave the chain as one group, not half split.
    Stop.request_stop();
    EXPECT_THROW(Run(), OperationCanceled);
    EXPECT_EQ(Groups().size(), 1U);
}

}  // namespace
}  // namespace qen

namespace qen {
namespace {

// Each round clears items, entries and the log, so the 999-item run cannot leak into the 1000-item
// check.
TEST_F(DaisyChainValidationTest, AnnouncesOnlyGroupsOfAThousandItems) {
    const auto format = NumberFormat::Current();
    for (const int n : {999, 1000}) {
        SCOPED_TRACE(n);
        Duplicates.clear();
        Entries.Clear();
        std::filesystem::remove(LogPath);
        std::vector<std::string> names;
        for (int k = 0; k < n; ++k)
            names.push_back("g" + std::to_string(k));
        AddGroup(names);
        // A zero budget skips every pair, but the announcement is still expected at 1000 items.
        Run(/*budget=*/0);  // no pair is tested
        // The pair count is n(n-1)/2: for 1000 items that is 499500. Both numbers are grouped by
        // the current NumberFormat.
        const std::string announced = "Daisy-chain validation: checking a group of " +
                                      format->FormatGrouped(std::int64_t{n}) + " items (" +
                                      format->FormatGrouped(std::int64_t{n} * (n - 1) / 2) +
                                      " pairs, 0 MB pair matrix)\n";
        EXPECT_EQ(LogText().find(announced) != std::string::npos, n >= 1000) << LogText();
    }
}

}  // namespace
}  // namespace qen
