#pragma once
// The pieces that the walks following links by hand share (the output
// file's walk and the trusted file's): the names of a path put in front of
// those still to walk, and a link's target read relative to the folder
// held. The callers judge each link themselves; these only take paths
// apart.

#include <deque>
#include <optional>
#include <string>

namespace qen::detail {

// As the system itself allows: its limit of links in one lookup.
constexpr int kMaxLinksInAWalk = 40;

// The non-empty names of `path`, in order, put in front of `parts`.
void PrependPathParts(std::deque<std::string>& parts, const std::string& path);

// The target of the link `name` in the folder `folder` (a descriptor);
// none when it cannot be read, is empty or does not fit 4 KiB. errno tells
// why for a failed read.
std::optional<std::string> ReadLinkAt(int folder, const std::string& name);

}  // namespace qen::detail
