#pragma once
// Loading the ONNX Runtime library from a file the program has checked:
// the file is opened once (TrustedFile), found complete (ElfImage) and then
// loaded by its descriptor, so the loader maps the very file that passed,
// whatever happens to its name or its folders meanwhile.

#include <string>

namespace qen::detail {

// dlopen(RTLD_NOW | RTLD_LOCAL) of the checked file at the full path; null
// and why (without the path) in `why` when it is refused or fails.
void* LoadCheckedLibrary(const std::string& path, std::string& why);

}  // namespace qen::detail
