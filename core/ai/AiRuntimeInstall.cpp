/*
 * Installs an extracted ONNX Runtime into the AI folder. It removes the old marker and runtime
 * files, finds the shallowest lib folder below the extraction, copies its files into a GUID-named
 * staging folder inside the AI folder and renames them into place. The version marker is written
 * last, only after FindRuntimeLibrary succeeds. New files are created exclusively, refusing a link
 * at the target, and are synced before they count as written. The staging folder is deleted on
 * every exit, and cancellation is checked between copied chunks and between renames.
 */
#include "core/ai/AiRuntimeInstall.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <vector>

#include "core/ai/AiComponents.h"
#include "core/common/CaseFolding.h"
#include "core/common/Errors.h"
#include "core/common/Guid.h"
#include "core/platform/DescriptorIo.h"
#include "core/platform/FileDescriptor.h"
#include "core/platform/FileSystem.h"

namespace qen::detail {

namespace fs = std::filesystem;

namespace {

// RemoveOldRuntime recognises leftover staging folders by this prefix.
constexpr std::string_view kStagingPrefix = ".runtime-install.";

// The text is upper-cased into UTF-32 before searching, so the word passed in must already be
// upper case.
bool ContainsIgnoreCase(std::string_view text, std::u32string_view upperWord) {
    return CaseFolding::ToUpper(text).find(upperWord) != std::u32string::npos;
}

bool EndsWithIgnoreCase(std::string_view text, std::u32string_view upperSuffix) {
    const std::u32string upper = CaseFolding::ToUpper(text);
    return upper.size() >= upperSuffix.size() &&
           std::u32string_view(upper).substr(upper.size() - upperSuffix.size()) == upperSuffix;
}

// Requires a '/' right after the root, so "/a/lib2/x" is not inside "/a/lib". The root itself does
// not count as inside.
bool IsInside(const fs::path& root, const fs::path& candidate) {
    const std::string r = root.string();
    const std::string c = candidate.string();
    return c.size() > r.size() && c.compare(0, r.size(), r) == 0 && c[r.size()] == '/';
}

// Stops at the first listing error and throws, so a partial list is never returned. Sorting makes
// the processing order the same on every run.
std::vector<std::string> SortedNames(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename().string());
    if (ec)
        throw IOException("Cannot list '" + folder.string() + "': " + ec.message());
    std::sort(names.begin(), names.end());
    return names;
}

// A file that is already missing is not an error, so a first install without a marker passes.
void RemoveFile(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        throw IOException("Cannot delete '" + path.string() + "': " + ec.message());
}

// Deletes the marker, then every runtime file directly in the AI folder, and
// staging folders an interrupted install left behind.
void RemoveOldRuntime(const fs::path& aiFolder) {
    RemoveFile(aiFolder / AiComponents::VersionMarkerFileName);
    for (const std::string& name : SortedNames(aiFolder)) {
        const fs::path path = aiFolder / name;
        std::error_code ec;
        // An entry whose status cannot be read is skipped rather than failing the install.
        const auto status = fs::symlink_status(path, ec);
        if (ec)
            continue;
        // Removal errors for leftover staging folders are ignored.
        if (name.starts_with(kStagingPrefix) && fs::is_directory(status)) {
            fs::remove_all(path, ec);
            continue;
        }
        // symlink_status makes links count as non-folders, so links are removed too.
        // "libonnxruntime.so.1.23.2" is deleted, while a model file without that word stays.
        if (!fs::is_directory(status) && ContainsIgnoreCase(name, U"ONNXRUNTIME"))
            RemoveFile(path);
    }
}

// O_EXCL makes the copy fail if the target exists. fchmod sets 0755 regardless of the umask. Data
// moves in 1 MiB chunks and is fsynced before close, so a file renamed into place later is
// complete on disk.
void CopyContent(const fs::path& source, const fs::path& target, std::stop_token token) {
    FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.IsValid())
        throw IOException("Cannot read '" + source.string() + "': " + std::strerror(errno));
    FileDescriptor out(
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0755));
    if (!out.IsValid() || ::fchmod(out.Get(), 0755) != 0)
        throw IOException("Cannot create '" + target.string() + "': " + std::strerror(errno));
    std::vector<char> buffer(1 << 20);
    for (;;) {
        if (token.stop_requested())
            throw OperationCanceled();
        const ssize_t n = ReadFull(in.Get(), buffer.data(), buffer.size());
        if (n < 0)
            throw IOException("Cannot read '" + source.string() + "': " + std::strerror(errno));
        if (n == 0)
            break;
        if (!WriteFull(out.Get(), buffer.data(), static_cast<std::size_t>(n)))
            throw IOException("Cannot write '" + target.string() + "': " + std::strerror(errno));
    }
    if (::fsync(out.Get()) != 0 || ::close(out.Release()) != 0)
        throw IOException("Cannot write '" + target.string() + "': " + std::strerror(errno));
}

