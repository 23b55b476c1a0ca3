#include "core/catalogue/CoreJsonContext.h"

#include <algorithm>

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

std::optional<TextPairs> CoreJsonContext::ReadTextMap(std::string_view json) const {
    JsonReader r(json);
    r.ReadToken();
    if (r.TokenType() == JsonTokenType::Null) {
        r.Read();
        return std::nullopt;
    }
    if (r.TokenType() != JsonTokenType::StartObject)
        r.FailKind("an object");
    TextPairs pairs;
    while (true) {
        r.ReadToken();
        if (r.TokenType() == JsonTokenType::EndObject)
            break;
        std::string key = r.GetString();
        r.ReadToken();
        if (r.TokenType() != JsonTokenType::String)
            r.FailKind("a string");
        auto it =
            std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == key; });
        if (it != pairs.end()) {
            it->second = r.GetString();
        } else {
            pairs.emplace_back(std::move(key), r.GetString());
        }
    }
    r.Read();
    return pairs;
}

}  // namespace qen
