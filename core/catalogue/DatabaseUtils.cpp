#include "core/catalogue/DatabaseUtils.h"
#include "core/platform/DescriptorIo.h"
#include "core/platform/DescriptorWriteBuffer.h"
#include "core/platform/FileDescriptor.h"
#include "core/platform/OwnFile.h"
#include "core/platform/RegularFileStream.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <system_error>
#include <utility>
#include <vector>

#include "core/catalogue/CatalogueLogText.h"
#include "core/catalogue/LegacyDatabaseReader.h"
#include "core/catalogue/RecordCodec.h"
#include "core/common/DateTimeText.h"
#include "core/common/Extensions.h"
#include "core/common/PendingSaves.h"
#include "core/runtime/FileUtils.h"
#include "core/runtime/Logger.h"

namespace qen {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHealMarkerText =
    "Fingerprint error flags were reset once after the Stop-poisoning fix. Delete this file to run "
    "the reset again on next load.";
constexpr std::size_t kFileBufferSize = 1024 * 1024;

struct StoreState {
    std::mutex HookLock;                  // guards BeforeReplace
    std::function<void()> BeforeReplace;  // guarded by HookLock
};

StoreState& State() {
    static StoreState state;
    return state;
}

// Moves a catalogue that failed to load aside without replacing an earlier
// damaged copy: the first keeps the plain name, later ones are numbered
// (ScannedFiles._DAMAGED.2.db, ...), so every copy stays for a recovery.
// Answers the copy's path, or nothing when the file could not be moved.
std::optional<std::string> MoveAsideDamaged(const std::string& path, const std::string& folder) {
    const std::string_view name = DatabaseUtils::kDamagedDatabaseFileName;
    const std::string_view stem = name.substr(0, name.size() - std::string_view(".db").size());
    for (int number = 1; number < 10'000; ++number) {
        const std::string target = FileUtils::SafePathCombine(
            folder, number == 1 ? std::string(name)
                                : std::string(stem) + "." + std::to_string(number) + ".db");
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
            return target;
        if (errno == EEXIST)
            continue;
        if (errno != EINVAL)
            return std::nullopt;
        // A file system without the no-replace move: a hard link never
        // replaces either.
        if (::link(path.c_str(), target.c_str()) == 0) {
            ::unlink(path.c_str());
            return target;
        }
        if (errno != EEXIST)
            return std::nullopt;
    }
    return std::nullopt;
}

[[noreturn]] void ThrowErrno(const std::string& what, const std::string& path) {
    throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// True while the name still holds the file of the descriptor (a link under
// the name has an identity of its own, so it never passes).
bool IsStillNamed(int fd, const std::string& path) {
    struct stat opened {
    }, named{};
    return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &named) == 0 &&
           named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

void SyncFolder(const std::string& folder) {
    FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.Get() < 0 || ::fsync(dir.Get()) != 0)
        ThrowErrno("Flushing the catalogue folder has failed", folder);
}

// Opens the temporary file of a save under an exclusive advisory lock. A
// save of another process may hold the lock and then rename the file we
// opened over the catalogue: after waiting, the descriptor must still be
// the file at the path, else we start again with a fresh one. Anything but
// our own file under the name (a link, a FIFO, another user's file) is
// removed first, never written through.
FileDescriptor OpenLockedTempFile(const std::string& path) {
    for (;;) {
        std::error_code error;
        FileDescriptor fd = OwnFile::OpenOrCreate(path, O_RDWR, 0600, error);
        if (!fd.IsValid()) {
            throw fs::filesystem_error("Creating the temporary catalogue file has failed", path,
                                       error);
        }
        if (RetryOnInterrupt([&] { return ::flock(fd.Get(), LOCK_EX); }) != 0)
            ThrowErrno("Locking the temporary catalogue file has failed", path);
        if (IsStillNamed(fd.Get(), path)) {
            if (::ftruncate(fd.Get(), 0) != 0)
                ThrowErrno("Creating the temporary catalogue file has failed", path);
            return fd;
        }
    }
}

// The outcome of looking for a catalogue file to load.
struct LoadCandidate {
    FileDescriptor Fd;  // our file, when there is one to read
    std::uint64_t Size = 0;
    std::error_code Error;  // set when the file is there but cannot be opened

