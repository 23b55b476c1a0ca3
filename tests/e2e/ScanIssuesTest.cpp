// What the terminal tells a user whose scan meets files, folders or options
// it cannot use: the files the analysis failed on and where the reasons
// are, paths that are not UTF-8, included folders that are missing, the
// reason of a run that aborted, and catalogue folders, report paths and
// settings files given by mistake. Files in a dot folder of an included
// folder are analysed like any other.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "cli/output/CliJsonContext.h"
#include "e2e/CliSandbox.h"
#include "e2e/GeneratedMedia.h"
#include "e2e/MediaSandboxTest.h"
#include "support/ChildRun.h"
#include "support/FileText.h"

namespace qen::test {
namespace {

namespace fs = std::filesystem;

bool Holds(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The whole line of the text that holds the part; empty when none does.
std::string LineWith(const std::string& text, const std::string& part) {
    const std::size_t at = text.find(part);
    if (at == std::string::npos)
        return {};
    const std::size_t start = text.rfind('\n', at);
    const std::size_t first = start == std::string::npos ? 0 : start + 1;
    return text.substr(first, text.find('\n', at) - first);
}

class ScanIssuesTest : public MediaSandboxTest {
protected:
    void SetUp() override {
        MediaSandboxTest::SetUp();
        if (IsSkipped())
            return;
        Log = (Sandbox.Folder() / "log.txt").string();
    }

    // Decoding through the FFmpeg libraries: the tools run at idle priority
    // and can time out on a machine busy with other work.
    static std::vector<std::string> Native(std::vector<std::string> args) {
        args.insert(args.begin() + 1, "--native-ffmpeg");
        return args;
    }

    std::string Log;
};

// A copy in a dot folder below the included folder (a trash, a cache)
// takes no part: it is not analysed, is no duplicate, and the scan still
// ends at 100 percent of what it analyses.
TEST_F(ScanIssuesTest, FilesInADotFolderTakeNoPart) {
    fs::create_directories(Media.Videos + "/.hidden");
    const std::string hiddenCopy = Media.Videos + "/.hidden/clip-640.mp4";
    fs::rename(Media.ClipCopy, hiddenCopy);

    CliResult r = Sandbox.Run(Native({"scan", "-i", Media.Videos}));
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_TRUE(Holds(r.Err, "[100%] 2/2")) << r.Err;

    r = Sandbox.Run(Native({"scan-and-compare", "-i", Media.Videos, "-f", "json"}));
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    const auto groups = CliJsonContext::ReadGroups(r.Out);
    ASSERT_TRUE(groups.has_value()) << r.Out;
    EXPECT_EQ(groups->size(), 0u) << r.Out;
}

// One line names the files that could not be analysed and the log that says
// why; paths that are not UTF-8 have a line of their own; an included folder
// that is not there is named before the walk's end. The scan itself goes on.
TEST_F(ScanIssuesTest, ScanNamesWhatItCouldNotAnalyse) {
    std::string bytes(50'000, '\0');
    std::uint32_t state = 7;
    for (char& c : bytes)
        c = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
    const std::string broken = Media.Videos + "/broken.mp4";
    std::ofstream(broken, std::ios::binary) << bytes;
    const std::string notUtf8 = Media.Videos + "/bad\xFFname.mp4";
    fs::copy_file(Media.OtherVideo, notUtf8);
    const std::string missing = (Sandbox.Folder() / "unplugged").string();

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        CliResult r = Sandbox.Run(Native({"scan", "-i", Media.Videos, "-i", missing}));
        ASSERT_EQ(r.ExitCode, 0) << r.Err;
        EXPECT_TRUE(Holds(r.Err, "[scan] Warning: the included folder '" + missing +
                                     "' does not exist or cannot be read; it was skipped.\n"
                                     "[scan] File enumeration complete.\n"))
            << r.Err;
        // The probe of a file without media information is tried at every
        // scan, so the second scan fails on it again. (A machine loaded far
        // beyond its cores may fail a healthy file too; the broken one sorts
        // first, so it is always among the examples.)
        const std::string failed = LineWith(r.Err, "could not be analysed: ");
        EXPECT_EQ(failed.rfind("[scan] ", 0), 0u) << r.Err;
        EXPECT_TRUE(Holds(failed, " file(s) could not be analysed: '" + broken + "'")) << r.Err;
        EXPECT_TRUE(failed.ends_with(". The reasons are in the log: " + Log)) << r.Err;
        EXPECT_TRUE(
            Holds(r.Err,
                  "\n[scan] 1 file(s) were left out because their paths are not valid UTF-8 (no "
                  "tool can open them and the catalogue cannot store them): '" +
                      Media.Videos + "/bad\xEF\xBF\xBDname.mp4'.\n"))
            << r.Err;
        EXPECT_TRUE(Holds(r.Err, "Scan complete. Run 'compare' to find duplicates.")) << r.Err;
    }
    const std::string log = test::ReadWholeFile(Log);
    EXPECT_TRUE(
        Holds(log, "Search directory not found or inaccessible, skipping: '" + missing + "'"))
        << log;
    EXPECT_TRUE(
        Holds(log,
              " => [WARNING] Database save left out 1 entries whose paths are not valid UTF-8; the "
              "catalogue cannot store such paths."))
        << log;
    EXPECT_FALSE(Holds(log, "still being hashed")) << log;

    // A clean scan says nothing of the kind.
    fs::remove(broken);
    fs::remove(notUtf8);
    CliResult r = Sandbox.Run(Native({"scan", "-i", Media.Videos}));
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_FALSE(Holds(r.Err, "could not be analysed")) << r.Err;
    EXPECT_FALSE(Holds(r.Err, "Warning")) << r.Err;
}

TEST_F(ScanIssuesTest, UnreadableIncludedFolderIsNamed) {
    if (::geteuid() == 0)
        GTEST_SKIP() << "a folder cannot be made unreadable for root";
    const fs::path locked = Sandbox.Folder() / "locked";
    fs::create_directories(locked);
    fs::permissions(locked, fs::perms::none);
    CliResult r = Sandbox.Run(Native({"scan", "-i", locked.string()}));
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_TRUE(Holds(r.Err, "[scan] Warning: the included folder '" + locked.string() +
                                 "' does not exist or cannot be read; it was skipped.\n"))
        << r.Err;
}

// A folder the user named is shown by its full path, escaped, in each
// warning: before the run when no included folder can be read, after the
// walk when another one could, and for an excluded folder.
TEST_F(ScanIssuesTest, NamedFoldersAreShownTheSameWayInEveryWarning) {
    const std::string root = Sandbox.Folder().string();
    const std::string gone = root + "/x/../gone\tname//";
    const std::string shown = root + "/gone\\tname";
    const std::string typo = root + "/./typo/";
    const std::string missingLine = "[scan] Warning: the included folder '" + shown +
                                    "' does not exist or cannot be read; it was skipped.\n";
    const std::string excludedLine = "Warning: the excluded folder '" + root +
                                     "/typo' does not exist, so it keeps nothing out of the run.\n";
    const fs::path empty = Sandbox.Folder() / "empty";
    fs::create_directories(empty);

    CliResult none = Sandbox.Run(Native({"scan", "-i", gone, "-e", typo}));
    EXPECT_EQ(none.ExitCode, 1) << none.Err;
    EXPECT_EQ(none.Err,
              excludedLine + missingLine + "Error: none of the included folders could be read.\n");
    CliResult some = Sandbox.Run(Native({"scan", "-i", empty.string(), "-i", gone, "-e", typo}));
    EXPECT_EQ(some.ExitCode, 0) << some.Err;
    EXPECT_TRUE(Holds(some.Err, excludedLine)) << some.Err;
    EXPECT_TRUE(Holds(some.Err, missingLine + "[scan] File enumeration complete.\n")) << some.Err;
}

// What the user named and the scan cannot use is said on the terminal, and
// the scan goes on: an excluded folder that is not there (a typing error
// would let the folder meant to be kept out into a deletion run), folders
// below an included one that cannot be read, a catalogue file of 0 bytes.
TEST_F(ScanIssuesTest, NothingTheUserNamedIsSkippedInSilence) {
    const bool asRoot = ::geteuid() == 0;
    const std::string typo = (Sandbox.Folder() / "Vidoes").string();
    const fs::path locked = fs::path(Media.Videos) / "locked";
    fs::create_directories(locked);
    fs::permissions(locked, fs::perms::none);
    const std::string catalogue = (Sandbox.Folder() / "ScannedFiles.db").string();
    std::ofstream(catalogue).close();

    CliResult r = Sandbox.Run(
        Native({"scan", "-i", Media.Videos, "-e", typo, "-e", Media.Photo, "-e", "*trash*"}));
    fs::permissions(locked, fs::perms::owner_all);
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_TRUE(Holds(r.Err, "Warning: the excluded folder '" + typo +
                                 "' does not exist, so it keeps nothing out of the run.\n"))
        << r.Err;
    EXPECT_TRUE(Holds(r.Err, "Warning: the excluded folder '" + Media.Photo +
                                 "' is not a folder, so it keeps nothing out of the run.\n"))
        << r.Err;
    EXPECT_FALSE(Holds(r.Err, "*trash*")) << r.Err;
    EXPECT_TRUE(Holds(r.Err, "Warning: the catalogue file '" + catalogue +
                                 "' is empty (0 bytes); it is removed and the catalogue starts "
                                 "empty.\n"))
        << r.Err;
    if (!asRoot) {
        EXPECT_TRUE(Holds(r.Err,
                          "[scan] Warning: 1 folder(s) could not be read, so the files in "
                          "them were not scanned: '" +
                              locked.string() + "'. The reasons are in the log.\n"))
            << r.Err;
    }

    // Nothing of the kind once all is well.
    r = Sandbox.Run(Native({"scan", "-i", Media.Videos, "-e", Media.Images}));
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_FALSE(Holds(r.Err, "Warning")) << r.Err;
}

// A similarity threshold out of range in the settings file is refused
// before the run, not by an aborted run after the whole scan.
TEST_F(ScanIssuesTest, SettingOutOfRangeIsRefusedBeforeTheRun) {
    const fs::path settings = Sandbox.Folder() / "settings.json";
    std::ofstream(settings) << "{\"Percent\": 150}";
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"compare", "-s", settings.string()},
             {"scan-and-compare", "-s", settings.string(), "-i", Media.Videos}}) {
        CliResult r = Sandbox.Run(args);
        EXPECT_EQ(r.ExitCode, 1) << r.Err;
        EXPECT_EQ(r.Err, "Error: the settings file '" + settings.string() +
                             "' sets Percent to 150, which is not a valid percentage (use a "
                             "number from 0 to 100, e.g. 96).\n");
        EXPECT_EQ(r.Out, "");
    }
}

