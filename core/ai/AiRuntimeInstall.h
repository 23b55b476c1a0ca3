#pragma once
// Moving an extracted ONNX Runtime archive into the AI folder.
//
// The install never leaves a current "runtime.version" beside a broken
// library: the marker goes first, with the old runtime files; the new files
// are copied into a staging folder inside the AI folder (which the library
// search does not look into), renamed into place one by one, and the marker
// is written last, only once a runtime library is in place.

#include <stop_token>
#include <string>

namespace qen::detail {

// Installs the files of the first "lib" folder below `extractedFolder`.
// Throws IOException "Downloaded ONNX Runtime archive has no lib/ directory
// (<archive>)." or "ONNX Runtime archive extracted but no runtime library was
// found in it.", and IOException for a file that cannot be copied.
void InstallRuntimeFiles(const std::string& extractedFolder, const std::string& archiveFileName,
                         const std::string& aiFolder, std::stop_token token);

// The first folder named "lib" at the shallowest level below `root` (names
// in order at each level); links to folders are not followed. Empty when
// there is none.
std::string FindLibFolder(const std::string& root);

}  // namespace qen::detail
