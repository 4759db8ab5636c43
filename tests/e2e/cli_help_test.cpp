// The built binary's help, version and parser reports, with their streams and statuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/golden_help.h"
#include "support/process.h"
#include "tarn/build_config.h"

namespace tarn {
namespace {

using tarn::testing::kRootHelp;

using testing::ProcessResult;
using testing::RunProcess;

// Runs the built binary rather than calling the parser in-process, so the tests see the real
// streams and exit status.
ProcessResult Tarn(const std::vector<std::string>& args) {
  return RunProcess(TARN_BINARY, args);
}

// The empty list stands for a run with no words at all, which must print the same text on standard
// output as the three explicit requests for help.
TEST(BinaryHelp, RootHelpIsTheSameFourWays) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"-h"}, {"--help"}, {"help"}}) {
    const ProcessResult r = Tarn(args);
    // Stops here if the binary could not be started, since the checks below would then only report
    // misleading mismatches.
    ASSERT_EQ(r.spawn_error, "");
    // The label falls back to an empty string because args[0] does not exist for the run without
    // words.
    EXPECT_EQ(r.out, kRootHelp) << (args.empty() ? "" : args[0]);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
  }
}

// Compares two runs with each other, so rewording a command's help needs no change here. The
// search for the usage line rules out both runs agreeing on the wrong text, such as the root help.
TEST(BinaryHelp, HelpCommandMatchesHelpFlag) {
  for (const char* command : {"get", "login", "node", "list", "completion"}) {
    const ProcessResult by_command = Tarn({"help", command});
    const ProcessResult by_flag = Tarn({command, "--help"});
    EXPECT_EQ(by_command.out, by_flag.out) << command;
    EXPECT_NE(by_flag.out.find("\nUsage:\n  tarn " + std::string(command)), std::string::npos);
    EXPECT_EQ(by_command.status, 0);
    EXPECT_EQ(by_flag.status, 0);
  }
}

// Standard output is compared whole, standard error only by its start, so a row can leave out the
// usage text that follows. A rejected command line is reported on both streams, with "Error: " in
// front only on standard error. An unknown help topic still ends with status 0.
TEST(BinaryHelp, StatusesAndStreams) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    std::string err_start;
    int status;
  } const cases[] = {
      {{"--version"}, "tarn version " TARN_VERSION "\n", "", 0},
      {{"-v"}, "tarn version " TARN_VERSION "\n", "", 0},
      {{"foo"},
       "unknown command \"foo\" for \"tarn\"\n",
       "Error: unknown command \"foo\" for \"tarn\"\nRun 'tarn --help' for usage.\n",
       1},
      {{"lis"},
       "unknown command \"lis\" for \"tarn\"\n\nDid you mean this?\n\tlist\n\n",
       "Error: unknown command \"lis\" for \"tarn\"\n\nDid you mean this?\n\tlist\n\n"
       "Run 'tarn --help' for usage.\n",
       1},
      {{"get", "--bogus"},
       "unknown flag: --bogus\n",
       "Error: unknown flag: --bogus\nUsage:\n  tarn get",
       1},
      {{"get", "--version"}, "unknown flag: --version\n", "Error: unknown flag: --version\n", 1},
      {{"node", "-t", "abc"},
       "invalid argument \"abc\" for \"-t, --type\" flag: parsing \"abc\": invalid syntax\n",
       "Error: invalid argument",
       1},
      {{"help", "foo"}, "", "Unknown help topic [`foo`]\nUsage:\n  tarn [command]\n", 0},
      {{"completion", "bash", "extra"},
       "unknown command \"extra\" for \"tarn completion bash\"\n",
       "Error: unknown command \"extra\" for \"tarn completion bash\"\nUsage:\n",
       1},
      {{"\x01"}, "unknown command \"\\x01\" for \"tarn\"\n", "Error: unknown command \"\\x01\"", 1},
      {{"é"}, "unknown command \"é\" for \"tarn\"\n", "Error: unknown command \"é\"", 1},
  };
  for (const Case& c : cases) {
    const ProcessResult r = Tarn(c.args);
    const std::string line = c.args[0];
    EXPECT_EQ(r.out, c.out) << line;
    EXPECT_TRUE(r.err.starts_with(c.err_start)) << line << "\n" << r.err;
    // Any text starts with an empty string, so the check above proves nothing for these rows;
    // silence needs its own comparison.
    if (c.err_start.empty()) {
      EXPECT_EQ(r.err, "") << line;
    }
    EXPECT_EQ(r.status, c.status) << line;
  }
}

TEST(BinaryHelp, FlagErrorEndsWithUsageAndAnEmptyLine) {
  const ProcessResult r = Tarn({"get", "-x"});
  const ProcessResult help = Tarn({"get", "--help"});
  // Keeps the help from "Usage:" onwards, dropping the description above it. If the word were
  // missing, substr would throw and fail the test.
  const std::string usage = help.out.substr(help.out.find("Usage:"));
  EXPECT_EQ(r.err, "Error: unknown shorthand flag: 'x' in -x\n" + usage + "\n");
}

}  // namespace
}  // namespace tarn
