/*
 * Splits paths into names and reads link targets relative to a held folder, for the link walks
 * done by hand.
 */
#include "core/platform/LinkWalk.h"

#include <unistd.h>

namespace qen::detail {

void PrependPathParts(std::deque<std::string>& parts, const std::string& path) {
    std::deque<std::string> added;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        // "a//b/" yields "a" and "b": empty names from doubled, leading or trailing slashes are
        // dropped.
        if (end > start)
            added.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    parts.insert(parts.begin(), added.begin(), added.end());
}

std::optional<std::string> ReadLinkAt(int folder, const std::string& name) {
    std::string target(4096, '\0');
    const ssize_t n = ::readlinkat(folder, name.c_str(), target.data(), target.size());
    // readlinkat truncates silently, so a target that fills all 4096 bytes is refused as possibly
    // cut.
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size())
        return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    return target;
}

}  // namespace qen::detail
