/*
 * Runs one command line against the tree. Execute first attaches the help and completion commands,
 * then either hands a completion request to Complete or adds the built-in switches, finds the
 * command, parses its flags and calls its run function. Attaching comes first so that the added
 * commands get the switches and can be found like any other. The tree is changed in place, so a
 * second Execute on the same root would attach them again.
 */
#include "platform/cli/execute.h"

#include <algorithm>
#include <memory>

#include "platform/cli/parse.h"
#include "platform/text/quote.h"
#include "platform/text/unicode.h"

namespace tarn::cli {
namespace {

constexpr std::size_t kMaxSuggestionDistance = 2;

// Code points of the lower-cased word; an invalid byte stays distinct from every character.
std::u32string LowerRunes(std::string_view s) {
  const std::string lower = text::ToLower(s);
  std::u32string out;
  for (std::size_t i = 0; i < lower.size();) {
    const text::Rune r = text::DecodeRune(lower, i);
    // Unicode ends at 0x10FFFF, so the byte 0xFF becomes 0x1100FF, which equals no real character.
    out += r.valid ? r.cp : static_cast<char32_t>(0x110000 + static_cast<unsigned char>(lower[i]));
    i += r.len;
  }
  return out;
}

// Counts the insertions, deletions and substitutions between two words, keeping one row of the
// table. Swapped neighbours cost two: "rnu" and "run" are 2 apart, just within the limit.
std::size_t Distance(const std::u32string& a, const std::u32string& b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Holds the upper-left cell, which the row has already overwritten by the time the next column
    // needs it.
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// A word much longer than every name cannot be within the distance; skip the table.
bool Near(const std::u32string& word, const std::u32string& name) {
  // An edit changes the length by at most one, so the gap is a lower bound for the distance:
  // "pull" and "completion" differ by 6 and need no table. Subtracting the smaller size keeps the
  // unsigned result from wrapping.
  const std::size_t gap =
      word.size() > name.size() ? word.size() - name.size() : name.size() - word.size();
  return gap <= kMaxSuggestionDistance && Distance(word, name) <= kMaxSuggestionDistance;
}

// The error stream gets the message with the usage text, the output stream the bare message;
// ReportUnknownCommand splits its report in a similar way.
int ReportFlagError(Command& command, const std::string& message, Streams io) {
  io.err << "Error: " << message << '\n' << command.UsageText() << '\n';
  io.out << message << '\n';
  return 1;
}

int ReportUnknownCommand(Command& root, const std::string& word, Streams io) {
  std::string message = "unknown command " + text::Quote(word) + " for " + text::Quote(root.Path());
  const std::vector<std::string> names = Suggestions(root, word);
  if (!names.empty()) {
    message += "\n\nDid you mean this?\n";
    for (const std::string& n : names) message += "\t" + n + "\n";
  }
  io.err << "Error: " << message << '\n' << "Run '" << root.Path() << " --help' for usage.\n";
  io.out << message << '\n';
  return 1;
}

void AddBuiltinFlagsEverywhere(Command& command) {
  command.AddBuiltinFlags();
  for (const auto& child : command.children()) AddBuiltinFlagsEverywhere(*child);
}

void AttachHelp(Command& root, Streams io) {
  auto help = std::make_unique<Command>("help [command]", "Help about any command");
  help->long_desc = "Help provides help for any command in the application.\nSimply type " +
                    root.Name() + " help [path to command] for full details.";
  // The closure refers to the root that owns it through the help command, so the root must stay
  // where it is. By the time it runs, Execute has added the built-in switches, so the help text
  // shows them.
  help->run = [&root, io](const std::vector<std::string>& args) {
    Found found = FindCommand(root, args);
    if (found.failed) {
      std::string topics = "[";
      for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) topics += ' ';
        topics += text::QuoteBackquoted(args[i]);
      }
      io.err << "Unknown help topic " << topics << "]\n" << root.UsageText();
      // An unknown topic still exits with 0, although the complaint and the usage go to the error
      // stream.
      return 0;
    }
    io.out << found.command->HelpText();
    return 0;
  };
  root.Add(std::move(help));
}

void AttachCompletion(Command& root, Streams io) {
  auto completion = std::make_unique<Command>(
      "completion", "Generate the autocompletion script for the specified shell");
  completion->long_desc = "Generate the autocompletion script for " + root.Name() +
                          " for the specified shell.\nSee each sub-command's help for details "
                          "on how to use the generated script.\n";
  const std::string program = root.Name();
  for (const char* shell : {"bash", "fish", "powershell", "zsh"}) {
    auto cmd = std::make_unique<Command>(
        shell, std::string("Generate the autocompletion script for ") + shell);
    cmd->long_desc = CompletionHelp(shell, program);
    cmd->suppress_flags_mark = std::string_view(shell) == "bash";
    cmd->takes_no_args = true;
    // The switch gets only a plain pointer; the copy captured by the run function keeps the bool
    // alive after this loop turn. Without that capture the pointer would dangle. Each shell has
    // its own, so the switches do not affect one another.
    auto no_descriptions = std::make_shared<bool>(false);
    cmd->flags.AddSwitch("no-descriptions", 0, no_descriptions.get(),
                         "disable completion descriptions");
    cmd->run = [name = std::string(shell), program, no_descriptions,
                io](const std::vector<std::string>&) {
      // Descriptions are on unless the switch was given, hence the negation.
      io.out << CompletionScript(name, program, !*no_descriptions);
      return 0;
    };
    completion->Add(std::move(cmd));
  }
  root.Add(std::move(completion));
}

}  // namespace

