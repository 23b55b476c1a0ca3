/*
 * Tests command-line parsing against one three-level command tree: root "prog", a group, and two
 * leaves, one holding an option of each kind and one needing a required option. ParseArgs adds the
 * program name and parses against that shared tree, so each case lists only the words after it.
 * Cases check exit codes and a null Invoked for help, version and parse errors, value conversion,
 * whether a value was given or defaulted, explicit flag values, exact integer limits and the
 * invariant number notation.
 */
#include "cli/commands/CommandLine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/common/InvariantNumber.h"

namespace qen {
namespace {

// Every option gets the same description; callers set aliases, defaults, enum members or a parser
// on the returned copy before adding it.
OptionSpec Spec(std::string name, OptionKind kind) {
    OptionSpec s;
    s.Name = std::move(name);
    s.Kind = kind;
    s.Description = "test option";
    return s;
}

// root -> group -> leaf, the leaf carrying one option of every kind.
std::unique_ptr<Command> Tree() {
    auto leaf = std::make_unique<Command>("leaf", "A leaf.");
    OptionSpec text = Spec("--text", OptionKind::Text);
    text.Aliases = {"-t"};
    leaf->AddOption(text);
    OptionSpec list = Spec("--item", OptionKind::TextList);
    list.Aliases = {"-i"};
    leaf->AddOption(list);
    OptionSpec count = Spec("--count", OptionKind::Int32);
    // The default is an int64 even though the kind is Int32; the conversion test reads it back as
    // 5 with WasGiven false.
    count.DefaultValue = [] { return OptionValue(std::int64_t{5}); };
    leaf->AddOption(count);
    leaf->AddOption(Spec("--byte", OptionKind::Byte));
    leaf->AddOption(Spec("--ratio", OptionKind::Double));
    leaf->AddOption(Spec("--percent", OptionKind::Single));
    leaf->AddOption(Spec("--yes", OptionKind::Flag));
    OptionSpec mode = Spec("--mode", OptionKind::Enum);
    // The values skip 2, so "--mode 2" fails. "CUDA" gives 3 in the conversion test, so member
    // names match in any case.
    mode.EnumMembers = {{"none", 0}, {"auto", 1}, {"cuda", 3}};
    leaf->AddOption(mode);
    OptionSpec custom = Spec("--custom", OptionKind::Text);
    // The parser reports a failure only through the error string, and still returns a value; "bad"
    // makes the parse exit with code 1, while "v" becomes "v!".
    custom.Parser = [](const std::vector<std::string>& tokens, std::string& error) -> OptionValue {
        if (tokens.front() == "bad")
            error = "custom refused";
        return tokens.front() + "!";
    };
    leaf->AddOption(custom);
    // This option sits on "strict", not "leaf", so "group strict" without it exits 1 and the leaf
    // sees WasGiven("--needed") as false.
    OptionSpec required = Spec("--needed", OptionKind::FilePath);
    required.Required = true;
    required.Aliases = {"-n"};
    auto strict = std::make_unique<Command>("strict", "Needs an option.");
    strict->AddOption(required);
    // Both leaves get actions while the group gets none, and a bare "group" is expected to exit 1.
    strict->SetAction([](const ParseResult&, std::stop_token) { return 0; });
    leaf->SetAction([](const ParseResult&, std::stop_token) { return 0; });

    auto group = std::make_unique<Command>("group", "A group.");
    group->AddSubcommand(std::move(leaf));
    group->AddSubcommand(std::move(strict));
    auto root = std::make_unique<Command>("prog", "The root.");
    root->AddSubcommand(std::move(group));
    return root;
}

ParsedCommandLine ParseArgs(std::vector<std::string> args) {
    // The static tree is built on the first call and reused by every later call in the process.
    static auto root = Tree();
    // Parse takes the program name as its first argument, as in argv.
    args.insert(args.begin(), "prog");
    return CommandLine::Parse(*root, args);
}

// Every case must stop before a command runs: ExitCode is set and Invoked stays null. "2147483648"
// is INT32_MAX + 1, and "256" and "-1" fall just outside a byte's 0 to 255.
TEST(CommandLineTest, ExitCodesOfHelpVersionAndParseErrors) {
    const struct {
        std::vector<std::string> Args;
        int ExitCode;
    } cases[] = {
        {{}, 1},         // no subcommand
        {{"group"}, 1},  // a group alone
        {{"--help"}, 0},
        {{"group", "leaf", "--help"}, 0},
        {{"--version"}, 0},
        {{"nope"}, 1},
        {{"group", "leaf", "--unknown"}, 1},
        {{"group", "strict"}, 1},                              // missing required option
        {{"group", "leaf", "--text"}, 1},                      // missing value
        {{"group", "leaf", "--text", "a", "--text", "b"}, 1},  // one occurrence only
        {{"group", "leaf", "--item", "a", "b"}, 1},            // one value per occurrence
        {{"group", "leaf", "--count", "1.5"}, 1},
        {{"group", "leaf", "--count", "2147483648"}, 1},
        {{"group", "leaf", "--byte", "256"}, 1},
        {{"group", "leaf", "--byte", "-1"}, 1},
        {{"group", "leaf", "--ratio", "0,8"}, 1},    // never a decimal comma
        {{"group", "leaf", "--ratio", "1,000"}, 1},  // nor digit groups
        {{"group", "leaf", "--ratio", "nan"}, 1},
        {{"group", "leaf", "--percent", "1e39"}, 1},  // beyond a float
        {{"group", "leaf", "--yes", "maybe"}, 1},
        {{"group", "leaf", "--mode", "turbo"}, 1},
        {{"group", "leaf", "--mode", "2"}, 1},  // no member has 2
        {{"group", "leaf", "--custom", "bad"}, 1},
    };
    for (const auto& c : cases) {
        // The joined arguments label each failure, since the table holds many cases.
        std::string joined;
        for (const auto& a : c.Args)
            joined += a + " ";
        ParsedCommandLine parsed = ParseArgs(c.Args);
        ASSERT_TRUE(parsed.ExitCode.has_value()) << joined;
        EXPECT_EQ(*parsed.ExitCode, c.ExitCode) << joined;
        EXPECT_EQ(parsed.Invoked, nullptr) << joined;
    }
}

TEST(CommandLineTest, ConvertsValuesAndTellsGivenFromDefault) {
    // "-t" and "-i" are aliases, and "-i x" and "--item y" add to one list in order. " 255 " is
    // trimmed, "-.5e1" is -0.5 × 10 = -5.0, and "+96.5" takes a leading plus.
    ParsedCommandLine parsed = ParseArgs({"group", "leaf", "-t", "a b", "-i", "x", "--item", "y",
                                          "--byte", " 255 ", "--ratio", "-.5e1", "--percent",
                                          "+96.5", "--yes", "--mode", "CUDA", "--custom", "v"});
    ASSERT_FALSE(parsed.ExitCode.has_value());
    ASSERT_NE(parsed.Invoked, nullptr);
    EXPECT_EQ(parsed.Invoked->Name(), "leaf");
    const ParseResult& r = parsed.Values;
    EXPECT_EQ(r.GetText("--text"), "a b");
    EXPECT_EQ(r.GetTexts("--item"), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(r.GetInteger("--byte"), 255);
    EXPECT_EQ(r.GetDouble("--ratio"), -5.0);
    EXPECT_EQ(r.GetSingle("--percent"), 96.5f);
    EXPECT_TRUE(r.GetFlag("--yes"));
    EXPECT_EQ(r.GetInteger("--mode"), 3);
    EXPECT_EQ(r.GetText("--custom"), "v!");
    // A default is a value, but not a given one.
    EXPECT_EQ(r.GetInteger("--count"), 5);
    EXPECT_FALSE(r.WasGiven("--count"));
    EXPECT_TRUE(r.WasGiven("--byte"));
    EXPECT_FALSE(r.WasGiven("--needed"));
}

// "--yes" alone means true. A following "true" or "False" is taken as its value in any case, as is
// "--yes=false", but a following option is not.
TEST(CommandLineTest, FlagTakesAnExplicitTrueOrFalse) {
    const struct {
        std::vector<std::string> Tail;
        bool Value;
        bool Given;
    } cases[] = {
        {{}, false, false},
        {{"--yes"}, true, true},
        {{"--yes", "true"}, true, true},
        {{"--yes", "False"}, false, true},
        {{"--yes=false"}, false, true},
        {{"--yes", "--text", "x"}, true, true},  // the next option is not the flag's value
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"group", "leaf"};
        args.insert(args.end(), c.Tail.begin(), c.Tail.end());
        ParsedCommandLine parsed = ParseArgs(args);
        ASSERT_FALSE(parsed.ExitCode.has_value());
        EXPECT_EQ(parsed.Values.GetFlag("--yes"), c.Value);
        EXPECT_EQ(parsed.Values.WasGiven("--yes"), c.Given);
    }
}

// ParseInteger returns nullopt outside [min, max]: "9223372036854775808" is INT64_MAX + 1. It also
// rejects digit separators and hex.
TEST(CommandLineTest, IntegerLimitsAreExact) {
    EXPECT_EQ(CommandLine::ParseInteger("-2147483648", INT32_MIN, INT32_MAX), INT32_MIN);
    EXPECT_EQ(CommandLine::ParseInteger("2147483647", INT32_MIN, INT32_MAX), INT32_MAX);
    EXPECT_EQ(CommandLine::ParseInteger("-9223372036854775808", INT64_MIN, INT64_MAX), INT64_MIN);
    EXPECT_EQ(CommandLine::ParseInteger("9223372036854775808", INT64_MIN, INT64_MAX), std::nullopt);
    EXPECT_EQ(CommandLine::ParseInteger("1_000", INT64_MIN, INT64_MAX), std::nullopt);
    EXPECT_EQ(CommandLine::ParseInteger("0x10", INT64_MIN, INT64_MAX), std::nullopt);
}

// Only an optional sign, decimal digits with an optional point and an optional exponent are
// accepted, with surrounding spaces trimmed. Words such as inf or NaN, hex floats, commas and
// out-of-range values like 1e400 all yield nullopt.
TEST(InvariantNumberTest, AcceptsOnlyTheInvariantNotation) {
    const struct {
        const char* Text;
        std::optional<double> Value;
    } cases[] = {
        {"0.8", 0.8},    {" 12 ", 12.0}, {"+1.5", 1.5}, {"-2", -2.0}, {".5", 0.5},   {"5.", 5.0},
        {"1e3", 1000.0}, {"1E-2", 0.01}, {"", {}},      {"-", {}},    {".", {}},     {"0,8", {}},
        {"1,000.5", {}}, {"1e", {}},     {"inf", {}},   {"NaN", {}},  {"0x1p3", {}}, {"1e400", {}},
        {"1.2.3", {}},   {"--1", {}},    {"1 2", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ParseInvariantDouble(c.Text), c.Value) << c.Text;
    }
    // Read as a float directly: 16777217 rounds to 16777216 once, not twice.
    EXPECT_EQ(ParseInvariantSingle("16777217.000000001"), 16777218.0f);
    EXPECT_EQ(ParseInvariantSingle("96.5"), 96.5f);
}

}  // namespace
}  // namespace qen
