// The program's entry as a user meets it: help, version and parse errors.

#include <gtest/gtest.h>

#include "e2e/CliSandbox.h"

namespace qen::test {
namespace {

TEST(ProgramEntryTest, HelpVersionAndParseErrors) {
    CliSandbox sandbox;
    const struct {
        std::vector<std::string> Args;
        int ExitCode;
        const char* Out;  // a text standard output must hold
        const char* Err;  // a text standard error must hold
    } cases[] = {
        {{}, 1, "", "A subcommand is required"},
        {{"--help"}, 0, "qen-cli \u2014 Twinsift command-line interface", ""},
        {{"--version"}, 0, "1.0.0", ""},
        {{"--no-such-option"}, 1, "", "--no-such-option"},
    };
    for (const auto& c : cases) {
        CliResult r = sandbox.Run(c.Args);
        std::string label = c.Args.empty() ? "(none)" : c.Args.front();
        EXPECT_EQ(r.ExitCode, c.ExitCode) << label << "\n" << r.Err;
        EXPECT_NE(r.Out.find(c.Out), std::string::npos) << label << "\n" << r.Out;
        EXPECT_NE(r.Err.find(c.Err), std::string::npos) << label << "\n" << r.Err;
        if (c.ExitCode != 0) {
            EXPECT_EQ(r.Out, "") << label;
        }
    }
}

}  // namespace
}  // namespace qen::test
