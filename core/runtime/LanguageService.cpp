/*
 * Serves localized texts. The built-in JSON tables are exposed as name and view pairs. Each
 * requested code is parsed on first use into an immutable shared table, which is cached under that
 * code. Acquire trims the code and takes blank as "en". It then returns the current table,
 * switches to a cached one, or loads one through LoadLocked, which falls back to English. Get
 * looks up a key in the table it acquired and fills in the arguments. All state is read and
 * written under Mutex, but tables are handed out as shared_ptr, so a reader keeps its table after
 * another thread switches language.
 */
#include "core/runtime/LanguageService.h"

#include <algorithm>
#include <optional>

#include "core/common/JsonReader.h"

namespace qen {
namespace detail {

// Generated at build time from core/assets/locales/*.json.
struct EmbeddedFile {
    const char* Name;
    const unsigned char* Data;
    std::size_t Size;
};
extern const EmbeddedFile qen_locale_tables[];
extern const std::size_t qen_locale_tablesCount;

// The views point into the embedded bytes themselves, so no table text is copied.
std::vector<std::pair<std::string, std::string_view>> BuiltInLocaleTables() {
    std::vector<std::pair<std::string, std::string_view>> tables;
    for (std::size_t i = 0; i < qen_locale_tablesCount; ++i) {
        const EmbeddedFile& file = qen_locale_tables[i];
        tables.emplace_back(file.Name,
                            std::string_view(reinterpret_cast<const char*>(file.Data), file.Size));
    }
    return tables;
}

}  // namespace detail

namespace {

std::string Trim(std::string_view text) {
    constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
    const std::size_t first = text.find_first_not_of(kWhiteSpace);
    if (first == std::string_view::npos)
        return {};
    const std::size_t last = text.find_last_not_of(kWhiteSpace);
    // Example: "  de\n" gives first 2 and last 3, and returns "de".
    return std::string(text.substr(first, last - first + 1));
}

const std::string_view* FindBuiltIn(const std::string& code) {
    // Built once on first call, and C++ makes that first initialisation thread-safe.
    static const std::vector<std::pair<std::string, std::string_view>> kTables =
        detail::BuiltInLocaleTables();
    // The match is exact and case-sensitive: "de" looks for "de.json", and "DE" finds nothing.
    const std::string fileName = code + ".json";
    for (const auto& [name, data] : kTables) {
        if (name == fileName)
            return &data;
    }
    return nullptr;
}

std::shared_ptr<const LanguageService::Table> Parse(std::string_view json) {
    auto table = std::make_shared<LanguageService::Table>();
    try {
        // A table that is the literal null yields an empty table.
        if (auto pairs = LanguageService::ReadTable(json)) {
            for (auto& [key, value] : *pairs)
                table->insert_or_assign(std::move(key), std::move(value));
        }
    } catch (const JsonException&) {
        // A built-in table that does not parse serves as an empty one: every
        // key then yields itself, which is still a readable log line.
        table->clear();
    }
    return table;
}

}  // namespace

LanguageService& LanguageService::Instance() {
    static LanguageService service;
    return service;
}

std::optional<LanguageService::TablePairs> LanguageService::ReadTable(std::string_view json) {
    JsonReader r(json);
    r.ReadToken();
    // A top-level null means there is no table, which is different from an empty object.
    if (r.TokenType() == JsonTokenType::Null) {
        r.Read();
        return std::nullopt;
    }
    if (r.TokenType() != JsonTokenType::StartObject)
        r.FailKind("an object");
    TablePairs pairs;
    // Each key must be followed by a string value. A repeated key is found by a linear search and
    // overwritten in its first place. Example: {"a":"1","b":"2","a":"3"} gives
    // [("a","3"),("b","2")].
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

// The caller must hold Mutex. Every code that passes through here gets a cache entry, so a later
// Acquire of the same code does not parse again.
void LanguageService::LoadLocked(const std::string& code) {
    if (const std::string_view* json = FindBuiltIn(code)) {
        Current = Parse(*json);
        CurrentCode = code;
    } else if (code == "en") {
        // "en" without a built-in table gets an empty table, and every key then comes back as
        // itself.
        Current = std::make_shared<const Table>();
        CurrentCode = "en";
    } else {
        // Reuse English when it was loaded already, so a missing language
        // costs one parse per process, not one per lookup.
        if (auto it = Cache.find("en"); it != Cache.end()) {
            Current = it->second.first;
            CurrentCode = it->second.second;
        } else {
            // The recursion ends because "en" takes one of the two branches above. It caches "en"
            // itself before the line below caches the requested code.
            LoadLocked("en");
        }
    }
    // Example: "xx" has no table. Cache["xx"] then holds the English table with the code "en", so
    // CurrentLanguage reports "en".
    Cache.insert_or_assign(code, std::make_pair(Current, CurrentCode));
}

// Unlike Acquire, the code is not trimmed and the cache is not consulted, so the built-in table is
// parsed again.
void LanguageService::LoadLanguage(std::string_view languageCode) {
    std::lock_guard lock(Mutex);
    LoadLocked(std::string(languageCode));
}

std::shared_ptr<const LanguageService::Table> LanguageService::Acquire(
    std::string_view languageCode) {
    std::string code = Trim(languageCode);
    if (code.empty())
        code = "en";
    std::lock_guard lock(Mutex);
    // The fast path needs a non-empty table. An empty current table goes on to the cache lookup,
    // which still returns it.
    if (code == CurrentCode && Current && !Current->empty())
        return Current;
    // The cached code can differ from the requested one, for example "en" for "xx".
    if (auto it = Cache.find(code); it != Cache.end()) {
        Current = it->second.first;
        CurrentCode = it->second.second;
    } else {
        LoadLocked(code);
    }
    return Current;
}

void LanguageService::EnsureLanguage(std::string_view languageCode) {
    Acquire(languageCode);
}

std::string LanguageService::CurrentLanguage() const {
    std::lock_guard lock(Mutex);
    return CurrentCode;
}

std::string LanguageService::Get(std::string_view languageCode, std::string_view key,
                                 std::initializer_list<FormatArg> args) {
    return Get(languageCode, key, std::span<const FormatArg>(args.begin(), args.size()));
}

std::string LanguageService::Get(std::string_view languageCode, std::string_view key,
                                 std::span<const FormatArg> args) {
    std::string text;
    try {
        // Copying the shared_ptr keeps the table alive after the lock in Acquire is released.
        const std::shared_ptr<const Table> table = Acquire(languageCode);
        const auto it = table->find(key);
        text = it != table->end() ? it->second : std::string(key);
    } catch (const std::exception&) {
        text = std::string(key);  // out of memory while loading: still a line
    }
    if (args.empty())
        return text;
    // Numbers in the arguments follow the user's current number conventions.
    return FormatComposite(text, args, *NumberFormat::Current());
}

}  // namespace qen
