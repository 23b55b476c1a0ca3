// The run commands and `mark` as a user meets them before any engine work:
// parse errors of the shared options, the include refusal, the results
// file checks of `mark`, and the command tree in help.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "e2e/CliSandbox.h"

namespace qen::test {
namespace {

// An AI folder that other users can write: what lies there is not loaded
// nor believed, the console says why, and no download is put into it.
TEST(RunCommandsTest, AiFolderOtherUsersCanWriteIsNeitherUsedNorFilled) {
    namespace fs = std::filesystem;
    CliSandbox sandbox;
    const fs::path ai = sandbox.Folder() / "ai";
    fs::create_directories(ai);
    fs::create_directories(sandbox.Folder() / "media");
    fs::permissions(ai, fs::perms(0777));
    std::ofstream(ai / "libonnxruntime.so.1.23.2") << "planted";
    std::ofstream(ai / "runtime.version") << "1.23.2";
    std::ofstream(ai / "dinov2-small-int8.onnx") << "planted";
    const CliResult r =
        sandbox.Run({"scan", "-i", (sandbox.Folder() / "media").string(), "--ai-matching"});
    EXPECT_EQ(r.ExitCode, 1) << r.Err;
    const std::string why = "the AI folder '" + ai.string() + "' can be written by other users.";
    EXPECT_NE(r.Err.find("[scan] Warning: The ONNX Runtime library is not used: " + why),
              std::string::npos)
        << r.Err;
    EXPECT_NE(r.Err.find("The AI components are not installed: " + why), std::string::npos)
        << r.Err;
    EXPECT_EQ(r.Err.find("[scan] Hashing"), std::string::npos) << r.Err;
    // Refused before anything is said to be downloaded.
    EXPECT_EQ(r.Err.find("Downloading"), std::string::npos) << r.Err;
}

TEST(RunCommandsTest, OptionParseErrors) {
    CliSandbox sandbox;
    const struct {
        std::vector<std::string> Args;
        std::string Err;  // the first line of standard error
    } cases[] = {
        {{"scan", "-i", "/a", "--percent", "0,8"},
         "'0,8' is not a valid number (use '.' as the decimal separator, e.g. 96.5)."},
        {{"compare", "--percent", "150"},
         "'150' is not a valid percentage (use a number from 0 to 100, e.g. 96)."},
        {{"scan-and-compare", "-i", "/a", "--percent", "-0.5"},
         "'-0.5' is not a valid percentage (use a number from 0 to 100, e.g. 96)."},
        {{"scan-and-compare", "-i", "/a", "--ai-percent", "1e999"},
         "'1e999' is not a valid number (use '.' as the decimal separator, e.g. 96.5)."},
        {{"compare", "--phash-sample-ratio", "1e999"},
         "'1e999' is not a valid number (use '.' as the decimal separator, e.g. 0.8)."},
        {{"scan", "-i", "/a", "--partial-clip-min-ratio", "1,5"},
         "'1,5' is not a valid number (use '.' as the decimal separator, e.g. 0.8)."},
        {{"scan", "-i", "/a", "--threshold", "256"},
         "Cannot parse argument '256' for option '--threshold' as expected type 'byte'."},
        {{"compare", "--parallelism", "1.5"},
         "Cannot parse argument '1.5' for option '--parallelism' as expected type 'int32'."},
        {{"compare", "--checkpoint-interval", "5"},
         "The following arguments were not expected: 5 --checkpoint-interval"},
        {{"scan", "-i", "/a", "--hardware-accel", "turbo"},
         "Cannot parse argument 'turbo' for option '--hardware-accel' as expected type "
         "'enumeration'."},
        {{"scan", "-i", "/a", "--no-subdirs", "maybe"},
         "Cannot parse argument 'maybe' for option '--no-subdirs' as expected type 'bool'."},
        {{"scan", "--include", "/a", "/b"}, "The following argument was not expected: /b"},
        {{"mark", "-i", "results.json"}, "--strategy is required"},
        {{"mark", "--strategy", "smallest-file"}, "--input is required"},
        {{"compare", "--ai-percent", "10"},
         "'10' is not a valid AI similarity percentage (use a number from 50 to 100, e.g. 94)."},
        {{"scan", "-i", "/a", "--phash-sample-ratio", "7"},
         "'7' is not a valid sample ratio (use a number from 0.01 to 1.0, e.g. 0.6)."},
        {{"scan-and-compare", "-i", "/a", "--parallelism", "-1"},
         "'-1' is not a valid degree of parallelism (use a whole number of 0 or more, e.g. 4; 0 "
         "means 1)."},
        // Without a strategy no file is selected: the flag would do nothing.
        {{"scan-and-compare", "-i", "/a", "--delete"}, "--delete needs --action."},
        {{"scan-and-compare", "-i", "/a", "--delete-permanent", "--dry-run"},
         "--delete-permanent needs --action."},
    };
    for (const auto& c : cases) {
        CliResult r = sandbox.Run(c.Args);
        std::string label;
        for (const auto& a : c.Args)
            label += a + " ";
        EXPECT_EQ(r.ExitCode, 1) << label;
        EXPECT_EQ(r.Out, "") << label;
        EXPECT_EQ(r.Err.substr(0, r.Err.find('\n')), "Error: " + c.Err) << label << "\n" << r.Err;
    }
}

TEST(RunCommandsTest, IncludeIsRequiredBeforeAnyEngineWork) {
    CliSandbox sandbox;
    for (const char* command : {"scan", "scan-and-compare"}) {
        CliResult r = sandbox.Run({command, "-f", "json"});
        EXPECT_EQ(r.ExitCode, 1) << command;
        EXPECT_EQ(r.Err, "Error: at least one --include path is required.\n") << command;
        EXPECT_EQ(r.Out, "");
    }
}

TEST(RunCommandsTest, MarkChecksItsResultsFile) {
    CliSandbox sandbox;
    const auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(sandbox.Folder() / name, std::ios::binary) << text;
        return (sandbox.Folder() / name).string();
    };
    const std::string missing = (sandbox.Folder() / "missing.json").string();
    const std::string fifo = (sandbox.Folder() / "fifo.json").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string Input;
        int ExitCode;
        std::string Err;  // standard error starts with it
    } cases[] = {
        {missing, 1, "Error: input file not found: " + missing + "\n"},
        {write("empty.json", "[]"), 0, "No duplicates found in the results file.\n"},
        {write("null.json", "null"), 0, "No duplicates found in the results file.\n"},
        {write("nulls.json", "[null,{\"Items\":null},{\"Items\":[null]}]"), 0,
         "No duplicates found in the results file.\n"},
        {write("text.txt", "not json"), 1, "Error: could not read the results file: "},
        {fifo, 1, "Error: could not read the results file: The file is not a regular file.\n"},
        {"/dev/zero", 1,
         "Error: could not read the results file: The file is not a regular file.\n"},
        {write("wrong.json", "[{\"Items\":[{\"SizeLong\":\"big\"}]}]"), 1,
         "Error: could not read the results file: "},
    };
    for (const auto& c : cases) {
        CliResult r = sandbox.Run({"mark", "-i", c.Input, "--strategy", "smallest-file"});
        EXPECT_EQ(r.ExitCode, c.ExitCode) << c.Input << "\n" << r.Err;
        EXPECT_EQ(r.Err.rfind(c.Err, 0), 0u) << c.Input << "\n" << r.Err;
        EXPECT_EQ(r.Out, "") << c.Input;
    }
}

