/*
 * These tests cover crash quarantine: detail::ApplyCrashQuarantine puts a phase-dependent error
 * flag on catalogue entries named by suspects, and ScanEngine's QuarantineCrashSuspects turns
 * leftover scan-inflight markers and the saved suspects list into flags, kept suspects or pending
 * culprits. Each engine test writes markers into a scratch catalogue folder, some with a
 * CrashStamp suffix, and attaches the fixture's catalogue through ScanEngineTestAccess before
 * running the engine. It then checks the entry flags, the FilesQuarantined and
 * FilesQuarantinedAfterUncleanEnds notifications, the list read back through Journal.LoadSuspects,
 * and which files remain in the folder. ApplyPendingCrashSuspects settles culprits that are not
 * yet in the catalogue, once a walk has added them.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "core/catalogue/DatabaseUtils.h"
#include "core/common/PlatformInfo.h"
#include "core/engine/journal/ScanCrashJournal.h"
#include "core/engine/journal/ScanEngineQuarantineDetail.h"
#include "core/engine/run/ScanEngine.h"
#include "support/ScanEngineTestAccess.h"
#include "support/ScratchFolder.h"

namespace qen {
namespace {

namespace fs = std::filesystem;

// Builds a bare entry with only its path and flags set, which is all that Find and the quarantine
// code use here.
FileEntryPtr Entry(const std::string& path, EntryFlags flags = EntryFlags::None) {
    auto entry = std::make_shared<FileEntry>();
    entry->_Path = path;
    entry->Flags = flags;
    return entry;
}

// The expected flags show the mapping: "audio" gives AudioFingerprintError, while "image",
// "sampling" and "partialverify" each give ThumbnailError. A path named twice keeps the flag of
// its first suspect, and a path not in the catalogue is skipped.
TEST(CrashQuarantineTest, FlagsByPhaseInCatalogueOrder) {
    FileEntrySet entries;
    for (const char* path : {"/media/a.mkv", "/media/b.mp4", "/media/c.jpg", "/media/d.mp4",
                             "/media/E.mp4", "/media/untouched.mp4"})
        entries.Add(Entry(path));
    // The suspects are listed in a different order from the catalogue (c.jpg comes first), so the
    // callback order below shows which of the two orders drives the walk.
    const std::vector<ScanCrashJournal::Suspect> suspects = {
        {"image", "/media/c.jpg"},
        {"audio", "/media/a.mkv"},
        {"sampling", "/media/b.mp4"},
        // Named twice: the first phase counts.
        {"audio", "/media/b.mp4"},
        {"partialverify", "/media/d.mp4"},
        // Only Windows ignores letter case.
        {"sampling", "/media/e.mp4"},
        {"audio", "/not/in/catalogue.mkv"},
    };
    std::vector<std::string> reported;
    // The callback runs once per flagged entry and records its path, so the test can check both
    // which entries were flagged and in what order.
    const auto count = detail::ApplyCrashQuarantine(
        entries, suspects, [&](FileEntry& e) { reported.push_back(e.Path()); });

    // E.mp4 is matched by the suspect e.mp4 only where path comparison ignores case, so both its
    // flag and its place in the report depend on the platform.
    const bool windows = PlatformInfo::IsWindows;
    const struct {
        const char* Path;
        EntryFlags Expected;
    } cases[] = {
        {"/media/a.mkv", EntryFlags::AudioFingerprintError},
        {"/media/b.mp4", EntryFlags::ThumbnailError},
        {"/media/c.jpg", EntryFlags::ThumbnailError},
        {"/media/d.mp4", EntryFlags::ThumbnailError},
        {"/media/E.mp4", windows ? EntryFlags::ThumbnailError : EntryFlags::None},
        {"/media/untouched.mp4", EntryFlags::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Path);
        EXPECT_EQ(entries.Find(c.Path)->Flags, c.Expected);
    }
    // The report follows the order in which entries were added: c.jpg is third even though its
    // suspect comes first, and b.mp4 appears once even though it is named twice.
    std::vector<std::string> expectedOrder = {"/media/a.mkv", "/media/b.mp4", "/media/c.jpg",
                                              "/media/d.mp4"};
    if (windows)
        expectedOrder.push_back("/media/E.mp4");
    EXPECT_EQ(reported, expectedOrder);
    // The returned count equals the number of entries reported: 4 here, or 5 on Windows.
    EXPECT_EQ(count, static_cast<std::int32_t>(expectedOrder.size()));
}

// The quarantine flag is ORed in and NoAudioTrack survives. A null callback is accepted, and an
// empty suspects list flags nothing and returns 0.
TEST(CrashQuarantineTest, KeepsOtherFlagsAndToleratesNoCallback) {
    FileEntrySet entries;
    entries.Add(Entry("/v.mp4", EntryFlags::NoAudioTrack));
    EXPECT_EQ(detail::ApplyCrashQuarantine(entries, {}, nullptr), 0);
    EXPECT_EQ(detail::ApplyCrashQuarantine(entries, {{"audio", "/v.mp4"}}, nullptr), 1);
    EXPECT_EQ(entries.Find("/v.mp4")->Flags,
              EntryFlags::NoAudioTrack | EntryFlags::AudioFingerprintError);
}

class QuarantineCrashSuspectsTest : public ::testing::Test {
protected:
    void SetUp() override { Store->Database.Entries.Add(Entry("/media/a.mkv")); }
    test::ScratchFolder Scratch;
    const CatalogueFolder Folder{Scratch.Path()};
    const ScanCrashJournal Journal{Folder};
    const std::shared_ptr<Catalogue> Store = std::make_shared<Catalogue>(Folder);
};

using Kind = CrashStamp::Kind;

// Appends a stamp to a marker line, giving the shape a crash leaves behind; the tests use only the
// named stamps and never their text.
std::string Stamped(const std::string& line, std::string_view stamp) {
    return line + std::string(stamp);
}

// A "here" stamp flags the entry at once, reports it on FilesQuarantined, deletes the marker and
// removes only that path from the list.
TEST_F(QuarantineCrashSuspectsTest, StampedCrashIsFlaggedAtOnceAndSavesTheCatalogue) {
    // A sampling crash of a file that was a suspect already: the load's
    // one-time fingerprint repair would clear an audio quarantine flag on
    // reading back.
    Journal.SaveSuspects({{"sampling", "/media/a.mkv"}, {"image", "/media/other.png"}});
    const std::string marker =
        Scratch.Write("scan-inflight-41.txt", Stamped("sampling|/media/a.mkv", CrashStamp::kHere));
    ScanEngine engine;
    ScanEngineTestAccess(engine).UseCatalogue(Store);
    std::vector<std::string> told;
    engine.FilesQuarantined.Subscribe([&](const std::vector<std::string>& paths) { told = paths; });
    ScanEngineTestAccess(engine).QuarantineCrashSuspects();
    EXPECT_EQ(Store->Database.Entries.Find("/media/a.mkv")->Flags, EntryFlags::ThumbnailError);
    EXPECT_EQ(told, std::vector<std::string>{"/media/a.mkv"});
    EXPECT_FALSE(fs::exists(marker));
    // The culprit leaves the list; the suspect not yet tried stays on it.
    EXPECT_EQ(Journal.LoadSuspects(),
              (std::vector<ScanCrashJournal::Suspect>{{"image", "/media/other.png"}}));

    // The in-memory database is replaced with an empty one before loading, so the flag checked
    // next can only come from the saved catalogue file.
    Store->Database = DatabaseWrapper();
    ASSERT_TRUE(DatabaseUtils::LoadDatabase(*Store));
    const auto saved = Store->Database.Entries.Find("/media/a.mkv");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->Flags, EntryFlags::ThumbnailError);
}

// A leftover without a stamp (a kill, a power cut) makes a suspect and is
// never flagged, whatever its phase and however often; so is one stamped
// by a crash elsewhere, but for the visual check of partial clips, which
// nothing tries again on its own. A culprit that is not in the catalogue
// yet waits on the list, tagged, for the walk.
TEST_F(QuarantineCrashSuspectsTest, UnstampedLeftoversMakeSuspectsOnly) {
    // Gives every marker below an entry, except new.mp4, which must wait for the walk.
    for (const char* path : {"/media/b.mkv", "/media/c.mkv", "/media/d.mkv", "/media/e.mkv"})
        Store->Database.Entries.Add(Entry(path));
    // a.mkv was a suspect already and is killed again in its retry.
    Journal.SaveSuspects({{"sampling", "/media/a.mkv"}});
    Scratch.Write("scan-inflight-41.txt", "sampling|/media/a.mkv");
    Scratch.Write("scan-inflight-42.txt", "audio|/media/b.mkv");
    Scratch.Write("scan-inflight-43.txt", "partialverify|/media/c.mkv");
    // A sampling crash stamped "elsewhere" only makes a suspect, but the same stamp on
    // partialverify flags e.mkv straight away, as the expected flags below show.
    Scratch.Write("scan-inflight-44.txt", Stamped("sampling|/media/d.mkv", CrashStamp::kElsewhere));
    Scratch.Write("scan-inflight-45.txt",
                  Stamped("partialverify|/media/e.mkv", CrashStamp::kElsewhere));
    // A "here" crash of a file not yet in the catalogue stays on the list tagged Kind::Here until
    // ApplyPendingCrashSuspects finds it.
    Scratch.Write("scan-inflight-46.txt", Stamped("sampling|/media/new.mp4", CrashStamp::kHere));
    ScanEngine engine;
    ScanEngineTestAccess(engine).UseCatalogue(Store);
    ScanEngineTestAccess(engine).QuarantineCrashSuspects();
    const struct {
        const char* Path;
        EntryFlags Expected;
    } cases[] = {
        {"/media/a.mkv", EntryFlags::None},           {"/media/b.mkv", EntryFlags::None},
        {"/media/c.mkv", EntryFlags::None},           {"/media/d.mkv", EntryFlags::None},
        {"/media/e.mkv", EntryFlags::ThumbnailError},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Store->Database.Entries.Find(c.Path)->Flags, c.Expected) << c.Path;
    auto suspects = Journal.LoadSuspects();
    // The list's order is not part of the contract, so it is sorted by path before comparing.
    std::sort(suspects.begin(), suspects.end(),
              [](const auto& a, const auto& b) { return a.Path < b.Path; });
    EXPECT_EQ(suspects,
              (std::vector<ScanCrashJournal::Suspect>{{"sampling", "/media/a.mkv"},
                                                      {"audio", "/media/b.mkv"},
                                                      {"partialverify", "/media/c.mkv"},
                                                      {"sampling", "/media/d.mkv"},
                                                      {"sampling", "/media/new.mp4", Kind::Here}}));

    // A walk cut short before it found the new file keeps it on the list
    // for the next run.
    ScanEngineTestAccess(engine).ApplyPendingCrashSuspects(false);
    // With false (a walk cut short), the pending new.mp4 is neither flagged nor removed, so all
    // five suspects remain.
    EXPECT_EQ(Journal.LoadSuspects().size(), 5u);
    // This run has no markers left, so it changes neither the flags nor the list.
    ScanEngineTestAccess(engine).QuarantineCrashSuspects();
    // The walk found the new file: it is flagged and leaves the list.
    Store->Database.Entries.Add(Entry("/media/new.mp4"));
    // Now that the entry exists, the pending Kind::Here culprit is flagged and leaves the list,
    // taking it from 5 suspects to 4.
    ScanEngineTestAccess(engine).ApplyPendingCrashSuspects();
    EXPECT_EQ(Store->Database.Entries.Find("/media/new.mp4")->Flags, EntryFlags::ThumbnailError);
    EXPECT_EQ(Journal.LoadSuspects().size(), 4u);

    // A run without leftovers keeps the list as it is.
    ScanEngineTestAccess(engine).QuarantineCrashSuspects();
    // A run with no leftovers keeps all four suspects, including those never flagged.
    EXPECT_EQ(Journal.LoadSuspects().size(), 4u);
}

// What the markers say is never lost: while the list cannot be written
// they stay for the next run.
TEST_F(QuarantineCrashSuspectsTest, MarkersStayUntilTheListIsWritten) {
    const std::string marker = Scratch.Write("scan-inflight-41.txt", "sampling|/media/a.mkv");
    // A directory at the list's path makes the list impossible to write, which CheckSuspectsList
    // reports as a value.
    fs::create_directory(Scratch / "scan-suspects.txt");
    EXPECT_TRUE(ScanCrashJournal::CheckSuspectsList(Folder).has_value());
    ScanEngine engine;
    ScanEngineTestAccess(engine).UseCatalogue(Store);
    ScanEngineTestAccess(engine).QuarantineCrashSuspects();
    std::ifstream in(marker, std::ios::binary);
    // Because the list could not be written, the marker is left with its content unchanged.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "sampling|/media/a.mkv");

    fs::remove(Scratch / "scan-suspects.txt");
    // With the path free, the check reports nothing and creates no file, as the next line
    // confirms.
    EXPECT_FALSE(ScanCrashJournal::CheckSuspectsList(Folder).has_value());
    EXPECT_FALSE(fs::exists(Scratch / "scan-suspects.txt"));
    ScanEngineTestAccess(engine).QuarantineCrashSuspects();
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(Journal.LoadSuspects(),
              (std::vector<ScanCrashJournal::Suspect>{{"sampling", "/media/a.mkv"}}));
    struct stat st {};
    ASSERT_EQ(::stat((Scratch / "scan-suspects.txt").c_str(), &st), 0);
    // The suspects list is written with permissions 0600, readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A suspect's own try that ends the process, unstamped and the only one in
// progress, counts one unclean end; the third in a row quarantines it as a
// crash would, told apart from a crash. Any other end of the last run
// breaks the row, and the count starts again.
TEST_F(QuarantineCrashSuspectsTest, UncleanEndsOfATryOnItsOwnCountAndTheThirdQuarantines) {
    using Suspects = std::vector<ScanCrashJournal::Suspect>;
    Store->Database.Entries.Add(Entry("/media/b.mkv"));
    const std::string a = "sampling|/media/a.mkv";
    const struct {
        const char* Name;
        Suspects Before;
        std::vector<std::string> Markers;
        Suspects After;
        // The cases read Suspect as {phase, path, stamp kind, count of unclean ends, try under
        // way}. When an entry's try was under way and its unstamped marker is the only leftover,
        // the count rises by one; a count of 2 becomes the third end and quarantines it. Any other
        // outcome writes the suspect back with the count and the flag at their defaults.
        EntryFlags Flags;  // of a.mkv
    } cases[] = {
        {"first end of its try",
         {{"sampling", "/media/a.mkv", Kind::None, 0, true}},
         {a},
         {{"sampling", "/media/a.mkv", Kind::None, 1}},
         EntryFlags::None},
        {"third end of its try",
         {{"sampling", "/media/a.mkv", Kind::None, 2, true}},
         {a},
         {},
         EntryFlags::ThumbnailError},
        {"third end in the audio phase",
         {{"audio", "/media/a.mkv", Kind::None, 2, true}},
         {"audio|/media/a.mkv"},
         {},
         EntryFlags::AudioFingerprintError},
        {"another file in progress too",
         {{"sampling", "/media/a.mkv", Kind::None, 2, true}},
         {a, "sampling|/media/b.mkv"},
         {{"sampling", "/media/a.mkv"}, {"sampling", "/media/b.mkv"}},
         EntryFlags::None},
        {"stamped as a crash elsewhere",
         {{"sampling", "/media/a.mkv", Kind::None, 2, true}},
         {Stamped(a, CrashStamp::kElsewhere)},
         {{"sampling", "/media/a.mkv"}},
         EntryFlags::None},
        {"its try was not under way",
         {{"sampling", "/media/a.mkv", Kind::None, 2}},
         {a},
         {{"sampling", "/media/a.mkv"}},
         EntryFlags::None},
        {"its try ended and left no marker",
         {{"sampling", "/media/a.mkv", Kind::None, 2, true}},
         {},
         {{"sampling", "/media/a.mkv"}},
         EntryFlags::None},
        {"another file's try ended the scan",
         {{"sampling", "/media/a.mkv", Kind::None, 2},
          {"sampling", "/media/b.mkv", Kind::None, 1, true}},
         {"sampling|/media/b.mkv"},
         {{"sampling", "/media/a.mkv"}, {"sampling", "/media/b.mkv", Kind::None, 2}},
         EntryFlags::None},
        {"a run that ended cleanly",
         {{"sampling", "/media/a.mkv", Kind::None, 2}},
         {},
         {{"sampling", "/media/a.mkv"}},
         EntryFlags::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The fixture's Store is shared by every case, so a.mkv's flag from an earlier case must
        // be reset first.
        Store->Database.Entries.Find("/media/a.mkv")->Flags = EntryFlags::None;
        // Saving replaces the whole list, and the previous run consumed its markers, so numbering
        // can start at 41 again.
        Journal.SaveSuspects(c.Before);
        for (std::size_t i = 0; i < c.Markers.size(); ++i)
            Scratch.Write("scan-inflight-" + std::to_string(41 + i) + ".txt", c.Markers[i]);
        ScanEngine engine;
        ScanEngineTestAccess(engine).UseCatalogue(Store);
        std::vector<std::string> crashed, killed;
        engine.FilesQuarantined.Subscribe(
            [&](const std::vector<std::string>& paths) { crashed = paths; });
        engine.FilesQuarantinedAfterUncleanEnds.Subscribe(
            [&](const std::vector<std::string>& paths) { killed = paths; });
        ScanEngineTestAccess(engine).QuarantineCrashSuspects();
        EXPECT_EQ(Store->Database.Entries.Find("/media/a.mkv")->Flags, c.Flags);
        EXPECT_EQ(Journal.LoadSuspects(), c.After);
        // A quarantine after unclean ends is reported only on FilesQuarantinedAfterUncleanEnds,
        // never as a crash.
        EXPECT_TRUE(crashed.empty());
        EXPECT_EQ(killed, c.Flags == EntryFlags::None ? std::vector<std::string>{}
                                                      : std::vector<std::string>{"/media/a.mkv"});
    }
}

// The list round-trips a path containing a newline and a bar, along with the stamp kind, the count
// and the flag. Saving an empty list deletes the file, and loading a missing file yields an empty
// list.
TEST_F(QuarantineCrashSuspectsTest, SuspectsListSurvivesAnyPathAndIsRemovedWhenEmpty) {
    const std::vector<ScanCrashJournal::Suspect> suspects = {
        {"sampling", "/media/line\nend|and bar.mp4"},
        {"audio", "/media/b.mkv", Kind::None, 2, true},
        {"image", "/media/c.png", Kind::Here, 1}};
    Journal.SaveSuspects(suspects);
    EXPECT_EQ(Journal.LoadSuspects(), suspects);
    Journal.SaveSuspects({});
    EXPECT_FALSE(fs::exists(Scratch / "scan-suspects.txt"));
    EXPECT_TRUE(Journal.LoadSuspects().empty());
}

// An empty marker yields no suspect, and an unstamped marker yields no flag. With nothing flagged,
// no catalogue file is written, yet both markers are still deleted.
TEST_F(QuarantineCrashSuspectsTest, NothingFlaggedSavesNothing) {
    Scratch.Write("scan-inflight-41.txt", "");
    Scratch.Write("scan-inflight-42.txt", "sampling|/media/elsewhere.mp4");
    ScanEngine engine;
    ScanEngineTestAccess(engine).UseCatalogue(Store);
    ScanEngineTestAccess(engine).QuarantineCrashSuspects();
    EXPECT_EQ(Store->Database.Entries.Find("/media/a.mkv")->Flags, EntryFlags::None);
    EXPECT_FALSE(fs::exists(Folder.CataloguePath()));
    EXPECT_FALSE(fs::exists(Scratch / "scan-inflight-41.txt"));
    EXPECT_FALSE(fs::exists(Scratch / "scan-inflight-42.txt"));
}

}  // namespace
}  // namespace qen