// A catalogue on read-only media can be compared (nothing is saved, and
// the user is told once), read and exported; the commands that must save
// there say so in one line before any work.
TEST_F(ScanIssuesTest, ReadOnlyCatalogueFolder) {
    const fs::path db = Sandbox.Folder() / "ro-db";
    fs::create_directories(db);
    const std::string folder = db.string();
    const auto readOnly = [&]() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("qen-ro", folder.c_str(), "tmpfs", 0, "size=16m") != 0)
            return "skip";
        CliResult r = Sandbox.Run(Native({"scan", "-i", Media.Videos, "--db", folder}));
        if (r.ExitCode != 0)
            return "the first scan failed: " + r.Err;
        if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0)
            return "skip";
        std::string found;
        const auto expect = [&](bool ok, const std::string& what, const CliResult& run) {
            if (!ok)
                found += what + ":\n" + run.Err + "\n";
        };
        const std::string warning = "Warning: the catalogue folder '" + folder +
                                    "' cannot be written (Read-only file system); comparing "
                                    "without saving anything.\n";
        r = Sandbox.Run({"compare", "--db", folder});
        expect(r.ExitCode == 0, "compare exit code", r);
        expect(r.Err.rfind(warning, 0) == 0 && r.Err.find(warning, 1) == std::string::npos,
               "compare warns once", r);
        expect(r.Out.rfind("Found 1 duplicate group(s), 2 total file(s).", 0) == 0,
               "compare finds the group", r);
        expect(!Holds(r.Err, "Aborted"), "compare aborts", r);

        const std::string error = "Error: the catalogue folder '" + folder +
                                  "' cannot be written (Read-only file system); this command "
                                  "must save the catalogue there.\n";
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"db", "clean", "--db", folder},
              std::vector<std::string>{"db", "clear", "--yes", "--db", folder},
              Native({"scan", "-i", Media.Videos, "--db", folder}),
              Native({"scan-and-compare", "-i", Media.Videos, "--db", folder})}) {
            r = Sandbox.Run(args);
            expect(r.ExitCode == 1 && r.Err == error, args[0] + " " + args[1], r);
        }
        const std::string exported = (Sandbox.Folder() / "export.json").string();
        r = Sandbox.Run({"db", "export", "-o", exported, "--db", folder});
        expect(r.ExitCode == 0, "export", r);
        return found;
    };
    // Seven runs of the program: a busy machine takes its time.
    const std::string failure = RunInChild(readOnly, std::nullopt, std::chrono::seconds(600));
    if (failure == "skip")
        GTEST_SKIP() << "cannot mount a private tmpfs here";
    EXPECT_EQ(failure, "");
}

