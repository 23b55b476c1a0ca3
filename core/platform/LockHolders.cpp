/*
 * Finds the processes holding flock locks on one file from /proc/locks. Of reads the table up to a
 * size cap and passes it to Parse. Parse splits each line into words and compares each holder's
 * file field with the device and inode. UserOf maps a holder's pid to a user.
 */
#include "core/platform/LockHolders.h"

#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <charconv>
#include <string>

#include "core/platform/DescriptorIo.h"
#include "core/platform/FileDescriptor.h"

namespace qen {
namespace {

// The table of a machine with very many locks is not read past this.
constexpr std::size_t kMaxTableBytes = 16 << 20;

// Returns the next space-separated word and moves line past it; once only spaces remain, it
// returns empty and empties line.
std::string_view NextWord(std::string_view& line) {
    const std::size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    const std::size_t end = line.find(' ');
    const std::string_view word = line.substr(0, end);
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
    return word;
}

template <typename Number>
bool ReadNumber(std::string_view text, Number& value, int base = 10) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The whole text must be the number, so "12x" or an empty field fails and a malformed field is
    // never half read.
    return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// "major:minor:inode", the numbers of the device in hex.
bool IsFile(std::string_view word, dev_t device, ino_t inode) {
    const std::size_t first = word.find(':');
    const std::size_t second = first == std::string_view::npos ? first : word.find(':', first + 1);
    if (second == std::string_view::npos)
        return false;
    unsigned major = 0;
    unsigned minor = 0;
    unsigned long long number = 0;
    // Example: "fe:00:5678" matches a device of major 0xfe and minor 0 with inode 5678, the inode
    // read in decimal.
    return ReadNumber(word.substr(0, first), major, 16) &&
           ReadNumber(word.substr(first + 1, second - first - 1), minor, 16) &&
           ReadNumber(word.substr(second + 1), number) && major == ::major(device) &&
           minor == ::minor(device) && number == inode;
}

}  // namespace

std::vector<pid_t> LockHolders::Parse(std::string_view table, dev_t device, ino_t inode) {
    std::vector<pid_t> holders;
    while (!table.empty()) {
        const std::size_t end = table.find('\n');
        std::string_view line = table.substr(0, end);
        table.remove_prefix(end == std::string_view::npos ? table.size() : end + 1);
        // "1: FLOCK  ADVISORY  WRITE 1234 fe:00:5678 0 EOF"; a waiter's
        // line has "->" after the number.
        NextWord(line);
        std::string_view kind = NextWord(line);
        if (kind != "FLOCK")
            continue;
        NextWord(line);  // ADVISORY
        NextWord(line);  // READ or WRITE
        pid_t process = 0;
        if (!ReadNumber(NextWord(line), process) || process <= 0 ||
            !IsFile(NextWord(line), device, inode))
            continue;
        holders.push_back(process);
    }
    return holders;
}

std::vector<pid_t> LockHolders::Of(const struct stat& file) {
    const FileDescriptor fd(::open("/proc/locks", O_RDONLY | O_CLOEXEC));
    if (!fd.IsValid())
        return {};
    std::string table;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ReadFull(fd.Get(), buffer, sizeof buffer);
        if (n <= 0)
            break;
        table.append(buffer, static_cast<std::size_t>(n));
        // The cap is checked after each append, so the text may run up to one 64 KiB buffer past
        // kMaxTableBytes before reading stops.
        if (table.size() > kMaxTableBytes)
            break;
    }
    return Parse(table, file.st_dev, file.st_ino);
}

uid_t LockHolders::UserOf(pid_t process) {
    struct stat info {};
    const std::string path = "/proc/" + std::to_string(process);
    // Takes the owner of the process's /proc folder as its user; a pid of zero or below, or a
    // failed stat, gives -1 cast to uid_t.
    if (process <= 0 || ::stat(path.c_str(), &info) != 0)
        return static_cast<uid_t>(-1);
    return info.st_uid;
}

}  // namespace qen
