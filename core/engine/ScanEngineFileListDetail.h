#pragma once
// The black-list rule of the file list, on its own so that its cases can be
// tested without an engine.

#include <string_view>

namespace qen::detail {

// Whether the folder lies under the black-list entry. An entry without
// wildcards names a folder and everything below it; a pattern with a
// separator matches the whole folder path; a pattern without one names a
// single folder anywhere on the path. Letter case is ignored throughout.
bool IsBlackListed(std::string_view folder, std::string_view blackListEntry);

}  // namespace qen::detail
