#include "core/ai/CheckedLibrary.h"

#include <dlfcn.h>

#include "core/platform/ElfImage.h"
#include "core/platform/TrustedFile.h"

namespace qen::detail {

void* LoadCheckedLibrary(const std::string& path, std::string& why) {
    why.clear();
    std::string problem;
    const FileDescriptor fd = TrustedFile::Open(path, problem);
    if (!fd.IsValid()) {
        why = "not loaded: " + problem;
        return nullptr;
    }
    // A file cut short would kill the process inside dlopen.
    if (auto incomplete = ElfImage::CheckComplete(fd.Get())) {
        why = "not loaded: " + *incomplete;
        return nullptr;
    }
    ::dlerror();
    void* handle = ::dlopen(TrustedFile::DescriptorPath(fd.Get()).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* message = ::dlerror();
        why = message ? message : "cannot be loaded";
    }
    // The mapping stays when the descriptor is closed.
    return handle;
}

}  // namespace qen::detail