    bool IsPresent() const { return Fd.IsValid() || Error; }

    static LoadCandidate None() {
        LoadCandidate candidate;
        return candidate;
    }
    static LoadCandidate Unopened(std::error_code error) {
        LoadCandidate candidate;
        candidate.Error = error;
        return candidate;
    }
};

void LogNotOwn(const std::string& path) {
    Logger::Instance().Warn("The catalogue file '" + path +
                            "' is not a regular file of this user with a single name; it is "
                            "left alone and not read.");
}

// Opens a catalogue file for the load. The temporary file is read only
// under a shared lock: a save of another process holds the exclusive one
// from before it truncates the file until it has renamed it, so the load
// waits for it instead of reading (and then removing) a half-written file.
LoadCandidate OpenForLoad(const std::string& path, bool isTemp) {
    for (;;) {
        OwnFile::Opened opened = OwnFile::OpenExisting(path, O_RDONLY);
        switch (opened.Outcome) {
            case OwnFile::Opened::Kind::File:
                break;
            case OwnFile::Opened::Kind::NotOwn:
                LogNotOwn(path);
                return LoadCandidate::None();
            case OwnFile::Opened::Kind::Failed:
                return LoadCandidate::Unopened(opened.Error);
            default:  // missing, or a folder: no catalogue file at all
                return LoadCandidate::None();
        }
        if (isTemp) {
            if (RetryOnInterrupt([&] { return ::flock(opened.Fd.Get(), LOCK_SH); }) != 0)
                return LoadCandidate::Unopened({errno, std::generic_category()});
            struct stat now {};
            // The save we waited for has renamed it, or a new one replaced it.
            if (!IsStillNamed(opened.Fd.Get(), path) || ::fstat(opened.Fd.Get(), &now) != 0)
                continue;
            opened.Info = now;
        }
        LoadCandidate candidate;
        candidate.Fd = std::move(opened.Fd);
        candidate.Size = static_cast<std::uint64_t>(opened.Info.st_size);
        return candidate;
    }
}

bool IsExistingFile(const std::string& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    return !ec && fs::exists(status) && !fs::is_directory(status);
}

std::vector<std::uint8_t> ReadRest(std::istream& stream) {
    std::vector<std::uint8_t> bytes;
    char piece[64 * 1024];
    while (stream.read(piece, sizeof piece) || stream.gcount() > 0) {
        bytes.insert(bytes.end(), piece, piece + stream.gcount());
    }
    if (stream.bad())
        throw std::ios_base::failure("Reading the catalogue has failed.");
    return bytes;
}

// Reads a catalogue file in any of its forms.
DatabaseWrapper ReadDatabaseFile(int fd) {
    // The stream's own small buffer: the readers ask for large pieces, which
    // then go from the file straight into their blocks.
    RegularFileStream stream(FileDescriptor(::fcntl(fd, F_DUPFD_CLOEXEC, 0)));
    if (!stream)
        ThrowErrno("Opening the catalogue has failed", "");
    char magic[8] = {};
    stream.read(magic, 8);
    const auto got = static_cast<std::size_t>(stream.gcount());
    if (got == 8 && std::memcmp(magic, "QENDB002", 8) == 0) {
        return DatabaseUtils::DeserializeDatabaseStreaming(stream);
    }
    if (got == 8 && std::memcmp(magic, "QENDB001", 8) == 0) {
        const std::vector<std::uint8_t> payload = ReadRest(stream);
        auto database = RecordCodec::DecodeDatabaseWrapper(payload);
        if (!database)
            throw CatalogueFormatError("Database payload deserialized to null.");
        return std::move(*database);
    }
    std::vector<std::uint8_t> whole(magic, magic + got);
    stream.clear();
    const std::vector<std::uint8_t> rest = ReadRest(stream);
    whole.insert(whole.end(), rest.begin(), rest.end());
    DatabaseWrapper database = LegacyDatabaseReader::Read(whole);
    Logger::Instance().Info(
        "Legacy database format detected — it will be stored in the new format on the next save.");
    return database;
}

void WriteHealMarker(const std::string& path) {
    std::error_code error;
    FileDescriptor marker = OwnFile::OpenOrCreate(path, O_WRONLY, 0600, error);
    if (!marker.IsValid())
        throw fs::filesystem_error("Writing the repair marker has failed", path, error);
    if (::ftruncate(marker.Get(), 0) != 0)
        ThrowErrno("Writing the repair marker has failed", path);
    if (!WriteFull(marker.Get(), kHealMarkerText))
        ThrowErrno("Writing the repair marker has failed", path);
    if (::close(marker.Release()) != 0)
        ThrowErrno("Writing the repair marker has failed", path);
}

}  // namespace

