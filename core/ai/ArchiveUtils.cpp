/*
 * Extracts a downloaded archive into a folder. Zip archives are read in process with libzip, and
 * each member's path is checked to lie inside the canonical destination before anything is
 * written. ".tar.gz" archives are unpacked by the system tar from /usr/bin or /bin. Zip extraction
 * checks the stop token between members, and tar gets it in every wait for the child. Failures
 * throw IOException carrying libzip's message or tar's error output.
 */
#include "core/ai/ArchiveUtils.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/common/Errors.h"
#include "core/media/tools/FFToolsUtils.h"
#include "core/platform/ChildProcess.h"
#include "core/platform/DescriptorIo.h"
#include "core/platform/FileDescriptor.h"

namespace qen {

namespace fs = std::filesystem;

namespace {

// zip_discard closes the archive without writing anything back, which fits an archive opened
// read-only.
struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Unlike the copy in the installer, this also accepts a root ending in '/'. For root "/", "/x"
// counts as inside.
bool IsInside(const fs::path& root, const fs::path& candidate) {
    const std::string r = root.string();
    const std::string c = candidate.string();
    return c.size() > r.size() && c.compare(0, r.size(), r) == 0 &&
           (r.ends_with('/') || c[r.size()] == '/');
}

// The member's path below the destination, or an error for a name that
// names a place outside it.
fs::path MemberTarget(const fs::path& root, std::string name) {
    // Backslashes become '/' first, so a Windows-style "..\\x" is checked like "../x". A leading
    // "C:" is refused as absolute.
    for (char& c : name)
        if (c == '\\')
            c = '/';
    const bool drive =
        name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':';
    if (name.empty() || name.front() == '/' || drive)
        throw IOException("Archive entry '" + name + "' has an absolute path.");
    // weakly_canonical resolves ".." and existing links. "a/../../x" lands outside the root and
    // throws, while a name that resolves to the root itself, such as "./", is allowed.
    const fs::path target = fs::weakly_canonical(root / name);
    if (!IsInside(root, target) && target != root)
        throw IOException("Archive entry '" + name +
                          "' would be extracted outside the destination.");
    return target;
}

void WriteAll(int fd, const char* data, std::size_t size, const std::string& path) {
    if (!WriteFull(fd, data, size))
        throw IOException("Cannot write '" + path + "': " + std::strerror(errno));
}

void ExtractZip(const std::string& archivePath, const std::string& destination,
                std::stop_token token) {
    int error = 0;
    // On failure zip_open fills only an error code, which is turned into libzip's text below.
    std::unique_ptr<zip_t, ZipCloser> archive(zip_open(archivePath.c_str(), ZIP_RDONLY, &error));
    if (!archive) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, error);
        std::string text = zip_error_strerror(&ze);
        zip_error_fini(&ze);
        throw IOException("Cannot open the zip archive '" + archivePath + "': " + text);
    }
    std::error_code ec;
    fs::create_directories(destination, ec);
    // The root must be canonical because MemberTarget compares it against weakly_canonical
    // results.
    const fs::path root = fs::canonical(destination, ec);
    if (ec)
        throw IOException("Cannot create '" + destination + "': " + ec.message());

    const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    std::vector<char> buffer(1 << 16);
    for (zip_int64_t i = 0; i < count; ++i) {
        if (token.stop_requested())
            throw OperationCanceled();
        const auto index = static_cast<zip_uint64_t>(i);
        const char* rawName = zip_get_name(archive.get(), index, ZIP_FL_ENC_GUESS);
        if (!rawName)
            throw IOException("Cannot read entry " + std::to_string(i) + " of '" + archivePath +
                              "'.");
        std::string name = rawName;
        // Folder entries are recognised only by a trailing slash or backslash.
        const bool isFolder = name.ends_with('/') || name.ends_with('\\');
        const fs::path target = MemberTarget(root, name);
        if (isFolder) {
            fs::create_directories(target, ec);
            if (ec)
                throw IOException("Cannot create '" + target.string() + "': " + ec.message());
            continue;
        }
        fs::create_directories(target.parent_path(), ec);
        if (ec)
            throw IOException("Cannot create '" + target.parent_path().string() +
                              "': " + ec.message());
        std::unique_ptr<zip_file_t, ZipFileCloser> member(zip_fopen_index(archive.get(), index, 0));
        if (!member)
            throw IOException("Cannot read '" + name + "' in '" + archivePath +
                              "': " + zip_strerror(archive.get()));
        // O_TRUNC lets a later entry with the same name overwrite an earlier one. O_NOFOLLOW
        // refuses to write through a link standing at the target.
        FileDescriptor out(
            ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
        if (!out.IsValid())
            throw IOException("Cannot create '" + target.string() + "': " + std::strerror(errno));
        for (;;) {
            const zip_int64_t n = zip_fread(member.get(), buffer.data(), buffer.size());
            if (n < 0)
                throw IOException("Cannot read '" + name + "' in '" + archivePath +
                                  "': " + zip_file_strerror(member.get()));
            if (n == 0)
                break;
            WriteAll(out.Get(), buffer.data(), static_cast<std::size_t>(n), target.string());
        }
    }
}

std::optional<std::string> FindTar() {
    detail::ToolSearchPlaces places = detail::CurrentToolSearchPlaces();
    // Only the listed system folders are searched, so a tar placed beside the program is never
    // run.
    places.ProgramFolder.clear();  // the system's tar, never one beside the program
    places.SystemFolders = {"/usr/bin", "/bin"};
    return detail::FindExecutable("tar", places);
}

void ExtractTarGz(const std::string& archivePath, const std::string& destination,
                  std::stop_token token) {
    const auto tar = FindTar();
    if (!tar)
        throw IOException("Failed to start tar.");
    ChildProcessStartInfo info;
    info.Executable = *tar;
    // With these options, tar does not give extracted files the owners and modes stored in the
    // archive.
    info.Arguments = {"-xzf",      archivePath,       "-C",
                      destination, "--no-same-owner", "--no-same-permissions"};
    info.WorkingDirectory = destination;
    info.RedirectStdout = false;
    info.RedirectStderr = true;
    std::optional<ChildProcess> child;
    try {
        child.emplace(ChildProcess::Start(info));
    } catch (const std::exception&) {
        throw IOException("Failed to start tar.");
    }
    std::string errors;
    // Error output is kept up to 64 KiB. Whole lines beyond that are dropped, while the line
    // crossing the limit is still appended.
    child->SetStderrLineHandler([&errors](std::string_view line) {
        if (errors.size() < 64 * 1024) {
            if (!errors.empty())
                errors += '\n';
            errors += line;
        }
    });
    // The wait repeats in one-hour slices until tar exits, with the token passed to every wait.
    while (!child->WaitForExit(std::chrono::hours(1), token)) {
    }
    if (child->ExitCode() != 0) {
        // If tar wrote only blank output, a generic message replaces it.
        const bool blank = errors.find_first_not_of(" \t\r\n") == std::string::npos;
        throw IOException(blank ? "Failed to extract archive." : errors);
    }
}

}  // namespace

// Every kind other than Zip is handled by tar.
void ArchiveUtils::Extract(const std::string& archivePath, const std::string& destination,
                           ArchiveKind kind, std::stop_token token) {
    if (kind == ArchiveKind::Zip)
        ExtractZip(archivePath, destination, token);
    else
        ExtractTarGz(archivePath, destination, token);
}

}  // namespace qen
