// `mark` as a user runs it: hand-made results files in a sandbox, the files
// they name, and what stays on disk afterwards.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "e2e/CliSandbox.h"
#include "e2e/OwnTrashTest.h"

namespace qen::test {
namespace {

namespace fs = std::filesystem;

struct Item {
    Item(std::string path, std::int64_t size, std::string extra = {})
        : Path(std::move(path)), Size(size), Extra(std::move(extra)) {}
    std::string Path;
    std::int64_t Size = 0;
    std::string Extra;  // more members, e.g. ", \"Flags\": \"PartialClip\""
};

// A results document of the given groups; `withIds` false leaves GroupId out.
// Every file that exists is first given the size its item says, as the
// results of a scan would describe it (victims of another size are refused).
std::string Document(const std::vector<std::vector<Item>>& groups, bool withIds = true) {
    for (const auto& group : groups) {
        for (const Item& item : group) {
            std::error_code ec;
            if (item.Size > 0 && fs::path(item.Path).is_absolute() &&
                fs::is_regular_file(item.Path, ec))
                fs::resize_file(item.Path, static_cast<std::uintmax_t>(item.Size), ec);
        }
    }
    std::string json = "[";
    int g = 0;
    for (const auto& group : groups) {
        json += g ? "," : "";
        json += "{";
        if (withIds)
            json += "\"GroupId\": \"00000000-0000-0000-0000-00000000000" + std::to_string(g + 1) +
                    "\", ";
        json += "\"Items\": [";
        for (std::size_t i = 0; i < group.size(); ++i) {
            json += i ? "," : "";
            json += "{\"Path\": \"" + group[i].Path +
                    "\", \"SizeLong\": " + std::to_string(group[i].Size) + ", \"Similarity\": 100" +
                    group[i].Extra + "}";
        }
        json += "]}";
        ++g;
    }
    return json + "]";
}

class MarkCommandTest : public OwnTrashTest {
protected:
    void SetUp() override {
        OwnTrashTest::SetUp();
        Media = Sandbox.Folder() / "media";
        fs::create_directories(Media);
    }

    std::string File(const std::string& name, const std::string& content = "x") {
        const fs::path path = Media / name;
        std::ofstream(path) << content;
        return path.string();
    }
    std::string Results(const std::string& json) {
        const fs::path path = Sandbox.Folder() / "results.json";
        std::ofstream(path) << json;
        return path.string();
    }
    CliResult Mark(const std::string& json, const std::vector<std::string>& more) {
        std::vector<std::string> args{"mark", "-i", Results(json), "--strategy", "smallest-file"};
        args.insert(args.end(), more.begin(), more.end());
        return Sandbox.Run(args);
    }

