// The exclusion rules of the file list: which entry takes part in a run,
// the reason given when it does not, whether it still counts toward
// progress, the capped excluded-file lines and their summary.

#include "core/engine/filelist/ExclusionRules.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/catalogue/FileEntry.h"
#include "core/catalogue/Settings.h"
#include "core/engine/filelist/ScanEngineFileListDetail.h"
#include "core/runtime/Logger.h"
#include "support/ScratchFolder.h"

namespace qen {
namespace {

namespace fs = std::filesystem;

// Each reason must equal, character for character, the text ExclusionRules reports, because the
// cases compare strings.
constexpr const char* kImages = "image files are disabled";
constexpr const char* kBlackListed = "path is in the excluded directories list";
constexpr const char* kNotIncluded = "path is not in the included directories list";
constexpr const char* kManual = "file has been manually excluded";
constexpr const char* kDark = "file is marked as too dark";
constexpr const char* kMissing = "file does not exist";
constexpr const char* kNotUtf8 =
    "path contains characters not encodable to UTF-8 (e.g. lone surrogate from a mangled emoji) "
    "\xE2\x80\x94 FFmpeg cannot open it";
constexpr const char* kSizeReason = "file size is outside the configured range";
constexpr const char* kNoRequired = "file path does not match the required patterns";
constexpr const char* kReparse = "file is a reparse point";
constexpr const char* kExcludedPattern = "file path matches an excluded pattern";

class ExclusionRulesTest : public ::testing::Test {
protected:
    // Every test includes the media folder and its subfolders unless it changes Config before
    // calling Rules.
    void SetUp() override {
        Config.IncludeList().Add(Media);
        Config.IncludeSubDirectories = true;
    }

    // The rules as a run makes them of the settings as they are now.
    detail::ExclusionRules Rules() { return detail::ExclusionRules(Config, Log); }

    // Creates a file under the media folder, filled with size bytes, and returns its full path.
    // The size matters only to the file-size rule.
    std::string Write(const std::string& relative, std::size_t size = 10) {
        return Scratch.Write("media/" + relative, std::string(size, 'x'));
    }

    // Reads the log back and keeps only the text after " => " on each line, which starts at the
    // level tag. A log file that is absent yields no lines.
    std::vector<std::string> Lines() const {
        std::ifstream file(LogPath);
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);)
            if (const auto at = line.find(" => "); at != std::string::npos)
                lines.push_back(line.substr(at + 4));
        return lines;
    }

    test::ScratchFolder Scratch;
    std::string Media = Scratch / "media";
    std::string LogPath = Scratch / "log.txt";
    // The log goes to LogPath inside the scratch folder, which Lines reads back.
    Logger Log{[this] { return LogPath; }};
    qen::Settings Config;
};

