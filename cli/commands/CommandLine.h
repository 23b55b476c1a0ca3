#pragma once
// The program's command tree and its parser.
//
// Commands and options are described here in the program's own terms and
// handed to CLI11 only for tokenising, help and usage errors. Every value is
// converted by the program itself, so that numbers follow one invariant
// notation whatever the locale, a flag accepts an explicit "true" or "false",
// and an option knows whether it was given or only carries its default.
// Any parse error, a missing subcommand included, is written to standard
// error as a line that starts with "Error: " and gives exit code 1; help and
// version give 0.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace qen {

enum class OptionKind {
    Text,
    TextList,  // one value per occurrence, repeated occurrences collect
    Int32,
    Byte,
    Single,
    Double,
    Flag,  // false when absent, true when named alone, or an explicit true/false
    Enum,  // a member name without regard to case, or a member's number
    FilePath,
};

// A converted value: bool (Flag), int64 (Int32, Byte, Enum), float (Single),
// double (Double), text (Text, FilePath), texts (TextList).
using OptionValue = std::variant<std::monostate, bool, std::int64_t, float, double, std::string,
                                 std::vector<std::string>>;

// Reads the option's tokens (one per value given). On failure it sets
// `error` to the message the user sees; the whole parse then fails.
using ValueParser =
    std::function<OptionValue(const std::vector<std::string>& tokens, std::string& error)>;

// The description of one option. A command builds its own option object from
// it, so one table entry serves every command that shares the option.
struct OptionSpec {
    std::string Name;                  // "--output"
    std::vector<std::string> Aliases;  // "-o"
    OptionKind Kind = OptionKind::Text;
    std::string Description;
    bool Required = false;
    // When set, the option always has a value in the parse result, given or not.
    std::function<OptionValue()> DefaultValue;
    // When set, replaces the standard conversion of the kind.
    ValueParser Parser;
    // When set, judges the converted value (the token as typed beside it):
    // a message makes the parse fail with it.
    std::function<std::optional<std::string>(const OptionValue& value, const std::string& token)>
        Check;
    // The value's name in help; empty: the kind's own (INT, NUMBER, ...).
    std::string HelpValueName;
    // Enum: the members' names and numbers.
    std::vector<std::pair<std::string, std::int64_t>> EnumMembers;
    // TextList: how many values all occurrences together may carry.
    std::size_t MinValues = 1;
    std::size_t MaxValues = 100'000;
};

// An on/off option without a value.
OptionSpec FlagOption(std::string name, std::string description);

// What an action receives: the values of its command's options.
class ParseResult {
public:
    // True when the option appeared on the command line (not just its default).
    bool WasGiven(const std::string& name) const;
    // The value, given or default; nothing when the option has neither.
    const OptionValue* Find(const std::string& name) const;

    std::optional<std::string> GetText(const std::string& name) const;
    std::vector<std::string> GetTexts(const std::string& name) const;
    bool GetFlag(const std::string& name) const;
    std::optional<std::int64_t> GetInteger(const std::string& name) const;
    std::optional<float> GetSingle(const std::string& name) const;
    std::optional<double> GetDouble(const std::string& name) const;

    void Set(const std::string& name, OptionValue value, bool given);

private:
    struct Entry {
        OptionValue Value;
        bool Given = false;
    };
    std::map<std::string, Entry> Values;
};

// An action returns the process exit code. It runs on a thread of its own and
// must end soon after the token is stopped (Ctrl+C or a termination request).
using CommandAction = std::function<int(const ParseResult&, std::stop_token)>;

class Command {
public:
    Command(std::string name, std::string description);

    Command& AddOption(OptionSpec spec);
    Command& AddSubcommand(std::unique_ptr<Command> subcommand);
    Command& SetAction(CommandAction action);
    // Two flags that contradict each other: both set is a parse error
    // ("<first> and <second> cannot be used together.").
    Command& AddConflictingFlags(std::string first, std::string second);
    // A flag that means nothing without another option: the flag set while
    // the option is not given is a parse error ("<flag> needs <option>.").
    Command& AddFlagNeeding(std::string flag, std::string option);

    const std::string& Name() const { return NameText; }
    const std::string& Description() const { return DescriptionText; }
    const std::vector<OptionSpec>& Options() const { return OptionList; }
    const std::vector<std::unique_ptr<Command>>& Subcommands() const { return SubcommandList; }
    const CommandAction& Action() const { return ActionFunction; }
    const std::vector<std::pair<std::string, std::string>>& ConflictingFlags() const {
        return ConflictList;
    }
    const std::vector<std::pair<std::string, std::string>>& FlagsNeeding() const {
        return NeedList;
    }

private:
    std::string NameText;
    std::string DescriptionText;
    std::vector<OptionSpec> OptionList;
    std::vector<std::unique_ptr<Command>> SubcommandList;
    CommandAction ActionFunction;
    std::vector<std::pair<std::string, std::string>> ConflictList;
    std::vector<std::pair<std::string, std::string>> NeedList;
};

// The outcome of parsing: either an exit code to end with at once (help,
// version, a parse error; the parser has written its output) or the action
// to run with its values.
struct ParsedCommandLine {
    std::optional<int> ExitCode;
    const Command* Invoked = nullptr;
    ParseResult Values;
};

class CommandLine {
public:
    // Parses the arguments (argv[0] is the program and is skipped) against
    // the root command, writing help, version and errors as it goes.
    static ParsedCommandLine Parse(const Command& root, const std::vector<std::string>& args);

    // The standard conversions, also usable by custom parsers.
    static std::optional<bool> ParseBool(const std::string& token);
    static std::optional<std::int64_t> ParseInteger(const std::string& token, std::int64_t min,
                                                    std::int64_t max);

    // The program's version, shown by --version.
    static constexpr const char* kVersion = "1.0.0";
};

}  // namespace qen
