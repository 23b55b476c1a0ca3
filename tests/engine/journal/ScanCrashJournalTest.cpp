#include "core/engine/journal/ScanCrashJournal.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <thread>

#include "core/catalogue/CatalogueFolder.h"
#include "support/FileText.h"
#include "support/ScratchFolder.h"

namespace qen {
namespace {

namespace fs = std::filesystem;

// Marker file name -> content, for every marker in the folder.
std::map<std::string, std::string> Markers(const std::string& folder) {
    std::map<std::string, std::string> markers;
    for (const auto& item : fs::directory_iterator(folder)) {
        const std::string name = item.path().filename().string();
        if (name.starts_with("scan-inflight-") && name.ends_with(".txt"))
            markers[name] = test::ReadWholeFile(item.path().string());
    }
    return markers;
}

class ScanCrashJournalTest : public ::testing::Test {
protected:
    void TearDown() override { ScanCrashJournal::End(); }
    std::string Marker() const { return Folder / ScanCrashJournal::MarkerFileName(); }

    test::ScratchFolder Folder;
    ScanCrashJournal Journal{CatalogueFolder(Folder.Path())};
};

TEST_F(ScanCrashJournalTest, BeginWritesTheLineAndEndEmptiesIt) {
    Journal.Begin("sampling", "/media/long name with | bar.mp4");
    EXPECT_EQ(test::ReadWholeFile(Marker()), "sampling|/media/long name with | bar.mp4");
    // A shorter line replaces the longer one entirely.
    Journal.Begin("audio", "/a.mkv");
    EXPECT_EQ(test::ReadWholeFile(Marker()), "audio|/a.mkv");
    ScanCrashJournal::End();
    ASSERT_TRUE(fs::exists(Marker()));
    EXPECT_EQ(test::ReadWholeFile(Marker()), "");
    {
        ScanCrashJournal::Scope scope(Journal, "image", "/b.jpg");
        EXPECT_EQ(test::ReadWholeFile(Marker()), "image|/b.jpg");
    }
    EXPECT_EQ(test::ReadWholeFile(Marker()), "");
}

TEST_F(ScanCrashJournalTest, EachThreadWritesItsOwnMarker) {
    constexpr int kThreads = 4;
    std::barrier allWritten(kThreads + 1);
    std::barrier checked(kThreads + 1);
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            Journal.Begin("sampling", "/media/" + std::to_string(i) + ".mp4");
            allWritten.arrive_and_wait();
            checked.arrive_and_wait();
            ScanCrashJournal::End();
        });
    }
    allWritten.arrive_and_wait();
    const auto markers = Markers(Folder.Path());
    checked.arrive_and_wait();
    threads.clear();

    std::set<std::string> contents;
    for (const auto& [name, content] : markers)
        contents.insert(content);
    EXPECT_EQ(markers.size(), static_cast<std::size_t>(kThreads));
    EXPECT_EQ(contents, (std::set<std::string>{"sampling|/media/0.mp4", "sampling|/media/1.mp4",
                                               "sampling|/media/2.mp4", "sampling|/media/3.mp4"}));
    for (const auto& [name, content] : Markers(Folder.Path()))
        EXPECT_EQ(content, "") << name;
}

TEST_F(ScanCrashJournalTest, LiveMarkersAreNeverCollected) {
    // A marker whose thread lives (in this process or another one sharing
    // the folder) is locked: it is no leftover, full or not.
    Journal.Begin("sampling", "/a.mp4");
    std::string otherMarker;
    std::barrier written(2);
    std::barrier collected(2);
    std::jthread worker([&] {
        Journal.Begin("audio", "/b.mkv");
        otherMarker = Folder / ScanCrashJournal::MarkerFileName();
        written.arrive_and_wait();
        collected.arrive_and_wait();
        // Ends in the middle of its phase, like a thread of a crashed process.
    });
    written.arrive_and_wait();
    EXPECT_TRUE(Journal.CollectLeftovers().empty());
    EXPECT_EQ(test::ReadWholeFile(Marker()), "sampling|/a.mp4");
    EXPECT_EQ(test::ReadWholeFile(otherMarker), "audio|/b.mkv");
    collected.arrive_and_wait();
    worker.join();

    // Its thread gone, the full marker is a leftover; the live one stays.
    EXPECT_EQ(Journal.CollectLeftovers(),
              (std::vector<ScanCrashJournal::Suspect>{{"audio", "/b.mkv"}}));
    EXPECT_FALSE(fs::exists(otherMarker));
    EXPECT_EQ(test::ReadWholeFile(Marker()), "sampling|/a.mp4");
}

