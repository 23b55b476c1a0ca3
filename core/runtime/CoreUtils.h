#pragma once
// Where the program keeps its state: the state folder (catalogue, AI
// folder, AI caches) and the folder of the log. Both are chosen once per
// process, on first need, and then kept.
//
// The state folder is the program folder when that is writable, unless the
// process runs in a container (QEN_RUNNING_IN_CONTAINER is "true", in any
// case); else the per-user folder "QEN" below $XDG_STATE_HOME or
// ~/.local/state. The log stays in the program folder whenever that is
// writable, also in a container.

#include <mutex>
#include <optional>
#include <string>

#include "core/common/PlatformInfo.h"

namespace qen {

class CoreUtils {
public:
    static constexpr bool IsWindows = PlatformInfo::IsWindows;
    static constexpr const char* kContainerMarkerVariable = "QEN_RUNNING_IN_CONTAINER";

    // The folder that holds the program file.
    static const std::string& ProgramFolder();
    // The state folder as a full path, computed on first read (the
    // per-user folder is created when it is chosen and missing). Throws
    // std::filesystem::filesystem_error when that folder cannot be made.
    static const std::string& StateFolder();

    // True when a scratch file can be created and written in the folder;
    // nothing is left behind and nothing is logged.
    static bool CanWriteToDirectory(const std::string& folder);
    static std::string ResolveStateFolder();
    // The per-user "QEN" folder, created (with its parents) when missing.
    static std::string GetDefaultStateFolder();

    // "working set A MB, GC heap B MB, GC committed C MB" (whole MiB).
    static std::string DescribeProcessMemory();
};

namespace detail {

// The once-computed choices for one program folder. The process has one
// (ProcessStateChoice); tests make their own for folders of their own.
// Each member is computed by the first thread that needs it while the
// others wait, then kept.
class StateFolderChoice {
public:
    explicit StateFolderChoice(std::string programFolder);

    const std::string& ProgramFolder() const { return Program; }
    bool IsInContainer();
    bool IsProgramFolderWritable();
    std::string ResolveStateFolder();
    const std::string& StateFolder();
    // "log.txt" in the program folder when that is writable, else in the
    // per-user folder (created here when missing; a failure throws).
    std::string LogFilePath();

private:
    const std::string Program;
    std::once_flag ContainerOnce;
    bool InContainer = false;  // written once under ContainerOnce
    std::once_flag WritableOnce;
    bool Writable = false;  // written once under WritableOnce
    std::once_flag StateOnce;
    std::string State;  // written once under StateOnce
};

StateFolderChoice& ProcessStateChoice();

}  // namespace detail
}  // namespace qen
