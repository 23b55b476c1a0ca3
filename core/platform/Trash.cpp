#include "core/platform/Trash.h"

#include <gio/gio.h>

namespace qen {

std::optional<std::string> Trash::MoveToTrash(const std::string& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    GError* error = nullptr;
    const gboolean moved = g_file_trash(file, nullptr, &error);
    g_object_unref(file);
    if (moved)
        return std::nullopt;
    std::string reason = error != nullptr && error->message != nullptr
                             ? std::string(error->message)
                             : std::string("the file could not be moved to the trash");
    if (error != nullptr)
        g_error_free(error);
    return reason;
}

}  // namespace qen