    fs::path Media;
};

TEST_F(MarkCommandTest, DryRunListsOnStandardOutputAndTouchesNothing) {
    const std::string keep = File("keep.mp4"), a = File("a.mp4"), b = File("b.jpg"),
                      c = File("c.mkv");
    const CliResult r = Mark(Document({{{a, 1}, {keep, 9}, {b, 2}, {c, 3}}}), {});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Out, "[dry-run] would delete: " + a + "\n[dry-run] would delete: " + b +
                         "\n[dry-run] would delete: " + c + "\n");
    EXPECT_NE(r.Err.find("[dry-run] 3 file(s) would be deleted. Use --delete or "
                         "--delete-permanent to proceed."),
              std::string::npos);
    for (const auto& p : {keep, a, b, c})
        EXPECT_TRUE(fs::exists(p));
}

// Two images of one resolution both carry the frame-size marker: the larger
// original is kept whichever comes first in the group.
TEST_F(MarkCommandTest, LowestQualityKeepsTheOriginalAmongEqualResolutions) {
    const std::string original = File("original.jpg"), recompressed = File("recompressed.jpg");
    const std::string marker = ", \"FrameSizeInt\": 1400, \"IsBestFrameSize\": true";
    const Item big{original, 71'000, marker}, small{recompressed, 16'000, marker};
    for (const auto& group : {std::vector<Item>{big, small}, std::vector<Item>{small, big}}) {
        const CliResult r =
            Sandbox.Run({"mark", "-i", Results(Document({group})), "--strategy", "lowest-quality"});
        EXPECT_EQ(r.ExitCode, 0) << r.Err;
        EXPECT_EQ(r.Out, "[dry-run] would delete: " + recompressed + "\n");
    }
}

TEST_F(MarkCommandTest, StrategyErrorsAndEmptyInput) {
    CliResult r = Sandbox.Run({"mark", "-i", Results("[]"), "--strategy", "worst"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.Err.find("Invalid strategy 'worst'. Valid values: lowest-quality, smallest-file, "
                         "shortest-duration, worst-resolution, 100-percent-only."),
              std::string::npos);
    r = Sandbox.Run({"mark", "-i", Results("[]"), "--strategy", "Lowest_Quality"});
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_NE(r.Err.find("No duplicates found in the results file."), std::string::npos);
    const std::string lone = File("lone.mp4");
    r = Mark(Document({{{lone, 1}}}), {});
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_NE(r.Err.find("No files selected for deletion by the chosen strategy."),
              std::string::npos);
}

TEST_F(MarkCommandTest, DeleteMovesToTheTrashWithItsInfo) {
    const std::string keep = File("keep.mp4", "kept"), gone = File("gone.mp4");
    const CliResult r = Mark(Document({{{keep, 9}, {gone, 1}}}), {"--delete"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_NE(r.Err.find("1 file(s) will be moved to trash."), std::string::npos);
    EXPECT_NE(r.Err.find("Deleted: " + gone), std::string::npos);
    EXPECT_NE(r.Err.find("Done. 1 deleted, 0 failed."), std::string::npos);
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_TRUE(fs::exists(keep));
    EXPECT_TRUE(fs::exists(DataHome / "Trash" / "files" / "gone.mp4"));
    std::ifstream info(DataHome / "Trash" / "info" / "gone.mp4.trashinfo");
    std::string text((std::istreambuf_iterator<char>(info)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("[Trash Info]"), std::string::npos);
    EXPECT_NE(text.find("Path=" + gone), std::string::npos);
}

TEST_F(MarkCommandTest, TrashOfAMissingFileFails) {
    const std::string keep = File("keep.mp4");
    const std::string missing = (Media / "missing.mp4").string();
    const CliResult r = Mark(Document({{{keep, 9}, {missing, 1}}}), {"--delete"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_NE(r.Err.find("Failed to delete '" + missing + "': "), std::string::npos);
    EXPECT_NE(r.Err.find("Done. 0 deleted, 1 failed."), std::string::npos);
}

// A file that is not there is never "Deleted": gone before the run, or
// moved away during the pause, it fails in every mode, and a dry run says so
// instead of listing it.
TEST_F(MarkCommandTest, MissingFileFailsInEveryMode) {
    const struct {
        const char* Mode;
        bool DuringThePause;  // else gone before the run
    } cases[] = {
        {"--dry-run", false}, {"--delete", false},          {"--delete-permanent", false},
        {"--delete", true},   {"--delete-permanent", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Mode) + (c.DuringThePause ? ", during the pause" : ""));
        const std::string keep = File("keep.mp4"), there = File("there.mp4");
        const std::string missing = File("missing.mp4");
        const std::string json = Document({{{keep, 9}, {missing, 1}, {there, 1}}});
        const fs::path away = Sandbox.Folder() / "away.mp4";
        const std::vector<std::string> args{"mark",          "-i",  Results(json), "--strategy",
                                            "smallest-file", c.Mode};
        CliResult r;
        if (c.DuringThePause) {
            r = Sandbox.RunAndActWhen(args, "Proceeding in 3 seconds",
                                      [&] { fs::rename(missing, away); });
        } else {
            fs::rename(missing, away);
            r = Sandbox.Run(args);
        }
        EXPECT_EQ(r.ExitCode, 1) << r.Err;
        EXPECT_NE(r.Err.find("Failed to delete '" + missing + "': No such file or directory"),
                  std::string::npos)
            << r.Err;
        EXPECT_EQ((r.Out + r.Err).find("Deleted: " + missing), std::string::npos) << r.Err;
        EXPECT_EQ(r.Out.find(missing), std::string::npos) << r.Out;
        if (std::string(c.Mode) == "--dry-run") {
            EXPECT_EQ(r.Out, "[dry-run] would delete: " + there + "\n");
            EXPECT_NE(r.Err.find("[dry-run] 1 file(s) would be deleted."), std::string::npos)
                << r.Err;
            EXPECT_TRUE(fs::exists(there));
        } else {
            EXPECT_NE(r.Err.find("Done. 1 deleted, 1 failed."), std::string::npos) << r.Err;
            EXPECT_FALSE(fs::exists(there));
        }
        EXPECT_TRUE(fs::exists(keep));
        fs::remove(away);
    }
}

TEST_F(MarkCommandTest, PermanentDeleteWaitsThenDeletesOnceAndOnlyTheLink) {
    const std::string keep = File("keep.mp4"), gone = File("gone.mp4"), target = File("t.mp4");
    const std::string link = (Media / "link.mp4").string();
    fs::create_symlink(target, link);
    // `gone` listed twice; `link` names another file that is no member.
    const CliResult r =
        Mark(Document({{{keep, 9}, {gone, 1}, {gone, 1}, {link, 2}}}), {"--delete-permanent"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_GE(r.Elapsed.count(), 3000);
    EXPECT_NE(r.Err.find("2 file(s) will be permanently deleted."), std::string::npos);
    EXPECT_NE(r.Err.find("Done. 2 deleted, 0 failed."), std::string::npos);
    EXPECT_FALSE(fs::exists(gone));
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_TRUE(fs::exists(target));
    EXPECT_TRUE(fs::exists(keep));
}

TEST_F(MarkCommandTest, CtrlCDuringThePauseDeletesNothing) {
    const std::string keep = File("keep.mp4"), gone = File("gone.mp4");
    const CliResult r =
        Sandbox.RunAndSignal({"mark", "-i", Results(Document({{{keep, 9}, {gone, 1}}})),
                              "--strategy", "smallest-file", "--delete-permanent"},
                             "Proceeding in 3 seconds", SIGINT);
    EXPECT_NE(r.ExitCode, 0);
    EXPECT_EQ(r.Err.find("Deleted:"), std::string::npos);
    EXPECT_TRUE(r.Err.ends_with("\nAborted: nothing was deleted.\n")) << r.Err;
    EXPECT_TRUE(fs::exists(gone));
}

TEST_F(MarkCommandTest, GroupObjectsWithoutIdsStayApart) {
    const std::string a1 = File("a1.mp4"), a2 = File("a2.mp4"), b1 = File("b1.mp4"),
                      b2 = File("b2.mp4");
    const CliResult r = Mark(Document({{{a1, 5}, {a2, 1}}, {{b1, 1}, {b2, 5}}}, false), {});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Out, "[dry-run] would delete: " + a2 + "\n[dry-run] would delete: " + b1 + "\n");
}

TEST_F(MarkCommandTest, PartialClipSourceIsNeverGivenUp) {
    const std::string source = File("source.mp4"), clip = File("clip.mp4"), other = File("o.mp4");
    const std::string clipFlag = ", \"Flags\": \"PartialClip\"";
    const CliResult r =
        Mark(Document({{{source, 1}, {clip, 9, clipFlag}, {other, 2, clipFlag}}}), {});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Out, "[dry-run] would delete: " + other + "\n");
}

// Each unsafe victim is refused with its line, counts as a failure (exit 1)
// and stays on disk, in a dry run and in a permanent delete alike.
TEST_F(MarkCommandTest, RefusedVictims) {
    struct Case {
        std::string Name;
        std::vector<Item> Group;  // the keeper is the largest
        std::string Victim;       // the path as written in the results file
        std::string Reason;
        std::string OnDisk;  // must still exist afterwards
    };
    const std::string keep = File("keep.mp4");
    const std::string hard = (Media / "hard.mp4").string();
    fs::create_hard_link(keep, hard);
    const std::string soft = (Media / "soft.mp4").string();
    fs::create_symlink(keep, soft);
    const std::string realFile = File("real.mp4");
    const std::string keepLink = (Media / "keeplink.mp4").string();
    fs::create_symlink(realFile, keepLink);
    const std::string folder = (Media / "folder.mp4").string();
    fs::create_directory(folder);
    const std::string text = File("notes.txt");
    const std::string orphan = File("orphan.mp4");
    const std::string crooked = Media.string() + "/../media/" + "keep2.mp4";
    File("keep2.mp4");
    const std::string relative = "media/keep.mp4";
    fs::create_directory(Media / "sub");
    std::ofstream(Media / "sub" / "inside.mp4") << "x";
    fs::create_directory_symlink(Media / "sub", Media / "sublink");
    const std::string viaLink = (Media / "sublink" / "inside.mp4").string();
    // The system calls stop at a NUL: this path would reach thesis.txt, of
    // the very size the results give, though its text ends in ".mp4".
    const std::string thesis = File("thesis.txt");
    const std::string withNul = thesis + "\\u0000.mp4";  // as the JSON text holds it

    const std::vector<Case> cases{
        {"relative", {{keep, 9}, {relative, 1}}, relative, "not an absolute, normal path", keep},
        {"not normal",
         {{keep, 9}, {crooked, 1}},
         crooked,
         "not an absolute, normal path",
         (Media / "keep2.mp4").string()},
        {"no media extension", {{keep, 9}, {text, 1}}, text, "no media file extension", text},
        {"directory", {{keep, 9}, {folder, 1}}, folder, "it is a directory", folder},
        {"repeated keeper path", {{keep, 9}, {keep, 1}}, keep, "same file as a kept copy", keep},
        {"hard link of keeper", {{keep, 9}, {hard, 1}}, hard, "same file as a kept copy", hard},
        {"symlink to keeper", {{keep, 9}, {soft, 1}}, soft, "same file as a kept copy", soft},
        {"target of kept link",
         {{keepLink, 9}, {realFile, 1}},
         realFile,
         "same file as a kept copy",
         realFile},
        {"folder on the path is a link",
         {{keep, 9}, {viaLink, 1}},
         viaLink,
         "a folder on its path is a symbolic link",
         (Media / "sub" / "inside.mp4").string()},
        {"NUL in the path",
         {{keep, 9}, {withNul, 1}},
         thesis + "\\x00.mp4",
         "not an absolute, normal path",
         thesis},
        {"keeper gone",
         {{(Media / "nothere.mp4").string(), 9}, {orphan, 1}},
         orphan,
         "the kept copy of its group no longer exists",
         orphan},
    };
    for (const Case& c : cases) {
        for (const std::vector<std::string>& mode :
             {std::vector<std::string>{}, std::vector<std::string>{"--delete-permanent"}}) {
            SCOPED_TRACE(c.Name + (mode.empty() ? " (dry run)" : " (permanent)"));
            const CliResult r = Mark(Document({c.Group}), mode);
            EXPECT_EQ(r.ExitCode, 1) << r.Err;
            EXPECT_NE(r.Err.find("Failed to delete '" + c.Victim + "': "), std::string::npos)
                << r.Err;
            EXPECT_NE(r.Err.find(c.Reason), std::string::npos) << r.Err;
            EXPECT_EQ(r.Out, "");
            EXPECT_TRUE(fs::exists(c.OnDisk));
            EXPECT_TRUE(fs::exists(keep));
            // Nothing accepted: no pause (told by its line, not by a clock
            // that a busy machine slows down).
            EXPECT_EQ(r.Err.find("Proceeding in 3 seconds"), std::string::npos) << r.Err;
        }
    }
}

// Another user who can write to the victim's folder swaps, during the
// 3-second pause, the folder for a link to the kept copy's folder (where the
// kept copy has the victim's name), or the victim's name for a second name
// of the kept copy. The test process does the swap while the program waits:
// the kept copy survives every time, and the victim is refused.
TEST_F(MarkCommandTest, SwapDuringThePauseNeverRemovesTheKeptCopy) {
    struct Case {
        std::string Name;
        bool SwapFolder;  // else the file's name
        std::string Mode;
        std::string Reason;
    };
    const std::vector<Case> cases{
        {"folder for a link, permanent", true, "--delete-permanent",
         "its folder was moved or replaced after it was checked"},
        {"folder for a link, trash", true, "--delete",
         "its folder was moved or replaced after it was checked"},
        {"name for the kept file, permanent", false, "--delete-permanent",
         "it was replaced after it was checked"},
        {"name for the kept file, trash", false, "--delete",
         "it was replaced after it was checked"},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const fs::path root = Sandbox.Folder() / ("race" + std::to_string(++round));
        const fs::path shared = root / "shared" / "incoming";
        const fs::path keepFolder = root / "keep";
        fs::create_directories(shared);
        fs::create_directories(keepFolder);
        const std::string victim = (shared / "clip.mp4").string();
        const std::string keep = (keepFolder / "clip.mp4").string();
        std::ofstream(victim) << "v";
        std::ofstream(keep) << "kept copy";
        const std::string results = Results(Document({{{keep, 9}, {victim, 1}}}));
        const fs::path moved = c.SwapFolder ? root / "shared" / "moved" : shared / "clip.old";
        const CliResult r =
            Sandbox.RunAndActWhen({"mark", "-i", results, "--strategy", "smallest-file", c.Mode},
                                  "Proceeding in 3 seconds", [&] {
                                      if (c.SwapFolder) {
                                          fs::rename(shared, moved);
                                          fs::create_directory_symlink(keepFolder, shared);
                                      } else {
                                          fs::rename(victim, moved);
                                          fs::create_hard_link(keep, victim);
                                      }
                                  });
        EXPECT_EQ(r.ExitCode, 1) << r.Err;
        EXPECT_NE(r.Err.find("Failed to delete '" + victim + "': " + c.Reason), std::string::npos)
            << r.Err;
        EXPECT_NE(r.Err.find("Done. 0 deleted, 1 failed."), std::string::npos) << r.Err;
        std::ifstream in(keep);
        std::string content;
        std::getline(in, content);
        EXPECT_EQ(content, "kept copy");
        EXPECT_TRUE(fs::exists(c.SwapFolder ? moved / "clip.mp4" : moved));
        EXPECT_FALSE(fs::exists(DataHome / "Trash" / "files" / "clip.mp4"));
    }
}

// A victim whose size on disk is not the size the results give has changed
// since the scan and is refused, in a dry run too; an item without a size
// is handled as before.
TEST_F(MarkCommandTest, FileChangedSinceTheResultsIsRefused) {
    const std::string keep = File("keep.mp4"), grown = File("grown.mp4"),
                      unsized = File("unsized.mp4");
    const std::string json = Document({{{keep, 9}, {grown, 4}, {unsized, 0}}});
    std::ofstream(grown, std::ios::app) << "appended";
    for (const std::string& mode : {std::string("--dry-run"), std::string("--delete-permanent")}) {
        SCOPED_TRACE(mode);
        File("unsized.mp4");
        const CliResult r = Mark(json, {mode});
        EXPECT_EQ(r.ExitCode, 1) << r.Err;
        EXPECT_NE(r.Err.find("Failed to delete '" + grown +
                             "': it has changed since the results were written (12 bytes on "
                             "disk, 4 in the results)"),
                  std::string::npos)
            << r.Err;
        EXPECT_TRUE(fs::exists(grown));
        EXPECT_TRUE(fs::exists(keep));
        if (mode == "--dry-run") {
            EXPECT_EQ(r.Out, "[dry-run] would delete: " + unsized + "\n");
        } else {
            EXPECT_NE(r.Err.find("Deleted: " + unsized), std::string::npos) << r.Err;
            EXPECT_FALSE(fs::exists(unsized));
        }
    }
}

// A victim rewritten in place during the 3-second pause (a download still
// being written) keeps its device and inode: the last check before the
// removal compares its size and time with the results too, and the file
// stays, in the trash mode and the permanent one.
TEST_F(MarkCommandTest, FileRewrittenInPlaceDuringThePauseIsKept) {
    constexpr std::time_t kScanned = 1714566600;  // 2024-05-01T12:30:00Z
    const std::string at = ", \"DateModified\": \"2024-05-01T12:30:00Z\"";
    const struct {
        const char* Mode;
        bool SameSize;  // else the file grows
        const char* Refusal;
    } cases[] = {
        {"--delete", false, "(3 bytes on disk, 2 in the results)"},
        {"--delete-permanent", false, "(3 bytes on disk, 2 in the results)"},
        {"--delete", true, "(modified "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Mode) + (c.SameSize ? ", same size" : ", grown"));
        const std::string keep = File("keep.mp4", "kept"), victim = File("victim.mp4", "v1");
        const std::string json = Document({{{keep, 4, at}, {victim, 2, at}}});
        for (const std::string& path : {keep, victim}) {
            const timespec times[2] = {{0, UTIME_OMIT}, {kScanned, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
        }
        bool rewritten = false;
        const CliResult r = Sandbox.RunAndActWhen(
            {"mark", "-i", Results(json), "--strategy", "smallest-file", c.Mode},
            "Proceeding in 3 seconds", [&] {
                // The same file, opened for writing, not replaced.
                const int fd = ::open(victim.c_str(), O_WRONLY | O_CLOEXEC);
                rewritten =
                    fd >= 0 && ::pwrite(fd, c.SameSize ? "v2" : "v22", c.SameSize ? 2 : 3, 0) > 0;
                if (fd >= 0)
                    ::close(fd);
            });
        ASSERT_TRUE(rewritten) << "the victim was gone before it was rewritten: " << r.Err;
        EXPECT_EQ(r.ExitCode, 1) << r.Err;
        EXPECT_NE(r.Err.find("Failed to delete '" + victim +
                             "': it has changed since the results were written " + c.Refusal),
                  std::string::npos)
            << r.Err;
        EXPECT_TRUE(fs::exists(victim));
        EXPECT_EQ(r.Err.find("Deleted: "), std::string::npos) << r.Err;
    }
}

// The modification time a results file gives must be the file's, to the
// precision the results carry: a file replaced by other bytes of the same
// size is refused, and so is every victim of a group whose kept copy has
// changed.
TEST_F(MarkCommandTest, ModificationTimeSinceTheResultsIsChecked) {
    // 2024-05-01T12:30:00Z
    constexpr std::time_t kScanned = 1714566600;
    const auto setModified = [](const std::string& path, long nanoseconds) {
        const timespec times[2] = {{0, UTIME_OMIT}, {kScanned, nanoseconds}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
    };
    const std::string at = ", \"DateModified\": \"2024-05-01T12:30:00.25Z\"";
    const std::string atSecond = ", \"DateModified\": \"2024-05-01T12:30:00Z\"";
    const struct {
        const char* Name;
        long KeptNanoseconds;    // the kept copy's time on disk past kScanned
        long VictimNanoseconds;  // -1: the victim is rewritten after the scan
        std::string VictimTime;  // as the results give it
        const char* Refusal;     // nothing: the victim is listed
    } cases[] = {
        {"unchanged", 250'000'000, 250'000'000, at, nullptr},
        {"results in whole seconds", 250'000'000, 999'999'900, atSecond, nullptr},
        {"no time in the results", 250'000'000, -1, "", nullptr},
        {"same size, new content", 250'000'000, -1, at,
         "it has changed since the results were written (modified "},
        {"a hundredth later", 250'000'000, 260'000'000, at,
         "it has changed since the results were written (modified 2024-05-01T12:30:00.26Z "
         "on disk, 2024-05-01T12:30:00.25Z in the results)"},
        {"a tick later, to the tick", 250'000'000, 250'000'200,
         ", \"DateModified\": \"2024-05-01T12:30:00.2500001Z\"",
         "it has changed since the results were written (modified 2024-05-01T12:30:00.2500002Z "
         "on disk, 2024-05-01T12:30:00.2500001Z in the results)"},
        {"kept copy changed", 0, 250'000'000, at,
         "the kept copy of its group has changed since the results were written"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string keep = File("keep.mp4", "kept"), victim = File("victim.mp4", "v1");
        const std::string json = Document({{{keep, 4, at}, {victim, 2, c.VictimTime}}});
        setModified(keep, c.KeptNanoseconds);
        if (c.VictimNanoseconds >= 0)
            setModified(victim, c.VictimNanoseconds);
        else
            File("victim.mp4", "v2");  // rewritten now, after the scan
        const CliResult r = Mark(json, {});
        if (c.Refusal == nullptr) {
            EXPECT_EQ(r.ExitCode, 0) << r.Err;
            EXPECT_EQ(r.Out, "[dry-run] would delete: " + victim + "\n") << r.Err;
            continue;
        }
        EXPECT_EQ(r.ExitCode, 1) << r.Err;
        EXPECT_EQ(r.Out, "");
        EXPECT_NE(r.Err.find("Failed to delete '" + victim + "': " + c.Refusal), std::string::npos)
            << r.Err;
        const CliResult permanent = Mark(json, {"--delete-permanent"});
        EXPECT_EQ(permanent.ExitCode, 1) << permanent.Err;
        EXPECT_TRUE(fs::exists(victim));
        EXPECT_TRUE(fs::exists(keep));
    }
}

// --delete and --delete-permanent contradict each other: the command line is
// refused before anything is read or deleted.
TEST_F(MarkCommandTest, DeleteAndDeletePermanentTogetherIsAParseError) {
    const std::string keep = File("keep.mp4"), gone = File("gone.mp4");
    const std::string results = Results(Document({{{keep, 9}, {gone, 1}}}));
    const std::vector<std::vector<std::string>> commands{
        {"mark", "-i", results, "--strategy", "smallest-file", "--delete", "--delete-permanent"},
        {"mark", "-i", results, "--strategy", "smallest-file", "--delete-permanent", "--delete",
         "--dry-run"},
        {"scan-and-compare", "-i", Media.string(), "--action", "smallest-file", "--delete",
         "--delete-permanent"},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0]);
        const CliResult r = Sandbox.Run(args);
        EXPECT_EQ(r.ExitCode, 1) << r.Err;
        EXPECT_EQ(
            r.Err.rfind("Error: --delete and --delete-permanent cannot be used together.\n", 0), 0u)
            << r.Err;
        EXPECT_EQ(r.Err.find("Proceeding"), std::string::npos) << r.Err;
        EXPECT_TRUE(fs::exists(gone));
    }
    // Either flag alone, or one set to false, is accepted.
    const CliResult r = Sandbox.Run({"mark", "-i", results, "--strategy", "smallest-file",
                                     "--delete", "false", "--delete-permanent", "false"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
}

// A results file that another user can write (its mode, its owner, or a
// folder where he can put another file under its name) gets a warning line
// ahead of the deletion; one of the user's own does not.
TEST_F(MarkCommandTest, ResultsFileOthersCanWriteIsWarnedAbout) {
    const std::string keep = File("keep.mp4"), gone = File("gone.mp4");
    const std::string json = Document({{{keep, 9}, {gone, 1}}});
    const struct {
        const char* Name;
        fs::perms Mode;
        bool OtherOwner;
        int FolderMode;  // of a folder of its own; 0: where Results puts it
        bool Warned;
        std::optional<gid_t> Group = std::nullopt;  // given to the file, as root
    } cases[] = {
        {"own, 0644", fs::perms(0644), false, 0, false},
        {"group-writable, a group others are in", fs::perms(0664), false, 0, true, 65534},
        // Root's group holds root alone: the bit lets nobody else write.
        {"group-writable, a group of the user alone", fs::perms(0664), false, 0, false, 0},
        {"world-writable", fs::perms(0646), false, 0, true},
        {"another user's", fs::perms(0644), true, 0, true},
        {"own, in a team folder", fs::perms(0600), false, 0777, true},
        {"own, in a sticky team folder", fs::perms(0600), false, 01777, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string results = Results(json);
        if (c.FolderMode != 0) {
            const fs::path team = fs::path(results).parent_path() / "team";
            fs::create_directory(team);
            ASSERT_EQ(::chmod(team.c_str(), static_cast<mode_t>(c.FolderMode)), 0);
            const std::string moved = (team / fs::path(results).filename()).string();
            fs::rename(results, moved);
            results = moved;
        }
        fs::permissions(results, c.Mode);
        if (c.OtherOwner && (::geteuid() != 0 || ::chown(results.c_str(), 65534, 65534) != 0)) {
            std::printf("skipped \"%s\": files can be given to another user only as root\n",
                        c.Name);
            continue;
        }
        const group* rootGroup = ::getgrgid(0);
        if (c.Group && (::geteuid() != 0 || rootGroup == nullptr || rootGroup->gr_mem[0] ||
                        ::chown(results.c_str(), 0, *c.Group) != 0)) {
            std::printf("skipped \"%s\": needs root and a root group of root alone\n", c.Name);
            continue;
        }
        const CliResult r = Sandbox.Run({"mark", "-i", results, "--strategy", "smallest-file"});
        EXPECT_EQ(r.ExitCode, 0) << r.Err;
        const std::size_t warning =
            r.Err.find("Warning: the results file " + results + " can be written by other users");
        EXPECT_EQ(warning != std::string::npos, c.Warned) << r.Err;
        if (c.Warned) {
            EXPECT_LT(warning, r.Err.find("[dry-run] 1 file(s) would be deleted"));
        }
        fs::remove(results);
        if (c.FolderMode != 0)
            fs::remove(fs::path(results).parent_path());
    }
}

}  // namespace
}  // namespace qen::test