// The AI model that cannot be downloaded (no digest is known to check it)
// is one error line that says what to do, before any download starts.
TEST_F(ScanIssuesTest, MissingAiModelSaysWhereToPutIt) {
    const CliResult r = Sandbox.Run({"scan", "-i", Media.Videos, "--ai-matching"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err,
              "Error: The AI model is not installed, and it cannot be downloaded: no "
              "SHA-256 digest is known to check a download. Place dinov2-small-int8.onnx "
              "into '" +
                  (Sandbox.Folder() / "ai").string() + "' and run again.\n");
    EXPECT_FALSE(fs::exists(Sandbox.Folder() / "ScannedFiles.db"));
}

TEST_F(ScanIssuesTest, MistakesInPathOptions) {
    const std::string nowhere = (Sandbox.Folder() / "no-such-folder").string();
    const struct {
        std::vector<std::string> Args;
        std::string Err;
    } refused[] = {
        {{"scan", "-i", Media.Videos, "--db", nowhere},
         "Error: The database folder '" + nowhere + "' does not exist or is not a folder.\n"},
        {{"scan-and-compare", "-i", Media.Videos, "--db", nowhere},
         "Error: The database folder '" + nowhere + "' does not exist or is not a folder.\n"},
        {{"compare", "--db", nowhere},
         "Error: The database folder '" + nowhere + "' does not exist or is not a folder.\n"},
        {{"compare", "-o", ""},
         "Error: the output path is empty: give the file to write the results to.\n"},
        {{"scan-and-compare", "-i", Media.Videos, "-o", ""},
         "Error: the output path is empty: give the file to write the results to.\n"},
        // Nothing that could be scanned: a scan of nothing would look like a
        // library without duplicates.
        {{"scan", "-i", nowhere},
         "[scan] Warning: the included folder '" + nowhere +
             "' does not exist or cannot be read; it was skipped.\nError: none of the included "
             "folders could be read.\n"},
        {{"scan", "-i", Media.Photo},
         "[scan] Warning: the included path '" + Media.Photo +
             "' is a file, not a folder; it was skipped.\nError: none of the included folders "
             "could be read.\n"},
        {{"scan-and-compare", "-i", nowhere, "-i", nowhere + "2"},
         "[scan] Warning: the included folder '" + nowhere +
             "' does not exist or cannot be read; it was skipped.\n[scan] Warning: the included "
             "folder '" +
             nowhere +
             "2' does not exist or cannot be read; it was skipped.\nError: none of the included "
             "folders could be read.\n"},
        // A mistyped format would give the text report without a word.
        {{"compare", "--format", "jsn"},
         "Error: 'jsn' is not a valid output format (use text, json or csv).\nRun with --help for "
         "more "
         "information.\n"},
        {{"scan-and-compare", "-i", Media.Videos, "-f", "xml"},
         "Error: 'xml' is not a valid output format (use text, json or csv).\nRun with --help for "
         "more "
         "information.\n"},
    };
    for (const auto& c : refused) {
        CliResult r = Sandbox.Run(c.Args);
        EXPECT_EQ(r.ExitCode, 1) << c.Args[0];
        EXPECT_EQ(r.Err, c.Err) << c.Args[0];
        EXPECT_EQ(r.Out, "");
    }
    // Refused before any work: no catalogue was written.
    EXPECT_FALSE(fs::exists(Sandbox.Folder() / "ScannedFiles.db"));

    // The settings file's folder that does not exist still falls back to
    // the default one.
    const fs::path settings = Sandbox.Folder() / "settings.json";
    std::ofstream(settings) << "{\"CustomDatabaseFolder\": \"" << nowhere << "\"}";
    CliResult r = Sandbox.Run({"compare", "-s", settings.string()});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Out.rfind("Found 0 duplicate group(s)", 0), 0u) << r.Out;

    // A settings file that does not exist is named; the run goes on with
    // the defaults, and the format is read without regard to case.
    const std::string missing = (Sandbox.Folder() / "setings.json").string();
    r = Sandbox.Run({"compare", "-s", missing, "-f", "JSON"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(
        r.Err.rfind("Warning: Settings file '" + missing + "' not found; using the defaults.\n", 0),
        0u)
        << r.Err;
    EXPECT_EQ(r.Out, "[]");

    // A settings path naming a folder is an error that says so.
    r = Sandbox.Run({"compare", "-s", Media.Videos});
    EXPECT_EQ(r.ExitCode, 1) << r.Err;
    EXPECT_EQ(r.Err, "Error: could not load settings file '" + Media.Videos +
                         "': it is a folder, not a settings file.\n");
}

}  // namespace
}  // namespace qen::test
