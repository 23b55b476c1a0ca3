/*
 * Each context is a function-local static, built once on first use; the two WriteDatabase calls
 * differ only in the writer's indent flag, and each flushes its writer so the whole document
 * reaches the stream.
 */
#include "core/catalogue/CoreJsonContext.h"

namespace qen {

const CoreJsonContext& CoreJsonContext::Instance() {
    static const CoreJsonContext context;
    return context;
}

const CoreJsonPrettyContext& CoreJsonPrettyContext::Instance() {
    static const CoreJsonPrettyContext context;
    return context;
}

void CoreJsonContext::WriteDatabase(std::ostream& out, const DatabaseWrapper* database) const {
    JsonWriter w(out, false);
    CatalogueJson::WriteDatabase(w, database);
    w.Flush();
}

void CoreJsonPrettyContext::WriteDatabase(std::ostream& out,
                                          const DatabaseWrapper* database) const {
    JsonWriter w(out, true);
    CatalogueJson::WriteDatabase(w, database);
    w.Flush();
}

}  // namespace qen