TEST_F(ScanCrashJournalTest, MarkerRemovedMeanwhileIsWrittenAgain) {
    Journal.Begin("sampling", "/a.mp4");
    ScanCrashJournal::End();
    fs::remove(Marker());
    // The thread's open marker was unlinked: a write to it would leave no
    // trace for the next run.
    Journal.Begin("audio", "/b.mkv");
    EXPECT_EQ(test::ReadWholeFile(Marker()), "audio|/b.mkv");
}

TEST_F(ScanCrashJournalTest, NewFolderTakesTheNextMarker) {
    test::ScratchFolder other;
    Journal.Begin("sampling", "/a.mp4");
    ScanCrashJournal::End();
    Journal = ScanCrashJournal(CatalogueFolder(other.Path()));
    Journal.Begin("image", "/b.png");
    EXPECT_EQ(test::ReadWholeFile(other / ScanCrashJournal::MarkerFileName()), "image|/b.png");
    EXPECT_EQ(test::ReadWholeFile(Marker()), "");
}

TEST_F(ScanCrashJournalTest, NoMarkersWithoutAFolderOrAfterShutdown) {
    Journal = ScanCrashJournal();
    Journal.Begin("sampling", "/a.mp4");
    EXPECT_FALSE(fs::exists(Marker()));

    Journal = ScanCrashJournal(CatalogueFolder(Folder.Path()));
    Journal.Begin("sampling", "/a.mp4");
    // Another process's marker: only this process's own are emptied.
    const std::string stranger = Folder.Write("scan-inflight-999999999.txt", "audio|/x.mkv");
    const std::string unrelated = Folder.Write("notes.txt", "keep");
    ScanCrashJournal::ClearOnCleanShutdown();
    EXPECT_EQ(test::ReadWholeFile(Marker()), "");
    EXPECT_EQ(test::ReadWholeFile(stranger), "audio|/x.mkv");
    EXPECT_EQ(test::ReadWholeFile(unrelated), "keep");
    Journal.Begin("audio", "/late.mkv");
    EXPECT_EQ(test::ReadWholeFile(Marker()), "");

    // The next preparation lets markers be written again.
    Journal = ScanCrashJournal(CatalogueFolder(Folder.Path()));
    Journal.Begin("audio", "/again.mkv");
    EXPECT_EQ(test::ReadWholeFile(Marker()), "audio|/again.mkv");
}

TEST_F(ScanCrashJournalTest, CollectionParsesAndDeletesEveryMarker) {
    const struct {
        const char* Content;
        std::optional<ScanCrashJournal::Suspect> Expected;
    } cases[] = {
        {"audio|/media/a.mkv", ScanCrashJournal::Suspect{"audio", "/media/a.mkv"}},
        {"sampling|/v/a|b.mp4", ScanCrashJournal::Suspect{"sampling", "/v/a|b.mp4"}},
        {"  image|/p/x.jpg\r\n", ScanCrashJournal::Suspect{"image", "/p/x.jpg"}},
        {"\xEF\xBB\xBFpartialverify|/c.mp4", ScanCrashJournal::Suspect{"partialverify", "/c.mp4"}},
        // A file name may end in a space; only line ends are dropped.
        {"sampling|/v/clip.mp4 ", ScanCrashJournal::Suspect{"sampling", "/v/clip.mp4 "}},
        {"", std::nullopt},
        {" \n", std::nullopt},
        {"no separator", std::nullopt},
        {"|/starts/with/bar", std::nullopt},
        {"ends with bar|", std::nullopt},
    };
    std::vector<ScanCrashJournal::Suspect> expected;
    int n = 0;
    for (const auto& c : cases) {
        Folder.Write("scan-inflight-" + std::to_string(++n) + ".txt", c.Content);
        if (c.Expected)
            expected.push_back(*c.Expected);
    }
    Folder.Write("scan-inflight-1.log", "audio|/not/a/marker.mkv");

    auto suspects = Journal.CollectLeftovers();
    auto byPath = [](const auto& a, const auto& b) { return a.Path < b.Path; };
    std::sort(suspects.begin(), suspects.end(), byPath);
    std::sort(expected.begin(), expected.end(), byPath);
    EXPECT_EQ(suspects, expected);
    EXPECT_TRUE(Markers(Folder.Path()).empty());
    EXPECT_TRUE(fs::exists(Folder / "scan-inflight-1.log"));
}

