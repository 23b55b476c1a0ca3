#include "cli/commands/ScanAndCompareCommand.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <streambuf>
#include <system_error>
#include <vector>

#include "cli/commands/ScanRunner.h"
#include "cli/commands/SharedOptions.h"
#include "cli/output/CatalogueMessages.h"
#include "cli/output/CliJsonContext.h"
#include "cli/output/Console.h"
#include "cli/output/NameEscapeUtils.h"
#include "cli/output/ResultFormatter.h"
#include "core/catalogue/CatalogueFolder.h"
#include "core/catalogue/DatabaseUtils.h"
#include "core/common/Utf8Lossy.h"
#include "core/engine/ScanCrashJournal.h"
#include "core/engine/ScanEngine.h"
#include "core/platform/DescriptorIo.h"
#include "core/platform/NewLine.h"

namespace qen {
namespace {

namespace fs = std::filesystem;

constexpr const char* kAction = "--action";
constexpr const char* kDryRun = "--dry-run";
constexpr const char* kDelete = "--delete";
constexpr const char* kDeletePermanent = "--delete-permanent";

// Writes to a descriptor through a 64 KiB buffer; the first failure of a
// write is kept in Error and ends the writing.
class DescriptorBuffer : public std::streambuf {
public:
    explicit DescriptorBuffer(int fd) : Fd(fd), Bytes(1 << 16) {
        setp(Bytes.data(), Bytes.data() + Bytes.size());
    }
    std::error_code Error;

protected:
    int_type overflow(int_type ch) override {
        if (!Drain())
            return traits_type::eof();
        if (!traits_type::eq_int_type(ch, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(ch);
            pbump(1);
        }
        return traits_type::not_eof(ch);
    }
    int sync() override { return Drain() ? 0 : -1; }

private:
    bool Drain() {
        const auto size = static_cast<std::size_t>(pptr() - pbase());
        if (size > 0 && !Error && !WriteFull(Fd, pbase(), size))
            Error = std::error_code(errno, std::generic_category());
        setp(Bytes.data(), Bytes.data() + Bytes.size());
        return !Error;
    }

    int Fd;
    std::vector<char> Bytes;
};

int Run(const ParseResult& values, std::stop_token token) {
    ScanEngine engine;
    std::optional<CatalogueFolderLock> folderLock;
    if (!ScanAndCompareCommand::CheckReportOutput(values) ||
        !ScanAndCompareCommand::SetUpScanRun(engine, values, token, folderLock))
        return 1;
    // The report's file is opened before the scan, so that a file that
    // cannot be written costs no run and never leaves a deletion without
    // its report.
    const std::optional<std::string> output = values.GetText(SharedOptions::kOutput);
    OutputFile report;
    if (!ScanAndCompareCommand::TryOpenReport(output, report))
        return 1;
    const DuplicateItemList results = ScanRunner::RunScanAndCompareAsync(engine, token);

    const OutputFormat format =
        ResultFormatter::ParseFormat(values.GetText(SharedOptions::kFormat).value_or("text"));
    int failures = 0;
    if (const OptionValue* strategy = values.Find(kAction)) {
        DeletionRequest request = ScanAndCompareCommand::DeletionChoice(values, *strategy);
        // A report on standard output is read by jq or `mark -i`: nothing
        // else may be mixed into it.
        request.ListOnStandardError = !output;
        failures = DeletionActions::SelectAndExecute(results, request, token);
    }
    ScanAndCompareCommand::WriteReport(results, format, output, std::move(report));
    return failures > 0 ? 1 : 0;
}

}  // namespace

std::unique_ptr<Command> ScanAndCompareCommand::Build() {
    auto command = std::make_unique<Command>(
        "scan-and-compare", "Enumerate files, build hashes, and find duplicates in one step.");
    SharedOptions::AddScanOptions(*command);
    OptionSpec action;
    action.Name = kAction;
    action.Kind = OptionKind::Text;
    action.Description =
        "Automatically mark files for deletion using a strategy (see 'mark --help'). Implies "
        "--dry-run unless --delete or --delete-permanent is also specified.";
    action.Parser = DeletionActions::ParseStrategy;
    command->AddOption(action);
    command->AddOption(FlagOption(kDryRun,
                                  "Print which files would be deleted without deleting anything. "
                                  "Default when --action is specified."));
    command->AddOption(FlagOption(kDelete, "Move marked files to the system recycle bin / trash."));
    command->AddOption(
        FlagOption(kDeletePermanent, "Permanently delete marked files. WARNING: irreversible."));
    command->AddConflictingFlags(kDelete, kDeletePermanent);
    // Without a strategy nothing is selected: a --delete would be ignored
    // without a word.
    command->AddFlagNeeding(kDelete, kAction);
    command->AddFlagNeeding(kDeletePermanent, kAction);
    command->SetAction(Run);
    return command;
}

bool ScanAndCompareCommand::SetUpRun(ScanEngine& engine, const ParseResult& values) {
    // A --db that names no folder is refused before anything else is read.
    const std::optional<std::string> db = values.GetText(SharedOptions::kDb);
    std::string problem;
    if (!CatalogueFolder::Resolve(db, {}, problem)) {
        Console::Message("Error: " + problem);
        return false;
    }
    try {
        engine.Settings =
            ScanRunner::LoadOrCreateSettings(values.GetText(SharedOptions::kSettings));
    } catch (const SettingsFileRefused& refused) {
        Console::Message(refused.what());
        return false;
    }
    const std::optional<CatalogueFolder> folder =
        CatalogueFolder::Resolve(db, engine.Settings.CustomDatabaseFolder, problem);
    SharedOptions::ApplyToSettings(engine.Settings, values);
    // The one answer, for the store here and for the engine's run.
    engine.Settings.CustomDatabaseFolder = folder->Chosen();
    folder->Use();
    return true;
}

bool ScanAndCompareCommand::CheckReportOutput(const ParseResult& values) {
    const auto output = values.GetText(SharedOptions::kOutput);
    if (output && output->empty()) {
        Console::Message("Error: the output path is empty: give the file to write the results to.");
        return false;
    }
    return true;
}

bool ScanAndCompareCommand::SetUpScanRun(ScanEngine& engine, const ParseResult& values,
                                         std::stop_token token,
                                         std::optional<CatalogueFolderLock>& folderLock) {
    if (!SetUpRun(engine, values))
        return false;
    if (engine.Settings.IncludeList().empty()) {
        Console::Message("Error: at least one --include path is required.");
        return false;
    }
    if (!AnyIncludeFolderReadable(engine.Settings))
        return false;
    if (!LockCatalogueFolder(folderLock))
        return false;
    const std::string folder = DatabaseUtils::DatabaseFolder();
    if (const auto problem = CatalogueMessages::FolderWriteProblem(folder)) {
        Console::Message(CatalogueMessages::CannotWrite(folder, *problem));
        return false;
    }
    // Without the crash journal's list of suspects a kill could not be told
    // from a crash on the next run.
    if (const auto problem = ScanCrashJournal::CheckSuspectsList(folder)) {
        Console::Message(
            "Error: the list of files in progress at a crash cannot be written in "
            "the catalogue folder (" +
            *problem + "); no scan is started.");
        return false;
    }
    ScanRunner::WireProgress(engine);
    ScanRunner::EnsureAiComponentsAsync(engine.Settings, token);
    return true;
}

bool ScanAndCompareCommand::AnyIncludeFolderReadable(const qen::Settings& settings) {
    std::string warnings;
    for (const std::string& folder : settings.IncludeList()) {
        std::error_code ec;
        if (fs::is_directory(folder, ec) && !ec) {
            const fs::directory_iterator listing(folder, ec);
            if (!ec)
                return true;
        }
        std::string shown = fs::absolute(fs::path(folder), ec).lexically_normal().string();
        if (ec)
            shown = folder;
        while (shown.size() > 1 && shown.back() == '/')
            shown.pop_back();
        warnings += "[scan] Warning: the included folder '" +
                    NameEscapeUtils::Escape(Utf8::ReplaceInvalid(shown)) +
                    "' does not exist or cannot be read; it was skipped." + std::string(kNewLine);
    }
    // A scan of nothing would end as "complete" (or with an empty report)
    // and look like a library without duplicates.
    Console::Write(warnings);
    Console::Message("Error: none of the included folders could be read.");
    return false;
}

bool ScanAndCompareCommand::LockCatalogueFolder(std::optional<CatalogueFolderLock>& folderLock) {
    try {
        folderLock.emplace(CatalogueFolderLock::Acquire(DatabaseUtils::DatabaseFolder(),
                                                        CatalogueFolderLock::Access::Exclusive));
    } catch (const CatalogueFolderRefused& busy) {
        Console::Message(std::string("Error: ") + busy.what());
        return false;
    }
    return true;
}

DeletionRequest ScanAndCompareCommand::DeletionChoice(const ParseResult& values,
                                                      OptionValue strategy) {
    DeletionRequest request;
    request.Strategy = std::move(strategy);
    const bool remove = values.GetFlag(kDelete) || values.GetFlag(kDeletePermanent);
    request.DryRun = !remove || values.GetFlag(kDryRun);
    request.Permanent = values.GetFlag(kDeletePermanent);
    return request;
}

bool ScanAndCompareCommand::TryOpenReport(const std::optional<std::string>& output,
                                          OutputFile& file) {
    file = OutputFile();
    if (!output)
        return true;
    const fs::path fullPath = fs::absolute(fs::path(*output)).lexically_normal();
    std::error_code error;
    file = OutputFile::Open(fullPath.string(), error);
    if (error) {
        Console::Message("Error: Could not write the results to '" + fullPath.string() +
                         "': " + error.message());
        return false;
    }
    return true;
}

void ScanAndCompareCommand::WriteReport(const DuplicateItemList& results, OutputFormat format,
                                        const std::optional<std::string>& output, OutputFile file) {
    if (!output) {
        Console::Result(ResultFormatter::Format(results, format));
        return;
    }
    const fs::path fullPath = fs::absolute(fs::path(*output)).lexically_normal();
    std::error_code error;
    {
        DescriptorBuffer buffer(file.Descriptor());
        std::ostream stream(&buffer);
        // The JSON document is streamed to the file in blocks; the other
        // formats are written as one text.
        if (format == OutputFormat::Json) {
            CliJsonContext::WriteGroups(stream, ResultFormatter::BuildGroups(results));
        } else {
            const std::string text = ResultFormatter::Format(results, format);
            stream.write(text.data(), static_cast<std::streamsize>(text.size()));
        }
        stream.flush();
        error = buffer.Error;
        if (!error && !stream)
            error = std::make_error_code(std::errc::io_error);
    }
    if (!error)
        error = file.Commit();
    if (error)
        throw std::system_error(error,
                                "Could not write the results to '" + fullPath.string() + "'");
    Console::Message("Results written to: " + fullPath.string());
}

}  // namespace qen
