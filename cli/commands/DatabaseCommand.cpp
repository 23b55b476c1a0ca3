#include "cli/commands/DatabaseCommand.h"

#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "cli/commands/RunSetUp.h"
#include "cli/commands/SharedOptions.h"
#include "cli/output/CatalogueMessages.h"
#include "cli/output/Console.h"
#include "core/catalogue/Catalogue.h"
#include "core/catalogue/CatalogueFolder.h"
#include "core/catalogue/CatalogueFolderLock.h"
#include "core/catalogue/DatabaseExports.h"
#include "core/catalogue/DatabaseUtils.h"
#include "core/common/NumberFormat.h"
#include "core/common/OperationCanceled.h"
#include "core/engine/run/ScanEngine.h"

namespace qen {
namespace {

namespace fs = std::filesystem;

constexpr const char* kYes = "--yes";
constexpr const char* kOutput = "--output";
constexpr const char* kPretty = "--pretty";

// Counts with digit grouping, in the user's locale.
std::string FormatCount(std::int64_t value) {
    return NumberFormat::Current()->FormatGrouped(value);
}

// One object per export subcommand, each built from this one description.
OptionSpec OutputOption() {
    OptionSpec spec;
    spec.Name = kOutput;
    spec.Aliases = {"-o"};
    spec.Kind = OptionKind::FilePath;
    spec.Description = "Path for the exported JSON file.";
    spec.Required = true;
    return spec;
}

struct CatalogueLoad {
    std::shared_ptr<Catalogue> Store;  // the folder's catalogue, as loaded
    std::int64_t Count = 0;
    bool Loaded = true;  // false: the catalogue file was damaged
};

// The common start of every subcommand: the folder, and the number of
// entries loaded. A --db folder that does not exist is refused: the store
// would fall back to the state folder, and a typing error would then clean,
// clear or export the default catalogue instead. The folder's run lock is
// taken before the load (exclusive for the commands that save, shared for
// the exports) and held while `folderLock` lives; a folder another process
// holds is refused.
std::optional<CatalogueLoad> LoadCatalogue(const ParseResult& values,
                                           CatalogueFolderLock::Access access,
                                           std::optional<CatalogueFolderLock>& folderLock) {
    std::string problem;
    auto folder = CatalogueFolder::Resolve(values.GetText(SharedOptions::Db().Name), {}, problem);
    if (!folder) {
        Console::Message("Error: " + problem);
        return std::nullopt;
    }
    if (!RunSetUp::LockFolder(*folder, access, folderLock))
        return std::nullopt;
    // The commands that save are refused before they load.
    if (access == CatalogueFolderLock::Access::Exclusive && !RunSetUp::RequireWritable(*folder))
        return std::nullopt;
    if (const auto empty = CatalogueMessages::EmptyFile(*folder))
        Console::Message(*empty);
    // A catalogue that cannot be read leaves the catalogue empty and has
    // been moved aside by the store: the user is told, since the command
    // then works on an empty one.
    auto store = std::make_shared<Catalogue>(*folder);
    const bool loaded = ScanEngine::LoadDatabase(store).get();
    auto count = static_cast<std::int64_t>(store->Database.Entries.size());
    if (!loaded) {
        Console::Message(CatalogueMessages::Damaged(*store));
        return CatalogueLoad{std::move(store), count, false};
    }
    Console::Message("Database loaded: " + FormatCount(count) + " entries.");
    return CatalogueLoad{std::move(store), count, true};
}

std::string FullPath(const std::string& path) {
    return fs::absolute(fs::path(path)).lexically_normal().string();
}

bool SameFile(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    fs::path ca = fs::weakly_canonical(a, ec);
    if (ec)
        ca = a.lexically_normal();
    fs::path cb = fs::weakly_canonical(b, ec);
    if (ec)
        cb = b.lexically_normal();
    if (ca == cb)
        return true;
    // Hard links and bind mounts name one file by two paths.
    bool equivalent = fs::equivalent(a, b, ec);
    return !ec && equivalent;
}

// Nothing when the path is safe to write; else the file of the catalogue
// folder it names: a name the folder's files take, there, or any other name
// of one of them (a hard link, a bind mount).
std::optional<std::string> CatalogueFileAt(const CatalogueFolder& catalogue,
                                           const std::string& fullPath) {
    const fs::path folder = catalogue.Path();
    const fs::path target(fullPath);
    if (CatalogueFolder::IsOwnName(target.filename().string()) &&
        SameFile(target.parent_path(), folder))
        return (folder / target.filename()).string();
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (CatalogueFolder::IsOwnName(it->path().filename().string()) &&
            SameFile(target, it->path()))
            return it->path().string();
    }
    return std::nullopt;
}

std::string SizeInMegabytes(std::uint64_t bytes) {
    return NumberFormat::Current()->FormatGrouped(static_cast<double>(bytes) / 1048576.0, 1);
}

std::string TrimBlanks(const std::string& text) {
    const char* blanks = " \t\n\v\f\r";
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool IsYes(const std::string& answer) {
    std::string trimmed = TrimBlanks(answer);
    if (trimmed.size() != 3)
        return false;
    for (std::size_t i = 0; i < 3; ++i) {
        char c = trimmed[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != "yes"[i])
            return false;
    }
    return true;
}

// Shared by both exports: refuses an empty catalogue and a destination that
// is one of the catalogue's own files; answers the destination's full path.
std::optional<std::string> PrepareExport(const CatalogueLoad& loaded, const ParseResult& values) {
    if (loaded.Count == 0) {
        Console::Message("Database is empty. Nothing to export.");
        return std::nullopt;
    }
    const std::string output = values.GetText(kOutput).value_or("");
    if (output.empty()) {
        Console::Message("Error: the output path is empty: give the file to export to.");
        return std::nullopt;
    }
    std::string fullPath = FullPath(output);
    if (auto own = CatalogueFileAt(loaded.Store->Folder(), fullPath)) {
        const std::string_view what = CatalogueFolder::Describe(fs::path(*own).filename().string());
        Console::Message("Error: refusing to export to " + fullPath + ": it is " +
                         std::string(what) + " " + *own + " and would be destroyed.");
        return std::nullopt;
    }
    return fullPath;
}

int RunClean(const ParseResult& values, std::stop_token) {
    std::optional<CatalogueFolderLock> folderLock;
    const std::optional<CatalogueLoad> loaded =
        LoadCatalogue(values, CatalogueFolderLock::Access::Exclusive, folderLock);
    // A damaged catalogue has nothing to clean; "0 removed" would hide it.
    if (!loaded || !loaded->Loaded)
        return 1;
    const std::int64_t before = loaded->Count;
    DatabaseUtils::CleanupDatabase(*loaded->Store);
    auto after = static_cast<std::int64_t>(loaded->Store->Database.Entries.size());
    Console::Message("Cleanup complete: " + FormatCount(before - after) + " entries removed, " +
                     FormatCount(after) + " remaining.");
    return 0;
}

int RunClear(const ParseResult& values, std::stop_token token) {
    std::optional<CatalogueFolderLock> folderLock;
    const std::optional<CatalogueLoad> loaded =
        LoadCatalogue(values, CatalogueFolderLock::Access::Exclusive, folderLock);
    if (!loaded)
        return 1;
    const std::int64_t count = loaded->Count;
    if (count == 0) {
        Console::Message("Database is already empty.");
        return 0;
    }
    if (!values.GetFlag(kYes)) {
        Console::Write("WARNING: This will permanently delete all " + FormatCount(count) +
                       " entries. Type 'yes' to confirm: ");
        std::optional<std::string> answer = Console::ReadLine();
        if (!answer || !IsYes(*answer)) {
            Console::Message("Aborted.");
            return 1;
        }
    }
    // A Ctrl+C during the load or the prompt leaves the catalogue as it was.
    if (token.stop_requested())
        throw OperationCanceled();
    loaded->Store->Database.Entries.Clear();
    DatabaseUtils::SaveDatabase(*loaded->Store);
    Console::Message("Database cleared. " + FormatCount(count) + " entries removed.");
    return 0;
}

// The frame of both exports: the catalogue loaded, the target checked, the
// file written by `write`, which reports its size; false from it: failure.
int RunExportWith(const ParseResult& values,
                  const std::function<bool(const DatabaseWrapper& database, const std::string& path,
                                           std::uint64_t* bytes, std::string* failure)>& write,
                  const std::function<std::string(std::int64_t count, const std::string& path,
                                                  const std::string& megabytes)>& done) {
    std::optional<CatalogueFolderLock> folderLock;
    const std::optional<CatalogueLoad> loaded =
        LoadCatalogue(values, CatalogueFolderLock::Access::Shared, folderLock);
    if (!loaded)
        return 1;
    const std::int64_t count = loaded->Count;
    std::optional<std::string> path = PrepareExport(*loaded, values);
    if (!path)
        return 1;
    std::uint64_t bytes = 0;
    std::string failure;
    if (!write(loaded->Store->Database, *path, &bytes, &failure)) {
        Console::Message(failure.empty() ? std::string("Error: the export failed.")
                                         : "Error: the export failed: " + failure);
        return 1;
    }
    Console::Message(done(count, *path, SizeInMegabytes(bytes)));
    return 0;
}

int RunExport(const ParseResult& values, std::stop_token) {
    JsonOutputOptions options;
    options.WriteIndented = values.GetFlag(kPretty);
    return RunExportWith(
        values,
        [&](const DatabaseWrapper& database, const std::string& path, std::uint64_t* bytes,
            std::string* failure) {
            return DatabaseUtils::ExportDatabaseToJson(database, path, options, bytes, failure);
        },
        [](std::int64_t count, const std::string& path, const std::string& megabytes) {
            return "Exported " + FormatCount(count) + " entries to " + path + " (" + megabytes +
                   " MB).";
        });
}

int RunExportGrayBytes(const ParseResult& values, std::stop_token) {
    return RunExportWith(
        values,
        [](const DatabaseWrapper& database, const std::string& path, std::uint64_t* bytes,
           std::string* failure) {
            return DatabaseUtils::ExportGrayBytesDiagnostic(database, path, bytes, failure);
        },
        [](std::int64_t count, const std::string& path, const std::string& megabytes) {
            return "Exported graybytes for " + FormatCount(count) + " entries to " + path + " (" +
                   megabytes + " MB). This file contains no file paths or names.";
        });
}

}  // namespace

std::unique_ptr<Command> DatabaseCommand::Build() {
    auto db = std::make_unique<Command>("db", "Database maintenance commands.");
    db->AddSubcommand(BuildClean());
    db->AddSubcommand(BuildClear());
    db->AddSubcommand(BuildExport());
    db->AddSubcommand(BuildExportGrayBytes());
    return db;
}

std::unique_ptr<Command> DatabaseCommand::BuildClean() {
    auto command = std::make_unique<Command>(
        "clean", "Remove database entries for files that no longer exist on disk or have errors.");
    command->AddOption(SharedOptions::Db());
    command->SetAction(RunClean);
    return command;
}

std::unique_ptr<Command> DatabaseCommand::BuildClear() {
    auto command = std::make_unique<Command>(
        "clear", "Delete ALL entries from the scan database. This cannot be undone.");
    command->AddOption(SharedOptions::Db());
    command->AddOption(FlagOption(kYes, "Skip the confirmation prompt."));
    command->SetAction(RunClear);
    return command;
}

std::unique_ptr<Command> DatabaseCommand::BuildExport() {
    auto command = std::make_unique<Command>("export",
                                             "Export the scan database to a JSON file (includes "
                                             "fingerprints, media info, and perceptual hashes).");
    command->AddOption(OutputOption());
    command->AddOption(FlagOption(kPretty, "Write indented (pretty-printed) JSON."));
    command->AddOption(SharedOptions::Db());
    command->SetAction(RunExport);
    return command;
}

std::unique_ptr<Command> DatabaseCommand::BuildExportGrayBytes() {
    auto command =
        std::make_unique<Command>("export-graybytes",
                                  "Export only the 32x32 grayscale hashes and pHashes QEN "
                                  "computed, with NO file paths or names. Safe to "
                                  "attach to a bug report when diagnosing false matches.");
    command->AddOption(OutputOption());
    command->AddOption(SharedOptions::Db());
    command->SetAction(RunExportGrayBytes);
    return command;
}

}  // namespace qen
