#pragma once
// Carries out a deletion plan: lists the files to give up (dry run), moves
// them to the trash, or deletes them, with the console messages of `mark`.
//
// A results file is outside input, so every file is checked before it goes,
// in a dry run too: only an absolute, normal path (no NUL in it) with a
// media extension is given up; never a file that is not there (a dry run
// lists it as the failure the real run would report); never a directory; a
// symbolic link only as the link; never a file that is the same file
// (device and inode) as any kept item; a repeated victim only once; nothing
// of a group whose kept copy no longer exists or has changed; never a file
// whose size or modification time on disk differs from what the results
// give (when they give it), since it is no longer the file that was
// compared; never a file below a folder that is a symbolic link.
//
// Between the check and the removal (the 3-second pause) the path's text
// may come to name another file: a folder of it swapped for a link to the
// kept copy's folder, or the name for another file. So the removal reaches
// the folder again without following links, requires the folder and the
// entry to be the ones checked and no kept file, and then removes the name
// from that folder by its descriptor, or renames it from there into the
// trash of its file system. A removal refused at that last check is a
// failure, also when the folder cannot be reached at all (it may only have
// been moved aside), and so is a file that went meanwhile. Right before each
// removal the group's kept copy is looked at again as before the pause (it
// is there, it is the file it was, of the size and time the results give);
// when it is not, nothing more of that group is removed.
//
// A run that removes files holds the user's deletion lock (DeletionLock)
// from its first check to its last removal; a run refused the lock removes
// nothing.
//
// A refused file prints "Failed to delete '<path>': <reason>" and counts as
// a failure. Every path printed is escaped as the text report escapes it, so
// a name cannot end a line or send the terminal a control sequence.

#include <stop_token>
#include <vector>

#include "cli/actions/DeletionStrategy.h"

namespace qen {

class DeletionExecutor {
public:
    // Returns the number of failed or refused files (1 when the deletion lock
    // is refused). A cancellation before or during the 3-second pause, or
    // between files, throws OperationCanceled.
    // The dry run's "would delete" list goes to standard output, or with
    // `listOnStandardError` to standard error (where a report holds standard
    // output for itself).
    static int Execute(const std::vector<DeletionGroup>& plan, bool dryRun, bool permanent,
                       std::stop_token token, bool listOnStandardError = false);
};

}  // namespace qen
