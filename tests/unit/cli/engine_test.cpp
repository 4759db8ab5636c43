// The engine on a small tree of its own, for rules the program's tree cannot show: long
// subcommand names, defaults, nested commands, value completers.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "platform/cli/execute.h"
#include "platform/cli/parse.h"

namespace tarn::cli {
namespace {

// What one run of the program leaves behind: the text of both streams and the status Execute
// returned.
struct Outcome {
  std::string out, err;
  int status;
};

// Flags write through pointers into this fixture's members, so a test can still read the parsed
// values after Run has destroyed the command tree. GoogleTest builds a new fixture for each test,
// but several Run calls within one test share the members: a value or a true ran from an earlier
// run stays set.
class EngineTest : public ::testing::Test {
 protected:
  // app
  //   fetch              runnable; --name/-n text "anon", --count/-c int, --dry/-y switch,
  //                      --dir text (no short form, directory values), --tag/-t text (values)
  //   administration     no run function, one runnable subcommand "purge"
  //   placeholder-for-a-long-name   neither runnable nor with subcommands: never listed
  std::unique_ptr<Command> Tree() {
    auto root = std::make_unique<Command>("app", "An app.");
    root->version = "9.9";
    auto fetch = std::make_unique<Command>("fetch <thing>", "Fetch a thing");
    // Returns 7 so that a status handed through from the run function cannot be confused with 0,
    // which help and completion give, or 1, which failed command lines give.
    fetch->run = [this](const std::vector<std::string>& args) {
      ran = true;
      positional = args;
      return 7;
    };
    fetch->flags.AddText("name", 'n', &name, "who asks");
    fetch->flags.AddInt("count", 'c', &count, "how many");
    fetch->flags.AddSwitch("dry", 'y', &dry, "only pretend");
    // A short form of 0 means the flag has none. AddText returns the new flag by reference, which
    // lets the completer be attached in the same statement.
    fetch->flags.AddText("dir", 0, &dir, "where to").complete_value = [](std::string_view) {
      return Candidates{{}, kDirectiveFilterDirs};
    };
    fetch->flags.AddText("tag", 't', &tag, "a tag").complete_value = [](std::string_view p) {
      // These three bits add up to the 38 that the completion tests expect after the candidates.
      Candidates c{{}, kDirectiveNoFileComp | kDirectiveNoSpace | kDirectiveKeepOrder};
      // The first value has leading blanks, a description after the tab and a second line, to show
      // that the engine trims the candidate and cuts it at the line break: only "red\tthe colour"
      // is expected. The completer matches the typed text anywhere in the value, because the
      // leading blanks would defeat a prefix test for "r".
      for (const char* v : {"  red\tthe colour\nof fire", "rose", "blue"}) {
        if (std::string_view(v).find(p) != std::string_view::npos) c.lines.emplace_back(v);
      }
      return c;
    };
    root->Add(std::move(fetch));
    auto admin = std::make_unique<Command>("administration", "Administer");
    auto purge = std::make_unique<Command>("purge", "Purge everything");
    purge->run = [this](const std::vector<std::string>& args) {
      ran = true;
      positional = args;
      return 0;
    };
    admin->Add(std::move(purge));
    root->Add(std::move(admin));
    // Though never listed, this 27-character name still matters to the help layout, since it
    // widens the column of command names.
    root->Add(std::make_unique<Command>("placeholder-for-a-long-name", "Never listed"));
    return root;
  }

  // Builds a new tree for each call, so flags are registered again with whatever the members hold
  // at that moment.
  Outcome Run(const std::vector<std::string>& args) {
    auto root = Tree();
    std::ostringstream out, err;
    const int status = Execute(*root, args, Streams{out, err});
    return {out.str(), err.str(), status};
  }