// Each case names a file, the settings it needs, the expected reason and whether the entry still
// counts toward progress. The cases follow the order in which the rules are tried, and some
// combine two rules to show that the earlier one wins.
TEST_F(ExclusionRulesTest, RulesInTheirOrder) {
    struct Case {
        const char* Name;
        std::function<FileEntry()> Entry;
        std::function<void(qen::Settings&)> Configure;
        const char* Reason;  // null: the entry takes part
        // Only entries outside the include scope stop counting toward progress. Every other
        // exclusion here still counts.
        bool Counted = true;
    };
    // Returns a factory rather than an entry, so the file is written only after the loop has
    // recreated the case's folders.
    const auto file = [this](const std::string& relative, std::size_t size = 10) {
        return [this, relative, size] { return FileEntry(Write(relative, size)); };
    };
    const auto none = [](qen::Settings&) {};
    const Case cases[] = {
        {"plain video", file("a.mp4"), none, nullptr},
        {"image with images off", file("a.jpg"), [](auto& s) { s.IncludeImages = false; }, kImages},
        // The first rule that applies decides.
        {"image, images off, black-listed", file("trash/a.jpg"),
         [this](auto& s) {
             s.IncludeImages = false;
             // Black-list folders are compared ignoring letter case, so TRASH in the next case
             // also excludes trash. A sibling such as trash2 is a different folder even though it
             // shares the prefix.
             s.BlackList().Add(Media + "/trash");
         },
         kImages},
        {"black-listed folder", file("trash/a.mp4"),
         [this](auto& s) { s.BlackList().Add(Media + "/TRASH"); }, kBlackListed},
        {"below a black-listed folder", file("trash/old/a.mp4"),
         [this](auto& s) { s.BlackList().Add(Media + "/trash"); }, kBlackListed},
        {"sibling sharing the prefix", file("trash2/a.mp4"),
         [this](auto& s) { s.BlackList().Add(Media + "/trash"); }, nullptr},
        {"wildcard component", file("My Trash Can/a.mp4"),
         [](auto& s) { s.BlackList().Add("*trash*"); }, kBlackListed},
        {"outside the include list", [this] { return FileEntry(Scratch.Write("elsewhere/a.mp4")); },
         none, kNotIncluded, false},
        {"outside, whole catalogue scanned",
         [this] { return FileEntry(Scratch.Write("elsewhere/a.mp4")); },
         [](auto& s) { s.ScanAgainstEntireDatabase = true; }, nullptr},
        {"subfolder without subfolders", file("sub/a.mp4"),
         [](auto& s) { s.IncludeSubDirectories = false; }, kNotIncluded, false},
        {"manually excluded",
         [&] {
             FileEntry e = file("a.mp4")();
             // Both flags are set, and the manual-exclusion reason is reported because that rule
             // comes before the darkness rule.
             e.Flags |= EntryFlags::ManuallyExcluded | EntryFlags::TooDark;
             return e;
         },
         none, kManual},
        {"too dark",
         [&] {
             FileEntry e = file("a.mp4")();
             e.Flags |= EntryFlags::TooDark;
             return e;
         },
         none, kDark},
        {"missing",
         [&] {
             FileEntry e = file("gone.mp4")();
             // Deleting the file after creating the entry leaves an entry whose path no longer
             // exists.
             fs::remove(e.Path());
             return e;
         },
         none, kMissing},
        {"missing, deleted content remembered",
         [&] {
             FileEntry e = file("gone.mp4")();
             // This file is gone too, but RememberDeletedContent in this case's settings keeps it
             // in the run.
             fs::remove(e.Path());
             return e;
         },
         [](auto& s) { s.RememberDeletedContent = true; }, nullptr},
        {"not UTF-8", file("bad\xFFname.mp4"), none, kNotUtf8},
        // 1,572,864 bytes are 1.5 MiB, truncated to 1.
        {"1.5 MiB below a minimum of 2", file("a.mp4", 1'572'864),
         [](auto& s) {
             s.FilterByFileSize = true;
             // Truncation rather than rounding decides both size cases. Rounded up to 2, the size
             // would pass this range and fail the 1..1 range below.
             s.MinimumFileSize = 2;
             s.MaximumFileSize = 100;
         },
         kSizeReason},
        {"1.5 MiB within 1..1", file("a.mp4", 1'572'864),
         [](auto& s) {
             s.FilterByFileSize = true;
             s.MinimumFileSize = 1;
             s.MaximumFileSize = 1;
         },
         nullptr},
        {"required pattern matches", file("Holiday.mp4"),
         [](auto& s) {
             s.FilterByFilePathContains = true;
             // Patterns ignore letter case and ? stands for one character, so this pattern matches
             // Holiday.
             s.FilePathContainsTexts = {"*holi?ay*"};
         },
         nullptr},
        {"required pattern misses", file("Holiday.mp4"),
         [](auto& s) {
             s.FilterByFilePathContains = true;
             // With the filter on, a path that matches none of the required patterns is excluded.
             // The next case shows that an empty list excludes everything.
             s.FilePathContainsTexts = {"*work*"};
         },
         kNoRequired},
        {"empty required list", file("a.mp4"), [](auto& s) { s.FilterByFilePathContains = true; },
         kNoRequired},
        {"escaped wildcard is literal", file("a.mp4"),
         [](auto& s) {
             s.FilterByFilePathContains = true;
             // The pattern reads *\*.mp4. The backslash makes the second star a literal character,
             // which a.mp4 lacks, so the required pattern misses.
             s.FilePathContainsTexts = {"*\\*.mp4"};
         },
         kNoRequired},
        {"symbolic link",
         [&] {
             const std::string target = Write("target.mp4");
             // A symbolic link to a real file is reported as a reparse point when those are
             // ignored.
             fs::create_symlink(target, Media + "/link.mp4");
             return FileEntry(Media + "/link.mp4");
         },
         [](auto& s) { s.IgnoreReparsePoints = true; }, kReparse},
        {"excluded pattern", file("a.sample.mp4"),
         [](auto& s) {
             s.FilterByFilePathNotContains = true;
             // The excluded pattern matches a.sample.mp4 despite the difference in letter case.
             s.FilePathNotContainsTexts = {"*.SAMPLE.*"};
         },
         kExcludedPattern},
    };
    // Each case rebuilds the folders and settings from nothing, so no file or setting carries over
    // from the previous case. The entry is created only after Configure runs.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        fs::remove_all(Media);
        fs::remove_all(Scratch / "elsewhere");
        fs::create_directories(Media);
        Config = qen::Settings();
        Config.IncludeList().Add(Media);
        Config.IncludeSubDirectories = true;
        c.Configure(Config);
        FileEntry entry = c.Entry();
        bool counted = false;
        std::optional<std::string> reason;
        // IsExcluded returns whether the entry is left out. It also sets the progress flag and,
        // when the entry is excluded, the reason.
        const bool invalid = Rules().IsExcluded(entry, counted, reason);
        EXPECT_EQ(invalid, c.Reason != nullptr);
        EXPECT_EQ(reason.value_or("<none>"), c.Reason ? c.Reason : "<none>");
        EXPECT_EQ(counted, c.Counted);
        // Comparing pointers is enough here, since each case refers to the same constant.
        if (c.Reason == kNotUtf8) {
            // Flagged, so later runs and the clean-up treat it as an error entry.
            EXPECT_TRUE(HasFlag(entry.Flags, EntryFlags::MetadataError));
        }
        // The reparse check leaves a flag on the entry, and the test reads it back.
        if (c.Reason == kReparse) {
            EXPECT_TRUE(HasFlag(entry.Flags, EntryFlags::ReparsePointChecked));
        }
    }
}

