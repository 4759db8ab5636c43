// The texts of tarn's own command tree: every help, the usage after an error, the version.
#include "cmd/root/tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "platform/cli/execute.h"
#include "stub_tree.h"
#include "support/golden_help.h"
#include "tarn/build_config.h"

namespace tarn::cmd {
namespace {

using tarn::testing::kRootHelp;

// Compared as a whole, so any change of wording, order or spacing in the tree must be repeated
// here. Flags are sorted by long name, which is why -d, for local-dir, follows -h. TARN_FINAL_DIR
// is joined to its neighbours at compile time and so has to be a string literal.
const std::string kGetHelp =
    "Download models from Granary. Available models can be listed using the 'tarn list' "
    "command.\n"
    "\n"
    "Usage:\n"
    "  tarn get -m <model> -p <precision> -c <chipset> -b <backend> [-d <local-dir>]\n"
    "\n"
    "Examples:\n"
    "tarn get -m yolov6l -p fp16 -c qcs8550 -b qnn2.23\n"
    "tarn get -m YOLOv6l -p FP16 -c \"Qualcomm QCS8550\" -b QNN2.23\n"
    "tarn get -m \"Qwen2.5-VL-3B-Instruct (392x392)\" -p W4A16 -c \"Qualcomm QCS8550\" -b "
    "QNN2.36\n"
    "\n"
    "Flags:\n"
    "  -b, --backend string     (required) the backend type. Use 'tarn list' to check "
    "available backend (case-insensitive)\n"
    "  -c, --chipset string     (required) the target chipset. Use 'tarn list' to check "
    "available chipset (case-insensitive)\n"
    "  -h, --help               help for get\n"
    "  -d, --local-dir string   (optional) custom directory to save downloaded files. "
    "Default: " TARN_FINAL_DIR
    "\n"
    "  -m, --model string       (required) the model name. Use 'tarn list' to check available "
    "models (case-insensitive), supporting shorthand (e.g., qcs8550) or full names (e.g., "
    "Qualcomm QCS8550)\n"
    "  -p, --precision string   (required) model precision. Use 'tarn list' to check "
    "available precision (case-insensitive)\n";

// The usage line ends in "[flags]" here, whereas the one for get spells its flags out and shows no
// such ending.
const std::string kLoginHelp =
    "Login to Granary using your account credentials. Supports interactive input or "
    "command-line flags for username and password.\n"
    "\n"
    "Usage:\n"
    "  tarn login [flags]\n"
    "\n"
    "Examples:\n"
    "tarn login\n"
    "tarn login -u user123 -p knot904\n"
    "\n"
    "Flags:\n"
    "  -h, --help              help for login\n"
    "  -p, --password string   password for Granary authentication\n"
    "  -u, --user string       username for Granary authentication\n";

// Switches show no type word, while flags that take a value show string or int. Only the type has
// a default worth printing, and it is the 1 that the node command's requests carry when -t is not
// given.
const std::string kNodeHelp =
    "Velmo model management node operation\n"
    "\n"
    "Usage:\n"
    "  tarn node [flags]\n"
    "\n"
    "Flags:\n"
    "  -d, --delete        delete integration node\n"
    "  -n, --disable       disable Pelta or Brix integration\n"
    "  -e, --enable        enable Pelta or Brix integration\n"
    "  -h, --help          help for node\n"
    "  -u, --host string   Pelta or Brix host\n"
    "  -k, --key string    Pelta or Brix velmo key\n"
    "  -l, --list          show integration list\n"
    "  -r, --reconnect     reconnect Pelta or Brix\n"
    "  -t, --type int      Pelta or Brix node type (default 1)\n";

const std::string kListHelp =
    "List available models in Granary. Supports filtering by model name (fuzzy and "
    "case-insensitive match).\n"
    "\n"
    "Usage:\n"
    "  tarn list [model-name]\n"
    "\n"
    "Examples:\n"
    "tarn list\n"
    "tarn list yolo\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for list\n";

// This command only groups others: its usage asks for a subcommand, and the text lists the four
// shells. Run bare, it prints this same help and ends with 0.
const std::string kCompletionHelp =
    "Generate the autocompletion script for tarn for the specified shell.\n"
    "See each sub-command's help for details on how to use the generated script.\n"
    "\n"
    "Usage:\n"
    "  tarn completion [command]\n"
    "\n"
    "Available Commands:\n"
    "  bash        Generate the autocompletion script for bash\n"
    "  fish        Generate the autocompletion script for fish\n"
    "  powershell  Generate the autocompletion script for powershell\n"
    "  zsh         Generate the autocompletion script for zsh\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for completion\n"
    "\n"
    "Use \"tarn completion [command] --help\" for more information about a command.\n";

// A flag without a short form is indented by six spaces, so that its long name lines up with the
// others. The sample commands are set off with real tabs, not spaces.
const std::string kBashHelp =
    "Generate the autocompletion script for the bash shell.\n"
    "\n"
    "To load completions in your current shell session:\n"
    "\n"
    "\tsource <(tarn completion bash)\n"
    "\n"
    "To load completions for every new session, execute once:\n"
    "\n"
    "\ttarn completion bash > /etc/bash_completion.d/tarn\n"
    "\n"
    "You will need to start a new shell for this setup to take effect.\n"
    "\n"
    "Usage:\n"
    "  tarn completion bash\n"
    "\n"
    "Flags:\n"
    "  -h, --help              help for bash\n"
    "      --no-descriptions   disable completion descriptions\n";

const std::string kHelpHelp =
    "Help provides help for any command in the application.\n"
    "Simply type tarn help [path to command] for full details.\n"
    "\n"
    "Usage:\n"
    "  tarn help [command] [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for help\n";

// Every call builds a new tree with its own flag values, so a flag given in one call cannot affect
// the next.
Outcome Dispatch(const std::vector<std::string>& args) {
  return DispatchToStubs(args);
}

// Reaches each help by the routes a user has: the flag in short and long form, the help command,
// and for tarn and completion no argument at all. In "get -m x -h extra" the help flag wins
// although required flags are missing and an argument is left over.
TEST(TreeTexts, HelpOfEveryCommand) {
  struct Case {
    std::vector<std::string> args;
    // A reference, so the long texts are not copied; it binds to constants that live as long as
    // the program.
    const std::string& help;
  } const cases[] = {
      {{}, kRootHelp},
      {{"-h"}, kRootHelp},
      {{"--help"}, kRootHelp},
      {{"help"}, kRootHelp},
      {{"get", "--help"}, kGetHelp},
      {{"help", "get"}, kGetHelp},
      {{"get", "-m", "x", "-h", "extra"}, kGetHelp},
      {{"login", "-h"}, kLoginHelp},
      {{"help", "login"}, kLoginHelp},
      {{"node", "-h"}, kNodeHelp},
      {{"list", "--help"}, kListHelp},
      {{"completion"}, kCompletionHelp},
      {{"completion", "-h"}, kCompletionHelp},
      {{"help", "completion"}, kCompletionHelp},
      {{"completion", "bash", "-h"}, kBashHelp},
      {{"help", "completion", "bash"}, kBashHelp},
      {{"help", "help"}, kHelpHelp},
  };
  for (const Case& c : cases) {
    const Outcome o = Dispatch(c.args);
    // Labels a failure with the first word only, as in "tarn get ...". An empty list needs its own
    // branch because args[0] does not exist.
    const std::string line = c.args.empty() ? "tarn" : "tarn " + c.args[0] + " ...";
    EXPECT_EQ(o.out, c.help) << line;
    EXPECT_EQ(o.err, "") << line;
    EXPECT_EQ(o.status, 0) << line;
    // Asking for help must not start the command's own work, so none of the stub run functions may
    // have been called.
    EXPECT_FALSE(o.ran) << line;
  }
}

// Counts lines independently of the expected text: adding a command to the tree and to kRootHelp
// together still fails here until the number is changed on purpose.
TEST(TreeTexts, RootHelpHasEighteenLines) {
  const std::string help = Dispatch({}).out;
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 18);
}

// For each shell this checks the help, the script and the script without descriptions. Only the
// first line and the callback name of a script are pinned, not its whole body. The bash usage line
// has no "[flags]", unlike the other three.
TEST(TreeTexts, ShellUsageLinesAndScripts) {
  struct Case {
    std::string shell, usage_line, script_start;
  } const cases[] = {
      {"bash", "  tarn completion bash\n", "# bash completion for tarn\n"},
      {"zsh", "  tarn completion zsh [flags]\n", "#compdef tarn\n"},
      {"fish", "  tarn completion fish [flags]\n", "# fish completion for tarn\n"},
      {"powershell", "  tarn completion powershell [flags]\n",
       "# powershell completion for tarn\n"},
  };
  for (const Case& c : cases) {
    const Outcome help = Dispatch({"completion", c.shell, "--help"});
    // The surrounding headings make this match the complete usage line and the blank line after
    // it, so a stray "[flags]" on the bash line would be caught.
    EXPECT_NE(help.out.find("\nUsage:\n" + c.usage_line + "\nFlags:\n"), std::string::npos)
        << c.shell;
    const Outcome script = Dispatch({"completion", c.shell});
    EXPECT_EQ(script.status, 0);
    EXPECT_TRUE(script.out.starts_with(c.script_start)) << c.shell;
    EXPECT_NE(script.out.find("tarn __complete"), std::string::npos) << c.shell;
    const Outcome bare = Dispatch({"completion", c.shell, "--no-descriptions"});
    // "tarn __complete" is also the beginning of this longer name, so this search is the one that
    // tells the script without descriptions apart.
    EXPECT_NE(bare.out.find("tarn __completeNoDesc"), std::string::npos) << c.shell;
  }
}

TEST(TreeTexts, VersionLine) {
  for (const char* flag : {"-v", "--version", "--version=true"}) {
    const Outcome o = Dispatch({flag});
    EXPECT_EQ(o.out, "tarn version " TARN_VERSION "\n") << flag;
    EXPECT_EQ(o.status, 0);
  }
  // Setting the flag to false is the same as leaving it out, and tarn without arguments prints its
  // root help.
  EXPECT_EQ(Dispatch({"--version=false"}).out, kRootHelp);
}

}  // namespace
}  // namespace tarn::cmd