  // The initial "anon" is also the default that the help text of fetch shows for --name.
  std::string name = "anon", dir, tag;
  std::int64_t count = 0;
  bool dry = false;
  bool ran = false;
  std::vector<std::string> positional;
};

TEST_F(EngineTest, FindsCommandsPastFlagsAndTheirValues) {
  // The rest holds, in their order, the words that did not name a command. An unknown flag without
  // "=" takes the next word as its value, so in "-n administration fetch" the word administration
  // is skipped and fetch is found. An unknown word fails only at the root: after administration,
  // fetch simply stays in the rest.
  struct Case {
    std::vector<std::string> words;
    std::string command;  // path of the command found, or "" for a failure
    std::vector<std::string> rest;
  } const cases[] = {
      {{}, "app", {}},
      {{"fetch", "x"}, "app fetch", {"x"}},
      {{"-n", "administration", "fetch"}, "app fetch", {"-n", "administration"}},
      {{"--name", "purge", "fetch"}, "app fetch", {"--name", "purge"}},
      {{"--name=administration", "fetch"}, "app fetch", {"--name=administration"}},
      // The root knows no -y, so it takes the next word as its value.
      {{"-y", "fetch"}, "app", {"-y", "fetch"}},
      {{"", "-", "administration", "purge", "more"}, "app administration purge", {"", "-", "more"}},
      {{"administration", "fetch"}, "app administration", {"fetch"}},
      {{"--", "fetch"}, "app", {"--", "fetch"}},
      {{"-nfoo", "fetch"}, "app fetch", {"-nfoo"}},
      {{"Fetch"}, "", {}},
      {{"fetc"}, "", {}},
  };
  for (const Case& c : cases) {
    auto root = Tree();
    // FindCommand is called directly here, without Execute, so the test adds the built-in flags
    // itself, to the root and its direct children.
    root->AddBuiltinFlags();
    for (const auto& child : root->children()) child->AddBuiltinFlags();
    const Found found = FindCommand(*root, c.words);
    if (c.command.empty()) {
      EXPECT_TRUE(found.failed) << c.words[0];
      continue;
    }
    // ASSERT, not EXPECT, because the next line dereferences found.command.
    ASSERT_FALSE(found.failed) << found.unknown;
    EXPECT_EQ(found.command->Path(), c.command);
    EXPECT_EQ(found.rest, c.rest) << c.command;
  }
}

TEST_F(EngineTest, ParsesFlagsIntoVariablesAndPassesPositionalWords) {
  // In "-yc" the switch y takes no value, so c follows in the same group and takes the next word,
  // 0x10, which is 16. The first "--" is the value of --name; the second ends the flags, which
  // makes "-c" and "x" positional. A lone "-" is positional too.
  const Outcome o = Run({"fetch", "a", "-yc", "0x10", "--name", "--", "-", "-t=", "--", "-c", "x"});
  EXPECT_EQ(o.status, 7) << o.err;
  EXPECT_TRUE(ran);
  EXPECT_TRUE(dry);
  EXPECT_EQ(count, 16);
  EXPECT_EQ(name, "--");  // a long flag's value is the next word, whatever it is
  EXPECT_EQ(tag, "");
  EXPECT_EQ(positional, (std::vector<std::string>{"a", "-", "-c", "x"}));
}

TEST_F(EngineTest, HelpLayoutFollowsTheTree) {
  const Outcome root = Run({"--help"});
  // Names are padded to the longest child name plus one blank, counting the unlisted placeholder:
  // 27 + 1 = 28, so fetch is followed by 23 blanks. The help and completion commands appear
  // although Tree never adds them.
  EXPECT_EQ(root.out,
            "An app.\n"
            "\n"
            "Usage:\n"
            "  app [command]\n"
            "\n"
            "Available Commands:\n"
            "  administration              Administer\n"
            "  completion                  Generate the autocompletion script for the "
            "specified shell\n"
            "  fetch                       Fetch a thing\n"
            "  help                        Help about any command\n"
            "\n"
            "Flags:\n"
            "  -h, --help      help for app\n"
            "  -v, --version   version for app\n"
            "\n"
            "Use \"app [command] --help\" for more information about a command.\n");
  // A command without a run function shows its help whatever else is on the line.
  const Outcome admin = Run({"administration", "stray"});
  EXPECT_EQ(admin.status, 0);
  // With only the short name purge the column falls back to 12 characters, 5 for the name and 7
  // blanks.
  EXPECT_EQ(admin.out,
            "Administer\n\nUsage:\n  app administration [command]\n\nAvailable Commands:\n"
            "  purge       Purge everything\n\nFlags:\n  -h, --help   help for administration\n"
            "\nUse \"app administration [command] --help\" for more information about a "
            "command.\n");
  // Help wins over running the command, even with other valid flags on the line. Flags are sorted
  // by long name, and --count shows no default although 5 is given.
  const Outcome fetch = Run({"fetch", "-h", "--count", "5"});
  EXPECT_FALSE(ran);
  EXPECT_EQ(fetch.out,
            "Fetch a thing\n\nUsage:\n  app fetch <thing> [flags]\n\nFlags:\n"
            "  -c, --count int     how many\n"
            "      --dir string    where to\n"
            "  -y, --dry           only pretend\n"
            "  -h, --help          help for fetch\n"
            "  -n, --name string   who asks (default \"anon\")\n"
            "  -t, --tag string    a tag\n");
}

TEST_F(EngineTest, SuggestsByLowerCasedDistanceOrPrefix) {
  auto root = Tree();
  // Matches come in the order the commands were added, not sorted: the empty word is a prefix of
  // both names and yields fetch before administration.
  struct Case {
    std::string word;
    std::vector<std::string> want;
  } const cases[] = {
      {"FETCH", {"fetch"}},
      {"fétch", {"fetch"}},
      {"admin", {"administration"}},
      {"ADMINISTRATIOn", {"administration"}},
      {"pl", {}},   // never offered, so never suggested
      {"hel", {}},  // help is left out
      {"", {"fetch", "administration"}},
      {std::string(4096, 'f'), {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Suggestions(*root, c.word), c.want) << c.word;
}

TEST_F(EngineTest, CompletesValuesThroughTheFlagsCompleters) {
  // When the value is joined to its flag, the candidate repeats everything up to the "=", as in
  // "-yt=blue", because the shell replaces the whole word. A flag without a completer gives 4,
  // which keeps file names out, and an unknown flag gives 1.
  struct Case {
    std::vector<std::string> words;
    std::string out;
  } const cases[] = {
      {{"fetch", "--tag", "r"}, "red\tthe colour\nrose\tNone\n:38\n"},
      {{"fetch", "-t", ""}, "red\tthe colour\nrose\nblue\n:38\n"},
      {{"fetch", "--tag=ro"}, "--tag=rose\n:38\n"},
      {{"fetch", "-yt=bl"}, "-yt=blue\n:38\n"},
      {{"fetch", "--dir", ""}, ":16\n"},
      {{"fetch", "--dir="}, ":16\n"},
      {{"fetch", "-n", ""}, ":4\n"},
      {{"fetch", "--dry="}, ":4\n"},
      {{"fetch", "--nope="}, ":1\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"__complete"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    const Outcome o = Run(args);
    std::string want = c.out;
    // The marker in the first row stands for a missing description. Removing its five characters,
    // the tab included, turns "rose\tNone" into "rose", so a value without a description must
    // print no tab.
    if (want.find("None") != std::string::npos) want.replace(want.find("\tNone"), 5, "");
    EXPECT_EQ(o.out, want) << c.words.back();
    EXPECT_EQ(o.status, 0);
  }
  // The trace goes to the error stream, apart from the candidates, and names the directives in a
  // fixed order that differs from the one the completer combined them in.
  const Outcome traced = Run({"__complete", "fetch", "--tag", ""});
  EXPECT_EQ(traced.err,
            "Completion ended with directive: ShellCompDirectiveNoSpace, "
            "ShellCompDirectiveNoFileComp, ShellCompDirectiveKeepOrder\n");
  const Outcome bare = Run({"__completeNoDesc", "fetch", "--tag", "r"});
  EXPECT_EQ(bare.out, "red\nrose\n:38\n");
}

TEST_F(EngineTest, CompletesFlagNamesNotYetGiven) {
  // A flag given in either form loses both: "-c" also removes --count. A switch set to false
  // counts as given.
  const Outcome o = Run({"__complete", "fetch", "-c", "1", "--dry=false", "-"});
  EXPECT_EQ(o.out,
            "--dir\twhere to\n--help\thelp for fetch\n-h\thelp for fetch\n--name\twho asks\n"
            "-n\twho asks\n--tag\ta tag\n-t\ta tag\n:4\n");
  // After "--" a dash starts a positional word, so no flag names are offered.
  EXPECT_EQ(Run({"__complete", "fetch", "--", "-"}).out, ":4\n");
  EXPECT_EQ(Run({"__complete", "administration", "p"}).out, "purge\tPurge everything\n:4\n");
  // Once help is asked for, not even the subcommand purge is offered.
  EXPECT_EQ(Run({"__complete", "administration", "-h", ""}).out, ":4\n");
  EXPECT_EQ(Run({"__complete", "nope", ""}).out, ":1\n");
}

TEST_F(EngineTest, MegabyteWordsEndInReports) {
  const std::string huge(1 << 20, 'q');
  const Outcome unknown = Run({huge});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "unknown command \"" + huge + "\" for \"app\"\n");
  // About a million y switches parse before the final n finds no value. On failure only the size
  // is printed, not the megabyte of text.
  const Outcome group = Run({"fetch", "-" + std::string(1 << 20, 'y') + "n"});
  EXPECT_EQ(group.status, 1);
  EXPECT_TRUE(group.out.starts_with("flag needs an argument: 'n' in -yyy")) << group.out.size();
  EXPECT_EQ(Run({"fetch", "--name", huge, "x"}).status, 7);
  EXPECT_EQ(name, huge);
  EXPECT_EQ(Run({"__complete", "fetch", "-" + huge}).out, ":4\n");
}

TEST_F(EngineTest, CompletionRequestNeedsAWord) {
  // The bare message goes to the output stream, while the error stream gets it with an "Error: "
  // prefix and the usage.
  const Outcome o = Run({"__complete"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "requires at least 1 arg(s), only received 0\n");
  EXPECT_EQ(o.err,
            "Error: requires at least 1 arg(s), only received 0\nUsage:\n"
            "  app __complete [command-line] [flags]\n\nFlags:\n"
            "  -h, --help   help for __complete\n\n");
}

}  // namespace
}  // namespace tarn::cli