TEST_F(ScanCrashJournalTest, PlantedLinksAndPipesAreNeitherFollowedNorWaitedFor) {
    test::ScratchFolder outside;
    const std::string target = outside.Write("precious.txt", "audio|/x.mkv");
    const std::string linkName = Folder / "scan-inflight-1.txt";
    ASSERT_EQ(::symlink(target.c_str(), linkName.c_str()), 0);
    const std::string ownLink = Marker();
    ASSERT_EQ(::symlink(target.c_str(), ownLink.c_str()), 0);
    const std::string pipe = Folder / "scan-inflight-2.txt";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);

    // The link under the thread's own name is replaced by a file of its own.
    Journal.Begin("sampling", "/a.mp4");
    EXPECT_FALSE(fs::is_symlink(ownLink));
    EXPECT_EQ(test::ReadWholeFile(ownLink), "sampling|/a.mp4");
    ScanCrashJournal::ClearOnCleanShutdown();
    EXPECT_EQ(test::ReadWholeFile(target), "audio|/x.mkv");
    EXPECT_EQ(test::ReadWholeFile(ownLink), "");

    // The collection neither reads nor removes what is not a marker of ours.
    Journal = ScanCrashJournal(CatalogueFolder(Folder.Path()));
    EXPECT_TRUE(Journal.CollectLeftovers().empty());
    EXPECT_TRUE(fs::is_symlink(linkName));
    EXPECT_TRUE(fs::is_fifo(pipe));
    EXPECT_EQ(test::ReadWholeFile(target), "audio|/x.mkv");
}

TEST_F(ScanCrashJournalTest, FilesThatAreNotOursAreNeitherReadNorEmptied) {
    // A second name of another file (a hard link into someone's folder).
    test::ScratchFolder outside;
    const std::string victim = outside.Write("victim.txt", "sampling|/v.mp4");
    const std::string linked = Folder / "scan-inflight-7.txt";
    ASSERT_EQ(::link(victim.c_str(), linked.c_str()), 0);
    ASSERT_EQ(::link(victim.c_str(), Marker().c_str()), 0);
    // Another user's marker, when this test may give a file away.
    std::string foreign;
    if (::geteuid() == 0) {
        foreign = Folder.Write("scan-inflight-8.txt", "audio|/theirs.mkv");
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    }

    Journal.Begin("image", "/a.jpg");  // takes a fresh file under its name
    EXPECT_EQ(test::ReadWholeFile(Marker()), "image|/a.jpg");
    EXPECT_EQ(test::ReadWholeFile(victim), "sampling|/v.mp4");
    ScanCrashJournal::ClearOnCleanShutdown();
    Journal = ScanCrashJournal(CatalogueFolder(Folder.Path()));
    EXPECT_TRUE(Journal.CollectLeftovers().empty());
    EXPECT_EQ(test::ReadWholeFile(victim), "sampling|/v.mp4");
    EXPECT_TRUE(fs::exists(linked));
    if (foreign.empty())
        GTEST_SKIP() << "another user's marker needs root to be made";
    EXPECT_EQ(test::ReadWholeFile(foreign), "audio|/theirs.mkv");
}

TEST_F(ScanCrashJournalTest, NothingCollectedFromAMissingFolder) {
    // A folder that was there when the command started and is gone since.
    fs::create_directory(Folder / "gone");
    Journal = ScanCrashJournal(CatalogueFolder(Folder / "gone"));
    fs::remove(Folder / "gone");
    EXPECT_TRUE(Journal.CollectLeftovers().empty());
    Journal.Begin("sampling", "/a.mp4");
    EXPECT_FALSE(fs::exists(Folder / "gone"));
}

