#include "cli/commands/RunSetUp.h"

#include <cstddef>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "cli/commands/ScanRunner.h"
#include "cli/commands/SharedOptions.h"
#include "cli/output/CatalogueMessages.h"
#include "cli/output/CliJsonContext.h"
#include "cli/output/Console.h"
#include "cli/output/ResultFormatter.h"
#include "core/common/Wildcard.h"
#include "core/engine/journal/ScanCrashJournal.h"
#include "core/engine/run/ScanEngine.h"
#include "core/platform/DescriptorWriteBuffer.h"
#include "core/platform/NewLine.h"

namespace qen {
namespace {

namespace fs = std::filesystem;

// The report goes to its file through a buffer of this size.
constexpr std::size_t kReportBufferBytes = 1 << 16;

std::string FullPath(const std::string& path) {
    return fs::absolute(fs::path(path)).lexically_normal().string();
}

}  // namespace

RunSetUp::RunSetUp(ScanEngine& engine, const ParseResult& values, Kind kind)
    : Engine(engine), Values(values), TheKind(kind) {}

bool RunSetUp::Prepare(std::stop_token token) {
    if (Reports() && !CheckReportOutput())
        return false;
    if (!SetUpSettings())
        return false;
    WarnAboutExcludedFolders();
    if (Scans()) {
        if (Engine.Settings.IncludeList().empty()) {
            Console::Message("Error: at least one --include path is required.");
            return false;
        }
        if (!AnyIncludeFolderReadable())
            return false;
    }
    // The one answer, for the lock, the checks and the engine's run; the
    // settings file's folder counts only when --db is not given. (A --db
    // that names no folder was refused above, unless it went meanwhile.)
    std::string problem;
    Catalogue =
        CatalogueFolder::Resolve(Values.GetText(SharedOptions::kDb), SettingsFolder, problem);
    if (!Catalogue) {
        Console::Message("Error: " + problem);
        return false;
    }
    // A comparison saves the catalogue too (crash quarantine, its end).
    if (!LockFolder(*Catalogue, CatalogueFolderLock::Access::Exclusive, FolderLock))
        return false;
    if (const auto empty = CatalogueMessages::EmptyFile(*Catalogue))
        Console::Message(*empty);
    if (Scans()) {
        if (!RequireWritable(*Catalogue) || !CheckSuspectsList())
            return false;
    } else {
        if (!OpenReport())
            return false;
        // A catalogue on read-only media can still be compared; only the
        // save (crash quarantine, checkpoints, the end) is left out.
        const std::string& folder = Catalogue->Path();
        if (const auto problem = CatalogueMessages::FolderWriteProblem(folder)) {
            Console::Message("Warning: the catalogue folder '" + folder + "' cannot be written (" +
                             *problem + "); comparing without saving anything.");
            Engine.CatalogueReadOnly = true;
        }
    }
    ScanRunner::WireProgress(Engine);
    // AI matching in a comparison uses only the embeddings earlier scans
    // cached; only the AI partial pass needs the components themselves.
    if (Scans() || Engine.Settings.EnableAiPartialDetection)
        ScanRunner::EnsureAiComponentsAsync(Engine.Settings, token);
    // The report's file is opened before the scan, so that a file that
    // cannot be written costs no run and never leaves a deletion without
    // its report.
    return !(Scans() && Reports()) || OpenReport();
}

bool RunSetUp::CheckReportOutput() const {
    const auto output = Values.GetText(SharedOptions::kOutput);
    if (output && output->empty()) {
        Console::Message("Error: the output path is empty: give the file to write the results to.");
        return false;
    }
    return true;
}

bool RunSetUp::SetUpSettings() {
    // A --db that names no folder is refused before anything else is read.
    const std::optional<std::string> db = Values.GetText(SharedOptions::kDb);
    std::string problem;
    if (!CatalogueFolder::CheckOption(db, problem)) {
        Console::Message("Error: " + problem);
        return false;
    }
    try {
        Engine.Settings = ScanRunner::LoadOrCreateSettings(
            Values.GetText(SharedOptions::kSettings), [this](Settings& settings) {
                SettingsFolder = settings.CustomDatabaseFolder;
                SharedOptions::ApplyToSettings(settings, Values);
            });
    } catch (const SettingsFileRefused& refused) {
        Console::Message(refused.what());
        return false;
    }
    return true;
}

bool RunSetUp::AnyIncludeFolderReadable() const {
    std::string warnings;
    for (const std::string& folder : Engine.Settings.IncludeList()) {
        std::error_code ec;
        if (fs::is_directory(folder, ec) && !ec) {
            const fs::directory_iterator listing(folder, ec);
            if (!ec)
                return true;
        }
        warnings += ScanRunner::SkippedIncludeFolderLine(folder) + std::string(kNewLine);
    }
    // A scan of nothing would end as "complete" (or with an empty report)
    // and look like a library without duplicates.
    Console::Write(warnings);
    Console::Message("Error: none of the included folders could be read.");
    return false;
}

void RunSetUp::WarnAboutExcludedFolders() const {
    // A mistyped -e would let the folder the user meant to keep out into
    // the run, and into a deletion.
    std::string warnings;
    for (const std::string& folder : Values.GetTexts(SharedOptions::kExclude)) {
        if (folder.empty() || WildcardPattern::HasWildcard(folder))
            continue;
        std::error_code ec;
        const fs::file_status status = fs::status(folder, ec);
        const char* problem = nullptr;
        if (status.type() == fs::file_type::not_found)
            problem = "does not exist";
        else if (!ec && status.type() != fs::file_type::directory)
            problem = "is not a folder";
        if (!problem)
            continue;
        warnings += "Warning: the excluded folder '" + ScanRunner::ShownFolder(folder) + "' " +
                    problem + ", so it keeps nothing out of the run." + std::string(kNewLine);
    }
    Console::Write(warnings);
}

bool RunSetUp::CheckSuspectsList() const {
    // Without the crash journal's list of suspects a kill could not be told
    // from a crash on the next run.
    if (const auto problem = ScanCrashJournal::CheckSuspectsList(*Catalogue)) {
        Console::Message(
            "Error: the list of files in progress at a crash cannot be written in "
            "the catalogue folder (" +
            *problem + "); no scan is started.");
        return false;
    }
    return true;
}

bool RunSetUp::LockFolder(const CatalogueFolder& folder, CatalogueFolderLock::Access access,
                          std::optional<CatalogueFolderLock>& folderLock) {
    try {
        folderLock.emplace(CatalogueFolderLock::Acquire(folder.Path(), access));
    } catch (const CatalogueFolderRefused& busy) {
        Console::Message(std::string("Error: ") + busy.what());
        return false;
    }
    for (const std::string& warning :
         CatalogueMessages::Planted(folder, access == CatalogueFolderLock::Access::Exclusive))
        Console::Message(warning);
    return true;
}

bool RunSetUp::RequireWritable(const CatalogueFolder& folder) {
    if (const auto problem = CatalogueMessages::FolderWriteProblem(folder.Path())) {
        Console::Message(CatalogueMessages::CannotWrite(folder.Path(), *problem));
        return false;
    }
    return true;
}

bool RunSetUp::OpenReport() {
    OutputPath = Values.GetText(SharedOptions::kOutput);
    Report = OutputFile();
    if (!OutputPath)
        return true;
    const std::string fullPath = FullPath(*OutputPath);
    std::error_code error;
    Report = OutputFile::Open(fullPath, error);
    if (error) {
        Console::Message("Error: Could not write the results to '" + fullPath +
                         "': " + error.message());
        return false;
    }
    return true;
}

void RunSetUp::WriteReport(const DuplicateItemList& results) {
    const OutputFormat format =
        ResultFormatter::ParseFormat(Values.GetText(SharedOptions::kFormat).value_or("text"));
    if (!OutputPath) {
        Console::Result(ResultFormatter::Format(results, format));
        return;
    }
    const std::string fullPath = FullPath(*OutputPath);
    OutputFile file = std::move(Report);
    const std::string failure = "Could not write the results to '" + fullPath + "'";
    {
        // A failed write throws at once, through the stream; the file is
        // then never committed and the name keeps what it held.
        DescriptorWriteBuffer buffer(file.Descriptor(), kReportBufferBytes, [&failure](int error) {
            throw std::system_error(error, std::generic_category(), failure);
        });
        std::ostream stream(&buffer);
        stream.exceptions(std::ios::badbit);
        // The JSON document is streamed to the file in blocks; the other
        // formats are written as one text.
        if (format == OutputFormat::Json) {
            CliJsonContext::WriteGroups(stream, ResultFormatter::BuildGroups(results));
        } else {
            const std::string text = ResultFormatter::Format(results, format);
            stream.write(text.data(), static_cast<std::streamsize>(text.size()));
        }
        stream.flush();
    }
    if (const std::error_code error = file.Commit())
        throw std::system_error(error, failure);
    Console::Message("Results written to: " + fullPath);
}

}  // namespace qen
