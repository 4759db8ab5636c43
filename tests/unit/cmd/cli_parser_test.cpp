// Command lines through tarn's tree: what reaches the run functions, and every report of the
// parser with its streams and status.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cmd/root/tree.h"
#include "platform/cli/execute.h"

namespace tarn::cmd {
namespace {

// Runs command lines through the tree of BuildTree and cli::Execute, then checks both streams and
// the status. Dispatch() builds a new tree for each call, with run functions that print the parsed
// values, so that one line of text states a whole parse. Usage() takes the expected usage text
// from the program's own --help output, so the tables need no copy of it. The tests go from lines
// that parse to unknown commands, flag errors and unknown help topics.
struct Outcome {
  std::string out, err;
  int status;
};

// The space is added once something follows the bracket, so an empty word in the middle shows as
// two spaces: "-", "", "yolo" gives "[-  yolo]". An empty first word leaves no trace, and a single
// empty word prints as "[]", just like no words.
std::string Join(const std::vector<std::string>& words) {
  std::string s = "[";
  for (const std::string& w : words) s += (s.size() > 1 ? " " : "") + w;
  return s + "]";
}

// The stubs print what they were given, so a table row shows the parse by its output.
Outcome Dispatch(const std::vector<std::string>& args) {
  // The run functions capture v, out and err by reference, so these must outlive the Execute call
  // below. Being new for each call, they carry no flag value or output from one row to the next.
  FlagValues v;
  std::ostringstream out, err;
  RunFunctions runs{
      [&](const std::vector<std::string>& a) {
        out << "get m=" << v.model << " p=" << v.precision << " c=" << v.chipset
            << " b=" << v.backend << " d=" << v.local_dir << " " << Join(a) << "\n";
        return 0;
      },
      [&](const std::vector<std::string>& a) {
        out << "login u=" << v.user << " p=" << v.password << " " << Join(a) << "\n";
        // Differs from the 0 of the other stubs, so the login row proves that the status of a run
        // function becomes the status of the program.
        return 1;
      },
      [&](const std::vector<std::string>& a) {
        // The switches print as 0 or 1 right after their letter: `-dr` shows as "d1 r1 e0 n0 l0".
        out << "node u=" << v.host << " k=" << v.key << " t=" << v.type << " d" << v.del << " r"
            << v.reconnect << " e" << v.enable << " n" << v.disable << " l" << v.list << " "
            << Join(a) << "\n";
        return 0;
      },
      [&](const std::vector<std::string>& a) {
        out << "list m=" << v.model << " " << Join(a) << "\n";
        return 0;
      },
  };
  auto root = BuildTree(v, std::move(runs));
  const int status = cli::Execute(*root, args, cli::Streams{out, err});
  return {out.str(), err.str(), status};
}

// The usage text of a command, as printed after a flag error.
std::string Usage(const std::vector<std::string>& help_args) {
  std::vector<std::string> args = help_args;
  args.push_back("--help");
  const std::string help = Dispatch(args).out;
  // Drops the description above "Usage:". If the help text lacked that word, find would give npos
  // and substr would throw instead of yielding a wrong expectation.
  return help.substr(help.find("Usage:"));
}

const std::string kRunForUsage = "Run 'tarn --help' for usage.\n";

// A flag that needs a value takes the rest of its cluster or else the next word, whatever that
// looks like: `-p -m` sets p to "-m", and `-b --` uses up the "--" so that it ends nothing.
// Switches can share a cluster, and the last letter may take a value: `-dt 0x1F` sets d and gives
// t 31, which `-t=-3` then replaces. The prefix 0o is octal, so 0o17 is 15.
TEST(Parser, RunFunctionsReceiveParsedFlagsAndWords) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  } const cases[] = {
      {{"get", "-m", "yolov6l", "-p", "fp16", "-c", "Qualcomm QCS8550", "-b", "qnn2.23"},
       "get m=yolov6l p=fp16 c=Qualcomm QCS8550 b=qnn2.23 d= []\n",
       0},
      {{"get", "--model=a", "--model", "b", "-mc", "-m=", "extra", "-dx"},
       "get m= p= c= b= d=x [extra]\n",
       0},  // last value wins; -m= is empty (absent)
      {{"get", "-p", "-m", "-b", "--", "x"}, "get m= p=-m c= b=-- d= [x]\n", 0},
      {{"-m", "x", "get"}, "get m=x p= c= b= d= []\n", 0},
      {{"get", "-", "", "yolo"}, "get m= p= c= b= d= [-  yolo]\n", 0},
      {{"login", "-u", "alice", "--password= s3 cret "}, "login u=alice p= s3 cret  []\n", 1},
      {{"node", "-dr"}, "node u= k= t=1 d1 r1 e0 n0 l0 []\n", 0},
      {{"node", "--delete=false", "-l=true", "-e=F", "-n=1"},
       "node u= k= t=1 d0 r0 e0 n1 l1 []\n",
       0},
      {{"node", "-dt", "0x1F", "-uk", "-t=-3", "a", "b"},
       "node u=k k= t=-3 d1 r0 e0 n0 l0 [a b]\n",
       0},
      {{"node", "--type", "0o17", "--key", "--host"},
       "node u= k=--host t=15 d0 r0 e0 n0 l0 []\n",
       0},
      {{"list", "yolo", "nano"}, "list m= [yolo nano]\n", 0},
      {{"list", "--", "-x"}, "list m= [-x]\n", 0},
      {{"list", "--", "--", "-h"}, "list m= [-- -h]\n", 0},
  };
  for (const Case& c : cases) {
    const Outcome o = Dispatch(c.args);
    EXPECT_EQ(o.out, c.out) << Join(c.args);
    EXPECT_EQ(o.err, "") << Join(c.args);
    EXPECT_EQ(o.status, c.status) << Join(c.args);
  }
}