std::vector<std::string> Suggestions(const Command& root, std::string_view word) {
  std::vector<std::string> out;
  const std::u32string typed = LowerRunes(word);
  for (const auto& child : root.children()) {
    if (!child->Offered() || child->Name() == "help") continue;
    const std::u32string name = LowerRunes(child->Name());
    // The prefix test catches short beginnings that are too far away by distance: "comp" suggests
    // "completion" at distance 6. An empty word is a prefix of every name and so suggests all
    // offered commands but help.
    if (Near(typed, name) || name.starts_with(typed)) out.push_back(child->Name());
  }
  return out;
}

int Execute(Command& root, const std::vector<std::string>& args, Streams io) {
  AttachHelp(root, io);
  AttachCompletion(root, io);
  // Checked on the raw first argument, because the request command is not in the tree until
  // Complete adds it. Complete also adds the built-in switches itself, so this branch comes before
  // that step.
  if (!args.empty() && (args[0] == kCompleteCommand || args[0] == kCompleteNoDescCommand)) {
    const std::vector<std::string> words(args.begin() + 1, args.end());
    return Complete(root, words, args[0] == kCompleteCommand, io);
  }
  AddBuiltinFlagsEverywhere(root);

  Found found = FindCommand(root, args);
  if (found.failed) return ReportUnknownCommand(root, found.unknown, io);
  Command& command = *found.command;
  const Parsed parsed = ParseFlags(command, found.rest);
  if (parsed.failed) return ReportFlagError(command, parsed.error, io);
  // Help is tested before the run function and the argument count, so it works for a bare group
  // and beside stray words. It also wins when the version switch is given too.
  if (command.help_requested) {
    io.out << command.HelpText();
    return 0;
  }
  if (command.version_requested) {
    io.out << command.Name() << " version " << command.version << '\n';
    return 0;
  }
  // A command that only groups others prints its help and counts as success.
  if (!command.Runnable()) {
    io.out << command.HelpText();
    return 0;
  }
  // For such a command a stray word is reported as a mistyped subcommand, with the command's own
  // usage text.
  if (command.takes_no_args && !parsed.positional.empty()) {
    return ReportFlagError(command,
                           "unknown command " + text::Quote(parsed.positional[0]) + " for " +
                               text::Quote(command.Path()),
                           io);
  }
  return command.run(parsed.positional);
}

}  // namespace tarn::cli
