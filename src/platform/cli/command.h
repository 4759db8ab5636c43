// A command of the tree: its texts, flags, subcommands and run function, and the help and
// usage texts built from them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cli/flag.h"

namespace tarn::cli {

// Returns the process's exit status.
using RunFunction = std::function<int(const std::vector<std::string>& args)>;

class Command {
 public:
  // `use` is the declared usage line; the command's name is its first word.
  Command(std::string use, std::string short_desc);

  std::string use;
  std::string short_desc;
  std::string long_desc;
  std::string example;
  std::string version;               // root only; adds the version switch when set
  bool suppress_flags_mark = false;  // no " [flags]" after the usage line
  bool takes_no_args = false;        // a positional word is refused as an unknown command
  bool hidden = false;               // never listed, suggested or completed
  RunFunction run;
  ArgsCompleter complete_args;  // positional words; unset: none, no file completion
  FlagSet flags;

  Command& Add(std::unique_ptr<Command> child);
  Command* parent() const { return parent_; }
  const std::vector<std::unique_ptr<Command>>& children() const { return children_; }
  Command* Child(std::string_view name) const;

  std::string Name() const;
  std::string Path() const;  // names from the root down, joined by blanks
  bool Runnable() const { return static_cast<bool>(run); }
  // Shown in help and offered as a suggestion: runnable or with offered subcommands.
  bool Offered() const;
  // Subcommands listed under "Available Commands:", in name order.
  std::vector<Command*> Listed() const;

  std::string UseLine() const;
  std::string UsageText();
  std::string HelpText();

  // The switches that the tree adds by itself (help on every command, version on the root).
  void AddBuiltinFlags();
  bool help_requested = false;
  bool version_requested = false;

 private:
  Command* parent_ = nullptr;
  std::vector<std::unique_ptr<Command>> children_;
};

}  // namespace tarn::cli
