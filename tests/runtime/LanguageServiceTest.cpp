/*
 * Tests the language service's translation tables and lookups: each built-in table is parsed and
 * compared with the English one key by key, the JSON table reader gets valid and malformed input,
 * and Get is checked for language and key fallbacks, one-pass placeholder filling and concurrent
 * use. A fixture makes en_US and de_DE available, compiling them with localedef when the system
 * lacks them. It then switches LC_ALL and resets the cached number format, so grouping and decimal
 * separators can be checked for each locale.
 */
#include "core/runtime/LanguageService.h"

#include <gtest/gtest.h>
#include <locale.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <thread>

#include "core/catalogue/CatalogueLogText.h"
#include "core/common/JsonReader.h"
#include "core/common/Utf8.h"
#include "support/TestPaths.h"

extern char** environ;

// glibc's newlocale keeps a copy of LOCPATH it never frees (a few bytes per
// call); the locale tests set LOCPATH, so the leak checker is told about it.
// NOLINTNEXTLINE(bugprone-reserved-identifier,readability-identifier-naming): the sanitizer's hook
extern "C" const char* __lsan_default_suppressions() {
    return "leak:__argz_add_sep\n";
}

namespace qen {
namespace {

namespace fs = std::filesystem;

using TablePairs = LanguageService::TablePairs;

// Parses every built-in table afresh on each call; value() throws if a table does not read, so a
// broken table fails whichever test calls this.
std::map<std::string, TablePairs> Tables() {
    std::map<std::string, TablePairs> tables;
    for (const auto& [name, json] : detail::BuiltInLocaleTables()) {
        tables[name] = LanguageService::ReadTable(json).value();
    }
    return tables;
}

// A linear search through one table's ordered pairs; at() throws for an unknown table name, while
// an unknown key yields a marker text that makes the comparison fail visibly.
std::string Text(const std::string& table, const std::string& key) {
    const auto tables = Tables();
    for (const auto& [k, v] : tables.at(table)) {
        if (k == key)
            return v;
    }
    return "<missing>";
}

// Collects every brace group with no brace inside it, as a multiset so repeats count: "{0} and
// {0:N0}" gives both groups, and "{{0}}" yields only the inner {0}.
std::multiset<std::string> Placeholders(const std::string& text) {
    static const std::regex kPlaceholder(R"(\{[^{}]*\})");
    std::multiset<std::string> found;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), kPlaceholder);
         it != std::sregex_iterator(); ++it) {
        found.insert(it->str());
    }
    return found;
}

TEST(LanguageServiceTest, EveryTableHasTheEnglishKeysAndPlaceholders) {
    const auto tables = Tables();
    std::vector<std::string> names;
    for (const auto& [name, pairs] : tables)
        names.push_back(name);
    // The map keeps names sorted, so this pins the exact set of tables shipped.
    EXPECT_EQ(names, (std::vector<std::string>{"de.json", "en.json", "es.json", "fr.json",
                                               "ko.json", "pt.json", "zh-Hans.json"}));
    const TablePairs& english = tables.at("en.json");
    ASSERT_EQ(english.size(), 29u);
    for (const auto& [name, pairs] : tables) {
        ASSERT_EQ(pairs.size(), english.size()) << name;
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            // Keys are compared by position, so every table must list them in the English order,
            // not merely hold the same set.
            EXPECT_EQ(pairs[i].first, english[i].first) << name;
            // A translation may move placeholders around, but it must keep the same ones, each as
            // many times as in English.
            EXPECT_EQ(Placeholders(pairs[i].second), Placeholders(english[i].second))
                << name << " " << pairs[i].first;
            EXPECT_FALSE(pairs[i].second.empty()) << name << " " << pairs[i].first;
        }
    }
    for (const auto& [name, json] : detail::BuiltInLocaleTables()) {
        EXPECT_TRUE(Utf8::IsValid(json)) << name;
        EXPECT_NE(json.substr(0, 3), "\xEF\xBB\xBF") << name;
    }
    EXPECT_EQ(Text("en.json", "Log.ExcludedFilesSuppressed"), " (suppressed {0:N0} log entries)");
}

