// Answers of the hidden completion-request command on tarn's own tree.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cmd/root/tree.h"
#include "platform/cli/execute.h"
#include "stub_tree.h"

namespace tarn::cmd {
namespace {

// Sends the hidden `__complete` and `__completeNoDesc` commands through the stub tree and compares
// whole answers. An answer lists candidates one to a line, with a tab before the description, and
// ends with a colon and the directive's number; the directive's name goes to the error stream. The
// last word of a request is the one being completed, and an empty last word means that a new one
// is about to start. Complete() passes its arguments on unchanged, so the command word has to be
// in them.
Outcome Complete(const std::vector<std::string>& args) {
  return DispatchToStubs(args);
}

// The answer to a dash after `get -m yolo --local-dir=/tmp`. Flags already set drop out in both
// spellings: -m also removes --model, and --local-dir also removes -d.
const std::string kGetFlagsDash =
    "--backend\t(required) the backend type. Use 'tarn list' to check available backend "
    "(case-insensitive)\n"
    "-b\t(required) the backend type. Use 'tarn list' to check available backend "
    "(case-insensitive)\n"
    "--chipset\t(required) the target chipset. Use 'tarn list' to check available chipset "
    "(case-insensitive)\n"
    "-c\t(required) the target chipset. Use 'tarn list' to check available chipset "
    "(case-insensitive)\n"
    "--help\thelp for get\n"
    "-h\thelp for get\n"
    "--precision\t(required) model precision. Use 'tarn list' to check available precision "
    "(case-insensitive)\n"
    "-p\t(required) model precision. Use 'tarn list' to check available precision "
    "(case-insensitive)\n"
    ":4\n";

// An answer of :1 still ends with status 0, since the directive line carries the failure and not
// the status. The :16 rows cover a value for --local-dir in its separate and attached forms, long
// and short.
TEST(CompletionRequest, AnswersForTarnsTree) {
  struct Case {
    std::vector<std::string> words;
    std::string out;
  } const cases[] = {
      {{""},
       "completion\tGenerate the autocompletion script for the specified shell\n"
       "get\tDownload models from the Granary\nhelp\tHelp about any command\n"
       "list\tList available models in Granary\nlogin\tLogin to Granary using your account\n"
       "node\tVelmo model management node operation\n:4\n"},
      {{"g"}, "get\tDownload models from the Granary\n:4\n"},
      {{"lo"}, "login\tLogin to Granary using your account\n:4\n"},
      {{"x"}, ":4\n"},
      {{"-"},
       "--help\thelp for tarn\n-h\thelp for tarn\n--version\tversion for tarn\n"
       "-v\tversion for tarn\n:4\n"},
      {{"get", "-m", "yolo", "--local-dir=/tmp", "-"}, kGetFlagsDash},
      {{"get", "--model", ""}, ":4\n"},
      {{"get", "-m", ""}, ":4\n"},
      {{"get", "--local-dir", ""}, ":16\n"},
      {{"get", "-d", "/t"}, ":16\n"},
      {{"get", "--local-dir=/t"}, ":16\n"},
      {{"get", "-d=/t"}, ":16\n"},
      {{"get", ""}, ":4\n"},
      {{"list", ""}, ":4\n"},
      {{"login", "-u", "a", "x"}, ":4\n"},
      {{"node", "--type", "1", "-dk", "k", "--k"}, ":4\n"},
      {{"node", "-t", "abc", ""}, ":1\n"},
      {{"node", "--bogus", ""}, ":1\n"},
      {{"bogus", ""}, ":1\n"},
      {{"help", ""},
       "completion\tGenerate the autocompletion script for the specified shell\n"
       "get\tDownload models from the Granary\nhelp\tHelp about any command\n"
       "list\tList available models in Granary\nlogin\tLogin to Granary using your account\n"
       "node\tVelmo model management node operation\n:4\n"},
      {{"help", "completion", "z"}, "zsh\tGenerate the autocompletion script for zsh\n:4\n"},
      {{"help", "get", ""}, ":4\n"},
      {{"completion", ""},
       "bash\tGenerate the autocompletion script for bash\n"
       "fish\tGenerate the autocompletion script for fish\n"
       "powershell\tGenerate the autocompletion script for powershell\n"
       "zsh\tGenerate the autocompletion script for zsh\n:4\n"},
      {{"completion", "bash", ""}, ":4\n"},
      {{"completion", "bash", "--"},
       "--help\thelp for bash\n--no-descriptions\tdisable completion descriptions\n:4\n"},
      {{"-h", ""}, ":4\n"},
      {{"--version", "g"}, ":4\n"},
      {{"list", "--", "-"}, ":4\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"__complete"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    const Outcome o = Complete(args);
    // Takes off `__complete` and the word being completed: `get -d /t` makes four arguments and is
    // reported as "/t after 2 words". Every row has at least one word, so the subtraction cannot
    // wrap.
    EXPECT_EQ(o.out, c.out) << args.back() << " after " << args.size() - 2 << " words";
    EXPECT_EQ(o.status, 0);
    EXPECT_FALSE(o.ran);
  }
}

TEST(CompletionRequest, WithoutDescriptionsAndTrace) {
  const Outcome bare = Complete({"__completeNoDesc", "l"});
  // Only the tab and the description go; the directive line stays, so a reader can still split the
  // answer the same way.
  EXPECT_EQ(bare.out, "list\nlogin\n:4\n");
  EXPECT_EQ(bare.err, "Completion ended with directive: ShellCompDirectiveNoFileComp\n");
  // The name here belongs to the :16 of the table above, as NoFileComp belongs to :4 and Error to
  // :1.
  EXPECT_EQ(Complete({"__complete", "get", "-d", ""}).err,
            "Completion ended with directive: ShellCompDirectiveFilterDirs\n");
  EXPECT_EQ(Complete({"__complete", "nope", ""}).err,
            "Completion ended with directive: ShellCompDirectiveError\n");
}

TEST(CompletionRequest, IsNeverListedOrSuggested) {
  EXPECT_EQ(Complete({"--help"}).out.find("__complete"), std::string::npos);
  // One letter short of the hidden command, yet the message has no "Did you mean this?" block that
  // would give its name away.
  const Outcome o = Complete({"__complet"});
  EXPECT_EQ(o.out, "unknown command \"__complet\" for \"tarn\"\n");
}

}  // namespace
}  // namespace tarn::cmd
