/*
 * Gives the identity of the file a path names. POSIX builds take device and inode from stat.
 * Windows builds read volume serial number and file index from a handle opened for attributes
 * only. They list hard links by joining the volume prefix to each name FindFirstFileNameW and
 * FindNextFileNameW return. Paths reach the wide API through Widen and come back through Narrow.
 * On other systems the Windows members return nothing.
 */
#include "core/platform/FileIdentity.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#endif

#include <memory>

namespace qen {

// "C:\" and its trailing NULs give "C:", and a folder mount "C:\Mnt\" gives "C:\Mnt".
std::string detail::VolumePrefixFromMountPoint(std::string_view mountPoint) {
    while (!mountPoint.empty() && mountPoint.back() == '\0')
        mountPoint.remove_suffix(1);
    while (!mountPoint.empty() && mountPoint.back() == '\\')
        mountPoint.remove_suffix(1);
    return std::string(mountPoint);
}

#if defined(_WIN32)
namespace {

std::wstring Widen(const std::string& text) {
    // An empty result also stands for failure, so callers report an empty path as not valid UTF-8.
    if (text.empty())
        return {};
    // The first call, with no buffer, returns the length needed; MB_ERR_INVALID_CHARS makes
    // invalid UTF-8 give 0.
    const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                                        static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0)
        return {};
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                          wide.data(), n);
    return wide;
}

std::string Narrow(std::wstring_view text) {
    if (text.empty())
        return {};
    // The same two calls as Widen: size first, then convert into a string of that size.
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                        nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return {};
    std::string narrow(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), n,
                          nullptr, nullptr);
    return narrow;
}

// unique_ptr deleters close handles on every return; HANDLE is a void pointer, so the pointee type
// is void.
struct HandleCloser {
    void operator()(HANDLE h) const { ::CloseHandle(h); }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

struct FindCloser {
    void operator()(HANDLE h) const { ::FindClose(h); }
};
using UniqueFind = std::unique_ptr<void, FindCloser>;

// The name in the buffer, up to its first NUL.
std::string NameFrom(const std::wstring& buffer) {
    // With no NUL, find gives npos and substr keeps the whole buffer.
    const auto end = buffer.find(L'\0');
    return Narrow(std::wstring_view(buffer).substr(0, end));
}

}  // namespace

std::optional<PosixFileId> FileIdentity::TryGetPosix(const std::string&) {
    return std::nullopt;
}

std::optional<WindowsFileId> FileIdentity::TryGetWindows(const std::string& path,
                                                         std::string& error) {
    const std::wstring wide = Widen(path);
    if (wide.empty()) {
        error = "the path is not valid UTF-8";
        return std::nullopt;
    }
    // FILE_FLAG_BACKUP_SEMANTICS lets the call open folders, and sharing everything lets it open
    // files others hold open.
    HANDLE raw = ::CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // Only the UTF-8 case sets error; a failed open returns nothing with error left as it was.
    if (raw == INVALID_HANDLE_VALUE)
        return std::nullopt;
    UniqueHandle handle(raw);
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle.get(), &info))
        return std::nullopt;
    return WindowsFileId{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

std::vector<std::string> FileIdentity::ListHardLinksWindows(const std::string& path,
                                                            std::string& error) {
    std::vector<std::string> links;
    const std::wstring wide = Widen(path);
    if (wide.empty()) {
        error = "the path is not valid UTF-8";
        return links;
    }
    // With too short a buffer GetVolumePathNameW fails and the list stays empty.
    std::wstring volume(512, L'\0');
    if (!::GetVolumePathNameW(wide.c_str(), volume.data(), static_cast<DWORD>(volume.size())))
        return links;
    // The link names come back as paths below the volume root, such as "\Media\a.mp4", so the
    // prefix without its backslash is put in front.
    const std::string prefix = detail::VolumePrefixFromMountPoint(NameFrom(volume));

    std::wstring buffer(512, L'\0');
    DWORD length = static_cast<DWORD>(buffer.size());
    HANDLE raw = ::FindFirstFileNameW(wide.c_str(), 0, &length, buffer.data());
    // ERROR_MORE_DATA leaves the size needed in length, and the call is made once more with a
    // buffer that large.
    if (raw == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_MORE_DATA) {
        buffer.assign(length, L'\0');
        raw = ::FindFirstFileNameW(wide.c_str(), 0, &length, buffer.data());
    }
    if (raw == INVALID_HANDLE_VALUE)
        return links;
    UniqueFind find(raw);
    links.push_back(prefix + NameFrom(buffer));
    for (;;) {
        // Each call overwrites length, so it is reset to the buffer size before the next one.
        length = static_cast<DWORD>(buffer.size());
        if (!::FindNextFileNameW(find.get(), &length, buffer.data())) {
            // The end of the list also comes back as an error other than ERROR_MORE_DATA and ends
            // the loop.
            if (::GetLastError() != ERROR_MORE_DATA)
                break;
            buffer.assign(length, L'\0');
            if (!::FindNextFileNameW(find.get(), &length, buffer.data()))
                break;
        }
        links.push_back(prefix + NameFrom(buffer));
    }
    return links;
}

#else

std::optional<PosixFileId> FileIdentity::TryGetPosix(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    // Both fields widen to 64 bits, so the pair compares the same whatever the platform's dev_t
    // and ino_t are.
    return PosixFileId{static_cast<std::uint64_t>(st.st_dev),
                       static_cast<std::uint64_t>(st.st_ino)};
}

// No such identity here: the callers then fall back, and the fallback finds
// no link list, so only the POSIX form answers true on this system.
std::optional<WindowsFileId> FileIdentity::TryGetWindows(const std::string&, std::string&) {
    return std::nullopt;
}

// No link names here, so the list is always empty.
std::vector<std::string> FileIdentity::ListHardLinksWindows(const std::string&, std::string&) {
    return {};
}

#endif

}  // namespace qen
