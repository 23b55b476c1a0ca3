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
#include "core/catalogue/FileUtils.h"
#include "core/common/OperationCanceled.h"
#include "core/platform/NewLine.h"
#include "core/platform/Trash.h"

namespace qen {
namespace {

namespace fs = std::filesystem;

using Identity = std::pair<std::uint64_t, std::uint64_t>;

std::optional<Identity> IdentityOf(const std::string& path, bool followLinks) {
    struct stat info {};
    const int rc = followLinks ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
    if (rc != 0)
        return std::nullopt;
    return Identity{static_cast<std::uint64_t>(info.st_dev),
                    static_cast<std::uint64_t>(info.st_ino)};
}

// One file that passed the checks, or the reason it is refused.
struct Victim {
    std::string Path;
    std::optional<std::string> Refusal;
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

// Checks every victim of the plan in order and drops repeated ones.
std::vector<Victim> CheckPlan(const std::vector<DeletionGroup>& plan) {
    std::set<Identity> kept;
    std::set<std::string> keptPaths;
    for (const DeletionGroup& group : plan) {
        for (const auto& item : group.Kept) {
            keptPaths.insert(item->Path());
            if (auto id = IdentityOf(item->Path(), true))
                kept.insert(*id);
        }
    }
    std::vector<Victim> victims;
    std::set<std::string> seenPaths;
    std::set<Identity> seenEntries;
    for (const DeletionGroup& group : plan) {
        bool keeperExists = false;
        for (const auto& item : group.Kept) {
            if (CheckPath(item->Path()) == std::nullopt && IdentityOf(item->Path(), true))
                keeperExists = true;
        }
        for (const auto& item : group.Victims) {
            const std::string& path = item->Path();
            if (!seenPaths.insert(path).second)
                continue;
            Victim victim{path, CheckPath(path)};
            const std::optional<Identity> entry = IdentityOf(path, false);
            if (!victim.Refusal && entry && !seenEntries.insert(*entry).second)
                continue;
            if (!victim.Refusal) {
                struct stat info {};
                const bool exists = ::lstat(path.c_str(), &info) == 0;
                const std::optional<Identity> target = IdentityOf(path, true);
                if (keptPaths.count(path) != 0 || (target && kept.count(*target) != 0))
                    victim.Refusal = "it is the same file as a kept copy";
                else if (exists && S_ISDIR(info.st_mode))
                    victim.Refusal = "it is a directory";
                else if (!keeperExists)
                    victim.Refusal = "the kept copy of its group no longer exists";
            }
            victims.push_back(std::move(victim));
        }
    }
    return victims;
}

// Waits up to the duration; true when the token was cancelled meanwhile.
bool WaitCancelled(std::chrono::milliseconds duration, std::stop_token token) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    return wake.wait_for(lock, token, duration, [] { return false; }) || token.stop_requested();
}

std::optional<std::string> DeletePermanently(const std::string& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT)
        return std::nullopt;
    return std::string(std::strerror(errno));
}

}  // namespace

int DeletionExecutor::Execute(const std::vector<DeletionGroup>& plan, bool dryRun, bool permanent,
                              std::stop_token token) {
    const std::vector<Victim> victims = CheckPlan(plan);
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
        Console::Message(
            "         This action cannot be undone. Proceeding in 3 seconds... (Ctrl+C to abort)");
        if (token.stop_requested() || WaitCancelled(std::chrono::milliseconds(3000), token))
            throw OperationCanceled();
    }

    int deleted = 0;
    int failed = 0;
    for (const Victim& victim : victims) {
        if (victim.Refusal) {
            Console::Message("Failed to delete '" + victim.Path + "': " + *victim.Refusal);
            ++failed;
            continue;
        }
        if (dryRun) {
            Console::Result("[dry-run] would delete: " + victim.Path + std::string(kNewLine));
            continue;
        }
        if (token.stop_requested())
            throw OperationCanceled();
        const std::optional<std::string> error =
            permanent ? DeletePermanently(victim.Path) : Trash::MoveToTrash(victim.Path);
        if (error) {
            Console::Message("Failed to delete '" + victim.Path + "': " + *error);
            ++failed;
        } else {
            Console::Message("Deleted: " + victim.Path);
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