TEST(ScanCrashJournalLineTest, TryParseLine) {
    const struct {
        const char* Text;
        bool Ok;
        const char* Phase;
        const char* Path;
    } cases[] = {
        {"audio|/media/a.mkv", true, "audio", "/media/a.mkv"},
        {"sampling|C:\\V\\b|c.mp4", true, "sampling", "C:\\V\\b|c.mp4"},
        {"a|b", true, "a", "b"},
        {"||", false, "", ""},
        {"|x", false, "", ""},
        {"x|", false, "", ""},
        {"x", false, "", ""},
        {"", false, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        std::string phase = "stale", path = "stale";
        EXPECT_EQ(ScanCrashJournal::TryParseLine(c.Text, phase, path), c.Ok);
        EXPECT_EQ(phase, c.Phase);
        EXPECT_EQ(path, c.Path);
    }
}

TEST(ScanCrashJournalLineTest, SuspectText) {
    const ScanCrashJournal::Suspect suspect{"audio", "/media/a.mkv"};
    EXPECT_EQ(suspect.ToString(), "Suspect { Phase = audio, Path = /media/a.mkv }");
    EXPECT_EQ(suspect, (ScanCrashJournal::Suspect{"audio", "/media/a.mkv"}));
    EXPECT_NE(suspect, (ScanCrashJournal::Suspect{"image", "/media/a.mkv"}));
}

// A fault the compiler cannot see coming.
void Fault() {
    static volatile std::uintptr_t address = 16;
    *reinterpret_cast<volatile int*>(address) = 1;
}

// A thread that enters a phase and stays in it until the process ends;
// returns once it is in it.
void StayInPhase(const ScanCrashJournal& journal, const std::string& path) {
    std::atomic<bool> inPhase{false};
    std::thread([&journal, path, &inPhase] {
        journal.Begin("audio", path);
        inPhase.store(true);
        for (;;)
            std::this_thread::sleep_for(std::chrono::seconds(1));
    }).detach();
    while (!inPhase.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The process ends in the middle of a phase: a normal exit empties the
// marker, a kill leaves it full, and a crash leaves it full and stamped:
// "here" on the thread that crashed or on the only phase in progress,
// "elsewhere" on each when the crash was on a thread without a phase while
// several were in progress.
TEST(ScanCrashJournalExitTest, OnlyACrashStampsItsMarker) {
    // Forked where it stands, so the child writes into this test's folder.
    GTEST_FLAG_SET(death_test_style, "fast");
    using Kind = CrashStamp::Kind;
    enum class End {
        Exit,
        Kill,
        Abort,
        FaultInPhase,
        FaultOnOtherThread,
        FaultBesideTwoPhases,
        FaultBetweenPhases
    };
    const struct {
        const char* Name;
        End How;
        int Signal;  // 0: exits with 0
        std::vector<ScanCrashJournal::Suspect> Expected;
    } cases[] = {
        {"normal exit", End::Exit, 0, {}},
        {"kill", End::Kill, SIGKILL, {{"sampling", "/media/broken.mp4", Kind::None}}},
        {"abort in the phase",
         End::Abort,
         SIGABRT,
         {{"sampling", "/media/broken.mp4", Kind::Here}}},
        {"fault in the phase",
         End::FaultInPhase,
         SIGSEGV,
         {{"sampling", "/media/broken.mp4", Kind::Here}}},
        {"fault on a thread without a phase",
         End::FaultOnOtherThread,
         SIGSEGV,
         {{"sampling", "/media/broken.mp4", Kind::Here}}},
        {"fault beside two phases",
         End::FaultBesideTwoPhases,
         SIGSEGV,
         {{"audio", "/media/a.mkv", Kind::Elsewhere},
          {"sampling", "/media/broken.mp4", Kind::Elsewhere}}},
        // A worker that crashes between its own phases blames no other.
        {"fault of a worker between its phases",
         End::FaultBetweenPhases,
         SIGSEGV,
         {{"sampling", "/media/broken.mp4", Kind::Elsewhere}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        test::ScratchFolder folder;
        auto body = [&] {
            const ScanCrashJournal journal{CatalogueFolder(folder.Path())};
            if (c.How == End::FaultBesideTwoPhases)
                StayInPhase(journal, "/media/a.mkv");
            journal.Begin("sampling", "/media/broken.mp4");
            switch (c.How) {
                case End::Exit:
                    std::exit(0);
                case End::Kill:
                    std::raise(SIGKILL);
                    break;
                case End::Abort:
                    std::abort();
                case End::FaultInPhase:
                    Fault();
                    break;
                case End::FaultOnOtherThread:
                case End::FaultBesideTwoPhases:
                    std::thread(Fault).join();
                    break;
                case End::FaultBetweenPhases:
                    std::thread([&journal] {
                        journal.Begin("image", "/media/b.png");
                        ScanCrashJournal::End();
                        Fault();
                    }).join();
                    break;
            }
            std::exit(3);
        };
        // A sanitizer's handler runs after ours and ends the process with
        // its own exit code (1 for AddressSanitizer, 66 for ThreadSanitizer).
        const auto diedOfIt = [&](int status) {
            return (WIFSIGNALED(status) && WTERMSIG(status) == c.Signal) ||
                   (c.Signal != SIGKILL && WIFEXITED(status) && WEXITSTATUS(status) != 0 &&
                    WEXITSTATUS(status) != 3);
        };
        if (c.Signal == 0)
            EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
        else
            EXPECT_EXIT(body(), diedOfIt, "");

        if (c.Signal == 0) {
            for (const auto& [name, text] : Markers(folder.Path()))
                EXPECT_EQ(text, "") << name;
        }
        auto leftovers = ScanCrashJournal(CatalogueFolder(folder.Path())).CollectLeftovers();
        std::sort(leftovers.begin(), leftovers.end(),
                  [](const auto& a, const auto& b) { return a.Path < b.Path; });
        EXPECT_EQ(leftovers, c.Expected);
        EXPECT_TRUE(Markers(folder.Path()).empty());
    }
}

}  // namespace
}  // namespace qen