// A settings file that is there but cannot be used ends every run command
// with its error before any work: the defaults would otherwise decide what
// is compared and deleted. A file that is not there keeps its warning.
TEST(RunCommandsTest, SettingsFileThatCannotBeUsedEndsTheCommandBeforeAnyWork) {
    namespace fs = std::filesystem;
    CliSandbox sandbox;
    const fs::path media = sandbox.Folder() / "media";
    fs::create_directories(media);
    const auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(sandbox.Folder() / name, std::ios::binary) << text;
        return (sandbox.Folder() / name).string();
    };
    const std::string comma = write("comma.json", "{\"Percent\": 99.5,}");
    const std::string range = write("range.json", "{\"Percent\": 120}");
    const std::string shared = write("shared.json", "{\"CustomFFArguments\": \"-y\"}");
    ASSERT_EQ(::chmod(shared.c_str(), 0666), 0);
    const struct {
        std::string File;
        std::string Err;  // standard error starts with it, on a line of its own
    } cases[] = {
        {comma, "Error: could not load settings file '" + comma + "': "},
        {range, "Error: the settings file '" + range +
                    "' sets Percent to 120, which is not a valid percentage (use a number from 0 "
                    "to 100, e.g. 96).\n"},
        {shared, "Error: the settings file '" + shared + "' can be changed by other users"},
    };
    for (const char* command : {"scan", "compare", "scan-and-compare"}) {
        for (const auto& c : cases) {
            std::vector<std::string> args = {command, "-s", c.File};
            if (std::string(command) != "compare")
                args.insert(args.end(), {"-i", media.string(), "--action", "smallest-file"});
            if (std::string(command) == "scan")
                args.resize(5);
            const CliResult r = sandbox.Run(args);
            SCOPED_TRACE(std::string(command) + " " + c.File);
            EXPECT_EQ(r.ExitCode, 1) << r.Err;
            EXPECT_EQ(r.Err.rfind(c.Err, 0), 0u) << r.Err;
            EXPECT_EQ(std::count(r.Err.begin(), r.Err.end(), '\n'), 1) << r.Err;
            EXPECT_EQ(r.Out, "");
        }
    }
    // No run got as far as the catalogue.
    EXPECT_FALSE(fs::exists(sandbox.Folder() / "ScannedFiles.db"));

    // Not there: the warning, and the run goes on; a key that names no
    // setting is named.
    const std::string missing = (sandbox.Folder() / "missing.json").string();
    CliResult r = sandbox.Run({"compare", "-s", missing, "-f", "json"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Err.rfind("Warning: Settings file '" + missing +
                              "' not found; using the "
                              "defaults.\n",
                          0),
              0u)
        << r.Err;
    const std::string typo = write("typo.json", "{\"Precent\": 90}");
    r = sandbox.Run({"compare", "-s", typo, "-f", "json"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Err.rfind("Warning: the settings file '" + typo +
                              "' has the key 'Precent', which names no setting; it is ignored.\n",
                          0),
              0u)
        << r.Err;
}

// A settings file a user already has keeps working: a degree of
// parallelism of 0 or less, and values out of range that the run does not
// read, each with one warning. An option that switches on what reads such
// a value makes it an error before any work.
TEST(RunCommandsTest, SettingsFileValuesTheRunDoesNotReadAreKept) {
    namespace fs = std::filesystem;
    CliSandbox sandbox;
    const fs::path media = sandbox.Folder() / "media";
    fs::create_directories(media);
    const std::string settings = (sandbox.Folder() / "old.json").string();
    std::ofstream(settings) << "{\"MaxDegreeOfParallelism\": -1, \"Threshhold\": 20, "
                               "\"AiPercent\": 40, \"PHashRequiredMatchingSampleRatio\": 0}";
    const std::string warning = "Warning: the settings file '" + settings + "' sets ";

    CliResult r = sandbox.Run({"scan", "-s", settings, "-i", media.string()});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Err.find("Error:"), std::string::npos) << r.Err;
    EXPECT_EQ(r.Err.find("MaxDegreeOfParallelism"), std::string::npos) << r.Err;
    for (const char* member :
         {"Threshhold to 20", "AiPercent to 40", "PHashRequiredMatchingSampleRatio to 0"}) {
        const std::string line = warning + member;
        EXPECT_NE(r.Err.find(line), std::string::npos) << r.Err;
        EXPECT_EQ(r.Err.find(line), r.Err.rfind(line)) << "said once: " << r.Err;
    }

    r = sandbox.Run({"scan", "-s", settings, "-i", media.string(), "--use-phash"});
    EXPECT_EQ(r.ExitCode, 1) << r.Err;
    EXPECT_EQ(r.Err, "Error: the settings file '" + settings +
                         "' sets PHashRequiredMatchingSampleRatio to 0, which is not a valid "
                         "sample ratio (use a number from 0.01 to 1.0, e.g. 0.6).\n");
    // The option's own value replaces the file's.
    r = sandbox.Run({"scan", "-s", settings, "-i", media.string(), "--use-phash",
                     "--phash-sample-ratio", "0.5"});
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
}