Catalogue& DatabaseUtils::DefaultCatalogue() {
    static Catalogue catalogue;
    return catalogue;
}

bool DatabaseUtils::LoadDatabase(Catalogue& catalogue) {
    const CatalogueFolder& folder = catalogue.Folder();
    const std::string mainPath = folder.CataloguePath();
    const std::string tempPath = folder.TempCataloguePath();
    // Only a regular file of ours is a catalogue: a folder of that name is
    // no catalogue file at all, and anything else under the name (a link, a
    // FIFO, another user's file) is neither read nor moved aside.
    std::string path = tempPath;
    for (;;) {
        const bool isTemp = path == tempPath;
        LoadCandidate file = OpenForLoad(path, isTemp);
        if (!file.IsPresent()) {
            if (isTemp) {
                path = mainPath;
                continue;
            }
            MigrateImageHashesIfNeeded(catalogue.Database);
            return true;
        }
        if (file.Fd.IsValid() && file.Size == 0) {
            if (::unlink(path.c_str()) != 0 && errno != ENOENT)
                ThrowErrno("Deleting the empty catalogue file has failed", path);
            if (isTemp) {
                path = mainPath;
                continue;
            }
            MigrateImageHashesIfNeeded(catalogue.Database);
            return true;
        }

        Logger::Instance().Info("Found previously scanned files, importing...");
        const Stopwatch stopwatch;
        try {
            if (file.Error)
                throw fs::filesystem_error("Opening the catalogue has failed", path, file.Error);
            // Our descriptor (and with it the temporary file's shared lock)
            // stays open until a failure below has been dealt with.
            DatabaseWrapper loaded = ReadDatabaseFile(file.Fd.Get());
            catalogue.Database = std::move(loaded);
        } catch (const std::exception& error) {
            if (isTemp) {
                Logger::Instance().Warn("Importing previously scanned files from '" + path +
                                        "' has failed; retrying with the main database file.");
                ::unlink(path.c_str());
                path = mainPath;
                continue;
            }
            Logger::Instance().Error(
                std::string("Importing previously scanned files has failed because of: ") +
                error.what());
            const std::optional<std::string> copy = MoveAsideDamaged(path, folder.Path());
            catalogue.DamagedCopyPath = copy.value_or("");
            return false;
        }
        Logger::Instance().Info(
            "Previously scanned files imported. " +
            detail::GroupDigits(static_cast<std::int64_t>(catalogue.Database.Entries.size())) +
            " files in " + DateTimeText::FormatTimeSpan(stopwatch.Elapsed()));
        MigrateImageHashesIfNeeded(catalogue.Database);
        HealPoisonedFingerprintsIfNeeded(catalogue);
        return true;
    }
}

