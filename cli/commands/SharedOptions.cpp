/*
 * Describes the options that the scan and compare commands share and turns their parsed values
 * into Settings. The specs are built once into a table of 29 fixed slots, and each command
 * attaches the slots it takes, in its own order. Ranged options carry a check from SettingRanges,
 * so a value outside its range is refused while the command line is read. ApplyToSettings then
 * copies only the options the user gave over settings that may already hold a file's values, and
 * leaves the rest untouched.
 */
#include "cli/commands/SharedOptions.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>

#include <fmt/format.h>

#include "cli/commands/SettingRanges.h"
#include "cli/output/ResultFormatter.h"
#include "core/common/InvariantNumber.h"

namespace qen {
namespace {

// The settings' own defaults: an option's default and its help text take
// them from here, so that the two never disagree.
const Settings& Defaults() {
    // Default-constructed once; the help texts and the fallbacks in ApplyToSettings read Percent,
    // AiPercent and AiPartialHitPercent from it.
    static const Settings kDefaults;
    return kDefaults;
}

// " Default: 96." for 96: the shortest form of the value.
std::string DefaultText(float value) {
    // fmt prints a float in its shortest round-trip form, so 96.5f gives " Default: 96.5." rather
    // than its double expansion.
    return fmt::format(" Default: {}.", value);
}

// Only the name, kind and description are set; every other field keeps its default, so an option
// not passed through WithDefault has no DefaultValue function.
OptionSpec Make(const char* name, OptionKind kind, std::string description) {
    OptionSpec spec;
    spec.Name = name;
    spec.Kind = kind;
    spec.Description = std::move(description);
    return spec;
}

OptionSpec WithDefault(OptionSpec spec, OptionValue value) {
    // The lambda holds its own copy of the value and hands back that copy on each call.
    spec.DefaultValue = [value] { return value; };
    return spec;
}

OptionSpec DoubleOption(const char* name, double fallback, std::string description) {
    OptionSpec spec = WithDefault(Make(name, OptionKind::Double, std::move(description)), fallback);
    // The fallback is what the parser returns for no token or for text that is not a number; only
    // the second case also fills error.
    spec.Parser = [fallback](const std::vector<std::string>& tokens, std::string& error) {
        return OptionValue(SharedOptions::ParseInvariantDouble(tokens, fallback, error));
    };
    return spec;
}

OptionSpec SingleOption(const char* name, float fallback, std::string description) {
    OptionSpec spec = WithDefault(Make(name, OptionKind::Single, std::move(description)), fallback);
    // As DoubleOption, but the value is parsed and kept as a float (OptionKind::Single).
    spec.Parser = [fallback](const std::vector<std::string>& tokens, std::string& error) {
        return OptionValue(SharedOptions::ParseInvariantFloat(tokens, fallback, error));
    };
    return spec;
}

// A value outside its stated range is refused before any work starts, with
// the message a settings file's value gets too.
OptionSpec Ranged(OptionSpec spec) {
    // Of throws std::out_of_range when the option has no entry, and this runs while the static
    // table is built, so every option passed here needs an entry in SettingRanges. The check keeps
    // a reference to that entry, which the static range table keeps alive for the program's life.
    const SettingRange& range = SettingRanges::Of(spec.Name);
    spec.Check = [&range](const OptionValue& value,
                          const std::string& token) -> std::optional<std::string> {
        // The numeric alternatives are widened to double; the integer kinds arrive as
        // std::int64_t, as their defaults here do. Any other alternative leaves the number at 0.
        double number = 0;
        if (const auto* single = std::get_if<float>(&value))
            number = *single;
        else if (const auto* real = std::get_if<double>(&value))
            number = *real;
        else if (const auto* integer = std::get_if<std::int64_t>(&value))
            number = static_cast<double>(*integer);
        if (SettingRanges::Holds(range, number))
            return std::nullopt;
        // The token is quoted as typed: "--percent 120" gives "'120' is not a valid percentage
        // (use a number from 0 to 100, e.g. 96)."
        return SettingRanges::Problem(range, token);
    };
    return spec;
}

OptionSpec HardwareAccelOption() {
    // The default 0 is the first enum value; ApplyToSettings casts the chosen integer back to
    // FFHardwareAccelerationMode.
    OptionSpec spec = WithDefault(
        Make(SharedOptions::kHardwareAccel, OptionKind::Enum,
             "FFmpeg hardware acceleration mode (none, auto, cuda, vaapi, etc.). Default: none."),
        std::int64_t{0});
    // One member for each value from 0 through vulkan, named by FFHardwareAccelerationModeName and
    // carrying its number, so the parsed value is that number.
    for (std::int32_t value = 0;
         value <= static_cast<std::int32_t>(FFHardwareAccelerationMode::vulkan); ++value) {
        spec.EnumMembers.emplace_back(
            FFHardwareAccelerationModeName(static_cast<FFHardwareAccelerationMode>(value)), value);
    }
    return spec;
}

// Slots 1-2: the folders a scan covers.
void AddScopeOptions(std::vector<OptionSpec>& table) {
    using K = OptionKind;
    using S = SharedOptions;
    OptionSpec include = Make(S::kInclude, K::TextList,
                              "Directory to include in the scan. Can be specified multiple times.");
    include.Aliases = {"-i"};
    include.MinValues = 1;
    table.push_back(include);  // 1
    OptionSpec exclude =
        Make(S::kExclude, K::TextList,
             "Directory to exclude from the scan. Can be specified multiple times.");
    exclude.Aliases = {"-e"};
    exclude.MinValues = 0;
    table.push_back(exclude);  // 2
}

// Slots 3-12: what a match is and how it is found.
void AddMatchingOptions(std::vector<OptionSpec>& table) {
    using K = OptionKind;
    using S = SharedOptions;
    // Byte kind with default 5, checked against 0 to 10 at parse. A settings file's Threshhold
    // outside that range only ever draws a warning, because its range entry says no comparison
    // reads it.
    OptionSpec threshold = Ranged(WithDefault(
        Make(S::kThreshold, K::Byte,
             "Hash difference threshold (0\u201310, lower = stricter). Kept in the settings for "
             "their file; no comparison reads it (--percent sets how similar files must be). "
             "Default: 5."),
        std::int64_t{5}));
    threshold.HelpValueName = "0-10";
    table.push_back(threshold);  // 3
    table.push_back(Ranged(SingleOption(S::kPercent, Defaults().Percent,
                                        "Minimum similarity percentage to report as duplicate." +
                                            DefaultText(Defaults().Percent))));  // 4
    // Ranged from 0 upward: a negative count is refused at parse, and ApplyToSettings turns 0 into
    // 1, as the help says.
    table.push_back(Ranged(WithDefault(
        Make(S::kParallelism, K::Int32,
             "Maximum degree of parallelism for hashing (0 or more; 0 means 1). Default: 1."),
        std::int64_t{1})));  // 5
    // It has no range entry, so it is not wrapped in Ranged and any Int32 passes.
    table.push_back(WithDefault(
        Make(S::kMatchingParallelism, K::Int32,
             "Worker cap for the CPU-bound matching phases (visual compare, partial-clip compare), "
             "separate from --parallelism which governs media reads. 0 = automatic CPU-headroom "
             "cap. Default: 0."),
        std::int64_t{0}));                                                                  // 6
    table.push_back(Make(S::kDb, K::Text, "Custom folder to store the scan database."));    // 7
    table.push_back(Make(S::kNoSubdirs, K::Flag, "Do not scan subdirectories."));           // 8
    table.push_back(Make(S::kIncludeImages, K::Flag, "Include image files in the scan."));  // 9
    table.push_back(
        Make(S::kUsePHash, K::Flag, "Use perceptual hashing instead of frame sampling."));  // 10
    table.push_back(Make(S::kCombinedMatching, K::Flag,
                         "Run BOTH classic algorithms (grayscale and pHash) in one comparison "
                         "pass; a match by either counts and the output flags name the "
                         "algorithm(s) that found it. Takes precedence over --use-phash."));  // 11
    // Parsed as a double but stored as a float in PHashRequiredMatchingSampleRatio by
    // ApplyToSettings. Its range entry checks a file's value only when UsePHashing is on.
    table.push_back(Ranged(DoubleOption(
        S::kPHashSampleRatio, 0.6,
        "Minimum fraction (0.01-1.0) of sampled frame positions that must individually pass the "
        "pHash similarity threshold for a pair to match. Only used with --use-phash. Default: "
        "0.6.")));  // 12
}

// Slots 13-15: how FFmpeg is used.
void AddToolOptions(std::vector<OptionSpec>& table) {
    using K = OptionKind;
    using S = SharedOptions;
    table.push_back(Make(S::kNativeFfmpeg, K::Flag,
                         "Use native FFmpeg bindings instead of the CLI wrapper."));    // 13
    table.push_back(HardwareAccelOption());                                             // 14
    table.push_back(Make(S::kFfArgs, K::Text, "Additional custom FFmpeg arguments."));  // 15
}

// Slots 16-21: the entries compared, and partial clips by their audio.
void AddPartialClipOptions(std::vector<OptionSpec>& table) {
    using K = OptionKind;
    using S = SharedOptions;
    table.push_back(Make(S::kIncludeNonExisting, K::Flag,
                         "Compare against database entries whose files no longer exist on "
                         "disk."));  // 16
    table.push_back(Make(S::kPartialClipDetection, K::Flag,
                         "Enable partial clip detection via audio fingerprinting."));  // 17
    table.push_back(Ranged(DoubleOption(S::kPartialClipMinRatio, 0.1,
                                        "Minimum clip/source duration ratio (0.0\u20131.0). "
                                        "Default: 0.10.")));  // 18
    table.push_back(Ranged(DoubleOption(S::kPartialClipSimilarity, 0.8,
                                        "Minimum audio fingerprint similarity threshold "
                                        "(0.0\u20131.0). Default: 0.80.")));  // 19
    // The one flag here whose default is true; ApplyToSettings still copies it only when the
    // option was given.
    table.push_back(WithDefault(
        Make(S::kPartialClipRequireVisual, K::Flag,
             "Require an on-demand visual frame check on partial-clip matches to filter false "
             "positives from videos that share an audio track but differ visually. Default: "
             "true."),
        true));  // 20
    table.push_back(Ranged(DoubleOption(
        S::kPartialClipVisualThreshold, 0.85,
        "Minimum visual similarity (0.0\u20131.0) for the partial-clip visual gate. Uses pHash "
        "when --use-phash is set, else 32x32 grayscale percent diff. Default: 0.85.")));  // 21
}

// Slots 22-25: the AI passes.
void AddAiOptions(std::vector<OptionSpec>& table) {
    using K = OptionKind;
    using S = SharedOptions;
    table.push_back(Make(S::kAiMatching, K::Flag,
                         "Additional AI matching pass with neural image embeddings: finds "
                         "cropped, mirrored or heavily edited copies the classic methods miss. "
                         "Needs the model dinov2-small-int8.onnx, which is never downloaded: "
                         "place it in the AI folder (see the README). ONNX Runtime is downloaded "
                         "on first use when it is not there."));  // 22
    table.push_back(Ranged(SingleOption(S::kAiPercent, Defaults().AiPercent,
                                        "Similarity threshold (50-100) for the AI matching pass." +
                                            DefaultText(Defaults().AiPercent))));  // 23
    table.push_back(Make(S::kAiPartial, K::Flag,
                         "Detect partial/time-shifted duplicates visually via dense AI keyframe "
                         "matching (works without audio, unlike --partial-clip-detection). "
                         "Needs the AI components as --ai-matching does."));  // 24
    table.push_back(
        Ranged(SingleOption(S::kAiPartialHitPercent, Defaults().AiPartialHitPercent,
                            "Per-frame hit threshold (70-99) for visual partial detection." +
                                DefaultText(Defaults().AiPartialHitPercent))));  // 25
}

// Slots 26-29: saving, the settings file and the report.
void AddRunOptions(std::vector<OptionSpec>& table) {
    using K = OptionKind;
    using S = SharedOptions;
    table.push_back(WithDefault(
        Make(S::kCheckpointInterval, K::Int32,
             "Database checkpoint interval in minutes during scanning. 0 = disabled. Default: 5."),
        std::int64_t{5}));  // 26
    OptionSpec settings =
        Make(S::kSettings, K::FilePath,
             "Path to a QEN settings JSON file. Individual flags override values from this file.");
    settings.Aliases = {"-s"};
    table.push_back(settings);  // 27
    OptionSpec format =
        WithDefault(Make(S::kFormat, K::Text, "Output format: text (default), json, csv."),
                    std::string("text"));
    format.Aliases = {"-f"};
    // A mistyped format would silently give the text report.
    format.Parser = [](const std::vector<std::string>& tokens, std::string& error) {
        const std::string& text = tokens.front();
        if (!ResultFormatter::IsKnownFormat(text))
            error = "'" + text + "' is not a valid output format (use text, json or csv).";
        return OptionValue(text);
    };
    table.push_back(format);  // 28
    OptionSpec output = Make(S::kOutput, K::FilePath, "Write results to a file instead of stdout.");
    output.Aliases = {"-o"};
    table.push_back(output);  // 29
}

// The shared options in slot order: a command attaches them by slot.
std::vector<OptionSpec> BuildTable() {
    std::vector<OptionSpec> table;
    // The six Add functions push 2, 10, 3, 6, 4 and 4 specs, 29 in all. Their push order fixes
    // each slot number that AddScanOptions and AddCompareOptions name.
    table.reserve(29);
    AddScopeOptions(table);
    AddMatchingOptions(table);
    AddToolOptions(table);
    AddPartialClipOptions(table);
    AddAiOptions(table);
    AddRunOptions(table);
    return table;
}

const std::vector<OptionSpec>& Table() {
    // Built on first use; a C++ function-local static is initialized only once, even with
    // concurrent callers, and Slot hands out references into it.
    static const std::vector<OptionSpec> table = BuildTable();
    return table;
}

// The partial-clip and AI options of ApplyToSettings.
void ApplyClipAndAiOptions(Settings& settings, const ParseResult& values) {
    using S = SharedOptions;
    // Each member is overwritten only when its option was given, so values from the settings file
    // survive otherwise; the value_or fallbacks match the option defaults.
    const auto given = [&](const char* name) { return values.WasGiven(name); };
    if (given(S::kIncludeNonExisting))
        settings.IncludeNonExistingFiles = values.GetFlag(S::kIncludeNonExisting);
    if (given(S::kPartialClipDetection))
        settings.EnablePartialClipDetection = values.GetFlag(S::kPartialClipDetection);
    if (given(S::kPartialClipMinRatio))
        settings.PartialClipMinRatio = values.GetDouble(S::kPartialClipMinRatio).value_or(0.1);
    if (given(S::kPartialClipSimilarity))
        settings.PartialClipSimilarityThreshold =
            values.GetDouble(S::kPartialClipSimilarity).value_or(0.8);
    if (given(S::kPartialClipRequireVisual))
        settings.PartialClipRequireVisualMatch = values.GetFlag(S::kPartialClipRequireVisual);
    if (given(S::kPartialClipVisualThreshold)) {
        settings.PartialClipVisualThreshold =
            values.GetDouble(S::kPartialClipVisualThreshold).value_or(0.85);
    }

    if (given(S::kAiMatching))
        settings.UseAiMatching = values.GetFlag(S::kAiMatching);
    if (given(S::kAiPercent))
        settings.AiPercent = values.GetSingle(S::kAiPercent).value_or(Defaults().AiPercent);
    if (given(S::kAiPartial))
        settings.EnableAiPartialDetection = values.GetFlag(S::kAiPartial);
    if (given(S::kAiPartialHitPercent)) {
        settings.AiPartialHitPercent =
            values.GetSingle(S::kAiPartialHitPercent).value_or(Defaults().AiPartialHitPercent);
    }
}

void Attach(Command& command, std::initializer_list<int> slots) {
    // AddOption is called in the order the slots are listed, not in table order.
    for (int slot : slots)
        command.AddOption(SharedOptions::Slot(slot));
}

}  // namespace

const OptionSpec& SharedOptions::Slot(int slot) {
    // Slots are 1-based: slot 1 is table index 0, and 0 or anything past 29 throws
    // std::out_of_range.
    if (slot < 1 || slot > static_cast<int>(Table().size()))
        throw std::out_of_range("no shared option in slot " + std::to_string(slot));
    return Table()[static_cast<std::size_t>(slot - 1)];
}

void SharedOptions::AddScanOptions(Command& command) {
    // All 29 slots, with the checkpoint interval (26) placed after the FFmpeg options.
    Attach(command, {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                     26, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 27, 28, 29});
}

void SharedOptions::AddCompareOptions(Command& command) {
    // 25 slots: kInclude, kExclude, kNoSubdirs and kCheckpointInterval (1, 2, 8, 26) are left out,
    // and slot 9 comes before slot 7.
    Attach(command, {3,  4,  5,  6,  9,  7,  16, 10, 11, 12, 13, 14, 15,
                     17, 18, 19, 20, 21, 22, 23, 24, 25, 27, 28, 29});
}

double SharedOptions::ParseInvariantDouble(const std::vector<std::string>& tokens, double fallback,
                                           std::string& error) {
    // No token yields the fallback without an error; only the first token is read.
    if (tokens.empty())
        return fallback;
    if (auto value = qen::ParseInvariantDouble(tokens.front()))
        return *value;
    // Text that does not parse sets error and still yields the fallback, so a caller must check
    // error rather than the value.
    error = "'" + tokens.front() +
            "' is not a valid number (use '.' as the decimal separator, e.g. 0.8).";
    return fallback;
}

float SharedOptions::ParseInvariantFloat(const std::vector<std::string>& tokens, float fallback,
                                         std::string& error) {
    if (tokens.empty())
        return fallback;
    // The same rules as the double form, parsed straight to single precision by
    // qen::ParseInvariantSingle.
    if (auto value = qen::ParseInvariantSingle(tokens.front()))
        return *value;
    error = "'" + tokens.front() +
            "' is not a valid number (use '.' as the decimal separator, e.g. 96.5).";
    return fallback;
}

void SharedOptions::ApplyToSettings(Settings& settings, const ParseResult& values) {
    const auto given = [&](const char* name) { return values.WasGiven(name); };
    const auto integer = [&](const char* name) {
        // A missing value reads as 0, and the result is narrowed to 32 bits.
        return static_cast<std::int32_t>(values.GetInteger(name).value_or(0));
    };

    // Given folders are added to the lists the settings already hold, which may come from the
    // settings file, and do not replace them.
    for (const std::string& folder : values.GetTexts(kInclude))
        settings.IncludeList().Add(folder);
    for (const std::string& folder : values.GetTexts(kExclude))
        settings.BlackList().Add(folder);

    if (given(kThreshold))
        settings.Threshhold = static_cast<std::uint8_t>(values.GetInteger(kThreshold).value_or(5));
    if (given(kPercent))
        settings.Percent = values.GetSingle(kPercent).value_or(Defaults().Percent);

    if (given(kParallelism)) {
        const std::int32_t degree = integer(kParallelism);
        // Negatives were refused at parse, so only 0 needs mapping, to 1.
        settings.MaxDegreeOfParallelism = degree == 0 ? 1 : degree;
    }
    if (given(kMatchingParallelism))
        settings.MatchingMaxDegreeOfParallelism = integer(kMatchingParallelism);

    if (given(kNoSubdirs))
        settings.IncludeSubDirectories = !values.GetFlag(kNoSubdirs);
    if (given(kIncludeImages))
        settings.IncludeImages = values.GetFlag(kIncludeImages);
    if (given(kUsePHash))
        settings.UsePHashing = values.GetFlag(kUsePHash);
    if (given(kCombinedMatching))
        settings.CombineGrayscaleAndPHash = values.GetFlag(kCombinedMatching);

    // The ranged values were checked when the command line was read.
    if (given(kPHashSampleRatio)) {
        settings.PHashRequiredMatchingSampleRatio =
            static_cast<float>(values.GetDouble(kPHashSampleRatio).value_or(0.6));
    }

    if (given(kNativeFfmpeg))
        settings.UseNativeFfmpegBinding = values.GetFlag(kNativeFfmpeg);
    if (given(kHardwareAccel)) {
        // The integer is the enum value paired with the chosen name in HardwareAccelOption.
        settings.HardwareAccelerationMode =
            static_cast<FFHardwareAccelerationMode>(integer(kHardwareAccel));
    }

    if (given(kDb)) {
        // An option given without text leaves the folder as it was.
        if (auto folder = values.GetText(kDb))
            settings.CustomDatabaseFolder = *folder;
    }
    if (given(kFfArgs)) {
        if (auto arguments = values.GetText(kFfArgs))
            settings.CustomFFArguments = *arguments;
    }

    if (given(kCheckpointInterval))
        settings.DatabaseCheckpointIntervalMinutes = integer(kCheckpointInterval);
    // The partial-clip and AI options are applied last; none of the members set above is set again
    // there.
    ApplyClipAndAiOptions(settings, values);
}

}  // namespace qen
