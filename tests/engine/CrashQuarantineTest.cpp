/*
 * Checks how ScanEngine turns crash-journal suspects, each a phase and a path, into error flags on
 * catalogue entries. The first two tests call the static ApplyCrashQuarantine directly with an
 * entry set, a suspect list and an optional callback. The fixture tests instead go through
 * QuarantineCrashSuspects, which reads "scan-inflight-*.txt" markers written as "phase|path" into
 * the database folder. SetUp points DatabaseUtils at a scratch folder, gives it a fresh database
 * holding one entry and initializes the journal there. TearDown undoes those steps in reverse, so
 * no global state leaks into later tests.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/catalogue/DatabaseUtils.h"
#include "core/engine/ScanCrashJournal.h"
#include "core/engine/ScanEngine.h"
#include "core/common/PlatformInfo.h"
#include "support/ScratchFolder.h"

namespace qen {
namespace {

namespace fs = std::filesystem;

// Sets only the path and flags, writing _Path directly.
FileEntryPtr Entry(const std::string& path, EntryFlags flags = EntryFlags::None) {
    auto entry = std::make_shared<FileEntry>();
    entry->_Path = path;
    entry->Flags = flags;
    return entry;
}

TEST(CrashQuarantineTest, FlagsByPhaseInCatalogueOrder) {
    FileEntrySet entries;
    for (const char* path : {"/media/a.mkv", "/media/b.mp4", "/media/c.jpg", "/media/d.mp4",
                             "/media/E.mp4", "/media/untouched.mp4"})
        entries.Add(Entry(path));
    // As the expected flags show, "audio" maps to AudioFingerprintError, while "image", "sampling"
    // and "partialverify" all map to ThumbnailError. A path missing from the catalogue is ignored.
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
    // The callback order is compared below against catalogue order, a, b, c, d, not suspect order,
    // where c.jpg comes first.
    std::vector<std::string> reported;
    const auto count = ScanEngine::ApplyCrashQuarantine(
        entries, suspects, [&](FileEntry& e) { reported.push_back(e.Path()); });

    // On Windows the lowercase "/media/e.mp4" suspect matches E.mp4, so it is flagged and
    // reported. Elsewhere it matches nothing.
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
    std::vector<std::string> expectedOrder = {"/media/a.mkv", "/media/b.mp4", "/media/c.jpg",
                                              "/media/d.mp4"};
    if (windows)
        expectedOrder.push_back("/media/E.mp4");
    EXPECT_EQ(reported, expectedOrder);
    // The count is the number of entries flagged: 4 off Windows and 5 on it. The second naming of
    // b.mp4 and the path outside the catalogue add nothing.
    EXPECT_EQ(count, static_cast<std::int32_t>(expectedOrder.size()));
}

TEST(CrashQuarantineTest, KeepsOtherFlagsAndToleratesNoCallback) {
    FileEntrySet entries;
    entries.Add(Entry("/v.mp4", EntryFlags::NoAudioTrack));
    // An empty suspect list flags nothing, and a null callback is accepted.
    EXPECT_EQ(ScanEngine::ApplyCrashQuarantine(entries, {}, nullptr), 0);
    // The quarantine flag is ORed into the existing NoAudioTrack, not written over it.
    EXPECT_EQ(ScanEngine::ApplyCrashQuarantine(entries, {{"audio", "/v.mp4"}}, nullptr), 1);
    EXPECT_EQ(entries.Find("/v.mp4")->Flags,
              EntryFlags::NoAudioTrack | EntryFlags::AudioFingerprintError);
}

class QuarantineCrashSuspectsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder is redirected before the journal is initialized, so the journal finds its
        // markers in the scratch folder.
        DatabaseUtils::SetCustomDatabaseFolder(Scratch.Path());
        DatabaseUtils::Database() = DatabaseWrapper();
        DatabaseUtils::Database().Entries.Add(Entry("/media/a.mkv"));
        ScanCrashJournal::Initialize(DatabaseUtils::DatabaseFolder());
    }
    void TearDown() override {
        ScanCrashJournal::Initialize(std::nullopt);
        DatabaseUtils::Database() = DatabaseWrapper();
        DatabaseUtils::SetCustomDatabaseFolder(std::nullopt);
    }
    test::ScratchFolder Scratch;
};

TEST_F(QuarantineCrashSuspectsTest, FlaggedEntrySavesTheCatalogue) {
    // A sampling crash: the load's one-time fingerprint repair would clear
    // an audio quarantine flag on reading back.
    const std::string marker = Scratch.Write("scan-inflight-41.txt", "sampling|/media/a.mkv");
    // Reads the marker, flags the entry, deletes the marker and saves the catalogue. The reload
    // below checks that last step.
    ScanEngine engine;
    engine.QuarantineCrashSuspects();
    EXPECT_EQ(DatabaseUtils::Database().Entries.Find("/media/a.mkv")->Flags,
              EntryFlags::ThumbnailError);
    EXPECT_FALSE(fs::exists(marker));

    // Drops the in-memory database and loads it from disk, so the flag must have been saved.
    DatabaseUtils::Database() = DatabaseWrapper();
    ASSERT_TRUE(DatabaseUtils::LoadDatabase());
    const auto saved = DatabaseUtils::Database().Entries.Find("/media/a.mkv");
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->Flags, EntryFlags::ThumbnailError);
}

// One empty marker and one naming an entry outside the catalogue: nothing is flagged, no database
// file is written, and both markers are still removed.
TEST_F(QuarantineCrashSuspectsTest, NothingFlaggedSavesNothing) {
    Scratch.Write("scan-inflight-41.txt", "");
    Scratch.Write("scan-inflight-42.txt", "sampling|/media/elsewhere.mp4");
    ScanEngine engine;
    engine.QuarantineCrashSuspects();
    EXPECT_EQ(DatabaseUtils::Database().Entries.Find("/media/a.mkv")->Flags, EntryFlags::None);
    EXPECT_FALSE(fs::exists(DatabaseUtils::DatabasePath()));
    EXPECT_FALSE(fs::exists(Scratch / "scan-inflight-41.txt"));
    EXPECT_FALSE(fs::exists(Scratch / "scan-inflight-42.txt"));
}

}  // namespace
}  // namespace qen
