#pragma once
// The catalogue store: the one process-wide catalogue, loading it in its
// current or an older form from a catalogue folder, saving it safely there,
// the one-time repairs of stored data, and the clean-up. The folder is the
// caller's (CatalogueFolder): every operation that touches a file takes it.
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

    // The process-wide catalogue. Replaced only by a successful load;
    // otherwise its users change it in place.
    static DatabaseWrapper& Database();

    // True once the fingerprint repair ran while its marker was missing;
    // the next save writes the marker and clears it.
    static bool HealMarkerPending();
    static void SetHealMarkerPending(bool pending);

    // Loads the folder's catalogue file into Database(). False only when a
    // file was found and could not be read (it is then moved aside and
    // Database() keeps what it held). A damaged file never throws; failing
    // to delete an empty file does.
    static bool LoadDatabase(const CatalogueFolder& folder);
    // Where the last failed load moved the catalogue file; empty when it
    // could not be moved (or no load has failed).
    static std::string LastDamagedCopyPath();
    // Writes Database() to the folder's catalogue file through the temporary
    // file. Errors reach the caller; the catalogue file is then as it was.
    static void SaveDatabase(const CatalogueFolder& folder);
    // Removes entries whose file is gone or that failed (ThumbnailError,
    // MetadataError), logs the outcome and saves into the folder.
    static void CleanupDatabase(const CatalogueFolder& folder);

    // The current file form, from the magic on. Returns the number of
    // entries left out because they cannot be encoded.
    static std::size_t SerializeDatabaseStreaming(std::ostream& stream,
                                                  const DatabaseWrapper& database);
    // The rest of the current form, after the magic. Throws
    // CatalogueFormatError (or the stream's error) when it cannot be read.
    // A RegularFileStream's file is read at its offsets on the worker
    // threads; its own position is left where the header ended.
    static DatabaseWrapper DeserializeDatabaseStreaming(std::istream& stream);

    // The exports (DatabaseExports.cpp). Each answers true when the whole
    // document was written; a failure is logged and answered with false.
    // When asked, the number of bytes written is stored (the destination may
    // be a pipe, whose size cannot be read afterwards), and on failure the
    // error's message, for the user.
    // The catalogue JSON document, indented when the options ask for it:
    static bool ExportDatabaseToJson(const std::string& path, const JsonOutputOptions& options,
                                     std::uint64_t* bytesWritten = nullptr,
                                     std::string* failure = nullptr);
    // the path-free gray-frame diagnostic, compact:
    static bool ExportGrayBytesDiagnostic(const std::string& path,
                                          std::uint64_t* bytesWritten = nullptr,
                                          std::string* failure = nullptr);

    static void MigrateImageHashesIfNeeded();
    // Runs unless the folder holds the repair marker.
    static void HealPoisonedFingerprintsIfNeeded(const CatalogueFolder& folder);
};

namespace detail {

// Runs in SaveDatabase after the temporary file is complete and on disk,
// just before it replaces the catalogue file. Tests use it to interrupt a
// save at its most delicate moment; empty otherwise.
void SetBeforeDatabaseReplaceHook(std::function<void()> hook);

}  // namespace detail
}  // namespace qen
