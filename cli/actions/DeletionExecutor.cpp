#include "cli/actions/DeletionExecutor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "cli/output/Console.h"
#include "cli/output/NameEscapeUtils.h"
#include "core/common/DateTimeText.h"
#include "core/common/OperationCanceled.h"
#include "core/platform/HeldFolder.h"
#include "core/platform/NewLine.h"
#include "core/platform/Trash.h"
#include "core/runtime/FileUtils.h"

namespace qen {
namespace {

namespace fs = std::filesystem;

using Identity = FolderItemId;

std::optional<Identity> IdentityOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return Identity::Of(info);
}

// One file that passed the checks, or the reason it is refused. Its folder
// is reached without following links, at check time and again at removal,
// and must then be the same folder (device and inode) as when it was
// checked; the removal goes through that held folder. Holding every folder
// open from the check to the end would run out of descriptors on a large
// plan, so only its identity is kept in between.
struct Victim {
    std::string Path;
    std::optional<std::string> Refusal;
    std::string FolderPath;            // Path without its last component
    std::string Name;                  // the last component of Path
    std::optional<Identity> FolderId;  // none when the folder did not exist
    std::optional<Identity> Entry;     // the entry itself (a link as the link)
    const DeletionGroup* Group = nullptr;
    const DuplicateItem* Item = nullptr;  // what the results say of it
};

std::optional<std::string> CheckPath(const std::string& path) {
    const fs::path p(path);
    if (path.empty() || !p.is_absolute() || p.lexically_normal().string() != path ||
        path.back() == '/') {
        return "the path is not an absolute, normal path";
    }
    if (!FileUtils::IsMediaExtension(FileUtils::GetExtension(path)))
        return "the path has no media file extension";
    return std::nullopt;
}

std::string FolderRefusal(const std::error_code& error) {
    if (error == std::errc::too_many_symbolic_link_levels)
        return "a folder on its path is a symbolic link";
    return "its folder cannot be opened: " + error.message();
}

bool IsMissing(const std::error_code& error) {
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

// Opens the victim's folder and looks at its entry; sets the refusal when
// the folder cannot be reached safely. A missing folder or name leaves the
// victim missing (no Entry).
HeldFolder HoldVictim(Victim& victim) {
    const fs::path p(victim.Path);
    victim.FolderPath = p.parent_path().string();
    victim.Name = p.filename().string();
    std::error_code error;
    HeldFolder folder = HeldFolder::Open(victim.FolderPath, error);
    if (IsMissing(error))
        return folder;
    if (error) {
        victim.Refusal = FolderRefusal(error);
        return folder;
    }
    victim.FolderId = folder.Identity();
    if (!victim.FolderId)
        victim.Refusal = "its folder cannot be looked at";
    else if (const std::optional<struct stat> entry = folder.Look(victim.Name, false))
        victim.Entry = Identity::Of(*entry);
    return folder;
}

// The results' modification time as ticks of UTC; nothing when the results
// hold none. An unspecified time is read as UTC, as the program writes it.
std::optional<std::int64_t> RecordedModification(const DuplicateItem& item) {
    const DateTime recorded = item.DateModified;
    if (recorded.Ticks() == 0)
        return std::nullopt;
    if (recorded.Kind() == DateTimeKind::Local ||
        recorded.Kind() == DateTimeKind::LocalAmbiguousDst) {
        const int offset = DateTimeText::LocalOffsetSeconds(
            recorded.Ticks(), recorded.Kind() == DateTimeKind::LocalAmbiguousDst);
        return recorded.Ticks() - std::int64_t{offset} * TimeSpan::kTicksPerSecond;
    }
    return recorded.Ticks();
}

DateTime ModificationOf(const struct stat& info) {
    return DateTime::FromUnixTime(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
}

// Whether the file on disk is the file the results describe: the same size
// (when they give one) and the same modification time (when they give one),
// the time compared to the precision the results carry: a time written with
// fewer fraction digits ends in zeros, so the file's time is cut to the same
// unit (at most a second).
std::optional<std::string> ChangeSinceResults(const struct stat& onDisk,
                                              const DuplicateItem& item) {
    if (item.SizeLong > 0 && static_cast<std::int64_t>(onDisk.st_size) != item.SizeLong) {
        return "it has changed since the results were written (" + std::to_string(onDisk.st_size) +
               " bytes on disk, " + std::to_string(item.SizeLong) + " in the results)";
    }
    if (const std::optional<std::int64_t> recorded = RecordedModification(item)) {
        std::int64_t unit = 1;
        while (unit < TimeSpan::kTicksPerSecond && *recorded % (unit * 10) == 0)
            unit *= 10;
        const DateTime modified = ModificationOf(onDisk);
        if (modified.Ticks() - modified.Ticks() % unit != *recorded) {
            return "it has changed since the results were written (modified " +
                   DateTimeText::FormatDateTime(modified) + " on disk, " +
                   DateTimeText::FormatDateTime(item.DateModified) + " in the results)";
        }
    }
    return std::nullopt;
}

// What the kept copies of a group say about giving up the others: nothing
// when one of them is on disk as the results describe it.
std::optional<std::string> KeptCopyRefusal(const DeletionGroup& group) {
    bool exists = false;
    for (const auto& item : group.Kept) {
        struct stat info {};
        if (CheckPath(item->Path()) != std::nullopt || ::stat(item->Path().c_str(), &info) != 0)
            continue;
        exists = true;
        if (!ChangeSinceResults(info, *item))
            return std::nullopt;
    }
    // Giving up the duplicates of a changed copy would lose the only copy
    // of what was compared.
    return exists ? "the kept copy of its group has changed since the results were written"
                  : "the kept copy of its group no longer exists";
}

// Why a victim may not go, or nothing.
std::optional<std::string> EntryRefusal(const Victim& victim, const HeldFolder& folder,
                                        const DuplicateItem& item, bool isKeptPath,
                                        const std::optional<std::string>& keptRefusal,
                                        const std::set<Identity>& kept) {
    const std::optional<struct stat> entry =
        victim.Entry ? folder.Look(victim.Name, false) : std::nullopt;
    const std::optional<struct stat> target =
        victim.Entry ? folder.Look(victim.Name, true) : std::nullopt;
    if (isKeptPath || (target && kept.count(Identity::Of(*target)) != 0))
        return "it is the same file as a kept copy";
    if (entry && S_ISDIR(entry->st_mode))
        return "it is a directory";
    if (keptRefusal)
        return keptRefusal;
    // The size and time in the results describe the file as it was
    // scanned; others on disk mean it is no longer that file.
    if (entry && !target && item.SizeLong > 0) {
        return "it has changed since the results were written (no bytes on disk, " +
               std::to_string(item.SizeLong) + " in the results)";
    }
    if (target)
        return ChangeSinceResults(*target, item);
    return std::nullopt;
}

// Checks every victim of the plan in order and drops repeated ones; fills
// `kept` with the identities of the kept files.
std::vector<Victim> CheckPlan(const std::vector<DeletionGroup>& plan, std::set<Identity>& kept) {
    std::set<std::string> keptPaths;
    for (const DeletionGroup& group : plan) {
        for (const auto& item : group.Kept) {
            keptPaths.insert(item->Path());
            if (auto id = IdentityOf(item->Path()))
                kept.insert(*id);
        }
    }
    std::vector<Victim> victims;
    std::set<std::string> seenPaths;
    std::set<Identity> seenEntries;
    for (const DeletionGroup& group : plan) {
        const std::optional<std::string> keptRefusal = KeptCopyRefusal(group);
        for (const auto& item : group.Victims) {
            const std::string& path = item->Path();
            if (!seenPaths.insert(path).second)
                continue;
            Victim victim;
            victim.Path = path;
            victim.Group = &group;
            victim.Item = item.get();
            victim.Refusal = CheckPath(path);
            HeldFolder folder;
            if (!victim.Refusal)
                folder = HoldVictim(victim);
            if (!victim.Refusal && victim.Entry && !seenEntries.insert(*victim.Entry).second)
                continue;
            if (!victim.Refusal) {
                victim.Refusal = EntryRefusal(victim, folder, *item, keptPaths.count(path) != 0,
                                              keptRefusal, kept);
            }
            victims.push_back(std::move(victim));
        }
    }
    return victims;
}

// Just before a removal: the victim's folder, reached again without
// following links, must be the checked one, the name in it must still lead
// to the checked entry, that entry must still be the file the results
// describe (its size and time: a file rewritten in place during the pause
// keeps its identity), and neither that entry nor its target may be a kept
// file, by the identities found at check time or by the group's kept paths
// as they are now. On success `folder` holds the folder for the removal.
// `gone` tells that the checked folder is there and the name is not in it
// (nor was it at check time, for a victim that was missing then): the file
// is gone, and no other file stands in its place. A folder that cannot be
// reached tells nothing of the file (it may be only moved aside) and is a
// refusal.
std::optional<std::string> Recheck(const Victim& victim, const std::set<Identity>& kept,
                                   HeldFolder& folder, bool& gone) {
    gone = false;
    std::error_code error;
    folder = HeldFolder::Open(victim.FolderPath, error);
    if (IsMissing(error))
        return "its folder cannot be reached: " + error.message();
    if (error || !victim.FolderId || folder.Identity() != victim.FolderId)
        return std::string("its folder was moved or replaced after it was checked");
    const std::optional<struct stat> entry = folder.Look(victim.Name, false);
    if (!entry) {
        const int cause = errno;
        gone = cause == ENOENT;
        return std::string(std::strerror(cause));
    }
    if (!victim.Entry)
        return std::string("it appeared after it was checked");
    if (Identity::Of(*entry) != *victim.Entry)
        return std::string("it was replaced after it was checked");
    std::set<Identity> keptNow;
    for (const auto& item : victim.Group->Kept) {
        if (auto id = IdentityOf(item->Path()))
            keptNow.insert(*id);
    }
    const std::optional<struct stat> target = folder.Look(victim.Name, true);
    if (target && victim.Item) {
        if (auto changed = ChangeSinceResults(*target, *victim.Item))
            return changed;
    }
    for (const std::optional<Identity>& id :
         {std::optional<Identity>(Identity::Of(*entry)),
          target ? std::optional<Identity>(Identity::Of(*target)) : std::nullopt}) {
        if (id && (kept.count(*id) != 0 || keptNow.count(*id) != 0))
            return std::string("it is the same file as a kept copy");
    }
    return std::nullopt;
}

// Waits up to the duration; true when the token was cancelled meanwhile.
bool WaitCancelled(std::chrono::milliseconds duration, std::stop_token token) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    return wake.wait_for(lock, token, duration, [] { return false; }) || token.stop_requested();
}

// Removes the checked entry from its held folder. A file that is gone
// from its checked folder counts as deleted.
std::optional<std::string> DeletePermanently(const Victim& victim, const std::set<Identity>& kept) {
    HeldFolder folder;
    bool gone = false;
    if (auto refusal = Recheck(victim, kept, folder, gone))
        return gone ? std::nullopt : refusal;
    const std::error_code error = folder.Remove(victim.Name);
    if (!error || error == std::errc::no_such_file_or_directory)
        return std::nullopt;
    return error.message();
}

// Renames the checked entry from its held folder into the trash of its file
// system: no path is looked up after the re-check.
std::optional<std::string> MoveToTrash(const Victim& victim, const std::set<Identity>& kept) {
    if (!victim.Entry)
        return std::string(std::strerror(ENOENT));
    HeldFolder folder;
    bool gone = false;
    if (auto refusal = Recheck(victim, kept, folder, gone))
        return refusal;
    return Trash::MoveToTrash(folder, victim.FolderPath, victim.Name, *victim.Entry);
}

}  // namespace

int DeletionExecutor::Execute(const std::vector<DeletionGroup>& plan, bool dryRun, bool permanent,
                              std::stop_token token, bool listOnStandardError) {
    std::set<Identity> kept;
    const std::vector<Victim> victims = CheckPlan(plan, kept);
    if (victims.empty()) {
        Console::Message("No files selected for deletion by the chosen strategy.");
        return 0;
    }
    std::size_t accepted = 0;
    for (const Victim& victim : victims)
        accepted += victim.Refusal ? 0 : 1;

    if (!dryRun && accepted > 0) {
        Console::Message("");
        Console::Message("WARNING: Automatic deletion is not recommended.");
        Console::Message("         " + std::to_string(accepted) + " file(s) will be " +
                         (permanent ? "permanently deleted" : "moved to trash") + ".");
        // Only a permanent deletion is final; the trash gives its files back.
        Console::Message(
            std::string("         ") +
            (permanent ? "This action cannot be undone." : "They can be restored from the trash.") +
            " Proceeding in 3 seconds... (Ctrl+C to abort)");
        if (token.stop_requested() || WaitCancelled(std::chrono::milliseconds(3000), token)) {
            Console::Message("Aborted: nothing was deleted.");
            throw OperationCanceled();
        }
    }

    int deleted = 0;
    int failed = 0;
    for (const Victim& victim : victims) {
        const std::string shown = NameEscapeUtils::Escape(victim.Path);
        if (victim.Refusal) {
            Console::Message("Failed to delete '" + shown + "': " + *victim.Refusal);
            ++failed;
            continue;
        }
        if (dryRun) {
            const std::string line = "[dry-run] would delete: " + shown;
            if (listOnStandardError)
                Console::Message(line);
            else
                Console::Result(line + std::string(kNewLine));
            continue;
        }
        if (token.stop_requested())
            throw OperationCanceled();
        const std::optional<std::string> error =
            permanent ? DeletePermanently(victim, kept) : MoveToTrash(victim, kept);
        if (error) {
            Console::Message("Failed to delete '" + shown + "': " + *error);
            ++failed;
        } else {
            Console::Message("Deleted: " + shown);
            ++deleted;
        }
    }

    if (dryRun) {
        Console::Message(
            "[dry-run] " + std::to_string(accepted) +
            " file(s) would be deleted. Use --delete or --delete-permanent to proceed.");
    } else {
        Console::Message("Done. " + std::to_string(deleted) + " deleted, " +
                         std::to_string(failed) + " failed.");
    }
    return failed;
}

}  // namespace qen
