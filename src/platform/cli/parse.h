// Finding the command a command line names, and parsing that command's flags.
#pragma once

#include <string>
#include <vector>

#include "platform/cli/command.h"

namespace tarn::cli {

struct Found {
  Command* command = nullptr;
  std::vector<std::string> rest;  // the words minus the subcommand names walked through
  std::string unknown;            // the word that named no subcommand at the root
  bool failed = false;
};

// Walks down from `root` while the first word that is neither a flag nor a flag's value names
// a subcommand. Each level reads flags with its own flag set to tell values from words.
Found FindCommand(Command& root, std::vector<std::string> words);

struct Parsed {
  std::vector<std::string> positional;
  std::string error;  // the parse error's message when failed
  bool failed = false;
  bool terminated = false;  // "--" was seen
  Flag* pending = nullptr;  // with allow_pending: the last word is a flag still owed a value
};

// Parses every flag of `command` in `words`, setting the flags' variables. The first error
// stops the parse. With allow_pending, a value flag at the very end is not an error (a
// completion request is typing its value).
Parsed ParseFlags(Command& command, const std::vector<std::string>& words,
                  bool allow_pending = false);

}  // namespace tarn::cli
