/*
 * Checks how CatalogueFolder turns a --db option and a settings folder into the catalogue's
 * folder, what it names the files in that folder, and which file names it claims as its own. The
 * resolve test runs Resolve and CheckOption over one table, so both must agree on which values are
 * refused and on the message. The naming tests compare paths against the scratch folder, or
 * against CoreUtils::StateFolder when the folder does not exist.
 */
#include "core/catalogue/CatalogueFolder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/runtime/CoreUtils.h"
#include "support/ScratchFolder.h"

namespace qen {
namespace {

// The one rule for --db and the settings file's folder: a --db must name a
// folder; otherwise the chosen folder when it is one, else the state folder.
TEST(CatalogueFolderTest, ResolveFollowsTheOneRule) {
    test::ScratchFolder scratch;
    const std::string given = scratch.Path();
    // Only fromSettings is made a folder below; missing is never created and file holds a regular
    // file, so neither can be used as a folder.
    const std::string fromSettings = scratch / "settings-db";
    const std::string missing = scratch / "missing";
    const std::string file = scratch.Write("a-file");
    const std::string state = CoreUtils::StateFolder();
    std::filesystem::create_directories(fromSettings);
    // Each row gives the --db value (none, empty or a path), the settings folder, the folder
    // Chosen should report (none when refused) and the Path the files go in.
    const struct {
        const char* Label;
        std::optional<std::string> Db;
        std::string Settings;
        std::optional<std::string> Chosen;  // none: refused
        std::string Path;
    } cases[] = {
        {"no --db, no setting", std::nullopt, "", "", state},
        {"no --db: the setting", std::nullopt, fromSettings, fromSettings, fromSettings},
        {"a setting that is no folder falls back", std::nullopt, missing, missing, state},
        {"--db wins over the setting", given, fromSettings, given, given},
        {"an empty --db is the default folder", std::string(), fromSettings, "", state},
        {"a --db that does not exist is refused", missing, fromSettings, std::nullopt, ""},
        {"a --db that is a file is refused", file, "", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Label);
        // Both messages start as "left over", so the test sees that each call overwrites them:
        // with an empty string on success, with the refusal text otherwise.
        std::string problem = "left over";
        const std::optional<CatalogueFolder> folder =
            CatalogueFolder::Resolve(c.Db, c.Settings, problem);
        std::string checked = "left over";
        // CheckOption, given only the --db, must refuse exactly the values Resolve refuses and
        // give the same message.
        EXPECT_EQ(CatalogueFolder::CheckOption(c.Db, checked), c.Chosen.has_value());
        EXPECT_EQ(checked, problem);
        ASSERT_EQ(folder.has_value(), c.Chosen.has_value());
        // In the table only rows with a --db are refused, so *c.Db holds a value here; a settings
        // folder that is no folder falls back instead of being refused.
        if (!folder) {
            EXPECT_EQ(problem,
                      "The database folder '" + *c.Db + "' does not exist or is not a folder.");
            continue;
        }
        EXPECT_EQ(problem, "");
        // Chosen reports what was asked for even when Path fell back, as in the row whose settings
        // folder is missing: Chosen is that path, Path is the state folder.
        EXPECT_EQ(folder->Chosen(), *c.Chosen);
        EXPECT_EQ(folder->Path(), c.Path);
    }
}

TEST(CatalogueFolderTest, FilesAreNamedInTheResolvedFolder) {
    test::ScratchFolder scratch;
    const CatalogueFolder folder(scratch.Path());
    EXPECT_EQ(folder.CataloguePath(), scratch / "ScannedFiles.db");
    EXPECT_EQ(folder.TempCataloguePath(), scratch / "ScannedFiles_new.db");
    EXPECT_EQ(folder.FilePath(CatalogueFolder::kRunLockName), scratch / "ScannedFiles.lock");
    // A folder that does not exist falls back to the state folder here too, as it does in Resolve.
    const CatalogueFolder fallback(scratch / "missing");
    EXPECT_EQ(fallback.CataloguePath(), CoreUtils::StateFolder() + "/ScannedFiles.db");
}

TEST(CatalogueFolderTest, OwnNames) {
    // Each of the nine fixed names counts as own; the loops below check the names that follow a
    // pattern.
    EXPECT_EQ(CatalogueFolder::FileNames().size(), 9u);
    for (std::string_view name : CatalogueFolder::FileNames())
        EXPECT_TRUE(CatalogueFolder::IsOwnName(name)) << name;
    for (std::string_view name : {"ScannedFiles._DAMAGED.2.db", "scan-inflight-123.txt",
                                  "UnionEmbeddings.db.ab12.tmp", "DenseEmbeddings.db.x.tmp"})
        EXPECT_TRUE(CatalogueFolder::IsOwnName(name)) << name;
    // A damaged copy needs a number, a marker needs a non-empty id, and a temporary cache file
    // needs a part between ".db." and ".tmp"; a backup copy or an unrelated name is not claimed.
    for (std::string_view name : {"ScannedFiles._DAMAGED.x.db", "scan-inflight-.txt",
                                  "UnionEmbeddings.db.tmp", "report.json", "ScannedFiles.db.bak"})
        EXPECT_FALSE(CatalogueFolder::IsOwnName(name)) << name;
    // The crash journal takes the same names for its markers.
    EXPECT_TRUE(CatalogueFolder::IsMarkerName("scan-inflight-123.txt"));
    // IsMarkerName is narrower than IsOwnName: scan-suspects.txt is an own name but not a marker.
    EXPECT_FALSE(CatalogueFolder::IsMarkerName("scan-inflight-.txt"));
    EXPECT_FALSE(CatalogueFolder::IsMarkerName("scan-suspects.txt"));
    EXPECT_EQ(CatalogueFolder::MarkerName("123"), "scan-inflight-123.txt");
    const struct {
        std::string_view Name;
        std::string_view What;
    } described[] = {
        {"ScannedFiles.db", "the catalogue file"},
        {"ScannedFiles_new.db", "the catalogue's save in progress"},
        {"DenseEmbeddings.db", "an embedding cache"},
        {"ScannedFiles.lock", "the catalogue folder's run lock"},
        {"ScannedFiles._DAMAGED.3.db", "a damaged copy of the catalogue"},
        {"ScannedFiles.fpheal1", "the catalogue's repair marker"},
        {"scan-suspects.txt", "the crash journal's list of suspects"},
        {"scan-inflight-7.txt", "a crash-journal marker"},
        {"UnionEmbeddings.db.ab12.tmp", "an embedding cache's save in progress"},
        {"report.json", ""},
    };
    // Describe returns an empty string for a name that is not its own, such as report.json.
    for (const auto& c : described)
        EXPECT_EQ(CatalogueFolder::Describe(c.Name), c.What) << c.Name;
}

}  // namespace
}  // namespace qen