// The text is written to a uniquely named temporary file in the same folder and renamed over the
// marker, so readers see either the old state or the full version text. A short write counts as a
// failure, and the temporary file is removed on every failure.
void WriteMarker(const fs::path& aiFolder) {
    const fs::path marker = aiFolder / AiComponents::VersionMarkerFileName;
    const fs::path temporary = aiFolder / (std::string(AiComponents::VersionMarkerFileName) + "." +
                                           Guid::NewGuid().ToCompactString() + ".tmp");
    {
        FileDescriptor out(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!out.IsValid() || ::fchmod(out.Get(), 0644) != 0)
            throw IOException("Cannot create '" + temporary.string() +
                              "': " + std::strerror(errno));
        const std::string_view text = AiComponents::RuntimeVersion;
        const bool ok =
            ::write(out.Get(), text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(out.Get()) == 0 && ::close(out.Release()) == 0;
        if (!ok) {
            std::error_code ignored;
            fs::remove(temporary, ignored);
            throw IOException("Cannot write '" + marker.string() + "'.");
        }
    }
    std::error_code ec;
    fs::rename(temporary, marker, ec);
    if (ec) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw IOException("Cannot write '" + marker.string() + "': " + ec.message());
    }
}

struct StagingFolder {
    fs::path Path;
    ~StagingFolder() {
        std::error_code ignored;
        if (!Path.empty())
            fs::remove_all(Path, ignored);
    }
};

}  // namespace

// A breadth-first search. A folder that cannot be listed is skipped, and its subfolders are
// enqueued in name order. For example, "root/onnxruntime-linux-x64-1.23.2/lib" is found before any
// lib two levels deeper.
std::string FindLibFolder(const std::string& root) {
    std::deque<fs::path> level{fs::path(root)};
    while (!level.empty()) {
        const fs::path folder = level.front();
        level.pop_front();
        std::vector<std::string> names;
        try {
            names = SortedNames(folder);
        } catch (const IOException&) {
            continue;
        }
        for (const std::string& name : names) {
            std::error_code ec;
            const fs::path path = folder / name;
            // symlink_status: a link named "lib" is not a folder here.
            if (!fs::is_directory(fs::symlink_status(path, ec)))
                continue;
            if (name == "lib")
                return path.string();
            level.push_back(path);
        }
    }
    return {};
}

void InstallRuntimeFiles(const std::string& extractedFolder, const std::string& archiveFileName,
                         const std::string& aiFolderText, std::stop_token token) {
    const fs::path aiFolder(aiFolderText);
    // The old runtime goes before the new archive is checked, so a failed install leaves no
    // runtime and no marker rather than a mix.
    RemoveOldRuntime(aiFolder);

    const std::string libText = FindLibFolder(extractedFolder);
    if (libText.empty())
        throw IOException("Downloaded ONNX Runtime archive has no lib/ directory (" +
                          archiveFileName + ").");
    std::error_code ec;
    // The path is made canonical because link targets are resolved with canonical below, and
    // IsInside compares plain strings.
    const fs::path lib = fs::canonical(libText, ec);
    if (ec)
        throw IOException("Cannot read '" + libText + "': " + ec.message());

    StagingFolder staging{aiFolder /
                          (std::string(kStagingPrefix) + Guid::NewGuid().ToCompactString())};
    FileSystem::CreateFolder(staging.Path.string(), 0700, ec);
    if (ec)
        throw IOException("Cannot create '" + staging.Path.string() + "': " + ec.message());

    // Regular files are copied; a link is kept as a link when it leads to a
    // file directly in lib that is copied too (it then names that file
    // itself, not the chain of links), else its file's content is copied when
    // that file lies inside lib. Links leading out of lib, to
    // folders or nowhere, and everything else, are left behind.
    const std::vector<std::string> names = SortedNames(lib);
    // ".PDB" files are never copied, in any letter case.
    auto isCopied = [](std::string_view name) { return !EndsWithIgnoreCase(name, U".PDB"); };
    std::vector<std::string> staged;
    for (const std::string& name : names) {
        if (!isCopied(name))
            continue;
        const fs::path source = lib / name;
        const auto status = fs::symlink_status(source, ec);
        if (ec)
            continue;
        const fs::path target = staging.Path / name;
        if (fs::is_regular_file(status)) {
            CopyContent(source, target, token);
        } else if (fs::is_symlink(status)) {
            // For example, the link "libonnxruntime.so" to "libonnxruntime.so.1.23.2" in lib is
            // staged as a link to that bare file name. A link to "lib/sub/x" gets x's content
            // copied.
            const fs::path resolved = fs::canonical(source, ec);
            if (ec || !IsInside(lib, resolved) ||
                !fs::is_regular_file(fs::symlink_status(resolved, ec)))
                continue;
            if (resolved.parent_path() == lib && isCopied(resolved.filename().string())) {
                fs::create_symlink(resolved.filename(), target, ec);
                if (ec)
                    throw IOException("Cannot create '" + target.string() + "': " + ec.message());
            } else {
                CopyContent(resolved, target, token);
            }
        } else {
            continue;
        }
        // Only entries actually placed in staging are listed, so the rename loop moves exactly
        // these.
        staged.push_back(name);
    }

    for (const std::string& name : staged) {
        if (token.stop_requested())
            throw OperationCanceled();
        // Each rename replaces any file of that name. A cancellation between renames leaves some
        // new files in place, but no marker.
        fs::rename(staging.Path / name, aiFolder / name, ec);
        if (ec)
            throw IOException("Cannot install '" + (aiFolder / name).string() +
                              "': " + ec.message());
    }

    // The marker is written only after this check, so a current marker always sits beside a
    // library that was found.
    if (!AiComponents::FindRuntimeLibrary())
        throw IOException("ONNX Runtime archive extracted but no runtime library was found in it.");
    WriteMarker(aiFolder);
}

}  // namespace qen::detail
