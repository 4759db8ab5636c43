// The hidden completion-request command that the shell scripts call.
#include <memory>

#include "platform/cli/execute.h"
#include "platform/cli/parse.h"

namespace tarn::cli {
namespace {

// Each line is the name, a tab and the description; CandidateLine later drops the part from the
// tab on when descriptions are off. An empty `typed` matches every listed subcommand.
Candidates Subcommands(const Command& command, std::string_view typed) {
  Candidates c;
  for (const Command* sub : command.Listed()) {
    if (sub->Name().starts_with(typed)) c.lines.push_back(sub->Name() + "\t" + sub->short_desc);
  }
  return c;
}

Candidates FlagNames(Command& command, std::string_view typed) {
  Candidates c;
  for (const Flag* f : command.flags.Sorted()) {
    // Answer has parsed the earlier words by now, so a flag marked as changed is not offered a
    // second time.
    if (f->changed) continue;
    const std::string long_form = "--" + f->name;
    if (long_form.starts_with(typed)) c.lines.push_back(long_form + "\t" + f->usage);
    if (f->shorthand != 0) {
      const std::string short_form = std::string("-") + f->shorthand;
      // A lone "-" matches both forms of a flag, while "--m" can match only long ones.
      if (short_form.starts_with(typed)) c.lines.push_back(short_form + "\t" + f->usage);
    }
  }
  return c;
}

// `head` is what precedes the value in the same word ("--model=" or ""); candidates complete
// the whole word, so the scripts can treat every answer alike.
Candidates FlagValues(const Flag& flag, std::string_view head, std::string_view typed) {
  if (!flag.TakesValue() || !flag.complete_value) return {};
  Candidates c = flag.complete_value(typed);
  // With head "--model=" the value "abc" becomes "--model=abc".
  for (std::string& line : c.lines) line.insert(0, head);
  return c;
}

Candidates HelpTopics(Command& root, const std::vector<std::string>& topics,
                      std::string_view typed) {
  const Found found = FindCommand(root, topics);
  // The earlier topics must name a command completely: a leftover word means the path is wrong,
  // and a command without children has nothing further to offer.
  if (found.failed || !found.rest.empty() || found.command->children().empty()) return {};
  return Subcommands(*found.command, typed);
}

// Needs at least one word, which Complete checks. The last word is the one being typed and may be
// empty; the words before it decide the command and the flag state. The order of the tests below
// matters, as the first that applies gives the answer.
Candidates Answer(Command& root, const std::vector<std::string>& words) {
  const std::string& typed = words.back();
  const std::vector<std::string> before(words.begin(), words.end() - 1);
  const Found found = FindCommand(root, before);
  if (found.failed) return Candidates{{}, kDirectiveError};
  Command& command = *found.command;
  const Parsed parsed = ParseFlags(command, found.rest, /*allow_pending=*/true);
  if (parsed.failed) return Candidates{{}, kDirectiveError};
  // The last complete word was a flag still waiting for its value, so the typed word is that value
  // even if it starts with a dash. This must be tested before the flag branch.
  if (parsed.pending != nullptr) return FlagValues(*parsed.pending, "", typed);

  // Once the terminator has been seen, a word with a leading dash is an ordinary argument and
  // falls through to the code below.
  if (!parsed.terminated && typed.starts_with("-")) {
    const std::size_t eq = typed.find('=');
    if (eq == std::string::npos) return FlagNames(command, typed);
    // For "--model=x" the '=' is at 7 and the name is the 5 characters from 2. For "-m=x" it is at
    // 2 and the letter just before it is looked up; "-=" has no letter and ends as an error.
    const Flag* flag = typed.starts_with("--")
                           ? command.flags.Find(std::string_view(typed).substr(2, eq - 2))
                           : (eq >= 2 ? command.flags.FindShort(typed[eq - 1]) : nullptr);
    if (flag == nullptr) return Candidates{{}, kDirectiveError};
    return FlagValues(*flag, std::string_view(typed).substr(0, eq + 1),
                      std::string_view(typed).substr(eq + 1));
  }

  // Execute prints help or the version and stops when either switch is set, so further words would
  // have no effect.
  if (command.help_requested || command.version_requested) return {};
  // Only the help command directly under the root takes command names as its arguments; another
  // command called "help" is completed like the rest.
  if (command.Name() == "help" && command.parent() == &root) {
    return HelpTopics(root, parsed.positional, typed);
  }
  // A subcommand can only be the first positional word; after one, the command's own completer is
  // asked instead.
  if (!command.children().empty() && parsed.positional.empty()) {
    return Subcommands(command, typed);
  }
  if (command.complete_args) return command.complete_args(parsed.positional, typed);
  return {};
}

// Joins the names of the set bits in table order, separated by commas; a value with none of these
// bits reads as the default.
std::string DirectiveNames(int directive) {
  static constexpr std::pair<int, const char*> kNames[] = {
      {kDirectiveError, "ShellCompDirectiveError"},
      {kDirectiveNoSpace, "ShellCompDirectiveNoSpace"},
      {kDirectiveNoFileComp, "ShellCompDirectiveNoFileComp"},
      {kDirectiveFilterFileExt, "ShellCompDirectiveFilterFileExt"},
      {kDirectiveFilterDirs, "ShellCompDirectiveFilterDirs"},
      {kDirectiveKeepOrder, "ShellCompDirectiveKeepOrder"},
  };
  std::string out;
  for (const auto& [bit, name] : kNames) {
    if ((directive & bit) == 0) continue;
    if (!out.empty()) out += ", ";
    out += name;
  }
  return out.empty() ? "ShellCompDirectiveDefault" : out;
}

// One line per candidate: a description never spills onto a second line, and a shell reading
// "value\tdescription" never sees stray blanks around it.
std::string CandidateLine(std::string line, bool descriptions) {
  if (!descriptions) line = line.substr(0, line.find('\t'));
  // Runs after the tab cut, so a line break in either the value or the description ends the
  // candidate.
  line = line.substr(0, line.find('\n'));
  const std::size_t first = line.find_first_not_of(" \t\r\v\f");
  if (first == std::string::npos) return "";
  const std::size_t last = line.find_last_not_of(" \t\r\v\f");
  return line.substr(first, last - first + 1);
}

}  // namespace

int Complete(Command& root, const std::vector<std::string>& words, bool descriptions, Streams io) {
  // The request command joins the tree only to give the usage error below a proper path and text.
  // Being hidden keeps it out of the candidates, and the empty run function makes it runnable,
  // without which its usage line would not be printed.
  auto hidden = std::make_unique<Command>(
      std::string(descriptions ? kCompleteCommand : kCompleteNoDescCommand) + " [command-line]",
      "");
  hidden->hidden = true;
  hidden->run = [](const std::vector<std::string>&) { return 0; };
  Command& request = root.Add(std::move(hidden));
  std::vector<Command*> all{&root};
  // Walks the tree breadth first while the list grows. The index is needed because push_back may
  // move the elements and invalidate iterators. The request command was added before this, so it
  // gets its help switch too.
  for (std::size_t i = 0; i < all.size(); ++i) {
    all[i]->AddBuiltinFlags();
    for (const auto& child : all[i]->children()) all.push_back(child.get());
  }

  // Completing an empty word still sends one empty argument; no argument at all is a wrong call.
  if (words.empty()) {
    const std::string message = "requires at least 1 arg(s), only received 0";
    io.err << "Error: " << message << '\n' << request.UsageText() << '\n';
    io.out << message << '\n';
    return 1;
  }
  const Candidates answer = Answer(root, words);
  for (const std::string& line : answer.lines) {
    io.out << CandidateLine(line, descriptions) << '\n';
  }
  // The directive follows the candidates as the last line, marked by a colon. An error directive
  // is reported here too, and the exit status stays 0.
  io.out << ':' << answer.directive << '\n';
  io.err << "Completion ended with directive: " << DirectiveNames(answer.directive) << '\n';
  return 0;
}

}  // namespace tarn::cli