// IsBlackListed takes an entry's folder and one black-list entry. A plain entry matches that
// folder or any folder below it, ignoring letter case and a trailing slash, but not a sibling that
// merely shares its prefix and not a dot folder below it. An entry with wildcards must match the
// whole folder, and an empty entry matches nothing.
TEST_F(ExclusionRulesTest, BlackListEntries) {
    const struct {
        const char* Folder;
        const char* Entry;
        bool Expected;
    } cases[] = {
        {"/media/Trash", "/media/trash", true},
        {"/media/Trash/Old", "/media/Trash", true},
        {"/media/Trash/", "/media/Trash", true},
        {"/media/Trash2", "/media/Trash", false},
        {"/media/Trash/.hidden", "/media/Trash", false},
        {"/media/Trash/.hidden/deeper", "/media/Trash", false},
        {"/media/Tra", "/media/Trash", false},
        {"/media/Old TRASH bin/x", "*trash*", true},
        {"/media/rubbish", "*trash*", false},
        {"/media/a/trash", "/media/*/trash", true},
        {"/media/a/trash/b", "/media/*/trash", false},  // matched against the whole folder
        {"/media/a", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::IsBlackListed(c.Folder, c.Entry), c.Expected)
            << c.Folder << " / " << c.Entry;
}

// IsInTrashBelow(folder, included, home) detects a trash folder below an included folder: a
// .Trash-<digits> folder or a folder inside .Trash at any depth, or the given home trash. It does
// not apply when the included folder is that trash itself or lies inside it. Near names such as
// .Trash-, .Trash-1a, .Trashcan, .trash, Trash or Trash2 do not count.
TEST_F(ExclusionRulesTest, TrashFoldersBelowAnIncludedFolder) {
    const std::string home = "/home/u/.local/share/Trash";
    const struct {
        const char* Included;
        const char* Folder;
        bool InTrash;
    } cases[] = {
        {"/mnt", "/mnt/usb/.Trash-1000/files", true},
        {"/mnt", "/mnt/usb/.Trash-0", true},
        {"/mnt", "/mnt/usb/.Trash/1000/files/sub", true},
        {"/", "/usb/.Trash-0/files", true},
        {"/mnt/usb/.Trash-0", "/mnt/usb/.Trash-0/files", false},  // the user named it
        {"/mnt/usb/.Trash-0/files", "/mnt/usb/.Trash-0/files/a", false},
        {"/mnt", "/mnt/usb/.Trash-", false},  // other dot folders keep their rule
        {"/mnt", "/mnt/usb/.Trash-1a", false},
        {"/mnt", "/mnt/usb/.Trashcan", false},
        {"/mnt", "/mnt/usb/.trash", false},
        {"/mnt", "/mnt/usb/Trash", false},
        {"/home", "/home/u/.local/share/Trash/files", true},  // the home trash
        {"/home/u/.local/share", "/home/u/.local/share/Trash", true},
        {"/home/u/.local/share/Trash", "/home/u/.local/share/Trash/files", false},
        {"/home/u/.local/share/Trash/files", "/home/u/.local/share/Trash/files", false},
        {"/home", "/home/u/.local/share/Trash2", false},
        {"/home", "/home/u/.local/share/Trashed/files", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::IsInTrashBelow(c.Folder, c.Included, home), c.InTrash)
            << c.Included << " / " << c.Folder;
    // With an empty home path the home trash is not recognised, so only the .Trash forms remain.
    EXPECT_FALSE(detail::IsInTrashBelow("/home/u/.local/share/Trash/files", "/home", ""));
}

// IsInIncludeScope requires the included folder to be an exact, case-sensitive prefix of the
// entry's folder that ends at a component boundary, so /media2 and a path through .. are out.
// Without subfolders, only the folder itself qualifies.
TEST_F(ExclusionRulesTest, IncludeScopeOfSubfolders) {
    // As for the black list, a dot folder below an included folder is out of
    // scope (a home folder's trash must never hold the copy that is kept),
    // while an included folder whose own name begins with a dot is in.
    const struct {
        const char* Included;
        const char* Folder;
        bool Subfolders;
        bool Expected;
    } cases[] = {
        {"/media", "/media", true, true},
        {"/media", "/media/", true, true},
        {"/media", "/media/sub", true, true},
        {"/media", "/media/sub/.hidden", true, true},  // only the first component below
        {"/media", "/media/.hidden", true, false},
        {"/media", "/media/.hidden/deeper", true, false},
        {"/media", "/media/.local/share/Trash/files", true, false},
        {"/media", "/media/../elsewhere", true, false},
        {"/media", "/media2", true, false},
        {"/media", "/Media/sub", true, false},  // the prefix is compared exactly
        {"/media", "/other", true, false},
        {"/media", "/media/.hidden", false, false},
        {"/media", "/media", false, true},
        {"/home/u/.videos", "/home/u/.videos", true, true},
        {"/home/u/.videos", "/home/u/.videos/2024", true, true},
        {"/home/u/.videos", "/home/u/.videos", false, true},
        {"/home/u/.videos/.thumbs", "/home/u/.videos/.thumbs", true, true},
        {"/mnt", "/mnt/usb/.Trash-0/files", true, false},  // a trash at any depth
        {"/mnt", "/mnt/usb/.Trash/1000/files", true, false},
        {"/mnt/usb/.Trash-0", "/mnt/usb/.Trash-0/files", true, true},  // named by the user
    };
    // Only the entry's path is set, so the scope check needs no file on disk.
    for (const auto& c : cases) {
        Config = qen::Settings();
        Config.IncludeList().Add(c.Included);
        Config.IncludeSubDirectories = c.Subfolders;
        FileEntry entry;
        entry.SetPath(std::string(c.Folder) + "/clip.mp4");
        EXPECT_EQ(Rules().IsInIncludeScope(entry), c.Expected)
            << c.Included << " / " << c.Folder << " subfolders " << c.Subfolders;
    }
}

// Eight images and one dark file are excluded with logging on. Each reason logs its first five
// entries with a running count, and the rest are only counted. LogSummary then lists each reason's
// total and how many lines it held back.
TEST_F(ExclusionRulesTest, FiveLinesPerReasonThenTheSummary) {
    Config.LogExcludedFiles = true;
    Config.IncludeImages = false;
    std::vector<FileEntry> entries;
    for (int i = 0; i < 8; ++i)
        entries.emplace_back(Write("img" + std::to_string(i) + ".jpg"));
    entries.emplace_back(Write("dark.mp4"));
    // The dark file's line comes after the five image lines because it is the ninth entry, yet its
    // own count starts at one.
    entries.back().Flags |= EntryFlags::TooDark;
    detail::ExclusionRules rules = Rules();
    for (FileEntry& entry : entries) {
        bool counted = false;
        std::optional<std::string> reason;
        ASSERT_TRUE(rules.IsExcluded(entry, counted, reason));
        rules.LogExcluded(entry, *reason);
    }
    rules.LogSummary();

    std::vector<std::string> expected;
    for (int i = 0; i < 5; ++i)
        expected.push_back("[WARNING] Excluded '" + entries[i].Path() + "' because " + kImages +
                           " (" + std::to_string(i + 1) + " so far).");
    expected.push_back("[WARNING] Excluded '" + entries[8].Path() + "' because " + kDark +
                       " (1 so far).");
    // Reasons in the order of their texts, letter case ignored.
    expected.push_back("[WARNING] Excluded files summary (limited per reason):");
    expected.push_back(std::string("[WARNING] - ") + kDark + ": 1");
    expected.push_back(std::string("[WARNING] - ") + kImages + ": 8 (suppressed 3 log entries)");
    EXPECT_EQ(Lines(), expected);

    // Off: nothing is counted or logged.
    fs::remove(LogPath);
    Config.LogExcludedFiles = false;
    detail::ExclusionRules off = Rules();
    off.LogExcluded(entries[0], kImages);
    off.LogSummary();
    EXPECT_TRUE(Lines().empty());
}

// Four threads report the same reason 25 times each through one rules object, so the cap of five
// lines and the total of 100 are shared across all of them.
TEST_F(ExclusionRulesTest, WorkersShareTheCountsAndTheCapOfOneRun) {
    Config.LogExcludedFiles = true;
    detail::ExclusionRules rules = Rules();
    constexpr int kWorkers = 4;
    constexpr int kEach = 25;
    {
        // The jthreads join when this block ends, so every call has finished before LogSummary
        // runs.
        std::vector<std::jthread> workers;
        for (int worker = 0; worker < kWorkers; ++worker)
            workers.emplace_back([&rules, this, worker] {
                FileEntry entry;
                entry.SetPath(Media + "/w" + std::to_string(worker) + ".jpg");
                for (int i = 0; i < kEach; ++i)
                    rules.LogExcluded(entry, kImages);
            });
    }
    rules.LogSummary();
    const std::vector<std::string> lines = Lines();
    // Five capped lines, the summary heading and one reason line make seven.
    ASSERT_EQ(lines.size(), 7u);
    // Five lines in all, numbered 1 to 5 as they were counted, whichever
    // worker came first (a line is written outside the counters' lock, so
    // in any order).
    std::set<std::string> numbers;
    for (int i = 0; i < 5; ++i) {
        const auto open = lines[i].rfind(" (");
        ASSERT_NE(open, std::string::npos) << lines[i];
        numbers.insert(lines[i].substr(open));
    }
    EXPECT_EQ(numbers, (std::set<std::string>{" (1 so far).", " (2 so far).", " (3 so far).",
                                              " (4 so far).", " (5 so far)."}));
    // lines[5] is the heading, and the last line carries the shared total.
    EXPECT_EQ(lines[6],
              std::string("[WARNING] - ") + kImages + ": 100 (suppressed 95 log entries)");

    // The next run counts from nothing.
    fs::remove(LogPath);
    // The counts live in the rules object, so a fresh object reports a total of 1 rather than 101.
    detail::ExclusionRules next = Rules();
    FileEntry entry;
    entry.SetPath(Media + "/again.jpg");
    next.LogExcluded(entry, kImages);
    next.LogSummary();
    EXPECT_EQ(Lines().back(), std::string("[WARNING] - ") + kImages + ": 1");
}

}  // namespace
}  // namespace qen
