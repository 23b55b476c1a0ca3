/*
 * Hands out the folder that keeps the catalogue, refusing a catalogue built without one.
 */
#include "core/catalogue/Catalogue.h"

#include <stdexcept>

namespace qen {

const CatalogueFolder& Catalogue::Folder() const {
    if (!TheFolder)
        throw std::logic_error("The catalogue has no folder");
    return *TheFolder;
}

}  // namespace qen