// The rows fit a limit of two edits with case ignored, or a typed prefix: "lst" is one edit from
// list and two from get, while "comp" is far from completion but begins it. "hlep" gets no
// suggestion although help is two edits away. Suggestions are not sorted by name: "l" gives login
// before list.
TEST(Parser, ReportsUnknownCommandsWithSuggestions) {
  struct Case {
    std::string word;
    std::string message;  // with the suggestion block
  } const cases[] = {
      {"foo", "unknown command \"foo\" for \"tarn\""},
      {"lis", "unknown command \"lis\" for \"tarn\"\n\nDid you mean this?\n\tlist\n"},
      {"logn", "unknown command \"logn\" for \"tarn\"\n\nDid you mean this?\n\tlogin\n"},
      {"l", "unknown command \"l\" for \"tarn\"\n\nDid you mean this?\n\tlogin\n\tlist\n"},
      {"lst", "unknown command \"lst\" for \"tarn\"\n\nDid you mean this?\n\tget\n\tlist\n"},
      {"x", "unknown command \"x\" for \"tarn\""},
      {"hlep", "unknown command \"hlep\" for \"tarn\""},
      {"Get", "unknown command \"Get\" for \"tarn\"\n\nDid you mean this?\n\tget\n"},
      {"NODE", "unknown command \"NODE\" for \"tarn\"\n\nDid you mean this?\n\tnode\n"},
      {"comp", "unknown command \"comp\" for \"tarn\"\n\nDid you mean this?\n\tcompletion\n"},
      {"__complete_", "unknown command \"__complete_\" for \"tarn\""},
      {"\x01", "unknown command \"\\x01\" for \"tarn\""},
      {"é", "unknown command \"é\" for \"tarn\""},
      {"g\xff", "unknown command \"g\\xff\" for \"tarn\"\n\nDid you mean this?\n\tget\n"},
  };
  for (const Case& c : cases) {
    const Outcome o = Dispatch({c.word});
    // The error stream gets the prefix and the hint, standard output the bare message. A message
    // with suggestions already ends in a newline, so an empty line follows it.
    EXPECT_EQ(o.err, "Error: " + c.message + "\n" + kRunForUsage) << c.word;
    EXPECT_EQ(o.out, c.message + "\n") << c.word;
    EXPECT_EQ(o.status, 1) << c.word;
  }
  // Flags before the word do not hide it.
  EXPECT_EQ(Dispatch({"-h", "foo"}).out, "unknown command \"foo\" for \"tarn\"\n");
  // A help flag does not turn the mistake into a success.
  EXPECT_EQ(Dispatch({"--help", "lis"}).status, 1);
}

