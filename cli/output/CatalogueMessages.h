#pragma once
// Messages about the catalogue file that every command loading it shows the
// same way.

#include <string>

namespace qen {

class CatalogueMessages {
public:
    // The catalogue file could not be read: where it was, where the store
    // moved it (when it could) and where the reason stands.
    static std::string Damaged();
    // The log file's path, for messages that send the user there.
    static std::string LogPath();
};

}  // namespace qen
