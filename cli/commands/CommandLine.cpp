/*
 * Turns the program's Command and OptionSpec tree into a CLI11 app that only tokenises and handles
 * help, version and its own usage errors; each option's value is then converted here. Parse builds
 * a Binding tree that mirrors the commands and lets CLI11 parse. It then descends to the deepest
 * parsed subcommand and converts only that command's options into a ParseResult, storing defaults
 * for those not given. Last it checks the flag rules and that the command has an action. Every
 * refusal made here is printed with the "Error: " prefix and the help hint, and ends with exit
 * code 1.
 */
#include "cli/commands/CommandLine.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <limits>
#include <sstream>
#include <string_view>

#include "cli/output/Console.h"
#include "core/common/InvariantNumber.h"

namespace qen {

// Everything else keeps its default: not required and no default value, so an absent flag has no
// entry and GetFlag reads it as false.
OptionSpec FlagOption(std::string name, std::string description) {
    OptionSpec spec;
    spec.Name = std::move(name);
    spec.Kind = OptionKind::Flag;
    spec.Description = std::move(description);
    return spec;
}
namespace {

// Printed only after the refusals this file makes itself, through ReportError; CLI11's own errors
// carry CLI11's text instead.
constexpr const char* kHelpHint = "Run with --help for more information.";
// Every refusal of the program starts so, the parser's own included.
constexpr std::string_view kErrorPrefix = "Error: ";

// An empty or all-blank token becomes empty text, which then matches no boolean word and no member
// name.
std::string Trim(const std::string& text) {
    const char* blanks = " \t\n\v\f\r";
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return {};
    std::size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Folds only ASCII letters, so the result does not depend on the locale; any other byte must match
// exactly.
bool EqualsIgnoreCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// The type name used in "Cannot parse" messages; TextList is reported as plain "text".
const char* KindName(OptionKind kind) {
    switch (kind) {
        case OptionKind::Text:
            return "text";
        case OptionKind::TextList:
            return "text";
        case OptionKind::Int32:
            return "int32";
        case OptionKind::Byte:
            return "byte";
        case OptionKind::Single:
            return "single";
        case OptionKind::Double:
            return "double";
        case OptionKind::Flag:
            return "bool";
        case OptionKind::Enum:
            return "enumeration";
        case OptionKind::FilePath:
            return "file path";
    }
    return "value";
}

// The value placeholder CLI11 shows in help when the spec sets no HelpValueName; Byte shows its
// range instead of a type name.
const char* HelpTypeName(OptionKind kind) {
    switch (kind) {
        case OptionKind::Text:
            return "TEXT";
        case OptionKind::TextList:
            return "TEXT";
        case OptionKind::Int32:
            return "INT";
        case OptionKind::Byte:
            return "0-255";
        case OptionKind::Single:
        case OptionKind::Double:
            return "NUMBER";
        case OptionKind::Flag:
            return "[true|false]";
        case OptionKind::Enum:
            return "NAME";
        case OptionKind::FilePath:
            return "FILE";
    }
    return "";
}

// For example, the token "abc" for an Int32 option "--count" gives: Cannot parse argument 'abc'
// for option '--count' as expected type 'int32'.
std::string CannotParse(const std::string& token, const OptionSpec& spec) {
    return "Cannot parse argument '" + token + "' for option '" + spec.Name +
           "' as expected type '" + KindName(spec.Kind) + "'.";
}

// The standard conversion of an option's tokens by its kind.
OptionValue Convert(const OptionSpec& spec, const std::vector<std::string>& tokens,
                    std::string& error) {
    // Flag comes first because its token list may be empty: "--pretty" alone gives true, "--pretty
    // False" gives false, and "--pretty no" is refused.
    if (spec.Kind == OptionKind::Flag) {
        // CLI11 records a flag named alone as one empty token.
        if (tokens.empty() || (tokens.size() == 1 && tokens.front().empty()))
            return true;
        if (auto value = CommandLine::ParseBool(tokens.front()))
            return *value;
        error = CannotParse(tokens.front(), spec);
        return {};
    }
    if (spec.Kind == OptionKind::TextList) {
        // The count covers all occurrences together, since TakeAll collects them: "-x a -x b"
        // gives two tokens, checked against MinValues 1 and MaxValues 100000 by default.
        if (tokens.size() < spec.MinValues || tokens.size() > spec.MaxValues) {
            error = "Option '" + spec.Name + "' expects between " + std::to_string(spec.MinValues) +
                    " and " + std::to_string(spec.MaxValues) + " values, but " +
                    std::to_string(tokens.size()) + " were given.";
            return {};
        }
        return tokens;
    }
    // Every remaining kind takes exactly one value; with no token the empty text goes on, and Text
    // and FilePath return it unchanged.
    const std::string token = tokens.empty() ? std::string() : tokens.front();
    switch (spec.Kind) {
        case OptionKind::Text:
        case OptionKind::FilePath:
            return token;
        case OptionKind::Int32:
            // Int32 values are range-checked to 32 bits but stored as int64, the variant's only
            // integer type.
            if (auto v = CommandLine::ParseInteger(token, std::numeric_limits<std::int32_t>::min(),
                                                   std::numeric_limits<std::int32_t>::max())) {
                return *v;
            }
            break;
        // "255" is accepted and "256" or "-1" refused.
        case OptionKind::Byte:
            if (auto v = CommandLine::ParseInteger(token, 0, 255))
                return *v;
            break;
        case OptionKind::Single:
            if (auto v = ParseInvariantSingle(token))
                return *v;
            break;
        case OptionKind::Double:
            if (auto v = ParseInvariantDouble(token))
                return *v;
            break;
        // Member names are tried first, after trimming and without regard to case; a number counts
        // only when some member has it. With members ("Fast", 0) and ("Slow", 1), " slow " gives
        // 1, "1" gives 1, and "2" is refused.
        case OptionKind::Enum: {
            std::string trimmed = Trim(token);
            for (const auto& [name, number] : spec.EnumMembers) {
                if (EqualsIgnoreCase(trimmed, name))
                    return number;
            }
            if (auto v =
                    CommandLine::ParseInteger(trimmed, std::numeric_limits<std::int64_t>::min(),
                                              std::numeric_limits<std::int64_t>::max())) {
                for (const auto& member : spec.EnumMembers) {
                    if (member.second == *v)
                        return *v;
                }
            }
            break;
        }
        default:
            break;
    }
    // Every conversion that fails breaks out of the switch and reaches this line; the empty
    // variant returned is never stored, because the caller stops on the error.
    error = CannotParse(token, spec);
    return {};
}

// Joins the program's description of the tree to the CLI11 objects built
// from it, so that the parse can be read back in the program's terms.
struct Binding {
    // Points into the Command tree, which must outlive the Binding; Parse keeps both alive for the
    // whole call.
    const Command* Definition = nullptr;
    CLI::App* App = nullptr;
    // Each spec pointer points into the command's option vector, which must not change while the
    // Binding is used.
    std::vector<std::pair<const OptionSpec*, CLI::Option*>> Options;
    std::vector<std::unique_ptr<Binding>> Children;
};

void Bind(const Command& command, CLI::App& app, Binding& binding) {
    binding.Definition = &command;
    binding.App = &app;
    app.description(command.Description());
    for (const OptionSpec& spec : command.Options()) {
        // CLI11 takes one comma-joined list of names, so aliases "-o" and name "--output" become
        // "-o,--output".
        std::string names;
        for (const std::string& alias : spec.Aliases)
            names += alias + ",";
        names += spec.Name;
        CLI::Option* option = app.add_option(names, spec.Description);
        option->type_name(spec.HelpValueName.empty() ? std::string(HelpTypeName(spec.Kind))
                                                     : spec.HelpValueName);
        if (spec.Kind == OptionKind::Flag) {
            // Zero or one value, so that both "--pretty" alone and "--pretty false" are accepted.
            option->expected(0, 1);
        } else if (spec.Kind == OptionKind::TextList) {
            // TakeAll keeps the value of every occurrence, so Convert can count them against
            // MinValues and MaxValues.
            option->expected(1)->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        } else {
            option->expected(1);
        }
        // A missing required option is refused by CLI11 during the parse, with CLI11's message.
        if (spec.Required)
            option->required();
        // Kept in the command's order, so ReadValues reports the first failing option as declared.
        binding.Options.emplace_back(&spec, option);
    }
    for (const auto& sub : command.Subcommands()) {
        CLI::App* child = app.add_subcommand(sub->Name(), sub->Description());
        auto childBinding = std::make_unique<Binding>();
        Bind(*sub, *child, *childBinding);
        binding.Children.push_back(std::move(childBinding));
    }
    // A command that only groups others cannot run by itself; that is
    // checked after the parse, so that a mistyped subcommand or option is
    // reported as what it is rather than as a missing subcommand.
}

// Both lines go through Console::Message, just as BrokenRule and ReadValues failures do.
void ReportError(const std::string& message) {
    Console::Message(std::string(kErrorPrefix) + message);
    Console::Message(kHelpHint);
}

// Lets CLI11 parse the arguments. Help, the version and CLI11's own
// refusals end the parse here, told as CLI11 tells them, with the exit
// code that returns; nullopt when the parse went through.
std::optional<int> ParseArguments(CLI::App& app, const std::vector<std::string>& args) {
    // CLI11 takes the arguments in reverse order, without the program name.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    // After the reversal the program name is the last element. For example {"qen", "db", "clean"}
    // becomes {"clean", "db", "qen"}, then {"clean", "db"}.
    if (!reversed.empty())
        reversed.pop_back();
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        std::ostringstream out;
        std::ostringstream err;
        // CLI11 writes help and version text to `out` and error text to `err`, and returns 0 for
        // help and version.
        int code = app.exit(e, out, err);
        if (!out.str().empty())
            Console::Result(out.str());
        if (const std::string text = err.str(); !text.empty()) {
            // The prefix is added only for failures that lack it, so every failure line starts
            // with "Error: " whoever wrote it.
            Console::Write(code != 0 && !text.starts_with(kErrorPrefix)
                               ? std::string(kErrorPrefix) + text
                               : text);
        }
        // CLI11 numbers its errors from 100 up; the program has one code for all.
        return code == 0 ? 0 : 1;
    }
    return std::nullopt;
}

// The invoked command is the deepest one the arguments named.
const Binding& InvokedCommand(const Binding& root) {
    // Takes the first parsed child at each level until none is parsed; "db export -o f" goes from
    // root to db to export.
    const Binding* leaf = &root;
    for (bool descended = true; descended;) {
        descended = false;
        for (const auto& child : leaf->Children) {
            if (child->App->parsed()) {
                leaf = child.get();
                descended = true;
                break;
            }
        }
    }
    return *leaf;
}

// Converts and checks the value of every option of the command, or sets its
// default where it was not given. The first refusal ends the reading.
std::optional<std::string> ReadValues(const Binding& leaf, ParseResult& values) {
    for (const auto& [spec, option] : leaf.Options) {
        // Only the invoked command's options are read; an option of a parent command given on the
        // line never reaches the ParseResult.
        bool given = option->count() > 0;
        if (!given) {
            // A default is stored with given false, so Find and the getters see the value while
            // WasGiven stays false.
            if (spec->DefaultValue)
                values.Set(spec->Name, spec->DefaultValue(), false);
            continue;
        }
        std::vector<std::string> tokens = option->results();
        std::string error;
        // A custom Parser replaces the standard conversion entirely, but Check still runs on its
        // result.
        OptionValue value =
            spec->Parser ? spec->Parser(tokens, error) : Convert(*spec, tokens, error);
        if (error.empty() && spec->Check) {
            // Check runs only when conversion succeeded; it gets the first token as typed (empty
            // when none) so its message can quote the user.
            if (auto problem = spec->Check(value, tokens.empty() ? std::string() : tokens.front()))
                error = std::move(*problem);
        }
        // Options after the failing one are left unset; the caller reports this error and exits
        // with code 1.
        if (!error.empty())
            return error;
        values.Set(spec->Name, std::move(value), true);
    }
    return std::nullopt;
}

// The rules between the options of the command, and that it can run at all.
std::optional<std::string> BrokenRule(const Command& command, const ParseResult& values) {
    // GetFlag is false for an absent flag, so a conflict needs both flags true; an explicit "--a
    // false" does not count as set.
    for (const auto& [first, second] : command.ConflictingFlags()) {
        if (values.GetFlag(first) && values.GetFlag(second))
            return first + " and " + second + " cannot be used together.";
    }
    for (const auto& [flag, option] : command.FlagsNeeding()) {
        // Only an option given on the line satisfies the need; a default value does not.
        if (values.GetFlag(flag) && !values.WasGiven(option))
            return flag + " needs " + option + ".";
    }
    // Checked after the options, so that a group command such as "db" named alone fails with this
    // message, which ReportError prefixes.
    if (!command.Action())
        return std::string("A subcommand is required");
    return std::nullopt;
}

}  // namespace

// ---- ParseResult ----------------------------------------------------------

bool ParseResult::WasGiven(const std::string& name) const {
    // An unknown name gives false.
    auto it = Values.find(name);
    return it != Values.end() && it->second.Given;
}

const OptionValue* ParseResult::Find(const std::string& name) const {
    auto it = Values.find(name);
    // An entry holding the empty alternative counts as no value at all.
    if (it == Values.end() || std::holds_alternative<std::monostate>(it->second.Value))
        return nullptr;
    return &it->second.Value;
}

std::optional<std::string> ParseResult::GetText(const std::string& name) const {
    const OptionValue* value = Find(name);
    // Each getter gives nothing when the option is absent or holds another alternative; GetText on
    // an Int32 option gives nullopt, not the number as text.
    if (value == nullptr || !std::holds_alternative<std::string>(*value))
        return std::nullopt;
    return std::get<std::string>(*value);
}

std::vector<std::string> ParseResult::GetTexts(const std::string& name) const {
    const OptionValue* value = Find(name);
    if (value == nullptr || !std::holds_alternative<std::vector<std::string>>(*value))
        return {};
    return std::get<std::vector<std::string>>(*value);
}

bool ParseResult::GetFlag(const std::string& name) const {
    const OptionValue* value = Find(name);
    // False when absent, when not a bool, or when explicitly false.
    return value != nullptr && std::holds_alternative<bool>(*value) && std::get<bool>(*value);
}

std::optional<std::int64_t> ParseResult::GetInteger(const std::string& name) const {
    const OptionValue* value = Find(name);
    if (value == nullptr || !std::holds_alternative<std::int64_t>(*value))
        return std::nullopt;
    return std::get<std::int64_t>(*value);
}

std::optional<float> ParseResult::GetSingle(const std::string& name) const {
    const OptionValue* value = Find(name);
    if (value == nullptr || !std::holds_alternative<float>(*value))
        return std::nullopt;
    return std::get<float>(*value);
}

std::optional<double> ParseResult::GetDouble(const std::string& name) const {
    const OptionValue* value = Find(name);
    if (value == nullptr || !std::holds_alternative<double>(*value))
        return std::nullopt;
    return std::get<double>(*value);
}

void ParseResult::Set(const std::string& name, OptionValue value, bool given) {
    // Overwrites any earlier entry of the same name, its Given mark included.
    Values[name] = Entry{std::move(value), given};
}

// ---- Command --------------------------------------------------------------

Command::Command(std::string name, std::string description)
    : NameText(std::move(name)), DescriptionText(std::move(description)) {}

// Each builder returns the command itself so calls can be chained.
Command& Command::AddOption(OptionSpec spec) {
    OptionList.push_back(std::move(spec));
    return *this;
}

Command& Command::AddSubcommand(std::unique_ptr<Command> subcommand) {
    SubcommandList.push_back(std::move(subcommand));
    return *this;
}

Command& Command::SetAction(CommandAction action) {
    ActionFunction = std::move(action);
    return *this;
}

// Pairs are checked in the order added, and the first pair found with both flags set is the one
// reported.
Command& Command::AddConflictingFlags(std::string first, std::string second) {
    ConflictList.emplace_back(std::move(first), std::move(second));
    return *this;
}

Command& Command::AddFlagNeeding(std::string flag, std::string option) {
    NeedList.emplace_back(std::move(flag), std::move(option));
    return *this;
}

// ---- CommandLine ----------------------------------------------------------

std::optional<bool> CommandLine::ParseBool(const std::string& token) {
    // Accepts "true" and "false" in any case with surrounding blanks, such as " TRUE "; "1", "yes"
    // and "on" are refused.
    std::string trimmed = Trim(token);
    if (EqualsIgnoreCase(trimmed, "true"))
        return true;
    if (EqualsIgnoreCase(trimmed, "false"))
        return false;
    return std::nullopt;
}

std::optional<std::int64_t> CommandLine::ParseInteger(const std::string& token, std::int64_t min,
                                                      std::int64_t max) {
    // Delegates to the invariant integer parser, so the accepted notation does not depend on the
    // locale.
    return ParseInvariantInteger(token, min, max);
}

ParsedCommandLine CommandLine::Parse(const Command& root, const std::vector<std::string>& args) {
    ParsedCommandLine outcome;
    // The root's name serves as the program name in CLI11's usage lines.
    CLI::App app(root.Description(), root.Name());
    // CLI11 handles --version and ends the parse through ParseArguments with exit code 0.
    app.set_version_flag("--version", kVersion);
    Binding rootBinding;
    Bind(root, app, rootBinding);

    if (auto code = ParseArguments(app, args)) {
        outcome.ExitCode = *code;
        return outcome;
    }
    const Binding& leaf = InvokedCommand(rootBinding);
    std::optional<std::string> problem = ReadValues(leaf, outcome.Values);
    // The rules read the converted values, so they run only after every option has been read
    // without error.
    if (!problem)
        problem = BrokenRule(*leaf.Definition, outcome.Values);
    if (problem) {
        ReportError(*problem);
        outcome.ExitCode = 1;
        return outcome;
    }
    // Invoked is set only on success, with ExitCode left empty, which tells the caller to run the
    // action.
    outcome.Invoked = leaf.Definition;
    return outcome;
}

}  // namespace qen
