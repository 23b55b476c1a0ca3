#pragma once
// Messages about the catalogue file and its folder that every command
// shows the same way.

#include <optional>
#include <string>
#include <vector>

namespace qen {

class Catalogue;
class CatalogueFolder;

class CatalogueMessages {
public:
    // The catalogue file of the folder could not be read: where it was,
    // where the store moved it (when it could) and where the reason stands.
    static std::string Damaged(const Catalogue& catalogue);
    // Why nothing can be written into the catalogue folder (read-only
    // media, no permission), as the system says it; nothing when it can be.
    static std::optional<std::string> FolderWriteProblem(const std::string& folder);
    // The error line of a command that must save into such a folder.
    static std::string CannotWrite(const std::string& folder, const std::string& problem);
    // Warnings about what another user has put where the catalogue lives:
    // a catalogue file of his under one of its names (never read; `saves`:
    // the command's save replaces it), and a default state folder that
    // another user can change (it is used all the same).
    static std::vector<std::string> Planted(const CatalogueFolder& folder, bool saves);
    // The warning for a catalogue file of 0 bytes, which the load removes
    // and takes for an empty catalogue; nothing for any other.
    static std::optional<std::string> EmptyFile(const CatalogueFolder& folder);
    // The log file's path, for messages that send the user there.
    static std::string LogPath();
};

}  // namespace qen
