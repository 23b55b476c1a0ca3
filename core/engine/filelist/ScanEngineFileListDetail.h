#pragma once
// The black-list rule of the file list, on its own so that its cases can be
// tested without an engine.

#include <string>
#include <string_view>

namespace qen::detail {

// Whether the folder lies under the black-list entry. An entry without
// wildcards names a folder and everything below it; a pattern with a
// separator matches the whole folder path; a pattern without one names a
// single folder anywhere on the path. Letter case is ignored throughout.
bool IsBlackListed(std::string_view folder, std::string_view blackListEntry);

// Whether `folder`, which lies at or below the included folder `included`,
// is inside a trash folder below it: a folder named as a trash at the top
// of a file system (Trash::IsTopTrashName) at any depth below `included`,
// or the home trash
// `homeTrash` (none when empty) unless `included` is that trash or a
// folder inside it. A trash the user names is scanned like any folder.
bool IsInTrashBelow(std::string_view folder, std::string_view included, std::string_view homeTrash);

}  // namespace qen::detail