TEST(LanguageServiceTest, TableReader) {
    const struct {
        const char* Json;
        std::optional<TablePairs> Expected;
    } cases[] = {
        {R"({})", TablePairs{}},
        {"null", std::nullopt},
        {R"( {"b":"1","a":"2"} )", TablePairs{{"b", "1"}, {"a", "2"}}},
        // A repeated key keeps its first place and takes its last value;
        // keys are exact, so "A" is another key.
        {R"({"a":"1","b":"2","a":"3","A":"4"})", TablePairs{{"a", "3"}, {"b", "2"}, {"A", "4"}}},
        {R"({"k":"\u00e9\n{0}"})", TablePairs{{"k", "\xC3\xA9\n{0}"}}},
    };
    // ReadTable gives nullopt for JSON null and a table otherwise; pairs keep document order
    // rather than sorted order, as the b-before-a case shows.
    for (const auto& c : cases)
        EXPECT_EQ(LanguageService::ReadTable(c.Json), c.Expected) << c.Json;

    // Anything but a flat object of texts is refused as a whole.
    for (const char* json :
         {R"([])", R"("text")", R"({"a":1})", R"({"a":null})", R"({"a":{"b":"c"}})",
          R"({"a":"1",})", R"({"a":"1"} {})", R"({"a":"1")", ""}) {
        // Wrong shapes, non-text values, trailing commas or content, and truncated input all throw
        // instead of yielding a partial table.
        EXPECT_THROW(LanguageService::ReadTable(json), JsonException) << json;
    }
}

TEST(LanguageServiceTest, LanguageAndKeyFallbacks) {
    auto& service = LanguageService::Instance();
    const std::string german = Text("de.json", "Log.ScanDone");
    const std::string english = "Scan done.";
    ASSERT_NE(german, english);
    const struct {
        const char* Code;
        const char* Key;
        std::string Expected;
        const char* Current;  // the current code afterwards
    } cases[] = {
        {"", "Log.ScanDone", english, "en"},
        {" \t ", "Log.ScanDone", english, "en"},
        {" de ", "Log.ScanDone", german, "de"},
        {"DE", "Log.ScanDone", english, "en"},  // codes match with case
        {"it", "Log.ScanDone", english, "en"},  // no table
        {"zh-Hans", "Scan.Stage.Probing", Text("zh-Hans.json", "Scan.Stage.Probing"), "zh-Hans"},
        {"de", "No.Such.Key", "No.Such.Key", "de"},
        {"it", "Log.FinishedBuildingFileList", "Finished building file list in {0}.", "en"},
    };
    // Twice, so that answers from the cache are checked too.
    for (int round = 0; round < 2; ++round) {
        for (const auto& c : cases) {
            // Codes are trimmed but matched case-sensitively; a blank or unknown code falls back
            // to English and makes "en" current, while a missing key returns the key itself even
            // in a known language.
            EXPECT_EQ(service.Get(c.Code, c.Key), c.Expected) << "'" << c.Code << "' " << c.Key;
            EXPECT_EQ(service.CurrentLanguage(), c.Current) << "'" << c.Code << "'";
        }
    }
    // A key that no table holds comes back as itself, arguments or not.
    EXPECT_EQ(service.Get("en", "Log.Nothing", {42}), "Log.Nothing");
}

TEST(LanguageServiceTest, PlaceholdersAreFilledInOnePass) {
    // Drops any cached number format, so the 7 below is formatted under the conventions current
    // now, whatever earlier tests set.
    NumberFormat::ResetCurrent();
    auto& service = LanguageService::Instance();
    // The path holds placeholders of its own; they must stay as they are.
    EXPECT_EQ(service.Get("en", "Log.ExcludedFile", {"/v/{1}{0}.mp4", "it is {2}", 7}),
              "Excluded '/v/{1}{0}.mp4' because it is {2} (7 so far).");
    // 12,345,678 ticks print as 00:00:01.2345678, so one second is ten million ticks and seven
    // fraction digits are shown.
    EXPECT_EQ(service.Get("en", "Log.FinishedScanForDuplicates", {TimeSpan(12'345'678)}),
              "Finished scanning for duplicates in 00:00:01.2345678.");
    // The third argument follows the count with no separator of its own, so the space before the
    // parenthesis comes from the argument.
    EXPECT_EQ(service.Get("en", "Log.ExcludedFilesSummaryItem",
                          {"too small", 3, " (suppressed 1 log entries)"}),
              "- too small: 3 (suppressed 1 log entries)");
}

