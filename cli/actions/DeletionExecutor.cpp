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

#include "cli/actions/DeletionLock.h"
#include "cli/output/Console.h"
#include "cli/output/NameEscapeUtils.h"
#include "core/common/DateTimeText.h"
#include "core/common/OperationCanceled.h"
#include "core/platform/HeldFolder.h"
#include "core/platform/NewLine.h"
#include "core/platform/Trash.h"
#include "core/runtime/CoreUtils.h"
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

struct KeptCheck;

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
    KeptCheck* Kept = nullptr;            // the kept copies of its group
    const DuplicateItem* Item = nullptr;  // what the results say of it
};

std::optional<std::string> CheckPath(const std::string& path) {
    const fs::path p(path);
    // A NUL ends the name for every system call: "/home/u/thesis.txt\0.mp4"
    // would reach /home/u/thesis.txt while the text ends in a media extension.
    if (path.empty() || path.find('\0') != std::string::npos || !p.is_absolute() ||
        p.lexically_normal().string() != path || path.back() == '/') {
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

// A kept copy that was on disk as the results describe it when the plan
// was checked, with the file it was then.
struct SoundCopy {
    const DuplicateItem* Item = nullptr;
    Identity Id;
};

// What the kept copies of a group say about giving up the others. The
// others may go while one kept copy is on disk as the results describe it:
// giving up the duplicates of a changed or missing copy would lose the only
// copy of what was compared. That holds from the check to the last removal,
// so the copies found sound are looked at again right before each removal
// of the group; once that fails, nothing more of the group is removed.
struct KeptCheck {
    std::vector<SoundCopy> Sound;
    std::optional<std::string> Refusal;  // at check time, or since a failed re-check
};

// Why a kept copy does not stand for its group (its stat, or the error of
// looking at it); `checked` is the file it was at check time, if known.
std::optional<std::string> KeptCopyProblem(const struct stat* info, int error,
                                           const DuplicateItem& item,
                                           const std::optional<Identity>& checked) {
    if (info == nullptr) {
        if (error == ENOENT || error == ENOTDIR)
            return "the kept copy of its group no longer exists";
        return "the kept copy of its group cannot be looked at: " +
               std::string(std::strerror(error));
    }
    if (checked && Identity::Of(*info) != *checked)
        return "the kept copy of its group was replaced after it was checked";
    if (ChangeSinceResults(*info, item))
        return "the kept copy of its group has changed since the results were written";
    return std::nullopt;
}

KeptCheck CheckKeptCopies(const DeletionGroup& group) {
    KeptCheck check;
    // A copy that is there but changed tells more than one that is gone.
    std::optional<std::string> changed;
    std::optional<std::string> missing;
    for (const auto& item : group.Kept) {
        if (CheckPath(item->Path()) != std::nullopt)
            continue;
        struct stat info {};
        const bool found = ::stat(item->Path().c_str(), &info) == 0;
        const int error = errno;
        auto problem = KeptCopyProblem(found ? &info : nullptr, error, *item, std::nullopt);
        if (!problem)
            check.Sound.push_back({item.get(), Identity::Of(info)});
        else if (found && !changed)
            changed = std::move(problem);
        else if (!found && !missing)
            missing = std::move(problem);
    }
    if (check.Sound.empty()) {
        check.Refusal = changed   ? changed
                        : missing ? missing
                                  : "the kept copy of its group no longer exists";
    }
    return check;
}

// Right before a removal: one of the copies found sound must still be the
// same file (device and inode) under its path, of the size and time the
// results give. Records the first failure for the rest of the group.
std::optional<std::string> RecheckKeptCopies(KeptCheck& check) {
    if (check.Refusal)
        return check.Refusal;
    std::optional<std::string> first;
    for (const SoundCopy& copy : check.Sound) {
        struct stat info {};
        const bool found = ::stat(copy.Item->Path().c_str(), &info) == 0;
        const int error = errno;
        auto problem = KeptCopyProblem(found ? &info : nullptr, error, *copy.Item, copy.Id);
        if (!problem)
            return std::nullopt;
        if (!first)
            first = std::move(problem);
    }
    check.Refusal = first.value_or("the kept copy of its group no longer exists");
    return check.Refusal;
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
    // A file that is gone cannot be given up: no run may count it as deleted.
    if (!victim.Entry)
        return std::string(std::strerror(ENOENT));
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
// `kept` with the identities of the kept files and `keptChecks` with what
// was found of each group's kept copies (one per group of the plan, in its
// order, for the victims to point at).
std::vector<Victim> CheckPlan(const std::vector<DeletionGroup>& plan, std::set<Identity>& kept,
                              std::vector<KeptCheck>& keptChecks) {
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
    keptChecks.clear();
    keptChecks.reserve(plan.size());
    for (const DeletionGroup& group : plan)
        keptChecks.push_back(CheckKeptCopies(group));
    for (std::size_t g = 0; g < plan.size(); ++g) {
        const DeletionGroup& group = plan[g];
        KeptCheck& keptCheck = keptChecks[g];
        const std::optional<std::string> keptRefusal = keptCheck.Refusal;
        for (const auto& item : group.Victims) {
            const std::string& path = item->Path();
            if (!seenPaths.insert(path).second)
                continue;
            Victim victim;
            victim.Path = path;
            victim.Group = &group;
            victim.Kept = &keptCheck;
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
// as they are now. Last, one kept copy of the group must still stand for
// it (RecheckKeptCopies). On success `folder` holds the folder for the
// removal. A folder that cannot be reached tells nothing of the file (it may
// be only moved aside) and is a refusal; a file gone from its folder is
// one too.
std::optional<std::string> Recheck(const Victim& victim, const std::set<Identity>& kept,
                                   HeldFolder& folder) {
    std::error_code error;
    folder = HeldFolder::Open(victim.FolderPath, error);
    if (IsMissing(error))
        return "its folder cannot be reached: " + error.message();
    if (error || !victim.FolderId || folder.Identity() != victim.FolderId)
        return std::string("its folder was moved or replaced after it was checked");
    const std::optional<struct stat> entry = folder.Look(victim.Name, false);
    if (!entry)
        return std::string(std::strerror(errno));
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
    return RecheckKeptCopies(*victim.Kept);
}

// Waits up to the duration; true when the token was cancelled meanwhile.
bool WaitCancelled(std::chrono::milliseconds duration, std::stop_token token) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    return wake.wait_for(lock, token, duration, [] { return false; }) || token.stop_requested();
}

// Removes the checked entry from its held folder. A file that went
// meanwhile was not deleted by this run and is a failure.
std::optional<std::string> DeletePermanently(const Victim& victim, const std::set<Identity>& kept) {
    HeldFolder folder;
    if (auto refusal = Recheck(victim, kept, folder))
        return refusal;
    if (const std::error_code error = folder.Remove(victim.Name))
        return error.message();
    return std::nullopt;
}

// Renames the checked entry from its held folder into the trash of its file
// system: no path is looked up after the re-check.
std::optional<std::string> MoveToTrash(const Victim& victim, const std::set<Identity>& kept) {
    if (!victim.Entry)
        return std::string(std::strerror(ENOENT));
    HeldFolder folder;
    if (auto refusal = Recheck(victim, kept, folder))
        return refusal;
    return Trash::MoveToTrash(folder, victim.FolderPath, victim.Name, *victim.Entry);
}

// Takes the deletion lock into `lock`; false, with the refusal told, when
// it cannot be taken.
bool TakeDeletionLock(std::optional<DeletionLock>& lock) {
    try {
        lock.emplace(DeletionLock::Acquire(CoreUtils::GetDefaultStateFolder()));
    } catch (const DeletionLockRefused& refused) {
        Console::Message(std::string("Error: ") + refused.what());
        return false;
    } catch (const std::filesystem::filesystem_error& error) {
        Console::Message("Error: the deletion lock cannot be taken: the state folder '" +
                         error.path1().string() + "' cannot be made (" + error.code().message() +
                         "); nothing is deleted.");
        return false;
    }
    return true;
}

// The warning before files are given up, and the three seconds in which a
// stop still deletes nothing (OperationCanceled).
void WarnBeforeDeleting(std::size_t accepted, bool permanent, std::stop_token token) {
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

}  // namespace

int DeletionExecutor::Execute(const std::vector<DeletionGroup>& plan, bool dryRun, bool permanent,
                              std::stop_token token, bool listOnStandardError) {
    // Held from the first check to the last removal: two runs that each
    // kept the other's copy would otherwise give up both.
    std::optional<DeletionLock> lock;
    if (!dryRun && !TakeDeletionLock(lock))
        return 1;
    std::set<Identity> kept;
    std::vector<KeptCheck> keptChecks;
    const std::vector<Victim> victims = CheckPlan(plan, kept, keptChecks);
    if (victims.empty()) {
        Console::Message("No files selected for deletion by the chosen strategy.");
        return 0;
    }
    std::size_t accepted = 0;
    for (const Victim& victim : victims)
        accepted += victim.Refusal ? 0 : 1;

    if (!dryRun && accepted > 0)
        WarnBeforeDeleting(accepted, permanent, token);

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
