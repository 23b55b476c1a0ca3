#pragma once
// Localized log lines and progress stage names.
//
// Texts are looked up by key ("Log.ScanDone", "Scan.Stage.Probing") in the
// table of a language; seven tables are built into the program ("en", "de",
// "es", "fr", "ko", "pt", "zh-Hans"). An empty or blank code means "en", a
// code without a table gets the English texts, a key without a text comes
// back as itself. Placeholders ("{0}", "{2:N0}") are filled in one pass in
// the user's number conventions (NumberFormat::Current).
//
// One process-wide instance. Every table is parsed at most once per
// requested code and never changed after; lookups read a shared snapshot
// outside the lock, so a table stays valid for a reader even while another
// thread switches the current language.

#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/common/CompositeFormat.h"

namespace qen {

class LanguageService {
public:
    static LanguageService& Instance();

    // The text of `key` in the language, with the arguments filled in. With
    // no arguments the text comes back unchanged, placeholders and all.
    // Never throws for a missing key or language.
    std::string Get(std::string_view languageCode, std::string_view key,
                    std::initializer_list<FormatArg> args = {});
    std::string Get(std::string_view languageCode, std::string_view key,
                    std::span<const FormatArg> args);

    // Makes the table of the language current (blank means "en"; the code
    // is trimmed, its letter case kept: "DE" has no table).
    void EnsureLanguage(std::string_view languageCode);
    // Loads the built-in table of exactly this code and makes it current;
    // a code without a table loads "en" instead.
    void LoadLanguage(std::string_view languageCode);
    // The code of the current table ("en" after a code without a table).
    std::string CurrentLanguage() const;

    // A locale table: a flat JSON object of texts. The pairs come in
    // document order, the last value of a repeated key in the place of its
    // first; keys are exact. Nothing for the literal null; anything else
    // throws JsonException, saying where.
    using TablePairs = std::vector<std::pair<std::string, std::string>>;
    static std::optional<TablePairs> ReadTable(std::string_view json);

    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };
    using Table = std::unordered_map<std::string, std::string, StringHash, std::equal_to<>>;

private:
    LanguageService() = default;
    std::shared_ptr<const Table> Acquire(std::string_view languageCode);
    void LoadLocked(const std::string& code);

    mutable std::mutex Mutex;
    std::shared_ptr<const Table> Current;  // guarded by Mutex
    std::string CurrentCode;               // guarded by Mutex
    // Requested code -> table and the code that table belongs to.
    std::unordered_map<std::string, std::pair<std::shared_ptr<const Table>, std::string>>
        Cache;  // guarded by Mutex
};

namespace detail {
// The built-in locale tables by file name ("en.json"), in build order.
std::vector<std::pair<std::string, std::string_view>> BuiltInLocaleTables();
}  // namespace detail

}  // namespace qen
