#pragma once
// Who holds the flock(2) locks of a file, as the system's lock table
// (/proc/locks) tells: the holders' process ids, and the user each runs as.
// A refused command can then say whose process keeps it out.

#include <sys/stat.h>
#include <sys/types.h>

#include <string_view>
#include <vector>

namespace qen {

class LockHolders {
public:
    // The processes that hold a lock (not those waiting for one) on the
    // file of `device` and `inode`, in the lock table's text.
    static std::vector<pid_t> Parse(std::string_view table, dev_t device, ino_t inode);

    // The same from the system's table; none when it cannot be read.
    static std::vector<pid_t> Of(const struct stat& file);

    // The user a process runs as; -1 when it cannot be told (it has ended,
    // or it is outside this process's view).
    static uid_t UserOf(pid_t process);
};

}  // namespace qen
