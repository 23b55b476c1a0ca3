#include "core/platform/OutputFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <utility>

namespace qen {
namespace {

std::error_code LastError() {
    return std::error_code(errno, std::generic_category());
}

std::string RandomSuffix() {
    std::uint64_t value = 0;
    if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value))
        value = static_cast<std::uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ULL ^
                static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&value));
    constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 16; ++i, value >>= 4)
        text += kHex[value & 0xF];
    return text;
}

}  // namespace

OutputFile::OutputFile(OutputFile&& other) noexcept
    : Fd(std::move(other.Fd)),
      Path(std::move(other.Path)),
      TemporaryPath(std::exchange(other.TemporaryPath, std::string())) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        Discard();
        Fd = std::move(other.Fd);
        Path = std::move(other.Path);
        TemporaryPath = std::exchange(other.TemporaryPath, std::string());
    }
    return *this;
}

OutputFile::~OutputFile() {
    Discard();
}

void OutputFile::Discard() {
    Fd.Reset();
    if (!TemporaryPath.empty())
        ::unlink(TemporaryPath.c_str());
    TemporaryPath.clear();
}

bool OutputFile::IsSharedFolder(const std::string& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0)
        return false;
    const bool foreignOwner = info.st_uid != ::geteuid() && info.st_uid != 0;
    return foreignOwner || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

OutputFile OutputFile::Open(const std::string& path, std::error_code& error) {
    error.clear();
    OutputFile file;
    file.Path = path;
    const std::filesystem::path name(path);
    const std::string folder = name.parent_path().string();
    if (!IsSharedFolder(folder)) {
        file.Fd.Reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!file.IsOpen())
            error = LastError();
        return file;
    }
    // Refused now rather than after the content is written: a folder under
    // the name, or a name that a sticky folder keeps for its owner.
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        struct stat folderInfo {};
        if (S_ISDIR(existing.st_mode)) {
            error = std::make_error_code(std::errc::is_a_directory);
            return file;
        }
        if (::geteuid() != 0 && existing.st_uid != ::geteuid() &&
            ::stat(folder.c_str(), &folderInfo) == 0 && (folderInfo.st_mode & S_ISVTX) != 0 &&
            folderInfo.st_uid != ::geteuid()) {
            error = std::make_error_code(std::errc::operation_not_permitted);
            return file;
        }
    }
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string temporary =
            (name.parent_path() / ("." + name.filename().string() + "." + RandomSuffix() + ".tmp"))
                .string();
        file.Fd.Reset(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (file.IsOpen()) {
            file.TemporaryPath = temporary;
            return file;
        }
        if (errno != EEXIST)
            break;
    }
    error = LastError();
    return file;
}

std::error_code OutputFile::Commit() {
    if (!Fd.IsValid())
        return std::make_error_code(std::errc::bad_file_descriptor);
    const int fd = Fd.Release();
    if (::close(fd) != 0) {
        const std::error_code error = LastError();
        Discard();
        return error;
    }
    if (TemporaryPath.empty())
        return {};
    if (::rename(TemporaryPath.c_str(), Path.c_str()) != 0) {
        const std::error_code error = LastError();
        Discard();
        return error;
    }
    TemporaryPath.clear();
    return {};
}

}  // namespace qen