void DatabaseUtils::SaveDatabase(Catalogue& catalogue) {
    // A forced end of the process waits for the save to finish.
    const PendingSaves::Scope saving;
    const CatalogueFolder& catalogueFolder = catalogue.Folder();
    const DatabaseWrapper& database = catalogue.Database;
    Logger::Instance().Info(
        "Save scanned files to disk (" +
        detail::GroupDigits(static_cast<std::int64_t>(database.Entries.size())) + " files).");
    const std::string& folder = catalogueFolder.Path();
    const std::string tempPath = catalogueFolder.TempCataloguePath();
    const std::string mainPath = catalogueFolder.CataloguePath();
    {
        // The lock lasts until the file has replaced the catalogue, so no
        // other save can truncate it in between.
        FileDescriptor fd = OpenLockedTempFile(tempPath);
        {
            DescriptorWriteBuffer buffer(fd.Get(), kFileBufferSize, [&tempPath](int error) {
                errno = error;
                ThrowErrno("Writing the catalogue has failed", tempPath);
            });
            std::ostream stream(&buffer);
            stream.exceptions(std::ios::badbit | std::ios::failbit);
            SerializeDatabaseStreaming(stream, database);
        }
        // On disk before it replaces the catalogue: a power loss must not
        // leave a main file that is empty or half written.
        if (::fsync(fd.Get()) != 0)
            ThrowErrno("Flushing the temporary catalogue file has failed", tempPath);
        SyncFolder(folder);
        std::function<void()> hook;
        {
            std::lock_guard lock(State().HookLock);
            hook = State().BeforeReplace;
        }
        if (hook)
            hook();
        if (::rename(tempPath.c_str(), mainPath.c_str()) != 0) {
            ThrowErrno("Replacing the catalogue file has failed", mainPath);
        }
        SyncFolder(folder);
    }
    if (catalogue.HealMarkerPending) {
        try {
            WriteHealMarker(catalogueFolder.FilePath(kHealMarkerFileName));
            catalogue.HealMarkerPending = false;
        } catch (const std::exception&) {
            // Tried again by the next save.
        }
    }
}

void DatabaseUtils::CleanupDatabase(Catalogue& catalogue) {
    DatabaseWrapper& database = catalogue.Database;
    const Stopwatch stopwatch;
    const std::size_t removed = database.Entries.RemoveIf([](const FileEntry& entry) {
        const bool failed =
            HasFlag(entry.Flags, EntryFlags::ThumbnailError | EntryFlags::MetadataError);
        return failed || !IsExistingFile(entry.Path());
    });
    Logger::Instance().Info(
        "Database cleanup has finished in: " + DateTimeText::FormatTimeSpan(stopwatch.Elapsed()) +
        ", " + std::to_string(removed) + " entries have been removed");
    SaveDatabase(catalogue);
}

void DatabaseUtils::MigrateImageHashesIfNeeded(DatabaseWrapper& database) {
    if (database.ImageHashPipeline > 0)
        return;
    std::int64_t count = 0;
    for (const FileEntryPtr& entry : database.Entries) {
        if (!entry->IsImage())
            continue;
        if (entry->grayBytes.empty() && entry->PHashes.empty() && !entry->IsTooDark())
            continue;
        entry->grayBytes.clear();
        entry->PHashes.clear();
        entry->SetIsTooDark(false);
        ++count;
    }
    database.ImageHashPipeline = 1;
    if (count > 0) {
        Logger::Instance().Info(
            "Image hash migration: cleared cached hashes of " + detail::GroupDigits(count) +
            " image(s) — they will be re-hashed with the FFmpeg pipeline on the next scan.");
    }
}

void DatabaseUtils::HealPoisonedFingerprintsIfNeeded(Catalogue& catalogue) {
    // Only our own marker counts; the next save replaces anything else.
    struct stat marker {};
    const std::string markerPath = catalogue.Folder().FilePath(kHealMarkerFileName);
    if (::lstat(markerPath.c_str(), &marker) == 0 && OwnFile::IsOwn(marker))
        return;
    std::int64_t count = 0;
    for (const FileEntryPtr& entry : catalogue.Database.Entries) {
        if (!HasFlag(entry->Flags, EntryFlags::AudioFingerprintError))
            continue;
        entry->SetFlag(EntryFlags::AudioFingerprintError, false);
        ++count;
        const bool knownSilence =
            HasFlag(entry->Flags, EntryFlags::NoAudioTrack | EntryFlags::SilentAudioTrack);
        if (entry->AudioFingerprint && entry->AudioFingerprint->empty() && !knownSilence) {
            entry->AudioFingerprint.reset();
        }
    }
    catalogue.HealMarkerPending = true;
    if (count > 0) {
        Logger::Instance().Info(
            "Audio fingerprint repair: cleared the error flag on " + detail::GroupDigits(count) +
            " entries (possibly poisoned by stopping a scan in an older version) — they will be "
            "retried on the next scan.");
    }
}

namespace detail {

void SetBeforeDatabaseReplaceHook(std::function<void()> hook) {
    std::lock_guard lock(State().HookLock);
    State().BeforeReplace = std::move(hook);
}

}  // namespace detail
}  // namespace qen
