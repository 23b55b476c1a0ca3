#pragma once
// The catalogue store: loading a catalogue (Catalogue, the value that knows
// its folder) in its current or an older form, saving it safely into its
// folder, the one-time repairs of stored data, and the clean-up. Every
// operation works on the catalogue its caller hands it.
//
// Files in the catalogue folder (CatalogueFolder names them):
//   ScannedFiles.db           the catalogue
//   ScannedFiles_new.db       a save in progress; renamed over the catalogue
//                             once it is complete and on disk
//   ScannedFiles._DAMAGED.db  a catalogue that failed to load, moved aside;
//                             a later one is numbered (._DAMAGED.2.db, ...)
//                             and never replaces an earlier copy
//   ScannedFiles.fpheal1      marker: the fingerprint repair has been done
//
// The store has no lock of its own around the catalogue: its callers keep
// loads, saves and clean-ups from running at the same time (the engine has
// one save lock). A save may run while analysis workers change entries;
// they write an entry only under its FileEntryLock, which the save takes
// while it encodes that entry. Saves of different processes exclude each
// other through an advisory lock on the temporary file; a load reads or
// removes that file only under a shared lock, so it waits for a save in
// progress instead of taking its half-written file for a damaged one.
//
// The folder may be shared with other users: every file of the catalogue
// is opened as an OwnFile (never through a link, never blocking on a FIFO),
// and a name that holds anything but our own file is not read; a save
// replaces it.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "core/catalogue/Catalogue.h"
#include "core/catalogue/CatalogueFolder.h"
#include "core/catalogue/DatabaseWrapper.h"

namespace qen {

struct JsonOutputOptions;

class DatabaseUtils {
public:
    static constexpr std::string_view kDatabaseFileName = CatalogueFolder::kCatalogueName;
    static constexpr std::string_view kTempDatabaseFileName = CatalogueFolder::kTempCatalogueName;
    static constexpr std::string_view kDamagedDatabaseFileName = CatalogueFolder::kDamagedCopyName;
    static constexpr std::string_view kHealMarkerFileName = CatalogueFolder::kHealMarkerName;

    // A catalogue without a folder, for code that runs without one a
    // command made: the tests and benchmarks fill it by hand, and an engine
    // that no start has handed a catalogue works on it. The program never
    // loads or saves it.
    static Catalogue& DefaultCatalogue();
    // Its entries.
    static DatabaseWrapper& Database() { return DefaultCatalogue().Database; }

    // Loads the catalogue file of the catalogue's folder into it. False
    // only when a file was found and could not be read (it is then moved
    // aside, DamagedCopyPath says where, and the entries stay as they
    // were). A damaged file never throws; failing to delete an empty file
    // does.
    static bool LoadDatabase(Catalogue& catalogue);
    // Writes the catalogue to its folder's catalogue file through the
    // temporary file. Errors reach the caller; the catalogue file is then
    // as it was.
    static void SaveDatabase(Catalogue& catalogue);
    // Removes entries whose file is gone or that failed (ThumbnailError,
    // MetadataError), logs the outcome and saves.
    static void CleanupDatabase(Catalogue& catalogue);

    // The current file form, from the magic on. Returns the number of
    // entries left out because they cannot be encoded.
    static std::size_t SerializeDatabaseStreaming(std::ostream& stream,
                                                  const DatabaseWrapper& database);
    // The rest of the current form, after the magic. Throws
    // CatalogueFormatError (or the stream's error) when it cannot be read.
    // A RegularFileStream's file is read at its offsets on the worker
    // threads; its own position is left where the header ended.
    static DatabaseWrapper DeserializeDatabaseStreaming(std::istream& stream);

    // The exports of a catalogue's entries (DatabaseExports.cpp). Each
    // answers true when the whole
    // document was written; a failure is logged and answered with false.
    // When asked, the number of bytes written is stored (the destination may
    // be a pipe, whose size cannot be read afterwards), and on failure the
    // error's message, for the user.
    // The catalogue JSON document, indented when the options ask for it:
    static bool ExportDatabaseToJson(const DatabaseWrapper& database, const std::string& path,
                                     const JsonOutputOptions& options,
                                     std::uint64_t* bytesWritten = nullptr,
                                     std::string* failure = nullptr);
    // the path-free gray-frame diagnostic, compact:
    static bool ExportGrayBytesDiagnostic(const DatabaseWrapper& database, const std::string& path,
                                          std::uint64_t* bytesWritten = nullptr,
                                          std::string* failure = nullptr);

    static void MigrateImageHashesIfNeeded(DatabaseWrapper& database);
    // Runs unless the catalogue's folder holds the repair marker.
    static void HealPoisonedFingerprintsIfNeeded(Catalogue& catalogue);
};

namespace detail {

// Runs in SaveDatabase after the temporary file is complete and on disk,
// just before it replaces the catalogue file. Tests use it to interrupt a
// save at its most delicate moment; empty otherwise.
void SetBeforeDatabaseReplaceHook(std::function<void()> hook);

}  // namespace detail
}  // namespace qen