// The help says what the options do: no download of the model, a threshold
// that nothing reads, labelled with its own range.
TEST(RunCommandsTest, HelpTextsSayWhatIsBuilt) {
    CliSandbox sandbox;
    const CliResult r = sandbox.Run({"scan-and-compare", "--help"});
    ASSERT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(r.Out.find("Downloads the AI components"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("dinov2-small-int8.onnx, which is never downloaded"), std::string::npos)
        << r.Out;
    EXPECT_EQ(r.Out.find("0-255"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("--threshold 0-10"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find("no comparison reads it"), std::string::npos) << r.Out;
    // The dry run is the default of mark: the help does not send the user
    // to an option he need not give.
    const CliResult mark = sandbox.Run({"mark", "--help"});
    ASSERT_EQ(mark.ExitCode, 0) << mark.Err;
    EXPECT_EQ(mark.Out.find("Always use --dry-run"), std::string::npos) << mark.Out;
    EXPECT_NE(mark.Out.find("Without --delete or --delete-permanent, mark only lists what would "
                            "be deleted"),
              std::string::npos)
        << mark.Out;
}

TEST(RunCommandsTest, HelpListsTheCommandsInOrder) {
    CliSandbox sandbox;
    CliResult r = sandbox.Run({"--help"});
    ASSERT_EQ(r.ExitCode, 0);
    std::size_t at = 0;
    for (const char* name : {"scan-and-compare", "scan ", "compare", "mark", "db"}) {
        const std::size_t next = r.Out.find(std::string("  ") + name, at);
        ASSERT_NE(next, std::string::npos) << name << "\n" << r.Out;
        at = next + 1;
    }
}

}  // namespace
}  // namespace qen::test