// The usage is that of the command the words lead to, the root for `--bogus get`. An unknown
// shorthand is named as a whole character, so é is not split into bytes; a byte that is not valid
// text is escaped inside the quotes but repeated raw after "in". Surplus words for a completion
// shell are reported in the same form, even after "--".
TEST(Parser, ReportsFlagErrorsWithTheCommandsUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::vector<std::string> command;  // whose usage follows the message
  } const cases[] = {
      {{"get", "--bogus"}, "unknown flag: --bogus", {"get"}},
      {{"get", "--bogus=1", "x"}, "unknown flag: --bogus", {"get"}},
      {{"get", "--version"}, "unknown flag: --version", {"get"}},
      {{"--bogus", "get"}, "unknown flag: --bogus", {}},
      {{"get", "-v"}, "unknown shorthand flag: 'v' in -v", {"get"}},
      {{"get", "-mfoo", "-xd"}, "unknown shorthand flag: 'x' in -xd", {"get"}},
      {{"node", "-drx"}, "unknown shorthand flag: 'x' in -drx", {"node"}},
      {{"node", "-é"}, "unknown shorthand flag: 'é' in -é", {"node"}},
      {{"node", "-\xff\xfe"}, "unknown shorthand flag: '\\xff' in -\xff\xfe", {"node"}},
      {{"get", "--model"}, "flag needs an argument: --model", {"get"}},
      {{"get", "-m"}, "flag needs an argument: 'm' in -m", {"get"}},
      {{"node", "-dk"}, "flag needs an argument: 'k' in -dk", {"node"}},
      {{"get", "---x"}, "bad flag syntax: ---x", {"get"}},
      {{"get", "--=x"}, "bad flag syntax: --=x", {"get"}},
      {{"node", "-t", "abc"},
       "invalid argument \"abc\" for \"-t, --type\" flag: parsing \"abc\": invalid syntax",
       {"node"}},
      {{"node", "--type=99999999999999999999"},
       "invalid argument \"99999999999999999999\" for \"-t, --type\" flag: parsing "
       "\"99999999999999999999\": value out of range",
       {"node"}},
      {{"node", "-t="},
       "invalid argument \"\" for \"-t, --type\" flag: parsing \"\": invalid syntax",
       {"node"}},
      {{"node", "-d=yes"},
       "invalid argument \"yes\" for \"-d, --delete\" flag: parsing \"yes\": invalid syntax",
       {"node"}},
      {{"node", "--list="},
       "invalid argument \"\" for \"-l, --list\" flag: parsing \"\": invalid syntax",
       {"node"}},
      {{"completion", "zsh", "--no-descriptions=2"},
       "invalid argument \"2\" for \"--no-descriptions\" flag: parsing \"2\": invalid syntax",
       {"completion", "zsh"}},
      {{"completion", "bash", "foo"},
       "unknown command \"foo\" for \"tarn completion bash\"",
       {"completion", "bash"}},
      {{"completion", "fish", "--", "-x"},
       "unknown command \"-x\" for \"tarn completion fish\"",
       {"completion", "fish"}},
      {{"help", "-x"}, "unknown shorthand flag: 'x' in -x", {"help"}},
  };
  for (const Case& c : cases) {
    const Outcome o = Dispatch(c.args);
    // The usage is followed by one more newline here than in the output of --help.
    EXPECT_EQ(o.err, "Error: " + c.message + "\n" + Usage(c.command) + "\n") << Join(c.args);
    EXPECT_EQ(o.out, c.message + "\n") << Join(c.args);
    EXPECT_EQ(o.status, 1) << Join(c.args);
  }
}

// An unknown topic is no failure: the status is 0 and standard output stays empty. Topics are
// shown in backquotes where they can be, a tab included; one that holds a backquote, a control
// character or a broken byte is put in double quotes, with escapes where needed.
TEST(Parser, HelpCommandReportsUnknownTopicsOnStandardError) {
  struct Case {
    std::vector<std::string> topics;
    std::string line;
  } const cases[] = {
      {{"foo"}, "Unknown help topic [`foo`]\n"},
      {{"foo", "get"}, "Unknown help topic [`foo` `get`]\n"},
      {{"a b", "x`y", "\x01", "\xff", "é\t"},
       "Unknown help topic [`a b` \"x`y\" \"\\x01\" \"\\xff\" `é\t`]\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"help"};
    args.insert(args.end(), c.topics.begin(), c.topics.end());
    const Outcome o = Dispatch(args);
    // No newline is added after the usage, unlike in the flag errors above.
    EXPECT_EQ(o.err, c.line + Usage({})) << c.line;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.status, 0);
  }
  // Below the root, extra words are positional: the help of the command found is shown.
  EXPECT_EQ(Dispatch({"help", "get", "foo"}).out, Dispatch({"get", "-h"}).out);
}

}  // namespace
}  // namespace tarn::cmd
