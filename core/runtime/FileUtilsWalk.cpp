// FileUtils::GetFilesRecursive: the breadth-first walk of a media folder.

#include <cerrno>
#include <deque>
#include <filesystem>
#include <functional>
#include <unordered_set>

#include "core/platform/FileSystem.h"
#include "core/runtime/FileUtils.h"
#include "core/runtime/FolderWalkRules.h"
#include "core/runtime/Logger.h"

namespace qen {
namespace {

// A folder by identity. Each is entered once per walk, whatever links lead
// to it: a link back to an ancestor would loop, and links that fan out
// (two at each of twenty levels) would list a million paths.
struct FolderId {
    std::uint64_t Device;
    std::uint64_t Inode;
    bool operator==(const FolderId&) const = default;
};

struct FolderIdHash {
    std::size_t operator()(const FolderId& id) const {
        return std::hash<std::uint64_t>()(id.Inode * 0x9E3779B97F4A7C15ull ^ id.Device);
    }
};

struct QueuedFolder {
    std::string FullPath;
};

struct Subfolder {
    std::string Name;
    std::optional<FileInformation> Info;  // when the listing already looked
};

bool HasVanished(std::error_code error) {
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

bool IsDenied(std::error_code error) {
    return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

std::string FullFolderPath(const std::string& root) {
    std::error_code ec;
    std::filesystem::path full = std::filesystem::absolute(root, ec);
    if (ec)
        full = root;
    std::string text = full.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

std::string Join(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

class Walk {
public:
    Walk(bool ignoreReadOnly, bool ignoreReparse, bool includeImages,
         const std::vector<std::string>& exclusions)
        : IgnoreReadOnly(ignoreReadOnly),
          IgnoreReparse(ignoreReparse),
          IncludeImages(includeImages),
          Exclusions(exclusions) {}

    // Only regular files, links followed: a FIFO, socket or device with a
    // media name would stall or mislead every reader of the file.
    bool PassesFileTest(const FileInformation& info) const {
        if (!info.IsRegularFile)
            return false;
        if (IgnoreReadOnly && info.IsReadOnly)
            return false;
        if (IgnoreReparse && info.IsReparsePoint)
            return false;
        return true;
    }

    bool HasMediaExtension(const std::string& name) const {
        const std::string ext = FileUtils::GetExtension(name);
        return IncludeImages ? FileUtils::IsMediaExtension(ext) : FileUtils::IsVideoExtension(ext);
    }

    // Lists one folder: its passing files go to Files, its subfolders are
    // returned. False when the folder is gone or cannot be read at all.
    bool ListFolder(const QueuedFolder& folder, bool wantSubfolders,
                    std::vector<Subfolder>& subfolders) {
        FolderReader reader;
        std::error_code error = reader.Open(folder.FullPath);
        if (!error) {
            FolderReader::Item item;
            while (reader.Next(item, error))
                AddItem(reader, folder, item, subfolders);
            if (!error)
                return true;
        }
        if (HasVanished(error))
            return false;
        Unreadable.push_back(folder.FullPath);
        if (IsDenied(error)) {
            // No files and no word of them; what is below it is not
            // reached, which the user is told.
            if (wantSubfolders)
                WarnSubfoldersUnlisted(folder, error);
            return false;
        }
        Logger::Instance().Warn("Failed to list the files of '" + folder.FullPath +
                                "' (files found before the error are kept, subfolders are still "
                                "scanned): " +
                                error.message());
        if (wantSubfolders)
            WarnSubfoldersUnlisted(folder, error);
        return true;  // whatever was read before the error stays
    }

    static void WarnSubfoldersUnlisted(const QueuedFolder& folder, std::error_code error) {
        Logger::Instance().Warn("Failed to list the subfolders of '" + folder.FullPath +
                                "': " + error.message());
    }

    // Marks the folder as entered; false when it already was.
    bool Enter(const FileInformation& info) {
        return Entered.insert({info.Device, info.Inode}).second;
    }

    void AddItem(const FolderReader& reader, const QueuedFolder& folder,
                 const FolderReader::Item& item, std::vector<Subfolder>& subfolders) {
        using Kind = FolderReader::Item::Kind;
        if (item.Type == Kind::Folder) {
            subfolders.push_back({item.Name, std::nullopt});
            return;
        }
        // Only a file system item of unknown kind, or a link, needs a look
        // before the cheap extension test can rule it out.
        if (item.Type == Kind::File && !HasMediaExtension(item.Name))
            return;
        std::error_code error;
        auto info = reader.GetInformation(item, Join(folder.FullPath, item.Name), error);
        if (!info)
            return;  // vanished meanwhile, or a link to nothing
        if (info->IsDirectory) {
            subfolders.push_back({item.Name, std::move(info)});
        } else if (HasMediaExtension(item.Name) && PassesFileTest(*info)) {
            Files.push_back(std::move(*info));
        }
    }

    // Decides one subfolder (step c); queues it when it is to be entered.
    void ConsiderSubfolder(const QueuedFolder& parent, Subfolder& sub,
                           std::deque<QueuedFolder>& queue) {
        std::string fullPath = Join(parent.FullPath, sub.Name);
        if (!sub.Info) {
            std::error_code error;
            sub.Info = FileSystem::GetInformation(fullPath, error);
            if (!sub.Info) {
                if (HasVanished(error))
                    return;
                // Entered anyway: its listing reports what is wrong.
                queue.push_back({std::move(fullPath)});
                return;
            }
        }
        const FileInformation& info = *sub.Info;
        if (info.IsHidden && info.IsSystem) {
            ++Skipped.HiddenSystem;
        } else if (IgnoreReadOnly && info.IsReadOnly) {
            ++Skipped.ReadOnly;
        } else if (IgnoreReparse && info.IsReparsePoint) {
            ++Skipped.ReparsePoint;
        } else if (Enter(info)) {
            queue.push_back({std::move(fullPath)});
        }
    }

    std::vector<FileInformation> Files;
    std::vector<std::string> Unreadable;  // folders whose listing failed
    detail::SkippedSubfolders Skipped;
    std::unordered_set<FolderId, FolderIdHash> Entered;

    const bool IgnoreReadOnly;
    const bool IgnoreReparse;
    const bool IncludeImages;
    const detail::FolderExclusions Exclusions;
};

}  // namespace

std::vector<FileInformation> FileUtils::GetFilesRecursive(
    const std::string& root, bool ignoreReadOnlyFolders, bool ignoreReparsePoints,
    bool includeSubDirectories, bool includeImages, const std::vector<std::string>& excludedFolders,
    std::stop_token token, std::vector<std::string>* unreadableFolders) {
    Walk walk(ignoreReadOnlyFolders, ignoreReparsePoints, includeImages, excludedFolders);
    std::deque<QueuedFolder> queue;
    {
        QueuedFolder first{FullFolderPath(root)};
        std::error_code error;
        if (auto info = FileSystem::GetInformation(first.FullPath, error))
            walk.Enter(*info);
        queue.push_back(std::move(first));
    }

    std::vector<Subfolder> subfolders;
    while (!queue.empty() && !token.stop_requested()) {
        const QueuedFolder folder = std::move(queue.front());
        queue.pop_front();
        subfolders.clear();
        if (!walk.ListFolder(folder, includeSubDirectories, subfolders))
            continue;
        if (!includeSubDirectories)
            break;
        for (Subfolder& sub : subfolders) {
            if (walk.Exclusions.Excludes(Join(folder.FullPath, sub.Name), sub.Name))
                continue;
            if (token.stop_requested())
                break;
            walk.ConsiderSubfolder(folder, sub, queue);
        }
    }

    const std::string line = detail::FormatSkippedSubfoldersLine(root, walk.Skipped);
    if (!line.empty())
        Logger::Instance().Info(line);
    if (unreadableFolders)
        unreadableFolders->insert(unreadableFolders->end(), walk.Unreadable.begin(),
                                  walk.Unreadable.end());
    return std::move(walk.Files);
}

}  // namespace qen