TEST(LanguageServiceTest, ConcurrentLookupsInSeveralLanguages) {
    const std::string german = Text("de.json", "Log.ScanAborted");
    const std::string french = Text("fr.json", "Log.ScanAborted");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    // Eight threads cycle through four codes at different offsets, so different threads ask for
    // different languages at the same moment, including "it", which falls back to English.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                const int pick = (t + i) % 4;
                const char* code = pick == 0 ? "en" : pick == 1 ? "de" : pick == 2 ? "fr" : "it";
                const std::string expected = pick == 1   ? german
                                             : pick == 2 ? french
                                                         : "Scan aborted.";
                // Mismatches go into an atomic shared by all threads and are checked once, after
                // every thread has joined.
                if (LanguageService::Instance().Get(code, "Log.ScanAborted") != expected)
                    ++wrong;
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

// The set-up script compiles en_US and de_DE into the system's locale
// archive. Where they are missing, localedef compiles them from the system's
// locale sources into a folder that LOCPATH then names.
class LocaleEnvironment : public ::testing::Test {
protected:
    // Probes only the numeric category, which is all the locale tests format, and frees each
    // locale it finds straight away.
    static bool SystemHasLocales() {
        for (const char* name : {"en_US.UTF-8", "de_DE.UTF-8"}) {
            locale_t locale = newlocale(LC_NUMERIC_MASK, name, static_cast<locale_t>(0));
            if (locale == static_cast<locale_t>(0))
                return false;
            freelocale(locale);
        }
        return true;
    }

    static void SetUpTestSuite() {
        // With no LOCPATH set and both locales installed system-wide, nothing is built and Folder
        // stays empty, so SetUp leaves LOCPATH alone.
        if (!std::getenv("LOCPATH") && SystemHasLocales())
            return;
        Folder = fs::path(test::BuildDir()) / "test-locales";
        for (const char* name : {"en_US", "de_DE"}) {
            const fs::path target = Folder / (std::string(name) + ".UTF-8");
            if (fs::exists(target / "LC_NUMERIC"))
                continue;
            // Build into a private folder, then move it in place: parallel
            // test processes may do the same at once.
            const fs::path scratch =
                Folder / (std::string(name) + ".tmp" + std::to_string(::getpid()));
            fs::create_directories(scratch.parent_path());
            const std::string scratchText = scratch.string();
            const char* argv[] = {"localedef",         "-c",   "-i", name, "-f", "UTF-8",
                                  scratchText.c_str(), nullptr};
            pid_t pid = 0;
            // posix_spawnp searches PATH for localedef; if it cannot start, Missing is set and
            // every fixture test is skipped.
            if (posix_spawnp(&pid, "localedef", nullptr, nullptr, const_cast<char**>(argv),
                             environ) != 0) {
                Missing = "localedef is not available";
                return;
            }
            int status = 0;
            // The exit status is not examined; success is judged only by whether the LC_NUMERIC
            // file appeared.
            waitpid(pid, &status, 0);
            std::error_code ec;
            if (!fs::exists(scratch / "LC_NUMERIC")) {
                fs::remove_all(scratch, ec);
                Missing = std::string("localedef could not build ") + name;
                return;
            }
            // The error-code form keeps a failed rename from throwing when another process has
            // already moved its copy into place; the leftover scratch folder is then removed.
            fs::rename(scratch, target, ec);
            if (ec)
                fs::remove_all(scratch, ec);  // another process was first
        }
    }

    void SetUp() override {
        if (!Missing.empty())
            GTEST_SKIP() << Missing;
        for (const char* variable : {"LOCPATH", "LC_ALL", "LC_NUMERIC", "LANG"}) {
            const char* value = std::getenv(variable);
            Saved.emplace_back(variable, value ? std::optional<std::string>(value) : std::nullopt);
        }
        if (!Folder.empty())
            setenv("LOCPATH", Folder.c_str(), 1);
        // With these cleared, the LC_ALL that UseLocale sets is the only variable that picks the
        // numeric conventions.
        unsetenv("LC_NUMERIC");
        unsetenv("LANG");
    }

    void TearDown() override {
        for (const auto& [variable, value] : Saved) {
            if (value) {
                setenv(variable.c_str(), value->c_str(), 1);
            } else {
                unsetenv(variable.c_str());
            }
        }
        NumberFormat::ResetCurrent();
    }

    // The cached number format is reset after each change, so the next lookup reads the new
    // LC_ALL.
    static void UseLocale(const char* name) {
        setenv("LC_ALL", name, 1);
        NumberFormat::ResetCurrent();
    }

    static inline fs::path Folder;
    // The reason to skip, set by SetUpTestSuite when localedef cannot run or cannot build a
    // locale; it stays empty when everything is ready.
    static inline std::string Missing;
    std::vector<std::pair<std::string, std::optional<std::string>>> Saved;
};

TEST_F(LocaleEnvironment, GroupingFollowsTheUsersLocale) {
    const struct {
        const char* Locale;
        const char* Excluded;  // the end of Log.ExcludedFile with 12345
        const char* Summary;   // Log.ExcludedFilesSummaryItem with 1234567
    } cases[] = {
        {"en_US.UTF-8", "(12,345 so far).", "- big: 1,234,567"},
        {"de_DE.UTF-8", "(12.345 so far).", "- big: 1.234.567"},
        // C, and a locale that is named but not installed, give the
        // invariant conventions instead of failing.
        {"C", "(12,345 so far).", "- big: 1,234,567"},
        {"xx_YY.UTF-8", "(12,345 so far).", "- big: 1,234,567"},
    };
    for (const auto& c : cases) {
        UseLocale(c.Locale);
        const std::string line =
            LanguageService::Instance().Get("en", "Log.ExcludedFile", {"/v/a.mp4", "x", 12345});
        EXPECT_EQ(line, std::string("Excluded '/v/a.mp4' because x ") + c.Excluded) << c.Locale;
        EXPECT_EQ(LanguageService::Instance().Get("en", "Log.ExcludedFilesSummaryItem",
                                                  {"big", 1234567, ""}),
                  c.Summary)
            << c.Locale;
    }
}

// The catalogue store's log counts follow the locale the same way, also
// when it changes after their first use.
TEST_F(LocaleEnvironment, CatalogueLogCountsGroupLikeEveryOtherNumber) {
    const struct {
        const char* Locale;
        const char* Expected;
    } cases[] = {{"de_DE.UTF-8", "1.234.567"}, {"en_US.UTF-8", "1,234,567"}, {"C", "1,234,567"}};
    for (const auto& c : cases) {
        UseLocale(c.Locale);
        // The cases run de, en, then C, so the grouping has to change back after being German,
        // which shows the count formatting is not fixed at its first use.
        EXPECT_EQ(detail::GroupDigits(1234567), c.Expected) << c.Locale;
    }
}

TEST_F(LocaleEnvironment, FractionsUseTheLocalesDecimalSeparator) {
    UseLocale("de_DE.UTF-8");
    const NumberFormat& numbers = *NumberFormat::Current();
    EXPECT_EQ(numbers.FormatShortest(29.97), "29,97");
    // Two fraction digits are padded, so -1234.5 becomes -1.234,50, with the minus sign ahead of
    // the grouped digits.
    EXPECT_EQ(numbers.FormatGrouped(-1234.5, 2), "-1.234,50");
    UseLocale("en_US.UTF-8");
    EXPECT_EQ(NumberFormat::Current()->FormatGrouped(-1234.5, 2), "-1,234.50");
}

}  // namespace
}  // namespace qen
